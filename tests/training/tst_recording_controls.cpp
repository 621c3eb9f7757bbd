/*
 * Drives the training page's recording controls against a scripted fake input. The tests cover
 * starting and stopping, progress reports, saved, too-short, failed and clipped takes, the
 * 600-second limit, the 128-material cap, and the list of takes awaiting review that is read from
 * sidecar JSON files. init() gives each test a fresh PageFixture and an 8000 Hz mono FakeInput; a
 * test that needs another format calls useInput before starting. Packets are queued with push, and
 * paceByPendingFile holds each read until the take's file has caught up. Review fixtures are
 * written straight to disk and picked up by rebuilding or refreshing the page.
 */
#include "page_fixture.h"

#include "support/fake_audio_devices.h"
#include "support/fake_path_opener.h"
#include "uikit/theme.h"
#include "uikit/ui_icons.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMenu>
#include <QUuid>

#include <string_view>

using namespace quillora::desktop;
using namespace quillora::test;
using quillora::audio::fake::FakeInput;

namespace {

const QString kDeviceId = QStringLiteral("hw:CARD=Mic,DEV=0");
const QString kDeviceName = QStringLiteral("USB 麦克风");
const QString kMissingSidecar = QStringLiteral("确认记录缺失或损坏，请重新录制；文件保留");

// Lets the recorder take the next packet only while the writer keeps up.
void paceByPendingFile(FakeInput& input, const QString& folder, qint64 bytesPerFrame)
{
    // The hook runs on every fake call, but only reads of the next packet wait, until the pending
    // file holds bytes for every frame released so far. For example, 16000 released mono frames at
    // 2 bytes each means 32000 bytes.
    input.onCall([in = input, folder, bytesPerFrame](const char* op) {
        if (std::string_view(op) == "next")
            waitForPendingFile(folder, qint64(in.releasedFrames()) * bytesPerFrame);
    });
}

QJsonObject review(double seconds, const QJsonArray& anomalies, bool truncated = false)
{
    // The id is derived from the length, so review(1, …) yields "id-1". anomaly_count follows the
    // list given, while clipped and discontinuities are fixed at true and 2 whatever the anomalies
    // say.
    return {{"schema", 1},        {"accepted", false},        {"recording_id", "id-" + QString::number(seconds)},
            {"seconds", seconds}, {"warning", "录音存在异常，请回听确认是否有缺字、爆音或失真"},
            {"clipped", true},    {"discontinuities", 2},     {"anomaly_count", anomalies.size()},
            {"anomalies", anomalies}, {"anomalies_truncated", truncated}, {"stop_reason", "stop_requested"},
            {"error_code", ""}};
}

QJsonObject anomaly(double at, const char* kind)
{
    // elapsed_ms is simply the audio time in milliseconds, for example 1.5 s gives 1500.
    return {{"audio_seconds", at}, {"elapsed_ms", at * 1000}, {"kind", kind}};
}

// Files of this process open below `folder`.
QStringList openFilesBelow(const QString& folder)
{
    QStringList open;
    // The canonical path is compared with the resolved targets of /proc/self/fd. A folder that
    // does not exist gives an empty path and so matches nothing.
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    for (const QFileInfo& fd : QDir("/proc/self/fd").entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot)) {
        const QString target = fd.symLinkTarget();
        if (!canonical.isEmpty() && target.startsWith(canonical))
            open << target;
    }
    return open;
}

}  // namespace

class TestRecordingControls : public QObject {
    Q_OBJECT

    std::unique_ptr<PageFixture> f;
    // This is the fake behind the page's recording input; useInput replaces it.
    std::unique_ptr<FakeInput> m_input;

    QString recordings() const { return f->recordings(); }

    void useInput(unsigned rate, unsigned channels)
    {
        // Each call replaces the fake and hands the page a factory for the new one, so later
        // pushes go to this instance.
        m_input = std::make_unique<FakeInput>(FakeInput::Options{{rate, channels}, std::chrono::milliseconds(2)});
        f->page->setRecordingInputFactory(m_input->factory());
    }

    // Packets of `frames` frames with every sample `value`.
    void push(int count, quint32 frames, float value = 0.25f)
    {
        for (int i = 0; i < count; ++i)
            m_input->pushConstant(value, frames);
    }

