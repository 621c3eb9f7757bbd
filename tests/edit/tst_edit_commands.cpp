/*
 * Tests EditorController's edit commands on small projects built with projectWith and clipAt, in
 * the order id, place, source start, source end, with the next clip id last. Layouts are compared
 * as "id@place[source_start,source_end)" strings from layoutOf. Changed regions are compared as
 * "track:start-end", with vocal as 0 and accompaniment as 1. Each test wraps a project in a
 * Fixture and runs execute with commands from command and seamed. It then checks the code name,
 * the layouts, the regions and, for refusals, that the project is unchanged and nothing was
 * committed.
 */
#include "edit/controller.h"
#include "project_builders.h"

#include <QTest>

#include <cmath>

using namespace quillora::edit;
using namespace quillora::edit::test;

namespace {

using Kind = EditCommand::Kind;

// The start field also carries the single frame used by Split, Paste and Move; unused fields stay
// 0.
EditCommand command(Kind kind, Track track = Track::Vocal, std::uint64_t clip = 0, std::uint64_t start = 0,
                    std::uint64_t end = 0)
{
    EditCommand c;
    c.kind = kind;
    c.track = track;
    c.clip = clip;
    c.start = start;
    c.end = end;
    return c;
}

// The seam length ends up as the fades written at the cut: the left piece's fade-out and the right
// piece's fade-in in split, or a neighbour's fade in remove.
EditCommand seamed(EditCommand c, std::uint32_t seamMs)
{
    c.seam_fade_ms = seamMs;
    return c;
}

// An accompaniment region from 0 to 1000 becomes "1:0-1000"; regions are space-separated.
QString regionsOf(const CommandResult& result)
{
    QStringList parts;
    for (const ChangedRegion& region : result.regions)
        parts << QStringLiteral("%1:%2-%3").arg(int(region.track)).arg(region.start).arg(region.end);
    return parts.join(QLatin1Char(' '));
}

// Vocal 1@0[0,100) 2@300[300,400) 3@700[700,800); accompaniment 4@0 over the
// whole timeline of 1000 frames.
EditProject threeClips()
{
    // The trailing 10 is the next clip id, so the first clip a command creates gets id 10. The
    // stems key read by the copy test is "song-a".
    return projectWith(1000, {clipAt(1, 0, 0, 100), clipAt(2, 300, 300, 400), clipAt(3, 700, 700, 800)},
                       {clipAt(4, 0, 0, 1000)}, 10);
}

// The constructor body resets the controller only after both members are initialised. The fourth
// callback counts commits; the other three are left empty.
struct Fixture {
    explicit Fixture(EditProject project) { controller.reset(std::move(project)); }
    EditorController controller{EditorController::Callbacks{
        {}, {}, {}, [this](const EditProject&, const CommandResult&) { ++commits; }}};
    int commits = 0;
};

}  // namespace

class TestEditCommands : public QObject {
    Q_OBJECT

private slots:
    // Codes 0 to 10 map to the listed names in order; any value outside that range gives
    // "UNKNOWN".
    void codeNames()
    {
        const char* names[] = {"APPLIED", "NO_CHANGE", "CLIP_MISSING", "INVALID_RANGE", "NO_ROOM",
                               "CLIPBOARD_MISMATCH", "GAP_NOT_EMPTY", "DRAG_ACTIVE", "NO_HISTORY",
                               "INVALID_PROJECT", "CANCELLED"};
        for (int value = 0; value <= 10; ++value)
            QCOMPARE(codeName(CommandCode(value)), QString::fromLatin1(names[value]));
        QCOMPARE(codeName(CommandCode(11)), QStringLiteral("UNKNOWN"));
        QCOMPARE(codeName(CommandCode(255)), QStringLiteral("UNKNOWN"));
    }

