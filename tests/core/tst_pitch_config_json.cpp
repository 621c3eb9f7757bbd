/*
 * Tests the JSON form of PitchConfig. pitchJson writes all 16 fields, and readPitchJson fills a
 * config back, returning false when it refuses the input. Seven keys are required and the rest are
 * optional; a missing optional key restores that field's default instead of keeping what the
 * target held. Reading checks each value's JSON type and accepts whole numbers written as
 * fractions. It then applies a coarse range test, the sieve, before the config's own valid()
 * check, so a value can pass the first and fail the second.
 */
#include "core/pitch_config_json.h"

#include <QJsonDocument>
#include <QTest>

using quillora::desktop::pitchJson;
using quillora::desktop::readPitchJson;
using quillora::dsp::PitchConfig;

// Lets PitchConfig be a QTest data column.
Q_DECLARE_METATYPE(PitchConfig)

namespace {

// Returns an empty object when the text does not parse as a JSON object.
QJsonObject parse(const char* json)
{
    return QJsonDocument::fromJson(json).object();
}

// The seven required keys with valid values.
QJsonObject requiredOnly()
{
    // Every refusal and sieve row starts from this object and changes one key.
    return parse(R"({"enabled": true, "strength": 70, "retuneMs": 20, "toleranceCents": 5,
                     "scale": 1, "tonic": 9, "preserveFormants": false})");
}

}  // namespace

class TestPitchConfigJson : public QObject {
    Q_OBJECT

private slots:
    void roundTrip_data()
    {
        QTest::addColumn<PitchConfig>("config");
        QTest::newRow("default") << PitchConfig{};

        // Holds each ranged field at the lowest value valid() accepts, as the QVERIFY in roundTrip
        // requires.
        PitchConfig low;
        low.strength = 0;
        low.retuneMs = 0;
        low.toleranceCents = 0;
        low.transposeCents = -1200;
        low.formantCents = -600;
        low.mappingCents = -300;
        low.tempoPercent = 75;
        low.windowMs = 40;
        low.hopDivisor = 16;
        low.preserveFormants = false;
        QTest::newRow("lower ends") << low;

        PitchConfig high;
        high.enabled = true;
        high.strength = 100;
        high.retuneMs = 200;
        high.toleranceCents = 50;
        high.scale = 2;
        high.tonic = 11;
        high.transposeCents = 1200;
        high.formantCents = 600;
        high.mappingCents = 300;
        high.tonalityHz = 16000;
        high.formantBaseHz = 1000;
        high.tempoPercent = 150;
        high.windowMs = 120;
        high.hopDivisor = 64;
        high.splitComputation = true;
        QTest::newRow("upper ends") << high;
    }

    void roundTrip()
    {
        QFETCH(PitchConfig, config);
        QVERIFY(config.valid());
        const QJsonObject object = pitchJson(config);
        QCOMPARE(object.size(), 16);
        // Through the text form, as the settings file stores it.
        const QJsonObject reread = QJsonDocument::fromJson(QJsonDocument(object).toJson()).object();
        PitchConfig read;
        read.strength = 1;   // make sure every field is overwritten
        read.hopDivisor = 64;
        QVERIFY(readPitchJson(reread, read));
        QCOMPARE(read, config);
    }

    void requiredKeysGiveDefaults()
    {
        PitchConfig read;
        // Optional fields set away from their defaults must come back as defaults when their keys
        // are absent.
        read.transposeCents = 300;
        read.tempoPercent = 80;
        read.splitComputation = true;
        QVERIFY(readPitchJson(requiredOnly(), read));

        PitchConfig expected;
        expected.enabled = true;
        expected.strength = 70;
        expected.retuneMs = 20;
        expected.toleranceCents = 5;
        expected.scale = 1;
        expected.tonic = 9;
        expected.preserveFormants = false;
        QCOMPARE(read, expected);
    }

    void wholeNumberWrittenAsFraction()
    {
        QJsonObject object = requiredOnly();
        // 50.0 and 100.0 are whole numbers stored as doubles and must read as the ints 50 and 100.
        object.insert("strength", 50.0);
        object.insert("windowMs", 100.0);
        PitchConfig read;
        QVERIFY(readPitchJson(object, read));
        QCOMPARE(read.strength, 50);
        QCOMPARE(read.windowMs, 100);
    }

    void refused_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonValue>("value");   // undefined removes the key

