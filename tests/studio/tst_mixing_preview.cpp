// The mixing page's controls, streaming preview, offline presets, export
// and registration, over short fixture stems and the in-memory sink.

#include "core/message_box.h"
#include "core/user_settings.h"
#include "livepages/pitch_controls.h"
#include "livepages/preset_panel.h"
#include "mix/streaming_preview.h"
#include "mixing_fixture.h"
#include "studio/mixing_page.h"
#include "studio_fixture.h"
#include "support/fake_audio_devices.h"
#include "support/fake_file_dialogs.h"
#include "support/fake_path_opener.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QSlider>

using namespace quillora::desktop;
using quillora::audio::Error;
using quillora::mix::StreamingPreview;
using quillora::audio::fake::FakeOutput;
using quillora::test::addPair;
using quillora::test::child;
using quillora::test::EventLog;
using quillora::test::kStemRate;
using quillora::test::kStudioTimeoutMs;
using quillora::test::stemsKey;
using quillora::test::StudioProject;

namespace {

// A device that plays in real time, so a preview stays in its states long
// enough to be looked at.
FakeOutput::Options realTime()
{
    // The fake takes 441 frames per wait and sleeps 10 ms, which is 44100 frames per second, and
    // holds at most 4410 frames, a tenth of a second at that pace; recording is off.
    FakeOutput::Options options;
    options.capacity = 4410;
    options.framesPerWait = 441;
    options.waitSleep = std::chrono::milliseconds(10);
    options.record = false;
    return options;
}

}  // namespace

// Qt Test case for MixingPage playback, parameter hand-over, presets and export. Each slot gets a
// fresh project, fake dialogs and a real-time fake output from init(); makePage() writes one song
// and builds the page.
class TestMixingPreview : public QObject {
    Q_OBJECT

    std::unique_ptr<StudioProject> m_project;
    std::unique_ptr<quillora::test::FakeFileDialogs> m_dialogs;
    // A new output is made in each init(), so failures injected with failOn() never carry over to
    // the next slot.
    std::unique_ptr<FakeOutput> m_output;
    std::unique_ptr<MixingPage> m_page;
    std::unique_ptr<EventLog> m_events;
    // Key of the single song written by the last makePage() call; events are compared against it.
    QString m_key;

    QString root() const { return m_project->config.taskRoot; }

    // A page with one song of `seconds` seconds named `name`.
    MixingPage* makePage(double seconds = 4, const QString& name = QStringLiteral("晴天"))
    {
        m_key = stemsKey(name);
        // The stems must exist before the page is built so that construction loads this song as
        // row 0.
        addPair(root(), m_key, name, seconds * kStemRate, kStemRate, true, seconds);
        // Chooses the fake output id so that playback has a device to open.
        m_project->settings->data.output.id = QStringLiteral("fake-output");
        m_page = std::make_unique<MixingPage>(m_project->config, *m_project->settings, nullptr, m_output->factory());
        m_events = std::make_unique<EventLog>(m_page.get());
        return m_page.get();
    }

    QPushButton* button(const char* name) const { return child<QPushButton>(m_page.get(), QString::fromLatin1(name)); }
    QString status() const { return child<QLabel>(m_page.get(), QStringLiteral("mixStatus"))->text(); }
    QSlider* wet() const { return child<QSlider>(m_page.get(), QStringLiteral("mixReverbWet")); }
    QSlider* seek() const { return child<QSlider>(m_page.get(), QStringLiteral("mixSeek")); }
    QCheckBox* reverb() const { return child<QCheckBox>(m_page.get(), QStringLiteral("mixReverbEnabled")); }
    QDoubleSpinBox* decay() const { return child<QDoubleSpinBox>(m_page.get(), QStringLiteral("mixReverbDecay")); }
    QString playName() const { return button("mixPlay")->accessibleName(); }
    QCheckBox* pitchBox() const { return m_page->findChild<PitchControls*>()->enabledBox(); }