    // Clip 1 plays source [0,1000) at 100, so it covers frames 100 to 1100. A cut at its first or
    // end frame, or in the gap before it, is refused. At 600 the offset is 500: the left piece
    // takes new id 10 with [0,500), and the right keeps id 1 at 600 with [500,1000).
    void split_data()
    {
        QTest::addColumn<quint64>("frame");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("layout");
        QTest::newRow("at the start") << quint64(100) << "INVALID_RANGE" << "1@100[0,1000)";
        QTest::newRow("at the end") << quint64(1100) << "INVALID_RANGE" << "1@100[0,1000)";
        QTest::newRow("in a gap") << quint64(50) << "INVALID_RANGE" << "1@100[0,1000)";
        QTest::newRow("one after the start") << quint64(101) << "APPLIED" << "10@100[0,1) 1@101[1,1000)";
        QTest::newRow("one before the end") << quint64(1099) << "APPLIED" << "10@100[0,999) 1@1099[999,1000)";
        QTest::newRow("middle") << quint64(600) << "APPLIED" << "10@100[0,500) 1@600[500,1000)";
    }
    void split()
    {
        QFETCH(quint64, frame);
        QFETCH(QString, code);
        QFETCH(QString, layout);
        // Timeline of 2000 frames with one vocal clip and no accompaniment; the next id is 10.
        EditProject project = projectWith(2000, {clipAt(1, 100, 0, 1000)}, {}, 10);
        project.clips[0].fade_in_ms = 200;
        project.clips[0].fade_out_ms = 300;
        project.clips[0].gain_db = -3.0f;
        project.clips[0].muted = true;
        Fixture f(project);
        const CommandResult result = f.controller.execute(seamed(command(Kind::Split, Track::Vocal, 0, frame), 10));
        QCOMPARE(codeName(result.code), code);
        QCOMPARE(layoutOf(f.controller.project().clips), layout);
        // A refused split leaves the project equal to the input and reports revision 0.
        if (code != QLatin1String("APPLIED")) {
            QCOMPARE(f.controller.project(), project);
            QCOMPARE(result.revision, 0u);
            return;
        }
        const auto& clips = f.controller.project().clips;
        QCOMPARE(clips[0].fade_in_ms, 200u);
        // The left piece keeps the 200 ms fade-in and gets the 10 ms seam as its fade-out; the
        // right piece gets the seam as its fade-in and keeps the 300 ms fade-out.
        QCOMPARE(clips[0].fade_out_ms, 10u);
        QCOMPARE(clips[1].fade_in_ms, 10u);
        QCOMPARE(clips[1].fade_out_ms, 300u);
        for (const Clip& clip : clips)
            QVERIFY(clip.gain_db == -3.0f && clip.muted);
        QCOMPARE(f.controller.project().next_clip_id, 11u);
        // The region spans the whole original clip, 100 to 1100.
        QCOMPARE(regionsOf(result), QStringLiteral("0:100-1100"));
        QCOMPARE(result.clip, 0u);
        // The selection stays on the right piece, which kept the id.
        QCOMPARE(f.controller.interaction().selected_clip, 1u);
    }

    void splitEdgeCases()
    {
        // With no vocal clips, any vocal split point is an invalid range.
        Fixture empty(projectWith(1000, {}, {clipAt(1, 0, 0, 1000)}, 10));
        QCOMPARE(empty.controller.execute(command(Kind::Split, Track::Vocal, 0, 500)).code, CommandCode::InvalidRange);

        Fixture f(projectWith(1000, {clipAt(1, 0, 0, 1000)}, {}, 10));
        const EditProject before = f.controller.project();
        // A 60001 ms seam fails validation as CLIP_FADE, with no change and no commit.
        const CommandResult result = f.controller.execute(seamed(command(Kind::Split, Track::Vocal, 0, 500), 60001));
        QCOMPARE(result.code, CommandCode::InvalidProject);
        QCOMPARE(result.detail, std::string("CLIP_FADE"));
        QCOMPARE(f.controller.project(), before);
        QCOMPARE(f.commits, 0);

        // The last id that stays exact in the project file is taken; the next split is refused.
        Fixture last(projectWith(1000, {clipAt(1, 0, 0, 1000)}, {}, kMaxNextClipId - 1));
        QCOMPARE(last.controller.execute(command(Kind::Split, Track::Vocal, 0, 300)).code, CommandCode::Applied);
        QCOMPARE(last.controller.project().next_clip_id, kMaxNextClipId);
        const CommandResult beyond = last.controller.execute(command(Kind::Split, Track::Vocal, 0, 600));
        QCOMPARE(beyond.code, CommandCode::InvalidProject);
        QCOMPARE(beyond.detail, std::string("NEXT_CLIP_ID"));

        // Accompaniment split reports only the accompaniment region.
        Fixture both(threeClips());
        // The left part of accompaniment clip 4 gets id 10 and the right part keeps id 4 at 400.
        const CommandResult other = both.controller.execute(command(Kind::Split, Track::Instrumental, 0, 400));
        QCOMPARE(regionsOf(other), QStringLiteral("1:0-1000"));
        QCOMPARE(layoutOf(both.controller.project().instrumental_clips), QStringLiteral("10@0[0,400) 4@400[400,1000)"));
    }

