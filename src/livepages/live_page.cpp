#include "livepages/live_page.h"

#include <QLabel>
#include <QVBoxLayout>

namespace quillora::desktop {

LivePage::LivePage(RuntimeConfig config, UserSettings& settings, std::shared_ptr<audio::Microphone> microphone,
                   QWidget* parent)
    : QWidget(parent), m_config(std::move(config)), m_settings(settings), m_microphone(std::move(microphone))
{
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(26, 22, 26, 22);
    m_layout->setSpacing(12);
    auto* title = new QLabel(QStringLiteral("伴唱工作台"), this);
    title->setObjectName(QStringLiteral("pageTitle"));
    m_layout->addWidget(title);
    m_layout->addStretch(1);
}

LivePage::~LivePage() = default;

void LivePage::setUpdatePanel(QWidget* panel)
{
    if (panel)
        m_layout->insertWidget(0, panel);
}

bool LivePage::busy() const { return false; }
bool LivePage::updateBlocked() const { return false; }
void LivePage::stopActivities() {}
bool LivePage::pushToMuteMode() const { return false; }
bool LivePage::singingMode() const { return false; }
void LivePage::setOutputDevice(const QString&) {}
void LivePage::addRegisteredSong(const QString&) {}
bool LivePage::addSongFile(const QString&) { return false; }
bool LivePage::referencesAny(const QList<QString>&) const { return false; }
void LivePage::stopPlayback() {}
void LivePage::setDiagnosticPaused(bool) {}
bool LivePage::diagnosticInputBusy() const { return false; }
void LivePage::setMicrophoneOutputStatus(const QString&) {}
void LivePage::setRackAccompaniment(bool) {}
void LivePage::activateMicrophoneRouting() {}
void LivePage::pressHold() {}
void LivePage::releaseHold() {}

}  // namespace quillora::desktop