        // Fractions, strings, null, wrong types, missing required keys and out-of-range numbers
        // must all be refused.
        QTest::newRow("strength fraction") << "strength" << QJsonValue(50.5);
        QTest::newRow("strength string") << "strength" << QJsonValue("50");
        QTest::newRow("strength null") << "strength" << QJsonValue();
        QTest::newRow("strength missing") << "strength" << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("strength negative") << "strength" << QJsonValue(-1);
        // 10001 fails the sieve, while 101 passes the sieve and fails valid(), so both stages are
        // covered.
        QTest::newRow("strength beyond sieve") << "strength" << QJsonValue(10001);
        QTest::newRow("strength beyond valid") << "strength" << QJsonValue(101);
        QTest::newRow("retuneMs bool") << "retuneMs" << QJsonValue(true);
        QTest::newRow("tonic 12") << "tonic" << QJsonValue(12);
        QTest::newRow("scale 3") << "scale" << QJsonValue(3);
        QTest::newRow("enabled missing") << "enabled" << QJsonValue(QJsonValue::Undefined);
        // Booleans must be JSON true or false; 1 and the string "true" do not count.
        QTest::newRow("enabled as 1") << "enabled" << QJsonValue(1);
        QTest::newRow("enabled as string") << "enabled" << QJsonValue("true");
        QTest::newRow("preserveFormants missing") << "preserveFormants" << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("preserveFormants as 0") << "preserveFormants" << QJsonValue(0);
        QTest::newRow("splitComputation as 1") << "splitComputation" << QJsonValue(1);
        // An optional key that is present must still have the right type: null is not treated as
        // absent.
        QTest::newRow("splitComputation null") << "splitComputation" << QJsonValue();
        QTest::newRow("transposeCents below sieve") << "transposeCents" << QJsonValue(-1201);
        QTest::newRow("transposeCents string") << "transposeCents" << QJsonValue("0");
        QTest::newRow("transposeCents null") << "transposeCents" << QJsonValue();
        QTest::newRow("formantCents fraction") << "formantCents" << QJsonValue(-99.5);
        QTest::newRow("formantCents beyond valid") << "formantCents" << QJsonValue(-700);
        QTest::newRow("mappingCents beyond valid") << "mappingCents" << QJsonValue(301);
        QTest::newRow("tonalityHz beyond sieve") << "tonalityHz" << QJsonValue(16001);
        QTest::newRow("formantBaseHz negative") << "formantBaseHz" << QJsonValue(-1);
        QTest::newRow("tempoPercent 74") << "tempoPercent" << QJsonValue(74);
        QTest::newRow("windowMs 121") << "windowMs" << QJsonValue(121);
        QTest::newRow("hopDivisor 48") << "hopDivisor" << QJsonValue(48);
        // 1e30 lies far outside int range and must be refused rather than converted.
        QTest::newRow("hopDivisor huge") << "hopDivisor" << QJsonValue(1e30);
    }

    void refused()
    {
        QFETCH(QString, key);
        QFETCH(QJsonValue, value);
        QJsonObject object = requiredOnly();
        if (value.isUndefined())
            object.remove(key);
        else
            object.insert(key, value);
        PitchConfig read;
        QVERIFY(!readPitchJson(object, read));
    }

    void sieveEdgeGoesOnToValidity_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("value");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("transpose -1200 valid") << "transposeCents" << -1200 << true;
        // -1200 passes the sieve but lies outside the valid range of formantCents, which roundTrip
        // shows ending at -600.
        QTest::newRow("formant -1200 passes sieve, fails valid") << "formantCents" << -1200 << false;
        QTest::newRow("tonality 16000 valid") << "tonalityHz" << 16000 << true;
    }

    void sieveEdgeGoesOnToValidity()
    {
        QFETCH(QString, key);
        QFETCH(int, value);
        QFETCH(bool, accepted);
        QJsonObject object = requiredOnly();
        object.insert(key, value);
        PitchConfig read;
        QCOMPARE(readPitchJson(object, read), accepted);
    }

    // An absent splitComputation resets the field to false even when the target held true.
    void missingSplitComputationIsFalse()
    {
        PitchConfig read;
        read.splitComputation = true;
        QVERIFY(readPitchJson(requiredOnly(), read));
        QVERIFY(!read.splitComputation);
    }
};

QTEST_GUILESS_MAIN(TestPitchConfigJson)
#include "tst_pitch_config_json.moc"
