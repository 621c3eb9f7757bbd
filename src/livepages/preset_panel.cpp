/*
 * Shows the presets of one scope, either live voice or offline mix, from UserSettings. It applies
 * a chosen preset through the Apply callback and saves the parameters returned by the Capture
 * callback as a new user preset through a dialog. It also deletes user presets. refresh() rebuilds
 * the list whenever the settings report presetsChanged, and sync() selects the first preset whose
 * settings equal the captured ones. The list is built in presets() order, and sync relies on list
 * row i being presets(m_offline)[i]. Each action reports in the status label and through
 * eventRecorded.
 */
#include "livepages/preset_panel.h"

#include "core/user_settings.h"
#include "uikit/ui_common.h"
#include "uikit/ui_icons.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QUuid>
#include <QVBoxLayout>

namespace quillora::desktop {
namespace {

bool isSystemPresetId(const QString& id)
{
    // Case-sensitive prefix test. Deletion is guarded by isUserPresetId, not by the negation of
    // this test.
    return id.startsWith(QLatin1String("system."), Qt::CaseSensitive);
}

}  // namespace

PresetPanel::PresetPanel(UserSettings& settings, bool offline, Capture capture, Apply apply, QWidget* parent)
    : QWidget(parent)
    , m_settings(settings)
    , m_offline(offline)
    , m_capture(std::move(capture))
    , m_apply(std::move(apply))
{
    // Shared prefix of the panel, list and status object names, so a live and an offline panel can
    // coexist.
    const QString prefix = offline ? QStringLiteral("mixPreset") : QStringLiteral("voicePreset");
    setObjectName(prefix + QStringLiteral("Panel"));
    setMinimumWidth(230);
    setMaximumWidth(300);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(ui::text(QStringLiteral("修音模板"), "sectionTitle", this));
    layout->addWidget(ui::text(offline ? QStringLiteral("应用到当前歌曲；请确认音阶与歌曲一致。")
                                       : QStringLiteral("点击模板，应用到当前页签"),
                               "muted", this));

    m_list = new QListWidget(this);
    m_list->setObjectName(prefix + QStringLiteral("List"));
    m_list->setSpacing(2);
    m_list->setMinimumHeight(168);
    layout->addWidget(m_list, 1);

    auto* buttons = new QHBoxLayout;
    auto* createButton = new QPushButton(QStringLiteral("创建模板"), this);
    createButton->setObjectName(offline ? QStringLiteral("createMixPreset") : QStringLiteral("createVoicePreset"));
    icons::apply(createButton, icons::Id::FileAdd, icons::Display::IconAndText);
    m_delete = new QPushButton(QStringLiteral("删除模板"), this);
    m_delete->setObjectName(offline ? QStringLiteral("deleteMixPreset") : QStringLiteral("deleteVoicePreset"));
    icons::apply(m_delete, icons::Id::Trash, icons::Display::IconAndText);
    buttons->addWidget(createButton);
    buttons->addWidget(m_delete);
    layout->addLayout(buttons);

    m_status = ui::text(QString(), nullptr, this);
    m_status->setObjectName(prefix + QStringLiteral("Status"));
    layout->addWidget(m_status);

    connect(createButton, &QPushButton::clicked, this, &PresetPanel::create);
    connect(m_delete, &QPushButton::clicked, this, &PresetPanel::remove);
    // Both a single click and activation apply, so clicking the already selected item applies it
    // again.
    connect(m_list, &QListWidget::itemClicked, this, &PresetPanel::apply);
    connect(m_list, &QListWidget::itemActivated, this, &PresetPanel::apply);
    // current is null after the list is cleared; then the delete button is disabled.
    connect(m_list, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* current) {
        m_delete->setEnabled(current && isUserPresetId(current->data(Qt::UserRole).toString()));
    });
    // Any change to the stored presets, including those made from this panel, rebuilds the list.
    connect(&m_settings, &UserSettings::presetsChanged, this, &PresetPanel::refresh);
    refresh();
}

QString PresetPanel::scopeName() const
{
    return m_offline ? QStringLiteral("offline") : QStringLiteral("live");
}

