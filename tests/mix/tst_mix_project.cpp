/*
 * Tests for the mix project model. makeProject is checked for copying its paths and rate and for
 * filling defaults: schema version 1, separated set, and no stages. validate is checked for its
 * ranges and for checking fields in a fixed order. It reports only the first failing code through
 * an optional out pointer and leaves that string alone when the project is valid. Copies of a
 * project are checked to be independent of the original.
 */
#include "mix/mix_project.h"

#include <QTest>

#include <cmath>
#include <limits>

using namespace quillora::mix;

namespace {

// NaN and infinity are fed to the range checks, and every row that uses them expects a failure.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Base for the other helpers: it sets the kind and marks the stage enabled and active, so each
// caller overrides only the field under test.
StageParams stage(std::int32_t kind)
{
    StageParams params;
    params.kind = kind;
    params.enabled = true;
    params.active = true;
    return params;
}

// The "disabled strength 1.5" row uses enabled false and still expects PITCH_STRENGTH, so validate
// checks strength whatever the enabled flag says.
StageParams correction(float strength, bool enabled = true)
{
    StageParams params = stage(kPitchCorrectStage);
    params.strength = strength;
    params.enabled = enabled;
    return params;
}

StageParams reverb(float wet, float decay, float predelay)
{
    StageParams params = stage(kReverbStage);
    params.reverbWet = wet;
    params.reverbDecay = decay;
    params.reverbPredelay = predelay;
    return params;
}

// The default divisor 32 is what the "pitch default" row expects to pass, while 48 fails with
// PITCH_CONFIG.
StageParams pitchStage(std::int32_t hopDivisor = 32)
{
    StageParams params = stage(kPitchStage);
    params.pitch.hopDivisor = hopDivisor;
    return params;
}

}  // namespace

// Lets MixProject be used as a QTest data column and read back with QFETCH.
Q_DECLARE_METATYPE(quillora::mix::MixProject)

class TestMixProject : public QObject {
    Q_OBJECT

private slots:
    void makeProjectTakesOverPaths()
    {
        // The paths use non-ASCII characters to show they are kept byte for byte.
        std::string vocal = "/songs/一首歌/vocal.wav";
        std::string instrumental = "/songs/一首歌/instrumental.wav";
        const MixProject project = makeProject(vocal, instrumental, 48000);
        QCOMPARE(project.schemaVersion, 1u);
        QCOMPARE(project.vocal, vocal);
        QCOMPARE(project.instrumental, instrumental);
        QCOMPARE(project.rate, 48000u);
        QVERIFY(project.separated);
        QVERIFY(project.stages.empty());
        QVERIFY(project.validate(nullptr));
    }

