/*
 * Tests the controller's drag protocol: beginDrag picks one clip, dragBody and dragHandle reshape
 * it live with one visual callback per step, and endDrag either commits the whole gesture as one
 * undoable step or puts the start state back. The Fixture builds a controller over a three-clip
 * vocal track and counts its visual and commit callbacks, so tests can check how many
 * notifications each path sends. The cases cover refusals, clamping against neighbours, source
 * range and timeline end, handle deltas measured from the drag start, commands blocked mid-drag,
 * rollback of an invalid result, and a reset that abandons a drag.
 */
#include "edit/controller.h"
#include "project_builders.h"

#include <QTest>

#include <limits>

using namespace quillora::edit;
using namespace quillora::edit::test;

namespace {

// The extreme deltas check that handle clamping holds at the limits of qint64 instead of wrapping.
constexpr qint64 kHuge = std::numeric_limits<qint64>::max();
constexpr qint64 kHugeNegative = std::numeric_limits<qint64>::min();

// Vocal 1@0[0,100) 2@300[500,700) 3@800[800,900) in a 1000-frame timeline;
// clip 2 has 500 source frames before it and 300 after it.
EditProject dragProject()
{
    // The instrumental track has one clip covering the whole timeline, and new clip ids start at
    // 10.
    return projectWith(1000, {clipAt(1, 0, 0, 100), clipAt(2, 300, 500, 700), clipAt(3, 800, 800, 900)},
                       {clipAt(4, 0, 0, 1000)}, 10);
}

struct Fixture {
    // The counters are zeroed after reset, so callbacks fired by the setup itself are not counted.
    Fixture() { controller.reset(dragProject()); visuals = commits = 0; }
    // The first callback counts visual updates and the fourth counts commits; the two in between
    // are left empty.
    EditorController controller{EditorController::Callbacks{
        [this](const EditProject&) { ++visuals; }, {}, {},
        [this](const EditProject&, const CommandResult&) { ++commits; }}};
    int visuals = 0;
    int commits = 0;

    // Dereferences find without a check, so it is valid only while clip 2 is on the vocal track.
    Clip clip2() const { return *controller.find(Track::Vocal, 2); }
};

}  // namespace

class TestClipDrag : public QObject {
    Q_OBJECT

private slots:
    void beginDragRefusals()
    {
        Fixture f;
        // Clip 2 lives only on the vocal track, so asking for it on the instrumental track fails
        // with ClipMissing.
        QVERIFY(!f.controller.beginDrag(Track::Instrumental, 2));
        QCOMPARE(f.controller.lastResult().code, CommandCode::ClipMissing);
        QVERIFY(!f.controller.dragging());

        QVERIFY(f.controller.beginDrag(Track::Vocal, 2));
        QCOMPARE(f.controller.lastResult().code, CommandCode::ClipMissing);  // starting changes no result
        QCOMPARE(f.visuals, 0);
        QVERIFY(f.controller.dragging());
        QCOMPARE(f.controller.dragClip(), 2u);
        QCOMPARE(f.controller.dragTrack(), Track::Vocal);
        // Only one drag can run at a time: a second beginDrag is refused with DragActive and the
        // first drag stays.
        QVERIFY(!f.controller.beginDrag(Track::Vocal, 1));
        QCOMPARE(f.controller.lastResult().code, CommandCode::DragActive);
        QCOMPARE(f.controller.dragClip(), 2u);
    }

    void stepsOutsideADragAreIgnored()
    {
        Fixture f;
        // With no drag active, all three calls must be no-ops that leave the project and the
        // result untouched.
        f.controller.dragBody(500);
        f.controller.dragHandle(true, -50);
        f.controller.endDrag(true);
        QCOMPARE(f.controller.project(), dragProject());
        QCOMPARE(f.visuals, 0);
        QCOMPARE(f.controller.lastResult().code, CommandCode::NoChange);
    }

