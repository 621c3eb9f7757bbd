/*
 * Tests EditorController's edit history, commit callbacks, selection repair, and cursor and region
 * handling. Each test resets the controller to a small fixture project and then drives it with
 * edits, `land`, undo, redo or drag calls. It then checks the revision, the undo and redo history
 * sizes, the dirty flag, `lastResult` codes and changed regions. Recorder turns every callback
 * into a text line, so a test can compare the exact order and content of what the controller
 * reported. It drains those lines with `take()` between steps.
 */
#include "edit/controller.h"
#include "project_builders.h"

#include <QTest>

using namespace quillora::edit;
using namespace quillora::edit::test;

namespace {

// Vocal 1@0[0,100) 2@300[300,400); accompaniment 3@0[0,1000).
EditProject twoVocalClips()
{
    // Vocal clip 2 starts at 300, leaving the gap [100,300) free on the vocal track, so moves and
    // pastes into that area are valid. The final 10 is above every clip id used here.
    return projectWith(1000, {clipAt(1, 0, 0, 100), clipAt(2, 300, 300, 400)}, {clipAt(3, 0, 0, 1000)}, 10);
}

// Records every callback in order, with what the controller showed at the time.
struct Recorder {
    QStringList events;
    // The four callbacks report a visual refresh, a changed frame span, a new interaction state
    // and a commit. The commit line also records the dirty flag, the undo depth, and `same`, which
    // is 1 only when the project passed in is the controller's own object at the committed
    // revision.
    EditorController controller{EditorController::Callbacks{
        [this](const EditProject&) { events << QStringLiteral("visual"); },
        [this](const EditProject&, std::uint64_t start, std::uint64_t end) {
            events << QStringLiteral("span %1-%2").arg(start).arg(end);
        },
        [this](const InteractionState& state) {
            events << QStringLiteral("interaction %1 %2-%3").arg(state.cursor).arg(state.region_start).arg(state.region_end);
        },
        [this](const EditProject& project, const CommandResult& result) {
            // The controller's state is complete when the owner hears of the commit.
            events << QStringLiteral("commit r%1 %2 dirty=%3 undo=%4 same=%5")
                          .arg(result.revision)
                          .arg(codeName(result.code))
                          .arg(controller.dirty())
                          .arg(controller.undoHistory().size())
                          .arg(&project == &controller.project() && controller.revision() == result.revision);
        }}};

    // Returns the lines gathered so far and leaves `events` empty, so the next comparison sees
    // only what the following call produced.
    QStringList take() { return std::exchange(events, {}); }
};

// Each consecutive step gives a different gain, because `step % 20` changes between neighbouring
// integers, so every call is a real change and commits. For example, steps 20 and 21 give gains 0
// and 1.
bool gainStep(EditorController& controller, int step)
{
    return controller.setClipProps(Track::Vocal, 1, float(step % 20), 0, 0, false);
}

}  // namespace

class TestEditHistory : public QObject {
    Q_OBJECT

private slots:
    // Constructing a controller fires no callbacks and starts with a default project, revision 0,
    // a NoChange result, an empty interaction state and an empty clipboard, whose clip id is 0.
    void freshController()
    {
        Recorder r;
        const EditorController& c = r.controller;
        QVERIFY(r.events.isEmpty());
        QCOMPARE(c.project(), EditProject{});
        QCOMPARE(c.revision(), 0u);
        QCOMPARE(c.lastResult().code, CommandCode::NoChange);
        QVERIFY(c.lastResult().detail.empty() && c.lastResult().regions.empty());
        QCOMPARE(c.interaction(), InteractionState{});
        QVERIFY(!c.dirty() && !c.dragging());
        QCOMPARE(c.clipboard().clip.id, 0u);
    }

