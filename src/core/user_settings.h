#pragma once

#include "audio/voice_params.h"
#include "core/voice_preset.h"
#include "dsp/pitch_config.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

namespace quillora::desktop {

inline constexpr int kMaxSongFiles = 1000;
inline constexpr int kMaxRemovedSongs = 10000;
inline constexpr int kMaxSongFolders = 64;
inline constexpr int kMaxSettingsPathLength = 4096;

// Every preference that outlives a run, kept in settings.json. The main window
// owns one instance and lends it to the pages, which assign fields of `data`
// and call save(). GUI thread only.
class UserSettings : public QObject {
    Q_OBJECT

public:
    struct DeviceChoice {
        QString id;     // audio endpoint id; empty until the user chooses
        QString name;   // display name at the time of choice

        friend bool operator==(const DeviceChoice&, const DeviceChoice&) = default;
    };

    struct Data {
        DeviceChoice input;
        DeviceChoice output;
        audio::VoiceParams sing{45, 18, 45, 45, 40, 25};
        audio::VoiceParams chat{12, 6, 25, 75, 30, 15};
        QList<VoicePreset> livePresets;
        dsp::PitchConfig singPitch;
        dsp::PitchConfig chatPitch;
        QList<VoicePreset> offlinePresets;
        int mode = 0;                       // 0 singing set, 1 chat set
        bool masterOn = false;
        bool rackAccompaniment = false;
        int karaokeBoost = 0;               // 0 none, 1 smart assist, 2 live singing
        bool karaokePushToTalk = false;
        int karaokeMode = 0;                // carried, 0..1
        int karaokeActivity = 0;            // carried, 0..3
        int karaokeControlSource = 0;       // carried, 0..1
        bool karaokeSongPlaying = true;     // carried
        QString karaokeSongsDir;
        QString karaokeFolderDir;
        QStringList karaokeSongFiles;       // absolute paths, file keeps kMaxSongFiles
        QStringList karaokeRemovedSongs;    // absolute paths, file keeps kMaxRemovedSongs
        QStringList karaokeSongFolders;     // absolute paths, file keeps kMaxSongFolders
        bool karaokeLibraryRemembered = false;
        int karaokeOriginalVolume = 100;    // percent, 0..200
        int karaokeInstrumentalVolume = 100;
        bool karaokeLyricsVisible = true;   // always true after load()
        int micThreshold = -40;             // dBFS, -70..-10
        bool pushToTalkEnabled = true;      // carried
        int pushToTalkKey = 84;             // Qt key code (T), 0..67108948
        QString trainingMaterialsDir;
        QString trainingModelName = QStringLiteral("我的音色");
        int trainingEpochs = 100;           // 1..2000
        QString conversionSongDir;
        QString conversionModelId;
        QString conversionSeparator;
        QString conversionFormat = QStringLiteral("wav");
        QString conversionResultDir;
        QString mixingImportDir;
        QString mixingExportDir;
        QString editorImportDir;
        QString editorExportDir;
        int theme = 2;                      // theme::Mode, 0..2
        bool themeChosen = false;
        bool themeDefaulted = false;        // not stored: theme forced to 2 by load()
        int lastPageIndex = 0;              // 0..4
        QString windowGeometry;             // opaque text chosen by the main window
        bool windowMaximized = false;

        friend bool operator==(const Data&, const Data&) = default;
    };

    // Outcome of the last load(), for the "settings.loaded" event.
    enum class LoadStatus {
        NotLoaded,      // load() not called yet
        Loaded,
        Missing,        // no file: the first save creates it
        Unreadable,     // the file exists but cannot be opened
        Damaged,        // not JSON, not an object, or too large
        UnknownSchema,  // "schema" missing or not a number this build knows
        NewerSchema,    // "schema" from a newer build: saving is refused
        NewerRetouch,   // "retouchV2" from a newer build: saving is refused
    };

    // Stores the path and every default; touches no file.
    explicit UserSettings(const QString& path);

    QString path() const { return m_path; }

    // Replaces the record by the file's content; false when nothing was taken
    // over (the record then stays as it was).
    bool load();

    // Writes the whole record through an atomic save; false when nothing was
    // written. A file that exists but could not be loaded is first kept aside
    // under a dated name in its folder; when that fails nothing is written.
    bool save() const;

    // True while the loaded file came from a newer build: every save() fails.
    bool saveBlocked() const { return m_newerFile; }

    LoadStatus loadStatus() const { return m_loadStatus; }
    // The kept-aside copy of a file that could not be loaded, once a save
    // has made it; empty otherwise.
    QString keptAsidePath() const { return m_keptAsidePath; }
    // Fields describing the load for the "settings.loaded" event:
    // "load_status" (loadStatusName), "save_blocked", "kept_aside" (file name
    // of the copy, empty when none was made) and "kept_aside_failed" (only
    // when making the copy failed, so nothing was saved).
    QJsonObject loadReport() const;

    // The four built-in presets followed by the user presets of the scope.
    QList<VoicePreset> presets(bool offline) const;
    // Validates, appends, saves and emits presetsChanged(); on refusal writes
    // the reason into *error (when given) and changes nothing.
    bool addPreset(bool offline, const VoicePreset& preset, QString* error);
    // Removes the user preset with that id from the scope, saves and emits
    // presetsChanged(); false when there is none or the save fails.
    bool removePreset(bool offline, const QString& id);

    static QString loadStatusName(LoadStatus status);

private:
    bool m_newerFile = false;   // set by load() for a file of a newer build
    QString m_path;

public:
    // Pages read and assign fields directly, then call save().
    Data data;

signals:
    // After a preset was added or removed and the file written.
    void presetsChanged();

private:
    bool keepAside() const;

    LoadStatus m_loadStatus = LoadStatus::NotLoaded;
    mutable bool m_keepAsidePending = false;
    mutable bool m_keepAsideFailed = false;
    mutable QString m_keptAsidePath;
};

}  // namespace quillora::desktop
