/*
 * Drives the editor page through its named widgets and WaveformView signals, then checks the
 * events it records, its status text, the project model and the files it writes. Each test builds
 * an Opened helper. It adds one song to an EditorFixture and opens the page with a QSignalSpy that
 * collects event name and field pairs. The tests cover the order of command events, refused
 * commands, button enabling, cut refinement, gap closing, autosave timing, reject and close
 * handling, saveForUpdate, playback outcomes, render failure and teardown while work is still
 * running.
 */
#include "editor_fixture.h"
#include "edit/cutrefine.h"
#include "editor/project_io.h"
#include "editor/waveform_view.h"
#include "support/recorded_events.h"
#include "wavio/wav_io.h"
#include "support/deadline.h"

#include <QApplication>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QListWidget>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>

using namespace quillora;
using desktop::EditorPage;
using desktop::WaveformView;
using test::EditorFixture;
using test::child;
using test::eventFields;
using test::eventNames;

namespace {

// Default song length in frames; the seeks and splits below use positions well inside it, such as
// 24000.
constexpr std::uint64_t kFrames = 48000;

// Looks up one of the two lanes by object name: the vocal lane when vocal is true, otherwise the
// instrumental lane.
WaveformView* lane(QWidget* page, bool vocal)
{
    return child<WaveformView>(page, vocal ? "waveVocal" : "waveInstrumental");
}

void click(QWidget* page, const char* name)
{
    child<QPushButton>(page, name)->click();
}

// Trims the clip's right edge by `trim` frames, then moves it by `move`.
void trimAndMove(WaveformView* view, std::uint64_t id, std::int64_t trim, std::uint64_t move)
{
    // Each gesture is bracketed by its own clipDragStarted and clipDragFinished, so the trim and
    // the move arrive as two separate drags. The false argument selects the right handle, and the
    // negated trim pulls that edge inward. For a clip at place 0, trimAndMove(view, 1, 5000, 1030)
    // leaves place at 1030, as splitRefinesThroughTheMovedClip asserts.
    emit view->clipDragStarted(id);
    emit view->clipHandleDragged(id, false, -trim);
    emit view->clipDragFinished();
    emit view->clipDragStarted(id);
    emit view->clipBodyDragged(id, move);
    emit view->clipDragFinished();
}

// Members are destroyed in reverse order: page first, then spy, then fixture. The page therefore
// goes away before the spy recording it and the fixture that opened it.
struct Opened {
    EditorFixture fixture;
    std::unique_ptr<QSignalSpy> spy;
    std::unique_ptr<EditorPage> page;

    explicit Opened(std::uint64_t frames = kFrames)
    {
        fixture.addSong(QStringLiteral("aaaa"), QStringLiteral("Song A"), frames);
        // open fills spy through its out-parameter and returns the page it created.
        page = fixture.open(spy);
    }

    QStringList events() const { return eventNames(*spy); }
    // Chooses the first device and waits for the poll to enable play.
    void chooseDevice()
    {
        child<QComboBox>(page.get(), "editorDevice")->setCurrentIndex(0);
        // The play button is enabled only after the device poll succeeds, so this waits for it
        // with up to 20000 ms.
        QTRY_VERIFY_WITH_TIMEOUT(child<QPushButton>(page.get(), "editorPlay")->isEnabled(), 20000);
    }
    // Seeks always go through the vocal lane's seekRequested signal, exactly as a click on that
    // lane would.
    void seek(std::uint64_t frame) { emit lane(page.get(), true)->seekRequested(frame); }
    bool ready() const { return page->coordinator().state() == edit::EditorCoordinator::Ready; }
};

}  // namespace

