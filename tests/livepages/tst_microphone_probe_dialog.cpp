// The probe dialog with the real worker over ALSA file devices and with fake
// workers that split, cut short, hang or flood their output.
#include "livepages/microphone_probe_dialog.h"
#include "support/alsa_fixture.h"
#include "support/deadline.h"
#include "support/process_liveness.h"
#include "support/recorded_events.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

using quillora::desktop::MicrophoneProbeDialog;
using quillora::test::AlsaFixture;
using quillora::test::eventFields;
using quillora::test::eventNames;

namespace {

// ALSA device name registered in initTestCase; events may carry only its hash, never the name
// itself.
const QString kDevice = QStringLiteral("probe_mic");
// Script that stands in for the worker process; each test picks its behaviour through
// QUILLORA_FAKE_PROBE.
const QString kFakeWorker = QStringLiteral(QUILLORA_SOURCE_DIR "/tests/livepages/fake_probe_worker.py");
// Expected status texts, one for each way a run can end: completed, incomplete, cancelled, release
// not given, timed out, output over the limit, worker not started, window closed.
const QString kCompleted = QStringLiteral("诊断完成。单项结果请看下方；收到静音包不代表话筒有声音。");
const QString kIncomplete = QStringLiteral("诊断未完整完成，不能把缺失结果视为通过。");
const QString kCancelled = QStringLiteral("诊断已取消，未完成的项目没有结论。");
const QString kNotReleased = QStringLiteral("Quillora自身采集未及时释放，本次没有启动诊断。");
const QString kTimedOut = QStringLiteral("诊断超时，已终止独立诊断进程。");
const QString kTooMuch = QStringLiteral("诊断输出超出限制。");
const QString kNoWorker = QStringLiteral("无法启动独立诊断进程。");
const QString kClosed = QStringLiteral("窗口关闭，诊断已取消。");
// Bound on a whole run, longer than the shared deadline because the real worker goes through four
// cases.
constexpr int kRunTimeoutMs = 30000;

// Tests read the finished event and the final status right after this wait.
#define WAIT_IDLE(probe) QTRY_VERIFY_WITH_TIMEOUT(!(probe).dialog->running(), kRunTimeoutMs)

QString sha256(const QString& text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// Values of each capturePauseChanged emission in order; every run that ends normally gives true
// then false.
QList<bool> pauses(const QSignalSpy& spy)
{
    QList<bool> values;
    for (const QList<QVariant>& call : spy)
        values.append(call.at(0).toBool());
    return values;
}

// Collects the fields of every event with this name in emission order, where eventFields yields a
// single object.
QList<QJsonObject> allFields(const QSignalSpy& spy, const QString& event)
{
    QList<QJsonObject> fields;
    for (const QList<QVariant>& call : spy)
        if (call.at(0).toString() == event)
            fields.append(call.at(1).toJsonObject());
    return fields;
}

// A dialog with the spies a test reads; the dialog deletes itself on close.
struct Probe {
    // A QPointer, because the dialog can delete itself on close; it turns null instead of
    // dangling.
    QPointer<MicrophoneProbeDialog> dialog;
    std::unique_ptr<QSignalSpy> events;
    std::unique_ptr<QSignalSpy> pause;

    // The released callback answers whether Quillora's own capture has let go of the device; tests
    // pass constant or counting lambdas.
    Probe(const QString& endpoint, std::function<bool()> released, const QString& worker)
        : dialog(new MicrophoneProbeDialog(endpoint, QStringLiteral("测试麦克风"), std::move(released)))
        , events(std::make_unique<QSignalSpy>(dialog.data(), &MicrophoneProbeDialog::eventRecorded))
        , pause(std::make_unique<QSignalSpy>(dialog.data(), &MicrophoneProbeDialog::capturePauseChanged))
    {
        // The worker program is chosen per test: the real executable or the fake script.
        dialog->setWorkerProgram(worker);
    }
    // If the dialog already deleted itself, data() is null and deleting it does nothing.
    ~Probe() { delete dialog.data(); }

    template <class T>
    T* child(const char* name) const
    {
        return dialog->findChild<T*>(QLatin1String(name));
    }
    QString status() const { return child<QLabel>("probeStatus")->text(); }
    QString results() const { return child<QPlainTextEdit>("probeResults")->toPlainText(); }
    void start() const { child<QPushButton>("startMicrophoneProbe")->click(); }
    QJsonObject finished() const { return eventFields(*events, QStringLiteral("microphone.probe.finished")); }
};

// Expected outcome fields; aborted becomes cancelled_or_timed_out.
QJsonObject finishedFields(bool completed, bool aborted, int cases)
{
    return {{QStringLiteral("completed"), completed},
            {QStringLiteral("cancelled_or_timed_out"), aborted},
            {QStringLiteral("case_count"), cases}};
}

// The outcome fields of the finished event, without the run keys.
QJsonObject outcome(const QJsonObject& finished)
{
    // Removes the per-run keys so outcomes compare across runs: the task id changes each run, and
    // the hash and rack state are checked separately.
    QJsonObject fields = finished;
    for (const char* key : {"task_id", "device_id_sha256", "rack_state"})
        fields.remove(QLatin1String(key));
    return fields;
}

}  // namespace

class TestMicrophoneProbeDialog : public QObject {
    Q_OBJECT

