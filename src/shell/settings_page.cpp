/*
 * Builds the settings page as one column of cards: a header, audio devices, theme, data and
 * storage, an effects note, a stretch and then the version card, with the component and
 * support-report panels inserted later by addComponents at an index recorded while the header is
 * built. The rack and theme choices are written into the shared UserSettings, saved, and only then
 * signalled. Storage work is never done here: the buttons emit storageRequested with "scan",
 * "cleanup" or "migrate" and a target folder. Child panels' eventRecorded signals are forwarded
 * through the page's own, and refresh rereads the data folder and the log size at construction and
 * on every show.
 */
#include "shell/settings_page.h"

#include "core/runtime_config.h"
#include "core/storage_locations.h"
#include "core/user_settings.h"
#include "platform/open_path.h"
#include "services/support_report_panel.h"
#include "shell/device_selection.h"
#include "tasks/component_panel.h"
#include "uikit/data_folders.h"
#include "uikit/ui_common.h"
#include "uikit/ui_icons.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>
#include <utility>

namespace quillora::desktop {
namespace {

// Largest migration request file, in bytes, that is read at all; anything larger counts as no
// pending request.
constexpr qint64 kMigrationRequestLimit = 65535;
// Turns a byte count into megabytes for the log line, e.g. 524288 bytes gives 0.50.
constexpr double kBytesPerMegabyte = 1048576.0;
const QLatin1String kMigrationRequestName("storage-migration.json");

// The "target" of a pending migration request, or nothing when the file
// cannot be opened or is too large; an unparsable file gives an empty target.
std::optional<QString> pendingMigrationTarget(const QString& appData)
{
    QFile file(appData + u'/' + kMigrationRequestName);
    // Files already over the limit are rejected before any read.
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMigrationRequestLimit)
        return std::nullopt;
    // Reading one byte past the limit catches a file that grew after size() was checked.
    const QByteArray bytes = file.read(kMigrationRequestLimit + 1);
    if (bytes.size() > kMigrationRequestLimit)
        return std::nullopt;
    // A document that is not an object, or a missing or non-string "target", also yields an empty
    // string, which still counts as a pending request.
    return QJsonDocument::fromJson(bytes).object().value(QStringLiteral("target")).toString();
}

// Adds a card frame to the page layout and returns the card's content layout with the title as its
// first widget; callers take the card itself as that layout's parentWidget().
QVBoxLayout* addCard(QVBoxLayout* page, const QString& title)
{
    QFrame* card = ui::card(page);
    QVBoxLayout* layout = ui::contents(card);
    layout->addWidget(ui::text(title, "sectionTitle", card));
    return layout;
}

// A null objectName leaves the button unnamed, as for the open-data and refresh buttons.
QPushButton* addButton(QHBoxLayout* row, const QString& text, const char* objectName, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    if (objectName)
        button->setObjectName(QLatin1String(objectName));
    row->addWidget(button);
    return button;
}

}  // namespace

// Task results default to the "tasks" folder under the app data folder until addComponents
// replaces the path with config.taskRoot.
SettingsPage::SettingsPage(UserSettings& settings, QWidget* parent)
    : QWidget(parent)
    , m_settings(settings)
    , m_taskResultsPath(appDataFolder() + QStringLiteral("/tasks"))
{
    // The page's own layout, which every build step appends to in the order below, so card order
    // follows call order.
    m_layout = ui::contents(this);
    buildHeader();
    buildDevicesCard();
    buildThemeCard();
    buildDataCard();
    buildEffectsCard();
    // The stretch before the version card keeps that card at the bottom of the page.
    m_layout->addStretch(1);
    buildVersionCard();
    // Fills the data directory and log labels, which start as a dash.
    refresh();
}

void SettingsPage::setFolderPicker(FolderPicker picker)
{
    m_folderPicker = std::move(picker);
}

void SettingsPage::buildHeader()
{
    auto* header = new QHBoxLayout;
    header->addWidget(ui::text(QStringLiteral("设置"), "pageTitle", this));
    header->addStretch(1);
    header->addWidget(ui::text(QStringLiteral("本机与隐私"), "badge", this));
    m_layout->addLayout(header);
    m_layout->addWidget(
        ui::text(QStringLiteral("设置只保存在本机；定向诊断由你主动启动，短暂采集但不录音、不上传。"), "muted", this));
    // The layout count after the header and intro text, so addComponents can insert its panels
    // directly below them, above the device card.
    m_componentsIndex = m_layout->count();
}

