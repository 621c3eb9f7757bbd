/*
 * Builds the components section of the settings page. Without a catalog the constructor adds only
 * a title and a note, and every other widget pointer stays null. With one, buildCatalogMode fills
 * a combo box from the catalog and wires the buttons and a component_install TaskBridge. install()
 * passes the chosen id, the catalog and the store to the bridge. The bridge's busyChanged,
 * snapshotChanged and completed signals then drive the button states, the status text and the
 * progress bar. Each completion re-checks what is installed, and every stage and final state is
 * relayed as an eventRecorded "component.<stage or state>".
 */
#include "tasks/component_panel.h"

#include "platform/open_path.h"
#include "tasks/component_catalog.h"
#include "tasks/json_values.h"
#include "tasks/task_bridge.h"
#include "uikit/error_messages.h"
#include "uikit/ui_common.h"
#include "uikit/ui_icons.h"
#include "uikit/waiting_label.h"

#include <QComboBox>
#include <QDir>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace quillora::desktop {
namespace {

// Holds the item text without its state suffix, so refreshInstalled can append a fresh suffix each
// time instead of stacking them.
constexpr int kBaseTextRole = Qt::UserRole + 1;
// Decimal megabytes: 1234567890 bytes shows as "1235 MB".
constexpr double kBytesPerMegabyte = 1000000.0;

// "<name> · <whole megabytes> MB · "; the state text follows it.
QString baseText(const QJsonObject& entry)
{
    const QJsonValue name = entry.value(QStringLiteral("name"));
    // A missing or non-string name falls back to the id.
    const QString shown = name.isString() ? name.toString() : entry.value(QStringLiteral("id")).toString();
    const double megabytes = entry.value(QStringLiteral("bytes")).toDouble() / kBytesPerMegabyte;
    return shown + QStringLiteral(" · ") + QString::number(megabytes, 'f', 0) + QStringLiteral(" MB · ");
}

QString stageLabel(const QString& stage)
{
    static const QList<std::pair<QString, QString>> labels{
        {QStringLiteral("prepare"), QStringLiteral("准备")},
        {QStringLiteral("download"), QStringLiteral("下载")},
        {QStringLiteral("verify"), QStringLiteral("校验")},
        {QStringLiteral("extract"), QStringLiteral("解压")},
        {QStringLiteral("check"), QStringLiteral("检查运行环境")},
        {QStringLiteral("ready"), QStringLiteral("就绪")},
    };
    for (const auto& [known, label] : labels) {
        if (stage == known)
            return label;
    }
    // Any stage not listed gets a generic label, so a new host stage still shows readable text.
    return QStringLiteral("处理组件");
}

}  // namespace