    AlsaFixture m_fixture;
    // Screenshots of the dialog are saved under the home directory.
    QString m_pictureFolder;
    QTemporaryDir m_scratch;

    // Mode read by the fake worker at start, so it must be set before probe.start().
    void setFake(const char* mode) { qputenv("QUILLORA_FAKE_PROBE", mode); }
    QString pidFile() const { return m_scratch.filePath(QStringLiteral("pids")); }

    // The grandchild that a hanging fake worker started, once it wrote it.
    qint64 grandchild() const
    {
        // The fake worker writes two pids separated by a space, and the second is the grandchild.
        // Until the file exists and holds exactly two fields this returns 0, so it can be polled.
        QFile file(pidFile());
        if (!file.open(QIODevice::ReadOnly))
            return 0;
        const QList<QByteArray> pids = file.readAll().split(' ');
        return pids.size() == 2 ? pids[1].toLongLong() : 0;
    }

private slots:
    void initTestCase()
    {
        // Makes the first report line read "Quillora 3.8.0".
        QCoreApplication::setApplicationVersion(QStringLiteral("3.8.0"));
        m_pictureFolder = QDir::homePath();
        QVERIFY(m_scratch.isValid());
        QVERIFY(QFileInfo(kFakeWorker).isExecutable());
        QVERIFY(m_fixture.isValid());
        // 96000 samples of a sawtooth: (i % 100 - 50) / 64 runs from -50/64 to 49/64, about -0.78
        // to 0.77, so the signal never clips.
        std::vector<float> sound(48000 * 2);
        for (std::size_t i = 0; i < sound.size(); ++i)
            sound[i] = float(int(i % 100) - 50) / 64.0f;
        m_fixture.addInput(kDevice, QStringLiteral("Probe microphone"), sound);
        QVERIFY(m_fixture.install());
        // The pids file path reaches every fake worker through the environment.
        qputenv("QUILLORA_FAKE_PROBE_PIDS", QFile::encodeName(pidFile()));
    }

    void init()
    {
        // Runs before each test; removing the old pids file keeps grandchild() from reading a
        // previous test's pid.
        QFile::remove(pidFile());
        setFake("split");
    }

    void withoutMicrophone()
    {
        // An empty endpoint disables both buttons, and start does nothing and emits nothing. The
        // report can still be copied and hashes the empty string.
        Probe probe(QString(), [] { return true; }, kFakeWorker);
        QVERIFY(!probe.child<QPushButton>("startMicrophoneProbe")->isEnabled());
        QVERIFY(!probe.child<QPushButton>("cancelMicrophoneProbe")->isEnabled());
        QCOMPARE(probe.status(), QStringLiteral("请关闭此窗口，先在设置页选择麦克风。"));
        probe.start();
        QVERIFY(!probe.dialog->running());
        QCOMPARE(probe.events->size(), 0);
        probe.child<QPushButton>("copyMicrophoneProbe")->click();
        QCOMPARE(QGuiApplication::clipboard()->text(), probe.dialog->report());
        QVERIFY(probe.dialog->report().contains(QStringLiteral("端点 SHA-256：") + sha256(QString())));
    }

