// Editing commands, the property row, autosave and closing of the editor dialog.

#include "editor/editor_page.h"

#include "editor/project_io.h"
#include "editor/waveform_view.h"
#include "edit/cutrefine.h"
#include "tasks/task_bridge.h"
#include "uikit/error_messages.h"
#include "wavio/wav_io.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDoubleSpinBox>
#include <QJsonArray>
#include <QPushButton>
#include <QSpinBox>

namespace quillora::desktop {

namespace {

// Turns editor actions into edit commands run by the controller, keeps the command buttons and
// clip property controls in step with the controller's state, and saves the project file. Commands
// start from the current selection in selectedCommand and go through runCommand, which refreshes
// the buttons, logs the outcome, and then either reselects the returned clip or shows a refusal
// message. Committed edits arrive in onCommitted, which restarts a 500 ms autosave timer; saving
// is put off while a drag is active. The closing paths end any drag and save a dirty project
// before stopping background work, except that reject first only cancels a gesture when one is
// active.
QString refusalText(edit::CommandCode code, const std::string& detail)
{
    using edit::CommandCode;
    // Any code not listed here, including validation failures, falls to the default, which appends
    // a reason derived from the command's detail text.
    switch (code) {
    case CommandCode::NoChange: return QStringLiteral("内容没有变化");
    case CommandCode::ClipMissing: return QStringLiteral("请先选择有效片段");
    case CommandCode::InvalidRange: return QStringLiteral("位置不在可编辑片段内部或区间无效");
    case CommandCode::NoRoom: return QStringLiteral("当前位置没有足够空间");
    case CommandCode::ClipboardMismatch: return QStringLiteral("剪贴板不属于当前歌曲和轨道");
    case CommandCode::GapNotEmpty:
        return QStringLiteral("两条轨道在此区间并非都为空，闭合会破坏对齐；请使用静音或保留间隙");
    case CommandCode::DragActive: return QStringLiteral("请先结束当前拖动");
    case CommandCode::NoHistory: return QStringLiteral("没有可撤销或重做的操作");
    case CommandCode::Cancelled: return QStringLiteral("已取消操作");
    default: return QStringLiteral("工程校验未通过：") + ui::errorReason(QString::fromStdString(detail));
    }
}

}  // namespace

// Fills track, clip and start from the current selection and cursor; callers overwrite start or
// add fields before passing it to runCommand.
edit::EditCommand EditorPage::selectedCommand(edit::EditCommand::Kind kind) const
{
    const edit::InteractionState& state = m_controller.interaction();
    edit::EditCommand command;
    command.kind = kind;
    command.track = state.selected_track;
    command.clip = state.selected_clip;
    command.start = state.cursor;
    return command;
}

void EditorPage::runCommand(const char* name, const edit::EditCommand& command)
{
    // Buttons are refreshed whether or not the command applied, so a refused command still leaves
    // the controls matching the controller.
    const edit::CommandResult result = m_controller.execute(command);
    refreshCommandControls();
    const bool ok = result.code == edit::CommandCode::Applied;
    record(QStringLiteral("edit.command"),
           {{QStringLiteral("name"), QLatin1String(name)},
            {QStringLiteral("ok"), ok},
            {QStringLiteral("code"), QString::fromLatin1(edit::commandCodeName(result.code))},
            {QStringLiteral("revision"), double(result.revision)}});
    if (ok) {
        // A nonzero clip id in the result becomes the selection on the command's track; id 0 means
        // no clip and leaves the selection alone.
        if (result.clip != 0)
            m_controller.selectClip(command.track, result.clip);
        return;
    }
    // Only refused commands reach here, so the status always explains why nothing changed.
    setStatus(refusalText(result.code, result.detail) + QStringLiteral("。"));
}

void EditorPage::refreshCommandControls()
{
    // An empty song key means no project is open.
    const bool open = !m_songKey.isEmpty();
    const edit::InteractionState& state = m_controller.interaction();
    const edit::EditorController::Clipboard& clipboard = m_controller.clipboard();
    m_undo->setEnabled(open && !m_controller.undoHistory().empty());
    m_redo->setEnabled(open && !m_controller.redoHistory().empty());
    m_split->setEnabled(open);
    const bool selected = state.selected_clip != 0;
    // Remove, close gap and copy depend only on a clip being selected (id 0 means none).
    m_remove->setEnabled(selected);
    m_closeGap->setEnabled(selected);
    m_copy->setEnabled(selected);
    // Paste needs a clipboard clip with nonzero id, taken from the same stems key and the track
    // that is selected now.
    m_paste->setEnabled(open && clipboard.stems_key == m_controller.project().stems_key && clipboard.clip.id != 0
                        && clipboard.track == state.selected_track);
    // Each bound action copies its button's state, so its shortcut is disabled exactly when the
    // button is.
    for (const auto& [button, action] : m_bindings)
        action->setEnabled(button->isEnabled());
}

std::uint64_t EditorPage::snapFrame(std::uint64_t frame) const
{
    const std::uint32_t rate = m_controller.project().rate;
    // The frame is returned unchanged when snapping is unchecked, no snap points exist, the rate
    // is 0, or Alt is held.
    if (!m_snap->isChecked() || m_snaps.points().empty() || rate == 0
        || (m_environment.keyboardModifiers() & Qt::AltModifier))
        return frame;
    // The tolerance control is in milliseconds; at 48000 Hz, 30 ms gives 48000 × 30 / 1000 = 1440
    // frames, truncated.
    const auto tolerance = std::uint64_t(double(rate) * double(m_tolerance->value()) / 1000.0);
    std::uint64_t snapped = frame;
    // snapped is only used when nearest reports a point within tolerance; otherwise the unsnapped
    // frame stands.
    return m_snaps.nearest(frame, tolerance, snapped) ? snapped : frame;
}

void EditorPage::splitAtPlayhead()
{
    const edit::InteractionState& state = m_controller.interaction();
    const edit::EditProject& project = m_controller.project();
    const edit::Track track = state.selected_track;
    // An empty source path turns off refinement, and the split then uses the snapped frame.
    const QString source = track == edit::Track::Vocal ? m_vocalSource : m_instrumentalSource;
    std::uint64_t f = snapFrame(state.cursor);
    // Refine through the clip under the playhead: its source frame for f is
    // f − place + source_start, searched only inside its own source range.
    const std::vector<edit::Clip>& clips = edit::clipsOf(project, track);
    const edit::Clip* under = nullptr;
    // Strict bounds mean a playhead exactly on a clip's start or end finds no clip, so no
    // refinement is done there.
    for (const edit::Clip& clip : clips)
        if (clip.place < f && f < clip.end())
            under = &clip;
    const std::uint64_t sourceFrames = edit::sourceFramesOf(project, track);
    // Refinement needs a source, a nonzero frame inside the timeline, and a clip under it.
    if (!source.isEmpty() && f != 0 && f < project.timeline_frames && under) {
        // Example: place 1000, source_start 5000, f 1500 gives at = 5500.
        const std::uint64_t at = f - under->place + under->source_start;
        // d is a hundredth of a second in frames, for example 480 at 48000 Hz; it is the search
        // half-width and is also passed to refineCut.
        const std::uint64_t d = project.rate / 100;
        try {
            if (at < sourceFrames) {
                const edit::WavReader reader(source.toStdWString(), project.rate);
                // The window is [low, high), clamped to the clip's source range and the file
                // length; the at > d test stops unsigned underflow. With at 5500 and d 480, low =
                // max(5000, 5020) = 5020.
                const std::uint64_t low = std::max(under->source_start, at > d ? at - d : 0);
                const std::uint64_t high = std::min({at + d, under->source_end, reader.frames});
                // The window needs at least one frame before at and at least two frames in total.
                if (low < at && low + 1 < high) {
                    // The buffer holds two floats per frame.
                    std::vector<float> samples(2 * (high - low));
                    reader.read(low, high, samples.data());
                    const edit::CutRefinement cut = edit::refineCut(samples.data(), high - low, at - low, d);
                    // A refined cut is kept only strictly inside the clip's source range, so the
                    // split never lands on the clip's edge. It is mapped back to the timeline by
                    // reversing the formula used for at.
                    if (cut.found && low + cut.frame > under->source_start && low + cut.frame < under->source_end)
                        f = low + cut.frame - under->source_start + under->place;
                }
            }
        } catch (const std::exception&) {
            // Any read or refine error is logged, and the split goes ahead at the snapped frame.
            record(QStringLiteral("edit.split_refine_skipped"));
        }
    }
    edit::EditCommand command = selectedCommand(edit::EditCommand::Kind::Split);
    command.start = f;
    command.seam_fade_ms = 10;
    runCommand("split", command);
}

void EditorPage::closeSelectedGap()
{
    const edit::InteractionState& state = m_controller.interaction();
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    if (state.selected_clip == 0 || !m_controller.gapBefore(state.selected_track, state.selected_clip, start, end)) {
        setStatus(QStringLiteral("选中片段前没有可闭合的间隙。"));
        return;
    }
    // Confirmation is asked only when the controller predicts success, so a close that would be
    // refused goes straight to runCommand and shows its refusal. One "yes" is remembered in
    // m_gapCloseConfirmed for later closes on this page.
    if (m_controller.closeGapStatus(start, end) == edit::CommandCode::Applied && !m_gapCloseConfirmed) {
        const int answer = m_environment.dialogs.choose(
            this, QStringLiteral("闭合间隙"), QStringLiteral("闭合间隙后，选区之后的声音片段会整体前移。确认继续？"),
            {QStringLiteral("是"), QStringLiteral("否")}, QString(), nullptr);
        // Any answer other than the first button cancels.
        if (answer != 0)
            return;
        m_gapCloseConfirmed = true;
    }
    edit::EditCommand command = selectedCommand(edit::EditCommand::Kind::CloseGap);
    command.start = start;
    command.end = end;
    runCommand("close_gap", command);
}

void EditorPage::pasteAtPlayhead()
{
    edit::EditCommand command = selectedCommand(edit::EditCommand::Kind::Paste);
    // Paste lands on the snapped cursor, not the raw one.
    command.start = snapFrame(command.start);
    runCommand("paste", command);
}

void EditorPage::syncPropPanel(const edit::EditProject& project)
{
    const edit::InteractionState& state = m_controller.interaction();
    const edit::Clip* found = nullptr;
    for (const edit::Clip& clip : edit::clipsOf(project, state.selected_track))
        if (clip.id == state.selected_clip && state.selected_clip != 0)
            found = &clip;
    // The four property controls are enabled only while the selected clip exists on the selected
    // track.
    for (QWidget* w : std::initializer_list<QWidget*>{m_gain, m_fadeIn, m_fadeOut, m_mute})
        w->setEnabled(found != nullptr);
    if (!found)
        return;
    // commitProps returns while this flag is set, so filling in the controls here does not issue
    // Props commands.
    m_syncingProps = true;
    m_gain->setValue(double(found->gain_db));
    // The controls show at most 500 ms; a longer stored fade is shown as 500, and a later commit
    // from this panel would write 500.
    m_fadeIn->setValue(int(std::min<std::uint32_t>(found->fade_in_ms, 500)));
    m_fadeOut->setValue(int(std::min<std::uint32_t>(found->fade_out_ms, 500)));
    m_mute->setChecked(found->muted);
    m_syncingProps = false;
}

void EditorPage::commitProps()
{
    if (m_syncingProps || m_controller.interaction().selected_clip == 0)
        return;
    // All four values go out together in a single Props command, taken from the controls as they
    // are now.
    edit::EditCommand command = selectedCommand(edit::EditCommand::Kind::Props);
    command.gain_db = float(m_gain->value());
    command.fade_in_ms = std::uint32_t(m_fadeIn->value());
    command.fade_out_ms = std::uint32_t(m_fadeOut->value());
    command.muted = m_mute->isChecked();
    runCommand("props", command);
}

void EditorPage::onCommitted(const edit::EditProject& project, const edit::CommandResult& result)
{
    QJsonArray regions;
    for (const edit::ChangedRegion& region : result.regions)
        regions.append(QJsonObject{
            {QStringLiteral("track"),
             region.track == edit::Track::Vocal ? QStringLiteral("vocal") : QStringLiteral("instrumental")},
            {QStringLiteral("start"), double(region.start)},
            {QStringLiteral("end"), double(region.end)}});
    record(QStringLiteral("edit.command_committed"), {{QStringLiteral("song_key"), m_songKey},
                                                      {QStringLiteral("revision"), double(result.revision)},
                                                      {QStringLiteral("regions"), regions}});
    refreshCommandControls();
    // Restarting the timer on each commit pushes the save back to 500 ms after the latest commit.
    m_autosaveTimer->start(500);
    m_coordinator->edited(project, result);
    emitBusy();
}

QString EditorPage::projectPath() const
{
    return project_io::defaultPath(m_config.taskRoot, m_songKey);
}

void EditorPage::saveNow()
{
    if (m_songKey.isEmpty())
        return;
    // A drag in progress puts off the save and retries in 500 ms instead of writing an unfinished
    // edit.
    if (m_controller.dragging()) {
        m_autosaveTimer->start(500);
        return;
    }
    const project_io::Outcome outcome = project_io::save(projectPath(), m_controller.project());
    if (outcome.ok) {
        // Dirty is cleared only when the save succeeds, so after a failure saveOnExit and
        // saveForUpdate still see unsaved changes.
        m_controller.clearDirty();
        return;
    }
    record(QStringLiteral("edit.project_save_failed"), {{QStringLiteral("error_code"), outcome.code}});
    setStatus(QStringLiteral("工程保存失败：") + ui::errorReason(outcome.code));
}

void EditorPage::saveOnExit()
{
    if (m_songKey.isEmpty() || !m_controller.dirty())
        return;
    // Stopping the timer keeps a queued autosave from running again after this final save.
    m_autosaveTimer->stop();
    saveNow();
}

void EditorPage::endInteraction()
{
    m_vocalView->cancelGesture();
    m_instrumentalView->cancelGesture();
    // The drag must end before saveOnExit, because saveNow only reschedules while a drag is
    // active.
    m_controller.endDrag(false);
    saveOnExit();
    m_coordinator->stop();
    // Clearing the pending key and the context makes any late analysis completion count as stale.
    m_pendingAnalysisKey.clear();
    m_analysisContext.reset();
    if (m_analysisTask->busy())
        m_analysisTask->cancel();
}

void EditorPage::closeEvent(QCloseEvent* event)
{
    endInteraction();
    QDialog::closeEvent(event);
}

void EditorPage::reject()
{
    // Both views are asked to cancel, with no short-circuit, so neither keeps a gesture.
    const bool vocalGesture = m_vocalView->cancelGesture();
    const bool instrumentalGesture = m_instrumentalView->cancelGesture();
    // When a gesture was cancelled, reject (for example Escape) only ends that gesture and the
    // dialog stays open.
    if (vocalGesture || instrumentalGesture)
        return;
    endInteraction();
    QDialog::reject();
}

// Like endInteraction, but it also cancels separation and export, drops queued imports, and shuts
// the coordinator down.
void EditorPage::stopForClose()
{
    m_controller.endDrag(false);
    saveOnExit();
    m_coordinator->stop();
    if (m_separationTask->busy())
        m_separationTask->cancel();
    if (m_analysisTask->busy())
        m_analysisTask->cancel();
    m_exporter->cancel();
    m_pendingImports.clear();
    m_pendingAnalysisKey.clear();
    m_analysisContext.reset();
    m_coordinator->shutdown();
}

bool EditorPage::saveForUpdate()
{
    // Refuses while any import, analysis, preview render or export is running or queued.
    if (importRunning() || analysisRunning() || previewRendering() || m_exporting || importsQueued()
        || analysisQueued())
        return false;
    m_vocalView->cancelGesture();
    m_instrumentalView->cancelGesture();
    m_controller.endDrag(false);
    saveOnExit();
    // True only when the project ended up saved; a failed save returns false.
    return !m_controller.dirty();
}

EditorPage::~EditorPage()
{
    // The event filter is removed first, so no application event reaches the dialog while it is
    // being destroyed.
    qApp->removeEventFilter(this);
    m_controller.endDrag(false);
    saveOnExit();
    m_vocalPeaks->cancelPending();
    m_instrumentalPeaks->cancelPending();
    m_preview->abort();
    m_exporter->cancel();
    m_analysisTask->cancel();
    m_session->stop.exchange(true);
    m_separationTask->cancel();
    m_pollTimer->stop();
    m_autosaveTimer->stop();
    // Widgets hidden while the base class deletes them (a spin box losing
    // focus finishes its edit) must not reach the half-destroyed dialog.
    for (QObject* object : findChildren<QObject*>())
        QObject::disconnect(object, nullptr, this, nullptr);
}

}  // namespace quillora::desktop
