/*
 * Tests the device picker widget against fake microphone and output lists, checking what each
 * refresh lists, restores and reports. Each test starts from init(), which saves a USB microphone
 * and an HDMI output as the last choice and builds a fresh widget on top of two FakeList closures.
 * Tests change the fake lists between calls to refresh() and then read the combo boxes, the
 * current ids and names, and two spies. One spy records telemetry events and the other records
 * selectionChanged emissions. The settings must exist before build(), because the widget is built
 * on a reference to them.
 */
#include "core/user_settings.h"
#include "shell/device_selection.h"
#include "support/recorded_events.h"

#include <QComboBox>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <optional>
#include <vector>

using quillora::audio::Error;
using quillora::audio::Failure;
using quillora::audio::OutputDevice;
using quillora::desktop::DeviceSelection;
using quillora::desktop::UserSettings;
using quillora::test::eventFields;
using quillora::test::eventNames;

namespace {

// Expected hashes of device ids as they appear in event fields; kEmptyHash is what every test
// expects when no input ends up selected.
const QString kEmptyHash = QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
const QString kUsbMic = QStringLiteral("hw:CARD=USB,DEV=0");
const QString kUsbMicHash = QStringLiteral("b15f5f8a8ef6dff247dfed0b94c1f23ac9a964e950940d73e93ea6220685d243");
const QString kDefault = QStringLiteral("default");
const QString kDefaultHash = QStringLiteral("37a8eec1ce19687d132fe29051dca629d164e2c4958ba141d5f4133a33f0688f");

// One fake device as the test describes it, turned into an OutputDevice only when the list is
// read.
struct Endpoint {
    QString id;
    QString name;
};

// Device lists the test changes between refreshes; `failure` makes the list throw.
struct FakeList {
    // Edited by tests between refreshes; the closure reads it on every call, so the next refresh
    // sees the new contents.
    QList<Endpoint> devices;
    // When set, the closure throws this value instead of returning a list.
    std::optional<Failure> failure;
    // Counts every call, including ones that throw, so a test can show whether an enumerator was
    // reached at all.
    int calls = 0;

    DeviceSelection::DeviceList function()
    {
        // Captures this, so the FakeList must outlive the widget; the test members hold the lists,
        // and cleanup() resets the widget after each test.
        return [this] {
            ++calls;
            if (failure)
                throw *failure;
            std::vector<OutputDevice> list;
            for (const Endpoint& e : devices)
                list.push_back({e.id.toStdWString(), e.name.toStdWString()});
            return list;
        };
    }
};

// Lists the visible texts in order, so a test can compare the whole picker in one step.
QStringList itemTexts(const QComboBox* picker)
{
    QStringList texts;
    for (int i = 0; i < picker->count(); ++i)
        texts.append(picker->itemText(i));
    return texts;
}

}  // namespace

// Holds one widget per test, with the spies attached to it and the fake lists it reads.
class TestDeviceSelection : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Created before the widget in init(), because build() hands the widget a reference to it.
    std::unique_ptr<UserSettings> m_settings;
    FakeList m_inputs;
    FakeList m_outputs;
    std::unique_ptr<DeviceSelection> m_widget;
    std::unique_ptr<QSignalSpy> m_events;
    std::unique_ptr<QSignalSpy> m_changes;

    // The pickers are found by object name, so renaming them in the widget breaks these lookups.
    QComboBox* inputPicker() const { return m_widget->findChild<QComboBox*>(QStringLiteral("settingsInputDevice")); }
    QComboBox* outputPicker() const { return m_widget->findChild<QComboBox*>(QStringLiteral("settingsOutputDevice")); }

    void build()
    {
        // Construction alone calls neither enumerator; constructionStaysEmpty relies on this.
        m_widget = std::make_unique<DeviceSelection>(
            *m_settings, DeviceSelection::Enumerators{m_inputs.function(), m_outputs.function()});
        // The spies attach right after construction, so they see everything from the first
        // refresh() onward.
        m_events = std::make_unique<QSignalSpy>(m_widget.get(), &DeviceSelection::eventRecorded);
        m_changes = std::make_unique<QSignalSpy>(m_widget.get(), &DeviceSelection::selectionChanged);
    }

    // Drops what the first refresh reported, so the checks that follow see only the effect of the
    // next step.
    void clearSpies()
    {
        m_events->clear();
        m_changes->clear();
    }

