/*
 * Builds two device pickers, one for a microphone and one for an output, fills them from a pair of
 * replaceable enumerator functions, and reports the chosen pair outward. refresh() rebuilds both
 * lists with their signals blocked. It keeps each current id, or falls back to the saved settings
 * id, and logs counts and hashed ids through eventRecorded. It then emits one selectionChanged if
 * the pair of ids differs from the last pair reported. A user choice in either picker logs its own
 * event and goes through the same change check, so selectionChanged fires only when the ids
 * actually change.
 */
#include "shell/device_selection.h"

#include "audio/wasapi.h"
#include "core/user_settings.h"
#include "shell/event_log.h"
#include "uikit/ui_common.h"
#include "uikit/ui_icons.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <utility>

namespace quillora::desktop {
namespace {

// Keeps long device names readable; the picker also takes the row's remaining width through its
// stretch factor of 1.
constexpr int kPickerMinimumWidth = 260;

// Adds a caption and a picker side by side as one row of `layout`; the caller keeps the returned
// picker to fill and read it later.
QComboBox* addPickerRow(QVBoxLayout* layout, const QString& caption, const char* objectName, QWidget* parent)
{
    auto* row = new QHBoxLayout;
    row->addWidget(ui::text(caption, "deviceLabel", parent));
    auto* picker = new QComboBox(parent);
    picker->setObjectName(QLatin1String(objectName));
    picker->setMinimumWidth(kPickerMinimumWidth);
    row->addWidget(picker, 1);
    layout->addLayout(row);
    return picker;
}

// Each item stores its device id as Qt::UserRole data, set by fill; with no current item (index
// -1) the id is empty.
QString itemId(const QComboBox* picker)
{
    return picker->currentIndex() >= 0 ? picker->currentData(Qt::UserRole).toString() : QString();
}

QString itemName(const QComboBox* picker)
{
    return picker->currentIndex() >= 0 ? picker->currentText() : QString();
}

// Appends one item per device in the order the function returns them, with the display name as
// text and the id as user data. An empty function adds nothing; an exception from the function
// propagates to refresh().
void fill(QComboBox* picker, const DeviceSelection::DeviceList& list)
{
    if (!list)
        return;
    for (const audio::OutputDevice& device : list())
        picker->addItem(QString::fromStdWString(device.name), QString::fromStdWString(device.id));
}

// Exact, case-sensitive id match; nothing current when the id is absent.
void select(QComboBox* picker, const QString& id)
{
    int found = -1;
    for (int i = 0; i < picker->count(); ++i) {
        if (picker->itemData(i, Qt::UserRole).toString() == id) {
            found = i;
            break;
        }
    }
    // Index -1 clears the current item, so an id missing from the new list leaves the picker
    // showing its placeholder instead of another device.
    picker->setCurrentIndex(found);
}

}  // namespace

// Plain function pointers, wrapped into the DeviceList functions that the one-argument constructor
// uses.
DeviceSelection::Enumerators DeviceSelection::systemEnumerators()
{
    return {&audio::inputDevices, &audio::outputDevices};
}

DeviceSelection::DeviceSelection(UserSettings& settings, QWidget* parent)
    : DeviceSelection(settings, systemEnumerators(), parent)
{
}

// The enumerators are only stored here; nothing is listed until refresh() runs.
DeviceSelection::DeviceSelection(UserSettings& settings, Enumerators enumerators, QWidget* parent)
    : QWidget(parent)
    , m_settings(settings)
    , m_enumerators(std::move(enumerators))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    layout->addWidget(ui::text(QStringLiteral("选择一个麦克风输入与一个扬声器／耳机输出；输出同时作用于智能修音监听与伴唱工作台"
                                           "歌曲播放，麦克风检测相互独立。上次选择会自动恢复。"),
                            "muted", this));
    m_input = addPickerRow(layout, QStringLiteral("麦克风"), "settingsInputDevice", this);
    m_output = addPickerRow(layout, QStringLiteral("扬声器／耳机"), "settingsOutputDevice", this);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_refresh = new QPushButton(QStringLiteral("刷新设备"), this);
    m_refresh->setObjectName(QStringLiteral("refreshSystemDevices"));
    icons::apply(m_refresh, icons::Id::Refresh, icons::Display::IconOnly);
    buttons->addWidget(m_refresh);
    layout->addLayout(buttons);