    bool takeFinished(const char* event, int timeoutMs = kHostRunMs)
    {
        // The page must also be idle, so the take has fully ended and not merely been reported.
        return QTest::qWaitFor([&] { return eventNames(*f->events).contains(QString::fromLatin1(event)) && !f->page->busy(); },
                               timeoutMs);
    }

    // Writes a take awaiting review with its sidecar (none when `sidecar` is
    // empty) and the given modification time.
    QString fixtureTake(const QString& id, const QJsonObject& sidecar, const QDateTime& modified)
    {
        // The prefix marks a take awaiting review; reviewList shows that files without it are not
        // listed.
        const QString path = QDir(recordings()).filePath(QStringLiteral("待确认-%1.wav").arg(id));
        // The content is only four bytes, because the review tests below need just the file's
        // name, its sidecar and its modification time.
        writeFile(path, "RIFF");
        if (!sidecar.isEmpty())
            writeFile(path + ".review.json", QJsonDocument(sidecar).toJson(QJsonDocument::Compact));
        QFile file(path);
        // The file is opened read-write because setting the modification time goes through an open
        // file. That time sets the row order, newest first.
        file.open(QIODevice::ReadWrite);
        file.setFileTime(modified, QFileDevice::FileModificationTime);
        return path;
    }

    QString reviewText(int row, int column) const
    {
        const QTableWidgetItem* item = f->table("recordingReviews")->item(row, column);
        // A missing cell gives an empty string, so comparisons fail instead of dereferencing null.
        return item ? item->text() : QString();
    }

private slots:
    void init()
    {
        // Each test starts from a fresh page and a default device choice.
        f = std::make_unique<PageFixture>();
        f->settings->data.input = {kDeviceId, kDeviceName};
        useInput(8000, 1);
    }

    void cleanup()
    {
        // The page goes before the fake input whose factory it was given.
        f.reset();
        m_input.reset();
    }

    void noMicrophoneChosen()
    {
        // An empty input choice is refused before any event is logged or the page turns busy.
        f->settings->data.input = {};
        f->button("startRecording")->click();
        QCOMPARE(f->label("recordingStatus"), QStringLiteral("请先到设置页选择麦克风输入设备。"));
        QCOMPARE(f->events->size(), 0);
        QVERIFY(!f->page->busy());
    }

    // The button is disabled in these states; its slot refuses them anyway.
    void refusedWhileBusyOrFull()
    {
        // 128 materials is the cap, so the button starts disabled. Enabling it by hand shows that
        // the slot checks the cap itself and never calls open on the input.
        f->page->setFiles([] {
            QStringList list;
            for (int i = 0; i < 128; ++i)
                list << QStringLiteral("/m/%1.wav").arg(i);
            return list;
        }());
        QVERIFY(!f->button("startRecording")->isEnabled());
        f->button("startRecording")->setEnabled(true);
        f->button("startRecording")->click();
        QCOMPARE(f->label("recordingStatus"), QStringLiteral("当前任务未结束，或素材已达 128 个上限。"));
        QCOMPARE(f->events->size(), 0);
        QCOMPARE(m_input->calls("open"), 0);
    }