    // The real worker over an ALSA file microphone, then the report.
    void runToCompletion()
    {
        // The real worker runs the full probe against the ALSA file device.
        Probe probe(kDevice, [] { return true; }, QStringLiteral(QUILLORA_EXE));
        QCOMPARE(probe.status(), QStringLiteral("准备就绪。点击开始后才会采集。"));
        // Index 1 of the rack state box is what every event later reports as the running rack
        // state.
        probe.child<QComboBox>("probeRackState")->setCurrentIndex(1);
        probe.dialog->show();
        probe.start();
        QVERIFY(probe.dialog->running());
        QVERIFY(!probe.child<QPushButton>("startMicrophoneProbe")->isEnabled());
        QVERIFY(probe.child<QPushButton>("cancelMicrophoneProbe")->isEnabled());
        QVERIFY(!probe.child<QComboBox>("probeRackState")->isEnabled());
        // A run first waits for the release callback, even one that is true at once; the cancel
        // button is live and the rack state is locked.
        QCOMPARE(probe.status(), QStringLiteral("正在等待Quillora自身采集释放…"));
        WAIT_IDLE(probe);

        QCOMPARE(probe.status(), kCompleted);
        QCOMPARE(pauses(*probe.pause), (QList<bool>{true, false}));
        // Four successful cases and no abort make a completed run.
        QCOMPARE(outcome(probe.finished()), finishedFields(true, false, 4));
        QVERIFY(probe.child<QPushButton>("startMicrophoneProbe")->isEnabled());
        QVERIFY(!probe.child<QPushButton>("cancelMicrophoneProbe")->isEnabled());
        QVERIFY(!probe.results().contains(QStringLiteral("最后观察")));

        const QStringList names = eventNames(*probe.events);
        QCOMPARE(names.first(), QStringLiteral("microphone.probe.requested"));
        QCOMPARE(names.last(), QStringLiteral("microphone.probe.finished"));
        QCOMPARE(names.count(QStringLiteral("microphone.probe.result")), 4);
        // The real worker reports at least eleven stage events per case.
        QVERIFY(names.count(QStringLiteral("microphone.probe.stage")) >= 4 * 11);
        const QString taskId = probe.finished().value("task_id").toString();
        QVERIFY(!QUuid(taskId).isNull());
        // The task id is a UUID printed without braces.
        QVERIFY(!taskId.contains(QLatin1Char('{')));
        // Every event carries the same task id, device hash and rack state, and no event's JSON
        // contains the raw device name.
        for (const QList<QVariant>& call : *probe.events) {
            const QJsonObject fields = call.at(1).toJsonObject();
            QCOMPARE(fields.value("task_id").toString(), taskId);
            QCOMPARE(fields.value("device_id_sha256").toString(), sha256(kDevice));
            QCOMPARE(fields.value("rack_state").toString(), QStringLiteral("机架状态：运行中"));
            QVERIFY(!QJsonDocument(fields).toJson().contains(kDevice.toUtf8()));
        }
        const QList<QJsonObject> results = allFields(*probe.events, QStringLiteral("microphone.probe.result"));
        for (const QJsonObject& result : results) {
            QVERIFY(result.value("success").toBool());
            QVERIFY(probe.results().contains(result.value("case").toString()));
        }
        const QJsonObject firstStage = eventFields(*probe.events, QStringLiteral("microphone.probe.stage"));
        QCOMPARE(firstStage.value("stage").toString(), QStringLiteral("CoCreateInstance"));
        QCOMPARE(firstStage.value("case").toString(), QStringLiteral("Quillora当前 Float32 格式 · 单流"));

        probe.child<QPushButton>("copyMicrophoneProbe")->click();
        // The report is checked line by line: version, system, UTC time with milliseconds ending
        // in Z, device name, hash, task, rack state and status. A fixed note and a blank line
        // follow, then the results text verbatim.
        const QStringList report = QGuiApplication::clipboard()->text().split(QLatin1Char('\n'));
        QCOMPARE(report.at(0), QStringLiteral("Quillora 3.8.0"));
        QCOMPARE(report.at(1), QStringLiteral("系统：") + QSysInfo::prettyProductName());
        QVERIFY(report.at(2).startsWith(QStringLiteral("时间（UTC）：")));
        const QDateTime started = QDateTime::fromString(report.at(2).section(QStringLiteral("："), 1), Qt::ISODateWithMs);
        QVERIFY(started.isValid());
        QVERIFY(report.at(2).endsWith(QLatin1Char('Z')));
        // Within ten minutes of now, a loose check that the time is the run's own.
        QVERIFY(qAbs(started.secsTo(QDateTime::currentDateTimeUtc())) < 600);
        QCOMPARE(report.at(3), QStringLiteral("设备：测试麦克风"));
        QCOMPARE(report.at(4), QStringLiteral("端点 SHA-256：") + sha256(kDevice));
        QCOMPARE(report.at(5), QStringLiteral("任务：") + taskId);
        QCOMPARE(report.at(6), QStringLiteral("机架状态：运行中"));
        QCOMPARE(report.at(7), QStringLiteral("状态：") + kCompleted);
        QCOMPARE(report.at(8), QStringLiteral("双流为依次打开、同时保持；不覆盖所有并发初始化时序。结果不认定独占者。"));
        QCOMPARE(report.at(9), QString());
        QCOMPARE(report.mid(10).join(QLatin1Char('\n')), probe.results());

        const QString picture = QDir(m_pictureFolder).filePath(QStringLiteral("microphone_probe_dialog.png"));
        QVERIFY(probe.dialog->grab().save(picture));
    }