    // Only the latest mix.state event counts, so a state the preview passed through earlier does
    // not satisfy the wait.
    bool waitState(int state) const
    {
        return QTest::qWaitFor(
            [&] {
                const QList<QJsonObject> states = m_events->named(QStringLiteral("mix.state"));
                return !states.isEmpty() && states.last().value(QStringLiteral("state_code")).toInt() == state;
            },
            kStudioTimeoutMs);
    }

    // Waits until the 40 ms parameter timer has run out (the poll enables
    // the export button again).
    bool waitSubmitted(int count) const
    {
        // Both must hold: the given number of parameter events has been logged, and the export
        // button is enabled again.
        return m_events->wait(QStringLiteral("mix.preview_parameters"), count)
               && QTest::qWaitFor([&] { return button("mixExport")->isEnabled(); }, kStudioTimeoutMs);
    }

    // Answers the save dialog with `path` and the confirmation with `ok` and
    // the library check box `add`; the requests land in `seen`.
    std::unique_ptr<ScopedMessageBoxHandler> answerExport(const QString& path, bool ok, bool add,
                                                          QList<MessageBoxRequest>* seen = nullptr)
    {
        // The save path is queued first; the returned handler must then be kept alive until the
        // export's confirmation box has been answered.
        m_dialogs->answer(path);
        return std::make_unique<ScopedMessageBoxHandler>([ok, add, seen](const MessageBoxRequest& request) {
            if (seen)
                seen->append(request);
            // Only boxes that carry a check box get the library choice written into them.
            if (request.checkBoxChecked)
                *request.checkBoxChecked = add;
            // The confirmation returns Ok or Cancel; the export goes on only after Ok.
            return ok ? QMessageBox::Ok : QMessageBox::Cancel;
        });
    }

private slots:
    void init()
    {
        m_project = std::make_unique<StudioProject>();
        m_dialogs = std::make_unique<quillora::test::FakeFileDialogs>();
        // Every test plays at real-time pace unless it swaps in other options.
        m_output = std::make_unique<FakeOutput>(realTime());
    }

    void cleanup()
    {
        m_events.reset();
        m_page.reset();
        // The output is reset after the page, because the page was built from the output's
        // factory.
        m_output.reset();
        m_dialogs.reset();
        m_project.reset();
    }

    void playPauseResumeStop()
    {
        makePage();
        // The page must claim the audio exactly once, on the first play.
        QSignalSpy claimed(m_page.get(), &MixingPage::audioClaimed);
        QCOMPARE(playName(), QStringLiteral("播放"));
        // Seeking is disabled and at 0 before anything has played.
        QVERIFY(!seek()->isEnabled());
        QCOMPARE(seek()->value(), 0);
        button("mixPlay")->click();
        QVERIFY(m_events->wait(QStringLiteral("mix.playback_started")));
        QCOMPARE(m_events->named(QStringLiteral("mix.playback_started")).first(),
                 (QJsonObject{{QStringLiteral("song_key"), m_key}, {QStringLiteral("start_frame"), 0}}));
        QCOMPARE(claimed.size(), 1);
        QVERIFY(waitState(StreamingPreview::Playing));
        // The play button's accessible name follows the preview state with a delay, so it is
        // polled.
        QTRY_COMPARE_WITH_TIMEOUT(playName(), QStringLiteral("暂停"), kStudioTimeoutMs);
        QCOMPARE(status(), QStringLiteral("流式试听中，可边听边调节参数。"));
        // While playing, the page reports itself busy and locks the song list.
        QVERIFY(m_page->busy());
        QVERIFY(!child<QWidget>(m_page.get(), QStringLiteral("mixSongs"))->isEnabled());

        button("mixPlay")->click();
        QVERIFY(waitState(StreamingPreview::Paused));
        QTRY_COMPARE_WITH_TIMEOUT(playName(), QStringLiteral("继续播放"), kStudioTimeoutMs);
        QCOMPARE(status(), QStringLiteral("已暂停，可调整参数后继续试听。"));
        button("mixPlay")->click();
        QVERIFY(waitState(StreamingPreview::Playing));
        QTRY_COMPARE_WITH_TIMEOUT(playName(), QStringLiteral("暂停"), kStudioTimeoutMs);
        // Resuming from pause reuses the playback and logs no second playback_started.
        QCOMPARE(m_events->named(QStringLiteral("mix.playback_started")).size(), 1);

        button("mixStop")->click();
        QVERIFY(waitState(StreamingPreview::Stopped));
        QCOMPARE(status(), QStringLiteral("已停止，可继续调参或导出。"));
        QTRY_COMPARE_WITH_TIMEOUT(playName(), QStringLiteral("播放"), kStudioTimeoutMs);
        // The page stops being busy only after the stop has finished, so it is polled.
        QTRY_VERIFY_WITH_TIMEOUT(!m_page->busy(), kStudioTimeoutMs);
        const QJsonObject stopped = m_events->named(QStringLiteral("mix.state")).last();
        // The stopped state event carries the full set of diagnostic fields.
        for (const char* key : {"state_code", "error_code", "played_frames", "stage_code", "starvation", "clipped",
                                "sample_rate", "detail"})
            QVERIFY2(stopped.contains(QLatin1String(key)), key);
    }