    void startingAndStopping()
    {
        const QString material = f->material("a.wav");
        f->page->setFiles({material});
        QSignalSpy busy(f->page.get(), &TrainingPage::busyChanged);
        f->button("startRecording")->click();
        QCOMPARE(eventNames(*f->events), QStringList{"training.record.requested"});
        // Events are (name, fields) pairs, and the first one holds the request.
        const QJsonObject requested = f->events->at(0).at(1).toJsonObject();
        QCOMPARE(requested.value("stage").toString(), QStringLiteral("open"));
        const QString taskId = requested.value("task_id").toString();
        // Round-tripping through QUuid checks that the id is a well-formed UUID written without
        // braces.
        QCOMPARE(QUuid(taskId).toString(QUuid::WithoutBraces), taskId);
        // The device appears only as the SHA-256 hex digest of its id; the loop at the end checks
        // that the raw id is in no event.
        QCOMPARE(requested.value("device_id_sha256").toString(),
                 QString::fromLatin1(QCryptographicHash::hash(kDeviceId.toUtf8(), QCryptographicHash::Sha256).toHex()));
        QCOMPARE(f->label("recordingStatus"), QStringLiteral("正在打开麦克风…"));
        QVERIFY(f->page->busy());
        QCOMPARE(busy.size(), 1);
        QCOMPARE(f->button("startRecording")->text(), QStringLiteral("结束录音"));
        // While recording, the same button stops the take and stays enabled, and every control
        // that changes materials is locked.
        QVERIFY(f->button("startRecording")->isEnabled());
        for (const char* name : {"startTask", "importMaterialFolder", "clearFiles", "removeRecording", "openRecording"})
            QVERIFY2(!f->button(name)->isEnabled(), name);
        QVERIFY(!f->panel()->findChild<QPushButton*>("generateHighNotes")->isEnabled());

        // Reports queued before the stop are dropped once the stop is requested.
        push(10, 800);
        QVERIFY(m_input->waitUntilDrained(std::chrono::seconds(60)));
        f->button("startRecording")->click();
        // Once the stop is requested, the button stays disabled until the take ends.
        QVERIFY(!f->button("startRecording")->isEnabled());
        QCOMPARE(f->label("recordingStatus"), QStringLiteral("正在结束录音并保存 WAV…"));
        QCOMPARE(eventFields(*f->events, "training.record.stop_requested"),
                 (QJsonObject{{"task_id", taskId}, {"reason", "user_stop"}}));
        QVERIFY(takeFinished("training.record.saved"));
        QVERIFY(!eventNames(*f->events).contains("training.record.progress"));
        // busyChanged fired once on start and once, with false, on finish.
        QCOMPARE(busy.size(), 2);
        QCOMPARE(busy[1][0].toBool(), false);
        QCOMPARE(f->button("startRecording")->text(), QStringLiteral("开始录音"));
        for (int i = 0; i < f->events->size(); ++i)
            QVERIFY(!QJsonDocument(f->events->at(i).at(1).toJsonObject()).toJson().contains(kDeviceId.toUtf8()));
    }

    void progressReports()
    {
        useInput(16000, 1);
        // 16-bit mono means 2 bytes per frame.
        paceByPendingFile(*m_input, recordings(), 2);
        f->button("startRecording")->click();
        // 10.5 s in eighth seconds: reports every quarter second, at 0, 0, 0, 1, ..., 10 s.
        push(84, 2000, 0.25f);
        const bool reached = QTest::qWaitFor(
            [&] { return f->label("recordingStatus").startsWith(QStringLiteral("录音中 10 / 600 秒")); }, kHostRunMs);
        QVERIFY2(reached, qPrintable(f->label("recordingStatus") + " | " + eventNames(*f->events).join(',') + " | "
                                     + QString::number(m_input->releasedFrames())));
        // A constant 0.25 peaks at 20·log10(0.25) ≈ -12 dBFS.
        QCOMPARE(f->label("recordingStatus"), QStringLiteral("录音中 10 / 600 秒 · %1 · 峰值 -12 dBFS").arg(kDeviceName));
        QList<int> logged;
        for (int i = 0; i < f->events->size(); ++i)
            if (f->events->at(i).at(0).toString() == "training.record.progress") {
                const QJsonObject fields = f->events->at(i).at(1).toJsonObject();
                QCOMPARE(fields.value("stage").toString(), QStringLiteral("capture"));
                QCOMPARE(fields.value("clipped"), QJsonValue(false));
                logged << fields.value("seconds").toInt();
            }
        // Only the 0 s and 10 s reports reach the event log, even though the label follows every
        // report.
        QCOMPARE(logged, (QList<int>{0, 10}));

        // Eight more packets of full-scale samples add one second, bringing the take to 11.5 s.
        // Full scale reads as 0 dBFS and counts as clipping.
        push(8, 2000, 1.0f);
        QTRY_VERIFY_WITH_TIMEOUT(f->label("recordingStatus").startsWith(QStringLiteral("录音中 11 / 600 秒")), kHostRunMs);
        QCOMPARE(f->label("recordingStatus"),
                 QStringLiteral("录音中 11 / 600 秒 · %1 · 峰值 0 dBFS · 检测到削波，请降低输入音量").arg(kDeviceName));
        f->button("startRecording")->click();
        // The clipping sends the take to review instead of a plain save.
        QVERIFY(takeFinished("training.record.review_required"));
    }

