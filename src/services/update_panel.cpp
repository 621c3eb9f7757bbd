#include "services/update_panel.h"

#include <QLabel>
#include <QVBoxLayout>

namespace quillora::desktop {

UpdatePanel::UpdatePanel(update::Service* service, bool card, QWidget* parent)
    : QFrame(parent), m_service(service), m_card(card)
{
    setObjectName(QStringLiteral("card"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 12, 14, 12);
    layout->setSpacing(8);
    auto* title = new QLabel(QStringLiteral("软件更新"), this);
    title->setObjectName(QStringLiteral("sectionTitle"));
    layout->addWidget(title);
    if (m_card) {
        setFixedWidth(300);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
        // Shown only while an update is offered; none is at first.
        setVisible(false);
    }
}

}  // namespace quillora::desktop