    // Edits within one burst are handed over once; a change undone before
    // the hand-over hands over nothing.
    void parameterThrottle()
    {
        makePage();
        QVERIFY(m_events->wait(QStringLiteral("mix.opened")));
        reverb()->setChecked(true);
        // Four wet edits in one burst, with nothing run in between.
        for (int value : {25, 30, 35, 40})
            wet()->setValue(value);
        QCOMPARE(child<QLabel>(m_page.get(), QStringLiteral("paramValue"))->text(), QStringLiteral("40%"));
        // The export waits for the hand-over.
        button("mixExport")->click();
        // The click opens no dialog while the burst is still waiting to be handed over.
        QVERIFY(m_dialogs->requests().isEmpty());
        QVERIFY(waitSubmitted(1));
        // One hand-over for the whole burst; its logged payload holds only tempo_percent.
        QCOMPARE(m_events->named(QStringLiteral("mix.preview_parameters")).first(),
                 (QJsonObject{{QStringLiteral("tempo_percent"), 100}}));

        // Undone before the hand-over: nothing is handed over (an absence,
        // so the wait only has to outlast the 40 ms timer).
        wet()->setValue(41);
        wet()->setValue(40);
        // 400 ms is ten times the 40 ms timer, so a hand-over would have shown up by now.
        QTest::qWait(400);
        QCOMPARE(m_events->named(QStringLiteral("mix.preview_parameters")).size(), 1);

        // A real change gives the second hand-over.
        decay()->setValue(2.0);
        QVERIFY(waitSubmitted(2));
        QCOMPARE(m_events->named(QStringLiteral("mix.preview_parameters")).size(), 2);
    }

    void seekingWhileStopped()
    {
        makePage();
        button("mixPlay")->click();
        QVERIFY(waitState(StreamingPreview::Playing));
        QTRY_VERIFY_WITH_TIMEOUT(seek()->isEnabled(), kStudioTimeoutMs);
        // Total frames of the default 4-second song.
        const quint64 total = 4 * kStemRate;
        button("mixStop")->click();
        QVERIFY(waitState(StreamingPreview::Stopped));
        // Seeking is tested after the preview has fully stopped.
        QTRY_VERIFY_WITH_TIMEOUT(!m_page->previewRunning(), kStudioTimeoutMs);
        seek()->setValue(5000);
        // Setting the value alone does not seek; the release signal commits the position.
        emit seek()->sliderReleased();

        // Picks another audition mode, which must survive the restart below.
        child<QComboBox>(m_page.get(), QStringLiteral("mixAudition"))->setCurrentIndex(1);
        button("mixPlay")->click();
        QVERIFY(m_events->wait(QStringLiteral("mix.playback_started"), 2));
        QCOMPARE(m_events->named(QStringLiteral("mix.playback_started")).last().value(QStringLiteral("start_frame")).toDouble(),
                 double(total * 5000 / 10000));
        QVERIFY(waitState(StreamingPreview::Playing));
        QCOMPARE(child<QComboBox>(m_page.get(), QStringLiteral("mixAudition"))->currentIndex(), 1);
        button("mixStop")->click();
    }