    // Three touching vocal clips at 0-100, 100-200 and 200-300, with clip 3 fading in over 50 ms.
    // A 10 ms seam sets the fade facing the removed clip on a neighbour, and the region then also
    // covers that neighbour. In the middle case only the previous clip changes (fade-out 10), and
    // the next clip keeps its 50 ms fade-in.
    void remove_data()
    {
        QTest::addColumn<quint64>("clip");
        QTest::addColumn<uint>("seam");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("fades");  // fade-in/fade-out of the clips left
        QTest::addColumn<QString>("regions");
        QTest::newRow("middle with seam") << quint64(2) << 10u << "APPLIED" << "0/10 50/0" << "0:0-200";
        QTest::newRow("middle without seam") << quint64(2) << 0u << "APPLIED" << "0/0 50/0" << "0:100-200";
        QTest::newRow("first") << quint64(1) << 10u << "APPLIED" << "10/0 50/0" << "0:0-200";
        QTest::newRow("last") << quint64(3) << 10u << "APPLIED" << "0/0 0/10" << "0:100-300";
        QTest::newRow("missing") << quint64(9) << 10u << "CLIP_MISSING" << "0/0 0/0 50/0" << "";
        QTest::newRow("on the other track") << quint64(4) << 10u << "CLIP_MISSING" << "0/0 0/0 50/0" << "";
    }
    void remove()
    {
        QFETCH(quint64, clip);
        QFETCH(uint, seam);
        QFETCH(QString, code);
        QFETCH(QString, fades);
        QFETCH(QString, regions);
        EditProject project = projectWith(1000, {clipAt(1, 0, 0, 100), clipAt(2, 100, 100, 200), clipAt(3, 200, 200, 300)},
                                          {clipAt(4, 0, 0, 1000)}, 10);
        project.clips[2].fade_in_ms = 50;
        Fixture f(project);
        const CommandResult result = f.controller.execute(seamed(command(Kind::Remove, Track::Vocal, clip), seam));
        QCOMPARE(codeName(result.code), code);
        QStringList actual;
        for (const Clip& c : f.controller.project().clips) {
            actual << QStringLiteral("%1/%2").arg(c.fade_in_ms).arg(c.fade_out_ms);
            QCOMPARE(c.place, c.source_start);  // nothing moved
        }
        QCOMPARE(actual.join(QLatin1Char(' ')), fades);
        QCOMPARE(regionsOf(result), regions);
    }

    // Vocal clips sit at 0-100 and 500-600; accompaniment clips at 0-100 and 300-400. Closing
    // 100..300 shifts every later clip on both tracks left by 200, and each region runs from a
    // clip's new place to its old end. A clip ending exactly at the gap start (400) does not block
    // it. A range with no clips after it is NO_CHANGE.
    void closeGap_data()
    {
        QTest::addColumn<quint64>("start");
        QTest::addColumn<quint64>("end");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("vocal");
        QTest::addColumn<QString>("instrumental");
        QTest::addColumn<QString>("regions");
        const QString vocal = "1@0[0,100) 2@500[500,600)";
        const QString instrumental = "3@0[0,100) 4@300[300,400)";
        QTest::newRow("empty on both") << quint64(100) << quint64(300) << "APPLIED" << "1@0[0,100) 2@300[500,600)"
                                       << "3@0[0,100) 4@100[300,400)" << "0:300-600 1:100-400";
        QTest::newRow("accompaniment clip inside") << quint64(100) << quint64(500) << "GAP_NOT_EMPTY" << vocal
                                                   << instrumental << "";
        QTest::newRow("touching a clip's end") << quint64(400) << quint64(500) << "APPLIED"
                                               << "1@0[0,100) 2@400[500,600)" << instrumental << "0:400-600";
        QTest::newRow("start equals end") << quint64(200) << quint64(200) << "INVALID_RANGE" << vocal << instrumental << "";
        QTest::newRow("end past the timeline") << quint64(900) << quint64(1001) << "INVALID_RANGE" << vocal
                                               << instrumental << "";
        QTest::newRow("nothing after the gap") << quint64(600) << quint64(1000) << "NO_CHANGE" << vocal << instrumental << "";
    }
    void closeGap()
    {
        QFETCH(quint64, start);
        QFETCH(quint64, end);
        QFETCH(QString, code);
        QFETCH(QString, vocal);
        QFETCH(QString, instrumental);
        QFETCH(QString, regions);
        Fixture f(projectWith(1000, {clipAt(1, 0, 0, 100), clipAt(2, 500, 500, 600)},
                              {clipAt(3, 0, 0, 100), clipAt(4, 300, 300, 400)}, 10));
        const CommandCode status = f.controller.closeGapStatus(start, end);
        const CommandResult result = f.controller.execute(command(Kind::CloseGap, Track::Vocal, 0, start, end));
        QCOMPARE(codeName(result.code), code);
        // closeGapStatus is only compared outside the NO_CHANGE row.
        if (code != QLatin1String("NO_CHANGE"))
            QCOMPARE(status, result.code);
        QCOMPARE(layoutOf(f.controller.project().clips), vocal);
        QCOMPARE(layoutOf(f.controller.project().instrumental_clips), instrumental);
        QCOMPARE(f.controller.project().timeline_frames, 1000u);
        QCOMPARE(regionsOf(result), regions);
    }

