/*
 * Builds the run-log page: a title, a note, a list of event lines and two buttons that open the
 * data and log folders. appendLine keeps only the newest kMaxLines entries and scrolls to the last
 * one.
 */
#include "uikit/activity_page.h"

#include "uikit/data_folders.h"
#include "uikit/ui_common.h"
#include "uikit/ui_icons.h"

#include <QHBoxLayout>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace quillora::desktop {

ActivityPage::ActivityPage(QWidget* parent)
    : QWidget(parent)
{
    QVBoxLayout* layout = ui::contents(this);
    layout->addWidget(ui::text(u"运行记录"_s, "pageTitle"));
    layout->addWidget(ui::text(u"查看本次会话的模块事件。记录不包含音频内容。"_s, "muted"));

    m_lines = new QListWidget;
    // Stretch factor 1 gives the list all spare vertical space, so the labels and the button row
    // keep their natural height.
    layout->addWidget(m_lines, 1);

    auto* row = new QHBoxLayout;
    m_dataButton = new QPushButton(u"打开本机数据目录"_s);
    m_logsButton = new QPushButton(u"打开日志目录"_s);
    row->addWidget(m_dataButton);
    row->addWidget(m_logsButton);
    row->addStretch();
    layout->addLayout(row);

    icons::apply(m_dataButton, icons::Id::Folder, icons::Display::IconAndText);
    icons::apply(m_logsButton, icons::Id::Document, icons::Display::IconAndText);
    connect(m_dataButton, &QPushButton::clicked, this, [] { ui::openDataDirectory(); });
    connect(m_logsButton, &QPushButton::clicked, this, [] { ui::openLogsDirectory(); });
}

void ActivityPage::appendLine(const QString& line)
{
    // takeItem returns the removed item without an owner, so it is deleted here. Once 200 lines
    // are present, each append drops one line first, and the count stays at 200.
    if (m_lines->count() >= kMaxLines)
        delete m_lines->takeItem(0);
    m_lines->addItem(line);
    m_lines->scrollToBottom();
}

}  // namespace quillora::desktop
