// Playback through the preview files, the render hand-over and the 50 ms poll.

#include "editor/editor_page.h"

#include "core/storage_locations.h"
#include "edit/path_key.h"
#include "editor/waveform_view.h"
#include "tasks/task_bridge.h"
#include "uikit/elided_label.h"
#include "uikit/error_messages.h"
#include "uikit/ui_icons.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>

namespace quillora::desktop {

// Returns an empty string when the song key fails edit::isSafePathKey, and handOver treats that as
// its failure signal. Otherwise the vocal preview is edit/preview/<key>/vocal.wav, resolved by
// storagePath under the task root.
QString EditorPage::previewPath() const
{
    if (!edit::isSafePathKey(m_songKey.toStdString()))
        return {};
    return storagePath(m_config.taskRoot, QStringLiteral("edit/preview/") + m_songKey + QStringLiteral("/vocal.wav"));
}

// Applies the same key check as previewPath, so for a given key the two preview paths are either
// both empty or both set.
QString EditorPage::instrumentalPreviewPath() const
{
    if (!edit::isSafePathKey(m_songKey.toStdString()))
        return {};
    return storagePath(m_config.taskRoot,
                       QStringLiteral("edit/preview/") + m_songKey + QStringLiteral("/instrumental.wav"));
}

void EditorPage::stop()
{
    m_coordinator->stop();
}

// Plays from the controller's cursor. It does nothing unless the page is enabled, a device is
// chosen and a vocal source is loaded.
void EditorPage::play()
{
    if (isEnabled() && deviceChosen() && !m_vocalSource.isEmpty())
        m_coordinator->play(m_controller.interaction().cursor);
}

// Succeeds only while the coordinator is Ready. A mix that configure rejects with audio::Failure
// becomes a plain false, and so does a session that fails to start on both preview files at the
// given frame. audioClaimed and the log record are sent only on success.
bool EditorPage::startPlayback(std::uint64_t frame, bool paused)
{
    if (!isEnabled() || !deviceChosen() || m_coordinator->state() != edit::EditorCoordinator::Ready)
        return false;
    try {
        m_session->configure(m_mix);
    } catch (const audio::Failure&) {
        return false;
    }
    const std::wstring device = m_device->currentData().toString().toStdWString();
    if (!m_session->start(previewPath().toStdWString(), instrumentalPreviewPath().toStdWString(), device, frame))
        return false;
    // The pause flag is stored only after start has succeeded, and the previous value it held is
    // discarded.
    m_session->pause.exchange(paused);
    // This runs after start because applyLoopFromControls skips setLoop while the session reports
    // idle. Called earlier, a checked loop could be dropped.
    applyLoopFromControls();
    emit audioClaimed();
    record(QStringLiteral("edit.playback_started"), {{QStringLiteral("song_key"), m_songKey},
                                                     {QStringLiteral("start_frame"), double(frame)},
                                                     {QStringLiteral("preview"), true}});
    return true;
}

// A full request reopens the renderer on both source stems and both preview targets. Any other
// request only invalidates the listed regions of the already open preview.
void EditorPage::handOver(const edit::EditorCoordinator::RenderRequest& request)
{
    const QString vocalPreview = previewPath();
    const QString instrumentalPreview = instrumentalPreviewPath();
    if (vocalPreview.isEmpty() || instrumentalPreview.isEmpty()) {
        // A key that cannot name a folder of its own is never joined into a path.
        edit::PreviewRenderer::Result result;
        result.context = request.context;
        result.full = request.full;
        result.error = "PREVIEW_OPEN";
        // The call is queued, so onPreviewDone runs from the event loop after handOver has
        // returned, the same way a renderer result arrives. It does not re-enter the caller of
        // handOver.
        QMetaObject::invokeMethod(this, [this, result] { onPreviewDone(result); }, Qt::QueuedConnection);
        return;
    }
    if (request.full)
        m_preview->open(m_vocalSource.toStdWString(), m_instrumentalSource.toStdWString(), request.project,
                        vocalPreview.toStdWString(), instrumentalPreview.toStdWString(), request.context);
    else
        m_preview->invalidate(request.project, request.regions, request.context);
}

// Failures are logged with their full task context before the coordinator is asked, so stale
// failures still leave a record. When rendered() rejects the result, the status and busy state
// stay untouched.
void EditorPage::onPreviewDone(const edit::PreviewRenderer::Result& result)
{
    const QString error = QString::fromStdString(result.error);
    if (!result.ok)
        record(QStringLiteral("edit.preview_render_error"),
               {{QStringLiteral("song_key"), QString::fromStdString(result.context.songKey)},
                {QStringLiteral("epoch"), double(result.context.epoch)},
                {QStringLiteral("revision"), double(result.context.revision)},
                {QStringLiteral("task"), double(result.context.task)},
                {QStringLiteral("error"), error}});
    if (!m_coordinator->rendered(result.context, result.ok))
        return;
    if (result.ok)
        record(QStringLiteral("edit.preview_ready"), {{QStringLiteral("generation"), double(result.generation)},
                                                      {QStringLiteral("revision"), double(result.context.revision)},
                                                      {QStringLiteral("full"), result.full},
                                                      {QStringLiteral("frames"), double(result.frames)}});
    else
        setStatus(QStringLiteral("预览渲染失败：") + ui::errorReason(error));
    emitBusy();
}

// A loop is set only when the box is checked and the region is non-empty (start < end). Every
// other case clears it with setLoop(0, 0). The loop_set record is written even when the session is
// idle and setLoop was skipped.
void EditorPage::applyLoopFromControls()
{
    const edit::InteractionState& state = m_controller.interaction();
    if (m_loop->isChecked() && state.region_start < state.region_end) {
        if (!m_session->idle.load())
            m_session->setLoop(state.region_start, state.region_end);
        record(QStringLiteral("edit.loop_set"), {{QStringLiteral("start_frame"), double(state.region_start)},
                                                 {QStringLiteral("end_frame"), double(state.region_end)}});
        return;
    }
    m_session->setLoop(0, 0);
}

// Returns the current status text while an export, a preview render or a session start is in
// progress. Otherwise it returns an empty string.
QString EditorPage::waitingSource() const
{
    if (m_exporting || previewRendering() || m_session->snapshot().state == audio::Session::Starting)
        return statusText();
    return {};
}

// A catalog reload deferred by refreshSongCatalog runs only once the session is idle and no
// import, analysis, render or export is running.
void EditorPage::poll()
{
    const bool idle = m_session->idle.load();
    if (m_catalogReloadPending && idle && !importRunning() && !analysisRunning() && !previewRendering()
        && !m_exporting) {
        m_catalogReloadPending = false;
        refreshSongs(m_songKey);
    }
    pumpImport();
    m_coordinator->tick();
    const audio::Snapshot snapshot = m_session->snapshot();
    // idle is read again instead of reusing the earlier value, because pumpImport and tick above
    // may have started or stopped the session during this poll.
    const bool running = !m_session->idle.load();
    m_time->setText(editorClockText(snapshot.playedFrames, snapshot.sampleRate) + QStringLiteral(" / ")
                    + editorClockText(snapshot.totalFrames, snapshot.sampleRate));
    // The cursor follows the played position only during actual playback on a Ready coordinator. A
    // paused or starting session leaves the user's cursor where it is.
    if (running && m_coordinator->state() == edit::EditorCoordinator::Ready
        && snapshot.state == audio::Session::Playing)
        m_controller.setCursor(snapshot.playedFrames);

    const bool busyNow = running || importRunning() || analysisRunning() || previewRendering() || m_exporting;
    // busyChanged is sent only when the value changes, not on every poll.
    if (busyNow != m_lastBusy) {
        m_lastBusy = busyNow;
        emit busyChanged(busyNow);
    }
    icons::setPlaybackAction(m_play, snapshot.state == audio::Session::Playing,
                             snapshot.state == audio::Session::Paused,
                             importRunning() ? QStringLiteral("分离中…") : QStringLiteral("播放"));
    const edit::InteractionState& state = m_controller.interaction();
    // While the session runs, play stays enabled only in Playing or Paused, where it acts as a
    // toggle. In other running states such as Starting it is disabled.
    m_play->setEnabled(!m_vocalSource.isEmpty() && deviceChosen() && !importRunning()
                       && (!running || snapshot.state == audio::Session::Playing
                           || snapshot.state == audio::Session::Paused));
    m_stop->setEnabled(running || previewRendering());
    m_loop->setEnabled(state.region_start < state.region_end);
    m_device->setEnabled(!running);
    m_refreshDevices->setEnabled(!running);
    m_songList->setEnabled(!running);
    m_import->setEnabled(!importRunning());
    m_analyze->setEnabled(!m_songKey.isEmpty() && !analysisRunning());
    m_export->setEnabled(!m_songKey.isEmpty() && !m_exporting);
    m_snap->setEnabled(m_snapReady);
    m_tolerance->setEnabled(m_snapReady);
    // Snapping is unchecked whenever snap data is not ready, so the checkbox cannot stay on with
    // nothing to snap to.
    if (!m_snapReady)
        m_snap->setChecked(false);
    refreshCommandControls();

    // Each state is logged once, on change. Status text is set only when a song is open.
    if (snapshot.state != m_lastPlaybackState) {
        if (!m_songKey.isEmpty()) {
            if (snapshot.state == audio::Session::Failed)
                setStatus(QStringLiteral("播放失败。") + ui::logReferenceHint());
            else if (snapshot.state == audio::Session::Finished)
                setStatus(QStringLiteral("播放完成"));
        }
        m_lastPlaybackState = snapshot.state;
        record(QStringLiteral("edit.state"), {{QStringLiteral("state_code"), int(snapshot.state)},
                                              {QStringLiteral("error_code"), int(snapshot.error)},
                                              {QStringLiteral("played_frames"), double(snapshot.playedFrames)}});
    }
}

}  // namespace quillora::desktop
