#include "livepages/live_page.h"

#include "livepages/audio_panel.h"
#include "lyric/lyric_panel.h"

#include <QFrame>
#include <QHBoxLayout>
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

    m_audioPanel = new AudioPanel(m_settings, nullptr, m_microphone, m_config);
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    const auto card = [](QWidget* content) {
        auto* frame = new QFrame;
        frame->setObjectName(QStringLiteral("card"));
        auto* layout = new QVBoxLayout(frame);
        layout->setContentsMargins(16, 12, 16, 12);
        layout->setSpacing(8);
        layout->addWidget(content);
        return frame;
    };
    auto* left = new QVBoxLayout;
    left->setSpacing(12);
    left->addWidget(card(m_audioPanel->lyricsSection()), 1);
    QFrame* transport = card(m_audioPanel->transportSection());
    transport->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    left->addWidget(transport);
    QFrame* songs = card(m_audioPanel->songsSection());
    songs->setFixedWidth(300);
    auto* side = new QVBoxLayout;
    side->setSpacing(12);
    side->addWidget(songs, 1);
    side->addWidget(m_audioPanel);
    m_audioPanel->hide();
    row->addLayout(left, 1);
    row->addLayout(side, 0);
    m_layout->addLayout(row, 1);

    connect(m_audioPanel, &AudioPanel::eventRecorded, this, &LivePage::eventRecorded);
    connect(m_audioPanel, &AudioPanel::stateChanged, this, &LivePage::busyChanged);
    connect(m_audioPanel, &AudioPanel::playbackClaimed, this, &LivePage::playbackClaimed);
}

LivePage::~LivePage() = default;

void LivePage::setUpdatePanel(QWidget* panel)
{
    if (panel)
        m_layout->insertWidget(0, panel);
}

bool LivePage::busy() const { return m_busy || m_audioPanel->busy(); }
bool LivePage::updateBlocked() const { return m_updateBlocked || m_audioPanel->updateBlocked(); }

void LivePage::stopActivities()
{
    ++m_received.stopActivities;
    m_audioPanel->stop();
}

bool LivePage::pushToMuteMode() const { return false; }
bool LivePage::singingMode() const { return false; }

void LivePage::setOutputDevice(const QString& id)
{
    m_received.outputDevice = id;
    m_audioPanel->setOutputDevice(id);
}

void LivePage::addRegisteredSong(const QString& exportKey)
{
    m_received.registeredSongs.append(exportKey);
    m_audioPanel->addRegisteredSong(exportKey);
}

bool LivePage::addSongFile(const QString& path)
{
    m_received.songFiles.append(path);
    return m_audioPanel->addSongFile(path);
}

bool LivePage::referencesAny(const QList<QString>& paths) const { return m_audioPanel->referencesAny(paths); }

void LivePage::stopPlayback()
{
    ++m_received.stopPlayback;
    m_audioPanel->stop();
}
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