void SettingsPage::buildDevicesCard()
{
    QVBoxLayout* card = addCard(m_layout, QStringLiteral("系统音频设备"));
    QWidget* frame = card->parentWidget();

    m_deviceSelection = new DeviceSelection(m_settings, frame);
    m_deviceSelection->setObjectName(QStringLiteral("deviceSelection"));
    card->addWidget(m_deviceSelection);

    auto* rack = new QCheckBox(QStringLiteral("机架伴唱（仅检测输入，不输出人声）"), frame);
    rack->setObjectName(QStringLiteral("rackAccompaniment"));
    // The initial state is set before the toggled connection is made, so building the page neither
    // saves settings nor emits rackAccompanimentChanged.
    rack->setChecked(m_settings.data.rackAccompaniment);
    card->addWidget(rack);
    card->addWidget(ui::text(QStringLiteral("开启后，人声效果和监听交给外部机架；Quillora保留歌曲播放与发声检测。"
                                            "检测输入应只包含人声，不能混入伴奏。按键说话只控制Quillora原唱，"
                                            "不会关闭机架话筒。"),
                             "muted", frame));

    auto* probe = new QPushButton(QStringLiteral("定向诊断所选麦克风"), frame);
    probe->setObjectName(QStringLiteral("probeMicrophone"));
    auto* probeRow = new QHBoxLayout;
    probeRow->addWidget(probe);
    probeRow->addStretch(1);
    card->addLayout(probeRow);

    // Device events and selection changes are relayed unchanged as the page's own signals.
    connect(rack, &QCheckBox::toggled, this, &SettingsPage::rackToggled);
    connect(probe, &QPushButton::clicked, this, &SettingsPage::microphoneProbeRequested);
    connect(m_deviceSelection, &DeviceSelection::eventRecorded, this, &SettingsPage::eventRecorded);
    connect(m_deviceSelection, &DeviceSelection::selectionChanged, this, &SettingsPage::deviceSelectionChanged);
}

void SettingsPage::buildThemeCard()
{
    QVBoxLayout* card = addCard(m_layout, QStringLiteral("外观主题（默认青瓷）"));
    QWidget* frame = card->parentWidget();
    card->addWidget(ui::text(QStringLiteral("选择浅色、深色或青瓷配色，切换立即生效并保存在本机；青瓷为默认外观。"),
                             "muted", frame));
    m_themeSelector = new QComboBox(frame);
    m_themeSelector->setObjectName(QStringLiteral("themeSelector"));
    m_themeSelector->addItems({QStringLiteral("浅色"), QStringLiteral("深色"), QStringLiteral("青瓷")});
    // The clamp keeps a stored value inside the three entries, e.g. a stored 5 shows entry 2 and a
    // stored -1 shows entry 0.
    m_themeSelector->setCurrentIndex(std::clamp(m_settings.data.theme, 0, 2));
    auto* row = new QHBoxLayout;
    row->addWidget(m_themeSelector);
    row->addStretch(1);
    card->addLayout(row);
    // Connected after the initial index, so building the page emits nothing.
    connect(m_themeSelector, &QComboBox::currentIndexChanged, this, &SettingsPage::themeSelected);
}