    void savedTake()
    {
        useInput(48000, 1);
        paceByPendingFile(*m_input, recordings(), 2);
        f->page->setFiles({f->material("a.wav")});
        f->button("startRecording")->click();
        // 30 × 4800 frames = 144000 frames, which is 3.0 s at 48000 Hz.
        push(30, 4800);
        QVERIFY(m_input->waitUntilDrained(std::chrono::seconds(60)));
        f->button("startRecording")->click();
        QVERIFY(takeFinished("training.record.saved"));
        QCOMPARE(f->label("recordingStatus"), QStringLiteral("已保存 3.0 秒 · 48000 Hz / 1 声道 WAV。请回听并检查素材。"));
        const QJsonObject saved = eventFields(*f->events, "training.record.saved");
        QCOMPARE(saved.value("task_id"), eventFields(*f->events, "training.record.requested").value("task_id"));
        QCOMPARE(saved.value("frames").toInteger(), qint64(144000));
        QCOMPARE(saved.value("stop_reason").toString(), QStringLiteral("stop_requested"));
        // The saved event carries exactly 44 fields.
        QCOMPARE(saved.size(), 44);
        const QString take = QDir(recordings()).filePath(saved.value("recording_id").toString() + ".wav");
        // The take is appended after the existing material.
        QCOMPARE(f->column("filesTable", 0), (QStringList{"a.wav", QFileInfo(take).fileName()}));
        QVERIFY(f->button("openRecording")->isEnabled());
        QVERIFY(f->button("removeRecording")->isEnabled());

        FakePathOpener opener;
        f->button("openRecording")->click();
        QCOMPARE(opener.opened(), QStringList{take});
        // With the opener failing, the status label reports it instead.
        opener.setSucceed(false);
        f->button("openRecording")->click();
        QCOMPARE(f->label("recordingStatus"), QStringLiteral("无法打开系统播放器；可到本机录音目录手动回听。"));

        f->button("removeRecording")->click();
        QCOMPARE(f->column("filesTable", 0), QStringList{"a.wav"});
        QCOMPARE(f->label("recordingStatus"), QStringLiteral("上次录音已从当前训练素材移除；本地 WAV 文件仍保留，可回听。"));
        QVERIFY(QFile::exists(take));
        QVERIFY(!f->button("removeRecording")->isEnabled());
        QFile::remove(take);
        // Once the file is gone, refreshing the controls disables opening it.
        f->page->updateControls();
        QVERIFY(!f->button("openRecording")->isEnabled());
    }

    void takeToTheLimit()
    {
        useInput(8000, 2);
        // 8000 Hz stereo means 4 bytes per frame.
        paceByPendingFile(*m_input, recordings(), 4);
        f->button("startRecording")->click();
        // 2400 × 2000 = 4,800,000 frames, exactly 600 s at 8000 Hz.
        push(2400, 2000);
        // The long timeout allows for a paced take that runs to the limit.
        QVERIFY(takeFinished("training.record.saved", 120000));
        QCOMPARE(f->label("recordingStatus"),
                 QStringLiteral("达到 600 秒上限，录音已自动结束；保存的 WAV 时长小于 600 秒。请回听并检查素材。"));
        // The saved length is one frame short of 600 s (4,800,000 − 1), which matches the label
        // saying the WAV is under the limit.
        QCOMPARE(eventFields(*f->events, "training.record.saved").value("frames").toInteger(), qint64(4799999));
        QCOMPARE(f->table("filesTable")->rowCount(), 1);
    }

    void flawedTakeAwaitsReview()
    {
        f->button("startRecording")->click();
        // One second of full-scale samples makes the take clip.
        push(10, 800, 1.0f);
        QVERIFY(m_input->waitUntilDrained(std::chrono::seconds(60)));
        f->button("startRecording")->click();
        QVERIFY(takeFinished("training.record.review_required"));
        QCOMPARE(f->label("recordingStatus"),
                 QStringLiteral("已保留 1.00 秒，待确认 · 录音存在异常，请回听确认是否有缺字、爆音或失真。请在下方回听，"
                                "认可后再加入训练素材。 检测到削波，建议降低输入音量后重录。"));
        QCOMPARE(f->table("filesTable")->rowCount(), 0);
        QCOMPARE(f->table("recordingReviews")->rowCount(), 1);
        // The review row reports no discontinuities but notes clipping.
        QVERIFY(reviewText(0, 1).startsWith(QStringLiteral("不连续 0 次，有削波 · 录音存在异常")));
        QVERIFY(f->button("openRecording")->isEnabled());
        // The take is not a material, so removing it from the materials is off while opening it
        // stays on.
        QVERIFY(!f->button("removeRecording")->isEnabled());
        QVERIFY(f->button("listenRecordingReview")->isEnabled());
        QVERIFY(f->button("acceptRecordingReview")->isEnabled());
    }

