#pragma once

// The song editor window: a song list, two track lanes over one scroll bar,
// tool, transport, property and device rows. It owns the whole edit engine
// (controller, coordinator, peak stores, preview and export renderers, snap
// store, its own playback session and two task bridges). Built once by the
// studio page; closing only hides it. GUI thread; engine callbacks arrive as
// queued calls.

#include "audio/device.h"
#include "audio/session.h"
#include "core/runtime_config.h"
#include "edit/controller.h"
#include "edit/coordinator.h"
#include "edit/exporter.h"
#include "edit/peaks.h"
#include "edit/preview_renderer.h"
#include "edit/snap.h"
#include "edit/task_context.h"
#include "library/stems_repository.h"
#include "wavio/wav_io.h"

#include <QDialog>
#include <QJsonObject>
#include <QKeySequence>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QAbstractSpinBox;
class QAction;
class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QListWidget;
class QPushButton;
class QScrollBar;
class QSpinBox;

namespace quillora::desktop {

class ElidedLabel;
class TaskBridge;
class UserSettings;
class WaveformView;
struct ClipBox;

// File dialogs and message boxes of the editor, replaceable as one provider.
struct EditorDialogs {
    // Titles, start folder or suggested name, filter; empty result: cancelled.
    std::function<QStringList(QWidget*, const QString&, const QString&, const QString&)> openFiles;
    std::function<QString(QWidget*, const QString&, const QString&, const QString&)> openFile;
    std::function<QString(QWidget*, const QString&, const QString&, const QString&)> saveFile;
    // A box with the given buttons (the first is the default, accept role);
    // the index of the clicked button, -1 when closed otherwise. `check`,
    // when not null, is the text of a check box whose final state is stored.
    std::function<int(QWidget*, const QString& title, const QString& text, const QStringList& buttons,
                      const QString& checkText, bool* checked)>
        choose;
    // A critical box with one OK button.
    std::function<void(QWidget*, const QString& title, const QString& text)> critical;

    // Qt's own dialogs.
    static EditorDialogs standard();
};

// What the dialog uses of the machine, replaceable in tests.
struct EditorEnvironment {
    audio::SinkFactory sinkFactory;                                // default: the ALSA render sink
    std::function<std::vector<audio::OutputDevice>()> outputDevices;  // default: audio::outputDevices
    std::function<Qt::KeyboardModifiers()> keyboardModifiers;      // default: queried from the system
    EditorDialogs dialogs;                                         // default: EditorDialogs::standard()
};

// "mm:ss" of whole seconds of `frames` at `rate`; "00:00" without a rate.
QString editorClockText(std::uint64_t frames, std::uint32_t rate);

// Texts of the export (see the dialog's export code).
// "导出完成：<file>（mm:ss，峰值 p.ppp，用时 s.s 秒）"
QString exportDoneMessage(const QString& fileName, std::uint64_t frames, std::uint32_t rate, double peak,
                          double elapsedMs);
// "导出失败（<stage label>：<reason>），未发布任何文件。"
QString exportFailureMessage(const QString& stage, const QString& code);
// Source name + "（编辑版）", or the first 12 hex digits of the key without a name.
QString editedSongName(const QString& sourceName, const QString& exportKey);
// The source name without a trailing ".wav" (any case) + "（编辑版）.wav".
QString suggestedExportName(const QString& sourceName);

class EditorPage : public QDialog {
    Q_OBJECT

public:
    EditorPage(RuntimeConfig config, UserSettings& settings, QWidget* parent = nullptr,
               EditorEnvironment environment = {});
    ~EditorPage() override;

    // Stops the editor's playback.
    void stop();
    // Ends a drag, saves, stops playback, cancels tasks and the export.
    void stopForClose();
    // False while work that writes the editor's files runs or is queued;
    // otherwise saves and tells whether nothing is left unsaved.
    bool saveForUpdate();
    // Reloads the song list now, or once the dialog is idle.
    void refreshSongCatalog();
    // True when a path is the open song's vocal or accompaniment source.
    bool referencesAny(const QStringList& paths) const;
    // Escape: ends a running lane gesture only; otherwise ends the interaction and hides.
    void reject() override;