void SettingsPage::buildDataCard()
{
    QVBoxLayout* card = addCard(m_layout, QStringLiteral("用户数据与缓存"));
    QWidget* frame = card->parentWidget();
    card->addWidget(ui::text(QStringLiteral("统一管理设置、录音、音色、工程、成品与缓存。更改目录会校验迁移并重启；"
                                            "功能组件独立保留原位置。"),
                             "muted", frame));
    m_dataDirectory = ui::text(QStringLiteral("—"), "dataDirectory", frame);
    card->addWidget(m_dataDirectory);

    auto* folders = new QHBoxLayout;
    m_changeDataDirectory = addButton(folders, QStringLiteral("更改并迁移目录"), "changeDataDirectory", frame);
    m_openDataDirectory = addButton(folders, QStringLiteral("打开数据目录"), nullptr, frame);
    QPushButton* taskResults =
        addButton(folders, QStringLiteral("打开任务结果目录"), "openTaskResultsDirectory", frame);
    QPushButton* logs = addButton(folders, QStringLiteral("打开日志目录"), "openSettingsLogsDirectory", frame);
    for (QPushButton* button : {m_changeDataDirectory, m_openDataDirectory, taskResults, logs})
        icons::apply(button, icons::Id::Folder, icons::Display::IconAndText);
    QPushButton* refreshButton = addButton(folders, QStringLiteral("刷新"), nullptr, frame);
    icons::apply(refreshButton, icons::Id::Refresh, icons::Display::IconOnly, QStringLiteral("刷新本机数据信息"));
    folders->addStretch(1);
    card->addLayout(folders);

    auto* storage = new QHBoxLayout;
    QPushButton* inventory = addButton(storage, QStringLiteral("查看缓存占用"), "storageInventory", frame);
    QPushButton* organize = addButton(storage, QStringLiteral("整理旧版数据"), "storageOrganizeLegacy", frame);
    QPushButton* cleanup = addButton(storage, QStringLiteral("清理异常缓存"), "storageCleanup", frame);
    storage->addStretch(1);
    card->addLayout(storage);

    const StorageLocations locations = StorageLocations::load();
    // Organizing legacy data is only offered while the storage locations are not yet unified.
    organize->setEnabled(!locations.unified);

    // The target is read once when the page is built; a request file written later does not show
    // the retry row until the page is rebuilt.
    if (const std::optional<QString> target = pendingMigrationTarget(locations.appData)) {
        auto* retryRow = new QHBoxLayout;
        QPushButton* retry = addButton(retryRow, QStringLiteral("重试未完成迁移"), "storageRetryMigration", frame);
        retryRow->addStretch(1);
        card->addLayout(retryRow);
        connect(retry, &QPushButton::clicked, this,
                [this, target = *target] { emit storageRequested(QStringLiteral("migrate"), target); });
    }

    card->addWidget(ui::text(locations.unified ? QStringLiteral("已使用统一用户数据目录。")
                                               : QStringLiteral("正在兼容使用旧版分散目录；可一键整理，原数据副本会保留。"),
                             "muted", frame));
    card->addWidget(ui::text(QStringLiteral("功能组件独立目录：") + locations.componentRoot, "muted", frame));
    m_status = ui::text(QString(), "muted", frame);
    m_status->hide();  // no empty gap until there is something to say
    card->addWidget(m_status);
    m_logState = ui::text(QStringLiteral("—"), "logState", frame);
    card->addWidget(m_logState);

    connect(m_changeDataDirectory, &QPushButton::clicked, this, &SettingsPage::chooseDataDirectory);
    connect(m_openDataDirectory, &QPushButton::clicked, this, [this] {
        // The event is recorded before the folder is opened, and carries no result.
        emit eventRecorded(QStringLiteral("settings.open_data_dir"), QJsonObject{});
        ui::openDataDirectory();
    });
    connect(taskResults, &QPushButton::clicked, this, &SettingsPage::openTaskResults);
    connect(logs, &QPushButton::clicked, this, &SettingsPage::openLogs);
    connect(refreshButton, &QPushButton::clicked, this, &SettingsPage::refresh);
    connect(inventory, &QPushButton::clicked, this,
            [this] { emit storageRequested(QStringLiteral("scan"), QString()); });
    connect(organize, &QPushButton::clicked, this, [this] {
        // Organizing is a migration into the "user-data" subfolder of the default data directory.
        emit storageRequested(QStringLiteral("migrate"), ui::defaultDataDirectory() + QStringLiteral("/user-data"));
    });
    connect(cleanup, &QPushButton::clicked, this,
            [this] { emit storageRequested(QStringLiteral("cleanup"), QString()); });
}

void SettingsPage::buildEffectsCard()
{
    QVBoxLayout* card = addCard(m_layout, QStringLiteral("麦克风效果（尚未接入）"));
    card->addWidget(ui::text(QStringLiteral("麦克风降噪、EQ、压缩、混响、防啸叫属首版范围，当前版本尚未实现；"
                                            "接入后在本页配置。"),
                             "muted", card->parentWidget()));
}

void SettingsPage::buildVersionCard()
{
    QVBoxLayout* card = addCard(m_layout, QStringLiteral("版本"));
    card->addWidget(ui::text(QCoreApplication::applicationVersion() + QStringLiteral(" · 正式发布版本。"),
                             "versionInfo", card->parentWidget()));
}

void SettingsPage::addComponents(const RuntimeConfig& config)
{
    // Opening task results uses this path from now on.
    m_taskResultsPath = config.taskRoot;
    auto* components = new ComponentPanel(config, this);
    // The component panel has no frame of its own: it sits in a card like the
    // other sections. The support-report panel brings its own card.
    QFrame* card = ui::card(m_layout);
    // ui::card appends the new card at the end of the page, after the version card, so it is taken
    // out and reinserted at the recorded position.
    m_layout->removeWidget(card);
    m_layout->insertWidget(m_componentsIndex, card);
    ui::contents(card)->addWidget(components);
    auto* support = new SupportReportPanel(config, this);
    // The support panel goes right below the component card.
    m_layout->insertWidget(m_componentsIndex + 1, support);
    connect(components, &ComponentPanel::eventRecorded, this, &SettingsPage::eventRecorded);
    connect(components, &ComponentPanel::componentsChanged, this, &SettingsPage::componentsChanged);
    connect(support, &SupportReportPanel::eventRecorded, this, &SettingsPage::eventRecorded);
}