    void tenMovesMakeOneStep()
    {
        Fixture f;
        QVERIFY(f.controller.beginDrag(Track::Vocal, 2));
        for (std::uint64_t place = 310; place <= 400; place += 10)
            f.controller.dragBody(place);
        // Each of the ten moves sends a visual, yet none raises the revision or adds an undo entry
        // until the drag ends.
        QCOMPARE(f.visuals, 10);
        QCOMPARE(f.controller.revision(), 0u);
        QVERIFY(f.controller.undoHistory().empty());
        f.controller.endDrag(true);
        QCOMPARE(f.commits, 1);
        QCOMPARE(f.visuals, 10);  // no separate visual on commit
        QCOMPARE(f.controller.revision(), 1u);
        QCOMPARE(f.controller.undoHistory().size(), 1u);
        // The single undo entry is the project as it stood at beginDrag.
        QCOMPARE(f.controller.undoHistory().back(), dragProject());
        QCOMPARE(f.controller.lastResult().code, CommandCode::Applied);
        // The region spans old and new spans: the 200-frame clip went from 300..500 to 400..600,
        // giving 300..600.
        QCOMPARE(f.controller.lastResult().regions, (std::vector<ChangedRegion>{{Track::Vocal, 300, 600}}));
        QVERIFY(f.controller.dirty());
        QVERIFY(!f.controller.dragging());
        QCOMPARE(f.controller.dragClip(), 0u);
        QVERIFY(f.controller.undo());
        QCOMPARE(f.controller.project(), dragProject());
    }

    void commitClearsRedo()
    {
        Fixture f;
        // A committed drag acts like any other edit and drops the redo entry this undo leaves
        // behind.
        QVERIFY(f.controller.moveClip(Track::Vocal, 2, 350));
        QVERIFY(f.controller.undo());
        QCOMPARE(f.controller.redoHistory().size(), 1u);
        QVERIFY(f.controller.beginDrag(Track::Vocal, 2));
        f.controller.dragBody(320);
        f.controller.endDrag(true);
        QVERIFY(f.controller.redoHistory().empty());
    }

    void endWithoutChange_data()
    {
        QTest::addColumn<bool>("commit");
        QTest::addColumn<bool>("moved");
        QTest::addColumn<QString>("code");
        QTest::newRow("commit at the start place") << true << false << "NO_CHANGE";
        QTest::newRow("commit after moving back") << true << true << "NO_CHANGE";
        QTest::newRow("cancel after moves") << false << true << "CANCELLED";
        QTest::newRow("cancel without moves") << false << false << "CANCELLED";
    }
    void endWithoutChange()
    {
        QFETCH(bool, commit);
        QFETCH(bool, moved);
        QFETCH(QString, code);
        Fixture f;
        // Moving clip 3 first gives revision 1 and one undo entry, so the test can show that
        // endDrag adds to neither.
        QVERIFY(f.controller.moveClip(Track::Vocal, 3, 850));
        f.visuals = f.commits = 0;
        const EditProject start = f.controller.project();
        QVERIFY(f.controller.beginDrag(Track::Vocal, 2));
        if (moved) {
            f.controller.dragBody(450);
            f.controller.dragHandle(false, -50);
            // A handle step starts from the clip as it was at beginDrag, so a zero left delta
            // undoes both the body move and the right trim.
            if (commit)
                f.controller.dragHandle(true, 0);  // back to the origin
        }
        const int visualsBefore = f.visuals;
        f.controller.endDrag(commit);
        QCOMPARE(codeName(f.controller.lastResult().code), code);
        QCOMPARE(f.controller.lastResult().revision, 1u);
        QCOMPARE(f.controller.project(), start);
        QCOMPARE(f.controller.undoHistory().size(), 1u);
        // Ending without a change sends exactly one visual and no commit.
        QCOMPARE(f.visuals, visualsBefore + 1);
        QCOMPARE(f.commits, 0);
        QVERIFY(!f.controller.dragging());
        QCOMPARE(f.controller.dragClip(), 0u);
    }

