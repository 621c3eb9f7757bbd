// Live clip dragging: the current project carries the intermediate state and
// dragOrigin the state the gesture started from.

#include "edit/controller.h"

#include <algorithm>

namespace quillora::edit {

namespace {

// Frame values of a valid project stay below 2^62; 128-bit sums keep the edge
// arithmetic exact even for a caller's extreme delta.
using Wide = __int128;

}  // namespace

bool EditorController::beginDrag(Track track, std::uint64_t id)
{
    if (m_dragging)
        return reject(CommandCode::DragActive);
    if (!find(track, id))
        return reject(CommandCode::ClipMissing);
    // The snapshot taken here is what dragHandle restores on every call and what endDrag compares
    // against or rolls back to.
    m_dragOrigin = m_project;
    m_dragTrack = track;
    m_dragClip = id;
    m_dragging = true;
    return true;
}

void EditorController::dragBody(std::uint64_t desiredPlace)
{
    if (!m_dragging)
        return;
    std::vector<Clip>& clips = edit::clipsOf(m_project, m_dragTrack);
    const std::size_t index = indexOf(m_dragTrack, m_dragClip);
    if (index == clips.size())
        return;
    // The clamped place is written, then the track is re-sorted so indexOf and the neighbour
    // lookups stay correct on the next call.
    clips[index].place = clampPlace(m_dragTrack, m_dragClip, desiredPlace);
    sortByPlace(clips);
    visual();
}

void EditorController::dragHandle(bool leftEdge, std::int64_t delta)
{
    if (!m_dragging)
        return;
    // Each call starts again from the origin, so delta is the total offset since beginDrag, not an
    // increment.
    m_project = m_dragOrigin;
    std::vector<Clip>& clips = edit::clipsOf(m_project, m_dragTrack);
    const std::size_t index = indexOf(m_dragTrack, m_dragClip);
    if (index == clips.size())
        return;
    Clip& clip = clips[index];
    const Wide length = Wide(clip.length());
    if (leftEdge) {
        // Clamps keep source_start at or above zero, keep the start at or after the previous
        // clip's end, and keep at least one frame. Example: source_start 100, place 500, previous
        // end 450, length 200, delta -300 gives -100, then -50, then -50, so source_start becomes
        // 50 and place 450.
        Wide applied = delta;
        applied = std::max(applied, -Wide(clip.source_start));
        applied = std::max(applied, Wide(previousEnd(clips, index)) - Wide(clip.place));
        applied = std::min(applied, length - 1);
        clip.source_start = std::uint64_t(Wide(clip.source_start) + applied);
        clip.place = std::uint64_t(Wide(clip.place) + applied);
    } else {
        // At least one frame must remain. The edge may not pass the source's end or the next
        // clip's start. When even that is impossible, the clip stays as it was at the origin.
        const Wide lowest = 1 - length;
        const Wide highest = std::min(Wide(sourceFramesOf(m_dragTrack)) - Wide(clip.source_end),
                                      Wide(nextStart(clips, index)) - Wide(clip.end()));
        if (lowest > highest)
            return;
        clip.source_end = std::uint64_t(Wide(clip.source_end) + std::clamp(Wide(delta), lowest, highest));
    }
    visual();
}

void EditorController::endDrag(bool commit)
{
    if (!m_dragging)
        return;
    m_dragging = false;
    m_dragClip = 0;
    // Taking the origin out leaves m_dragOrigin empty for the next gesture.
    EditProject origin = std::exchange(m_dragOrigin, EditProject{});
    std::string code;
    if (commit && m_project == origin) {
        reject(CommandCode::NoChange);
    } else if (commit && m_project.validate(&code)) {
        // The undo entry is the state before the gesture, so the whole drag undoes as one step.
        pushUndo(origin);
        m_redoHistory.clear();
        m_dirty = true;
        committed(origin, 0);
        return;
    } else if (commit) {
        // An invalid result is rolled back to the origin and reported with the validator's code.
        m_project = std::move(origin);
        reject(CommandCode::InvalidProject, std::move(code));
    } else {
        if (m_project != origin)
            m_project = std::move(origin);
        reject(CommandCode::Cancelled);
    }
    visual();
}

}  // namespace quillora::edit
