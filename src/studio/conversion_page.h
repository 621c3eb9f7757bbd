#pragma once

#include "core/runtime_config.h"
#include "tasks/task_bridge.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>

class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QSlider;

namespace quillora::desktop {

class UserSettings;

// A folder name the studio host may create: 1..80 UTF-16 units, no outer
// blanks, no final ".", no forbidden or control characters, no reserved
// device name.
bool validFolderName(const QString& name);

// The absolute path of the full cover that a succeeded conversion report
// names: a bare "cover_file" (default "cover.<format>") whose suffix is the
// report's "format" ("wav" or "mp3"), listed in "artifacts", and a regular,
// readable file, not a link, in "result_dir". Empty otherwise.
QString verifiedCover(const QJsonObject& report);

// The first conversion method: a song, a trained voice model, a separator,
// a format and a transpose go to the studio host, which separates the song,
// converts its vocal and exports a cover. Owns the conversion, separator
// download and voice-library scan bridges. GUI thread only.
class ConversionPage : public QWidget {
    Q_OBJECT

public:
    // Milliseconds of a monotonic clock; only differences are used.
    using Clock = std::function<qint64()>;

    ConversionPage(RuntimeConfig config, UserSettings& settings, QWidget* parent = nullptr);
    ~ConversionPage() override;

    void refreshModels();
    // Ignored while a conversion or download runs.
    void setSong(const QString& path);
    void updateControls();
    void updateDownloadButton();
    void updateResultActions();
    void updateConversionProgress();
    // The answer to coverImportRequested; ignored for another path.
    void setCoverImportResult(const QString& path, bool accepted);

    // What the studio page reads and stops.
    bool converting() const { return m_convertBridge.busy(); }
    bool downloadingModel() const { return m_downloadBridge.busy(); }
    bool scanning() const { return m_scanBridge.busy(); }
    bool confirmationOpen() const { return m_confirmationOpen; }
    // Cancels the conversion, the separator download and the scan.
    void cancelTasks();

    // Replaces the clock of the elapsed time shown while converting; an
    // empty function restores the steady clock.
    void setClock(Clock clock);

signals:
    void coverImportRequested(const QString& path);
    void eventRecorded(const QString& event, const QJsonObject& fields);
    void busyChanged(bool busy);

private:
    void buildLayout();
    void loadSeparators();
    void chooseSong();
    void openVoiceDirectory();
    void startScan();
    void scanFinished(const QJsonObject& snapshot, const QJsonObject& report);
    void startDownload();
    void downloadFinished(const QJsonObject& snapshot, const QJsonObject& report);
    void showTranspose(int semitones);
    void openConfirmation();
    void confirm(class QDialog* dialog);
    void conversionBusyChanged(bool busy);
    void conversionSnapshot(const QJsonObject& snapshot);
    void conversionFinished(const QJsonObject& snapshot, const QJsonObject& report);
    void cancelConversion();
    void listenCover();
    void importCover();
    void openResultDirectory();
    QString defaultFolderName() const;
    bool coverExists() const;

    bool m_componentNoticeShown = false;
    bool m_confirmationOpen = false;
    bool m_rebuildingModels = false;
    RuntimeConfig m_config;
    TaskBridge m_convertBridge;
    TaskBridge m_downloadBridge;
    TaskBridge m_scanBridge;
    UserSettings& m_settings;
    QString m_songPath;
    QString m_resultDirectory;
    QString m_coverPath;

    QComboBox* m_models = nullptr;
    QComboBox* m_separators = nullptr;
    QComboBox* m_format = nullptr;
    QSlider* m_transpose = nullptr;
    QLabel* m_songLabel = nullptr;
    QLabel* m_status = nullptr;
    QLabel* m_voiceNotice = nullptr;
    QLabel* m_progressDetail = nullptr;
    QLabel* m_transposeValue = nullptr;
    QProgressBar* m_progress = nullptr;
    QPushButton* m_selectSong = nullptr;
    QPushButton* m_refresh = nullptr;
    QPushButton* m_openVoices = nullptr;
    QPushButton* m_download = nullptr;
    QPushButton* m_openResults = nullptr;
    QPushButton* m_listen = nullptr;
    QPushButton* m_import = nullptr;
    QPushButton* m_cancel = nullptr;
    QPushButton* m_start = nullptr;

    QElapsedTimer m_runClock;
    QTimer m_progressTimer;
    QJsonObject m_lastSnapshot;
    bool m_deviceKnown = false;
    Clock m_clock;
    qint64 m_runStartMs = 0;

    // The options taken when the confirmation opened.
    QJsonObject m_pendingOptions;
    QString m_pendingSong;
};

}  // namespace quillora::desktop