    // Fires for user choices only while the pickers are unblocked; refresh() blocks them, so its
    // own rebuild reaches emitSelectionChanged once, at its end.
    connect(m_input, &QComboBox::currentIndexChanged, this,
            [this] { pickerChanged(m_input, QStringLiteral("settings.device_input_changed")); });
    connect(m_output, &QComboBox::currentIndexChanged, this,
            [this] { pickerChanged(m_output, QStringLiteral("settings.device_output_changed")); });
    connect(m_refresh, &QPushButton::clicked, this, &DeviceSelection::refresh);
}

void DeviceSelection::setEnumerators(Enumerators enumerators)
{
    m_enumerators = std::move(enumerators);
}

QString DeviceSelection::currentInputId() const
{
    return itemId(m_input);
}

QString DeviceSelection::currentOutputId() const
{
    return itemId(m_output);
}

QString DeviceSelection::currentInputName() const
{
    return itemName(m_input);
}

QString DeviceSelection::currentOutputName() const
{
    return itemName(m_output);
}

void DeviceSelection::refresh()
{
    // A picker with a current item keeps its choice across the rebuild; an empty one aims at the
    // saved settings id. Example: on the first refresh the picker is at index -1, so the saved
    // input id is the target.
    const QString wantedInput = m_input->currentIndex() >= 0 ? currentInputId() : m_settings.data.input.id;
    const QString wantedOutput = m_output->currentIndex() >= 0 ? currentOutputId() : m_settings.data.output.id;
    {
        // The blockers restore the previous blocking state even when an
        // unexpected exception leaves this block.
        const QSignalBlocker inputBlocker(m_input);
        const QSignalBlocker outputBlocker(m_output);
        // Clearing a blocked picker emits no currentIndexChanged, so the brief empty state is
        // neither logged nor reported.
        m_input->clear();
        m_output->clear();
        // An exception from the input list also skips the output list, leaving it empty. The
        // failure is logged with its kind and native code, and selection and placeholders still
        // run on whatever was added.
        try {
            fill(m_input, m_enumerators.inputs);
            fill(m_output, m_enumerators.outputs);
        } catch (const audio::Failure& failure) {
            emit eventRecorded(QStringLiteral("settings.enumeration_failed"),
                               QJsonObject{{QStringLiteral("error_code"), static_cast<int>(failure.kind)},
                                           {QStringLiteral("native_error"), static_cast<int>(failure.hresult)}});
        }
        select(m_input, wantedInput);
        select(m_output, wantedOutput);
        // The placeholder shows while no item is current; its text tells an empty list apart from
        // a list with nothing chosen.
        m_input->setPlaceholderText(m_input->count() > 0 ? QStringLiteral("请选择麦克风")
                                                         : QStringLiteral("未发现可用麦克风"));
        m_output->setPlaceholderText(m_output->count() > 0 ? QStringLiteral("请选择输出设备")
                                                           : QStringLiteral("未发现可用输出设备"));
        // Device ids reach this event only as hashes from deviceIdSha256.
        emit eventRecorded(QStringLiteral("settings.devices_refreshed"),
                           QJsonObject{
                               {QStringLiteral("input_count"), m_input->count()},
                               {QStringLiteral("output_count"), m_output->count()},
                               {QStringLiteral("input_selected"), m_input->currentIndex() >= 0},
                               {QStringLiteral("output_selected"), m_output->currentIndex() >= 0},
                               {QStringLiteral("input_id_sha256"), deviceIdSha256(currentInputId())},
                               {QStringLiteral("output_id_sha256"), deviceIdSha256(currentOutputId())},
                           });
    }
    // Runs after the blockers are gone; it reports only if the restored pair differs from the last
    // reported pair.
    emitSelectionChanged();
}

// Logs the per-picker event with whether anything is selected and the hashed id, then lets
// emitSelectionChanged decide whether the pair changed.
void DeviceSelection::pickerChanged(QComboBox* picker, const QString& event)
{
    emit eventRecorded(event, QJsonObject{{QStringLiteral("selected"), picker->currentIndex() >= 0},
                                          {QStringLiteral("device_id_sha256"), deviceIdSha256(itemId(picker))}});
    emitSelectionChanged();
}

void DeviceSelection::emitSelectionChanged()
{
    const QString inputId = currentInputId();
    const QString outputId = currentOutputId();
    // m_lastInputId and m_lastOutputId start empty, so a widget whose pickers stay empty never
    // emits. Example: the last pair is (A, B) and refresh restores (A, B), so no signal; the user
    // then switches the output to C, and the signal carries (A, C).
    if (inputId == m_lastInputId && outputId == m_lastOutputId)
        return;
    m_lastInputId = inputId;
    m_lastOutputId = outputId;
    emit selectionChanged(inputId, currentInputName(), outputId, currentOutputName());
}

}  // namespace quillora::desktop