    void outputFailures_data()
    {
        // Each row gives an Error kind for the fake to raise and the status text the user should
        // see for it.
        QTest::addColumn<Error>("kind");
        QTest::addColumn<QString>("text");
        QTest::newRow("device set-up") << Error::DeviceSetup
                                       << QStringLiteral("播放失败：无法打开所选输出设备；请到设置页重新选择。");
        QTest::newRow("bad samples") << Error::InvalidSamples
                                     << QStringLiteral("播放失败：试听发生内部错误；请重试，反复失败时联系支持。");
    }
    void outputFailures()
    {
        QFETCH(Error, kind);
        QFETCH(QString, text);
        // Makes the fake fail on Activate with this kind, so playback fails when the device
        // starts.
        m_output->failOn("Activate", kind);
        makePage();
        button("mixPlay")->click();
        QVERIFY(waitState(StreamingPreview::Failed));
        QCOMPARE(status(), text);
        const QJsonObject failed = m_events->named(QStringLiteral("mix.state")).last();
        // The failed state is code 7, and error_code is the integer value of the injected Error.
        QCOMPARE(failed.value(QStringLiteral("state_code")).toInt(), 7);
        QCOMPARE(failed.value(QStringLiteral("error_code")).toInt(), int(kind));
    }

    void outputDeviceChanges()
    {
        makePage();
        QVERIFY(m_events->wait(QStringLiteral("mix.opened")));
        // Setting the device that is already selected changes nothing and logs no event.
        m_page->setOutputDevice(QStringLiteral("fake-output"));
        QVERIFY(m_events->named(QStringLiteral("mix.output_changed")).isEmpty());
        // An empty id means no output is chosen: the page asks for one and disables play.
        m_page->setOutputDevice(QString());
        QCOMPARE(status(), QStringLiteral("请到设置页选择输出设备。"));
        QCOMPARE(m_events->named(QStringLiteral("mix.output_changed")).first(),
                 (QJsonObject{{QStringLiteral("selected"), false}}));
        QVERIFY(!button("mixPlay")->isEnabled());
        // play() is ignored with no output; the zero-length wait lets queued events run before the
        // check.
        m_page->play();
        QTest::qWait(0);
        QVERIFY(m_events->named(QStringLiteral("mix.playback_started")).isEmpty());
        // A different id enables play again, and the next playback opens that device by its id.
        m_page->setOutputDevice(QStringLiteral("other"));
        QCOMPARE(status(), QStringLiteral("输出设备已更新，可以重新播放。"));
        QVERIFY(button("mixPlay")->isEnabled());
        m_page->play();
        QVERIFY(m_events->wait(QStringLiteral("mix.playback_started")));
        QVERIFY(m_output->waitForCalls("Activate", 1));
        QCOMPARE(m_output->openedDevice(), std::wstring(L"other"));
        m_page->stop();
    }

    // The cancel button is usable while a preview prepares and stops it.
    void cancelProcessing()
    {
        // A 60-second song with pitch processing on keeps the preview preparing long enough for
        // cancel to be used.
        makePage(60);
        pitchBox()->setChecked(true);
        QVERIFY(m_events->wait(QStringLiteral("mix.preview_parameters")));
        button("mixPlay")->click();
        QTRY_VERIFY_WITH_TIMEOUT(button("mixCancelProcessing")->isEnabled(), kStudioTimeoutMs);
        button("mixCancelProcessing")->click();
        QCOMPARE(status(), QStringLiteral("已取消处理，可继续调整参数或重新播放。"));
        QTRY_VERIFY_WITH_TIMEOUT(!m_page->previewRunning(), kStudioTimeoutMs);
    }