    // Clip 2 starts at 300 and the previous clip ends at 100, giving the gap 100..300. Refusals
    // leave the out-parameters as they were (7).
    void gapBefore()
    {
        Fixture f(threeClips());
        std::uint64_t start = 7;
        std::uint64_t end = 7;
        QVERIFY(f.controller.gapBefore(Track::Vocal, 2, start, end));
        QCOMPARE(start, 100u);
        QCOMPARE(end, 300u);
        start = end = 7;
        QVERIFY(!f.controller.gapBefore(Track::Vocal, 1, start, end));  // starts at 0
        QVERIFY(!f.controller.gapBefore(Track::Vocal, 9, start, end));
        QVERIFY(!f.controller.gapBefore(Track::Instrumental, 2, start, end));
        QCOMPARE(start, 7u);
    }

    // The second argument names a clip to leave out: with clip 2 ignored, the gaps 100-300 and
    // 400-700 join into 100-700. The trailing gap up to the timeline end counts. The accompaniment
    // covers the whole timeline, so it has none.
    void gaps()
    {
        Fixture f(threeClips());
        using Gaps = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
        QCOMPARE(f.controller.gaps(Track::Vocal, 0), (Gaps{{100, 300}, {400, 700}, {800, 1000}}));
        QCOMPARE(f.controller.gaps(Track::Vocal, 2), (Gaps{{100, 700}, {800, 1000}}));
        QCOMPARE(f.controller.gaps(Track::Instrumental, 0), Gaps{});
    }

    // Copy only fills the clipboard with the clip and the project's stems key. It reports no
    // revision or regions, leaves the project clean and adds no undo step.
    void copyRecordsWithoutCommitting()
    {
        Fixture f(threeClips());
        QCOMPARE(f.controller.execute(command(Kind::Copy, Track::Vocal, 9)).code, CommandCode::ClipMissing);
        const CommandResult result = f.controller.execute(command(Kind::Copy, Track::Vocal, 2));
        QCOMPARE(result.code, CommandCode::Applied);
        QCOMPARE(result.clip, 2u);
        QCOMPARE(result.revision, 0u);
        QVERIFY(result.regions.empty());
        QCOMPARE(f.commits, 0);
        QVERIFY(!f.controller.dirty());
        QVERIFY(f.controller.undoHistory().empty());
        QCOMPARE(f.controller.clipboard().stems_key, std::string("song-a"));
        QCOMPARE(f.controller.clipboard().clip.id, 2u);
    }

    // The copied clip is 100 frames long, so in the gaps [100,300), [400,700) and [800,1000) it
    // can start at 100..200, 400..600 or 800..900. At 350 the candidates are 200 (distance 150)
    // and 400 (distance 50), so 400 wins. At 300 both are 100 away and the earlier one, 200, wins.
    // At 0, inside clip 1, the nearest start is 100.
    void pasteNearestPlace_data()
    {
        QTest::addColumn<quint64>("frame");
        QTest::addColumn<quint64>("place");
        QTest::newRow("inside a wide gap") << quint64(150) << quint64(150);
        QTest::newRow("latest start of a gap") << quint64(250) << quint64(200);
        QTest::newRow("inside a clip, after is nearer") << quint64(350) << quint64(400);
        QTest::newRow("equal distance, earlier gap") << quint64(300) << quint64(200);
        QTest::newRow("past the timeline") << quint64(5000) << quint64(900);
        QTest::newRow("inside the first clip") << quint64(0) << quint64(100);
    }
    void pasteNearestPlace()
    {
        QFETCH(quint64, frame);
        QFETCH(quint64, place);
        EditProject project = threeClips();
        project.clips[0].gain_db = -4.5f;
        project.clips[0].fade_in_ms = 11;
        project.clips[0].fade_out_ms = 12;
        project.clips[0].muted = true;
        Fixture f(project);
        QVERIFY(f.controller.copyClip(Track::Vocal, 1));
        const CommandResult result = f.controller.execute(command(Kind::Paste, Track::Vocal, 0, frame));
        QCOMPARE(result.code, CommandCode::Applied);
        // The paste takes the next id, 10, and keeps the copied source range, gain, fades and mute
        // flag.
        QCOMPARE(result.clip, 10u);
        QCOMPARE(f.controller.project().next_clip_id, 11u);
        const auto pasted = f.controller.find(Track::Vocal, 10);
        QVERIFY(pasted);
        QCOMPARE(pasted->place, place);
        QCOMPARE(pasted->source_start, 0u);
        QCOMPARE(pasted->source_end, 100u);
        QVERIFY(pasted->gain_db == -4.5f && pasted->fade_in_ms == 11 && pasted->fade_out_ms == 12 && pasted->muted);
        QCOMPARE(regionsOf(result), QStringLiteral("0:%1-%2").arg(place).arg(place + 100));
        QVERIFY(f.controller.project().validate());
    }