private slots:
    // Runs before every test, so each test gets fresh lists, a call count of zero and an unsaved
    // settings file in the shared temp dir.
    void init()
    {
        QVERIFY(m_dir.isValid());
        m_settings = std::make_unique<UserSettings>(m_dir.filePath(QStringLiteral("settings.json")));
        m_inputs = {{{kUsbMic, QStringLiteral("USB 麦克风")}, {kDefault, QStringLiteral("默认")}}, {}, 0};
        m_outputs = {{{QStringLiteral("front:CARD=PCH"), QStringLiteral("耳机")},
                      {QStringLiteral("hdmi:CARD=PCH"), QStringLiteral("显示器")}},
                     {},
                     0};
        // The saved input matches the first listed microphone, and the saved output matches the
        // second listed output.
        m_settings->data.input = {kUsbMic, QStringLiteral("USB 麦克风")};
        m_settings->data.output = {QStringLiteral("hdmi:CARD=PCH"), QStringLiteral("显示器")};
        build();
    }

    // The spies go before the widget they listen to.
    void cleanup()
    {
        m_events.reset();
        m_changes.reset();
        m_widget.reset();
    }

    void layoutAndTexts()
    {
        QComboBox* input = inputPicker();
        QComboBox* output = outputPicker();
        QVERIFY(input && output);
        QCOMPARE(input->minimumWidth(), 260);
        auto* button = m_widget->findChild<QPushButton*>(QStringLiteral("refreshSystemDevices"));
        QVERIFY(button);
        // The refresh button has no text; its accessible name and tooltip carry the label instead.
        QVERIFY(button->text().isEmpty());
        QCOMPARE(button->accessibleName(), QStringLiteral("刷新设备"));
        QCOMPARE(button->toolTip(), QStringLiteral("刷新设备"));
        QCOMPARE(button->property("uiIconOnly").toBool(), true);

        QStringList captions;
        for (const QLabel* label : m_widget->findChildren<QLabel*>(QStringLiteral("deviceLabel")))
            captions.append(label->text());
        QCOMPARE(captions, (QStringList{QStringLiteral("麦克风"), QStringLiteral("扬声器／耳机")}));
        const auto muted = m_widget->findChildren<QLabel*>(QStringLiteral("muted"));
        QCOMPARE(muted.size(), 1);
        QVERIFY(muted.first()->text().startsWith(QStringLiteral("选择一个麦克风输入与一个扬声器／耳机输出；")));
        QVERIFY(muted.first()->text().endsWith(QStringLiteral("上次选择会自动恢复。")));
    }

    // Nothing is listed, chosen or reported before the first refresh.
    void constructionStaysEmpty()
    {
        QCOMPARE(m_inputs.calls, 0);
        QCOMPARE(inputPicker()->count(), 0);
        QCOMPARE(outputPicker()->count(), 0);
        QVERIFY(m_widget->currentInputId().isEmpty());
        QVERIFY(m_widget->currentOutputName().isEmpty());
    }

    // The saved USB id is found at index 0 and the HDMI id at index 1, so both are selected. The
    // refresh then produces one devices_refreshed event and one selectionChanged carrying inputId,
    // inputName, outputId and outputName.
    void firstRefreshRestoresSavedChoice()
    {
        m_widget->refresh();
        QCOMPARE(itemTexts(inputPicker()), (QStringList{QStringLiteral("USB 麦克风"), QStringLiteral("默认")}));
        QCOMPARE(inputPicker()->itemData(1).toString(), kDefault);
        QCOMPARE(m_widget->currentInputId(), kUsbMic);
        QCOMPARE(m_widget->currentInputName(), QStringLiteral("USB 麦克风"));
        QCOMPARE(m_widget->currentOutputId(), QStringLiteral("hdmi:CARD=PCH"));
        QCOMPARE(m_widget->currentOutputName(), QStringLiteral("显示器"));

        QCOMPARE(eventNames(*m_events), QStringList{QStringLiteral("settings.devices_refreshed")});
        const QJsonObject fields = eventFields(*m_events, QStringLiteral("settings.devices_refreshed"));
        QCOMPARE(fields.value("input_count").toInt(), 2);
        QCOMPARE(fields.value("output_count").toInt(), 2);
        QCOMPARE(fields.value("input_selected").toBool(), true);
        QCOMPARE(fields.value("output_selected").toBool(), true);
        QCOMPARE(fields.value("input_id_sha256").toString(), kUsbMicHash);
        // Exactly six fields, so no new field can slip into the event unnoticed.
        QCOMPARE(fields.keys().size(), 6);

        QCOMPARE(m_changes->size(), 1);
        QCOMPARE(m_changes->at(0), (QList<QVariant>{kUsbMic, QStringLiteral("USB 麦克风"),
                                                    QStringLiteral("hdmi:CARD=PCH"), QStringLiteral("显示器")}));
    }

    // The saved microphone is unplugged: nothing is chosen in its place.
    void missingSavedMicrophoneShowsPrompt()
    {
        // An id that is not in the list: the picker keeps no selection and shows a prompt instead
        // of falling back to another device.
        m_settings->data.input.id = QStringLiteral("hw:CARD=Gone,DEV=0");
        m_widget->refresh();
        QCOMPARE(inputPicker()->count(), 2);
        QCOMPARE(inputPicker()->currentIndex(), -1);
        QCOMPARE(inputPicker()->placeholderText(), QStringLiteral("请选择麦克风"));
        QVERIFY(m_widget->currentInputId().isEmpty());
        QVERIFY(m_widget->currentInputName().isEmpty());
        const QJsonObject fields = eventFields(*m_events, QStringLiteral("settings.devices_refreshed"));
        QCOMPARE(fields.value("input_selected").toBool(), false);
        QCOMPARE(fields.value("input_id_sha256").toString(), kEmptyHash);
        // The output was found, so the pair is reported with an empty input.
        QCOMPARE(m_changes->size(), 1);
        QCOMPARE(m_changes->at(0).at(0).toString(), QString());
        QCOMPARE(m_changes->at(0).at(2).toString(), QStringLiteral("hdmi:CARD=PCH"));
    }

    // Lowercasing the saved id is enough to lose the match.
    void idsMatchCaseSensitively()
    {
        m_settings->data.input.id = kUsbMic.toLower();
        m_widget->refresh();
        QCOMPARE(inputPicker()->currentIndex(), -1);
    }

    void noInputsShowsPlaceholder()
    {
        m_inputs.devices.clear();
        m_widget->refresh();
        QCOMPARE(inputPicker()->count(), 0);
        // The placeholder tells an empty list ("none found") apart from a list with nothing
        // selected ("please choose").
        QCOMPARE(inputPicker()->placeholderText(), QStringLiteral("未发现可用麦克风"));
        QCOMPARE(outputPicker()->placeholderText(), QStringLiteral("请选择输出设备"));
        const QJsonObject fields = eventFields(*m_events, QStringLiteral("settings.devices_refreshed"));
        QCOMPARE(fields.value("input_count").toInt(), 0);
        QCOMPARE(fields.value("input_selected").toBool(), false);
        QCOMPARE(fields.value("input_id_sha256").toString(), kEmptyHash);
    }

    // Nothing selectable and nothing reported before: the refresh stays silent.
    void nothingFoundStaysSilent()
    {
        m_inputs.devices.clear();
        m_outputs.devices.clear();
        m_widget->refresh();
        QCOMPARE(outputPicker()->placeholderText(), QStringLiteral("未发现可用输出设备"));
        QCOMPARE(m_changes->size(), 0);
        QCOMPARE(eventNames(*m_events), QStringList{QStringLiteral("settings.devices_refreshed")});
    }

    // Row one makes the microphone list fail, and the output list is then never called. Row two
    // makes the output list fail, and the two inputs are still listed.
    void enumerationFailure_data()
    {
        QTest::addColumn<bool>("inputFails");
        QTest::addColumn<int>("inputCount");
        QTest::addColumn<int>("outputCount");
        QTest::newRow("microphone list") << true << 0 << 0;
        QTest::newRow("output list") << false << 2 << 0;
    }
    void enumerationFailure()
    {
        QFETCH(bool, inputFails);
        QFETCH(int, inputCount);
        QFETCH(int, outputCount);
        (inputFails ? m_inputs : m_outputs).failure = Failure(Error::DeviceSetup, -16);
        m_widget->refresh();
        QCOMPARE(inputPicker()->count(), inputCount);
        QCOMPARE(outputPicker()->count(), outputCount);
        QCOMPARE(m_outputs.calls, inputFails ? 0 : 1);
        QCOMPARE(outputPicker()->placeholderText(), QStringLiteral("未发现可用输出设备"));
        if (inputFails)
            QCOMPARE(inputPicker()->placeholderText(), QStringLiteral("未发现可用麦克风"));
        // The failure event comes before the refreshed event from the same refresh.
        QCOMPARE(eventNames(*m_events), (QStringList{QStringLiteral("settings.enumeration_failed"),
                                                     QStringLiteral("settings.devices_refreshed")}));
        const QJsonObject failure = eventFields(*m_events, QStringLiteral("settings.enumeration_failed"));
        QCOMPARE(failure, (QJsonObject{{"error_code", 7}, {"native_error", -16}}));
    }

    // A click on the button enumerates again (two calls in all). The pair is unchanged, so only
    // devices_refreshed is recorded and no selectionChanged.
    void refreshWithoutChange()
    {
        m_widget->refresh();
        clearSpies();
        auto* button = m_widget->findChild<QPushButton*>(QStringLiteral("refreshSystemDevices"));
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(m_inputs.calls, 2);
        QCOMPARE(eventNames(*m_events), QStringList{QStringLiteral("settings.devices_refreshed")});
        QCOMPARE(m_changes->size(), 0);
        QCOMPARE(m_widget->currentInputId(), kUsbMic);
    }

    // The current item wins over the saved choice at the next refresh.
    void currentChoiceIsKept()
    {
        m_widget->refresh();
        // Index 1 is the "default" input; the saved id is then set back to the USB mic, to show
        // that the current item beats the saved one.
        inputPicker()->setCurrentIndex(1);
        m_settings->data.input.id = kUsbMic;
        clearSpies();
        m_widget->refresh();
        QCOMPARE(m_widget->currentInputId(), kDefault);
        QCOMPARE(m_changes->size(), 0);
    }

    void choosingAnotherOutput()
    {
        m_widget->refresh();
        clearSpies();
        // Index 0 is the headphone output; the event's second argument holds its fields.
        outputPicker()->setCurrentIndex(0);
        QCOMPARE(eventNames(*m_events), QStringList{QStringLiteral("settings.device_output_changed")});
        const QJsonObject fields = m_events->at(0).at(1).toJsonObject();
        QCOMPARE(fields.value("selected").toBool(), true);
        QCOMPARE(fields.value("device_id_sha256").toString(),
                 QStringLiteral("ff7b9cda7bee7f251d12a52a342531dbe0ae8a122970f75fa723a6a26f0a705d"));
        QCOMPARE(m_changes->size(), 1);
        QCOMPARE(m_changes->at(0), (QList<QVariant>{kUsbMic, QStringLiteral("USB 麦克风"),
                                                    QStringLiteral("front:CARD=PCH"), QStringLiteral("耳机")}));
    }

    void choosingAnotherInput()
    {
        m_widget->refresh();
        clearSpies();
        inputPicker()->setCurrentIndex(1);
        QCOMPARE(eventNames(*m_events), QStringList{QStringLiteral("settings.device_input_changed")});
        QCOMPARE(m_events->at(0).at(1).toJsonObject().value("device_id_sha256").toString(), kDefaultHash);
        QCOMPARE(m_changes->size(), 1);
        QCOMPARE(m_changes->at(0).at(0).toString(), kDefault);
    }

    // Only the name changes, while the id stays the same: the selection holds, the new name is
    // shown and no change is reported.
    void renamedDeviceKeepsSelectionSilently()
    {
        m_widget->refresh();
        clearSpies();
        m_inputs.devices[0].name = QStringLiteral("USB 麦克风（新名）");
        m_widget->refresh();
        QCOMPARE(m_widget->currentInputId(), kUsbMic);
        QCOMPARE(m_widget->currentInputName(), QStringLiteral("USB 麦克风（新名）"));
        QCOMPARE(m_changes->size(), 0);
    }

    // A reported device that disappears is reported again as an empty choice.
    void reportedDeviceDisappears()
    {
        m_widget->refresh();
        clearSpies();
        // This removes the HDMI output, which was selected. The pair is reported again with an
        // empty output id and name, and no output-changed event is recorded.
        m_outputs.devices.removeLast();
        m_widget->refresh();
        QCOMPARE(outputPicker()->currentIndex(), -1);
        QCOMPARE(outputPicker()->placeholderText(), QStringLiteral("请选择输出设备"));
        QCOMPARE(m_changes->size(), 1);
        QCOMPARE(m_changes->at(0), (QList<QVariant>{kUsbMic, QStringLiteral("USB 麦克风"), QString(), QString()}));
        QCOMPARE(eventNames(*m_events), QStringList{QStringLiteral("settings.devices_refreshed")});
    }

    // The saved choice is only read: the widget never writes the file.
    void neverWritesSettings()
    {
        // Even a choice made by the user leaves both the file and the in-memory saved output
        // untouched.
        m_widget->refresh();
        outputPicker()->setCurrentIndex(0);
        QVERIFY(!QFile::exists(m_settings->path()));
        QCOMPARE(m_settings->data.output.id, QStringLiteral("hdmi:CARD=PCH"));
    }
};

QTEST_MAIN(TestDeviceSelection)
#include "tst_device_selection.moc"
