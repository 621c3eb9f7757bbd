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

bool LivePage::busy() const { return m_busy; }
bool LivePage::updateBlocked() const { return m_updateBlocked; }
void LivePage::stopActivities() { ++m_received.stopActivities; }
bool LivePage::pushToMuteMode() const { return false; }
bool LivePage::singingMode() const { return false; }
void LivePage::setOutputDevice(const QString& id) { m_received.outputDevice = id; }
void LivePage::addRegisteredSong(const QString& exportKey) { m_received.registeredSongs.append(exportKey); }

bool LivePage::addSongFile(const QString& path)
{
    m_received.songFiles.append(path);
    return false;  // no song library yet
}

bool LivePage::referencesAny(const QList<QString>&) const { return false; }
void LivePage::stopPlayback() { ++m_received.stopPlayback; }
void LivePage::setDiagnosticPaused(bool paused) { m_received.diagnosticPaused = paused; }
bool LivePage::diagnosticInputBusy() const { return false; }
void LivePage::setMicrophoneOutputStatus(const QString& status) { m_received.microphoneOutputStatus = status; }
void LivePage::setRackAccompaniment(bool enabled) { m_received.rackAccompaniment = enabled; }
void LivePage::activateMicrophoneRouting() { m_received.routingActive = true; }
void LivePage::pressHold() { ++m_received.pressHold; }
void LivePage::releaseHold() { ++m_received.releaseHold; }

void LivePage::setBusyForTest(bool busy)
{
    if (busy == m_busy)
        return;
    m_busy = busy;
    emit busyChanged();
}

void LivePage::setUpdateBlockedForTest(bool blocked) { m_updateBlocked = blocked; }

}  // namespace quillora::desktop