    // An empty clipboard gives ClipboardMismatch, and pasteAt reports failure as id 0.
    void pasteRefusals()
    {
        Fixture f(threeClips());
        QCOMPARE(f.controller.execute(command(Kind::Paste, Track::Vocal, 0, 150)).code, CommandCode::ClipboardMismatch);
        QCOMPARE(f.controller.pasteAt(Track::Vocal, 150), 0u);

        QVERIFY(f.controller.copyClip(Track::Vocal, 1));
        // A vocal copy will not paste onto the accompaniment track.
        QCOMPARE(f.controller.execute(command(Kind::Paste, Track::Instrumental, 0, 150)).code,
                 CommandCode::ClipboardMismatch);

        // Another song: the clipboard survives the reset but does not paste there.
        EditProject other = threeClips();
        other.stems_key = "song-b";
        f.controller.reset(other);
        QCOMPARE(f.controller.execute(command(Kind::Paste, Track::Vocal, 0, 150)).code, CommandCode::ClipboardMismatch);
        f.controller.reset(threeClips());
        QCOMPARE(f.controller.execute(command(Kind::Paste, Track::Vocal, 0, 150)).code, CommandCode::Applied);

        // The 300-frame accompaniment clip fits in no gap.
        Fixture full(projectWith(1000, {clipAt(1, 0, 0, 1000)}, {clipAt(2, 0, 0, 300), clipAt(3, 400, 400, 1000)}, 10));
        QVERIFY(full.controller.copyClip(Track::Vocal, 1));
        QCOMPARE(full.controller.execute(command(Kind::Paste, Track::Vocal, 0, 0)).code, CommandCode::NoRoom);
        QVERIFY(full.controller.copyClip(Track::Instrumental, 2));
        QCOMPARE(full.controller.execute(command(Kind::Paste, Track::Instrumental, 0, 0)).code, CommandCode::NoRoom);
        QVERIFY(full.controller.copyClip(Track::Instrumental, 3));  // 600 frames
        QCOMPARE(full.controller.execute(command(Kind::Paste, Track::Instrumental, 0, 0)).code, CommandCode::NoRoom);
        QCOMPARE(full.commits, 0);
    }

    // Clip 2 is 100 frames at 300, between a clip ending at 100 and one starting at 700. Targets
    // are clamped into 100..600. The region is the union of the old and new spans, so a move to
    // 350 reports 300-450. Clip 3 can go no later than 900 on the 1000-frame timeline. Clip 4
    // lives on the accompaniment track, so on the vocal track it is missing.
    void move_data()
    {
        QTest::addColumn<quint64>("clip");
        QTest::addColumn<quint64>("frame");
        QTest::addColumn<QString>("code");
        QTest::addColumn<quint64>("place");
        QTest::addColumn<QString>("regions");
        QTest::newRow("within the gap") << quint64(2) << quint64(350) << "APPLIED" << quint64(350) << "0:300-450";
        QTest::newRow("past the next clip") << quint64(2) << quint64(900) << "APPLIED" << quint64(600) << "0:300-700";
        QTest::newRow("before the previous end") << quint64(2) << quint64(0) << "APPLIED" << quint64(100) << "0:100-400";
        QTest::newRow("last clip to the timeline end") << quint64(3) << quint64(5000) << "APPLIED" << quint64(900)
                                                       << "0:700-1000";
        QTest::newRow("own place") << quint64(2) << quint64(300) << "NO_CHANGE" << quint64(300) << "";
        QTest::newRow("clamped to own place") << quint64(1) << quint64(0) << "NO_CHANGE" << quint64(0) << "";
        QTest::newRow("missing") << quint64(4) << quint64(10) << "CLIP_MISSING" << quint64(0) << "";
    }
    void move()
    {
        QFETCH(quint64, clip);
        QFETCH(quint64, frame);
        QFETCH(QString, code);
        QFETCH(quint64, place);
        QFETCH(QString, regions);
        Fixture f(threeClips());
        const CommandResult result = f.controller.execute(command(Kind::Move, Track::Vocal, clip, frame));
        QCOMPARE(codeName(result.code), code);
        QCOMPARE(regionsOf(result), regions);
        // A missing clip is not found, so its place is not checked.
        if (const auto moved = f.controller.find(Track::Vocal, clip))
            QCOMPARE(moved->place, place);
    }

