/*
 * Tests EditProject's defaults, the `makeProject` factories, the error codes returned by
 * `validate` and equality. A table of validation rows each applies one mutation to a base project
 * and names the first code expected, with an empty code meaning valid. Rows that inject two faults
 * pin down the order of the checks. Header fields are checked first, then each clip on the vocal
 * track and then on the accompaniment track, and finally ids across both tracks.
 */
#include "edit/project.h"
#include "project_builders.h"

#include <QTest>

#include <cmath>
#include <limits>

using namespace quillora::edit;
using namespace quillora::edit::test;

namespace {

// Frame counts are valid up to and including 2^62, and one above it is rejected.
constexpr std::uint64_t kTwo62 = std::uint64_t(1) << 62;

// Timeline 1000, vocal source 1000, accompaniment 800; ids below 10.
EditProject baseProject()
{
    // Clip 2 is placed at 100, so it touches clip 1's end without overlapping it. It plays source
    // [200,300).
    EditProject project = projectWith(1000, {clipAt(1, 0, 0, 100), clipAt(2, 100, 200, 300)}, {clipAt(3, 0, 0, 800)}, 10);
    // The accompaniment source (800) is made shorter than the vocal source (1000), so rows can
    // tell which source length a check uses.
    project.instrumental_source_frames = 800;
    return project;
}

// `change` mutates a copy of the base project. `name` becomes the data-row tag.
struct ValidationRow {
    const char* name;
    void (*change)(EditProject&);
    const char* code;  // empty: valid
};

// Rows run in a data-driven test by index, and each expects the first failing code only.
const ValidationRow kValidationRows[] = {
    {"base", [](EditProject&) {}, ""},
    {"no clips at all", [](EditProject& p) { p.clips.clear(); p.instrumental_clips.clear(); }, ""},
    // Header checks, in order.
    {"schema 1", [](EditProject& p) { p.schema = 1; }, "SCHEMA_VERSION"},
    {"schema before timeline", [](EditProject& p) { p.schema = 3; p.timeline_frames = 0; }, "SCHEMA_VERSION"},
    {"timeline 0", [](EditProject& p) { p.timeline_frames = 0; }, "TIMELINE_FRAMES"},
    {"timeline above 2^62", [](EditProject& p) { p.timeline_frames = kTwo62 + 1; }, "TIMELINE_FRAMES"},
    {"timeline before sources", [](EditProject& p) { p.timeline_frames = 0; p.source_frames = 0; }, "TIMELINE_FRAMES"},
    {"vocal source 0", [](EditProject& p) { p.source_frames = 0; }, "SOURCE_FRAMES"},
    {"accompaniment source 0", [](EditProject& p) { p.instrumental_source_frames = 0; }, "SOURCE_FRAMES"},
    {"vocal source above 2^62", [](EditProject& p) { p.source_frames = kTwo62 + 1; }, "SOURCE_FRAMES"},
    {"all counts 2^62", [](EditProject& p) {
         // All three counts at exactly 2^62 still pass, because the bound is inclusive.
         p.timeline_frames = p.source_frames = p.instrumental_source_frames = kTwo62;
     }, ""},
    {"sources before timeline order", [](EditProject& p) { p.source_frames = 0; p.timeline_frames = 10; }, "SOURCE_FRAMES"},
    {"timeline shorter than vocal", [](EditProject& p) { p.timeline_frames = 999; }, "SOURCE_PAST_TIMELINE_END"},
    {"timeline shorter than accompaniment", [](EditProject& p) {
         // The vocal source (300) fits in 700 frames but the accompaniment source (800) does not,
         // so the accompaniment source is compared with the timeline as well.
         p.source_frames = 300; p.timeline_frames = 700;
     }, "SOURCE_PAST_TIMELINE_END"},
    {"timeline check before clips", [](EditProject& p) {
         // Clip 2 at 900 would also fail, but the timeline-versus-source check runs before any
         // clip check.
         p.timeline_frames = 500; p.clips[1].place = 900;
     }, "SOURCE_PAST_TIMELINE_END"},
    {"rate 7999", [](EditProject& p) { p.rate = 7999; }, "RATE"},
    {"rate 8000", [](EditProject& p) { p.rate = 8000; }, ""},
    {"rate 192000", [](EditProject& p) { p.rate = 192000; }, ""},
    {"rate 192001", [](EditProject& p) { p.rate = 192001; }, "RATE"},
    {"next id 0", [](EditProject& p) { p.next_clip_id = 0; }, "NEXT_CLIP_ID"},
    {"next id 2^53", [](EditProject& p) { p.next_clip_id = kMaxNextClipId; }, ""},
    {"next id above 2^53", [](EditProject& p) { p.next_clip_id = kMaxNextClipId + 1; }, "NEXT_CLIP_ID"},
    // Track checks, vocal first, each clip's tests in order.
    {"clip id 0", [](EditProject& p) { p.clips[0].id = 0; }, "CLIP_ID"},
    {"clip id equals next id", [](EditProject& p) { p.clips[1].id = 10; }, "CLIP_ID"},
    {"id before overlap", [](EditProject& p) { p.clips[1].id = 0; p.clips[1].place = 50; }, "CLIP_ID"},
    {"clips touch", [](EditProject&) {}, ""},
    {"one frame overlap", [](EditProject& p) { p.clips[1].place = 99; }, "CLIP_OVERLAP_OR_ORDER"},
    {"not ordered by place", [](EditProject& p) { std::swap(p.clips[0], p.clips[1]); }, "CLIP_OVERLAP_OR_ORDER"},
    {"empty source range", [](EditProject& p) { p.clips[0].source_end = 0; }, "CLIP_SOURCE_RANGE"},
    {"reversed source range", [](EditProject& p) { p.clips[1].source_start = 400; }, "CLIP_SOURCE_RANGE"},
    {"past vocal source", [](EditProject& p) { p.clips[1].source_end = 1001; }, "CLIP_SOURCE_PAST_END"},
    {"accompaniment past its own source", [](EditProject& p) {
         // Accompaniment clips are bounded by `instrumental_source_frames` (800), not by the vocal
         // source length.
         p.instrumental_clips[0].source_end = 801;
     }, "CLIP_SOURCE_PAST_END"},
    {"ends at timeline end", [](EditProject& p) { p.clips[1].place = 900; }, ""},
    {"one frame past timeline", [](EditProject& p) { p.clips[1].place = 901; }, "CLIP_PAST_TIMELINE_END"},
    {"place near 2^64 does not wrap", [](EditProject& p) {
         // A place of 2^64-51 plus a 100-frame length would wrap a 64-bit sum. It is still
         // reported as past the timeline end.
         p.clips[1].place = std::numeric_limits<std::uint64_t>::max() - 50;
     }, "CLIP_PAST_TIMELINE_END"},
    {"gain -60", [](EditProject& p) { p.clips[0].gain_db = -60.0f; }, ""},
    {"gain 24", [](EditProject& p) { p.clips[0].gain_db = 24.0f; }, ""},
    {"gain -60.01", [](EditProject& p) { p.clips[0].gain_db = -60.01f; }, "CLIP_GAIN"},
    {"gain 24.01", [](EditProject& p) { p.clips[0].gain_db = 24.01f; }, "CLIP_GAIN"},
    {"gain NaN", [](EditProject& p) { p.clips[0].gain_db = std::nanf(""); }, "CLIP_GAIN"},
    {"gain infinite", [](EditProject& p) { p.clips[0].gain_db = INFINITY; }, "CLIP_GAIN"},
    {"gain before fade", [](EditProject& p) { p.clips[0].gain_db = 30; p.clips[0].fade_in_ms = 70000; }, "CLIP_GAIN"},
    {"fades 60000", [](EditProject& p) { p.clips[0].fade_in_ms = p.clips[0].fade_out_ms = 60000; }, ""},
    {"fade-in 60001", [](EditProject& p) { p.clips[0].fade_in_ms = 60001; }, "CLIP_FADE"},
    {"fade-out 60001", [](EditProject& p) { p.clips[1].fade_out_ms = 60001; }, "CLIP_FADE"},
    {"vocal track before accompaniment", [](EditProject& p) {
         // The accompaniment's bad id is not reported, because every vocal clip is checked before
         // the accompaniment track.
         p.clips[0].fade_in_ms = 60001; p.instrumental_clips[0].id = 0;
     }, "CLIP_FADE"},
    {"accompaniment track checked", [](EditProject& p) { p.instrumental_clips[0].place = 201; }, "CLIP_PAST_TIMELINE_END"},
    // Ids across both tracks last.
    {"same id on both tracks", [](EditProject& p) { p.instrumental_clips[0].id = 2; }, "CLIP_ID_DUPLICATE"},
    {"same id on one track", [](EditProject& p) { p.clips[1].id = 1; }, "CLIP_ID_DUPLICATE"},
    {"track checks before duplicates", [](EditProject& p) {
         // Duplicate id 1 is present, but the per-track fade check fires first, because
         // cross-track id checks come last.
         p.instrumental_clips[0].id = 1; p.instrumental_clips[0].fade_out_ms = 60001;
     }, "CLIP_FADE"},
};

}  // namespace

