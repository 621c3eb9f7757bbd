/*
 * Shows the update service's state either as a compact card or as a settings section. The same
 * widgets serve both, and m_card picks the layout positions, the object names and which buttons
 * can appear. Buttons forward to the service, and the service's changed signal calls refresh.
 * refresh recomputes every text and visibility from the service snapshot, so the widget holds no
 * update state besides its mode and whether the notes are expanded.
 */
#include "services/update_panel.h"

#include "services/update_service.h"
#include "uikit/ui_common.h"

#include <QGridLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillora::desktop {
namespace {

const QString kDetailsShow = QStringLiteral("查看更新");
const QString kDetailsHide = QStringLiteral("收起说明");

}  // namespace

UpdatePanel::UpdatePanel(update::Service* service, bool card, QWidget* parent)
    : QFrame(parent), m_service(service), m_card(card)
{
    setObjectName(QStringLiteral("card"));
    if (m_card) {
        // The card has a fixed width and grows no taller than its contents.
        setFixedWidth(300);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    }
    const QString prefix = m_card ? QStringLiteral("updateCard") : QStringLiteral("updateSettings");

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 12, 14, 12);
    layout->setSpacing(8);
    m_title = ui::text(QStringLiteral("软件更新"), "sectionTitle", this);
    m_status = ui::text(QString(), "muted", this);
    m_notes = new QPlainTextEdit(this);
    m_notes->setObjectName(prefix + QStringLiteral("Notes"));
    m_notes->setReadOnly(true);
    m_notes->setMaximumHeight(100);
    m_notes->hide();
    m_progress = new QProgressBar(this);
    m_progress->setRange(0, 100);
    auto* grid = new QGridLayout;
    grid->setSpacing(6);
    m_hint = ui::text(QStringLiteral("仅针对当前版本，下个版本仍会提醒。"), "muted", this);
    layout->addWidget(m_title);
    layout->addWidget(m_status);
    layout->addWidget(m_notes);
    layout->addWidget(m_progress);
    layout->addLayout(grid);
    layout->addWidget(m_hint);

    m_check = addButton(grid, "Check", QStringLiteral("检查更新"), 0, 0, 0, 0);
    m_download = addButton(grid, "Download", QStringLiteral("下载更新"), 0, 0, 0, 1);
    m_install = addButton(grid, "Install", QStringLiteral("退出并安装"), 0, 0, 1, 0);
    m_install->setProperty("primary", true);
    m_cancel = addButton(grid, "Cancel", QStringLiteral("取消下载"), 0, 1, 1, 1);
    // In the card, Check and Install share cell (0,0), and Download and Cancel share (0,1). Check
    // and Restore are never shown in the card and Later never in settings, so their unused
    // positions stay empty.
    m_details = addButton(grid, "Details", kDetailsShow, 1, 0, 2, 0);
    m_later = addButton(grid, "Later", QStringLiteral("稍后"), 1, 1, 2, 1);
    m_ignore = addButton(grid, "Ignore", QStringLiteral("不再提醒"), 2, 0, 3, 0);
    m_ignore->setToolTip(QStringLiteral("仅此版本不再自动提醒；后续新版仍提示，手动检查始终可用。"));
    m_restore = addButton(grid, "Restore", QStringLiteral("恢复提醒"), 3, 1, 3, 1);

    connect(m_check, &QPushButton::clicked, m_service, [this] { m_service->check(true); });
    connect(m_download, &QPushButton::clicked, m_service, &update::Service::download);
    connect(m_install, &QPushButton::clicked, m_service, &update::Service::requestInstall);
    connect(m_cancel, &QPushButton::clicked, m_service, &update::Service::cancel);
    connect(m_details, &QPushButton::clicked, this, &UpdatePanel::toggleNotes);
    connect(m_later, &QPushButton::clicked, m_service, &update::Service::later);
    connect(m_ignore, &QPushButton::clicked, m_service, &update::Service::ignore);
    connect(m_restore, &QPushButton::clicked, m_service, &update::Service::restoreReminder);
    connect(m_service, &update::Service::changed, this, &UpdatePanel::refresh);
    refresh();
}

// Only the row and column pair for the current mode is used. Object names join the mode prefix and
// the role, e.g. "updateCardInstall".
QPushButton* UpdatePanel::addButton(QGridLayout* grid, const char* role, const QString& text, int cardRow,
                                    int cardColumn, int settingsRow, int settingsColumn)
{
    auto* button = new QPushButton(text, this);
    button->setObjectName((m_card ? QStringLiteral("updateCard") : QStringLiteral("updateSettings")) +
                          QLatin1String(role));
    if (m_card)
        grid->addWidget(button, cardRow, cardColumn);
    else
        grid->addWidget(button, settingsRow, settingsColumn);
    return button;
}

void UpdatePanel::toggleNotes()
{
    m_notes->setVisible(m_notes->isHidden());
    m_details->setText(m_notes->isHidden() ? kDetailsShow : kDetailsHide);
}

void UpdatePanel::refresh()
{
    const update::Snapshot& s = m_service->snapshot();
    const bool idle = !m_service->active();
    // Both downloading and verifying count as a transfer, which shows the progress bar and the
    // cancel button.
    const bool transferring = s.state == QLatin1String("downloading") || s.state == QLatin1String("verifying");
    const bool offered = !s.version.isEmpty();

    if (m_card)
        setVisible(s.visible);
    m_title->setText(offered ? QStringLiteral("新版本 ") + s.version : QStringLiteral("软件更新"));
    // Only the settings view puts the result line above the message; the card shows just the
    // message.
    m_status->setText(!m_card && !s.result.isEmpty() ? s.result + u'\n' + s.message : s.message);
    if (m_notes->toPlainText() != s.notes)
        m_notes->setPlainText(s.notes);  // an unchanged text keeps its scroll position and selection
    // With no version on offer the notes collapse and the label resets, so the next offer starts
    // collapsed.
    if (!offered) {
        m_notes->hide();
        m_details->setText(kDetailsShow);
    }
    m_progress->setVisible(transferring);
    // E.g. 50 of 200 received gives 25; a total of 0 gives 0.
    m_progress->setValue(s.total > 0 ? int(s.received * 100 / s.total) : 0);

    m_check->setVisible(!m_card);
    // Checking needs in-place install enabled in the service config and no running operation.
    m_check->setEnabled(m_service->config().inPlaceInstall && idle);
    m_download->setVisible(s.available);
    m_install->setVisible(s.ready);
    m_cancel->setVisible(transferring);
    m_details->setVisible(!s.notes.isEmpty());
    m_later->setVisible(m_card && idle);
    // Ignoring needs an offered version that is not ignored yet and an idle service; the hint line
    // appears together with the button.
    const bool ignorable = offered && !s.ignored && idle;
    m_ignore->setVisible(ignorable);
    // Shown while a stored ignored version exists, also with nothing on offer.
    m_restore->setVisible(!m_card && !m_service->ignoredVersion().isEmpty() && idle);
    m_hint->setVisible(ignorable);
}

}  // namespace quillora::desktop