    // Start and end are source frames; the place shifts by start minus the old source start.
    // Starting at 100 puts the clip at 100, touching clip 1's end, while 99 overlaps it. An end of
    // 701 would reach past clip 3 at 700. With source start 600, a new start of 250 would need
    // place 300 - 350, below zero.
    void trim_data()
    {
        QTest::addColumn<quint64>("sourceStart");  // of clip 2, which plays 100 frames at 300
        QTest::addColumn<quint64>("start");
        QTest::addColumn<quint64>("end");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("layout");  // clip 2 afterwards
        QTest::newRow("extend left") << quint64(300) << quint64(250) << quint64(400) << "APPLIED" << "2@250[250,400)";
        QTest::newRow("shorten right") << quint64(300) << quint64(300) << quint64(350) << "APPLIED" << "2@300[300,350)";
        QTest::newRow("shorten left, extend right") << quint64(300) << quint64(350) << quint64(700) << "APPLIED"
                                                    << "2@350[350,700)";
        QTest::newRow("to the previous end") << quint64(300) << quint64(100) << quint64(400) << "APPLIED"
                                             << "2@100[100,400)";
        QTest::newRow("over the previous clip") << quint64(300) << quint64(99) << quint64(400) << "NO_ROOM"
                                                << "2@300[300,400)";
        QTest::newRow("over the next clip") << quint64(300) << quint64(300) << quint64(701) << "NO_ROOM"
                                            << "2@300[300,400)";
        QTest::newRow("empty range") << quint64(300) << quint64(350) << quint64(350) << "INVALID_RANGE"
                                     << "2@300[300,400)";
        QTest::newRow("past the source") << quint64(300) << quint64(300) << quint64(1001) << "INVALID_RANGE"
                                         << "2@300[300,400)";
        QTest::newRow("place below zero") << quint64(600) << quint64(250) << quint64(700) << "INVALID_RANGE"
                                          << "2@300[600,700)";
        QTest::newRow("unchanged") << quint64(300) << quint64(300) << quint64(400) << "NO_CHANGE" << "2@300[300,400)";
    }
    void trim()
    {
        QFETCH(quint64, sourceStart);
        QFETCH(quint64, start);
        QFETCH(quint64, end);
        QFETCH(QString, code);
        QFETCH(QString, layout);
        EditProject project = threeClips();
        project.clips[0] = clipAt(1, 0, 500, 600);
        project.clips[1] = clipAt(2, 300, sourceStart, sourceStart + 100);
        Fixture f(project);
        const CommandResult result = f.controller.execute(command(Kind::Trim, Track::Vocal, 2, start, end));
        QCOMPARE(codeName(result.code), code);
        // layoutOf is given only clip 2, so only its result is compared.
        QCOMPARE(layoutOf({*f.controller.find(Track::Vocal, 2)}), layout);
        if (code != QLatin1String("APPLIED"))
            QCOMPARE(f.controller.project(), project);
    }

    // Clip 4 exists only on the accompaniment track, so a vocal trim cannot find it.
    void trimMissing()
    {
        Fixture f(threeClips());
        QCOMPARE(f.controller.execute(command(Kind::Trim, Track::Vocal, 4, 0, 10)).code, CommandCode::ClipMissing);
        // The accompaniment's own source length bounds it.
        EditProject project = threeClips();
        // The accompaniment source length is cut to 800, so an end of 801 is out of range while
        // 700 is accepted.
        project.instrumental_source_frames = 800;
        project.instrumental_clips[0] = clipAt(4, 0, 0, 800);
        Fixture g(project);
        QCOMPARE(g.controller.execute(command(Kind::Trim, Track::Instrumental, 4, 0, 801)).code, CommandCode::InvalidRange);
        QCOMPARE(g.controller.execute(command(Kind::Trim, Track::Instrumental, 4, 0, 700)).code, CommandCode::Applied);
    }

