#pragma once

#include "audio/device.h"
#include "audio/session.h"
#include "core/runtime_config.h"
#include "library/song_library.h"
#include "lyric/lrclib_client.h"
#include "lyric/lyric_alignment.h"
#include "lyric/lyric_query.h"
#include "tasks/task_bridge.h"

#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>

class QCheckBox;
class QLabel;
class QListWidgetItem;
class QPoint;
class QPushButton;
class QSlider;

namespace quillora::audio {
class Microphone;
}

namespace quillora::desktop {

class LyricPanel;
class SongListWidget;
class SongTitleLabel;
class UserSettings;

// What the song panel asks of the outside world; every empty member falls
// back to the real thing. Tests fill them in. File dialogs go through the
// UI kit's dialog seam (uikit/file_dialogs.h).
struct AudioPanelSeams {
    // Output of song playback; empty: the platform's song output.
    audio::SinkFactory sinkFactory;
    // Base URL of the lyrics service; empty: the public service.
    QUrl lyricsServiceUrl;
    // Pause between the service's ladder requests; negative: the client's own.
    int lyricsStepDelayMs = -1;
    // Monotonic milliseconds for the diagnostics cadence; empty: the steady clock.
    std::function<qint64()> clockMs;
};

// The lyrics record a download takes: the best title match within 6 s of the
// song (records without a duration pass), by score, then artist score, then
// the smaller duration gap; the earliest wins a tie. index -1: none.
struct LyricRecordChoice {
    int index = -1;
    double score = -1.0;
    double artistScore = -1.0;
    double durationDiff = 0.0;
};
LyricRecordChoice chooseLyricRecord(const std::vector<LrclibEntry>& entries, const lyric::SearchPlan& plan,
                                    double songDurationSec);

// "mm:ss" of `frames` at `rate` (minutes not wrapped into hours); "00:00" at rate 0.
QString clockText(std::uint64_t frames, std::uint32_t rate);

// The song panel of the sing-along workbench: the song list and its sources,
// the transport, the lyric view and the engines behind them (playback,
// separation host, song library), all driven by one 50 ms poll. The page
// lays out its two sections and the lyric panel and keeps the panel itself
// hidden. GUI thread only; the engines report through atomics and signals.
class AudioPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int kPollIntervalMs = 50;

    AudioPanel(UserSettings& settings, QWidget* parent, std::shared_ptr<audio::Microphone> microphone,
               RuntimeConfig config, AudioPanelSeams seams = {});
    ~AudioPanel() override;

    // Called with the new value when playback starts or stops playing.
    std::function<void(bool)> playingChanged;

    LyricPanel* lyricsSection() const { return m_lyricPanel; }
    QWidget* songsSection() const { return m_songsSection; }
    QWidget* transportSection() const { return m_transportSection; }
    // Puts the page's mode buttons, push-to-talk box and key button into the control row.
    void setControlButtons(QPushButton* first, QPushButton* second, QCheckBox* box, QPushButton* key);
    void setOutputDevice(const QString& id);
    QString outputDevice() const { return m_outputDeviceId; }

    bool playing() const;
    bool playbackActive() const;
    bool busy() const;
    bool updateBlocked() const;

    void setControl(const live::Control& control, bool fromMicrophoneLevel, const QString& microphoneTaskId);
    void play();
    void stop();

    // Song sources.
    void addSongs(const QStringList& paths);
    bool addSongFile(const QString& path);
    void addRegisteredSong(const QString& key);
    void addFolder(const QString& folder);
    bool referencesAny(const QList<QString>& paths) const;

    // Removal (files kept) and deletion (own files to the trash).
    void removeSongs(const QSet<QString>& ids);
    void deleteSong(const QString& id);
    // The files a deletion of `song` may move; `shared` tells whether the
    // song's own file is used by another song or registered stems.
    QStringList deletionResources(const SongEntry& song, bool& shared) const;

    void selectSong(int row);
    void setBatchMode(bool on);
    void refreshSongs();

    // Lyrics of the current song.
    void requestLyricDownload(bool automatic);
    void importLyrics();

    // The song model; the panel redraws on its changed() signal.
    SongLibrary& library() { return m_library; }
    const SongLibrary& library() const { return m_library; }
    QString currentSongId() const { return m_currentSongId; }
    const audio::MixConfig& mixConfig() const { return m_mixConfig; }

    // One tick of the 50 ms poll.
    void poll();

signals:
    void eventRecorded(const QString& event, const QJsonObject& fields);
    void stateChanged();
    void playbackClaimed();

private:
    void buildSongsSection();
    void buildTransportSection();
    void buildLyricPanel();
    void connectSignals();
    void setVolume(bool original, int value);
    void chooseSongs();
    void chooseFolder();
    QString waitingText() const;
    void record(const QString& event, const QJsonObject& fields);