// Tooltip and status text for the four known system ids; any other id gets an empty string.
QString PresetPanel::description(const QString& id) const
{
    if (id == QLatin1String("system.space"))
        return m_offline ? QStringLiteral("较长尾音与30ms预延迟，突出空间；字音模糊时降低混响。")
                         : QStringLiteral("较多混响与少量短回声；需要效果总开关开启。");
    if (id == QLatin1String("system.electric"))
        return QStringLiteral("0ms硬吸附，突出音符跳变并保留本人音色；请按歌曲设置音阶和主音。0ms不是监听延迟。");
    if (id == QLatin1String("system.clear"))
        return QStringLiteral("少混响、无低音提升，减少效果遮蔽；当前不包含降噪、EQ或去齿音，不能修复浑浊录音。");
    if (id == QLatin1String("system.magnetic"))
        return m_offline ? QStringLiteral("共振峰降低100音分与少量短混响；原音高保持，听感取决于原声。")
                         : QStringLiteral("共振峰降低100音分、轻微低音与短混响；发闷时先降低低音。");
    return {};
}

QString PresetPanel::currentId() const
{
    const QListWidgetItem* item = m_list->currentItem();
    return item ? item->data(Qt::UserRole).toString() : QString();
}

void PresetPanel::refresh()
{
    // Besides covering clear() and the rebuild, the blocker stays in scope through sync(), so its
    // setCurrentRow fires no currentItemChanged; that is why sync sets the delete button itself.
    const QSignalBlocker blocker(m_list);
    m_list->clear();
    for (const VoicePreset& preset : m_settings.presets(m_offline)) {
        const bool system = isSystemPresetId(preset.id);
        auto* item = new QListWidgetItem(preset.name + (system ? QStringLiteral("  · 系统") : QStringLiteral("  · 我的")),
                                         m_list);
        item->setData(Qt::UserRole, preset.id);
        item->setSizeHint(QSize(0, 36));
        // System presets get their description plus a note that they cannot be deleted; user
        // presets show only their name.
        item->setToolTip(system ? description(preset.id) + QLatin1Char('\n') + QStringLiteral("系统模板，不可删除")
                                : preset.name);
    }
    sync();
}

void PresetPanel::sync()
{
    // Compares by row against a fresh presets() list; the loop stops at the shorter of the list
    // and the settings, and the first matching row wins.
    const VoicePreset current = m_capture();
    const QList<VoicePreset> presets = m_settings.presets(m_offline);
    for (qsizetype row = 0; row < presets.size() && row < m_list->count(); ++row) {
        if (!sameSettings(presets.at(row), current, m_offline))
            continue;
        m_list->setCurrentRow(int(row));
        m_delete->setEnabled(isUserPresetId(presets.at(row).id));
        m_status->setText(QStringLiteral("当前参数与模板一致。"));
        return;
    }
    // No preset matches: no selection, delete disabled, and a status saying the parameters were
    // modified.
    m_list->setCurrentRow(-1);
    m_list->clearSelection();
    m_delete->setEnabled(false);
    m_status->setText(QStringLiteral("已修改；可创建为新模板。"));
}

void PresetPanel::apply()
{
    // Resolves the preset by id from the current settings, not by row; an unknown id does nothing.
    const QString id = currentId();
    if (id.isEmpty())
        return;
    const QList<VoicePreset> presets = m_settings.presets(m_offline);
    const auto found = std::find_if(presets.begin(), presets.end(), [&](const VoicePreset& p) { return p.id == id; });
    if (found == presets.end())
        return;
    const VoicePreset preset = *found;
    // The callback returns whether the applied parameters were saved; the preset is applied in
    // either case.
    const bool saved = m_apply(preset);
    // Reselects by content, so the row shown may be an earlier preset with identical settings.
    sync();
    QString status = !saved    ? QStringLiteral("已应用，但参数保存失败。")
                     : m_offline ? QStringLiteral("已应用当前歌曲参数，请确认音阶。")
                                 : QStringLiteral("已应用到当前页签；声音使用实际模式对应参数。");
    // The system description is appended only after a successful save.
    if (saved && isSystemPresetId(id))
        status += QLatin1Char('\n') + description(id);
    m_status->setText(status);
    emit eventRecorded(QStringLiteral("preset.applied"),
                       {{QStringLiteral("preset_id"), id}, {QStringLiteral("scope"), scopeName()}, {QStringLiteral("saved"), saved}});
}

