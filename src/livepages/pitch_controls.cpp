/*
 * Builds the editor for one pitch correction record: an on/off box, a basic section for scale,
 * tonic, strength and speed, and a collapsible advanced section that holds a nested collapsible
 * engine section. values() copies every widget into a dsp::PitchConfig and setValues() copies one
 * back. The value-change signal of each control runs changed(), which keeps the basic controls'
 * enabled state and the tonic's visibility in step with the other widgets and emits edited().
 * While setValues() runs, m_updating suppresses that emission. Object names carry the prefix, and
 * tooltips come from retouchParameterTip keyed by the unprefixed name.
 */
#include "livepages/pitch_controls.h"

#include "livepages/retouch_help.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>

namespace quillora::desktop {
namespace {

QFormLayout* formOf(QWidget* widget)
{
    // Zero margins let the nested sections line up with the outer layout.
    auto* form = new QFormLayout(widget);
    form->setContentsMargins(0, 0, 0, 0);
    return form;
}

QGridLayout* gridOf(QWidget* widget)
{
    // Columns run label, box, label, box; only the box columns 1 and 3 stretch, so the spin boxes
    // take the extra width.
    auto* grid = new QGridLayout(widget);
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(3, 1);
    return grid;
}

}  // namespace

PitchControls::PitchControls(const QString& prefix, QWidget* parent)
    : QWidget(parent)
{
    // For example the prefix "mix" and "PitchScale" give "mixPitchScale".
    const auto name = [&prefix](const char* fixed) { return prefix + QLatin1String(fixed); };
    // The tooltip lookup uses the fixed name without the prefix, so every group shares the same
    // tips; toggles and the engine container pass tip = false.
    const auto named = [&name](QWidget* widget, const char* fixed, bool tip = true) {
        widget->setObjectName(name(fixed));
        if (tip)
            widget->setToolTip(retouchParameterTip(fixed));
    };
    // Decides only the visibility of the file-processing and tempo rows; those widgets are created
    // and read by values() for every prefix.
    const bool fileRows = prefix == QLatin1String("mix");

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    m_enabled = new QCheckBox(QStringLiteral("音准修正"), this);
    named(m_enabled, "PitchEnabled");
    layout->addWidget(m_enabled);

    // Basic section: scale and tonic, strength, speed.
    m_basic = new QWidget(this);
    m_basic->setObjectName(name("PitchBasic"));
    QFormLayout* basic = formOf(m_basic);
    m_scale = new QComboBox(m_basic);
    named(m_scale, "PitchScale");
    // The item index is stored as config.scale, so this order is the mapping; index 0 (chromatic)
    // also hides the tonic in changed().
    m_scale->addItems({QStringLiteral("半音阶（最近半音）"), QStringLiteral("大调"), QStringLiteral("小调")});
    m_tonic = new QComboBox(m_basic);
    named(m_tonic, "PitchTonic");
    // The index 0–11 is stored as config.tonic and counts semitones above C in this list order.
    m_tonic->addItems({QStringLiteral("C"), QStringLiteral("C♯ / D♭"), QStringLiteral("D"), QStringLiteral("D♯ / E♭"),
                       QStringLiteral("E"), QStringLiteral("F"), QStringLiteral("F♯ / G♭"), QStringLiteral("G"),
                       QStringLiteral("G♯ / A♭"), QStringLiteral("A"), QStringLiteral("A♯ / B♭"), QStringLiteral("B")});
    auto* scaleRow = new QHBoxLayout;
    scaleRow->addWidget(m_scale);
    scaleRow->addWidget(m_tonic);
    basic->addRow(QStringLiteral("音阶 / 主音"), scaleRow);

    m_strength = new QSlider(Qt::Horizontal, m_basic);
    named(m_strength, "PitchStrength");
    m_strength->setRange(0, 100);
    m_strength->setValue(50);
    // The text must match the slider's initial 50; afterwards the valueChanged handler keeps them
    // in step.
    m_strengthLabel = new QLabel(QStringLiteral("50%"), m_basic);
    m_strengthLabel->setObjectName(name("PitchStrengthValue"));
    auto* strengthRow = new QHBoxLayout;
    strengthRow->addWidget(m_strength, 1);
    strengthRow->addWidget(m_strengthLabel);
    basic->addRow(QStringLiteral("修正力度"), strengthRow);

    m_speed = new QSpinBox(m_basic);
    named(m_speed, "PitchSpeed");
    m_speed->setRange(0, 200);
    m_speed->setValue(80);
    m_speed->setSuffix(QStringLiteral(" ms"));
    // Shown in place of "0 ms" when the box sits at its minimum.
    m_speed->setSpecialValueText(QStringLiteral("0 ms · 硬吸附"));
    basic->addRow(QStringLiteral("修正速度"), m_speed);
    layout->addWidget(m_basic);

    auto* advancedToggle = new QPushButton(QStringLiteral("高级设置 · 音色与处理"), this);
    named(advancedToggle, "PitchAdvanced", false);
    advancedToggle->setCheckable(true);
    layout->addWidget(advancedToggle);

    auto* advanced = new QWidget(this);
    advanced->setObjectName(name("PitchAdvancedSection"));
    // Hidden until the advanced toggle is checked; that toggle starts unchecked, so the two agree.
    advanced->hide();
    QFormLayout* advancedForm = formOf(advanced);
    m_tolerance = new QSpinBox(advanced);
    named(m_tolerance, "PitchTolerance");
    m_tolerance->setRange(0, 50);
    m_tolerance->setValue(10);
    m_tolerance->setSuffix(QStringLiteral(" 音分"));
    advancedForm->addRow(QStringLiteral("允许偏差"), m_tolerance);
    m_formants = new QCheckBox(QStringLiteral("保留音色（共振峰保护）"), advanced);
    named(m_formants, "PitchFormants");
    m_formants->setChecked(true);
    advancedForm->addRow(m_formants);

    // Spin boxes of a grid: the n-th goes to row n / 2, two per row.
    const auto gridSpin = [this, &named](QGridLayout* grid, QWidget* owner, int n, const char* fixed,
                                         const QString& label, int minimum, int maximum, int step,
                                         const QString& suffix) {
        auto* box = new QSpinBox(owner);
        named(box, fixed);
        box->setRange(minimum, maximum);
        box->setSingleStep(step);
        // Starts at 0 whatever the range; for the tonality and base boxes 0 is the minimum, so
        // their special text shows first.
        box->setValue(0);
        box->setSuffix(suffix);
        auto* text = new QLabel(label, owner);
        text->setBuddy(box);
        // Column is 2 * (n % 2): n = 2 lands at row 1, label in column 0 and box in column 1.
        grid->addWidget(text, n / 2, 2 * (n % 2));
        grid->addWidget(box, n / 2, 2 * (n % 2) + 1);
        // Connected here, so these five boxes are not repeated in the connection loops below.
        connect(box, &QSpinBox::valueChanged, this, &PitchControls::changed);
        return box;
    };
    auto* gridAHolder = new QWidget(advanced);
    gridAHolder->setObjectName(name("PitchVoiceShift"));
    QGridLayout* gridA = gridOf(gridAHolder);
    // Only grid A loses its margins and gets 12 px spacing; grid B keeps the layout defaults.
    gridA->setContentsMargins(0, 0, 0, 0);
    gridA->setHorizontalSpacing(12);
    const QString cents = QStringLiteral(" 音分");
    // ±1200 cents is one octave either way, and the step of 100 cents is one semitone.
    m_transpose = gridSpin(gridA, gridAHolder, 0, "PitchTranspose", QStringLiteral("人声升降调"), -1200, 1200, 100, cents);
    m_formantShift = gridSpin(gridA, gridAHolder, 1, "PitchFormantShift", QStringLiteral("共振峰偏移"), -600, 600, 25, cents);
    advancedForm->addRow(gridAHolder);

    auto* engineToggle = new QPushButton(QStringLiteral("实验与引擎设置"), advanced);
    named(engineToggle, "PitchEngineToggle", false);
    engineToggle->setCheckable(true);
    advancedForm->addRow(engineToggle);

    auto* engine = new QWidget(advanced);
    // Gets the prefixed object name but no tooltip.
    named(engine, "PitchEngine", false);
    engine->hide();
    QFormLayout* engineForm = formOf(engine);
    auto* gridBHolder = new QWidget(engine);
    gridBHolder->setObjectName(name("PitchEngineGrid"));
    QGridLayout* gridB = gridOf(gridBHolder);
    m_mapping = gridSpin(gridB, gridBHolder, 0, "PitchMapping", QStringLiteral("高频映射（实验）"), -300, 300, 25, cents);
    m_tonality = gridSpin(gridB, gridBHolder, 1, "PitchTonality", QStringLiteral("音调保持分界"), 0, 16000, 500,
                          QStringLiteral(" Hz"));
    // Shown when the box is at 0.
    m_tonality->setSpecialValueText(QStringLiteral("关闭 / 映射默认2kHz"));
    m_base = gridSpin(gridB, gridBHolder, 2, "PitchBase", QStringLiteral("共振峰分析基频"), 0, 1000, 1, QStringLiteral(" Hz"));
    m_base->setSpecialValueText(QStringLiteral("跟随检测"));
    engineForm->addRow(gridBHolder);

    auto* fileProcessing = new QWidget(engine);
    fileProcessing->setObjectName(name("PitchFileProcessing"));
    QFormLayout* fileForm = formOf(fileProcessing);
    m_window = new QSpinBox(fileProcessing);
    named(m_window, "PitchWindow");
    m_window->setRange(40, 120);
    m_window->setValue(80);
    m_window->setSingleStep(10);
    m_window->setSuffix(QStringLiteral(" ms"));
    fileForm->addRow(QStringLiteral("分析窗口"), m_window);
    m_hop = new QComboBox(fileProcessing);
    named(m_hop, "PitchHop");
    // The divisor rides as unsigned item data; values() reads it back with toUInt and setValues()
    // searches with an unsigned value, so the types match.
    for (const unsigned divisor : {16u, 32u, 64u})
        m_hop->addItem(QString::number(divisor) + QStringLiteral(" 倍"), divisor);
    // Index 1 makes 32 the default.
    m_hop->setCurrentIndex(1);
    fileForm->addRow(QStringLiteral("重叠倍数"), m_hop);
    m_split = new QCheckBox(QStringLiteral("分摊 FFT 计算（增加处理延迟）"), fileProcessing);
    named(m_split, "PitchSplit");
    fileForm->addRow(m_split);
    // Hidden outside the "mix" group, but its values still go into values() and setValues().
    fileProcessing->setVisible(fileRows);
    engineForm->addRow(fileProcessing);
    advancedForm->addRow(engine);

    auto* tempoRow = new QWidget(advanced);
    tempoRow->setObjectName(name("PitchTempoRow"));
    QFormLayout* tempoForm = formOf(tempoRow);
    m_tempo = new QSpinBox(tempoRow);
    named(m_tempo, "PitchTempo");
    m_tempo->setRange(75, 150);
    m_tempo->setValue(100);
    m_tempo->setSuffix(QStringLiteral("%"));
    tempoForm->addRow(QStringLiteral("歌曲速度"), m_tempo);
    tempoRow->setVisible(fileRows);
    advancedForm->addRow(tempoRow);
    layout->addWidget(advanced);

    // The toggles drive visibility directly, with no state kept in this class.
    connect(advancedToggle, &QPushButton::toggled, advanced, &QWidget::setVisible);
    connect(engineToggle, &QPushButton::toggled, engine, &QWidget::setVisible);
    for (QCheckBox* box : {m_enabled, m_formants, m_split})
        connect(box, &QCheckBox::toggled, this, &PitchControls::changed);
    for (QComboBox* box : {m_scale, m_tonic, m_hop})
        connect(box, &QComboBox::currentIndexChanged, this, &PitchControls::changed);
    for (QSpinBox* box : {m_speed, m_tolerance, m_tempo, m_window})
        connect(box, &QSpinBox::valueChanged, this, &PitchControls::changed);
    connect(m_strength, &QSlider::valueChanged, this, [this](int value) {
        m_strengthLabel->setText(QString::number(value) + QLatin1Char('%'));
        changed();
    });
    connect(m_strength, &QSlider::sliderReleased, this, &PitchControls::changed);
    // Applies the initial state (correction off, so the basic controls are disabled; chromatic, so
    // the tonic is hidden). The edited() it emits reaches no outside receiver, since none can be
    // connected before the constructor returns.
    changed();
}

// Reads every widget, visible or not.
dsp::PitchConfig PitchControls::values() const
{
    dsp::PitchConfig config;
    config.enabled = m_enabled->isChecked();
    config.strength = m_strength->value();
    config.retuneMs = m_speed->value();
    config.toleranceCents = m_tolerance->value();
    config.scale = m_scale->currentIndex();
    config.tonic = m_tonic->currentIndex();
    config.preserveFormants = m_formants->isChecked();
    config.transposeCents = m_transpose->value();
    config.formantCents = m_formantShift->value();
    config.mappingCents = m_mapping->value();
    config.tonalityHz = m_tonality->value();
    config.formantBaseHz = m_base->value();
    config.tempoPercent = m_tempo->value();
    config.windowMs = m_window->value();
    // If no hop item is selected, currentData() is invalid and the divisor becomes 0.
    config.hopDivisor = static_cast<std::int32_t>(m_hop->currentData().toUInt());
    config.splitComputation = m_split->isChecked();
    return config;
}

void PitchControls::setValues(const dsp::PitchConfig& config)
{
    // Every setter below may fire its change signal and so run changed(); the flag stops each of
    // those calls from emitting edited().
    m_updating = true;
    m_enabled->setChecked(config.enabled);
    m_strength->setValue(config.strength);
    m_speed->setValue(config.retuneMs);
    m_tolerance->setValue(config.toleranceCents);
    m_scale->setCurrentIndex(config.scale);
    m_tonic->setCurrentIndex(config.tonic);
    m_formants->setChecked(config.preserveFormants);
    m_transpose->setValue(config.transposeCents);
    m_formantShift->setValue(config.formantCents);
    m_mapping->setValue(config.mappingCents);
    m_tonality->setValue(config.tonalityHz);
    m_base->setValue(config.formantBaseHz);
    m_tempo->setValue(config.tempoPercent);
    m_window->setValue(config.windowMs);
    // findData returns -1 for a divisor not in the list, which leaves no item selected.
    m_hop->setCurrentIndex(m_hop->findData(static_cast<unsigned>(config.hopDivisor)));
    m_split->setChecked(config.splitComputation);
    // Called explicitly because a setter whose value does not change emits nothing, and the
    // enabled and visible state must still match the record.
    changed();
    m_updating = false;
}

void PitchControls::changed()
{
    const bool on = m_enabled->isChecked();
    // Only the basic controls follow the on/off box; the advanced ones stay editable.
    for (QWidget* widget : std::initializer_list<QWidget*>{m_scale, m_tonic, m_strength, m_speed})
        widget->setEnabled(on);
    // The tonic selector shows for every scale except the chromatic one at index 0.
    m_tonic->setVisible(m_scale->currentIndex() != 0);
    if (!m_updating)
        emit edited();
}

}  // namespace quillora::desktop