    // The rows show the selection order on reset: the first vocal clip, else the first
    // accompaniment clip (track 1), else track 0 with clip 0.
    void resetSelectsTheFirstClip_data()
    {
        QTest::addColumn<bool>("vocal");
        QTest::addColumn<bool>("instrumental");
        QTest::addColumn<int>("track");
        QTest::addColumn<quint64>("clip");
        QTest::newRow("both tracks") << true << true << 0 << quint64(1);
        QTest::newRow("accompaniment only") << false << true << 1 << quint64(3);
        QTest::newRow("no clips") << false << false << 0 << quint64(0);
    }
    // A reset reports only a visual refresh: no commit, span or interaction line.
    void resetSelectsTheFirstClip()
    {
        QFETCH(bool, vocal);
        QFETCH(bool, instrumental);
        QFETCH(int, track);
        QFETCH(quint64, clip);
        EditProject project = twoVocalClips();
        if (!vocal)
            project.clips.clear();
        if (!instrumental)
            project.instrumental_clips.clear();
        Recorder r;
        r.controller.reset(project);
        QCOMPARE(r.take(), QStringList{"visual"});
        QCOMPARE(int(r.controller.interaction().selected_track), track);
        QCOMPARE(r.controller.interaction().selected_clip, clip);
    }

    // A reset discards the history, the drag in progress, the cursor, the region and the dirty
    // flag. The clipboard, filled here by copying clip 2, survives the reset.
    void resetClearsEverythingButTheClipboard()
    {
        Recorder r;
        r.controller.reset(twoVocalClips());
        r.controller.setCursor(500);
        r.controller.setRegion(100, 200);
        QVERIFY(r.controller.copyClip(Track::Vocal, 2));
        QVERIFY(r.controller.moveClip(Track::Vocal, 2, 350));
        QVERIFY(r.controller.undo());
        QVERIFY(r.controller.beginDrag(Track::Vocal, 1));
        r.controller.dragBody(150);

        r.controller.reset(twoVocalClips());
        QCOMPARE(r.controller.project(), twoVocalClips());
        QCOMPARE(r.controller.revision(), 0u);
        QCOMPARE(r.controller.lastResult().code, CommandCode::NoChange);
        QCOMPARE(r.controller.lastResult().revision, 0u);
        QVERIFY(r.controller.undoHistory().empty() && r.controller.redoHistory().empty());
        QVERIFY(!r.controller.dirty() && !r.controller.dragging());
        QCOMPARE(r.controller.dragClip(), 0u);
        QCOMPARE(r.controller.interaction().cursor, 0u);
        QCOMPARE(r.controller.interaction().region_end, 0u);
        QCOMPARE(r.controller.interaction().selected_clip, 1u);
        QCOMPARE(r.controller.clipboard().clip.id, 2u);
    }

    // Moving clip 2 from [300,400) to start at 350 gives [350,450), and the reported span is the
    // union 300-450. The commit is the first after the reset, so it carries revision 1 and one
    // undo step.
    void commitOrderAndState()
    {
        Recorder r;
        r.controller.reset(twoVocalClips());
        r.take();
        QVERIFY(r.controller.moveClip(Track::Vocal, 2, 350));
        QCOMPARE(r.take(), (QStringList{"visual", "commit r1 APPLIED dirty=1 undo=1 same=1", "span 300-450"}));
        QCOMPARE(r.controller.lastResult().revision, 1u);
    }

    // A move to the clip's current place, a removal of an unknown id, and an undo or redo with
    // empty history are all refused. None of them fires a callback, bumps the revision or sets
    // dirty.
    void refusalsInvokeNothing()
    {
        Recorder r;
        r.controller.reset(twoVocalClips());
        r.take();
        const EditProject before = r.controller.project();
        QVERIFY(!r.controller.moveClip(Track::Vocal, 2, 300));
        QVERIFY(!r.controller.removeClip(Track::Vocal, 9, 0));
        QVERIFY(!r.controller.undo());
        QCOMPARE(r.controller.lastResult().code, CommandCode::NoHistory);
        QVERIFY(!r.controller.redo());
        QVERIFY(r.events.isEmpty());
        QCOMPARE(r.controller.project(), before);
        QCOMPARE(r.controller.revision(), 0u);
        QVERIFY(!r.controller.dirty());
    }