class TestEditProject : public QObject {
    Q_OBJECT

private slots:
    // The default project passes the schema check but fails on its zero timeline.
    void defaultProject()
    {
        const EditProject project;
        QCOMPARE(project.schema, 2u);
        QVERIFY(project.stems_key.empty() && project.source_name.empty());
        QCOMPARE(project.timeline_frames, 0u);
        QCOMPARE(project.next_clip_id, 1u);
        QCOMPARE(project.rate, 44100u);
        QVERIFY(project.clips.empty() && project.instrumental_clips.empty());
        QCOMPARE(validationCode(project), QStringLiteral("TIMELINE_FRAMES"));
    }

    // Rows with a zero length yield a project with no clip on that track and fail with
    // SOURCE_FRAMES.
    void makeProjectFromTwoLengths_data()
    {
        QTest::addColumn<quint64>("vocal");
        QTest::addColumn<quint64>("instrumental");
        QTest::addColumn<QString>("code");
        QTest::newRow("equal") << quint64(441000) << quint64(441000) << QString();
        QTest::newRow("longer vocal") << quint64(500000) << quint64(441000) << QString();
        QTest::newRow("longer accompaniment") << quint64(441000) << quint64(500000) << QString();
        QTest::newRow("no vocal") << quint64(0) << quint64(441000) << QStringLiteral("SOURCE_FRAMES");
        QTest::newRow("no accompaniment") << quint64(441000) << quint64(0) << QStringLiteral("SOURCE_FRAMES");
    }
    // The timeline is the longer of the two lengths. Each non-zero length gets one clip at place 0
    // covering its whole source: id 1 on the vocal track and id 2 on the accompaniment. The next
    // id is 3 even when one track has no clip, and the non-ASCII name is stored unchanged.
    void makeProjectFromTwoLengths()
    {
        QFETCH(quint64, vocal);
        QFETCH(quint64, instrumental);
        QFETCH(QString, code);
        const EditProject project = makeProject("key", "名字", vocal, instrumental, 44100);
        QCOMPARE(project.schema, 2u);
        QCOMPARE(project.stems_key, std::string("key"));
        QCOMPARE(project.source_name, std::string("名字"));
        QCOMPARE(project.timeline_frames, std::max(vocal, instrumental));
        QCOMPARE(project.source_frames, vocal);
        QCOMPARE(project.instrumental_source_frames, instrumental);
        QCOMPARE(project.rate, 44100u);
        QCOMPARE(project.next_clip_id, 3u);
        // The layout string has the form id@place[source_start,source_end), the same notation as
        // the fixture comments.
        QCOMPARE(layoutOf(project.clips), vocal ? QStringLiteral("1@0[0,%1)").arg(vocal) : QString());
        QCOMPARE(layoutOf(project.instrumental_clips),
                 instrumental ? QStringLiteral("2@0[0,%1)").arg(instrumental) : QString());
        for (const Clip& clip : project.clips)
            QVERIFY(clip.gain_db == 0.0f && clip.fade_in_ms == 0 && clip.fade_out_ms == 0 && !clip.muted);
        QCOMPARE(validationCode(project), code);
    }