    void offlinePresets()
    {
        VoicePreset stored;
        stored.id = QStringLiteral("user.a");
        stored.name = QStringLiteral("长混响");
        // The fields are enabled, wet, decay in ms and pre-delay, as the asserts further down
        // show.
        stored.offlineFx = {true, 35, 2500, 12};
        QString error;
        QVERIFY2(m_project->settings->addPreset(true, stored, &error), qPrintable(error));
        VoicePreset applied = stored;
        applied.id = QStringLiteral("user.b");
        applied.name = QStringLiteral("短混响");
        applied.offlineFx = {true, 60, 2400, 30};
        QVERIFY(m_project->settings->addPreset(true, applied, &error));

        // Without a song nothing can be applied.
        m_project->settings->data.output.id = QStringLiteral("fake-output");
        // Built before makePage(), so it has no song and the preset panel must end up disabled.
        auto empty = std::make_unique<MixingPage>(m_project->config, *m_project->settings, nullptr, m_output->factory());
        QTRY_VERIFY_WITH_TIMEOUT(!empty->findChild<PresetPanel*>()->isEnabled(), kStudioTimeoutMs);
        empty.reset();

        makePage();
        auto* panel = m_page->findChild<PresetPanel*>();
        QTRY_VERIFY_WITH_TIMEOUT(panel->isEnabled(), kStudioTimeoutMs);
        auto* list = panel->findChild<QListWidget*>();
        QVERIFY(list);

        // Values equal to "长混响": the capture turns 2.5 s into 2500 ms.
        reverb()->setChecked(true);
        wet()->setValue(35);
        decay()->setValue(2.5);
        child<QDoubleSpinBox>(m_page.get(), QStringLiteral("mixReverbPreDelay"))->setValue(12);
        // When the controls match a stored preset, the panel's list selects that preset.
        QCOMPARE(list->currentItem() ? list->currentItem()->text().contains(QStringLiteral("长混响")) : false, true);

        // Applying "短混响" shows 2.4 s and hands the values over.
        for (int row = 0; row < list->count(); ++row) {
            if (list->item(row)->text().contains(QStringLiteral("短混响")))
                list->setCurrentRow(row);
        }
        panel->apply();
        // The 2400 ms decay from the preset shows as 2.4 seconds in the spin box.
        QCOMPARE(decay()->value(), 2.4);
        QCOMPARE(wet()->value(), 60);
        QCOMPARE(child<QDoubleSpinBox>(m_page.get(), QStringLiteral("mixReverbPreDelay"))->value(), 30.0);
        QVERIFY(reverb()->isChecked());
        QVERIFY(m_events->wait(QStringLiteral("preset.applied")));
        QVERIFY(m_events->wait(QStringLiteral("mix.preview_parameters")));
    }

