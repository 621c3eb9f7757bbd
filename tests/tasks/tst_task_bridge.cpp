/*
 * Drives TaskBridge against scripted fake Python hosts to check how each run is started, read,
 * timed, cancelled and ended. A Recorder attached to a bridge logs busyChanged, snapshotChanged
 * and completed in arrival order. Helpers build the host's JSON protocol lines and the scenario
 * options that travel in the request and select the fake host's behaviour. Several tests install a
 * FakeTaskWatchdog through fakeWatchdog, so time limits expire on command and the armed durations
 * can be compared. Pid files written by the hosts let the tests check that the host and anything
 * it started are gone after each kind of ending.
 */
#include "support/process_liveness.h"
#include "tasks/component_catalog.h"
#include "tasks/fake_task_watchdog.h"
#include "tasks/task_bridge.h"
#include "tasks/task_fixture.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <memory>

using namespace quillora::desktop;
using quillora::test::FakeTaskWatchdog;
using quillora::test::TaskProject;
using quillora::test::fakeWatchdog;
using quillora::test::processAlive;
using quillora::test::waitProcessGone;
using quillora::test::waitProcessGroupGone;
using quillora::test::writeFile;

// Lets TaskKind be used as a QTest data column and read back with QFETCH.
Q_DECLARE_METATYPE(quillora::desktop::TaskKind)

namespace {

// Upper bound in milliseconds for every wait on a host; a wait that runs out makes its QVERIFY
// fail rather than hang the suite.
constexpr int kRunTimeoutMs = 20000;

// Everything one bridge emits, in order.
class Recorder : public QObject {
public:
    // The connections use the Recorder as context, so they are dropped when it is destroyed;
    // completed also captures the bridge so busy() can be sampled at the moment of delivery.
    explicit Recorder(TaskBridge& bridge)
    {
        // Stored as text so the whole sequence can be compared against an expected list in
        // inOrder.
        connect(&bridge, &TaskBridge::busyChanged, this,
                [this](bool busy) { events << (busy ? QStringLiteral("busy:true") : QStringLiteral("busy:false")); });
        connect(&bridge, &TaskBridge::snapshotChanged, this, [this](const QJsonObject& snapshot) {
            events << QStringLiteral("snapshot");
            snapshots << snapshot;
        });
        connect(&bridge, &TaskBridge::completed, this,
                [this, &bridge](const QJsonObject& snapshot, const QJsonObject& report) {
                    events << QStringLiteral("completed");
                    // Sampled inside the completed handler; tests require false, so the bridge
                    // must leave busy before it delivers completed.
                    busyAtCompletion = bridge.busy();
                    this->snapshot = snapshot;
                    this->report = report;
                    results << snapshot;
                    ++completions;
                });
    }

    // Requires equality after the wait, so a run that has delivered more completions than expected
    // by the time the count is reached fails instead of passing.
    bool waitCompleted(int count = 1, int timeoutMs = kRunTimeoutMs)
    {
        return QTest::qWaitFor([&] { return completions >= count; }, timeoutMs) && completions == count;
    }

    // These read the last completed snapshot and give an empty string when the key is absent,
    // which is how rows that expect no error code or no stage compare.
    QString errorCode() const { return snapshot.value(QStringLiteral("error_code")).toString(); }
    QString state() const { return snapshot.value(QStringLiteral("state")).toString(); }
    QString stage() const { return snapshot.value(QStringLiteral("stage")).toString(); }

    // busy:true, the snapshots, busy:false, completed.
    bool inOrder() const
    {
        // The expected list is built from the number of snapshots seen, so this only describes a
        // Recorder that has watched exactly one run.
        QStringList expected{QStringLiteral("busy:true")};
        for (qsizetype i = 0; i < snapshots.size(); ++i)
            expected << QStringLiteral("snapshot");
        expected << QStringLiteral("busy:false") << QStringLiteral("completed");
        return events == expected;
    }