    void commandsRefusedWhileDragging()
    {
        Fixture f;
        QVERIFY(f.controller.beginDrag(Track::Vocal, 2));
        f.controller.dragBody(350);
        const EditProject during = f.controller.project();
        EditCommand remove;
        remove.kind = EditCommand::Kind::Remove;
        remove.clip = 1;
        // Edits, undo and redo are all refused mid-drag and leave the project as the drag made it.
        QCOMPARE(f.controller.execute(remove).code, CommandCode::DragActive);
        QVERIFY(!f.controller.undo());
        QVERIFY(!f.controller.redo());
        QCOMPARE(f.controller.project(), during);
        // Cursor, region and selection stay possible.
        f.controller.setCursor(10);
        f.controller.setRegion(10, 20);
        f.controller.selectClip(Track::Vocal, 3);
        QCOMPARE(f.controller.interaction().cursor, 10u);
        QCOMPARE(f.controller.interaction().selected_clip, 3u);
    }

    void bodyStopsAtNeighbours_data()
    {
        QTest::addColumn<quint64>("desired");
        QTest::addColumn<quint64>("place");
        // Clip 2 is 200 frames long between clip 1, which ends at 100, and clip 3, which starts at
        // 800, so its place is clamped to 100..600.
        QTest::newRow("free room") << quint64(400) << quint64(400);
        QTest::newRow("far past the next clip") << quint64(5000) << quint64(600);
        QTest::newRow("before the previous end") << quint64(0) << quint64(100);
        QTest::newRow("exactly the previous end") << quint64(100) << quint64(100);
    }
    void bodyStopsAtNeighbours()
    {
        QFETCH(quint64, desired);
        QFETCH(quint64, place);
        Fixture f;
        QVERIFY(f.controller.beginDrag(Track::Vocal, 2));
        f.controller.dragBody(desired);
        QCOMPARE(f.clip2().place, place);
        // A body move shifts only the place; the source range stays the same.
        QCOMPARE(f.clip2().source_start, 500u);
        f.controller.endDrag(true);
        QVERIFY(f.controller.project().validate());
    }

    void lastClipStopsAtTimelineEnd()
    {
        Fixture f;
        QVERIFY(f.controller.beginDrag(Track::Vocal, 3));
        f.controller.dragBody(std::numeric_limits<std::uint64_t>::max());
        // Clip 3 is 100 frames long, so in a 1000-frame timeline its place stops at 900 even for
        // the largest uint64.
        QCOMPARE(f.controller.find(Track::Vocal, 3)->place, 900u);
        f.controller.endDrag(true);
        QCOMPARE(f.controller.lastResult().code, CommandCode::Applied);
    }

    void handles_data()
    {
        QTest::addColumn<bool>("left");
        QTest::addColumn<qint64>("delta");
        QTest::addColumn<QString>("layout");
        // Left: source 500 frames back, previous clip ends 200 frames before.
        QTest::newRow("left huge negative stops at the previous end") << true << kHugeNegative << "2@100[300,700)";
        QTest::newRow("left -50") << true << qint64(-50) << "2@250[450,700)";
        QTest::newRow("left +50") << true << qint64(50) << "2@350[550,700)";
        // The left edge stops one frame short of source end 700, so the place moves 199 frames to
        // 499.
        QTest::newRow("left huge positive leaves one frame") << true << kHuge << "2@499[699,700)";
        // Right: 300 source frames after it, next clip starts 300 frames after its end.
        QTest::newRow("right huge positive") << false << kHuge << "2@300[500,1000)";
        QTest::newRow("right +50") << false << qint64(50) << "2@300[500,750)";
        QTest::newRow("right huge negative leaves one frame") << false << kHugeNegative << "2@300[500,501)";
    }
    void handles()
    {
        QFETCH(bool, left);
        QFETCH(qint64, delta);
        QFETCH(QString, layout);
        Fixture f;
        QVERIFY(f.controller.beginDrag(Track::Vocal, 2));
        // A single handle step must send exactly one visual.
        f.controller.dragHandle(left, delta);
        QCOMPARE(layoutOf({f.clip2()}), layout);
        QCOMPARE(f.visuals, 1);
        f.controller.endDrag(true);
        QCOMPARE(f.controller.lastResult().code, CommandCode::Applied);
    }