    void exportSuggestionAndCancels()
    {
        // The suggestion drops the song's .WAV ending whatever its case and appends .wav after the
        // mix suffix.
        makePage(0.5, QStringLiteral("Song.WAV"));
        QVERIFY(m_events->wait(QStringLiteral("mix.opened")));
        // Save dialog cancelled.
        button("mixExport")->click();
        QCOMPARE(m_dialogs->requests().size(), 1);
        QCOMPARE(m_dialogs->requests().first().folder, QStringLiteral("Song（混音版）.wav"));
        QCOMPARE(m_dialogs->requests().first().title, QStringLiteral("导出混音"));
        QCOMPARE(m_dialogs->requests().first().filter, QStringLiteral("WAV 音频 (*.wav)"));
        // Confirmation declined.
        QList<MessageBoxRequest> boxes;
        auto declined = answerExport(m_project->path(QStringLiteral("out/mix")), false, false, &boxes);
        button("mixExport")->click();
        // One confirmation box is shown, with the library check box; declining it starts no
        // export.
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes.first().title, QStringLiteral("导出混音"));
        QCOMPARE(boxes.first().checkBoxText, QStringLiteral("加入曲库（伴唱工作台可直接播放，无需重新分离）"));
        QVERIFY(m_events->named(QStringLiteral("mix.export_started")).isEmpty());
        QVERIFY(!m_page->exportRunning());
    }

    void exportWritesTheMix()
    {
        quillora::test::FakePathOpener opener;
        makePage(0.5);
        QVERIFY(m_events->wait(QStringLiteral("mix.opened")));
        // The open-export-folder button stays disabled until an export has finished.
        QVERIFY(!button("openMixExportDirectory")->isEnabled());
        QVERIFY(QDir().mkpath(m_project->path(QStringLiteral("out"))));
        // The path has no extension; the written file gets .wav added.
        auto confirm = answerExport(m_project->path(QStringLiteral("out/我的混音")), true, false);
        QSignalSpy busy(m_page.get(), &MixingPage::busyChanged);
        button("mixExport")->click();
        // The export counts as running right after the click.
        QVERIFY(m_page->exportRunning());
        QCOMPARE(m_events->named(QStringLiteral("mix.export_started")).first(),
                 (QJsonObject{{QStringLiteral("song_key"), m_key}, {QStringLiteral("register"), false}}));
        QVERIFY(m_events->wait(QStringLiteral("mix.export_done")));
        QStringList phases;
        for (const QJsonObject& phase : m_events->named(QStringLiteral("mix.export_phase")))
            phases << phase.value(QStringLiteral("phase")).toString();
        // The exporter reports each phase when it begins and when it ends.
        phases.removeDuplicates();
        QCOMPARE(phases, (QStringList{QStringLiteral("RENDER"), QStringLiteral("MIX"), QStringLiteral("VERIFY"),
                                      QStringLiteral("PUBLISH")}));
        const QString file = m_project->path(QStringLiteral("out/我的混音.wav"));
        QVERIFY(QFileInfo(file).isFile());
        // Name, a 00:00 length for the 0.5-second song, a peak with three decimals, and the
        // elapsed seconds with one decimal.
        QVERIFY2(QRegularExpression(QStringLiteral("^导出完成：我的混音\\.wav（00:00，峰值 \\d\\.\\d{3}，用时 \\d+\\.\\d 秒）$"))
                     .match(status())
                     .hasMatch(),
                 qPrintable(status()));
        // Only a finished export saves its folder as the next start folder.
        QCOMPARE(m_project->savedSettings().value(QStringLiteral("mixingExportDir")).toString(),
                 m_project->path(QStringLiteral("out")));
        QVERIFY(button("openMixExportDirectory")->isEnabled());
        QVERIFY(!m_page->exportRunning());
        // busyChanged reports true first and false last.
        QCOMPARE(busy.first().first().toBool(), true);
        QCOMPARE(busy.last().first().toBool(), false);
        const QJsonObject done = m_events->named(QStringLiteral("mix.export_done")).first();
        // The export key is 64 characters long, and a vocal.wav is kept under edit/exports/<key>.
        QCOMPARE(done.value(QStringLiteral("export_key")).toString().size(), 64);
        QCOMPARE(done.value(QStringLiteral("rate")).toDouble(), double(kStemRate));
        QVERIFY(QFileInfo::exists(root() + QStringLiteral("/edit/exports/") + done.value(QStringLiteral("export_key")).toString()
                                  + QStringLiteral("/vocal.wav")));

        button("openMixExportDirectory")->click();
        QCOMPARE(opener.opened(), QStringList{m_project->path(QStringLiteral("out"))});
        QCOMPARE(m_events->named(QStringLiteral("mix.open_export_directory")).last(),
                 (QJsonObject{{QStringLiteral("opened"), true}}));
        // Once the folder is deleted, opening it fails with a hint to export again.
        QVERIFY(QDir(m_project->path(QStringLiteral("out"))).removeRecursively());
        button("openMixExportDirectory")->click();
        QCOMPARE(status(), QStringLiteral("上次导出目录不存在或无法打开，请重新导出后再试。"));
    }

    void exportRegistersTheMix()
    {
        makePage(0.5);
        QVERIFY(m_events->wait(QStringLiteral("mix.opened")));
        // The check box is ticked, so the export is also registered in the library.
        auto confirm = answerExport(m_project->path(QStringLiteral("成品.wav")), true, true);
        QSignalSpy registered(m_page.get(), &MixingPage::editedRegistered);
        button("mixExport")->click();
        QVERIFY(m_events->wait(QStringLiteral("mix.export_done")));
        QVERIFY2(status().endsWith(QStringLiteral("，已加入曲库。")), qPrintable(status()));
        QCOMPARE(registered.size(), 1);
        // The key sent by the signal must match the one in the logged event.
        const QString key = registered.first().first().toString();
        QCOMPARE(m_events->named(QStringLiteral("mix.export_registered")).first(),
                 (QJsonObject{{QStringLiteral("export_key"), key}, {QStringLiteral("name"), QStringLiteral("晴天（混音版）")}}));
        const auto entry = StemsRepository::find(root(), key);
        QVERIFY(entry.has_value());
        QVERIFY(entry->edited);
        // The list now holds the source song and the registered mix.
        QCOMPARE(child<QListWidget>(m_page.get(), QStringLiteral("mixSongs"))->count(), 2);
    }

    void failedRegistrationKeepsTheExport()
    {
        makePage(0.5);
        QVERIFY(m_events->wait(QStringLiteral("mix.opened")));
        // A plain file at the registration path makes the registration fail.
        QVERIFY(quillora::test::writeFile(root() + QStringLiteral("/edit/registered"), "not a folder"));
        auto confirm = answerExport(m_project->path(QStringLiteral("成品.wav")), true, true);
        button("mixExport")->click();
        QVERIFY(m_events->wait(QStringLiteral("mix.export_done")));
        QVERIFY2(status().contains(QStringLiteral("，曲库注册失败（")), qPrintable(status()));
        QVERIFY(status().endsWith(QStringLiteral("），导出文件不受影响。")));
        const QStringList names = m_events->names();
        // The registration failure is logged before export_done, and the exported file is kept.
        QVERIFY(names.indexOf(QStringLiteral("mix.export_register_failed")) < names.indexOf(QStringLiteral("mix.export_done")));
        QVERIFY(QFileInfo::exists(m_project->path(QStringLiteral("成品.wav"))));
    }

    void cancelledExport()
    {
        makePage(60);
        QVERIFY(m_events->wait(QStringLiteral("mix.opened")));
        // Set by hand so that the test can see the value is left unchanged.
        m_project->settings->data.mixingExportDir = QStringLiteral("/before");
        auto confirm = answerExport(m_project->path(QStringLiteral("long.wav")), true, false);
        button("mixExport")->click();
        // Waiting for the first phase makes sure the cancel arrives mid-export.
        QVERIFY(m_events->wait(QStringLiteral("mix.export_phase")));
        QTRY_VERIFY_WITH_TIMEOUT(button("mixCancelProcessing")->isEnabled(), kStudioTimeoutMs);
        button("mixCancelProcessing")->click();
        QVERIFY(m_events->wait(QStringLiteral("mix.export_cancelled")));
        QCOMPARE(status(), QStringLiteral("已取消导出。"));
        // A cancelled export keeps the previous folder and leaves no output file.
        QCOMPARE(m_project->settings->data.mixingExportDir, QStringLiteral("/before"));
        QVERIFY(!QFileInfo::exists(m_project->path(QStringLiteral("long.wav"))));
        QVERIFY(m_events->named(QStringLiteral("mix.export_done")).isEmpty());
    }

    // Closing mid-export cancels without waiting; the page can go at once.
    void closingMidExport()
    {
        makePage(60);
        QVERIFY(m_events->wait(QStringLiteral("mix.opened")));
        auto confirm = answerExport(m_project->path(QStringLiteral("long.wav")), true, false);
        button("mixExport")->click();
        QVERIFY(m_events->wait(QStringLiteral("mix.export_phase")));
        // The page is destroyed right after this call, with no wait for the export to finish.
        m_page->stopForClose();
        m_events.reset();
        m_page.reset();
        // A short pause, after which no partial output file exists.
        QTest::qWait(50);
        QVERIFY(!QFileInfo::exists(m_project->path(QStringLiteral("long.wav"))));
    }

    void looksInEveryTheme()
    {
        makePage();
        button("mixPlay")->click();
        QVERIFY(waitState(StreamingPreview::Playing));
        // The themes are rendered while playing, so the playback state of the controls is checked
        // for clipping.
        const QStringList clipped = quillora::test::renderInThemes(m_page.get(), QStringLiteral("mixing-playing"), QSize(880, 1000));
        QVERIFY2(clipped.isEmpty(), qPrintable(clipped.join(u' ')));
        m_page->stop();
    }
};

// Builds the Qt application and runs each private slot, with init() and cleanup() around each one.
QTEST_MAIN(TestMixingPreview)
#include "tst_mixing_preview.moc"