    void failedTakeChangesNothing()
    {
        const QString material = f->material("a.wav");
        f->page->setFiles({material});
        f->button("startRecording")->click();
        // 3 × 800 = 2400 frames is 0.3 s at 8000 Hz, under the 0.5 s minimum.
        push(3, 800);
        QVERIFY(m_input->waitUntilDrained(std::chrono::seconds(60)));
        f->button("startRecording")->click();
        QVERIFY(takeFinished("training.record.failed"));
        QCOMPARE(f->label("recordingStatus"), QStringLiteral("录音失败 · 采集音频 · 录音不足 0.5 秒，请重录"));
        QCOMPARE(eventFields(*f->events, "training.record.failed").value("error_code").toString(),
                 QStringLiteral("RECORD_TOO_SHORT"));
        QCOMPARE(f->column("filesTable", 0), QStringList{"a.wav"});
        QVERIFY(!f->button("openRecording")->isEnabled());
        // A too-short take leaves no file in the recordings folder.
        QCOMPARE(QDir(recordings()).entryList(QDir::Files), QStringList());
    }

    void openFailureNamesTheStage()
    {
        // The fake fails the open call with a device-setup error, and the label then names the
        // opening stage.
        m_input->failOn("open", quillora::audio::Error::DeviceSetup, -16);
        f->button("startRecording")->click();
        QVERIFY(takeFinished("training.record.failed"));
        QCOMPARE(f->label("recordingStatus"),
                 QStringLiteral("录音失败 · 打开麦克风 · 麦克风打开或采集失败；请检查设备是否可用、是否被其他程序占用"));
    }

    void lastFreePlaceIsTaken()
    {
        QStringList materials;
        // 127 materials leave exactly one place free.
        for (int i = 0; i < 127; ++i)
            materials << QStringLiteral("/m/%1.wav").arg(i);
        f->page->setFiles(materials);
        QVERIFY(f->button("startRecording")->isEnabled());
        f->button("startRecording")->click();
        push(10, 800);
        QVERIFY(m_input->waitUntilDrained(std::chrono::seconds(60)));
        f->button("startRecording")->click();
        QVERIFY(takeFinished("training.record.saved"));
        QCOMPARE(f->table("filesTable")->rowCount(), 128);
        // The take fills the 128th place, so recording is disabled again.
        QVERIFY(!f->button("startRecording")->isEnabled());
    }

    void folderButton()
    {
        FakePathOpener opener;
        f->button("openRecordingDirectory")->click();
        // After the click the folder exists, and it is the path the opener received.
        QVERIFY(QFileInfo(recordings()).isDir());
        QCOMPARE(opener.opened(), QStringList{recordings()});
        opener.setSucceed(false);
        f->button("openRecordingDirectory")->click();
        QCOMPARE(f->label("recordingStatus"), QStringLiteral("无法打开录音目录，请检查目录权限后重试。"));
        // Each click is logged along with whether the opener succeeded.
        QCOMPARE(eventNames(*f->events), (QStringList{"training.record.open_directory", "training.record.open_directory"}));
        QCOMPARE(f->events->at(0).at(1).toJsonObject(), (QJsonObject{{"opened", true}}));
        QCOMPARE(f->events->at(1).at(1).toJsonObject(), (QJsonObject{{"opened", false}}));
    }

