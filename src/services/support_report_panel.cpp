#include "services/support_report_panel.h"

#include <QVBoxLayout>

namespace quillora::desktop {

SupportReportPanel::SupportReportPanel(const RuntimeConfig&, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("supportReportPanel"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
}

}  // namespace quillora::desktop
