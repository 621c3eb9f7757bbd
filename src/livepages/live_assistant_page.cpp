#include "livepages/live_assistant_page.h"

#include <QLabel>
#include <QVBoxLayout>

namespace quillora::desktop {

LiveAssistantPage::LiveAssistantPage(UserSettings& settings, VoiceChainFactory factory, QWidget* parent)
    : QWidget(parent), m_settings(settings), m_factory(std::move(factory))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(26, 22, 26, 22);
    layout->setSpacing(16);
    auto* title = new QLabel(QStringLiteral("智能修音"), this);
    title->setObjectName(QStringLiteral("pageTitle"));
    layout->addWidget(title);
    layout->addStretch(1);
}

LiveAssistantPage::~LiveAssistantPage() = default;

bool LiveAssistantPage::busy() const { return false; }
void LiveAssistantPage::stopActivities() {}
void LiveAssistantPage::setSinging(bool) {}
void LiveAssistantPage::setDeviceSelection(const QString&, const QString&, const QString&, const QString&) {}
void LiveAssistantPage::activateAudio() {}
void LiveAssistantPage::setRackAccompaniment(bool) {}
void LiveAssistantPage::setDiagnosticPaused(bool) {}
void LiveAssistantPage::setPushToTalk(bool) {}
void LiveAssistantPage::publishStart() {}
void LiveAssistantPage::publishStop() {}

}  // namespace quillora::desktop