QString SettingsPage::currentInputId() const
{
    // Without a device selection widget every current device getter returns an empty string.
    return m_deviceSelection ? m_deviceSelection->currentInputId() : QString();
}

QString SettingsPage::currentOutputId() const
{
    return m_deviceSelection ? m_deviceSelection->currentOutputId() : QString();
}

QString SettingsPage::currentInputName() const
{
    return m_deviceSelection ? m_deviceSelection->currentInputName() : QString();
}

QString SettingsPage::currentOutputName() const
{
    return m_deviceSelection ? m_deviceSelection->currentOutputName() : QString();
}

void SettingsPage::refresh()
{
    const QString root = ui::dataDirectory();
    m_dataDirectory->setText(root);
    // The desktop log lives under the current data folder; a missing log shows 0.00 MB, and
    // 1572864 bytes show 1.50 MB.
    const QFileInfo log(root + QStringLiteral("/logs/desktop.jsonl"));
    const double megabytes = log.isFile() ? static_cast<double>(log.size()) / kBytesPerMegabyte : 0.0;
    m_logState->setText(QStringLiteral("桌面日志当前 %1 MB；单文件上限 1 MB，写入前检查并轮转至 .1／.2，最多保留三份。")
                            .arg(megabytes, 0, 'f', 2));
}

void SettingsPage::showEvent(QShowEvent* event)
{
    // The page refreshes on every show, so a migration or log growth made elsewhere appears
    // without pressing the refresh button.
    QWidget::showEvent(event);
    refresh();
    if (m_deviceSelection)
        m_deviceSelection->refresh();
}

void SettingsPage::chooseDataDirectory()
{
    const QString title = QStringLiteral("选择新的数据目录");
    const QString start = ui::dataDirectory();
    // An injected picker from setFolderPicker replaces the system directory dialog.
    const QString folder = m_folderPicker
                               ? m_folderPicker(this, title, start)
                               : QFileDialog::getExistingDirectory(this, title, start, QFileDialog::ShowDirsOnly);
    // An empty result, such as a cancelled dialog, requests no migration.
    if (!folder.isEmpty())
        emit storageRequested(QStringLiteral("migrate"), folder);
}

void SettingsPage::openTaskResults()
{
    // The event is recorded whether or not the folder opened, with the outcome in "opened".
    const bool opened = platform::openFolder(m_taskResultsPath);
    if (!opened)
        showStatus(QStringLiteral("无法打开任务结果目录，请检查目录权限后重试。"));
    emit eventRecorded(QStringLiteral("settings.open_task_results"), QJsonObject{{QStringLiteral("opened"), opened}});
}

void SettingsPage::openLogs()
{
    const QStringList folders = ui::desktopLogDirectories();
    // An empty directory list counts as a failure without calling openFolder; only the first
    // directory is ever opened.
    const bool opened = !folders.isEmpty() && platform::openFolder(folders.first());
    if (!opened)
        showStatus(QStringLiteral("无法打开日志目录，请检查目录权限后重试。"));
    emit eventRecorded(QStringLiteral("settings.open_logs_directory"),
                       QJsonObject{{QStringLiteral("opened"), opened}});
}

// Once shown, the status line stays visible and later messages only replace its text.
void SettingsPage::showStatus(const QString& text)
{
    m_status->setText(text);
    m_status->show();
}

void SettingsPage::rackToggled(bool checked)
{
    m_settings.data.rackAccompaniment = checked;
    // The settings are saved before the signals are emitted, so listeners that read UserSettings
    // already see the new value.
    m_settings.save();
    emit rackAccompanimentChanged(checked);
    emit eventRecorded(QStringLiteral("settings.rack_accompaniment"), QJsonObject{{QStringLiteral("enabled"), checked}});
}

void SettingsPage::themeSelected(int index)
{
    // Clamped again because the index arrives straight from the combo box signal.
    index = std::clamp(index, 0, 2);
    m_settings.data.theme = index;
    // Marks the theme as chosen by the user.
    m_settings.data.themeChosen = true;
    m_settings.save();
    emit themeChanged(index);
    emit eventRecorded(QStringLiteral("settings.theme_changed"), QJsonObject{{QStringLiteral("theme"), index}});
}

}  // namespace quillora::desktop