    // `land` compares the candidate with the current project before validating it. A candidate
    // equal to the invalid default project is therefore NoChange rather than InvalidProject.
    void landChecksEqualityBeforeValidity()
    {
        EditorController c;
        // The default project is invalid, yet an equal candidate is "no change".
        QVERIFY(!c.land(EditProject{}, 0));
        QCOMPARE(c.lastResult().code, CommandCode::NoChange);

        c.reset(twoVocalClips());
        EditProject candidate = twoVocalClips();
        candidate.clips[1].place = 50;
        // Placing clip 2 at 50 overlaps clip 1's [0,100), so the candidate is rejected with the
        // validator's code and the project is left untouched.
        QVERIFY(!c.land(candidate, 0));
        QCOMPARE(c.lastResult().code, CommandCode::InvalidProject);
        QCOMPARE(c.lastResult().detail, std::string("CLIP_OVERLAP_OR_ORDER"));
        QCOMPARE(c.project(), twoVocalClips());

        candidate.clips[1].place = 500;
        // The second argument is echoed into `lastResult().clip` when the candidate lands.
        QVERIFY(c.land(candidate, 42));
        QCOMPARE(c.lastResult().clip, 42u);
        QCOMPARE(c.project(), candidate);
    }

    // After 101 commits only the newest `kUndoLimit` (100) steps remain. The starting project is
    // no longer reachable.
    void undoStepsAreCappedAtOneHundred()
    {
        EditorController c;
        c.reset(twoVocalClips());
        for (int step = 1; step <= 101; ++step)
            QVERIFY(gainStep(c, step));
        QCOMPARE(c.revision(), 101u);
        QCOMPARE(c.undoHistory().size(), kUndoLimit);

        EditProject afterFirst = twoVocalClips();
        afterFirst.clips[0].gain_db = 1.0f;
        for (int step = 1; step <= 100; ++step)
            QVERIFY2(c.undo(), qPrintable(QString::number(step)));
        // The starting project fell out of the history; the first commit is the oldest.
        QCOMPARE(c.project(), afterFirst);
        QVERIFY(!c.undo());
        QCOMPARE(c.lastResult().code, CommandCode::NoHistory);
        QCOMPARE(c.redoHistory().size(), 100u);
        // Every undo is itself a commit with its own revision: 101 commits plus 100 undos gives
        // 201.
        QCOMPARE(c.revision(), 201u);

        for (int step = 1; step <= 100; ++step)
            QVERIFY(c.redo());
        QVERIFY(!c.redo());
        QCOMPARE(c.lastResult().code, CommandCode::NoHistory);
        // After all redos the gain is back at the last step's value, 101 % 20 = 1.
        QCOMPARE(c.project().clips[0].gain_db, float(101 % 20));
        QCOMPARE(c.undoHistory().size(), 100u);
    }

    // A new commit made after an undo discards the redo history, so a later redo fails with
    // NoHistory.
    void commitAfterUndoDropsRedo()
    {
        EditorController c;
        c.reset(twoVocalClips());
        QVERIFY(gainStep(c, 1));
        QVERIFY(gainStep(c, 2));
        QVERIFY(c.undo());
        QCOMPARE(c.redoHistory().size(), 1u);
        QVERIFY(gainStep(c, 3));
        QVERIFY(c.redoHistory().empty());
        QVERIFY(!c.redo());
        QCOMPARE(c.lastResult().code, CommandCode::NoHistory);
    }

    // Splitting clip 2 at 350 and then undoing it restores the original clips. The undo is
    // reported as commit r2 with an empty undo history, and its region is clip 2's old span,
    // 300-400.
    void undoOfSplitIsACommit()
    {
        Recorder r;
        r.controller.reset(twoVocalClips());
        QVERIFY(r.controller.splitAt(Track::Vocal, 350, 10));
        r.take();
        QVERIFY(r.controller.undo());
        QCOMPARE(r.take(), (QStringList{"visual", "commit r2 APPLIED dirty=1 undo=0 same=1", "span 300-400"}));
        QCOMPARE(r.controller.lastResult().regions, (std::vector<ChangedRegion>{{Track::Vocal, 300, 400}}));
        QCOMPARE(r.controller.project(), twoVocalClips());
        QVERIFY(r.controller.redo());
        // The redo is a third commit and brings back the two pieces, giving three vocal clips.
        QCOMPARE(r.controller.revision(), 3u);
        QCOMPARE(r.controller.lastResult().regions, (std::vector<ChangedRegion>{{Track::Vocal, 300, 400}}));
        QCOMPARE(r.controller.project().clips.size(), 3u);
    }

