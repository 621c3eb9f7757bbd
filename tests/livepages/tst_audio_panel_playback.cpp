/*
 * Drives the audio panel's play path against a SongPanelBench fixture. In that fixture a fake
 * project host answers "separate" requests from scripted scenarios, and a FakeOutput stands in for
 * the sound device. Every check reads back the structured events the panel records or its status
 * text. Separation and playback run asynchronously, so tests poll with QTRY timeouts or fixed
 * waits rather than asserting right after a call. A scenario is set on the host before songs are
 * added so that the first request already sees it. A gate holds a job mid-flight until openGate
 * releases it or the job is cancelled.
 */
#include "library/stems_repository.h"
#include "livepages/device_hash.h"

#include "song_panel_fixture.h"
#include "support/deadline.h"

#include <QPushButton>

using namespace quillora::desktop;
using quillora::audio::fake::FakeOutput;
using Bench = quillora::test::SongPanelBench;

namespace {

// An output that plays in real time (441 frames every 10 ms at 44.1 kHz).
FakeOutput::Options realTime()
{
    FakeOutput::Options options;
    // 4410 frames is 100 ms of buffer at 44.1 kHz. Draining 441 frames per 10 ms wait consumes
    // 44,100 frames a second, so a 3 s song really takes about 3 s and there is time to pause
    // mid-song.
    options.capacity = 4410;
    options.framesPerWait = 441;
    options.waitSleep = std::chrono::milliseconds(10);
    options.record = false;
    return options;
}

// Adds a "gate" key naming the gate the fake host waits on. The scenario is taken by value, so an
// empty default or a caller's object can be passed without being changed.
QJsonObject gated(const QString& gate, QJsonObject scenario = {})
{
    scenario.insert("gate", gate);
    return scenario;
}

// Keeps record order. A record without a reason contributes an empty string, so the result always
// has one entry per record.
QStringList reasons(const QList<QJsonObject>& diagnostics)
{
    QStringList result;
    for (const QJsonObject& record : diagnostics)
        result.append(record.value("reason").toString());
    return result;
}

}  // namespace

class TestAudioPanelPlayback : public QObject {
    Q_OBJECT

private slots:
    // No setOutputDevice call is made, so play must refuse with a status prompt instead of
    // requesting audio. The 150 ms wait gives a late request time to appear before its absence is
    // checked.
    void playWithoutOutputDevice()
    {
        Bench b;
        b.readySong(QStringLiteral("a.wav"));
        QTest::qWait(100);
        b.panel->play();
        QCOMPARE(b.status(), QStringLiteral("请先到设置页选择输出设备，再播放。"));
        QTest::qWait(150);
        // readySong's own separation is the single request; the refused play adds none.
        QCOMPARE(b.project.requests(QStringLiteral("separate")).size(), 1);  // only the selection's
        QCOMPARE(b.count(QStringLiteral("audio.requested")), 0);
        QVERIFY(!b.panel->findChild<QPushButton*>(QStringLiteral("playStems"))->isEnabled());
    }

    // The gate keeps the job parked after its 97% publish snapshot, so the intermediate state
    // stays observable while the assertions run.
    void separationProgressIsShown()
    {
        Bench b;
        b.project.setScenario(QStringLiteral("separate"),
                              gated(QStringLiteral("separate.gate"),
                                    {{"snapshots", QJsonArray{QJsonObject{{"stage", "publish"}, {"progress", 97}}}}}));
        const QString path = b.songFile(QStringLiteral("song.mp3"));
        b.panel->addSongs({path});
        // The first stage event can take a while from the asynchronous host, hence the 20 s
        // ceiling.
        QTRY_VERIFY_WITH_TIMEOUT(b.count(QStringLiteral("separation.stage")) > 0, 20000);
        const SongEntry& song = b.panel->library().songs().first();
        QCOMPARE(song.state, QStringLiteral("校验双轨 97%"));
        // The status is the song's stage text plus the backend label; the event below reports that
        // backend as "cpu".
        QCOMPARE(b.status(), QStringLiteral("校验双轨 97% · 本机 CPU"));
        QVERIFY(b.panel->busy());
        QVERIFY(b.panel->updateBlocked());
        const QJsonObject stage = b.fields(QStringLiteral("separation.stage"));
        QCOMPARE(stage.value("song_id").toString(), song.id);
        QCOMPARE(stage.value("progress").toInt(), 97);
        QCOMPARE(stage.value("actual_backend").toString(), QStringLiteral("cpu"));

        const QList<QJsonObject> requests = b.project.requests(QStringLiteral("separate"));
        QCOMPARE(requests.size(), 1);
        // The request carries the canonical path rather than the path as given, and sends empty
        // options by default.
        QCOMPARE(requests.first().value("paths").toArray(), QJsonArray{QFileInfo(path).canonicalFilePath()});
        QCOMPARE(requests.first().value("options").toObject(), QJsonObject());

        // Opening the gate lets the job complete, after which both the status and the song state
        // switch to their finished values.
        QVERIFY(b.project.openGate(QStringLiteral("separate.gate")));
        QVERIFY(b.waitFor(QStringLiteral("separation.finished")));
        QCOMPARE(b.status(), QStringLiteral("双轨分离完成，可以播放"));
        QCOMPARE(b.fields(QStringLiteral("separation.finished")).value("state").toString(), QStringLiteral("succeeded"));
        QCOMPARE(b.panel->library().songs().first().state, QStringLiteral("就绪"));
    }