    // Output cut at any byte gives the same lines; a second run gets a new task id.
    void splitOutputAndSecondRun()
    {
        // The fake writes the request it received, proving the dialog sends only the endpoint as
        // compact JSON.
        const QString requestFile = m_scratch.filePath(QStringLiteral("request"));
        qputenv("QUILLORA_FAKE_PROBE_REQUEST", QFile::encodeName(requestFile));
        Probe probe(QStringLiteral("hw:CARD=Mic,DEV=0"), [] { return true; }, kFakeWorker);
        probe.start();
        WAIT_IDLE(probe);
        qunsetenv("QUILLORA_FAKE_PROBE_REQUEST");
        QCOMPARE(probe.status(), kCompleted);
        QFile request(requestFile);
        QVERIFY(request.open(QIODevice::ReadOnly));
        QCOMPARE(request.readAll(), QByteArray("{\"endpoint\":\"hw:CARD=Mic,DEV=0\"}"));

        const QList<QJsonObject> stages = allFields(*probe.events, QStringLiteral("microphone.probe.stage"));
        // The split mode cuts its output at arbitrary bytes, yet exactly eight stage events and
        // four results come through.
        QCOMPARE(stages.size(), 8);
        QCOMPARE(stages.last().value("stage").toString(), QStringLiteral("Capture"));
        QCOMPARE(stages.last().value("case").toString(), QStringLiteral("设备原生混音格式 · 双流"));
        QCOMPARE(allFields(*probe.events, QStringLiteral("microphone.probe.result")).size(), 4);
        QCOMPARE(outcome(probe.finished()), finishedFields(true, false, 4));
        const QString firstTask = probe.finished().value("task_id").toString();

        // A second run on the same dialog gets a new task id, keeps the same hash and adds a
        // second true/false pause pair.
        setFake("three");
        // Cleared so finished() finds this run's event rather than the first run's.
        probe.events->clear();
        probe.start();
        WAIT_IDLE(probe);
        QCOMPARE(probe.status(), kIncomplete);
        QVERIFY(probe.finished().value("task_id").toString() != firstTask);
        QCOMPARE(probe.finished().value("device_id_sha256").toString(), sha256(QStringLiteral("hw:CARD=Mic,DEV=0")));
        QCOMPARE(pauses(*probe.pause), (QList<bool>{true, false, true, false}));
    }

    // Runs that end without exactly four results and a clean exit.
    void incompleteRuns_data()
    {
        // Each row gives the fake mode, the case count expected in finished, the last observed
        // status and whether an error line with a CoInitializeEx stage appears.
        QTest::addColumn<QByteArray>("mode");
        QTest::addColumn<int>("cases");
        QTest::addColumn<QString>("lastStatus");
        QTest::addColumn<bool>("errorLine");
        QTest::newRow("three results") << QByteArray("three") << 3 << "设备原生混音格式 · 单流 · Capture" << false;
        QTest::newRow("four results, exit 1") << QByteArray("four_exit") << 4 << "设备原生混音格式 · 双流 · Capture"
                                              << false;
        QTest::newRow("error line") << QByteArray("error") << 0 << "正在独立进程中测试，请稍候…" << true;
    }
    void incompleteRuns()
    {
        QFETCH(QByteArray, mode);
        QFETCH(int, cases);
        QFETCH(QString, lastStatus);
        QFETCH(bool, errorLine);
        setFake(mode.constData());
        Probe probe(kDevice, [] { return true; }, kFakeWorker);
        probe.start();
        WAIT_IDLE(probe);
        QCOMPARE(probe.status(), kIncomplete);
        QCOMPARE(outcome(probe.finished()), finishedFields(false, false, cases));
        // An incomplete run ends its results with a last-observation line holding the last status
        // the worker reported.
        QVERIFY(probe.results().endsWith(QStringLiteral("最后观察：") + lastStatus));
        const QJsonObject error = eventFields(*probe.events, QStringLiteral("microphone.probe.error"));
        QCOMPARE(error.value("stage").toString(), errorLine ? QStringLiteral("CoInitializeEx") : QString());
        QCOMPARE(probe.results().contains(QStringLiteral("\"CoInitializeEx\"")), errorLine);
        QCOMPARE(pauses(*probe.pause), (QList<bool>{true, false}));
    }