class TestEditorEditing : public QObject {
    Q_OBJECT

private slots:
    void committedComesBeforeTheCommand()
    {
        Opened o;
        // 24000 lies inside the single 48000-frame clip, so the split has an interior point to cut
        // at.
        o.seek(24000);
        // Clearing the spy leaves only the split's own events to compare against.
        o.spy->clear();
        click(o.page.get(), "editorSplit");
        // edit.command_committed must come before edit.command.
        QCOMPARE(o.events(), QStringList({"edit.command_committed", "edit.command"}));
        const QJsonObject committed = eventFields(*o.spy, QStringLiteral("edit.command_committed"));
        QCOMPARE(committed.value(QStringLiteral("song_key")).toString(), QStringLiteral("aaaa"));
        const QJsonArray regions = committed.value(QStringLiteral("regions")).toArray();
        QCOMPARE(regions.size(), 1);
        // The committed event carries exactly one region, and it belongs to the vocal track.
        QCOMPARE(regions[0].toObject().value(QStringLiteral("track")).toString(), QStringLiteral("vocal"));
        const QJsonObject command = eventFields(*o.spy, QStringLiteral("edit.command"));
        QCOMPARE(command.value(QStringLiteral("name")).toString(), QStringLiteral("split"));
        QCOMPARE(command.value(QStringLiteral("ok")).toBool(), true);
        QCOMPARE(command.value(QStringLiteral("code")).toString(), QStringLiteral("APPLIED"));

        o.spy->clear();
        // The status is captured beforehand to prove that a successful copy leaves it untouched.
        const QString status = o.page->statusText();
        click(o.page.get(), "editorCopy");
        QCOMPARE(o.events(), QStringList({"edit.command"}));
        QCOMPARE(eventFields(*o.spy, QStringLiteral("edit.command")).value(QStringLiteral("ok")).toBool(), true);
        QCOMPARE(o.page->statusText(), status);
    }