    void aCacheHitStartsPlaybackAndPauseKeepsTheRun()
    {
        // A real-time output makes the 3 s song last long enough for the pause and resume clicks
        // to land during playback.
        Bench b(realTime());
        b.panel->setOutputDevice(QStringLiteral("speakers"));
        const QString id = b.readySong(QStringLiteral("song.wav"));
        // This scenario makes the host's success report include cache_hit, which the panel still
        // treats as a normal successful separation.
        b.project.setScenario(QStringLiteral("separate"), QJsonObject{{"report_extra", QJsonObject{{"cache_hit", true}}}});
        QSignalSpy claims(b.panel.get(), &AudioPanel::playbackClaimed);
        b.panel->play();
        QTRY_COMPARE_WITH_TIMEOUT(b.count(QStringLiteral("audio.requested")), 1, 20000);
        // One request comes from readySong and one from play, which prepares the song again before
        // starting audio.
        QCOMPARE(b.project.requests(QStringLiteral("separate")).size(), 2);  // prepared afresh: a cache hit
        QVERIFY(b.all(QStringLiteral("separation.finished")).last().value("state") == QStringLiteral("succeeded"));
        QCOMPARE(claims.count(), 1);
        const QJsonObject requested = b.fields(QStringLiteral("audio.requested"));
        QCOMPARE(requested.value("song_id").toString(), id);
        // The device is logged only as a hash of its id, so the raw device name never appears in
        // the event.
        QCOMPARE(requested.value("output_id_sha256").toString(), detail::hashDevice(QStringLiteral("speakers")));
        QCOMPARE(requested.value("backend").toString(), QStringLiteral("wasapi_shared"));
        QCOMPARE(requested.value("playback_policy").toString(), QStringLiteral("song_mmcss_v1"));
        QCOMPARE(requested.value("master_percent").toInt(), 100);
        QCOMPARE(requested.value("control_source").toString(), QStringLiteral("manual"));
        const QString taskId = requested.value("task_id").toString();
        // The task id is checked only by length here; the state events below must match it.
        QCOMPARE(taskId.size(), 36);

        QTRY_VERIFY_WITH_TIMEOUT(b.panel->playing(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(b.count(QStringLiteral("audio.device_opened")) == 1, quillora::test::kDeadlineMs);
        QCOMPARE(b.count(QStringLiteral("audio.loaded")), 1);
        // 3.0 * 44100 is the frame count of the 3 s song readySong writes when no duration is
        // given.
        QCOMPARE(b.fields(QStringLiteral("audio.loaded")).value("frames").toDouble(), 3.0 * 44100);
        QCOMPARE(b.fields(QStringLiteral("audio.device_opened")).value("sample_rate").toInt(), 44100);
        // 3 is the state code this test expects once sound is flowing, and 4 after the pause
        // click.
        QTRY_VERIFY_WITH_TIMEOUT(b.all(QStringLiteral("audio.state")).last().value("state_code").toInt() == 3, quillora::test::kDeadlineMs);
        QCOMPARE(b.status(), QStringLiteral("正在播放所选歌曲"));

        auto* play = b.panel->findChild<QPushButton*>(QStringLiteral("playStems"));
        // The same playStems button both pauses and resumes. The second click must continue the
        // existing run, which is why audio.requested stays at one.
        play->click();
        QTRY_VERIFY_WITH_TIMEOUT(b.all(QStringLiteral("audio.state")).last().value("state_code").toInt() == 4, quillora::test::kDeadlineMs);
        QCOMPARE(b.status(), QStringLiteral("已暂停"));
        play->click();
        QTRY_VERIFY_WITH_TIMEOUT(b.panel->playing(), quillora::test::kDeadlineMs);
        QCOMPARE(b.count(QStringLiteral("audio.requested")), 1);
        // Every state event either carries no task id or carries this run's id, so resume did not
        // start a new task.
        for (const QJsonObject& state : b.all(QStringLiteral("audio.state")))
            QVERIFY(state.value("task_id").toString().isEmpty() || state.value("task_id").toString() == taskId);
        QTRY_VERIFY_WITH_TIMEOUT(b.status() == QStringLiteral("播放完成"), 20000);
        // After the song ends, load and device-open are still counted once: pause and resume
        // reused both.
        QCOMPARE(b.count(QStringLiteral("audio.loaded")), 1);
        QCOMPARE(b.count(QStringLiteral("audio.device_opened")), 1);
    }

    void stopCancelsTheSeparation()
    {
        Bench b;
        b.panel->setOutputDevice(QStringLiteral("speakers"));
        // "never.gate" is never opened, so the separation stays busy until stop cancels it.
        b.project.setScenario(QStringLiteral("separate"), gated(QStringLiteral("never.gate")));
        b.panel->addSongs({b.songFile(QStringLiteral("a.wav"))});
        QTRY_VERIFY_WITH_TIMEOUT(b.panel->busy(), 20000);
        b.panel->play();  // follows the running separation
        b.panel->stop();
        // Stop cancels the separation, and the song is marked cancelled rather than failed.
        QVERIFY(b.waitFor(QStringLiteral("separation.finished")));
        QCOMPARE(b.status(), QStringLiteral("已取消分离"));
        QCOMPARE(b.panel->library().songs().first().state, QStringLiteral("已取消"));
        // Waits so that a playback that wrongly started after the cancel would show up as an
        // audio.requested event.
        QTest::qWait(200);
        QCOMPARE(b.count(QStringLiteral("audio.requested")), 0);
        QVERIFY(!b.panel->busy());
        const QStringList names = quillora::test::eventNames(*b.events);
        // stop_requested must be recorded before the separation's finish event.
        QVERIFY(names.indexOf(QStringLiteral("audio.stop_requested")) < names.indexOf(QStringLiteral("separation.finished")));
    }

    void failuresAreExplained_data()
    {
        QTest::addColumn<QJsonObject>("scenario");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("eventState");
        QTest::newRow("duration limit") << QJsonObject{{"outcome", "fail"}, {"error_code", "DURATION_LIMIT"}}
                                        << QStringLiteral("分离失败：本版支持单首不超过 6 分钟的音频。") << "failed";
        QTest::newRow("input io prefix")
            << QJsonObject{{"outcome", "fail"}, {"error_code", "INPUT_IO_LOCKED"}}
            << QStringLiteral("分离失败：歌曲文件读不到，可能被杀毒软件或复制中的程序占用；请复制到本机磁盘后重试。")
            << "failed";
        // The host returns WORKSPACE_DENIED_X, and the panel still gives the workspace message for
        // it.
        QTest::newRow("workspace prefix")
            << QJsonObject{{"outcome", "fail"}, {"error_code", "WORKSPACE_DENIED_X"}}
            << QStringLiteral("分离失败：本机数据目录不可写，请检查目录权限、磁盘空间，并确认没有第二个Quillora实例在运行。")
            << "failed";
        // In the last two rows the host reports success, but the report names an empty vocal path
        // or a stem file that does not exist. The panel must still treat the run as a failure with
        // the generic retry message.
        QTest::newRow("succeeded without vocal")
            << QJsonObject{{"report_extra", QJsonObject{{"vocal", ""}}}}
            << QStringLiteral("分离失败：请重试；若反复失败请联系支持。") << "failed";
        QTest::newRow("succeeded naming a missing stem")
            << QJsonObject{{"report_extra", QJsonObject{{"instrumental", "/nowhere/instrumental.wav"}}}}
            << QStringLiteral("分离失败：请重试；若反复失败请联系支持。") << "failed";
    }

    void failuresAreExplained()
    {
        QFETCH(QJsonObject, scenario);
        QFETCH(QString, status);
        QFETCH(QString, eventState);
        Bench b;
        b.panel->setOutputDevice(QStringLiteral("speakers"));
        b.project.setScenario(QStringLiteral("separate"), scenario);
        b.panel->addSongs({b.songFile(QStringLiteral("a.wav"))});
        // Play is issued only once the added song has become current, so it follows that song's
        // separation.
        QTRY_VERIFY_WITH_TIMEOUT(!b.panel->currentSongId().isEmpty(), 20000);
        b.panel->play();
        QVERIFY(b.waitFor(QStringLiteral("separation.finished")));
        QCOMPARE(b.status(), status);
        QCOMPARE(b.fields(QStringLiteral("separation.finished")).value("state").toString(), eventState);
        QCOMPARE(b.panel->library().songs().first().state, QStringLiteral("分离失败"));
        // The wait makes sure no playback starts after a failed separation.
        QTest::qWait(200);
        QCOMPARE(b.count(QStringLiteral("audio.requested")), 0);
    }

    void aCapitalisedSuccessIsAFailure()
    {
        Bench b;
        // The finish state "Succeeded" differs from "succeeded" only in case, and this test
        // expects it to be treated as a failure.
        b.project.setScenario(QStringLiteral("separate"),
                              QJsonObject{{"finish_extra", QJsonObject{{"state", "Succeeded"}}}});
        b.panel->addSongs({b.songFile(QStringLiteral("a.wav"))});
        QVERIFY(b.waitFor(QStringLiteral("separation.finished")));
        QVERIFY(b.status().startsWith(QStringLiteral("分离失败：")));
        QCOMPARE(b.panel->library().songs().first().state, QStringLiteral("分离失败"));
    }

    void registeredSongsNeedNoHost()
    {
        Bench b;
        QVERIFY(b.registerEdit(QStringLiteral("0123456789abcdef"), QStringLiteral("编辑版"), 1));
        b.panel->addRegisteredSong(QStringLiteral("0123456789abcdef"));
        // A registered edit already has its stems, so it becomes ready without the fake host being
        // asked anything.
        QTRY_COMPARE_WITH_TIMEOUT(b.status(), QStringLiteral("双轨已就绪 · 编辑版无需重新分离"), quillora::test::kDeadlineMs);
        QTest::qWait(150);
        // requests() with no name covers every request kind, so no host call of any sort was made.
        QVERIFY(b.project.requests().isEmpty());
    }

    void diagnosticsFollowTheCadence()
    {
        Bench b;
        b.panel->setOutputDevice(QStringLiteral("speakers"));
        b.readySong(QStringLiteral("twelve.wav"), 12.0);
        // Holding the output freezes playback in its playing state while the fixture clock nowMs
        // is moved by hand.
        b.output.hold();
        b.panel->play();
        // A zero timeout only checks whether the output thread has reached the hold; QTRY repeats
        // that check.
        QTRY_VERIFY_WITH_TIMEOUT(b.output.waitUntilHeld(std::chrono::milliseconds(0)), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(b.count(QStringLiteral("audio.diagnostics")) == 1, quillora::test::kDeadlineMs);
        QCOMPARE(b.fields(QStringLiteral("audio.diagnostics")).value("reason").toString(), QStringLiteral("state"));
        QCOMPARE(b.fields(QStringLiteral("audio.diagnostics")).value("state_code").toInt(), 3);

        // 4999 ms is one short of the 5000 ms period, so no periodic record may appear yet. One
        // more millisecond triggers it.
        b.nowMs += 4999;
        QTest::qWait(150);
        QCOMPARE(b.count(QStringLiteral("audio.diagnostics")), 1);
        b.nowMs += 1;
        QTRY_COMPARE_WITH_TIMEOUT(b.count(QStringLiteral("audio.diagnostics")), 2, quillora::test::kDeadlineMs);
        b.nowMs += 5000;
        QTRY_COMPARE_WITH_TIMEOUT(b.count(QStringLiteral("audio.diagnostics")), 3, quillora::test::kDeadlineMs);
        b.output.resume();
        // Resuming lets the song finish, and the end of playback adds a final "state" record.
        QTRY_VERIFY_WITH_TIMEOUT(b.count(QStringLiteral("audio.diagnostics")) == 4, 20000);
        // Advancing the clock after playback ended must add no periodic records; the expected list
        // below has exactly four entries.
        b.nowMs += 20000;
        QTest::qWait(200);
        const QList<QJsonObject> records = b.all(QStringLiteral("audio.diagnostics"));
        QCOMPARE(reasons(records), (QStringList{"state", "periodic", "periodic", "state"}));
        QCOMPARE(records.last().value("state_code").toInt(), 5);
        QCOMPARE(records.last().value("diagnostic_schema").toInt(), 1);
        QVERIFY(records.last().contains("minimum_padding_frames"));
        QCOMPARE(b.status(), QStringLiteral("播放完成"));
    }

    void anOutputThatCannotOpenFails()
    {
        // Default options are enough here because playback never starts.
        FakeOutput::Options options;
        Bench b(options);
        // Makes the device's Initialize step fail with a DeviceSetup error and a negative native
        // code.
        b.output.failOn("Initialize", quillora::audio::Error::DeviceSetup, -2004287478);
        b.panel->setOutputDevice(QStringLiteral("speakers"));
        b.readySong(QStringLiteral("a.wav"));
        b.panel->play();
        // Checks that the list is not empty before calling last(), because calling last() on an
        // empty QList is undefined.
        QTRY_VERIFY_WITH_TIMEOUT(!b.all(QStringLiteral("audio.state")).isEmpty() &&
                                     b.all(QStringLiteral("audio.state")).last().value("state_code").toInt() == 7,
                                 20000);
        const QJsonObject state = b.all(QStringLiteral("audio.state")).last();
        QCOMPARE(state.value("error_code").toInt(), 7);
        QVERIFY(state.value("native_error").toInt() < 0);
        // For a setup failure, the panel tells the user to refresh and choose the device again,
        // and records one diagnostics record with the same error code.
        QCOMPARE(b.status(), QStringLiteral("无法打开所选输出设备，请刷新并重新选择。"));
        QTRY_VERIFY_WITH_TIMEOUT(b.count(QStringLiteral("audio.diagnostics")) == 1, quillora::test::kDeadlineMs);
        QCOMPARE(b.fields(QStringLiteral("audio.diagnostics")).value("error_code").toInt(), 7);
    }

    void controlChangesAreRecordedOnlyWhilePlaying()
    {
        Bench b(realTime());
        // Before playback, the control is stored in the mix configuration but no event is
        // recorded.
        b.panel->setControl({1, 0, true, false}, false, QStringLiteral("mic-task"));
        QCOMPARE(b.count(QStringLiteral("audio.control_changed")), 0);
        QCOMPARE(b.panel->mixConfig().control.mode, 1);
        b.panel->setOutputDevice(QStringLiteral("speakers"));
        b.readySong(QStringLiteral("a.wav"));
        b.panel->play();
        QTRY_VERIFY_WITH_TIMEOUT(b.panel->playbackActive(), 20000);
        b.panel->setControl({0, 3, false, true}, true, QStringLiteral("mic-task"));
        // Repeating an identical control during playback still records an event, giving two
        // events.
        b.panel->setControl({0, 3, false, true}, true, QStringLiteral("mic-task"));
        QCOMPARE(b.count(QStringLiteral("audio.control_changed")), 2);
        const QJsonObject changed = b.fields(QStringLiteral("audio.control_changed"));
        QCOMPARE(changed.value("control_source").toString(), QStringLiteral("microphone_level"));
        QCOMPARE(changed.value("microphone_task_id").toString(), QStringLiteral("mic-task"));
        QCOMPARE(changed.value("activity").toInt(), 3);
        b.panel->stop();
    }
};

// The moc include is needed because the Q_OBJECT test class is declared in this .cpp file.
QTEST_MAIN(TestAudioPanelPlayback)
#include "tst_audio_panel_playback.moc"
