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

bool LiveAssistantPage::busy() const { return m_busy; }
void LiveAssistantPage::stopActivities() { ++m_received.stopActivities; }
void LiveAssistantPage::setSinging(bool singing) { m_received.singing = singing; }

void LiveAssistantPage::setDeviceSelection(const QString& inputId, const QString& inputName, const QString& outputId,
                                           const QString& outputName)
{
    m_received.inputId = inputId;
    m_received.inputName = inputName;
    m_received.outputId = outputId;
    m_received.outputName = outputName;
}

void LiveAssistantPage::activateAudio() { m_received.audioActivated = true; }
void LiveAssistantPage::setRackAccompaniment(bool enabled) { m_received.rackAccompaniment = enabled; }
void LiveAssistantPage::setDiagnosticPaused(bool paused) { m_received.diagnosticPaused = paused; }
void LiveAssistantPage::setPushToTalk(bool on) { m_received.pushToTalk = on; }
void LiveAssistantPage::publishStart() { ++m_received.publishStart; }
void LiveAssistantPage::publishStop() { ++m_received.publishStop; }

void LiveAssistantPage::setBusyForTest(bool busy)
{
    if (busy == m_busy)
        return;
    m_busy = busy;
    emit busyChanged();
}

}  // namespace quillora::desktop