    void reviewList()
    {
        const QDateTime base = QDateTime::currentDateTime().addDays(-1);
        const QJsonArray four{anomaly(1.5, "discontinuity"), anomaly(2.25, "timestamp_error"), anomaly(3, "clipping"),
                              anomaly(3.25, "capture_stopped")};
        // Rows follow modification time: newest (+60 s), broken (+30 s), then older (base). The
        // dismissed (+90 s) and accepted (+120 s) takes are newer but must not be listed.
        const QString older = fixtureTake("older", review(3.25, four, true), base);
        const QString newest = fixtureTake("newest", review(1, {anomaly(0.5, "clipping")}), base.addSecs(60));
        const QString broken = fixtureTake("broken", {}, base.addSecs(30));
        QJsonObject gone = review(2, {});
        gone["dismissed"] = true;
        fixtureTake("dismissed", gone, base.addSecs(90));
        QJsonObject accepted = review(2, {});
        accepted["accepted"] = true;
        fixtureTake("accepted", accepted, base.addSecs(120));
        // Neither a file without the prefix nor a directory that carries it counts as a take.
        writeFile(QDir(recordings()).filePath("plain.wav"), "RIFF");
        QDir(recordings()).mkpath("待确认-folder.wav");
        // The list is read when the page is built, so the page is made again after the fixtures
        // are written.
        f->makePage();

        QTableWidget* list = f->table("recordingReviews");
        QCOMPARE(list->rowCount(), 3);
        QCOMPARE(list->item(0, 0)->data(Qt::UserRole).toString(), newest);
        QCOMPARE(list->item(1, 0)->data(Qt::UserRole).toString(), broken);
        QCOMPARE(list->item(2, 0)->data(Qt::UserRole).toString(), older);
        QCOMPARE(list->currentRow(), 0);
        QCOMPARE(list->item(2, 0)->toolTip(), QFileInfo(older).fileName());
        // Column 0 shows the modification time and the length taken from the sidecar.
        QCOMPARE(reviewText(2, 0), base.toString("MM-dd hh:mm:ss") + QStringLiteral(" · 3.25 秒"));
        const QString summary = QStringLiteral("不连续 2 次，有削波 · 录音存在异常，请回听确认是否有缺字、爆音或失真");
        // The cell lists the first three anomalies and then an ellipsis, while the tooltip lists
        // all four plus a limit note because anomalies_truncated is true. Both rows say 2
        // discontinuities because that count comes from the sidecar field, not from the anomaly
        // list.
        QCOMPARE(reviewText(2, 1), summary + QStringLiteral(" · 1.50 秒（不连续）、2.25 秒（时间戳）、3.00 秒（首次削波）…（悬停查看）"));
        QCOMPARE(list->item(2, 1)->toolTip(),
                 summary + QStringLiteral("\n1.50 秒（不连续）、2.25 秒（时间戳）、3.00 秒（首次削波）、3.25 秒（采集中止）\n仅列出前 256 个时间点"));
        QCOMPARE(reviewText(0, 1), summary + QStringLiteral(" · 0.50 秒（首次削波）"));
        // Without a sidecar the length reads 0.00 and the cell shows the missing-record message.
        QCOMPARE(reviewText(1, 0), base.addSecs(30).toString("MM-dd hh:mm:ss") + QStringLiteral(" · 0.00 秒"));
        QCOMPARE(reviewText(1, 1), kMissingSidecar);
        QCOMPARE(list->item(1, 1)->toolTip(), kMissingSidecar + QStringLiteral("\n"));

        // A take without its record can be neither accepted nor dismissed.
        list->setCurrentCell(1, 0);
        f->button("acceptRecordingReview")->click();
        QCOMPARE(f->label("recordingStatus"), QStringLiteral("无法保存认可状态，请检查文件和目录权限；录音仍未加入素材。"));
        QCOMPARE(f->table("filesTable")->rowCount(), 0);
        // The page is shown at a large size so the row has an on-screen rectangle for placing the
        // menu.
        f->page->resize(1000, 2400);
        f->page->show();
        emit list->customContextMenuRequested(list->visualItemRect(list->item(1, 0)).center());
        auto* menu = list->findChild<QMenu*>();
        QVERIFY(menu);
        QStringList entries;
        for (QAction* action : menu->actions())
            entries << action->text();
        QCOMPARE(entries, (QStringList{"回听这段录音", "已回听，认可并加入素材", "打开所在目录", "移出待确认列表（保留文件）"}));
        for (QAction* action : menu->actions())
            QVERIFY(action->isEnabled());
        // Action 3 is the dismiss entry. For a take without a sidecar it fails, the row stays and
        // nothing is logged.
        menu->actions()[3]->trigger();
        menu->close();
        QCOMPARE(f->label("recordingStatus"), QStringLiteral("未能移出列表，录音与待确认状态保留。"));
        QCOMPARE(list->rowCount(), 3);
        QCOMPARE(f->events->size(), 0);
    }