    // The rows pin the accepted ranges and the order of checks: schema version, then rate, then
    // stages in list order, and within a reverb stage wet, then decay, then predelay. For example
    // wet 0.5, decay 31 and predelay 600 has two bad fields but reports REVERB_DECAY.
    void validateInOrder_data()
    {
        QTest::addColumn<MixProject>("project");
        QTest::addColumn<QString>("code");  // empty: valid

        const MixProject base = makeProject("v.wav", "i.wav", 44100);
        // Each row starts from its own copy of base, so one row's change never leaks into the
        // next.
        auto with = [&](auto change) {
            MixProject project = base;
            change(project);
            return project;
        };
        QTest::newRow("no stages") << base << "";
        QTest::newRow("rate 8000") << with([](MixProject& p) { p.rate = 8000; }) << "";
        QTest::newRow("rate 192000") << with([](MixProject& p) { p.rate = 192000; }) << "";
        // The rates 8000 and 192000 pass, so both bounds are inclusive, and one step outside
        // either bound fails.
        QTest::newRow("rate 7999") << with([](MixProject& p) { p.rate = 7999; }) << "RATE";
        QTest::newRow("rate 192001") << with([](MixProject& p) { p.rate = 192001; }) << "RATE";
        // Both the schema and the rate are wrong here, and the schema code must be the one
        // reported.
        QTest::newRow("schema 0 before rate") << with([](MixProject& p) { p.schemaVersion = 0; p.rate = 1; }) << "SCHEMA_VERSION";
        QTest::newRow("schema 2") << with([](MixProject& p) { p.schemaVersion = 2; }) << "SCHEMA_VERSION";
        QTest::newRow("rate before stages")
            << with([](MixProject& p) { p.rate = 0; p.stages = {correction(2.0f)}; }) << "RATE";

        QTest::newRow("strength 0 and 1")
            << with([](MixProject& p) { p.stages = {correction(0.0f), correction(1.0f)}; }) << "";
        QTest::newRow("disabled strength 1.5")
            << with([](MixProject& p) { p.stages = {correction(1.5f, false)}; }) << "PITCH_STRENGTH";
        QTest::newRow("strength -0.1") << with([](MixProject& p) { p.stages = {correction(-0.1f)}; }) << "PITCH_STRENGTH";
        QTest::newRow("strength NaN") << with([](MixProject& p) { p.stages = {correction(kNaN)}; }) << "PITCH_STRENGTH";
        QTest::newRow("strength inf") << with([](MixProject& p) { p.stages = {correction(kInf)}; }) << "PITCH_STRENGTH";

        QTest::newRow("pitch default") << with([](MixProject& p) { p.stages = {pitchStage()}; }) << "";
        QTest::newRow("pitch hop 48") << with([](MixProject& p) { p.stages = {pitchStage(48)}; }) << "PITCH_CONFIG";
        // Only the fields that belong to the stage's own kind are checked, so a strength of 7 and
        // a NaN reverbWet on a pitch stage still pass.
        QTest::newRow("pitch stage strength unchecked")
            << with([](MixProject& p) { p.stages = {pitchStage()}; p.stages[0].strength = 7.0f; p.stages[0].reverbWet = kNaN; })
            << "";

        QTest::newRow("reverb bounds") << with([](MixProject& p) { p.stages = {reverb(0, 0, 0), reverb(1, 30, 500)}; }) << "";
        QTest::newRow("reverb decay first failing field")
            << with([](MixProject& p) { p.stages = {reverb(0.5f, 31.0f, 600.0f)}; }) << "REVERB_DECAY";
        QTest::newRow("reverb wet NaN") << with([](MixProject& p) { p.stages = {reverb(kNaN, 31.0f, 600.0f)}; }) << "REVERB_WET";
        QTest::newRow("reverb wet 1.01") << with([](MixProject& p) { p.stages = {reverb(1.01f, 1, 0)}; }) << "REVERB_WET";
        QTest::newRow("reverb decay inf") << with([](MixProject& p) { p.stages = {reverb(0.5f, kInf, 0)}; }) << "REVERB_DECAY";
        QTest::newRow("reverb predelay 500.5") << with([](MixProject& p) { p.stages = {reverb(0.5f, 1, 500.5f)}; }) << "REVERB_PREDELAY";
        QTest::newRow("reverb predelay -1") << with([](MixProject& p) { p.stages = {reverb(0.5f, 1, -1)}; }) << "REVERB_PREDELAY";
        QTest::newRow("reverb fields of kind 0 unchecked")
            << with([](MixProject& p) { p.stages = {correction(0.5f)}; p.stages[0].reverbDecay = 99; }) << "";

        // validate does not reject kind 3 or look at its NaN strength, although makeStage throws
        // for that kind.
        QTest::newRow("kind 3 passes") << with([](MixProject& p) { p.stages = {stage(3)}; p.stages[0].strength = kNaN; }) << "";
        // The first stage's wet of 2 is reported before the second stage's strength of 2.
        QTest::newRow("stages in list order")
            << with([](MixProject& p) { p.stages = {reverb(2, 1, 0), correction(2)}; }) << "REVERB_WET";
        QTest::newRow("later stage fails")
            << with([](MixProject& p) { p.stages = {pitchStage(), reverb(0.3f, 1, 0), correction(2)}; }) << "PITCH_STRENGTH";
    }
    void validateInOrder()
    {
        QFETCH(MixProject, project);
        QFETCH(QString, code);
        // The result starts as "untouched" to prove that validate writes the code only on failure.
        // The nullptr call must then give the same verdict.
        std::string result = "untouched";
        const bool ok = project.validate(&result);
        QCOMPARE(ok, code.isEmpty());
        QCOMPARE(QString::fromStdString(result), code.isEmpty() ? QStringLiteral("untouched") : code);
        QCOMPARE(project.validate(nullptr), ok);
    }

    // Changing a stage field or a path in the copy must leave the original as it was.
    void copiesAreDeep()
    {
        MixProject project = makeProject("a", "b", 44100);
        project.stages = {reverb(0.2f, 1, 0)};
        MixProject copy = project;
        copy.stages[0].reverbWet = 0.9f;
        copy.vocal.append("-copy");
        QCOMPARE(project.stages[0].reverbWet, 0.2f);
        QCOMPARE(project.vocal, std::string("a"));
    }
};

QTEST_GUILESS_MAIN(TestMixProject)
#include "tst_mix_project.moc"