    // The single-length form uses one length for the timeline and both sources.
    void makeProjectFromOneLength()
    {
        const EditProject project = makeProject("key", "name", 1000, 48000);
        QCOMPARE(project.timeline_frames, 1000u);
        QCOMPARE(project.source_frames, 1000u);
        QCOMPARE(project.instrumental_source_frames, 1000u);
        QCOMPARE(layoutOf(project.clips), QStringLiteral("1@0[0,1000)"));
        QCOMPARE(layoutOf(project.instrumental_clips), QStringLiteral("2@0[0,1000)"));
        QCOMPARE(project.next_clip_id, 3u);
        QVERIFY(project.validate());

        // With length 0 there are no clips and the next id stays 1, unlike the two-length form,
        // which gives 3 even when one length is 0.
        const EditProject empty = makeProject("key", "name", 0, 48000);
        QVERIFY(empty.clips.empty() && empty.instrumental_clips.empty());
        QCOMPARE(empty.next_clip_id, 1u);
        QCOMPARE(empty.rate, 48000u);
    }

    void validation_data()
    {
        QTest::addColumn<int>("row");
        for (int row = 0; row < int(std::size(kValidationRows)); ++row)
            QTest::newRow(kValidationRows[row].name) << row;
    }
    // Each row's mutation is applied to a fresh base project, so rows cannot affect one another.
    void validation()
    {
        QFETCH(int, row);
        EditProject project = baseProject();
        kValidationRows[row].change(project);
        QCOMPARE(validationCode(project), QString::fromLatin1(kValidationRows[row].code));
    }

