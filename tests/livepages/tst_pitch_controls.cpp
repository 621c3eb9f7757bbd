/*
 * Tests PitchControls, a widget group whose children are named by the constructor's prefix
 * followed by a fixed suffix such as "PitchScale". The child helper finds widgets by that composed
 * name, and record fills a PitchConfig field by field from positional arguments. The tests push
 * configs in with setValues and read them back with values(). They also count edited signals after
 * programmatic and user changes, and check which rows are visible or enabled for a given prefix
 * and state.
 */
#include "livepages/pitch_controls.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QSpinBox>
#include <QTest>

using quillora::desktop::PitchControls;
using quillora::dsp::PitchConfig;

// Registering PitchConfig as a metatype lets it be a QTest data column and be read with QFETCH.
Q_DECLARE_METATYPE(PitchConfig)

namespace {

template <typename T>
T* child(const PitchControls& controls, const QString& prefix, const char* name)
{
    // findChild searches all descendants by default and returns null when no child has the
    // composed name, so callers that dereference the result assume the name exists.
    return controls.findChild<T*>(prefix + QLatin1String(name));
}

// The arguments are positional and assigned in the same order as the fields below, so swapping two
// ints of the same type would silently set the wrong field.
PitchConfig record(bool enabled, int strength, int retune, int tolerance, int scale, int tonic, bool formants,
                   int transpose, int formant, int mapping, int tonality, int base, int tempo, int window, int hop,
                   bool split)
{
    PitchConfig c;
    c.enabled = enabled;
    c.strength = strength;
    c.retuneMs = retune;
    c.toleranceCents = tolerance;
    c.scale = scale;
    c.tonic = tonic;
    c.preserveFormants = formants;
    c.transposeCents = transpose;
    c.formantCents = formant;
    c.mappingCents = mapping;
    c.tonalityHz = tonality;
    c.formantBaseHz = base;
    c.tempoPercent = tempo;
    c.windowMs = window;
    c.hopDivisor = hop;
    c.splitComputation = split;
    return c;
}

}  // namespace

class TestPitchControls : public QObject {
    Q_OBJECT

private slots:
    void freshGroupReadsTheDefault_data()
    {
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<bool>("fileRows");
        QTest::newRow("sing") << "sing" << false;
        QTest::newRow("chat") << "chat" << false;
        // Only the exact prefix "mix" shows the file rows. The "Mix" and "mixer" rows show that
        // the check is case-sensitive and is not a starts-with test.
        QTest::newRow("mix") << "mix" << true;
        QTest::newRow("Mix") << "Mix" << false;
        QTest::newRow("mixer") << "mixer" << false;
    }

    void freshGroupReadsTheDefault()
    {
        QFETCH(QString, prefix);
        QFETCH(bool, fileRows);
        PitchControls controls(prefix);
        // A fresh group must equal a default-constructed PitchConfig, so the widgets' initial
        // values have to mirror the struct's defaults.
        QCOMPARE(controls.values(), PitchConfig{});
        // The group itself has no object name; only its children carry the prefix.
        QCOMPARE(controls.objectName(), QString());
        for (const char* name : {"PitchEnabled", "PitchScale", "PitchTonic", "PitchStrength", "PitchSpeed",
                                 "PitchAdvanced", "PitchTolerance", "PitchFormants", "PitchTranspose",
                                 "PitchFormantShift", "PitchEngineToggle", "PitchEngine", "PitchMapping",
                                 "PitchTonality", "PitchBase", "PitchWindow", "PitchHop", "PitchSplit", "PitchTempo"})
            QVERIFY2(child<QWidget>(controls, prefix, name), name);
        QCOMPARE(controls.enabledBox(), child<QCheckBox>(controls, prefix, "PitchEnabled"));
        QCOMPARE(controls.strengthSlider(), child<QSlider>(controls, prefix, "PitchStrength"));
        // The default strength of 50 is shown as "50%".
        QCOMPARE(controls.strengthLabel()->text(), QStringLiteral("50%"));

        // Open both sections: the file rows show only for "mix".
        child<QPushButton>(controls, prefix, "PitchAdvanced")->setChecked(true);
        // Both collapsible sections are opened, because isVisibleTo is false for any widget inside
        // a hidden section.
        child<QPushButton>(controls, prefix, "PitchEngineToggle")->setChecked(true);
        QVERIFY(child<QWidget>(controls, prefix, "PitchEngine")->isVisibleTo(&controls));
        QVERIFY(child<QWidget>(controls, prefix, "PitchMapping")->isVisibleTo(&controls));
        // Tempo, window, hop and split are visible only when the row expects file rows; the engine
        // and mapping rows are visible for every prefix.
        QCOMPARE(child<QWidget>(controls, prefix, "PitchTempo")->isVisibleTo(&controls), fileRows);
        QCOMPARE(child<QWidget>(controls, prefix, "PitchWindow")->isVisibleTo(&controls), fileRows);
        QCOMPARE(child<QWidget>(controls, prefix, "PitchHop")->isVisibleTo(&controls), fileRows);
        QCOMPARE(child<QWidget>(controls, prefix, "PitchSplit")->isVisibleTo(&controls), fileRows);
        child<QPushButton>(controls, prefix, "PitchAdvanced")->setChecked(false);
        // Unchecking the advanced toggle hides the tolerance row again.
        QVERIFY(!child<QWidget>(controls, prefix, "PitchTolerance")->isVisibleTo(&controls));
    }

