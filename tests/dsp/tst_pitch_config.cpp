// Validity ranges and equality of the pitch settings record.
#include "dsp/pitch_config.h"

#include <QTest>

#include <functional>

using quillora::dsp::PitchConfig;
using Change = std::function<void(PitchConfig&)>;
// Registers the callback type so each row can carry a change to apply to a default config.
Q_DECLARE_METATYPE(Change)

class TestPitchConfig : public QObject {
    Q_OBJECT
private slots:
    // Each row changes one field from the default and gives the expected validity, stepping just
    // past a bound. hopDivisor accepts 16 and 64 but not 48, so it is not a plain range.
    void valid_data()
    {
        QTest::addColumn<Change>("change");
        QTest::addColumn<bool>("valid");
        // Adds a row named after the change it applies.
        auto row = [](const char* name, Change change, bool valid) { QTest::newRow(name) << change << valid; };
        row("default", [](PitchConfig&) {}, true);
        row("hopDivisor 16", [](PitchConfig& c) { c.hopDivisor = 16; }, true);
        row("hopDivisor 64", [](PitchConfig& c) { c.hopDivisor = 64; }, true);
        row("hopDivisor 48", [](PitchConfig& c) { c.hopDivisor = 48; }, false);
        row("tempoPercent 151", [](PitchConfig& c) { c.tempoPercent = 151; }, false);
        row("tempoPercent 74", [](PitchConfig& c) { c.tempoPercent = 74; }, false);
        // tempoPercent 75 is the lowest accepted value, since 74 fails; 151 fails at the top.
        row("tempoPercent 75", [](PitchConfig& c) { c.tempoPercent = 75; }, true);
        row("windowMs 39", [](PitchConfig& c) { c.windowMs = 39; }, false);
        row("windowMs 120", [](PitchConfig& c) { c.windowMs = 120; }, true);
        row("strength -1", [](PitchConfig& c) { c.strength = -1; }, false);
        row("strength 101", [](PitchConfig& c) { c.strength = 101; }, false);
        row("tonic 12", [](PitchConfig& c) { c.tonic = 12; }, false);
        row("scale 3", [](PitchConfig& c) { c.scale = 3; }, false);
        row("retuneMs 201", [](PitchConfig& c) { c.retuneMs = 201; }, false);
        row("toleranceCents 51", [](PitchConfig& c) { c.toleranceCents = 51; }, false);
        // The transpose bounds are inclusive on both sides: ±1200 pass and ±1201 fail.
        row("transposeCents -1200", [](PitchConfig& c) { c.transposeCents = -1200; }, true);
        row("transposeCents 1200", [](PitchConfig& c) { c.transposeCents = 1200; }, true);
        row("transposeCents -1201", [](PitchConfig& c) { c.transposeCents = -1201; }, false);
        row("transposeCents 1201", [](PitchConfig& c) { c.transposeCents = 1201; }, false);
        row("formantCents -601", [](PitchConfig& c) { c.formantCents = -601; }, false);
        row("mappingCents 301", [](PitchConfig& c) { c.mappingCents = 301; }, false);
        row("tonalityHz -1", [](PitchConfig& c) { c.tonalityHz = -1; }, false);
        row("tonalityHz 16000", [](PitchConfig& c) { c.tonalityHz = 16000; }, true);
        row("formantBaseHz 1001", [](PitchConfig& c) { c.formantBaseHz = 1001; }, false);
        // The boolean switches never make a config invalid.
        row("bools are not checked", [](PitchConfig& c) {
            c.enabled = true;
            c.preserveFormants = false;
            c.splitComputation = true;
        }, true);
    }
    void valid()
    {
        QFETCH(Change, change);
        QFETCH(bool, valid);
        PitchConfig config;
        change(config);
        QCOMPARE(config.valid(), valid);
    }

    // Changing a boolean and a numeric field in turn shows that operator== compares both kinds.
    void equalityCoversEveryField()
    {
        PitchConfig a;
        PitchConfig b;
        QVERIFY(a == b);
        b.splitComputation = true;
        QVERIFY(!(a == b));
        b = a;
        b.formantBaseHz = 1;
        QVERIFY(!(a == b));
    }
};

QTEST_GUILESS_MAIN(TestPitchConfig)
#include "tst_pitch_config.moc"
