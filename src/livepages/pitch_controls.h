#pragma once

#include "dsp/pitch_config.h"

#include <QString>
#include <QWidget>

class QCheckBox;
class QComboBox;
class QLabel;
class QSlider;
class QSpinBox;

namespace quillora::desktop {

// The widget group that edits one PitchConfig. Object names are the prefix
// plus a fixed name ("PitchEnabled", "PitchStrength", ...), so several groups
// live on one page; the prefix "mix" (exactly) also shows the rows only file
// processing uses (tempo, analysis window, overlap, split). The group keeps no
// state besides its widgets: owners read values() on edited() and write with
// setValues(). GUI thread only.
class PitchControls : public QWidget {
    Q_OBJECT
public:
    PitchControls(const QString& prefix, QWidget* parent = nullptr);

    // The widgets' state, hidden rows included.
    dsp::PitchConfig values() const;
    // Shows a record (out-of-range values are clamped by the widgets, an
    // unknown hop divisor selects no item); emits nothing.
    void setValues(const dsp::PitchConfig& config);

    QCheckBox* enabledBox() const { return m_enabled; }
    QSlider* strengthSlider() const { return m_strength; }
    QLabel* strengthLabel() const { return m_strengthLabel; }

signals:
    // The user changed a control; dragging the strength slider emits once per
    // value and once more on release.
    void edited();

private:
    void changed();

    bool m_updating = false;
    QCheckBox* m_enabled = nullptr;
    QCheckBox* m_formants = nullptr;
    QComboBox* m_scale = nullptr;
    QComboBox* m_tonic = nullptr;
    QComboBox* m_hop = nullptr;
    QSlider* m_strength = nullptr;
    QSpinBox* m_speed = nullptr;
    QSpinBox* m_tolerance = nullptr;
    QSpinBox* m_transpose = nullptr;
    QSpinBox* m_formantShift = nullptr;
    QSpinBox* m_mapping = nullptr;
    QSpinBox* m_tonality = nullptr;
    QSpinBox* m_base = nullptr;
    QSpinBox* m_tempo = nullptr;
    QSpinBox* m_window = nullptr;
    QCheckBox* m_split = nullptr;
    QLabel* m_strengthLabel = nullptr;
    QWidget* m_basic = nullptr;
};

}  // namespace quillora::desktop