    // how picks the refusal trigger; message is the exact status text the page must show.
    void refusals_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("message");
        QTest::newRow("split on a clip boundary") << "boundary" << "位置不在可编辑片段内部或区间无效。";
        QTest::newRow("properties unchanged") << "props" << "内容没有变化。";
        QTest::newRow("command during a drag") << "drag" << "请先结束当前拖动。";
    }

    void refusals()
    {
        QFETCH(QString, how);
        QFETCH(QString, message);
        Opened o;
        if (how == "boundary") {
            // Frame 0 is the clip's start, a boundary rather than an interior point, so the split
            // is refused.
            o.seek(0);
            click(o.page.get(), "editorSplit");
        } else if (how == "props") {
            // Emitting editingFinished without changing the gain value submits properties that
            // match the current ones, so the command is refused.
            emit child<QDoubleSpinBox>(o.page.get(), "editorGain")->editingFinished();
        } else {
            // The drag is started but never finished, so the split issued while it is open must be
            // refused.
            emit lane(o.page.get(), true)->clipDragStarted(o.page->controller().interaction().selected_clip);
            o.seek(100);
            click(o.page.get(), "editorSplit");
        }
        QCOMPARE(o.page->statusText(), message);
        // Every refusal still produces an edit.command event, with ok set to false.
        QCOMPARE(eventFields(*o.spy, QStringLiteral("edit.command")).value(QStringLiteral("ok")).toBool(), false);
    }

    void commandButtonsFollowTheState()
    {
        Opened o;
        QWidget* p = o.page.get();
        const auto enabled = [&](const char* name) { return child<QPushButton>(p, name)->isEnabled(); };
        // On a freshly opened song nothing is undoable or redoable, and paste stays off until
        // something has been copied.
        QVERIFY(!enabled("editorUndo"));
        QVERIFY(!enabled("editorRedo"));
        QVERIFY(enabled("editorSplit"));
        QVERIFY(enabled("editorRemove"));
        QVERIFY(enabled("editorCloseGap"));
        QVERIFY(enabled("editorCopy"));
        QVERIFY(!enabled("editorPaste"));
        click(p, "editorCopy");
        QVERIFY(enabled("editorPaste"));
        o.seek(24000);
        click(p, "editorSplit");
        QVERIFY(enabled("editorUndo"));
        click(p, "editorUndo");
        // Undoing the split makes redo available.
        QVERIFY(enabled("editorRedo"));
        // The instrumental clip selected: the vocal clipboard no longer pastes.
        emit lane(p, false)->clipClicked(2);
        QVERIFY(!enabled("editorPaste"));
        // The menu action is disabled together with the button.
        QCOMPARE(o.page->findChild<QAction*>(QStringLiteral("editorPasteAction"))->isEnabled(), false);
    }

    void splitRefinesThroughTheMovedClip()
    {
        Opened o;
        WaveformView* vocal = lane(o.page.get(), true);
        // Trims 5000 frames off the right edge, then moves the clip to place 1030.
        trimAndMove(vocal, 1, 5000, 1030);
        const edit::Clip clip = o.page->controller().project().clips.front();
        QCOMPARE(clip.place, std::uint64_t(1030));
        // Timeline frame 1030 + 5007 = 6037 maps to source frame 5007 inside the moved clip.
        // Refinement must search the clip's audio around that source frame, not around the
        // timeline frame.
        o.seek(1030 + 5007);
        click(o.page.get(), "editorSplit");
        const std::vector<edit::Clip>& clips = o.page->controller().project().clips;
        QCOMPARE(clips.size(), std::size_t(2));
        const std::uint64_t cut = clips[1].place;
        // Converts the refined cut back into source frames by removing the clip's 1030-frame
        // offset.
        const std::uint64_t sourceFrame = cut - 1030;
        // The cut lies on a crossing of the clip's own audio, near 5007.
        const std::vector<float> samples = test::sine(kFrames, 0.01);
        // The index 2 * sourceFrame reads the first of two values stored per frame in the sine
        // buffer.
        QVERIFY2(std::abs(samples[2 * sourceFrame]) < 0.02f, qPrintable(QString::number(cut)));
        QVERIFY(sourceFrame != 5007);
        // The refined cut must differ from the requested frame but stay within 480 frames of it.
        QVERIFY(std::abs(std::int64_t(sourceFrame) - 5007) <= 480);
        // The right-hand piece starts reading its source at the same frame where the cut landed,
        // so the audio stays continuous across the split.
        QCOMPARE(clips[1].source_start, sourceFrame);
    }

    void splitWithoutReadableSourceUsesTheFrame()
    {
        Opened o;
        // Without the vocal file, refinement cannot read any samples.
        QVERIFY(QFile::remove(o.fixture.vocalOf(QStringLiteral("aaaa"))));
        o.seek(12345);
        click(o.page.get(), "editorSplit");
        QVERIFY(o.events().contains(QStringLiteral("edit.split_refine_skipped")));
        // With refinement skipped, the cut lands exactly on the requested frame.
        QCOMPARE(o.page->controller().project().clips[1].place, std::uint64_t(12345));
    }

    void closeGapAsksOncePerDialog()
    {
        Opened o;
        QWidget* p = o.page.get();
        // With no gap to close, the page answers through the status line and does not open any
        // dialog.
        click(p, "editorCloseGap");
        QCOMPARE(o.page->statusText(), QStringLiteral("选中片段前没有可闭合的间隙。"));
        QVERIFY(o.fixture.asked.isEmpty());
        for (int round = 0; round < 2; ++round) {
            // Each round trims both clips by 2000 frames and moves them to 1000, which opens a gap
            // in front of each clip.
            trimAndMove(lane(p, true), 1, 2000, 1000);
            trimAndMove(lane(p, false), 2, 2000, 1000);
            emit lane(p, true)->clipClicked(1);
            // An answer is queued every round; the final check of asked shows that only one
            // confirmation was actually shown.
            o.fixture.chooseAnswers.push_back(0);
            click(p, "editorCloseGap");
            // Closing the gap pulls the selected vocal clip back to place 0.
            QCOMPARE(o.page->controller().project().clips.front().place, std::uint64_t(0));
        }
        QCOMPARE(o.fixture.asked, QStringList({"闭合间隙"}));
    }

    void autosaveAfterTheLastCommit()
    {
        Opened o;
        const QString path = o.page->projectPath();
        for (int i = 0; i < 5; ++i) {
            // Splits at 1000, 6000, 11000, 16000 and 21000. These are five commits on one clip,
            // which gives six clips.
            o.seek(1000 + 5000 * std::uint64_t(i));
            click(o.page.get(), "editorSplit");
        }
        // Nothing is written before the event loop runs the 500 ms timer.
        QVERIFY(!QFile::exists(path));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(path), quillora::test::kDeadlineMs);
        edit::EditProject saved;
        QVERIFY(desktop::project_io::load(path, saved).ok);
        // The saved file holds the state after the last split, not after an earlier one.
        QCOMPARE(saved.clips.size(), std::size_t(6));
        // A successful save clears the dirty flag.
        QVERIFY(!o.page->controller().dirty());
    }

    void autosaveWaitsForADrag()
    {
        Opened o;
        const QString path = o.page->projectPath();
        o.seek(1000);
        click(o.page.get(), "editorSplit");
        // Opens a drag on the selected clip and holds it open.
        emit lane(o.page.get(), true)->clipDragStarted(o.page->controller().interaction().selected_clip);
        // 1200 ms is well past the autosave delay, yet nothing may be written while the drag is
        // open.
        QTest::qWait(1200);
        QVERIFY(!QFile::exists(path));
        // Cancelling the drag lets the pending autosave go ahead.
        emit lane(o.page.get(), true)->clipDragCancelled();
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(path), quillora::test::kDeadlineMs);
    }

    void failingSaveKeepsTheProjectDirty()
    {
        Opened o;
        // Puts a plain file where the edit/projects directory would be, so the project cannot be
        // saved there.
        QVERIFY(test::writeFile(o.fixture.dir.filePath(QStringLiteral("edit/projects")), "in the way"));
        o.seek(1000);
        click(o.page.get(), "editorSplit");
        QTRY_VERIFY_WITH_TIMEOUT(o.events().contains(QStringLiteral("edit.project_save_failed")), quillora::test::kDeadlineMs);
        QVERIFY2(o.page->statusText().startsWith(QStringLiteral("工程保存失败：")), qPrintable(o.page->statusText()));
        // After a failed save the changes still count as unsaved.
        QVERIFY(o.page->controller().dirty());
    }

    void escapeEndsTheDragFirst()
    {
        Opened o;
        QWidget* p = o.page.get();
        p->show();
        QVERIFY(QTest::qWaitForWindowExposed(p));
        WaveformView* vocal = lane(p, true);
        // After trimming 20000 frames the clip covers frames 0 to 28000, so frame 10000 lies on
        // its body.
        trimAndMove(vocal, 1, 20000, 0);
        const edit::EditProject before = o.page->controller().project();
        const int x = vocal->xOf(10000);
        const auto send = [&](QEvent::Type type, int at) {
            // Press and move report the left button as held; release reports no held buttons. A
            // move event has no triggering button, so it passes NoButton.
            QMouseEvent event(type, QPointF(at, 60), vocal->mapToGlobal(QPointF(at, 60)),
                              type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                              type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(Qt::LeftButton),
                              Qt::NoModifier);
            QApplication::sendEvent(vocal, &event);
        };
        send(QEvent::MouseButtonPress, x);
        send(QEvent::MouseMove, x + 80);
        // An 80-pixel move with the button held turns the press into an active drag.
        QVERIFY(o.page->controller().dragging());
        // The first reject only cancels the drag and restores the project to its state before the
        // drag; the dialog stays open.
        o.page->reject();
        QVERIFY(p->isVisible());
        QVERIFY(!o.page->controller().dragging());
        QVERIFY(o.page->controller().project() == before);
        // With no drag left, a second reject hides the page.
        o.page->reject();
        QVERIFY(!p->isVisible());
    }

    void closingSavesFirst()
    {
        Opened o;
        o.page->show();
        o.seek(1000);
        click(o.page.get(), "editorSplit");
        // Right after the split the autosave timer has not fired yet, so no project file exists.
        QVERIFY(!QFile::exists(o.page->projectPath()));
        // close writes the pending project before the page is hidden.
        o.page->close();
        QVERIFY(QFile::exists(o.page->projectPath()));
        QVERIFY(!o.page->isVisible());
    }

    void saveForUpdate()
    {
        {
            EditorFixture empty;
            std::unique_ptr<QSignalSpy> spy;
            auto page = empty.open(spy);
            // A page with no song open has nothing pending, so it reports that it is ready for the
            // update.
            QVERIFY(page->saveForUpdate());
        }
        Opened o;
        QTRY_VERIFY_WITH_TIMEOUT(o.ready(), 20000);
        o.seek(1000);
        click(o.page.get(), "editorSplit");
        // A render is now queued: it writes the editor's files.
        QVERIFY(!o.page->saveForUpdate());
        QTRY_VERIFY_WITH_TIMEOUT(o.ready(), 20000);
        o.chooseDevice();
        // Holding the output keeps playback running while saveForUpdate is called.
        o.fixture.output.hold();
        click(o.page.get(), "editorPlay");
        QTRY_VERIFY_WITH_TIMEOUT(o.page->playbackRunning(), 20000);
        // Running playback does not block the update; the call writes the project file.
        QVERIFY(o.page->saveForUpdate());
        QVERIFY(QFile::exists(o.page->projectPath()));
        o.fixture.output.resume();
        o.page->stop();

        o.seek(2000);
        click(o.page.get(), "editorSplit");
        // Waits for the render queued by the second split to finish and for playback to stop
        // before exporting.
        QTRY_VERIFY_WITH_TIMEOUT(o.ready() && !o.page->playbackRunning(), 20000);
        o.page->exportTo(o.fixture.dir.filePath(QStringLiteral("out.wav")), false);
        QVERIFY(o.page->exportRunning());
        // A running export makes saveForUpdate refuse.
        QVERIFY(!o.page->saveForUpdate());
        QTRY_VERIFY_WITH_TIMEOUT(!o.page->exportRunning(), 20000);
    }

    void playsFromTheCursorOnceReady()
    {
        EditorFixture fixture;
        fixture.addSong(QStringLiteral("aaaa"), QStringLiteral("Song A"), kFrames);
        std::unique_ptr<QSignalSpy> spy;
        auto page = fixture.open(spy);
        QSignalSpy claimed(page.get(), &EditorPage::audioClaimed);
        // A render is still pending: stop stays enabled so the start can be cancelled.
        QVERIFY(page->previewRendering());
        QVERIFY(child<QPushButton>(page.get(), "editorStop")->isEnabled());
        child<QComboBox>(page.get(), "editorDevice")->setCurrentIndex(0);
        QTRY_VERIFY_WITH_TIMEOUT(child<QPushButton>(page.get(), "editorPlay")->isEnabled(), 20000);
        emit lane(page.get(), true)->regionSelected(6000, 30000);
        auto* loop = child<QPushButton>(page.get(), "editorLoop");
        // The loop button is enabled and ticked by hand so the test does not depend on how the
        // region enables it.
        loop->setEnabled(true);
        loop->setChecked(true);
        emit lane(page.get(), true)->seekRequested(12000);  // unticks the loop
        QVERIFY(!loop->isChecked());
        // The loop is ticked again so that starting playback has a loop to apply.
        loop->setChecked(true);
        spy->clear();
        child<QPushButton>(page.get(), "editorPlay")->click();
        QTRY_VERIFY_WITH_TIMEOUT(eventNames(*spy).contains(QStringLiteral("edit.playback_started")), 20000);
        // Playback starts at the cursor frame 12000, not at the region's start of 6000.
        QCOMPARE(eventFields(*spy, QStringLiteral("edit.playback_started")).value(QStringLiteral("start_frame")).toDouble(),
                 12000.0);
        const QStringList names = eventNames(*spy);
        // The start applies the loop before it reports itself.
        QVERIFY(names.contains(QStringLiteral("edit.loop_set")));
        QVERIFY(names.indexOf(QStringLiteral("edit.loop_set")) < names.indexOf(QStringLiteral("edit.playback_started")));
        // Starting playback claims audio exactly once.
        QCOMPARE(claimed.count(), 1);
        page->stop();
        QTRY_VERIFY_WITH_TIMEOUT(!page->playbackRunning(), 20000);
    }

    void playsToTheEnd()
    {
        Opened o;
        o.chooseDevice();
        // Leaves 4800 frames to play before the end of the song.
        o.seek(kFrames - 4800);
        click(o.page.get(), "editorPlay");
        QTRY_COMPARE_WITH_TIMEOUT(o.page->statusText(), QStringLiteral("播放完成"), 20000);
        // The extra 200 ms gives any late, duplicate state event time to arrive before the count.
        QTest::qWait(200);
        int finished = 0;
        for (const QList<QVariant>& args : *o.spy)
            if (args.at(0).toString() == QLatin1String("edit.state")
                && args.at(1).toJsonObject().value(QStringLiteral("state_code")).toInt() == 5)
                ++finished;
        // The edit.state event with state_code 5 must be reported exactly once.
        QCOMPARE(finished, 1);
    }

    void deviceFailureShowsTheHint()
    {
        Opened o;
        // Makes the fake output fail its Initialize step with a DeviceSetup error and code -5.
        o.fixture.output.failOn("Initialize", audio::Error::DeviceSetup, -5);
        o.chooseDevice();
        click(o.page.get(), "editorPlay");
        QTRY_COMPARE_WITH_TIMEOUT(o.page->statusText(), QStringLiteral("播放失败。请重试；若反复失败请联系支持。"), 20000);
        bool failed = false;
        for (const QList<QVariant>& args : *o.spy)
            failed = failed
                     || (args.at(0).toString() == QLatin1String("edit.state")
                         && args.at(1).toJsonObject().value(QStringLiteral("state_code")).toInt() == 7);
        // At least one edit.state event with state_code 7 must have been recorded.
        QVERIFY(failed);
    }

    void failedRenderShowsItsReason()
    {
        EditorFixture fixture;
        fixture.addSong(QStringLiteral("aaaa"), QStringLiteral("Song A"), kFrames);
        // The vocal file is removed before the page opens, so the very first preview render cannot
        // open its source.
        QVERIFY(QFile::remove(fixture.vocalOf(QStringLiteral("aaaa"))));
        std::unique_ptr<QSignalSpy> spy;
        auto page = fixture.open(spy);
        QTRY_VERIFY_WITH_TIMEOUT(page->statusText().startsWith(QStringLiteral("预览渲染失败：")), 20000);
        QCOMPARE(page->statusText(), QStringLiteral("预览渲染失败：源音频无法打开；请检查文件是否移动或被占用。"));
        QCOMPARE(eventFields(*spy, QStringLiteral("edit.preview_render_error")).value(QStringLiteral("error")).toString(),
                 QStringLiteral("SOURCE_OPEN"));
        // The coordinator stays in its Failed state after the render error.
        QCOMPARE(int(page->coordinator().state()), int(edit::EditorCoordinator::Failed));
    }

    void destroyingWithEverythingBusy()
    {
        // The song is ten times the default length, so export, render and playback are all still
        // running at teardown.
        auto o = std::make_unique<Opened>(10 * kFrames);
        o->chooseDevice();
        QTRY_VERIFY_WITH_TIMEOUT(o->ready(), 20000);
        o->page->exportTo(o->fixture.dir.filePath(QStringLiteral("busy.wav")), false);
        o->seek(1000);
        click(o->page.get(), "editorSplit");
        click(o->page.get(), "editorPlay");
        // With export, render and playback all active, the page reports itself busy.
        QVERIFY(o->page->busy());
        o->page.reset();  // every worker joins; no callback reaches the dialog afterwards
        // Processing events after the reset delivers any queued callbacks; none of them may reach
        // the destroyed page.
        QCoreApplication::processEvents();
    }
};

QTEST_MAIN(TestEditorEditing)
#include "tst_editor_editing.moc"