    // Each region prints as track:start-end, with 0 for the vocal track and 1 for the
    // accompaniment.
    void regions_data()
    {
        QTest::addColumn<int>("change");
        QTest::addColumn<QString>("regions");
        QTest::newRow("gain only: the clip's span") << 0 << "0:300-400";
        QTest::newRow("accompaniment only") << 1 << "1:0-1000";
        QTest::newRow("both tracks, vocal first") << 2 << "0:0-100 1:0-1000";
        // The old span [300,400) and the new span [450,550) are merged into one region, 300-550,
        // including the unchanged gap between them.
        QTest::newRow("moved: old and new span") << 3 << "0:300-550";
        QTest::newRow("removed clip") << 4 << "0:0-100";
    }
    // Each row changes only the candidate, so the regions come from comparing it with the fixture.
    // A removed clip reports the span it used to occupy.
    void regions()
    {
        QFETCH(int, change);
        QFETCH(QString, regions);
        EditorController c;
        c.reset(twoVocalClips());
        EditProject candidate = twoVocalClips();
        switch (change) {
        case 0: candidate.clips[1].gain_db = -1.0f; break;
        case 1: candidate.instrumental_clips[0].muted = true; break;
        case 2: candidate.clips[0].fade_in_ms = 5; candidate.instrumental_clips[0].fade_out_ms = 5; break;
        case 3: candidate.clips[1].place = 450; break;
        case 4: candidate.clips.erase(candidate.clips.begin()); break;
        }
        QVERIFY(c.land(candidate, 0));
        QStringList actual;
        for (const ChangedRegion& region : c.lastResult().regions)
            actual << QStringLiteral("%1:%2-%3").arg(int(region.track)).arg(region.start).arg(region.end);
        QCOMPARE(actual.join(QLatin1Char(' ')), regions);
    }

    // Selecting clip 0 clears the selection, and the next commit picks the first vocal clip again.
    void selectionRepair()
    {
        EditorController c;
        c.reset(twoVocalClips());
        c.selectClip(Track::Vocal, 0);
        QCOMPARE(c.interaction().selected_clip, 0u);
        QVERIFY(gainStep(c, 1));
        QCOMPARE(c.interaction().selected_clip, 1u);

        // Undo of a paste whose clip was selected moves the selection to the first vocal clip.
        QVERIFY(c.copyClip(Track::Vocal, 2));
        // The test treats a non-zero return as the id of the pasted clip.
        const std::uint64_t pasted = c.pasteAt(Track::Vocal, 600);
        QVERIFY(pasted != 0);
        c.selectClip(Track::Vocal, pasted);
        QCOMPARE(c.interaction().selected_clip, pasted);
        // Undoing the paste removes the selected clip, so the selection is repaired to the first
        // vocal clip.
        QVERIFY(c.undo());
        QCOMPARE(c.interaction().selected_clip, 1u);
        QCOMPARE(c.interaction().selected_track, Track::Vocal);

        // With an empty vocal track the selection falls to the accompaniment.
        EditProject noVocal = twoVocalClips();
        noVocal.clips = {clipAt(1, 0, 0, 100)};
        c.reset(noVocal);
        // With the only vocal clip removed, the selection moves to the accompaniment. Once both
        // tracks are empty, it becomes track 0 with clip 0.
        QVERIFY(c.removeClip(Track::Vocal, 1, 0));
        QCOMPARE(c.interaction().selected_track, Track::Instrumental);
        QCOMPARE(c.interaction().selected_clip, 3u);
        QVERIFY(c.removeClip(Track::Instrumental, 3, 0));
        QCOMPARE(c.interaction().selected_track, Track::Vocal);
        QCOMPARE(c.interaction().selected_clip, 0u);
    }