    void setValuesRoundTrips_data()
    {
        QTest::addColumn<PitchConfig>("config");
        QTest::newRow("default") << PitchConfig{};
        // Each row is checked with valid() before use, so these values are ones the config itself
        // accepts.
        QTest::newRow("all low") << record(true, 0, 0, 0, 1, 11, false, -1200, -600, -300, 0, 0, 75, 40, 16, true);
        QTest::newRow("all high") << record(false, 100, 200, 50, 2, 5, true, 1200, 600, 300, 16000, 1000, 150, 120, 64,
                                            false);
        QTest::newRow("mixed") << record(true, 73, 35, 12, 0, 3, true, 250, -100, 75, 2000, 220, 125, 90, 32, true);
    }

    void setValuesRoundTrips()
    {
        QFETCH(PitchConfig, config);
        // This checks the data row first, so a failure here points at the row and not at the
        // controls.
        QVERIFY(config.valid());
        // One prefix has hidden file rows and one shows them, so the hidden rows must still store
        // and return their values.
        for (const QString& prefix : {QStringLiteral("sing"), QStringLiteral("mix")}) {
            PitchControls controls(prefix);
            QSignalSpy edited(&controls, &PitchControls::edited);
            controls.setValues(config);
            QCOMPARE(controls.values(), config);
            // setValues emits no edited signal, even though it changes every widget.
            QCOMPARE(edited.count(), 0);
            QCOMPARE(controls.strengthLabel()->text(), QString::number(config.strength) + QLatin1Char('%'));
            // A user change afterwards is reported again.
            child<QSpinBox>(controls, prefix, "PitchTolerance")->setValue(config.toleranceCents == 0 ? 1 : 0);
            QCOMPARE(edited.count(), 1);
        }
    }

    void unknownHopReadsZero()
    {
        PitchControls controls(QStringLiteral("mix"));
        PitchConfig config;
        // 48 is not one of the hop choices, so values() reports 0, and a config with hop 0 fails
        // valid().
        config.hopDivisor = 48;
        controls.setValues(config);
        QCOMPARE(controls.values().hopDivisor, 0);
        QVERIFY(!controls.values().valid());
    }

    void enabledGovernsTheBasicControls()
    {
        PitchControls controls(QStringLiteral("sing"));
        QSignalSpy edited(&controls, &PitchControls::edited);
        const QString p = QStringLiteral("sing");
        const char* governed[] = {"PitchScale", "PitchTonic", "PitchStrength", "PitchSpeed"};
        const char* free[] = {"PitchTolerance", "PitchFormants", "PitchTranspose", "PitchFormantShift", "PitchMapping",
                              "PitchTonality", "PitchBase", "PitchTempo", "PitchWindow", "PitchHop", "PitchSplit",
                              "PitchAdvanced", "PitchEngineToggle"};
        // With the default config, the four basic controls are disabled while every other control,
        // including both section toggles, stays enabled.
        for (const char* name : governed)
            QVERIFY2(!child<QWidget>(controls, p, name)->isEnabled(), name);
        for (const char* name : free)
            QVERIFY2(child<QWidget>(controls, p, name)->isEnabled(), name);

        // Edits to controls that are not governed by the checkbox still emit edited while the
        // group is off: one signal each, two in total.
        child<QSpinBox>(controls, p, "PitchMapping")->setValue(50);
        child<QCheckBox>(controls, p, "PitchFormants")->setChecked(false);
        QCOMPARE(edited.count(), 2);

        // Toggling the enabled checkbox is itself an edit (count 3) and enables the four governed
        // controls.
        child<QCheckBox>(controls, p, "PitchEnabled")->setChecked(true);
        QCOMPARE(edited.count(), 3);
        for (const char* name : governed)
            QVERIFY2(child<QWidget>(controls, p, name)->isEnabled(), name);
    }