    // Every signal in arrival order, never cleared between runs.
    QStringList events;
    QList<QJsonObject> snapshots;
    QJsonObject snapshot;
    QJsonObject report;
    QList<QJsonObject> results;  // every completed snapshot
    int completions = 0;
    // Starts true so a run that never completes cannot pass the check that it was false.
    bool busyAtCompletion = true;
};

// Gives at least one path even for kinds whose minimum is zero; if minPaths is 2 the result is
// /songs/0.wav and /songs/1.wav, and for 0 it is just /songs/0.wav. The files need not exist.
QStringList pathsFor(TaskKind kind)
{
    QStringList paths;
    for (int i = 0; i < std::max(1, taskKindInfo(kind).minPaths); ++i)
        paths << QStringLiteral("/songs/%1.wav").arg(i);
    return paths;
}

// A missing pid file yields an empty list; simplified() collapses newlines and repeated spaces so
// a file holding "12\n34\n" yields 12 and 34.
QList<qint64> readPids(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<qint64> pids;
    for (const QByteArray& part : file.readAll().simplified().split(' '))
        pids << part.toLongLong();
    return pids;
}

// Waits on each pid in turn and stops at the first one that is still alive.
bool allGone(const QList<qint64>& pids)
{
    for (qint64 pid : pids) {
        if (!waitProcessGone(pid))
            return false;
    }
    return true;
}

// Builds one compact protocol line. For example line("snapshot", "t1", "running") gives
// {"event":"snapshot","protocol":1,"snapshot":{"state":"running","task_id":"t1"}}. A null taskId
// leaves task_id out of the snapshot, and snapshotExtra supplies further snapshot keys such as
// stage.
QString line(const char* event, const QString& taskId, const QString& state, QJsonObject extra = {},
             const QJsonObject& snapshotExtra = {})
{
    QJsonObject snapshot = snapshotExtra;
    if (!taskId.isNull())
        snapshot[QStringLiteral("task_id")] = taskId;
    snapshot[QStringLiteral("state")] = state;
    // A protocol value the caller supplies is kept exactly as given, so rows can send 2 or 1.0;
    // only an absent one defaults to 1.
    extra[QStringLiteral("protocol")] = extra.value(QStringLiteral("protocol")).isUndefined()
                                            ? QJsonValue(1)
                                            : extra.value(QStringLiteral("protocol"));
    extra[QStringLiteral("event")] = QString::fromLatin1(event);
    extra[QStringLiteral("snapshot")] = snapshot;
    return QString::fromUtf8(QJsonDocument(extra).toJson(QJsonDocument::Compact));
}

// The "report rejected" row shows that a separation report carrying only kind is refused, so this
// fuller report is used wherever a finished line has to be accepted.
const QJsonObject kSeparationReport{{QStringLiteral("kind"), QStringLiteral("stem_separation")},
                                    {QStringLiteral("voice_training_verified"), false},
                                    {QStringLiteral("actual_backend"), QStringLiteral("cpu")}};

QString finishedLine(const QString& state, const QString& taskId = QStringLiteral("t1"))
{
    // Every finished line built here carries the separation report, so it suits only rows run as
    // TaskKind::Separate.
    return line("finished", taskId, state, {{QStringLiteral("report"), kSeparationReport}});
}

// Options for the "lines" scenario: the host writes each given string as a line of output and then
// exits with exitCode.
QJsonObject linesOptions(const QStringList& lines, int exitCode = 0)
{
    return {{QStringLiteral("scenario"), QStringLiteral("lines")},
            {QStringLiteral("lines"), QJsonArray::fromStringList(lines)},
            {QStringLiteral("exit"), exitCode}};
}

// Sets the scenario name on the options; the options reach the host unchanged inside the request,
// which is how the fake host chooses what to do.
QJsonObject scenario(const char* name, QJsonObject options = {})
{
    options[QStringLiteral("scenario")] = QString::fromLatin1(name);
    return options;
}

// The echo scenario writes what the host saw into this file; a missing file or unparsable content
// yields an empty object.
QJsonObject readEcho(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

// A set lets snapshots be checked for their exact keys without depending on order.
QSet<QString> keysOf(const QJsonObject& object)
{
    const QStringList keys = object.keys();
    return {keys.begin(), keys.end()};
}

}  // namespace

class TestTaskBridge : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Fails the whole suite at once when no python3 is found, since every run below starts a
        // fake host under it.
        QVERIFY2(!quillora::test::systemPython().isEmpty(), "python3 is needed for the fake hosts");
    }

    void scenarios_data()
    {
        QTest::addColumn<TaskKind>("kind");
        QTest::addColumn<QJsonObject>("options");
        QTest::addColumn<bool>("expire");  // the time limit runs out after the snapshots
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("errorCode");
        QTest::addColumn<QString>("stage");
        // How many snapshots must be forwarded before completed; for expiring rows it is also the
        // count waited for before the time limit is forced.
        QTest::addColumn<int>("snapshots");

        const auto separate = TaskKind::Separate;
        const QString bridge = QStringLiteral("desktop_bridge");
        // The host's own snapshots and result pass through: two snapshots, with the last stage
        // "done".
        QTest::newRow("succeed") << separate << scenario("succeed") << false << "succeeded" << "" << "done" << 2;
        // A host-reported failure keeps the host's error code and stage; no snapshot comes before
        // it.
        QTest::newRow("fail with code and hint") << separate << scenario("fail") << false << "failed" << "FAKE_FAILURE"
                                                 << "work" << 0;
        // Failures the bridge decides itself carry the stage desktop_bridge, which the test body
        // then checks for the generic key set and hint.
        QTest::newRow("crash") << separate << scenario("crash") << false << "failed" << "HOST_EXIT_INVALID" << bridge << 1;
        // The watchdog is expired only after the host's one snapshot has arrived, giving
        // HOST_TIMEOUT.
        QTest::newRow("hang") << separate << scenario("hang") << true << "failed" << "HOST_TIMEOUT" << bridge << 1;
        QTest::newRow("garbage") << separate << scenario("garbage") << false << "failed" << "HOST_PROTOCOL_INVALID"
                                 << bridge << 0;
        QTest::newRow("exit 0 without finished") << separate << scenario("no_finished") << false << "failed"
                                                 << "HOST_EXIT_INVALID" << bridge << 1;
        // One byte decides: 1048577 bytes of output without a line end end the run with
        // HOST_PROTOCOL_LIMIT even though the host would hang, while 1048576 bytes are accepted
        // and the host then exits without a finished event, giving HOST_EXIT_INVALID.
        QTest::newRow("flood past the cap")
            << separate << scenario("flood", {{QStringLiteral("bytes"), 1048577}, {QStringLiteral("then"), QStringLiteral("hang")}})
            << false << "failed" << "HOST_PROTOCOL_LIMIT" << bridge << 0;
        QTest::newRow("flood up to the cap")
            << separate << scenario("flood", {{QStringLiteral("bytes"), 1048576}}) << false << "failed"
            << "HOST_EXIT_INVALID" << bridge << 0;
        // Both snapshots are forwarded before the finished event's report is refused.
        QTest::newRow("report rejected")
            << separate << scenario("succeed", {{QStringLiteral("report"), QJsonObject{{QStringLiteral("kind"), QStringLiteral("stem_separation")}}}})
            << false << "failed" << "HOST_EXIT_INVALID" << bridge << 2;

        const QString t1 = QStringLiteral("t1");
        // Protocol 2 is rejected, while 1.0 is accepted as equal to 1; the accepted row's finished
        // snapshot has no stage, so the expected stage is empty.
        QTest::newRow("protocol 2") << separate
                                    << linesOptions({line("finished", t1, QStringLiteral("succeeded"),
                                                          {{QStringLiteral("protocol"), 2}, {QStringLiteral("report"), kSeparationReport}})})
                                    << false << "failed" << "HOST_PROTOCOL_INVALID" << bridge << 0;
        QTest::newRow("protocol 1.0") << separate
                                      << linesOptions({line("finished", t1, QStringLiteral("succeeded"),
                                                            {{QStringLiteral("protocol"), 1.0}, {QStringLiteral("report"), kSeparationReport}})})
                                      << false << "succeeded" << "" << "" << 0;
        // The null task id leaves task_id out of the snapshot, which alone is a protocol error.
        QTest::newRow("no task id") << separate << linesOptions({line("snapshot", QString(), QStringLiteral("running"))})
                                    << false << "failed" << "HOST_PROTOCOL_INVALID" << bridge << 0;
        // The first snapshot fixes the task id at t1 and is forwarded; the finished event naming
        // t2 is then refused.
        QTest::newRow("task id changes")
            << separate
            << linesOptions({line("snapshot", t1, QStringLiteral("running")), finishedLine(QStringLiteral("succeeded"), QStringLiteral("t2"))})
            << false << "failed" << "HOST_PROTOCOL_INVALID" << bridge << 1;
        // An empty line is refused even though a valid finished line follows it.
        QTest::newRow("empty line") << separate << linesOptions({QString(), finishedLine(QStringLiteral("succeeded"))})
                                    << false << "failed" << "HOST_PROTOCOL_INVALID" << bridge << 0;
        QTest::newRow("unknown event") << separate << linesOptions({line("progress", t1, QStringLiteral("running"))})
                                       << false << "failed" << "HOST_PROTOCOL_INVALID" << bridge << 0;
        // A second finished event is reported with its own code, HOST_DUPLICATE_TERMINAL.
        QTest::newRow("two finished events")
            << separate << linesOptions({finishedLine(QStringLiteral("succeeded")), finishedLine(QStringLiteral("succeeded"))})
            << false << "failed" << "HOST_DUPLICATE_TERMINAL" << bridge << 0;
        // Output is still checked after finished, so a broken line written afterwards turns an
        // accepted success into a failure.
        QTest::newRow("invalid line after finished")
            << separate << linesOptions({finishedLine(QStringLiteral("succeeded")), QStringLiteral("{")}) << false
            << "failed" << "HOST_PROTOCOL_INVALID" << bridge << 0;
        // last_raw is written without a line end, so the finished text never forms a complete line
        // and the exit counts as ending without a result.
        QJsonObject unterminated = linesOptions({});
        unterminated[QStringLiteral("last_raw")] = finishedLine(QStringLiteral("succeeded"));
        QTest::newRow("finished without line end") << separate << unterminated << false << "failed" << "HOST_EXIT_INVALID"
                                                   << bridge << 0;
        // The exit code must agree with the finished state: failed with exit 0 and succeeded with
        // exit 1 are both invalid, while cancelled with exit 2 is accepted even though no cancel
        // was asked for.
        QTest::newRow("failed with exit 0") << separate << linesOptions({finishedLine(QStringLiteral("failed"))}, 0) << false
                                            << "failed" << "HOST_EXIT_INVALID" << bridge << 0;
        QTest::newRow("succeeded with exit 1") << separate << linesOptions({finishedLine(QStringLiteral("succeeded"))}, 1)
                                               << false << "failed" << "HOST_EXIT_INVALID" << bridge << 0;
        QTest::newRow("cancelled with exit 2, no cancel asked")
            << separate << linesOptions({finishedLine(QStringLiteral("cancelled"))}, 2) << false << "cancelled" << ""
            << "" << 0;
        // The snapshot event that already carries a terminal state is not forwarded, so only the
        // running one counts.
        QTest::newRow("terminal snapshot events are not forwarded")
            << separate
            << linesOptions({line("snapshot", t1, QStringLiteral("running")), line("snapshot", t1, QStringLiteral("succeeded")),
                             finishedLine(QStringLiteral("succeeded"))})
            << false << "succeeded" << "" << "" << 1;
        // A snapshot written after finished is still forwarded and the run keeps its success.
        QTest::newRow("snapshots after finished are forwarded")
            << separate << linesOptions({finishedLine(QStringLiteral("succeeded")), line("snapshot", t1, QStringLiteral("running"))})
            << false << "succeeded" << "" << "" << 1;
        // The same scenarios work for other kinds; their expected results match the Separate rows
        // of the same name.
        QTest::newRow("download succeeds") << TaskKind::Download << scenario("succeed") << false << "succeeded" << ""
                                           << "done" << 2;
        QTest::newRow("component install fails") << TaskKind::ComponentInstall << scenario("fail") << false << "failed"
                                                 << "FAKE_FAILURE" << "work" << 0;
    }
    void scenarios()
    {
        QFETCH(TaskKind, kind);
        QFETCH(QJsonObject, options);
        QFETCH(bool, expire);
        QFETCH(QString, state);
        QFETCH(QString, errorCode);
        QFETCH(QString, stage);
        QFETCH(int, snapshots);

        TaskProject project;
        const QString pidFile = project.path(QStringLiteral("pids"));
        // Every row's host writes its pids here, so the end of the test can check that all of them
        // are gone.
        options[QStringLiteral("pid_file")] = pidFile;
        TaskBridge bridge(project.config, nullptr, kind);
        FakeTaskWatchdog* watchdog = fakeWatchdog(bridge);
        Recorder run(bridge);
        QVERIFY(bridge.start(pathsFor(kind), options));
        QVERIFY(bridge.busy());
        // Starting arms the watchdog exactly once, with the kind's own limit from taskKindInfo.
        QCOMPARE(watchdog->arms, QList<int>{taskKindInfo(kind).watchdogMs});
        if (expire) {
            // Forcing the limit only after the expected snapshots keeps the timeout from racing
            // the host's output.
            QVERIFY(QTest::qWaitFor([&] { return run.snapshots.size() == snapshots; }, kRunTimeoutMs));
            QVERIFY(watchdog->expire());
        }
        QVERIFY(run.waitCompleted());
        // Every ending leaves the watchdog disarmed.
        QVERIFY(!watchdog->armed());

        QCOMPARE(run.state(), state);
        QCOMPARE(run.errorCode(), errorCode);
        QCOMPARE(run.stage(), stage);
        QCOMPARE(run.snapshots.size(), snapshots);
        QVERIFY2(run.inOrder(), qPrintable(run.events.join(QLatin1Char(' '))));
        QVERIFY(!run.busyAtCompletion);
        QVERIFY(!bridge.busy());
        // A failure the bridge decides carries exactly these five keys, a fixed hint and an empty
        // report, whatever the host wrote before it.
        if (run.snapshot.value(QStringLiteral("stage")) == QJsonValue(QStringLiteral("desktop_bridge"))) {
            QCOMPARE(keysOf(run.snapshot), (QSet<QString>{QStringLiteral("task_id"), QStringLiteral("state"), QStringLiteral("stage"),
                                                          QStringLiteral("error_code"), QStringLiteral("user_hint")}));
            QCOMPARE(run.snapshot.value(QStringLiteral("user_hint")).toString(),
                     QStringLiteral("任务未完整结束，请检查本地运行环境后重试。"));
            QCOMPARE(run.report, QJsonObject());
        }
        const QList<qint64> pids = readPids(pidFile);
        // Even crashing and garbage-writing hosts record their pids, so an empty list means the
        // host never ran.
        QVERIFY(!pids.isEmpty());
        QVERIFY(allGone(pids));
    }

    void acceptedResultsAreDeliveredUnchanged()
    {
        TaskProject project;
        TaskBridge bridge(project.config, nullptr, TaskKind::Analyze);
        Recorder run(bridge);
        // Host text reaches the page as it was written: markup is not interpreted here.
        const QString hint = QStringLiteral("<b>请检查</b> 输入 &amp; 重试");
        // The fail scenario takes its hint and task id from the options, so the expected snapshot
        // below is the host's own text.
        QVERIFY(bridge.start(pathsFor(TaskKind::Analyze),
                             scenario("fail", {{QStringLiteral("user_hint"), hint}, {QStringLiteral("task_id"), QStringLiteral("a-1")}})));
        QVERIFY(run.waitCompleted());
        QCOMPARE(run.snapshot, (QJsonObject{{QStringLiteral("task_id"), QStringLiteral("a-1")},
                                            {QStringLiteral("state"), QStringLiteral("failed")},
                                            {QStringLiteral("stage"), QStringLiteral("work")},
                                            {QStringLiteral("error_code"), QStringLiteral("FAKE_FAILURE")},
                                            {QStringLiteral("user_hint"), hint}}));
        // The failed run's report is delivered as the host wrote it instead of being emptied.
        QCOMPARE(run.report, (QJsonObject{{QStringLiteral("kind"), QStringLiteral("partial")}}));

        QVERIFY(bridge.start(pathsFor(TaskKind::Analyze), scenario("succeed")));
        QVERIFY(run.waitCompleted(2));
        QCOMPARE(run.report.value(QStringLiteral("kind")).toString(), QStringLiteral("song_analysis"));
        QCOMPARE(run.report.value(QStringLiteral("sample_rate")).toInt(), 44100);
        // The two snapshots of the successful run arrive in the host's order, with detail.index 1
        // then 2.
        QCOMPARE(run.snapshots.at(0).value(QStringLiteral("detail")).toObject().value(QStringLiteral("index")).toInt(), 1);
        QCOMPARE(run.snapshots.at(1).value(QStringLiteral("detail")).toObject().value(QStringLiteral("index")).toInt(), 2);
    }

    void grandchildrenEndWithTheRun_data()
    {
        QTest::addColumn<QString>("then");
        QTest::addColumn<QString>("ending");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("errorCode");
        QTest::addColumn<QString>("stage");
        // When the host succeeds and leaves its child running, the child must still be gone once
        // the run is over.
        QTest::newRow("host succeeds and leaves it") << "exit" << "" << "succeeded" << "" << "done";
        // A cancel ends with the stage the bridge gives the kind, "separate" here, and the error
        // code CANCELLED.
        QTest::newRow("cancelled") << "hang" << "cancel" << "cancelled" << "CANCELLED" << "separate";
        QTest::newRow("timed out") << "hang" << "timeout" << "failed" << "HOST_TIMEOUT" << "desktop_bridge";
    }
    void grandchildrenEndWithTheRun()
    {
        QFETCH(QString, then);
        QFETCH(QString, ending);
        QFETCH(QString, state);
        QFETCH(QString, errorCode);
        QFETCH(QString, stage);
        TaskProject project;
        const QString pidFile = project.path(QStringLiteral("pids"));
        TaskBridge bridge(project.config, nullptr, TaskKind::Separate);
        FakeTaskWatchdog* watchdog = fakeWatchdog(bridge);
        Recorder run(bridge);
        QVERIFY(bridge.start(pathsFor(TaskKind::Separate),
                             scenario("grandchild", {{QStringLiteral("pid_file"), pidFile}, {QStringLiteral("then"), then}})));
        // Waits for the first snapshot or an early end, after which the pid file holds the host
        // first and its child second.
        QVERIFY(QTest::qWaitFor([&] { return !run.snapshots.isEmpty() || run.completions > 0; }, kRunTimeoutMs));
        const QList<qint64> pids = readPids(pidFile);
        QCOMPARE(pids.size(), 2);
        if (ending == QLatin1String("cancel")) {
            // The child is confirmed alive before the ending, so its absence afterwards shows the
            // ending removed it.
            QVERIFY(processAlive(pids.at(1)));
            bridge.cancel();
        } else if (ending == QLatin1String("timeout")) {
            QVERIFY(processAlive(pids.at(1)));
            QVERIFY(watchdog->expire());
        }
        QVERIFY(run.waitCompleted());
        QCOMPARE(run.state(), state);
        QCOMPARE(run.errorCode(), errorCode);
        QCOMPARE(run.stage(), stage);
        QVERIFY(allGone(pids));
        // The host's whole process group must be gone too, not only the two recorded pids.
        QVERIFY(waitProcessGroupGone(pids.at(0)));
    }

    void destructorKillsTheRunningHost()
    {
        TaskProject project;
        const QString pidFile = project.path(QStringLiteral("pids"));
        // Held in a unique_ptr so the bridge can be destroyed in the middle of a run.
        auto bridge = std::make_unique<TaskBridge>(project.config, nullptr, TaskKind::Train);
        int emitted = 0;
        QObject watcher;
        connect(bridge.get(), &TaskBridge::busyChanged, &watcher, [&] { ++emitted; });
        connect(bridge.get(), &TaskBridge::completed, &watcher, [&] { ++emitted; });
        QVERIFY(bridge->start(pathsFor(TaskKind::Train),
                              scenario("grandchild", {{QStringLiteral("pid_file"), pidFile}, {QStringLiteral("then"), QStringLiteral("hang")}})));
        // Only busy:true has been emitted when start returns.
        QCOMPARE(emitted, 1);
        // Waits until both the host and its child have written their pids.
        QVERIFY(QTest::qWaitFor([&] { return readPids(pidFile).size() == 2; }, kRunTimeoutMs));
        const QList<qint64> pids = readPids(pidFile);
        bridge.reset();
        // Killed and reaped inside the destructor.
        QVERIFY(!processAlive(pids.at(0)));
        QVERIFY(allGone(pids));
        // Lets queued events run so a signal posted during destruction would still be counted
        // below.
        QTest::qWait(50);
        // The destructor ends the run without emitting busyChanged or completed.
        QCOMPARE(emitted, 1);
    }

    void lockedOrBusyBridgeRefuses()
    {
        TaskProject project;
        TaskBridge bridge(project.config, nullptr, TaskKind::Download);
        Recorder run(bridge);
        // While locked, start refuses and emits nothing at all.
        bridge.locked = true;
        QVERIFY(!bridge.start({}, scenario("succeed")));
        QVERIFY(run.events.isEmpty());
        QVERIFY(!bridge.busy());

        bridge.locked = false;
        QVERIFY(bridge.start({}, scenario("hang")));
        // A second start is refused while a run is in progress.
        QVERIFY(!bridge.start({}, scenario("succeed")));
        // Locking does not touch a running task.
        bridge.locked = true;
        // Setting locked during a run changes nothing: the only event so far is still busy:true.
        QCOMPARE(run.events, QStringList{QStringLiteral("busy:true")});
        bridge.cancel();
        QVERIFY(run.waitCompleted());
        QCOMPARE(run.errorCode(), QStringLiteral("CANCELLED"));
        // Download's cancel stage is "studio", and a bridge-ended cancel carries no user_hint key.
        QCOMPARE(run.stage(), QStringLiteral("studio"));
        QCOMPARE(keysOf(run.snapshot), (QSet<QString>{QStringLiteral("task_id"), QStringLiteral("state"),
                                                      QStringLiteral("stage"), QStringLiteral("error_code")}));
    }

    void refusedRuns_data()
    {
        QTest::addColumn<TaskKind>("kind");
        QTest::addColumn<int>("pathCount");
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("errorCode");
        QTest::newRow("no interpreter") << TaskKind::Separate << 1 << "no interpreter" << "ENVIRONMENT_OR_INPUT";
        // This row only swaps in an empty catalog, and that alone turns the refusal into
        // COMPONENT_MISSING.
        QTest::newRow("no interpreter, catalog") << TaskKind::Separate << 1 << "catalog" << "COMPONENT_MISSING";
        QTest::newRow("separate with two paths") << TaskKind::Separate << 2 << "" << "ENVIRONMENT_OR_INPUT";
        QTest::newRow("analyze with one path") << TaskKind::Analyze << 1 << "" << "ENVIRONMENT_OR_INPUT";
        QTest::newRow("train without paths") << TaskKind::Train << 0 << "" << "ENVIRONMENT_OR_INPUT";
        // The path-count checks refuse 129 paths for Inspect and Download, one path for Analyze,
        // two for Separate and none for Train.
        QTest::newRow("inspect with 129 paths") << TaskKind::Inspect << 129 << "" << "ENVIRONMENT_OR_INPUT";
        QTest::newRow("download with 129 paths") << TaskKind::Download << 129 << "" << "ENVIRONMENT_OR_INPUT";
        // HighNotes is refused in a fresh project, where it is not installed.
        QTest::newRow("high notes not installed") << TaskKind::HighNotes << 1 << "" << "ENVIRONMENT_OR_INPUT";
    }
    void refusedRuns()
    {
        QFETCH(TaskKind, kind);
        QFETCH(int, pathCount);
        QFETCH(QString, setup);
        QFETCH(QString, errorCode);
        TaskProject project;
        if (setup == QLatin1String("no interpreter"))
            QFile::remove(TaskProject::venvPython(project.config.projectRoot, QStringLiteral("separation")));
        else if (setup == QLatin1String("catalog"))
            project.useCatalog({});
        TaskBridge bridge(project.config, nullptr, kind);
        Recorder run(bridge);
        QStringList paths;
        for (int i = 0; i < pathCount; ++i)
            paths << QStringLiteral("/p%1").arg(i);
        // start still returns true for a refused run; the failure is delivered as a completed run
        // rather than as a refused start.
        QVERIFY(bridge.start(paths, scenario("succeed")));
        // Already delivered when start returns.
        QCOMPARE(run.completions, 1);
        QCOMPARE(run.events, (QStringList{QStringLiteral("busy:true"), QStringLiteral("busy:false"), QStringLiteral("completed")}));
        // The task id is an empty string because no host ever named one; the hint depends on the
        // code, with COMPONENT_MISSING pointing to the settings page for components.
        QCOMPARE(run.snapshot, (QJsonObject{{QStringLiteral("task_id"), QString()},
                                            {QStringLiteral("state"), QStringLiteral("failed")},
                                            {QStringLiteral("stage"), QStringLiteral("desktop_bridge")},
                                            {QStringLiteral("error_code"), errorCode},
                                            {QStringLiteral("user_hint"), errorCode == QLatin1String("COMPONENT_MISSING")
                                                                              ? QStringLiteral("请到设置 → 功能组件安装所需组件后重试。")
                                                                              : QStringLiteral("任务未完整结束，请检查本地运行环境后重试。")}}));
        // A refused run delivers an empty report.
        QCOMPARE(run.report, QJsonObject());
        QVERIFY(!bridge.busy());
    }

    void downloadRunsWithoutPaths()
    {
        TaskProject project;
        TaskBridge bridge(project.config, nullptr, TaskKind::Download);
        Recorder run(bridge);
        // Download needs no paths, so an empty list is accepted.
        QVERIFY(bridge.start({}, scenario("succeed")));
        QVERIFY(run.waitCompleted());
        QCOMPARE(run.state(), QStringLiteral("succeeded"));
    }

    void interpreterThatCannotStart()
    {
        TaskProject project;
        project.config.python = project.path(QStringLiteral("not-executable"));
        // The interpreter file holds a script but is not made executable, so the process cannot
        // start.
        QVERIFY(writeFile(project.config.python, "#!/bin/false\n"));
        TaskBridge bridge(project.config, nullptr, TaskKind::Download);
        Recorder run(bridge);
        QVERIFY(bridge.start({}, scenario("succeed")));
        QVERIFY(run.waitCompleted());
        QCOMPARE(run.errorCode(), QStringLiteral("HOST_START_FAILED"));
        QCOMPARE(run.stage(), QStringLiteral("desktop_bridge"));
        // Even a host that never started produces the full busy, busy-off, completed order.
        QVERIFY(run.inOrder());
    }

    void requestLineAndEnvironment()
    {
        TaskProject project;
        const QString echo = project.path(QStringLiteral("echo.json"));
        TaskBridge bridge(project.config, nullptr, TaskKind::Separate);
        Recorder run(bridge);
        // The nested object with a non-ASCII key checks that options reach the host unchanged.
        const QJsonObject options = scenario("echo", {{QStringLiteral("echo_file"), echo}, {QStringLiteral("nested"), QJsonObject{{QStringLiteral("歌"), 1}}}});
        QVERIFY(bridge.start({QStringLiteral("/songs/一.wav")}, options));
        QVERIFY(run.waitCompleted());
        QCOMPARE(run.state(), QStringLiteral("succeeded"));

        const QJsonObject seen = readEcho(echo);
        const QString tasks = project.config.taskRoot;
        // The request carries protocol 1, the kind's command, the options and paths as given, and
        // two directories under the task root: separation for output and studio/separation for the
        // cache.
        QCOMPARE(seen.value(QStringLiteral("request")).toObject(),
                 (QJsonObject{{QStringLiteral("protocol"), 1},
                              {QStringLiteral("command"), QStringLiteral("separate")},
                              {QStringLiteral("options"), options},
                              {QStringLiteral("paths"), QJsonArray{QStringLiteral("/songs/一.wav")}},
                              {QStringLiteral("output_root"), tasks + QStringLiteral("/separation")},
                              {QStringLiteral("separation_cache"), tasks + QStringLiteral("/studio/separation")}}));
        // The host receives only its script path as an argument, and the interpreter reports the
        // isolated and dont_write_bytecode flags set.
        QCOMPARE(seen.value(QStringLiteral("argv")).toArray(),
                 QJsonArray{project.config.projectRoot + QStringLiteral("/tools/separation_host.py")});
        QCOMPARE(seen.value(QStringLiteral("flags")).toObject(),
                 (QJsonObject{{QStringLiteral("isolated"), 1}, {QStringLiteral("dont_write_bytecode"), 1}}));
        // Compared through canonical paths so a symlinked temporary directory does not cause a
        // mismatch.
        QCOMPARE(QFileInfo(seen.value(QStringLiteral("cwd")).toString()).canonicalFilePath(),
                 QFileInfo(project.config.projectRoot).canonicalFilePath());
        const QJsonObject env = seen.value(QStringLiteral("env")).toObject();
        QCOMPARE(env.value(QStringLiteral("QUILLORA_MODEL_ROOT")).toString(), project.config.projectRoot + QStringLiteral("/models"));
        QCOMPARE(env.value(QStringLiteral("QUILLORA_HIGH_NOTES_ROOT")).toString(), highNotesDirectory(project.config));
        // Only the DSP variable's ending is fixed; the studio interpreter variable is absent for a
        // Separate run.
        QVERIFY(env.value(QStringLiteral("QUILLORA_STUDIO_DSP")).toString().endsWith(QStringLiteral("/quillora")));
        QVERIFY(!env.contains(QStringLiteral("QUILLORA_EXPERIMENT_STUDIO_PYTHON")));
        // One request line is sent and the request is compact.
        QVERIFY(!QJsonDocument(seen.value(QStringLiteral("request")).toObject()).toJson(QJsonDocument::Compact).contains(' '));
    }

    void experimentEnvironment()
    {
        TaskProject project;
        // With these two model files present, the Experiment run is expected to point its
        // high-notes root at models/high-notes under the project root.
        writeFile(project.config.projectRoot + QStringLiteral("/models/separation/htdemucs.th"), "m");
        writeFile(project.config.projectRoot + QStringLiteral("/models/high-notes/model-svc.pt"), "m");
        const QString echo = project.path(QStringLiteral("echo.json"));
        TaskBridge bridge(project.config, nullptr, TaskKind::Experiment);
        Recorder run(bridge);
        QVERIFY(bridge.start(pathsFor(TaskKind::Experiment), scenario("echo", {{QStringLiteral("echo_file"), echo}})));
        QVERIFY(run.waitCompleted());
        QCOMPARE(run.state(), QStringLiteral("succeeded"));
        const QJsonObject env = readEcho(echo).value(QStringLiteral("env")).toObject();
        const QString root = project.config.projectRoot;
        QCOMPARE(env.value(QStringLiteral("QUILLORA_HIGH_NOTES_ROOT")).toString(), root + QStringLiteral("/models/high-notes"));
        // Only Experiment runs receive the interpreter paths for the separation and studio
        // environments.
        QCOMPARE(env.value(QStringLiteral("QUILLORA_EXPERIMENT_SEPARATION_PYTHON")).toString(),
                 TaskProject::venvPython(root, QStringLiteral("separation")));
        QCOMPARE(env.value(QStringLiteral("QUILLORA_EXPERIMENT_STUDIO_PYTHON")).toString(),
                 TaskProject::venvPython(root, QStringLiteral("studio")));
    }

    void scenarioFromTheEnvironment()
    {
        TaskProject project;
        qputenv("QUILLORA_FAKE_HOST_SCENARIO", "fail");
        TaskBridge bridge(project.config, nullptr, TaskKind::Scan);
        Recorder run(bridge);
        // The options are empty, so the scenario can only come from the environment variable.
        QVERIFY(bridge.start({}, QJsonObject()));
        QVERIFY(run.waitCompleted());
        // Unset before the comparisons so a failed comparison cannot leave it set for later tests.
        qunsetenv("QUILLORA_FAKE_HOST_SCENARIO");
        QCOMPARE(run.errorCode(), QStringLiteral("FAKE_FAILURE"));
    }

    void requestSizeLimit()
    {
        TaskProject project;
        const QString echo = project.path(QStringLiteral("echo.json"));
        TaskBridge bridge(project.config, nullptr, TaskKind::Download);
        Recorder run(bridge);
        // The echo file is removed first so its absence after a run proves the host never started;
        // start's result is ignored because a refused run is still delivered as a completion.
        auto runWithPadding = [&](qsizetype padding) {
            QFile::remove(echo);
            const int before = run.completions;
            bridge.start({}, scenario("echo", {{QStringLiteral("echo_file"), echo},
                                               {QStringLiteral("padding"), QString(padding, QLatin1Char('x'))}}));
            return run.waitCompleted(before + 1);
        };
        QVERIFY(runWithPadding(0));
        // The size of the request with empty padding, as measured by the host.
        const qint64 base = readEcho(echo).value(QStringLiteral("request_bytes")).toInteger();
        QVERIFY(base > 0);

        // Padding by 65536 minus the base brings the request to exactly 65536 bytes, which is
        // still accepted.
        QVERIFY(runWithPadding(65536 - base));
        QCOMPARE(run.state(), QStringLiteral("succeeded"));
        QCOMPARE(readEcho(echo).value(QStringLiteral("request_bytes")).toInteger(), 65536);

        // One more byte is refused with REQUEST_TOO_LARGE before any host starts, so no echo file
        // appears.
        QVERIFY(runWithPadding(65537 - base));
        QCOMPARE(run.errorCode(), QStringLiteral("REQUEST_TOO_LARGE"));
        QVERIFY(!QFile::exists(echo));
    }

    void inspectCancelIsAnsweredByTheHost()
    {
        TaskProject project;
        TaskBridge bridge(project.config, nullptr, TaskKind::Inspect);
        Recorder run(bridge);
        // The cancellable scenario waits for the cancel line while the run is in progress.
        QVERIFY(bridge.start(pathsFor(TaskKind::Inspect), scenario("cancellable")));
        QVERIFY(QTest::qWaitFor([&] { return !run.snapshots.isEmpty(); }, kRunTimeoutMs));
        bridge.cancel();
        QVERIFY(run.waitCompleted());
        // The host's cancelled snapshot and report arrive exactly as written, without the
        // CANCELLED error code a bridge-ended cancel adds.
        QCOMPARE(run.snapshot, (QJsonObject{{QStringLiteral("task_id"), QStringLiteral("fake-task")},
                                            {QStringLiteral("state"), QStringLiteral("cancelled")},
                                            {QStringLiteral("stage"), QStringLiteral("work")}}));
        QCOMPARE(run.report, (QJsonObject{{QStringLiteral("kind"), QStringLiteral("cancelled")}}));
    }

    void inspectCancelIgnoredTimesOut()
    {
        TaskProject project;
        TaskBridge bridge(project.config, nullptr, TaskKind::Inspect);
        FakeTaskWatchdog* watchdog = fakeWatchdog(bridge);
        Recorder run(bridge);
        const QString pidFile = project.path(QStringLiteral("pids"));
        QVERIFY(bridge.start(pathsFor(TaskKind::Inspect),
                             scenario("cancellable", {{QStringLiteral("ignore_cancel"), true}, {QStringLiteral("pid_file"), pidFile}})));
        QVERIFY(QTest::qWaitFor([&] { return !run.snapshots.isEmpty(); }, kRunTimeoutMs));
        bridge.cancel();
        // The host gets 8 s to answer the cancel line, in place of the kind's limit.
        QCOMPARE(watchdog->arms, (QList<int>{315000, 8000}));
        QVERIFY(QTest::qWaitFor([&] { return project.cancelLines().size() == 1; }, kRunTimeoutMs));
        // The cancel line alone ends nothing; the run waits until the shorter limit expires.
        QCOMPARE(run.completions, 0);
        QVERIFY(watchdog->expire());
        QVERIFY(run.waitCompleted());
        QCOMPARE(run.errorCode(), QStringLiteral("HOST_TIMEOUT"));
        QCOMPARE(run.stage(), QStringLiteral("desktop_bridge"));
        // After the timeout the host is killed, so all recorded pids must be gone.
        QVERIFY(allGone(readPids(pidFile)));
    }

    void inspectCancelWhileStartingFollowsTheRequest()
    {
        TaskProject project;
        const QString echo = project.path(QStringLiteral("echo.json"));
        TaskBridge bridge(project.config, nullptr, TaskKind::Inspect);
        // The fake watchdog keeps a real limit from ending the run during the test.
        fakeWatchdog(bridge);
        Recorder run(bridge);
        QVERIFY(bridge.start(pathsFor(TaskKind::Inspect),
                             scenario("echo", {{QStringLiteral("echo_file"), echo}, {QStringLiteral("read_more"), true}})));
        // Cancelling straight after start: the cancel line must still reach the host after the
        // request.
        bridge.cancel();
        QVERIFY(run.waitCompleted());
        // read_more makes the echo host record whatever follows the request on its input, which
        // must be exactly one compact cancel command and its line end.
        QCOMPARE(readEcho(echo).value(QStringLiteral("rest")).toString(), QStringLiteral("{\"command\":\"cancel\"}\n"));
        // The inspect kind keeps the host's own result.
        QCOMPARE(run.state(), QStringLiteral("succeeded"));
    }

    void cancelWinsOverAnEarlierSuccess()
    {
        TaskProject project;
        TaskBridge bridge(project.config, nullptr, TaskKind::Separate);
        Recorder run(bridge);
        // The host reports success, then writes a running snapshot and hangs instead of exiting.
        QJsonObject options = linesOptions({finishedLine(QStringLiteral("succeeded")),
                                            line("snapshot", QStringLiteral("t1"), QStringLiteral("running"))});
        options[QStringLiteral("then")] = QStringLiteral("hang");
        QVERIFY(bridge.start(pathsFor(TaskKind::Separate), options));
        QVERIFY(QTest::qWaitFor([&] { return !run.snapshots.isEmpty(); }, kRunTimeoutMs));
        // The cancel comes after the finished line has been read but before the host exits.
        bridge.cancel();
        QVERIFY(run.waitCompleted());
        QCOMPARE(run.snapshot, (QJsonObject{{QStringLiteral("task_id"), QStringLiteral("t1")},
                                            {QStringLiteral("state"), QStringLiteral("cancelled")},
                                            {QStringLiteral("stage"), QStringLiteral("separate")},
                                            {QStringLiteral("error_code"), QStringLiteral("CANCELLED")}}));
        // The earlier success is discarded: the result is a cancel with the bridge's error code
        // and an empty report.
        QCOMPARE(run.report, QJsonObject());
    }

    void cancelWhenIdleDoesNothing()
    {
        TaskProject project;
        TaskBridge bridge(project.config, nullptr, TaskKind::Separate);
        Recorder run(bridge);
        // Cancelling an idle bridge emits nothing, and cancelling after completion adds no second
        // result.
        bridge.cancel();
        QVERIFY(run.events.isEmpty());
        QVERIFY(bridge.start(pathsFor(TaskKind::Separate), scenario("succeed")));
        QVERIFY(run.waitCompleted());
        QCOMPARE(run.state(), QStringLiteral("succeeded"));
        bridge.cancel();
        QCOMPARE(run.completions, 1);
    }

    void startAgainFromCompleted()
    {
        TaskProject project;
        TaskBridge bridge(project.config, nullptr, TaskKind::Scan);
        Recorder run(bridge);
        bool restarted = false;
        // Starting again from inside the completed handler must work; the restarted flag keeps the
        // second completion from starting a third run.
        connect(&bridge, &TaskBridge::completed, this, [&] {
            if (!restarted)
                restarted = bridge.start({}, scenario("succeed", {{QStringLiteral("task_id"), QStringLiteral("second")}}));
        });
        QVERIFY(bridge.start({}, scenario("fail")));
        QVERIFY(run.waitCompleted(2));
        QVERIFY(restarted);
        QCOMPARE(run.state(), QStringLiteral("succeeded"));
        QCOMPARE(run.snapshot.value(QStringLiteral("task_id")).toString(), QStringLiteral("second"));
        // Each run produces its own busy:true and busy:false pair.
        QCOMPARE(run.events.count(QStringLiteral("busy:true")), 2);
        QCOMPARE(run.events.count(QStringLiteral("busy:false")), 2);
    }

    // A page's queue starts its next run from the end of the last one,
    // however that run ended and whichever end signal it listens to: the old
    // host and everything it started are gone, and the next request reaches
    // a host of its own, which completes.
    void restartFromTheEndOfARun_data()
    {
        QTest::addColumn<QString>("ending");
        QTest::addColumn<bool>("fromBusyChanged");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("errorCode");
        for (const bool busy : {false, true}) {
            // Each ending is run once restarting from completed and once from busyChanged(false),
            // giving twelve rows.
            const char* slot = busy ? "busyChanged(false)" : "completed";
            QTest::addRow("cancelled while running, from %s", slot) << "cancel running" << busy << "cancelled" << "CANCELLED";
            QTest::addRow("cancelled while starting, from %s", slot) << "cancel starting" << busy << "cancelled" << "CANCELLED";
            QTest::addRow("time limit, from %s", slot) << "timeout" << busy << "failed" << "HOST_TIMEOUT";
            QTest::addRow("host fails, from %s", slot) << "fail" << busy << "failed" << "FAKE_FAILURE";
            QTest::addRow("host crashes, from %s", slot) << "crash" << busy << "failed" << "HOST_EXIT_INVALID";
            QTest::addRow("interpreter cannot start, from %s", slot) << "no start" << busy << "failed" << "HOST_START_FAILED";
        }
    }
    void restartFromTheEndOfARun()
    {
        QFETCH(QString, ending);
        QFETCH(bool, fromBusyChanged);
        QFETCH(QString, state);
        QFETCH(QString, errorCode);
        TaskProject project;
        TaskBridge bridge(project.config, nullptr, TaskKind::Analyze);
        FakeTaskWatchdog* watchdog = fakeWatchdog(bridge);
        // The bridge's QProcess child is reused across runs, so its processId right after start
        // names the current host.
        const auto* process = bridge.findChild<QProcess*>();
        QVERIFY(process);
        Recorder run(bridge);
        const QStringList paths = pathsFor(TaskKind::Analyze);
        const QString interpreter = TaskProject::venvPython(project.config.projectRoot, QStringLiteral("analysis"));
        // Twice: the second round starts from whatever the first one left behind.
        for (int round = 0; round < 2; ++round) {
            const QString pidFile = project.path(QStringLiteral("pids-%1").arg(round));
            const QString echo = project.path(QStringLiteral("echo-%1").arg(round));
            const QString nextId = QStringLiteral("next-%1").arg(round);
            bool restarted = false;
            // Restarts only once per round; for the "no start" row it first puts a working
            // interpreter back so the following run can start.
            const auto next = [&] {
                if (restarted)
                    return;
                if (ending == QLatin1String("no start")) {
                    QFile::remove(interpreter);
                    quillora::test::linkPython(interpreter);
                }
                restarted = bridge.start(paths, scenario("echo", {{QStringLiteral("echo_file"), echo},
                                                                 {QStringLiteral("task_id"), nextId}}));
            };
            // Connected per round and disconnected after it, so the second round gets a fresh
            // handler.
            const QMetaObject::Connection connection =
                fromBusyChanged ? connect(&bridge, &TaskBridge::busyChanged, this, [&](bool busy) {
                    if (!busy)
                        next();
                })
                                : connect(&bridge, &TaskBridge::completed, this, next);

            // A non-executable file stands where the analysis interpreter should be, so the first
            // run of the round fails to start.
            if (ending == QLatin1String("no start")) {
                QFile::remove(interpreter);
                QVERIFY(writeFile(interpreter, "#!/bin/false\n"));  // not executable
            }
            // fail and crash use their own scenarios; every other ending uses grandchild, which
            // leaves a child process to be cleaned up.
            const char* first = ending == QLatin1String("fail")    ? "fail"
                                : ending == QLatin1String("crash") ? "crash"
                                                                   : "grandchild";
            QVERIFY(bridge.start(paths, scenario(first, {{QStringLiteral("pid_file"), pidFile},
                                                         {QStringLiteral("then"), QStringLiteral("hang")}})));
            const qint64 host = process->processId();
            // Cancelling before the host has written any pids.
            if (ending == QLatin1String("cancel starting")) {
                bridge.cancel();
            } else if (ending == QLatin1String("cancel running") || ending == QLatin1String("timeout")) {
                QVERIFY(QTest::qWaitFor([&] { return readPids(pidFile).size() == 2; }, kRunTimeoutMs));
                if (ending == QLatin1String("timeout"))
                    QVERIFY(watchdog->expire());
                else
                    bridge.cancel();
            }
            // Each round adds two completions, so round 0 waits for 2 and round 1 for 4.
            QVERIFY2(run.waitCompleted(2 * round + 2), qPrintable(run.events.join(QLatin1Char(' '))));
            disconnect(connection);
            QVERIFY(restarted);
            QVERIFY(!bridge.busy());

            // results holds both runs of every round: the ended run at the even index and its
            // restart right after.
            const QJsonObject ended = run.results.at(2 * round);
            QCOMPARE(ended.value(QStringLiteral("state")).toString(), state);
            QCOMPARE(ended.value(QStringLiteral("error_code")).toString(), errorCode);
            const QJsonObject following = run.results.at(2 * round + 1);
            QCOMPARE(following.value(QStringLiteral("state")).toString(), QStringLiteral("succeeded"));
            QCOMPARE(following.value(QStringLiteral("task_id")).toString(), nextId);
            const QJsonObject request = readEcho(echo).value(QStringLiteral("request")).toObject();
            QCOMPARE(request.value(QStringLiteral("options")).toObject().value(QStringLiteral("task_id")).toString(), nextId);

            QList<qint64> pids = readPids(pidFile);
            // The host pid is 0 when the interpreter could not start, so only a real pid is added
            // to the list and checked for its group.
            if (host > 0) {
                pids.prepend(host);
                QVERIFY(waitProcessGroupGone(host));
            }
            QVERIFY(allGone(pids));
        }
    }

    void trainingWithoutProgressStops_data()
    {
        QTest::addColumn<QJsonArray>("steps");
        QTest::addColumn<QString>("stage");
        QTest::addColumn<int>("snapshots");
        QTest::addColumn<int>("arms");  // the start's and one per progress
        // Each step is a [stage, counter] pair the training host reports as progress.
        const auto step = [](const char* stage, int counter) { return QJsonArray{QString::fromLatin1(stage), counter}; };
        // (train, 10) is progress and re-arms; repeating it does not, and (train, 9) going
        // backwards does not either, so the start's arm plus one makes 2.
        QTest::newRow("same step again") << QJsonArray{step("train", 10), step("train", 10), step("train", 9)} << "train"
                                         << 3 << 2;
        // preprocess then features are both new stages and re-arm, while the repeated features
        // step does not, giving 3 arms.
        QTest::newRow("new stages, then the same clip")
            << QJsonArray{step("preprocess", 1), step("features", 1), step("features", 1)} << "features" << 3 << 3;
        // A host that shows nothing leaves only the start's arm, and the failure names
        // desktop_bridge as its stage.
        QTest::newRow("silent host") << QJsonArray() << "desktop_bridge" << 0 << 1;
    }
    void trainingWithoutProgressStops()
    {
        QFETCH(QJsonArray, steps);
        QFETCH(QString, stage);
        QFETCH(int, snapshots);
        QFETCH(int, arms);
        TaskProject project;
        TaskBridge bridge(project.config, nullptr, TaskKind::Train);
        FakeTaskWatchdog* watchdog = fakeWatchdog(bridge);
        Recorder run(bridge);
        const QString written = project.path(QStringLiteral("written"));
        QVERIFY(bridge.start(pathsFor(TaskKind::Train),
                             scenario("train", {{QStringLiteral("steps"), steps},
                                                {QStringLiteral("written_file"), written},
                                                {QStringLiteral("then"), QStringLiteral("hang")}})));
        // The written file appears once the host has sent all its steps, so the snapshot count is
        // final when this wait ends.
        QVERIFY(QTest::qWaitFor([&] { return QFile::exists(written) && run.snapshots.size() == snapshots; },
                                kRunTimeoutMs));
        // Every progress armed the no-progress limit afresh; nothing else did.
        QCOMPARE(watchdog->arms, QList<int>(arms, 1800000));
        QCOMPARE(run.completions, 0);
        QVERIFY(watchdog->expire());
        QVERIFY(run.waitCompleted());
        QCOMPARE(run.errorCode(), QStringLiteral("TRAINING_NO_PROGRESS"));
        // The failure keeps the stage of the last forwarded snapshot.
        QCOMPARE(run.stage(), stage);
        QCOMPARE(run.snapshots.size(), snapshots);
    }

    // The real limit: a host that never shows progress cannot outrun it.
    void trainingLimitRunsOutOnTheClock()
    {
        TaskProject project;
        TaskBridge bridge(project.config, nullptr, TaskKind::Train);
        // No fake watchdog here: the bridge's own timer with setTiming({300}) must end the silent
        // run by itself.
        bridge.setTiming({300});
        Recorder run(bridge);
        QVERIFY(bridge.start(pathsFor(TaskKind::Train),
                             scenario("train", {{QStringLiteral("steps"), QJsonArray()}, {QStringLiteral("then"), QStringLiteral("hang")}})));
        QVERIFY(run.waitCompleted());
        QCOMPARE(run.errorCode(), QStringLiteral("TRAINING_NO_PROGRESS"));
        QCOMPARE(run.stage(), QStringLiteral("desktop_bridge"));
    }

    void trainingProgressKeepsTheRunAlive()
    {
        TaskProject project;
        TaskBridge bridge(project.config, nullptr, TaskKind::Train);
        FakeTaskWatchdog* watchdog = fakeWatchdog(bridge);
        Recorder run(bridge);
        QJsonArray steps;
        for (int step = 1; step <= 8; ++step)
            steps.append(QJsonArray{QStringLiteral("train"), step});
        // Eight increasing steps, without a hang, so the host finishes on its own.
        QVERIFY(bridge.start(pathsFor(TaskKind::Train), scenario("train", {{QStringLiteral("steps"), steps}})));
        QVERIFY(run.waitCompleted());
        QCOMPARE(run.state(), QStringLiteral("succeeded"));
        QCOMPARE(run.snapshots.size(), 8);
        // The start's arm plus one per step gives nine arms of the training limit, and success
        // leaves it disarmed.
        QCOMPARE(watchdog->arms, QList<int>(9, 1800000));
        QVERIFY(!watchdog->armed());
    }

    void pendingProgressIsReadBeforeGivingUp()
    {
        TaskProject project;
        TaskBridge bridge(project.config, nullptr, TaskKind::Train);
        FakeTaskWatchdog* watchdog = fakeWatchdog(bridge);
        Recorder run(bridge);
        const QString written = project.path(QStringLiteral("written"));
        // The limit runs out while the next progress line waits unread in the
        // pipe: this thread is held until the host has written it.
        connect(&bridge, &TaskBridge::snapshotChanged, this, [&](const QJsonObject& snapshot) {
            if (snapshot.value(QStringLiteral("detail")).toObject().value(QStringLiteral("step")).toInt() != 1)
                return;
            const QDeadlineTimer deadline(kRunTimeoutMs);
            while (!QFile::exists(written) && !deadline.hasExpired())
                QThread::msleep(10);
            // Expired synchronously while step 1 is being delivered and step 2 is already in the
            // pipe.
            watchdog->expire();
        });
        const QJsonArray steps{QJsonArray{QStringLiteral("train"), 1}, QJsonArray{QStringLiteral("train"), 2}};
        QVERIFY(bridge.start(pathsFor(TaskKind::Train),
                             scenario("train", {{QStringLiteral("steps"), steps},
                                                {QStringLiteral("written_file"), written},
                                                {QStringLiteral("then"), QStringLiteral("hang")}})));
        QVERIFY(QTest::qWaitFor([&] { return run.snapshots.size() == 2 || run.completions > 0; }, kRunTimeoutMs));
        QVERIFY(QFile::exists(written));
        // The bridge reads the pending step-2 line before giving up, finds progress, and re-arms
        // instead of failing.
        QVERIFY2(run.completions == 0, qPrintable(run.errorCode() + QLatin1Char(' ') + run.stage()));
        QVERIFY(watchdog->armed());
        // Three arms: the start, step 1 and step 2.
        QCOMPARE(watchdog->arms.size(), 3);
        bridge.cancel();
        QVERIFY(run.waitCompleted());
        QCOMPARE(run.errorCode(), QStringLiteral("CANCELLED"));
    }

    void convertRefusedStillReportsItsEnvironment()
    {
        TaskProject project;
        // Without the studio interpreter the Convert run is refused before any host starts.
        QFile::remove(TaskProject::venvPython(project.config.projectRoot, QStringLiteral("studio")));
        TaskBridge bridge(project.config, nullptr, TaskKind::Convert);
        Recorder run(bridge);
        QVERIFY(bridge.start(pathsFor(TaskKind::Convert), scenario("succeed")));
        // Refusal is delivered synchronously, with a single prepare snapshot first.
        QCOMPARE(run.completions, 1);
        QVERIFY(run.inOrder());
        QCOMPARE(run.snapshots.size(), 1);
        const QJsonObject preparing = run.snapshots.first();
        QCOMPARE(preparing.value(QStringLiteral("stage")).toString(), QStringLiteral("prepare"));
        QCOMPARE(preparing.value(QStringLiteral("state")).toString(), QStringLiteral("running"));
        QCOMPARE(preparing.value(QStringLiteral("diagnostic_step")).toString(), QStringLiteral("runtime_selection"));
        // The prepare snapshot has no task id because no host has named one.
        QVERIFY(!preparing.contains(QStringLiteral("task_id")));

        QCOMPARE(run.errorCode(), QStringLiteral("ENVIRONMENT_OR_INPUT"));
        QCOMPARE(run.snapshot.value(QStringLiteral("component_id")).toString(), QStringLiteral("studio"));
        const QJsonObject checks = run.snapshot.value(QStringLiteral("diagnostics")).toObject();
        // The diagnostics describe a host that never ran: not started, no entry script, exit code
        // -1 and marked as crashed.
        QCOMPARE(checks.value(QStringLiteral("host_started")), QJsonValue(false));
        QCOMPARE(checks.value(QStringLiteral("python_entry_exists")), QJsonValue(false));
        QCOMPARE(checks.value(QStringLiteral("host_exit_code")), QJsonValue(-1));
        QCOMPARE(checks.value(QStringLiteral("host_crashed")), QJsonValue(true));
    }

    void convertFailureNamesTheLastStage()
    {
        TaskProject project;
        TaskBridge bridge(project.config, nullptr, TaskKind::Convert);
        Recorder run(bridge);
        const QString t1 = QStringLiteral("c1");
        // Two running snapshots from the host, then exit code 3 without a finished event.
        const QJsonObject options = linesOptions(
            {line("snapshot", t1, QStringLiteral("running"), {},
                  {{QStringLiteral("stage"), QStringLiteral("load_model")}, {QStringLiteral("diagnostic_step"), QStringLiteral("weights")}}),
             line("snapshot", t1, QStringLiteral("running"), {}, {{QStringLiteral("stage"), QString()}})},
            3);
        QVERIFY(bridge.start(pathsFor(TaskKind::Convert), options));
        QVERIFY(run.waitCompleted());
        // The bridge's prepare snapshot comes first, so the host's two lines make three.
        QCOMPARE(run.snapshots.size(), 3);
        QCOMPARE(run.errorCode(), QStringLiteral("HOST_EXIT_INVALID"));
        // The last line's empty stage does not replace load_model.
        QCOMPARE(run.stage(), QStringLiteral("load_model"));
        QCOMPARE(run.snapshot.value(QStringLiteral("task_id")).toString(), t1);
        // The last line had no step, so none is carried.
        QVERIFY(!run.snapshot.contains(QStringLiteral("diagnostic_step")));
        const QJsonObject checks = run.snapshot.value(QStringLiteral("diagnostics")).toObject();
        QCOMPARE(checks.value(QStringLiteral("host_started")), QJsonValue(true));
        QCOMPARE(checks.value(QStringLiteral("host_exit_code")), QJsonValue(3));
        QCOMPARE(checks.value(QStringLiteral("host_crashed")), QJsonValue(false));
    }

    void convertSuccessKeepsHostDiagnostics()
    {
        TaskProject project;
        TaskBridge bridge(project.config, nullptr, TaskKind::Convert);
        Recorder run(bridge);
        // A voice-conversion report with four artifacts that is expected to pass through
        // unchanged.
        QJsonObject report = QJsonDocument::fromJson(R"({"kind":"voice_conversion","voice_training_verified":false,
            "actual_backend":"cpu","result_dir":"/r",
            "artifacts":[{"file":"a"},{"file":"b"},{"file":"c"},{"file":"d"}]})").object();
        const QString finished = line("finished", QStringLiteral("c2"), QStringLiteral("succeeded"), {{QStringLiteral("report"), report}},
                                      {{QStringLiteral("diagnostic_step"), QStringLiteral("done")},
                                       {QStringLiteral("diagnostics"), QJsonObject{{QStringLiteral("models_ready"), QStringLiteral("host says")}}}});
        QVERIFY(bridge.start(pathsFor(TaskKind::Convert), linesOptions({finished})));
        QVERIFY(run.waitCompleted());
        QCOMPARE(run.state(), QStringLiteral("succeeded"));
        QCOMPARE(run.report, report);
        // The host's diagnostic step and diagnostics are kept on success.
        QCOMPARE(run.snapshot.value(QStringLiteral("diagnostic_step")).toString(), QStringLiteral("done"));
        const QJsonObject checks = run.snapshot.value(QStringLiteral("diagnostics")).toObject();
        QCOMPARE(checks.value(QStringLiteral("models_ready")).toString(), QStringLiteral("host says"));
        // The bridge adds its own dynamic_components and host_exit_code entries alongside the
        // host's models_ready.
        QCOMPARE(checks.value(QStringLiteral("dynamic_components")), QJsonValue(false));
        QCOMPARE(checks.value(QStringLiteral("host_exit_code")), QJsonValue(0));
    }
};

QTEST_GUILESS_MAIN(TestTaskBridge)
#include "tst_task_bridge.moc"