    // The cursor is clamped to the last frame: 5000 becomes 999 on a 1000-frame timeline. Setting
    // the same cursor again reports nothing.
    void cursorRegionAndSelection()
    {
        Recorder r;
        r.controller.reset(twoVocalClips());
        r.take();
        r.controller.setCursor(5000);
        QCOMPARE(r.controller.interaction().cursor, 999u);
        r.controller.setCursor(999);
        // Reversed bounds are swapped to 100-500. An identical region, or a repeated empty one,
        // reports nothing. An empty region (300,300) clears to 0-0. The region (2000,500) becomes
        // 500-2000, then its end is clamped to the timeline length, 1000.
        r.controller.setRegion(500, 100);
        QCOMPARE(r.controller.interaction().region_start, 100u);
        QCOMPARE(r.controller.interaction().region_end, 500u);
        r.controller.setRegion(100, 500);
        r.controller.setRegion(300, 300);
        r.controller.setRegion(300, 300);
        r.controller.setRegion(2000, 500);
        QCOMPARE(r.take(), (QStringList{"interaction 999 0-0", "interaction 999 100-500", "interaction 999 0-0",
                                        "interaction 999 500-1000"}));

        // Selecting a clip on the wrong track, or the clip already selected, fires nothing. A real
        // change fires only a visual refresh and never a commit.
        r.controller.selectClip(Track::Instrumental, 1);  // not on that track
        r.controller.selectClip(Track::Vocal, 1);         // already selected
        QVERIFY(r.events.isEmpty());
        r.controller.selectClip(Track::Instrumental, 3);
        QCOMPARE(r.take(), QStringList{"visual"});
        QCOMPARE(r.controller.interaction().selected_track, Track::Instrumental);
        r.controller.selectClip(Track::Vocal, 0);
        QCOMPARE(r.controller.interaction().selected_clip, 0u);
        QCOMPARE(r.controller.revision(), 0u);

        // With a zero-length timeline, neither the cursor nor the region can move off 0.
        EditorController empty;
        empty.setCursor(10);
        QCOMPARE(empty.interaction().cursor, 0u);
        empty.setRegion(10, 20);
        QCOMPARE(empty.interaction().region_end, 0u);
    }

    // Every commit sets dirty, including commits made by undo and redo. Only `clearDirty` and
    // `reset` clear it.
    void dirtyFollowsCommits()
    {
        EditorController c;
        c.reset(twoVocalClips());
        QVERIFY(gainStep(c, 1));
        QVERIFY(c.dirty());
        c.clearDirty();
        QVERIFY(c.undo());
        QVERIFY(c.dirty());
        c.clearDirty();
        QVERIFY(c.redo());
        QVERIFY(c.dirty());
        c.reset(twoVocalClips());
        QVERIFY(!c.dirty());
    }

    // While a drag is active, undo, redo and `land` are refused with DragActive and change
    // nothing. The revision stays at 2, from one commit plus one undo, and the redo step is kept.
    void historyRefusedWhileDragging()
    {
        EditorController c;
        c.reset(twoVocalClips());
        QVERIFY(gainStep(c, 1));
        QVERIFY(c.undo());
        QVERIFY(c.beginDrag(Track::Vocal, 2));
        const EditProject before = c.project();
        QVERIFY(!c.undo());
        QCOMPARE(c.lastResult().code, CommandCode::DragActive);
        QVERIFY(!c.redo());
        QCOMPARE(c.lastResult().code, CommandCode::DragActive);
        EditProject candidate = before;
        candidate.clips[1].gain_db = 3.0f;
        QVERIFY(!c.land(candidate, 0));
        QCOMPARE(c.lastResult().code, CommandCode::DragActive);
        QCOMPARE(c.project(), before);
        QCOMPARE(c.redoHistory().size(), 1u);
        QCOMPARE(c.revision(), 2u);
    }
};

// Builds a main that runs the test class without a GUI application object.
QTEST_GUILESS_MAIN(TestEditHistory)
#include "tst_edit_history.moc"