    void chromaticHidesTheTonic()
    {
        PitchControls controls(QStringLiteral("chat"));
        auto* scale = child<QComboBox>(controls, QStringLiteral("chat"), "PitchScale");
        auto* tonic = child<QComboBox>(controls, QStringLiteral("chat"), "PitchTonic");
        QVERIFY(!tonic->isVisibleTo(&controls));
        // Scale index 0 hides the tonic, and indexes 1 and 2 show it.
        scale->setCurrentIndex(1);
        QVERIFY(tonic->isVisibleTo(&controls));
        tonic->setCurrentIndex(9);
        scale->setCurrentIndex(0);
        QVERIFY(!tonic->isVisibleTo(&controls));
        scale->setCurrentIndex(2);
        QVERIFY(tonic->isVisibleTo(&controls));
        // The chosen tonic (index 9) survives being hidden and shown again.
        QCOMPARE(tonic->currentIndex(), 9);
        QCOMPARE(tonic->itemText(1), QStringLiteral("C♯ / D♭"));
    }

    void specialTextsAtZero()
    {
        PitchControls controls(QStringLiteral("mix"));
        PitchConfig config;
        // Only retuneMs is set. Tonality and base keep their defaults, and a QSpinBox shows its
        // special text only at its minimum, so those defaults must sit at the minimum.
        config.retuneMs = 0;
        controls.setValues(config);
        const QString p = QStringLiteral("mix");
        QCOMPARE(child<QSpinBox>(controls, p, "PitchSpeed")->text(), QStringLiteral("0 ms · 硬吸附"));
        QCOMPARE(child<QSpinBox>(controls, p, "PitchTonality")->text(), QStringLiteral("关闭 / 映射默认2kHz"));
        QCOMPARE(child<QSpinBox>(controls, p, "PitchBase")->text(), QStringLiteral("跟随检测"));
        QCOMPARE(child<QSpinBox>(controls, p, "PitchTranspose")->suffix(), QStringLiteral(" 音分"));
        QCOMPARE(child<QSpinBox>(controls, p, "PitchTranspose")->singleStep(), 100);
        // The default hop divisor selects the "32" entry of the hop combo box.
        QCOMPARE(child<QComboBox>(controls, p, "PitchHop")->currentText(), QStringLiteral("32 倍"));
        QCOMPARE(child<QSpinBox>(controls, p, "PitchTempo")->suffix(), QStringLiteral("%"));
    }

    void sliderDragEmitsPerValueAndOnRelease()
    {
        PitchControls controls(QStringLiteral("sing"));
        // Strength is one of the governed controls, so the group is enabled first. The spy is
        // created afterwards so that this toggle's edited signal is not counted.
        controls.enabledBox()->setChecked(true);
        QSignalSpy edited(&controls, &PitchControls::edited);
        QSlider* slider = controls.strengthSlider();
        QVERIFY(slider->isEnabled());
        // setSliderDown simulates a held drag without mouse events. Each value from 51 to 55 emits
        // edited (5), and the release emits one more (6).
        slider->setSliderDown(true);
        for (int v = 51; v <= 55; ++v)
            slider->setValue(v);
        QCOMPARE(edited.count(), 5);
        slider->setSliderDown(false);
        QCOMPARE(edited.count(), 6);
        QCOMPARE(controls.strengthLabel()->text(), QStringLiteral("55%"));
        QCOMPARE(controls.values().strength, 55);
    }
};

QTEST_MAIN(TestPitchControls)
#include "tst_pitch_controls.moc"