    void handleLimits()
    {
        // Left edge stops at source frame 0 when that comes before the previous end.
        EditProject project = dragProject();
        project.clips[1] = clipAt(2, 300, 50, 250);
        // A controller with no callbacks, since only the layout is checked.
        EditorController c;
        c.reset(project);
        QVERIFY(c.beginDrag(Track::Vocal, 2));
        // Source start 50 runs out before the previous end at 100 would, so the place moves back
        // only 50 frames, to 250.
        c.dragHandle(true, -1000);
        QCOMPARE(layoutOf({*c.find(Track::Vocal, 2)}), QStringLiteral("2@250[0,250)"));
        // Right edge stops at the next clip when the source runs on.
        c.dragHandle(false, 1000);
        QCOMPARE(layoutOf({*c.find(Track::Vocal, 2)}), QStringLiteral("2@300[50,550)"));
        // Cancelling must give back the project exactly as reset set it.
        c.endDrag(false);
        QCOMPARE(c.project(), project);
    }

    void handleDeltasCountFromTheDragStart()
    {
        Fixture f;
        QVERIFY(f.controller.beginDrag(Track::Vocal, 2));
        // Each left delta is applied to the start, not added to the last one, so only the final
        // +50 counts.
        f.controller.dragHandle(true, 100);
        f.controller.dragHandle(true, 200);
        f.controller.dragHandle(true, 50);
        QCOMPARE(layoutOf({f.clip2()}), QStringLiteral("2@350[550,700)"));
        // Switching edges starts from the origin again.
        f.controller.dragHandle(false, -100);
        QCOMPARE(layoutOf({f.clip2()}), QStringLiteral("2@300[500,600)"));
        f.controller.endDrag(true);
        QCOMPARE(f.controller.undoHistory().size(), 1u);
        // The clip went from 300..500 to 300..400, and the region is the span of both.
        QCOMPARE(f.controller.lastResult().regions, (std::vector<ChangedRegion>{{Track::Vocal, 300, 500}}));
    }

    void cancelRestoresThePlaceExactly()
    {
        Fixture f;
        QVERIFY(f.controller.beginDrag(Track::Vocal, 3));
        // The moves include the timeline limit of 900, and cancel must still bring back place 800.
        for (std::uint64_t place : {820, 850, 870, 900, 805})
            f.controller.dragBody(place);
        f.controller.endDrag(false);
        QCOMPARE(f.controller.project(), dragProject());
        QCOMPARE(f.controller.lastResult().code, CommandCode::Cancelled);
        QCOMPARE(f.controller.revision(), 0u);
        QCOMPARE(f.commits, 0);
    }

    void invalidEndStateRollsBack()
    {
        // A project that was invalid from the start cannot be committed by a drag.
        EditProject project = dragProject();
        // A 40 dB gain on clip 1 fails validation with CLIP_GAIN, so a drag of a different clip
        // still cannot commit.
        project.clips[0].gain_db = 40.0f;
        Fixture f;
        f.controller.reset(project);
        // Zeroed again because this second reset may send a visual of its own.
        f.visuals = 0;
        QVERIFY(f.controller.beginDrag(Track::Vocal, 2));
        f.controller.dragBody(350);
        f.controller.endDrag(true);
        QCOMPARE(f.controller.lastResult().code, CommandCode::InvalidProject);
        QCOMPARE(f.controller.lastResult().detail, std::string("CLIP_GAIN"));
        QCOMPARE(f.controller.project(), project);
        // Two visuals: one for the body move and one for the rollback.
        QCOMPARE(f.visuals, 2);
        QCOMPARE(f.commits, 0);
        QVERIFY(f.controller.undoHistory().empty());
    }

    void resetAbandonsADrag()
    {
        Fixture f;
        QVERIFY(f.controller.beginDrag(Track::Vocal, 2));
        f.controller.dragBody(400);
        EditProject other = dragProject();
        other.stems_key = "song-b";
        f.controller.reset(other);
        QVERIFY(!f.controller.dragging());
        QCOMPARE(f.controller.project(), other);
        // reset has already dropped the drag, so endDrag finds none and reports NoChange.
        f.controller.endDrag(true);
        QCOMPARE(f.controller.lastResult().code, CommandCode::NoChange);
        QCOMPARE(f.controller.revision(), 0u);
    }
};

QTEST_GUILESS_MAIN(TestClipDrag)
#include "tst_clip_drag.moc"