    // Gains of 30 dB and NaN fail as CLIP_GAIN, and a 60001 ms fade fails as CLIP_FADE. Setting
    // the values threeClips already has is NO_CHANGE.
    void props_data()
    {
        QTest::addColumn<float>("gain");
        QTest::addColumn<uint>("fadeIn");
        QTest::addColumn<uint>("fadeOut");
        QTest::addColumn<bool>("muted");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("detail");
        QTest::newRow("new values") << -6.0f << 100u << 200u << true << "APPLIED" << "";
        QTest::newRow("gain only") << 2.0f << 0u << 0u << false << "APPLIED" << "";
        QTest::newRow("current values") << 0.0f << 0u << 0u << false << "NO_CHANGE" << "";
        QTest::newRow("gain 30") << 30.0f << 0u << 0u << false << "INVALID_PROJECT" << "CLIP_GAIN";
        QTest::newRow("gain NaN") << std::nanf("") << 0u << 0u << false << "INVALID_PROJECT" << "CLIP_GAIN";
        QTest::newRow("fade 60001") << 0.0f << 60001u << 0u << false << "INVALID_PROJECT" << "CLIP_FADE";
    }
    void props()
    {
        QFETCH(float, gain);
        QFETCH(uint, fadeIn);
        QFETCH(uint, fadeOut);
        QFETCH(bool, muted);
        QFETCH(QString, code);
        QFETCH(QString, detail);
        Fixture f(threeClips());
        EditCommand c = command(Kind::Props, Track::Vocal, 2);
        c.gain_db = gain;
        c.fade_in_ms = fadeIn;
        c.fade_out_ms = fadeOut;
        c.muted = muted;
        const CommandResult result = f.controller.execute(c);
        QCOMPARE(codeName(result.code), code);
        QCOMPARE(QString::fromStdString(result.detail), detail);
        if (code == QLatin1String("APPLIED")) {
            // The region is clip 2's span on the timeline, 300 to 400.
            QCOMPARE(regionsOf(result), QStringLiteral("0:300-400"));
            const Clip clip = *f.controller.find(Track::Vocal, 2);
            QVERIFY(clip.gain_db == gain && clip.fade_in_ms == fadeIn && clip.fade_out_ms == fadeOut && clip.muted == muted);
        } else {
            // A refused change leaves the project equal to a fresh threeClips.
            QCOMPARE(f.controller.project(), threeClips());
        }
        QCOMPARE(f.controller.execute(command(Kind::Props, Track::Vocal, 4)).code, CommandCode::ClipMissing);
    }

    // Clip 1 plays source 1000..2000 at frames 100..1100, with fades 50/60 and gain -2; clip 2 at
    // 1200 is already muted. Muting 300..600 cuts out a middle piece (id 11, muted, no fades)
    // between a left piece (id 10, keeps the fade-in) and the original id 1 (keeps the fade-out).
    // Every applied row reports the whole original span, 100-1100. Pieces are written as a layout,
    // then a muted mark and fades per clip.
    void muteRegion_data()
    {
        QTest::addColumn<quint64>("start");
        QTest::addColumn<quint64>("end");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("pieces");  // layout, then muted flag and fades per piece
        QTest::addColumn<QString>("regions");
        QTest::newRow("inside one clip") << quint64(300) << quint64(600) << "APPLIED"
            << "10@100[1000,1200) 11@300[1200,1500) 1@600[1500,2000) | -/50/0 m/0/0 -/0/60" << "0:100-1100";
        QTest::newRow("covering the clip") << quint64(0) << quint64(2000) << "APPLIED"
            << "1@100[1000,2000) | m/50/60" << "0:100-1100";
        QTest::newRow("over the start") << quint64(50) << quint64(600) << "APPLIED"
            << "10@100[1000,1500) 1@600[1500,2000) | m/50/0 -/0/60" << "0:100-1100";
        QTest::newRow("over the end") << quint64(300) << quint64(1100) << "APPLIED"
            << "10@100[1000,1200) 1@300[1200,2000) | -/50/0 m/0/60" << "0:100-1100";
        QTest::newRow("only the muted clip") << quint64(1200) << quint64(1500) << "NO_CHANGE"
            << "1@100[1000,2000) 2@1200[0,300) | -/50/60 m/0/0" << "";
        QTest::newRow("only a gap") << quint64(1100) << quint64(1200) << "NO_CHANGE"
            << "1@100[1000,2000) 2@1200[0,300) | -/50/60 m/0/0" << "";
        QTest::newRow("empty range") << quint64(300) << quint64(300) << "INVALID_RANGE"
            << "1@100[1000,2000) 2@1200[0,300) | -/50/60 m/0/0" << "";
        // The timeline here is 3000 frames, so an end of 3001 is out of range.
        QTest::newRow("past the timeline") << quint64(300) << quint64(3001) << "INVALID_RANGE"
            << "1@100[1000,2000) 2@1200[0,300) | -/50/60 m/0/0" << "";
    }
    void muteRegion()
    {
        QFETCH(quint64, start);
        QFETCH(quint64, end);
        QFETCH(QString, code);
        QFETCH(QString, pieces);
        QFETCH(QString, regions);
        EditProject project = projectWith(3000, {clipAt(1, 100, 1000, 2000), clipAt(2, 1200, 0, 300)}, {}, 10);
        project.clips[0].fade_in_ms = 50;
        project.clips[0].fade_out_ms = 60;
        project.clips[0].gain_db = -2.0f;
        project.clips[1].muted = true;
        Fixture f(project);
        const CommandResult result = f.controller.execute(command(Kind::MuteRegion, Track::Vocal, 0, start, end));
        QCOMPARE(codeName(result.code), code);
        QCOMPARE(regionsOf(result), regions);
        QStringList flags;
        std::vector<Clip> shown;
        for (const Clip& clip : f.controller.project().clips) {
            if (clip.id == 2 && code == QLatin1String("APPLIED"))
                continue;  // the untouched muted clip
            shown.push_back(clip);
            flags << QStringLiteral("%1/%2/%3").arg(clip.muted ? "m" : "-").arg(clip.fade_in_ms).arg(clip.fade_out_ms);
            // Every piece cut from clip 1 keeps its -2 dB gain.
            if (clip.id != 2)
                QCOMPARE(clip.gain_db, -2.0f);
        }
        QCOMPARE(layoutOf(shown) + " | " + flags.join(QLatin1Char(' ')), pieces);
        QVERIFY(f.controller.project().validate());
    }