    void manyTakesShowTheNewest128()
    {
        const QDateTime base = QDateTime::currentDateTime().addDays(-2);
        // Modification times are one second apart, with t000 the oldest and t199 the newest.
        for (int i = 0; i < 200; ++i)
            fixtureTake(QStringLiteral("t%1").arg(i, 3, 10, QLatin1Char('0')), review(1, {}), base.addSecs(i));
        f->page->refreshRecordingReviews();
        QTableWidget* list = f->table("recordingReviews");
        QCOMPARE(list->rowCount(), 128);
        QVERIFY(list->item(0, 0)->data(Qt::UserRole).toString().endsWith("待确认-t199.wav"));
        // The newest 128 of 200 run from t199 down to t199 − 127 = t072.
        QVERIFY(list->item(127, 0)->data(Qt::UserRole).toString().endsWith("待确认-t072.wav"));
    }

    void acceptingAndDismissing()
    {
        FakePathOpener opener;
        const QDateTime base = QDateTime::currentDateTime().addDays(-1);
        // first is ten seconds newer, so it is row 0 and the current row.
        const QString first = fixtureTake("first", review(1, {}), base.addSecs(10));
        QJsonObject noId = review(2, {});
        // Without recording_id, the events log null for this take.
        noId.remove("recording_id");
        const QString second = fixtureTake("second", noId, base);
        f->page->refreshRecordingReviews();
        QTableWidget* list = f->table("recordingReviews");
        QCOMPARE(list->rowCount(), 2);

        // The listen button opens the current row's take.
        f->button("listenRecordingReview")->click();
        QCOMPARE(opener.opened(), QStringList{first});
        QCOMPARE(eventFields(*f->events, "training.record.review_listen"),
                 (QJsonObject{{"opened", true}, {"recording_id", "id-1"}}));
        opener.setSucceed(false);
        f->page->listenRecording(second);
        QCOMPARE(f->label("recordingStatus"), QStringLiteral("无法打开录音，请检查文件或到录音目录手动回听。"));
        QCOMPARE(f->events->last().at(1).toJsonObject(), (QJsonObject{{"opened", false}, {"recording_id", QJsonValue()}}));

        f->page->resize(1000, 2400);
        f->page->show();
        emit list->customContextMenuRequested(list->visualItemRect(list->item(0, 0)).center());
        auto* menu = list->findChild<QMenu*>();
        QVERIFY(menu);
        // Dismissing keeps the WAV and its sidecar on disk and removes only the row.
        menu->actions()[3]->trigger();
        menu->close();
        QCOMPARE(f->label("recordingStatus"),
                 QStringLiteral("已移出待确认列表，WAV 与异常记录仍保留；以后可导入该录音目录重新回听确认。"));
        QCOMPARE(eventFields(*f->events, "training.record.review_dismissed"), (QJsonObject{{"recording_id", "id-1"}}));
        QVERIFY(QFile::exists(first));
        QVERIFY(QFile::exists(first + ".review.json"));
        QCOMPARE(list->rowCount(), 1);
        QCOMPARE(list->item(0, 0)->data(Qt::UserRole).toString(), second);

        f->page->setFiles({f->material("a.wav")});
        // Accepting the remaining current take appends it to the materials and empties the list.
        f->button("acceptRecordingReview")->click();
        QCOMPARE(f->column("filesTable", 0), (QStringList{"a.wav", QFileInfo(second).fileName()}));
        QCOMPARE(list->rowCount(), 0);
        QCOMPARE(eventFields(*f->events, "training.record.review_accepted"),
                 (QJsonObject{{"remaining", 0}, {"recording_id", QJsonValue()}}));
        QCOMPARE(f->label("recordingStatus"),
                 QStringLiteral("已按你的回听确认加入素材；仍须通过素材检查后才能训练。原始异常记录保留。"));
        // With no row left there is nothing to accept.
        QVERIFY(!f->button("acceptRecordingReview")->isEnabled());

        // A dismissed take offered as material comes back to the list.
        f->page->setFiles({first});
        // setFiles does not take the dismissed take in as material.
        QCOMPARE(f->table("filesTable")->rowCount(), 0);
        QCOMPARE(list->rowCount(), 1);
        QCOMPARE(list->item(0, 0)->data(Qt::UserRole).toString(), first);
    }