    void workerCannotStart()
    {
        // A worker path that does not exist: the run fails to start, reports zero cases, is not
        // counted as aborted and still restores the pause.
        Probe probe(kDevice, [] { return true; }, m_scratch.filePath(QStringLiteral("missing-worker")));
        probe.start();
        WAIT_IDLE(probe);
        QCOMPARE(probe.status(), kNoWorker);
        QCOMPARE(outcome(probe.finished()), finishedFields(false, false, 0));
        QCOMPARE(pauses(*probe.pause), (QList<bool>{true, false}));
    }

    // Cancelling before the capture was released ends the run at once.
    void cancelWhileWaitingForRelease()
    {
        // The release is never given. After 120 ms the run is still waiting, and cancel ends it
        // synchronously as aborted with no last-observation line.
        Probe probe(kDevice, [] { return false; }, kFakeWorker);
        probe.start();
        QTest::qWait(120);
        QVERIFY(probe.dialog->running());
        probe.child<QPushButton>("cancelMicrophoneProbe")->click();
        QVERIFY(!probe.dialog->running());
        QCOMPARE(probe.status(), kCancelled);
        QCOMPARE(outcome(probe.finished()), finishedFields(false, true, 0));
        QVERIFY(!probe.results().contains(QStringLiteral("最后观察")));
        QCOMPARE(pauses(*probe.pause), (QList<bool>{true, false}));
    }

    // The release is first asked for at the first tick; after the limit the
    // run ends without a worker.
    void releaseLimit()
    {
        int asked = 0;
        // ++asked < 0 is never true, so the release is never granted, and asked counts the
        // queries.
        Probe probe(kDevice, [&asked] { return ++asked < 0; }, kFakeWorker);
        // The release limit drops to 300 ms while the worker limit keeps its default.
        probe.dialog->setTimeLimits(300, MicrophoneProbeDialog::kWorkerLimitMs);
        probe.start();
        // start() itself does not ask; the first query waits for the dialog's first tick.
        QCOMPARE(asked, 0);
        WAIT_IDLE(probe);
        QCOMPARE(probe.status(), kNotReleased);
        QCOMPARE(outcome(probe.finished()), finishedFields(false, true, 0));
        // No worker ran, so only requested and finished are recorded.
        QCOMPARE(eventNames(*probe.events),
                 (QStringList{"microphone.probe.requested", "microphone.probe.finished"}));
        QCOMPARE(pauses(*probe.pause), (QList<bool>{true, false}));
    }

    void releaseAfterWaiting()
    {
        int asked = 0;
        // The release is granted on the third query and no query follows, since asked ends at
        // exactly 3.
        Probe probe(kDevice, [&asked] { return ++asked >= 3; }, kFakeWorker);
        probe.start();
        WAIT_IDLE(probe);
        QCOMPARE(asked, 3);
        QCOMPARE(probe.status(), kCompleted);
    }