void PresetPanel::create()
{
    // Captured when the dialog opens; parameter edits made while it stays open are not included.
    const VoicePreset captured = m_capture();
    const QString prefix = m_offline ? QStringLiteral("mix") : QStringLiteral("voice");

    auto* dialog = new QDialog(this);
    dialog->setObjectName(m_offline ? QStringLiteral("createMixPresetDialog") : QStringLiteral("createVoicePresetDialog"));
    // The dialog frees itself once accepted or rejected.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("创建修音模板"));
    dialog->setMinimumWidth(380);
    auto* layout = new QVBoxLayout(dialog);
    layout->addWidget(ui::text(QStringLiteral("当前是否要将当前参数创建为模板"), nullptr, dialog));
    layout->addWidget(ui::text(m_offline ? QStringLiteral("参数来源：歌曲混音") : QStringLiteral("参数来源：当前实时编辑页签"),
                               "muted", dialog));
    auto* name = new QLineEdit(dialog);
    name->setObjectName(prefix + QStringLiteral("PresetName"));
    name->setMaxLength(kMaxPresetNameLength);
    name->setPlaceholderText(QStringLiteral("请给模板命名（最多 40 个字符）"));
    layout->addWidget(name);
    QLabel* error = ui::text(QString(), nullptr, dialog);
    error->setObjectName(prefix + QStringLiteral("PresetNameError"));
    layout->addWidget(error);
    auto* buttons = new QDialogButtonBox(dialog);
    QPushButton* accept = buttons->addButton(QStringLiteral("创建"), QDialogButtonBox::AcceptRole);
    accept->setProperty("primary", true);
    buttons->addButton(QStringLiteral("取消"), QDialogButtonBox::RejectRole);
    layout->addWidget(buttons);

    connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    connect(buttons, &QDialogButtonBox::accepted, dialog, [this, dialog, name, error, captured] {
        VoicePreset preset = captured;
        // A fresh "user." id on every attempt, so a retry after a failed add never reuses one.
        preset.id = QStringLiteral("user.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        // Only trimming happens here; addPreset decides whether the name is acceptable and fills
        // the message.
        preset.name = name->text().trimmed();
        QString message;
        // On failure the dialog stays open and shows the message, so the user can correct the
        // name.
        if (!m_settings.addPreset(m_offline, preset, &message)) {
            error->setText(message);
            emit eventRecorded(QStringLiteral("preset.create_failed"), {{QStringLiteral("scope"), scopeName()}});
            return;
        }
        // Selects the last row of the list as it stands after addPreset returns; this is not under
        // a signal blocker, so currentItemChanged updates the delete button.
        m_list->setCurrentRow(m_list->count() - 1);
        m_status->setText(QStringLiteral("已创建：") + preset.name);
        emit eventRecorded(QStringLiteral("preset.created"),
                           {{QStringLiteral("preset_id"), preset.id}, {QStringLiteral("scope"), scopeName()}});
        dialog->accept();
    });
    dialog->setWindowModality(Qt::WindowModal);
    // open() returns at once; the outcome is handled entirely by the two connections above.
    dialog->open();
    name->setFocus();
}

void PresetPanel::remove()
{
    const QString id = currentId();
    // Empty ids and system presets are ignored.
    if (!isUserPresetId(id))
        return;
    // Built before removal, while the id is still in hand for both outcomes.
    const QJsonObject fields{{QStringLiteral("preset_id"), id}, {QStringLiteral("scope"), scopeName()}};
    if (m_settings.removePreset(m_offline, id)) {
        // Only the stored preset is removed; the parameters now in use stay as they are.
        m_status->setText(QStringLiteral("已删除模板，当前参数保留。"));
        emit eventRecorded(QStringLiteral("preset.deleted"), fields);
    } else {
        m_status->setText(QStringLiteral("删除未保存，请检查数据目录权限或磁盘空间。"));
        emit eventRecorded(QStringLiteral("preset.delete_failed"), fields);
    }
}

}  // namespace quillora::desktop