    // The page with materials and takes to review, in each theme; with
    // QUILLORA_CAPTURE_DIR set the pictures are kept there for a look.
    void rendersWithReviewRows_data()
    {
        // Each row carries the theme mode as an int.
        QTest::addColumn<int>("mode");
        QTest::newRow("light") << int(theme::Mode::Light);
        QTest::newRow("dark") << int(theme::Mode::Dark);
        QTest::newRow("celadon") << int(theme::Mode::Celadon);
    }

    void rendersWithReviewRows()
    {
        QFETCH(int, mode);
        // Fixture times start ten minutes ago and step by one minute.
        const QDateTime base = QDateTime::currentDateTime().addSecs(-600);
        const QJsonArray four{anomaly(1.5, "discontinuity"), anomaly(2.25, "timestamp_error"), anomaly(3, "clipping"),
                              anomaly(3.25, "capture_stopped")};
        fixtureTake("a", review(3.25, four, true), base);
        fixtureTake("b", review(12.5, {anomaly(4, "clipping")}), base.addSecs(60));
        fixtureTake("c", {}, base.addSecs(120));
        theme::setActiveMode(theme::Mode(mode));
        qApp->setStyleSheet(theme::styleSheet(QString(), theme::Mode(mode)));
        f->makePage();
        f->page->setFiles({f->material("第一段.wav"), f->material("第二段.mp3"), f->material("take.m4a")});
        f->page->updateControls();
        // Icons are refreshed for the active theme before the grab.
        icons::refresh(f->page.get());
        // The width is fixed at 1040 and the height comes from the size hint, so the whole page
        // fits in the picture.
        f->page->resize(1040, f->page->sizeHint().height());
        const QImage image = f->page->grab().toImage();
        // The application style sheet is cleared before any check can return early, so later tests
        // do not run under it.
        qApp->setStyleSheet(QString());
        QVERIFY(!image.isNull());
        QCOMPARE(f->table("recordingReviews")->rowCount(), 3);
        const QString folder = qEnvironmentVariable("QUILLORA_CAPTURE_DIR");
        // Pictures are saved only when the variable names a folder; otherwise nothing is written.
        if (!folder.isEmpty())
            QVERIFY(image.save(QDir(folder).filePath(QStringLiteral("training-reviews-%1.png").arg(mode))));
    }

    void windowCloseDuringATake()
    {
        f->button("startRecording")->click();
        push(10, 800);
        QVERIFY(m_input->waitUntilDrained(std::chrono::seconds(60)));
        const QString taskId = eventFields(*f->events, "training.record.requested").value("task_id").toString();
        // Closing the window stops the take with the reason window_close.
        f->page->stopForClose();
        QCOMPARE(eventFields(*f->events, "training.record.stop_requested"),
                 (QJsonObject{{"task_id", taskId}, {"reason", "window_close"}}));
        QCOMPARE(f->label("taskStatus"), QStringLiteral("正在取消任务并关闭"));
        QVERIFY(takeFinished("training.record.saved"));
        // A take stopped for closing is still saved and added as material.
        QCOMPARE(f->table("filesTable")->rowCount(), 1);
    }

    void destroyingThePageDuringATake()
    {
        f->button("startRecording")->click();
        // 3 × 800 frames = 0.3 s, and the take is still running when the page is destroyed.
        push(3, 800);
        QVERIFY(m_input->waitUntilDrained(std::chrono::seconds(60)));
        // While capturing, one source is alive and its file is open below the recordings folder.
        QCOMPARE(m_input->sourcesAlive(), 1);
        QVERIFY(!openFilesBelow(recordings()).isEmpty());
        f->events.reset();
        f->page.reset();
        // Destroying the page releases the source and closes the pending file, and no file is left
        // in the folder.
        QCOMPARE(m_input->sourcesAlive(), 0);
        QCOMPARE(openFilesBelow(recordings()), QStringList());
        QCOMPARE(QDir(recordings()).entryList(QDir::Files), QStringList());
    }
};

QTEST_MAIN(TestRecordingControls)
#include "tst_recording_controls.moc"