ComponentPanel::ComponentPanel(RuntimeConfig config, QWidget* parent)
    : QWidget(parent)
    , m_config(std::move(config))
    , m_bridge(new TaskBridge(m_config, this, TaskKind::ComponentInstall))
{
    setObjectName(QStringLiteral("componentPanel"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(ui::text(QStringLiteral("功能组件"), "sectionTitle", this));
    // In this mode m_choice stays null, which makes refreshInstalled a no-op, and no bridge
    // signals are connected.
    if (m_config.componentsCatalog.isEmpty()) {
        layout->addWidget(
            ui::text(QStringLiteral("当前为完整包或本机预览，使用随包／本机运行环境。轻量包支持按需下载。"), "muted", this));
        return;
    }
    buildCatalogMode();
}

ComponentPanel::~ComponentPanel()
{
    // The bridge kills a running host and emits nothing while it goes.
    delete m_bridge;
    m_bridge = nullptr;
}

void ComponentPanel::buildCatalogMode()
{
    // buildCatalogMode is called only from the constructor, after the QVBoxLayout was set on the
    // panel.
    auto* layout = static_cast<QVBoxLayout*>(this->layout());
    layout->addWidget(ui::text(QStringLiteral("按需安装，完成后即可使用，无需重启。已安装组件可离线使用；CUDA 仅供符合支持条件的 "
                                              "NVIDIA 显卡使用。"),
                               "muted", this));

    m_choice = new QComboBox(this);
    m_choice->setObjectName(QStringLiteral("componentChoice"));
    for (const QJsonValue& value : componentCatalog(m_config)) {
        const QJsonObject entry = value.toObject();
        const QString text = baseText(entry);
        // addItem's user data goes to Qt::UserRole (the id); the base text goes to kBaseTextRole.
        m_choice->addItem(text, entry.value(QStringLiteral("id")).toString());
        m_choice->setItemData(m_choice->count() - 1, text, kBaseTextRole);
    }
    // The first call also emits componentsChanged when anything is installed, because
    // m_installedIds starts empty.
    refreshInstalled();
    layout->addWidget(m_choice);

    // An empty list (missing or invalid catalog) keeps the install button disabled and explains
    // why in the status.
    const bool listed = m_choice->count() > 0;
    m_status = ui::text(listed ? QStringLiteral("选择组件后安装，所需依赖会一并下载。")
                               : QStringLiteral("组件清单缺失或无效，请联系提供软件的人员。"),
                        "componentStatus", this);
    layout->addWidget(m_status);

    m_progress = new QProgressBar(this);
    m_progress->setObjectName(QStringLiteral("componentProgress"));
    m_progress->setRange(0, 100);
    m_progress->setValue(0);
    layout->addWidget(m_progress);
    layout->addWidget(ui::taskWaitingText(m_bridge, this));

    auto* row = new QHBoxLayout;
    m_install = new QPushButton(QStringLiteral("下载并安装"), this);
    m_install->setObjectName(QStringLiteral("installComponent"));
    // Installing also needs a usable bridge; cancel is enabled only while a run is busy.
    m_install->setEnabled(listed && m_bridge->available());
    m_cancel = new QPushButton(QStringLiteral("取消下载"), this);
    m_cancel->setObjectName(QStringLiteral("cancelComponent"));
    m_cancel->setEnabled(false);
    auto* open = new QPushButton(QStringLiteral("打开组件目录"), this);
    open->setObjectName(QStringLiteral("openComponentDirectory"));
    icons::apply(open, icons::Id::Folder, icons::Display::IconAndText);
    row->addWidget(m_install);
    row->addWidget(m_cancel);
    row->addWidget(open);
    row->addStretch(1);
    layout->addLayout(row);

    connect(m_install, &QPushButton::clicked, this, &ComponentPanel::install);
    connect(m_cancel, &QPushButton::clicked, m_bridge, &TaskBridge::cancel);
    connect(open, &QPushButton::clicked, this, &ComponentPanel::openDirectory);
    connect(m_bridge, &TaskBridge::busyChanged, this, &ComponentPanel::busyChanged);
    connect(m_bridge, &TaskBridge::snapshotChanged, this, &ComponentPanel::progress);
    connect(m_bridge, &TaskBridge::completed, this, [this](const QJsonObject& snapshot) { completed(snapshot); });
}

void ComponentPanel::refreshInstalled()
{
    if (!m_choice)
        return;
    QStringList installed;
    // Each item is re-checked through componentDirectory, which re-reads the catalog and markers
    // from disk.
    for (int i = 0; i < m_choice->count(); ++i) {
        const QString id = m_choice->itemData(i, Qt::UserRole).toString();
        const bool present = !componentDirectory(m_config, id).isEmpty();
        m_choice->setItemText(i, m_choice->itemData(i, kBaseTextRole).toString()
                                     + (present ? QStringLiteral("已安装") : QStringLiteral("未安装")));
        if (present)
            installed.append(id);
    }
    // The list follows the combo order, so plain equality detects a change; the signal fires only
    // when the installed set differs.
    if (installed != m_installedIds) {
        m_installedIds = installed;
        emit componentsChanged();
    }
}

void ComponentPanel::install()
{
    // A refused start is not looked at: the bridge reports every run through
    // completed().
    m_bridge->start({}, QJsonObject{{QStringLiteral("component_id"), m_choice->currentData(Qt::UserRole).toString()},
                                    {QStringLiteral("catalog"), m_config.componentsCatalog},
                                    {QStringLiteral("store"), m_config.componentRoot}});
}

void ComponentPanel::busyChanged(bool busy)
{
    // While busy only cancel is usable; afterwards install comes back only when the list has
    // items.
    m_choice->setEnabled(!busy);
    m_install->setEnabled(!busy && m_choice->count() > 0);
    m_cancel->setEnabled(busy);
}

void ComponentPanel::progress(const QJsonObject& snapshot)
{
    const QString stage = snapshot.value(QStringLiteral("stage")).toString();
    m_status->setText(snapshot.value(QStringLiteral("component_id")).toString() + QStringLiteral(" · ")
                      + stageLabel(stage));
    // A missing or non-integer progress counts as 0, and the value is clamped: 140 shows as 100,
    // and -5 as 0.
    const qint64 percent = detail::jsonInteger(snapshot.value(QStringLiteral("progress"))).value_or(0);
    m_progress->setValue(static_cast<int>(std::clamp<qint64>(percent, 0, 100)));
    // Event names follow the host stage, e.g. "component.download".
    emit eventRecorded(QStringLiteral("component.") + stage, snapshot);
}

void ComponentPanel::completed(const QJsonObject& snapshot)
{
    const QString state = snapshot.value(QStringLiteral("state")).toString();
    // Any state other than succeeded or cancelled, including an unknown one, is shown as a failure
    // with the task's error text.
    if (state == QLatin1String("succeeded"))
        m_status->setText(QStringLiteral("安装完成，组件已生效，无需重启。后续使用无需重复下载。"));
    else if (state == QLatin1String("cancelled"))
        m_status->setText(QStringLiteral("已取消。已下载部分保留，可再次安装继续下载。"));
    else
        m_status->setText(QStringLiteral("安装失败：") + ui::taskError(snapshot));
    // Installed state is re-read after every run, cancelled or failed included, since a run may
    // have installed part of its work.
    refreshInstalled();
    emit eventRecorded(QStringLiteral("component.") + state, snapshot);
}

void ComponentPanel::openDirectory()
{
    const QString root = m_config.componentRoot;
    // Only a failure changes the status text; the event is logged either way, with the result.
    const bool opened = platform::openFolder(root);
    if (!opened)
        m_status->setText(QStringLiteral("无法打开组件目录，请检查目录权限后重试。"));
    emit eventRecorded(QStringLiteral("component.open_directory"), QJsonObject{{QStringLiteral("opened"), opened}});
}

}  // namespace quillora::desktop