    // After one applied move (revision 1), a drag on clip 1 is started. Every kind from 0 to 11 is
    // then refused as DragActive, reporting revision 1 and no regions. The muteRegion helper
    // records the same code in lastResult, and the undo history keeps just the move.
    void commandsRefusedWhileDragging()
    {
        Fixture f(threeClips());
        QVERIFY(f.controller.execute(command(Kind::Move, Track::Vocal, 2, 350)).code == CommandCode::Applied);
        QVERIFY(f.controller.beginDrag(Track::Vocal, 1));
        const EditProject before = f.controller.project();
        for (int kind = 0; kind <= 11; ++kind) {
            const CommandResult result = f.controller.execute(command(Kind(kind), Track::Vocal, 2, 100, 200));
            QCOMPARE(result.code, CommandCode::DragActive);
            QCOMPARE(result.revision, 1u);
            QVERIFY(result.regions.empty());
        }
        QVERIFY(!f.controller.muteRegion(Track::Vocal, 0, 1000));
        QCOMPARE(f.controller.lastResult().code, CommandCode::DragActive);
        QCOMPARE(f.controller.project(), before);
        QCOMPARE(f.controller.undoHistory().size(), 1u);
    }

    // Kind 11 names no command, so execute returns the previous move's result as it was and the
    // clip stays at 350.
    void unknownKindKeepsThePreviousResult()
    {
        Fixture f(threeClips());
        const CommandResult moved = f.controller.execute(command(Kind::Move, Track::Vocal, 2, 350));
        const CommandResult result = f.controller.execute(command(Kind(11), Track::Vocal, 2, 400));
        QCOMPARE(result.code, moved.code);
        QCOMPARE(result.revision, moved.revision);
        QCOMPARE(result.regions, moved.regions);
        QCOMPARE(f.controller.find(Track::Vocal, 2)->place, 350u);
    }

    // Nine splits at 1000 to 9000 each take the next id in turn, 2 to 10, leaving ten valid clips.
    void newIdsNeverRepeat()
    {
        Fixture f(projectWith(10000, {clipAt(1, 0, 0, 10000)}, {}, 2));
        std::vector<std::uint64_t> created;
        for (std::uint64_t frame = 1000; frame < 10000; frame += 1000) {
            QCOMPARE(f.controller.execute(command(Kind::Split, Track::Vocal, 0, frame)).code, CommandCode::Applied);
            created.push_back(f.controller.project().next_clip_id - 1);
        }
        for (std::size_t i = 0; i < created.size(); ++i)
            QCOMPARE(created[i], std::uint64_t(2 + i));
        QCOMPARE(f.controller.project().clips.size(), 10u);
        QVERIFY(f.controller.project().validate());
    }
};

QTEST_GUILESS_MAIN(TestEditCommands)
#include "tst_edit_commands.moc"