    // `validate` overwrites any previous text in the code string rather than appending to it.
    // Called without an argument, it still returns the same result.
    void validateReplacesTheOutParameter()
    {
        EditProject project = baseProject();
        project.rate = 1;
        std::string code = "something long that was there before";
        QVERIFY(!project.validate(&code));
        QCOMPARE(code, std::string("RATE"));
        QVERIFY(!project.validate());
    }

    void equality_data()
    {
        QTest::addColumn<int>("change");
        QTest::addColumn<bool>("equal");
        QTest::newRow("copy") << 0 << true;
        QTest::newRow("muted flag") << 1 << false;
        QTest::newRow("source name") << 2 << false;
        QTest::newRow("negative zero gain") << 3 << true;
        QTest::newRow("clip order") << 4 << false;
        QTest::newRow("next id") << 5 << false;
        QTest::newRow("clip moved between tracks") << 6 << false;
        QTest::newRow("fade-out") << 7 << false;
    }
    // Gains compare as floats, so -0.0 equals 0.0. Clip order, the next id, and which track holds
    // a clip all count toward equality.
    void equality()
    {
        QFETCH(int, change);
        QFETCH(bool, equal);
        const EditProject a = baseProject();
        EditProject b = a;
        switch (change) {
        case 1: b.clips[0].muted = true; break;
        case 2: b.source_name = "Other"; break;
        case 3: b.clips[0].gain_db = -0.0f; break;
        case 4: std::swap(b.clips[0], b.clips[1]); break;
        case 5: ++b.next_clip_id; break;
        case 6: b.instrumental_clips.push_back(b.clips.back()); b.clips.pop_back(); break;
        case 7: b.clips[1].fade_out_ms = 1; break;
        default: break;
        }
        QCOMPARE(a == b, equal);
        QCOMPARE(a != b, !equal);
    }

    // Because NaN never equals NaN as a float, a project holding a NaN gain is unequal even to
    // itself.
    void nanGainNeverEqual()
    {
        EditProject a = baseProject();
        a.clips[0].gain_db = std::nanf("");
        const EditProject b = a;
        QVERIFY(!(a == b));
        QVERIFY(!(a == a));
    }
};

// Builds a main that runs the test class without a GUI application object.
QTEST_GUILESS_MAIN(TestEditProject)
#include "tst_edit_project.moc"