    // A worker that is killed: the run ends when it has gone, with its
    // whole process group, and with the reason, not the incomplete-run text.
    void workerKilled_data()
    {
        // hang serves both cancel and the time limit, and flood exceeds the output limit; an empty
        // how just waits for the dialog to kill the worker.
        QTest::addColumn<QByteArray>("mode");
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("message");
        QTest::newRow("cancel") << QByteArray("hang") << "cancel" << kCancelled;
        QTest::newRow("time limit") << QByteArray("hang") << "limit" << kTimedOut;
        QTest::newRow("output limit") << QByteArray("flood") << "" << kTooMuch;
    }
    void workerKilled()
    {
        QFETCH(QByteArray, mode);
        QFETCH(QString, how);
        QFETCH(QString, message);
        setFake(mode.constData());
        Probe probe(kDevice, [] { return true; }, kFakeWorker);
        if (how == QLatin1String("limit"))
            probe.dialog->setTimeLimits(MicrophoneProbeDialog::kReleaseLimitMs, 2500);
        probe.start();
        const QString hangStatus = QStringLiteral("Quillora当前 Float32 格式 · 单流 · Initialize");
        qint64 orphan = 0;
        if (how == QLatin1String("cancel")) {
            // Waiting for the grandchild pid and the hang status makes cancel hit a worker that is
            // already stuck inside its hang.
            QTRY_VERIFY_WITH_TIMEOUT((orphan = grandchild()) > 0, quillora::test::kDeadlineMs);
            QTRY_COMPARE_WITH_TIMEOUT(probe.status(), hangStatus, quillora::test::kDeadlineMs);
            probe.child<QPushButton>("cancelMicrophoneProbe")->click();
            QVERIFY(probe.dialog->running());  // until the killed worker has ended
        }
        WAIT_IDLE(probe);
        QCOMPARE(probe.status(), message);
        QCOMPARE(outcome(probe.finished()).value("cancelled_or_timed_out").toBool(), true);
        QCOMPARE(outcome(probe.finished()).value("completed").toBool(), false);
        QVERIFY(probe.results().contains(QStringLiteral("最后观察：")));
        if (how == QLatin1String("cancel"))
            QVERIFY(probe.results().endsWith(QStringLiteral("最后观察：") + hangStatus));
        QCOMPARE(pauses(*probe.pause), (QList<bool>{true, false}));
        // A worker killed before it started its grandchild left none.
        if (orphan == 0)
            orphan = grandchild();
        // The grandchild's exit shows that the kill reached the worker's whole process group.
        if (orphan > 0)
            QVERIFY(quillora::test::waitProcessGone(orphan));
    }

    // Closing during a run keeps the window until the worker has ended.
    void closeDuringRun()
    {
        setFake("hang");
        Probe probe(kDevice, [] { return true; }, kFakeWorker);
        probe.dialog->show();
        probe.start();
        qint64 orphan = 0;
        QTRY_VERIFY_WITH_TIMEOUT((orphan = grandchild()) > 0, quillora::test::kDeadlineMs);
        QTRY_COMPARE_WITH_TIMEOUT(probe.status(), QStringLiteral("Quillora当前 Float32 格式 · 单流 · Initialize"), quillora::test::kDeadlineMs);
        QTest::qWait(300);  // the waiting line shows
        const QString picture = QDir(m_pictureFolder).filePath(QStringLiteral("microphone_probe_dialog_running.png"));
        QVERIFY(probe.dialog->grab().save(picture));
        // Rejecting during a run does not close the window. It stays visible until the worker has
        // ended, then deletes itself, and the QPointer turns null.
        probe.dialog->reject();
        QVERIFY(probe.dialog);
        QVERIFY(probe.dialog->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(probe.dialog.isNull(), kRunTimeoutMs);
        QCOMPARE(pauses(*probe.pause), (QList<bool>{true, false}));
        const QJsonObject finished = probe.finished();
        // A close counts as an aborted run with no cases.
        QCOMPARE(outcome(finished), finishedFields(false, true, 0));
        QVERIFY(quillora::test::waitProcessGone(orphan));
    }

    // Destroying the dialog during a run kills the worker and signals nothing.
    void destroyedDuringRun()
    {
        setFake("hang");
        Probe probe(kDevice, [] { return true; }, kFakeWorker);
        probe.start();
        qint64 orphan = 0;
        QTRY_VERIFY_WITH_TIMEOUT((orphan = grandchild()) > 0, quillora::test::kDeadlineMs);
        // Deleting the dialog outright emits only the first pause value and no finished event, yet
        // the worker's grandchild still exits.
        delete probe.dialog.data();
        QCOMPARE(pauses(*probe.pause), QList<bool>{true});
        QVERIFY(!eventNames(*probe.events).contains(QStringLiteral("microphone.probe.finished")));
        QVERIFY(quillora::test::waitProcessGone(orphan));
    }
};

// QTEST_MAIN creates the QApplication that the widgets and clipboard need and runs each private
// slot as a test.
QTEST_MAIN(TestMicrophoneProbeDialog)
#include "tst_microphone_probe_dialog.moc"
