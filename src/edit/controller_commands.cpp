// The edit commands: each builds a candidate copy of the project and lands it.

#include "edit/controller.h"

#include <algorithm>

namespace quillora::edit {

namespace {

// Half-open spans: a clip that ends exactly at start does not overlap.
bool overlaps(const Clip& clip, std::uint64_t start, std::uint64_t end)
{
    return clip.place < end && start < clip.end();
}

// Takes the id from the candidate only, so a refused landing uses up no id in the current project.
std::uint64_t takeId(EditProject& candidate) { return candidate.next_clip_id++; }

}  // namespace

bool EditorController::splitAt(Track track, std::uint64_t frame, std::uint32_t seamFadeMs)
{
    const std::vector<Clip>& clips = clipsOf(track);
    // The frame must lie strictly inside a clip, so neither piece can be empty; a frame on a clip
    // edge is refused.
    const auto it = std::find_if(clips.begin(), clips.end(),
                                 [frame](const Clip& clip) { return clip.place < frame && frame < clip.end(); });
    if (it == clips.end())
        return reject(CommandCode::InvalidRange);
    const std::size_t index = std::size_t(it - clips.begin());

    EditProject candidate = m_project;
    std::vector<Clip>& list = edit::clipsOf(candidate, track);
    const Clip whole = list[index];
    // Example: a clip at place 1000 with source [0, 800) split at 1250 gives a left piece with
    // source [0, 250) and a right piece at place 1250 with source [250, 800).
    const std::uint64_t offset = frame - whole.place;

    Clip left = whole;
    // The left piece gets a fresh id and the right piece keeps the original one. Both take the
    // seam fade at the cut, while the outer fades stay as they were.
    left.id = takeId(candidate);
    left.source_end = whole.source_start + offset;
    left.fade_out_ms = seamFadeMs;

    Clip right = whole;
    right.place = frame;
    right.source_start = whole.source_start + offset;
    right.fade_in_ms = seamFadeMs;

    list[index] = left;
    // Inserted right after the left piece, which keeps the track in place order.
    list.insert(list.begin() + std::ptrdiff_t(index) + 1, right);
    return land(std::move(candidate), 0);
}

bool EditorController::removeClip(Track track, std::uint64_t id, std::uint32_t seamFadeMs)
{
    const std::size_t index = indexOf(track, id);
    if (index == clipsOf(track).size())
        return reject(CommandCode::ClipMissing);

    EditProject candidate = m_project;
    std::vector<Clip>& list = edit::clipsOf(candidate, track);
    list.erase(list.begin() + std::ptrdiff_t(index));
    // After the erase, the former neighbours sit at index−1 and index. Only a fade that is zero
    // takes the seam fade; existing fades are kept.
    if (seamFadeMs != 0) {
        if (index > 0 && list[index - 1].fade_out_ms == 0)
            list[index - 1].fade_out_ms = seamFadeMs;
        if (index < list.size() && list[index].fade_in_ms == 0)
            list[index].fade_in_ms = seamFadeMs;
    }
    return land(std::move(candidate), 0);
}

CommandCode EditorController::closeGapStatus(std::uint64_t start, std::uint64_t end) const
{
    // The span must lie inside the timeline and be free of clips on both tracks.
    if (start >= end || end > m_project.timeline_frames)
        return CommandCode::InvalidRange;
    for (Track track : {Track::Vocal, Track::Instrumental}) {
        const std::vector<Clip>& clips = clipsOf(track);
        if (std::any_of(clips.begin(), clips.end(), [&](const Clip& clip) { return overlaps(clip, start, end); }))
            return CommandCode::GapNotEmpty;
    }
    return CommandCode::Applied;
}

bool EditorController::closeGapBoth(std::uint64_t start, std::uint64_t end)
{
    const CommandCode status = closeGapStatus(start, end);
    if (status != CommandCode::Applied)
        return reject(status);
    // Clips at or after end move left by the gap width on both tracks. For a gap [100,300), a clip
    // at 500 moves to 300. No clip straddles the span, because it was checked to be empty.
    const std::uint64_t shift = end - start;
    EditProject candidate = m_project;
    for (Track track : {Track::Vocal, Track::Instrumental}) {
        for (Clip& clip : edit::clipsOf(candidate, track)) {
            if (clip.place >= end)
                clip.place -= shift;
        }
    }
    return land(std::move(candidate), 0);
}

bool EditorController::gapBefore(Track track, std::uint64_t id, std::uint64_t& start, std::uint64_t& end) const
{
    const std::vector<Clip>& clips = clipsOf(track);
    const std::size_t index = indexOf(track, id);
    if (index == clips.size())
        return false;
    // The gap runs from the end of the previous clip (or frame 0) to this clip's place. Adjacent
    // clips give false.
    const std::uint64_t from = previousEnd(clips, index);
    if (from >= clips[index].place)
        return false;
    start = from;
    end = clips[index].place;
    return true;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> EditorController::gaps(Track track, std::uint64_t skip) const
{
    // Walks the clips in order, leaving out the clip with id `skip` (0 leaves out none). Because
    // reached only ever grows, overlapping clips do not produce false gaps. A 1000-frame timeline
    // with clips [100,200) and [400,500) gives [0,100), [200,400) and [500,1000).
    std::vector<std::pair<std::uint64_t, std::uint64_t>> stretches;
    std::uint64_t reached = 0;
    for (const Clip& clip : clipsOf(track)) {
        if (skip != 0 && clip.id == skip)
            continue;
        if (clip.place > reached)
            stretches.emplace_back(reached, clip.place);
        reached = std::max(reached, clip.end());
    }
    if (reached < m_project.timeline_frames)
        stretches.emplace_back(reached, m_project.timeline_frames);
    return stretches;
}

bool EditorController::nearestLegalPlace(Track track, std::uint64_t length, std::uint64_t desired,
                                         std::uint64_t& place) const
{
    bool found = false;
    std::uint64_t bestDistance = 0;
    std::uint64_t best = 0;
    for (const auto& [start, end] : gaps(track, 0)) {
        if (end - start < length)
            continue;
        const std::uint64_t latest = end - length;
        // In each gap that is long enough, desired is clamped to [start, end − length]. For gap
        // [200,400), length 150 and desired 300, this gives 250 at a distance of 50. Because the
        // comparison is strict, the earlier of two equally near gaps wins.
        const std::uint64_t candidate = desired >= start ? std::min(desired, latest) : start;
        const std::uint64_t distance = desired >= candidate ? desired - candidate : candidate - desired;
        if (!found || distance < bestDistance) {
            found = true;
            bestDistance = distance;
            best = candidate;
        }
    }
    if (found)
        place = best;
    return found;
}

bool EditorController::copyClip(Track track, std::uint64_t id)
{
    const std::optional<Clip> clip = find(track, id);
    if (!clip)
        return reject(CommandCode::ClipMissing);
    // The clip is tagged with its stems key and track; paste accepts it only on the same key and
    // track. A copy changes neither the revision nor the history.
    m_clipboard = Clipboard{m_project.stems_key, track, *clip};
    m_lastResult = CommandResult{CommandCode::Applied, {}, m_revision, id, {}};
    return true;
}

std::uint64_t EditorController::pasteAt(Track track, std::uint64_t frame)
{
    // An empty clipboard holds id 0.
    if (m_clipboard.clip.id == 0 || m_clipboard.stems_key != m_project.stems_key || m_clipboard.track != track) {
        reject(CommandCode::ClipboardMismatch);
        return 0;
    }
    std::uint64_t place = 0;
    if (!nearestLegalPlace(track, m_clipboard.clip.length(), frame, place)) {
        reject(CommandCode::NoRoom);
        return 0;
    }
    EditProject candidate = m_project;
    Clip clip = m_clipboard.clip;
    // The pasted copy keeps the clipboard clip's source range, gain, fades and mute, and gets a
    // fresh id.
    clip.id = takeId(candidate);
    clip.place = place;
    std::vector<Clip>& list = edit::clipsOf(candidate, track);
    // Inserted before the first clip placed after it, which keeps the track in place order.
    const auto at = std::find_if(list.begin(), list.end(), [place](const Clip& other) { return other.place > place; });
    list.insert(at, clip);
    return land(std::move(candidate), clip.id) ? clip.id : 0;
}

bool EditorController::moveClip(Track track, std::uint64_t id, std::uint64_t frame)
{
    const std::size_t index = indexOf(track, id);
    if (index == clipsOf(track).size())
        return reject(CommandCode::ClipMissing);
    // Clamping keeps the clip between its neighbours, so a move never jumps past another clip. A
    // clamp that lands on the current place is refused as NoChange.
    const std::uint64_t place = clampPlace(track, id, frame);
    if (place == clipsOf(track)[index].place)
        return reject(CommandCode::NoChange);
    EditProject candidate = m_project;
    std::vector<Clip>& list = edit::clipsOf(candidate, track);
    list[index].place = place;
    sortByPlace(list);
    return land(std::move(candidate), 0);
}

bool EditorController::trimClip(Track track, std::uint64_t id, std::uint64_t sourceStart, std::uint64_t sourceEnd)
{
    const std::vector<Clip>& clips = clipsOf(track);
    const std::size_t index = indexOf(track, id);
    if (index == clips.size())
        return reject(CommandCode::ClipMissing);
    if (sourceStart >= sourceEnd || sourceEnd > sourceFramesOf(track))
        return reject(CommandCode::InvalidRange);

    // The material that stays keeps its timeline position; worked on
    // unsigned values with explicit bounds instead of a signed difference.
    const Clip& clip = clips[index];
    std::uint64_t place = 0;
    // Trimming keeps the remaining material where it was on the timeline. For a clip at place 1000
    // with source_start 500, a new source start of 600 gives place 1100 and 400 gives place 900. A
    // back step larger than place would start before frame 0.
    if (sourceStart >= clip.source_start) {
        const std::uint64_t forward = sourceStart - clip.source_start;
        if (forward > UINT64_MAX - clip.place)
            return reject(CommandCode::NoRoom);
        place = clip.place + forward;
    } else {
        const std::uint64_t back = clip.source_start - sourceStart;
        if (back > clip.place)
            return reject(CommandCode::InvalidRange);
        place = clip.place - back;
    }
    const std::uint64_t length = sourceEnd - sourceStart;
    const std::uint64_t next = nextStart(clips, index);
    // The trimmed clip must fit between the previous clip's end and the next start (or the
    // timeline end). The length > next test comes first so that next − length cannot wrap.
    if (place < previousEnd(clips, index) || length > next || place > next - length)
        return reject(CommandCode::NoRoom);

    EditProject candidate = m_project;
    Clip& trimmed = edit::clipsOf(candidate, track)[index];
    trimmed.place = place;
    trimmed.source_start = sourceStart;
    trimmed.source_end = sourceEnd;
    return land(std::move(candidate), 0);
}

bool EditorController::setClipProps(Track track, std::uint64_t id, float gainDb, std::uint32_t fadeInMs,
                                    std::uint32_t fadeOutMs, bool muted)
{
    const std::size_t index = indexOf(track, id);
    if (index == clipsOf(track).size())
        return reject(CommandCode::ClipMissing);
    // All four properties are written as given; if they equal the current ones, land refuses with
    // NoChange.
    EditProject candidate = m_project;
    Clip& clip = edit::clipsOf(candidate, track)[index];
    clip.gain_db = gainDb;
    clip.fade_in_ms = fadeInMs;
    clip.fade_out_ms = fadeOutMs;
    clip.muted = muted;
    return land(std::move(candidate), 0);
}

bool EditorController::muteRegion(Track track, std::uint64_t start, std::uint64_t end)
{
    if (m_dragging)
        return reject(CommandCode::DragActive);
    if (start >= end || end > m_project.timeline_frames)
        return reject(CommandCode::InvalidRange);
    const std::vector<Clip>& clips = clipsOf(track);
    // Only unmuted clips that overlap count; clips that are already muted are copied through
    // unchanged.
    auto affected = [&](const Clip& clip) { return !clip.muted && overlaps(clip, start, end); };
    if (std::none_of(clips.begin(), clips.end(), affected))
        return reject(CommandCode::NoChange);

    EditProject candidate = m_project;
    std::vector<Clip> rebuilt;
    rebuilt.reserve(clips.size() + 2);
    for (const Clip& clip : clips) {
        if (!affected(clip)) {
            rebuilt.push_back(clip);
            continue;
        }
        const std::uint64_t clipEnd = clip.end();
        // An affected clip becomes an unmuted left piece before start (when there is one), a muted
        // middle over the overlap, and an unmuted right piece after end (when there is one).
        const bool leftPiece = clip.place < start;
        const bool rightPiece = clipEnd > end;
        // A piece over timeline frames [from, to) of this clip.
        auto piece = [&clip](std::uint64_t from, std::uint64_t to) {
            Clip part = clip;
            part.place = from;
            // Source bounds move by the same offset as the timeline: for a clip at 1000 with
            // source_start 0, piece(1200, 1500) gives place 1200 and source [200, 500).
            part.source_start = clip.source_start + (from - clip.place);
            part.source_end = clip.source_start + (to - clip.place);
            return part;
        };
        if (leftPiece) {
            Clip left = piece(clip.place, start);
            // The left piece gets a fresh id and keeps the clip's fade-in, but has no fade at the
            // cut.
            left.id = takeId(candidate);
            left.fade_out_ms = 0;
            left.muted = false;
            rebuilt.push_back(left);
        }
        Clip middle = piece(std::max(clip.place, start), std::min(clipEnd, end));
        middle.muted = true;
        // A middle piece after a cut starts without a fade-in; without a right piece it keeps the
        // clip's original id and fade-out.
        if (leftPiece)
            middle.fade_in_ms = 0;
        if (rightPiece) {
            // With a right piece, the middle takes a fresh id and the right piece keeps the
            // original id and fade-out, with no fade at the cut.
            middle.id = takeId(candidate);
            middle.fade_out_ms = 0;
            rebuilt.push_back(middle);
            Clip right = piece(end, clipEnd);
            right.fade_in_ms = 0;
            right.muted = false;
            rebuilt.push_back(right);
        } else {
            rebuilt.push_back(middle);
        }
    }
    // The pieces were pushed left to right in each clip's place, so the rebuilt track keeps the
    // clips' order.
    edit::clipsOf(candidate, track) = std::move(rebuilt);
    return land(std::move(candidate), 0);
}

}  // namespace quillora::edit
