/*
 * Core of the editor controller. Every accepted change goes through land or stepHistory. Each
 * swaps in the new project, repairs the selection, sets dirty and calls onVisual, then calls
 * committed. committed raises the revision, compares each track by clip id to find changed
 * regions, calls onCommit and then onChangedSpan with their union. Refusals go through reject,
 * which records the code with the current revision and no regions. The neighbour lookups read the
 * entries at index−1 and index+1 as the clips before and after on the timeline.
 */
#include "edit/controller.h"

#include <algorithm>
#include <unordered_map>

namespace quillora::edit {

namespace {

// Region over the clips of one track that differ between two projects,
// matched by id: old spans of changed old clips, new spans of changed new ones.
std::optional<ChangedRegion> regionOf(Track track, const std::vector<Clip>& before, const std::vector<Clip>& after)
{
    // These pointers point into the two vectors and are valid only during this call. If an id
    // appears twice, emplace keeps the first clip with that id.
    std::unordered_map<std::uint64_t, const Clip*> beforeById;
    std::unordered_map<std::uint64_t, const Clip*> afterById;
    beforeById.reserve(before.size());
    afterById.reserve(after.size());
    for (const Clip& clip : before)
        beforeById.emplace(clip.id, &clip);
    for (const Clip& clip : after)
        afterById.emplace(clip.id, &clip);

    bool any = false;
    // Seeded with the extremes, so the first widened clip sets both bounds.
    std::uint64_t start = UINT64_MAX;
    std::uint64_t end = 0;
    auto widen = [&](const Clip& clip) {
        any = true;
        start = std::min(start, clip.place);
        end = std::max(end, clip.end());
    };
    auto scan = [&](const std::vector<Clip>& clips, const std::unordered_map<std::uint64_t, const Clip*>& other) {
        for (const Clip& clip : clips) {
            const auto match = other.find(clip.id);
            // A clip that was added, removed or changed (by sameClip) adds its own span. A clip
            // moved from [100,200) to [500,600) is seen by both scans, which gives the region
            // [100,600).
            if (match == other.end() || !sameClip(clip, *match->second))
                widen(clip);
        }
    };
    scan(before, afterById);
    scan(after, beforeById);
    // No difference on this track means no region is reported for it.
    if (!any)
        return std::nullopt;
    return ChangedRegion{track, start, end};
}

}  // namespace

std::string_view commandCodeName(CommandCode code) noexcept
{
    switch (code) {
    case CommandCode::Applied: return "APPLIED";
    case CommandCode::NoChange: return "NO_CHANGE";
    case CommandCode::ClipMissing: return "CLIP_MISSING";
    case CommandCode::InvalidRange: return "INVALID_RANGE";
    case CommandCode::NoRoom: return "NO_ROOM";
    case CommandCode::ClipboardMismatch: return "CLIPBOARD_MISMATCH";
    case CommandCode::GapNotEmpty: return "GAP_NOT_EMPTY";
    case CommandCode::DragActive: return "DRAG_ACTIVE";
    case CommandCode::NoHistory: return "NO_HISTORY";
    case CommandCode::InvalidProject: return "INVALID_PROJECT";
    case CommandCode::Cancelled: return "CANCELLED";
    }
    // Reached only for a value cast from outside the enumeration.
    return "UNKNOWN";
}

void sortByPlace(std::vector<Clip>& clips)
{
    // A stable sort, so clips with an equal place keep their relative order.
    std::stable_sort(clips.begin(), clips.end(), [](const Clip& a, const Clip& b) { return a.place < b.place; });
}

EditorController::EditorController(Callbacks callbacks)
    : m_callbacks(std::move(callbacks))
{
}

void EditorController::reset(EditProject project)
{
    m_project = std::move(project);
    // The cleared selection lets repairSelection pick the first clip. The clipboard and
    // m_dragTrack are left untouched, and no onCommit fires at revision 0.
    m_interaction = {};
    m_revision = 0;
    m_lastResult = {};
    m_undoHistory.clear();
    m_redoHistory.clear();
    m_dragOrigin = {};
    m_dragClip = 0;
    m_dirty = false;
    m_dragging = false;
    repairSelection();
    visual();
}

CommandResult EditorController::execute(const EditCommand& command)
{
    // While a drag is active, every kind is refused, including undo and redo.
    if (m_dragging) {
        reject(CommandCode::DragActive);
        return m_lastResult;
    }
    using Kind = EditCommand::Kind;
    const Track track = command.track;
    switch (command.kind) {
    case Kind::Split: splitAt(track, command.start, command.seam_fade_ms); break;
    case Kind::Remove: removeClip(track, command.clip, command.seam_fade_ms); break;
    case Kind::CloseGap: closeGapBoth(command.start, command.end); break;
    case Kind::Copy: copyClip(track, command.clip); break;
    case Kind::Paste: pasteAt(track, command.start); break;
    case Kind::Move: moveClip(track, command.clip, command.start); break;
    case Kind::Trim: trimClip(track, command.clip, command.start, command.end); break;
    case Kind::Props:
        setClipProps(track, command.clip, command.gain_db, command.fade_in_ms, command.fade_out_ms, command.muted);
        break;
    case Kind::MuteRegion: muteRegion(track, command.start, command.end); break;
    case Kind::Undo: undo(); break;
    case Kind::Redo: redo(); break;
    }
    // Each command path sets m_lastResult through reject, committed or copyClip. A kind outside
    // the enumeration runs nothing and returns the previous result.
    return m_lastResult;
}

bool EditorController::reject(CommandCode code, std::string detail)
{
    // The revision stays the current one; no clip and no regions are reported.
    m_lastResult = CommandResult{code, std::move(detail), m_revision, 0, {}};
    return false;
}

bool EditorController::land(EditProject candidate, std::uint64_t clip)
{
    if (m_dragging)
        return reject(CommandCode::DragActive);
    // NoChange is tested before validation, so an unchanged project reports NoChange even if it
    // would not validate.
    if (candidate == m_project)
        return reject(CommandCode::NoChange);
    std::string code;
    if (!candidate.validate(&code))
        return reject(CommandCode::InvalidProject, std::move(code));

    // A local copy of the previous project keeps the diff independent of
    // whatever a callback does to the history.
    EditProject previous = std::exchange(m_project, std::move(candidate));
    // A new edit starts a new branch, so redo entries no longer apply. The selection is repaired
    // before visual() so the view never sees a selected clip that is gone, and committed() runs
    // last so its callbacks see the final state.
    pushUndo(previous);
    m_redoHistory.clear();
    repairSelection();
    m_dirty = true;
    visual();
    committed(previous, clip);
    return true;
}

void EditorController::pushUndo(EditProject previous)
{
    m_undoHistory.push_back(std::move(previous));
    // Holds at most kUndoLimit entries: the 101st push drops the oldest project.
    while (m_undoHistory.size() > kUndoLimit)
        m_undoHistory.pop_front();
}

void EditorController::committed(const EditProject& previous, std::uint64_t clip)
{
    // The revision counts every commit, undo and redo included.
    ++m_revision;
    m_lastResult = CommandResult{CommandCode::Applied, {}, m_revision, clip, {}};
    // Vocal is checked first, which gives the vocal-first order of regions.
    for (Track track : {Track::Vocal, Track::Instrumental}) {
        if (auto region = regionOf(track, edit::clipsOf(previous, track), edit::clipsOf(m_project, track)))
            m_lastResult.regions.push_back(*region);
    }
    // Copies: a callback may start another operation that replaces them.
    const CommandResult result = m_lastResult;
    if (m_callbacks.onCommit)
        m_callbacks.onCommit(m_project, result);
    if (result.regions.empty() || !m_callbacks.onChangedSpan)
        return;
    // The union of all regions: vocal [100,200) and instrumental [150,400) give [100,400).
    std::uint64_t start = UINT64_MAX;
    std::uint64_t end = 0;
    for (const ChangedRegion& region : result.regions) {
        start = std::min(start, region.start);
        end = std::max(end, region.end);
    }
    // Skipped when the union is empty, which happens when the changed clips all have zero length.
    if (start < end)
        m_callbacks.onChangedSpan(m_project, start, end);
}

bool EditorController::stepHistory(std::deque<EditProject>& from, std::deque<EditProject>& to)
{
    if (m_dragging)
        return reject(CommandCode::DragActive);
    if (from.empty())
        return reject(CommandCode::NoHistory);
    // Swaps the current project with the newest entry of `from` and records the replaced project
    // on `to`, so undo followed by redo returns the same project. Unlike land, there is no
    // validation and no equality check.
    EditProject previous = std::exchange(m_project, std::move(from.back()));
    from.pop_back();
    to.push_back(previous);
    // Only the undo side is trimmed here; this matters when redo pushes onto it.
    while (m_undoHistory.size() > kUndoLimit)
        m_undoHistory.pop_front();
    repairSelection();
    // Dirty is set even when undo returns to the saved project.
    m_dirty = true;
    visual();
    committed(previous, 0);
    return true;
}

bool EditorController::undo() { return stepHistory(m_undoHistory, m_redoHistory); }

bool EditorController::redo() { return stepHistory(m_redoHistory, m_undoHistory); }

void EditorController::repairSelection()
{
    // Keeps the selection while its clip still exists on its track. Otherwise it picks the first
    // vocal clip, then the first instrumental clip, else none (id 0).
    if (m_interaction.selected_clip != 0 && find(m_interaction.selected_track, m_interaction.selected_clip))
        return;
    if (!m_project.clips.empty()) {
        m_interaction.selected_track = Track::Vocal;
        m_interaction.selected_clip = m_project.clips.front().id;
    } else if (!m_project.instrumental_clips.empty()) {
        m_interaction.selected_track = Track::Instrumental;
        m_interaction.selected_clip = m_project.instrumental_clips.front().id;
    } else {
        m_interaction.selected_track = Track::Vocal;
        m_interaction.selected_clip = 0;
    }
}

void EditorController::visual()
{
    if (m_callbacks.onVisual)
        m_callbacks.onVisual(m_project);
}

void EditorController::notifyVisual() { visual(); }

void EditorController::setCursor(std::uint64_t frame)
{
    const std::uint64_t timeline = m_project.timeline_frames;
    // Clamps to the last timeline frame; an empty timeline gives 0. With a 1000-frame timeline,
    // 5000 becomes 999.
    const std::uint64_t cursor = timeline == 0 ? 0 : std::min(frame, timeline - 1);
    if (cursor == m_interaction.cursor)
        return;
    m_interaction.cursor = cursor;
    if (m_callbacks.onInteraction)
        m_callbacks.onInteraction(m_interaction);
}

void EditorController::setRegion(std::uint64_t a, std::uint64_t b)
{
    // Both ends are clamped to timeline_frames (the end is exclusive) and put in order, so (800,
    // 300) gives [300, 800). An empty region is stored as 0..0.
    a = std::min(a, m_project.timeline_frames);
    b = std::min(b, m_project.timeline_frames);
    std::uint64_t start = std::min(a, b);
    std::uint64_t end = std::max(a, b);
    if (start == end)
        start = end = 0;
    if (start == m_interaction.region_start && end == m_interaction.region_end)
        return;
    m_interaction.region_start = start;
    m_interaction.region_end = end;
    if (m_callbacks.onInteraction)
        m_callbacks.onInteraction(m_interaction);
}

void EditorController::selectClip(Track track, std::uint64_t id)
{
    if (track == m_interaction.selected_track && id == m_interaction.selected_clip)
        return;
    // Id 0 clears the selection without a lookup; an id not on the track is ignored. This notifies
    // through onVisual, not onInteraction.
    if (id != 0 && !find(track, id))
        return;
    m_interaction.selected_track = track;
    m_interaction.selected_clip = id;
    visual();
}

const std::vector<Clip>& EditorController::clipsOf(Track track) const noexcept
{
    return edit::clipsOf(m_project, track);
}

std::uint64_t EditorController::sourceFramesOf(Track track) const noexcept
{
    return edit::sourceFramesOf(m_project, track);
}

std::size_t EditorController::indexOf(Track track, std::uint64_t id) const
{
    const std::vector<Clip>& clips = clipsOf(track);
    const auto it = std::find_if(clips.begin(), clips.end(), [id](const Clip& clip) { return clip.id == id; });
    // Returns clips.size() when the id is absent; callers test for that value.
    return std::size_t(it - clips.begin());
}

std::optional<Clip> EditorController::find(Track track, std::uint64_t id) const
{
    const std::vector<Clip>& clips = clipsOf(track);
    const std::size_t index = indexOf(track, id);
    if (index == clips.size())
        return std::nullopt;
    return clips[index];
}

std::uint64_t EditorController::previousEnd(const std::vector<Clip>& clips, std::size_t index) noexcept
{
    // Gives 0 for the first clip. It also gives 0 for an index past the end, but at index == size
    // it gives the last clip's end.
    return index == 0 || index > clips.size() ? 0 : clips[index - 1].end();
}

std::uint64_t EditorController::nextStart(const std::vector<Clip>& clips, std::size_t index) const noexcept
{
    // The last clip, or the index == size sentinel, is bounded by the timeline end.
    return index + 1 < clips.size() ? clips[index + 1].place : m_project.timeline_frames;
}

// Keeps the clip between the end of the clip before it and the start of the clip after it (or the
// timeline end). Example: the previous clip ends at 100, the next starts at 1000, length 300, so
// desired is clamped into [100, 700]. An unknown id returns desired unchanged, and a clip that
// cannot fit returns lower.
std::uint64_t EditorController::clampPlace(Track track, std::uint64_t id, std::uint64_t desired) const
{
    const std::vector<Clip>& clips = clipsOf(track);
    const std::size_t index = indexOf(track, id);
    if (index == clips.size())
        return desired;
    const std::uint64_t length = clips[index].length();
    const std::uint64_t timeline = m_project.timeline_frames;
    const std::uint64_t lower = previousEnd(clips, index);
    const std::uint64_t next = std::min(nextStart(clips, index), timeline);
    if (length >= timeline || length >= next)
        return lower;
    const std::uint64_t upper = next - length;
    if (upper <= lower)
        return lower;
    return std::clamp(desired, lower, upper);
}

}  // namespace quillora::edit