    // The seven states the studio page reads.
    bool playbackRunning() const;
    bool importRunning() const;
    bool analysisRunning() const;
    bool previewRendering() const;
    bool exportRunning() const { return m_exporting; }
    bool importsQueued() const { return !m_pendingImports.isEmpty(); }
    bool analysisQueued() const { return !m_pendingAnalysisKey.isEmpty(); }
    // Any of the first five.
    bool busy() const;

    // Set by the studio page: true when any path is in use outside the editor.
    std::function<bool(const QList<QString>&)> externalResourceCheck;

    // Read-only views for the studio page and tests.
    const edit::EditorController& controller() const { return m_controller; }
    const edit::EditorCoordinator& coordinator() const { return *m_coordinator; }
    const edit::SnapStore& snaps() const { return m_snaps; }
    QString songKey() const { return m_songKey; }
    QString statusText() const;
    QString previewPath() const;
    QString instrumentalPreviewPath() const;
    QString projectPath() const;

    void importSongs(const QStringList& paths);
    void startAnalysis(const QString& key);
    void exportTo(const QString& path, bool registerSong);

signals:
    void songCatalogChanged();
    void eventRecorded(const QString& event, const QJsonObject& fields);
    void busyChanged(bool busy);
    void audioClaimed();
    void editedRegistered(const QString& exportKey);

protected:
    bool eventFilter(QObject* object, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void buildWindow();
    void buildEngines();
    void connectAll();
    QAction* bindAction(QPushButton* button, const QKeySequence& keys, std::function<void()> run);
    void record(const QString& event, const QJsonObject& fields = {});
    void recordContext(const std::string& event, const edit::TaskContext& context);
    void setStatus(const QString& text);
    void emitBusy();

    // Devices and folders.
    void refreshDevices();
    bool deviceChosen() const;
    void openProjectsDirectory();
    void openExportDirectory();
    void showSongMenu(const QPoint& point);
    void chooseSongFiles();

    // Song list and opening (refreshSongs closes the editor when `key` is not listed).
    void refreshSongs(const QString& key);
    void closeEditor();
    void loadEntry(const StemsEntry& entry);
    void onCurrentRowChanged(int row);

    // Track views.
    void onVisualChanged(const edit::EditProject& project);
    void syncInteraction(const edit::InteractionState& state);
    void syncViews(WaveformView* view, std::uint64_t start, std::uint64_t span);
    void updateScroll();
    void fitWholeSong();
    void connectView(WaveformView* view, edit::Track track);
    void onPeaks(bool vocal, edit::PeakEnvelopePtr envelope, const edit::TaskContext& context);

    // Editing.
    void runCommand(const char* name, const edit::EditCommand& command);
    void refreshCommandControls();
    edit::EditCommand selectedCommand(edit::EditCommand::Kind kind) const;
    std::uint64_t snapFrame(std::uint64_t frame) const;
    void splitAtPlayhead();
    void closeSelectedGap();
    void pasteAtPlayhead();
    void syncPropPanel(const edit::EditProject& project);
    void commitProps();
    void onCommitted(const edit::EditProject& project, const edit::CommandResult& result);
    void saveNow();
    void saveOnExit();

    // Closing.
    void endInteraction();

    // Playback and preview.
    void play();
    bool startPlayback(std::uint64_t frame, bool paused);
    void handOver(const edit::EditorCoordinator::RenderRequest& request);
    void onPreviewDone(const edit::PreviewRenderer::Result& result);
    void applyLoopFromControls();
    void poll();
    QString waitingSource() const;

    // Imports.
    void pumpImport();
    void onSeparationProgress(const QJsonObject& snapshot);
    void separationFinished(const QJsonObject& snapshot, const QJsonObject& report);
    void importStems();
    void promptRelinkOrRemove(const StemsEntry& entry);
    void relinkImport(const StemsEntry& entry);
    // Both files as {frames, rate}; a box and nullopt when refused.
    std::optional<std::pair<edit::WavInfo, edit::WavInfo>> probeStems(const QString& vocal, const QString& accompaniment);

    // Analysis.
    void pumpAnalysis();
    void onAnalysisProgress(const QJsonObject& snapshot);
    void analysisFinished(const edit::TaskContext& context, const QJsonObject& snapshot, const QJsonObject& report);

    // Export.
    void requestExport();
    void onExportPhase(const QString& phase);
    void onExportDone(const edit::ExportRenderer::Result& result);

    QList<std::pair<QPushButton*, QAction*>> m_bindings;
    RuntimeConfig m_config;
    UserSettings& m_settings;
    EditorEnvironment m_environment;
    std::unique_ptr<audio::Session> m_session;
    TaskBridge* m_separationTask = nullptr;
    TaskBridge* m_analysisTask = nullptr;
    audio::MixConfig m_mix;
    std::unique_ptr<edit::PeakStore> m_vocalPeaks;
    std::unique_ptr<edit::PeakStore> m_instrumentalPeaks;
    std::unique_ptr<edit::PreviewRenderer> m_preview;
    std::unique_ptr<edit::ExportRenderer> m_exporter;
    std::unique_ptr<edit::EditorCoordinator> m_coordinator;
    std::optional<edit::TaskContext> m_analysisContext;
    std::optional<edit::TaskContext> m_exportContext;
    QMetaObject::Connection m_analysisConnection;
    edit::EditorController m_controller;
    edit::SnapStore m_snaps;
    std::vector<StemsEntry> m_entries;
    bool m_catalogReloadPending = false;
    QStringList m_pendingImports;
    QString m_songKey;
    QString m_vocalSource;
    QString m_instrumentalSource;
    QString m_pendingAnalysisKey;
    bool m_syncingViews = false;
    bool m_lastBusy = false;
    bool m_gapCloseConfirmed = false;
    bool m_syncingProps = false;
    bool m_snapReady = false;
    bool m_exporting = false;
    bool m_registerAfterExport = false;
    std::int32_t m_lastPlaybackState = 0;
    bool m_constructed = false;
    QList<std::pair<QString, QJsonObject>> m_earlyRecords;

    QListWidget* m_songList = nullptr;
    WaveformView* m_vocalView = nullptr;
    WaveformView* m_instrumentalView = nullptr;
    QScrollBar* m_scroll = nullptr;
    QComboBox* m_device = nullptr;
    QPushButton* m_play = nullptr;
    QPushButton* m_stop = nullptr;
    QPushButton* m_import = nullptr;
    QPushButton* m_importStems = nullptr;
    QPushButton* m_refreshDevices = nullptr;
    QPushButton* m_fit = nullptr;
    QPushButton* m_loop = nullptr;
    QPushButton* m_undo = nullptr;
    QPushButton* m_redo = nullptr;
    QPushButton* m_split = nullptr;
    QPushButton* m_remove = nullptr;
    QPushButton* m_closeGap = nullptr;
    QPushButton* m_copy = nullptr;
    QPushButton* m_paste = nullptr;
    QPushButton* m_export = nullptr;
    QPushButton* m_analyze = nullptr;
    QPushButton* m_projectsFolder = nullptr;
    QPushButton* m_exportFolder = nullptr;
    QDoubleSpinBox* m_gain = nullptr;
    QSpinBox* m_fadeIn = nullptr;
    QSpinBox* m_fadeOut = nullptr;
    QSpinBox* m_tolerance = nullptr;
    QCheckBox* m_mute = nullptr;
    QCheckBox* m_snap = nullptr;
    QLabel* m_time = nullptr;
    ElidedLabel* m_status = nullptr;
    QTimer* m_pollTimer = nullptr;
    QTimer* m_autosaveTimer = nullptr;
};

}  // namespace quillora::desktop