    // Song list and library sources.
    void restoreLibrary();
    void saveLibrarySources();
    void mergeRegistered();
    void scanNextFolder();
    void updateBatchActions();
    void toggleSelectAll();
    QWidget* buildRow(const SongEntry& song, int index, bool current);
    void refreshLyrics();

    // Playback.
    void startPlayback();
    static QString stateText(const audio::Snapshot& snapshot);
    void recordFlagEvents(const audio::Snapshot& snapshot);
    void recordState(const audio::Snapshot& snapshot);
    void recordPlaybackDiagnostics(const audio::Snapshot& snapshot, const QString& reason);
    void configurePlayback();

    // Separation.
    void prepareSelected();
    void separationProgress(const QJsonObject& snapshot);
    void separationFinished(const QJsonObject& snapshot, const QJsonObject& report);

    // Lyrics.
    void connectLyricSignals();
    void lyricDownloadFinished(const LrclibResult& result);
    void maybeAlignLyrics();
    void alignmentFinished(const QJsonObject& result);
    void alignmentStage(const QJsonObject& stage);
    bool lyricClientBusy() const;
    bool alignmentRunning() const;
    // Ends a running download; a song change also forgets that it was tried.
    void cancelLyricDownload(bool forgetTried = false);
    void cancelAlignment(bool forgetTried = false);

    // Removal, deletion and the song menu.
    bool rememberRemoval(const QSet<QString>& ids);
    void commitRemoval(const QSet<QString>& ids);
    void finishDeletion();
    void cleanEmptiedFolders(const QString& id);
    void showSongMenu(const QPoint& pos);
    void openSongLocation(const QString& id);

    AudioPanelSeams m_seams;
    QString m_pendingDeletionId;
    QStringList m_pendingDeletionFiles;
    QStringList m_removedBackup;
    QStringList m_songFilesBackup;
    bool m_deletionWaitsForRelease = false;
    bool m_deletionActive = false;
    bool m_batchMode = false;
    QSet<QString> m_batchSelection;
    QPushButton* m_batchButton = nullptr;
    QPushButton* m_selectAllButton = nullptr;
    QPushButton* m_removeSelectedButton = nullptr;
    QWidget* m_batchActions = nullptr;
    QStringList m_queuedFolders;
    UserSettings& m_settings;
    std::shared_ptr<audio::Microphone> m_microphone;
    audio::Session m_playback;
    SongLibrary m_library;
    QString m_taskRoot;
    TaskBridge m_separation;
    LyricAlignment m_alignment;
    QString m_aligningSongId;
    std::vector<lyric::LyricLine> m_alignmentReference;
    QSet<QString> m_lyricDownloadTried;
    QSet<QString> m_alignmentTried;
    bool m_downloadAutomatic = false;
    audio::MixConfig m_mixConfig;
    int m_lastState = 0;
    std::uint32_t m_lastFlags = 0;
    qint64 m_diagnosticsStartMs = -1;  // last diagnostics record, -1 before the first run
    int m_lastDiagnosticsState = 0;
    bool m_diagnosticsFinal = false;
    bool m_lastBusy = false;
    bool m_prepareRequested = false;
    bool m_autoStartPending = false;
    QTimer m_pollTimer;
    QWidget* m_songsSection = nullptr;
    QWidget* m_transportSection = nullptr;
    SongListWidget* m_songList = nullptr;
    QLabel* m_songCount = nullptr;
    QPushButton* m_selectSongsButton = nullptr;
    QPushButton* m_selectFolderButton = nullptr;
    QPushButton* m_playButton = nullptr;
    QPushButton* m_stopButton = nullptr;
    QPushButton* m_embeddedButton = nullptr;
    QPushButton* m_externalButton = nullptr;
    QLabel* m_statusLabel = nullptr;
    QLabel* m_timeLabel = nullptr;
    QLabel* m_waitingTitle = nullptr;
    SongTitleLabel* m_titleLabel = nullptr;
    QWidget* m_controlSlots = nullptr;
    QSlider* m_vocalSlider = nullptr;
    QSlider* m_instrumentalSlider = nullptr;
    QLabel* m_vocalValueLabel = nullptr;
    QLabel* m_instrumentalValueLabel = nullptr;
    LyricPanel* m_lyricPanel = nullptr;
    LrclibClient* m_lyricClient = nullptr;
    QString m_downloadSongId;
    lyric::SearchPlan m_searchPlan;
    double m_lastMatchScore = 0.0;
    double m_lastDurationDiff = 0.0;
    bool m_lastPlaying = false;
    QString m_outputDeviceId;
    QString m_currentSongId;
    QString m_separatingSongId;
    QString m_preparedVocal;
    QString m_preparedInstrumental;
    QString m_playbackTaskId;
    QString m_microphoneTaskId;
};

}  // namespace quillora::desktop
