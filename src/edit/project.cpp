/*
 * Validates, compares and creates edit projects. validate runs firstFailure, which applies the
 * project checks in a fixed order and returns the first failing code as a string literal, or null.
 * validateTrack checks one track's clips in stored order; a final pass rejects ids repeated across
 * both tracks. makeProject builds the starting project of one whole clip per stem. clipsOf and
 * sourceFramesOf pick a track's fields, and operator== compares every field, with sameClip for
 * clips.
 */
#include "edit/project.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace quillora::edit {

namespace {

// Zero is rejected, so an empty stem or timeline never validates; anything up to 2^62 passes.
bool frameCountOk(std::uint64_t frames) { return frames != 0 && frames <= kMaxProjectFrames; }

// Walks one track in stored order; empty result when every clip passes.
const char* validateTrack(const std::vector<Clip>& clips, std::uint64_t sourceFrames,
                          std::uint64_t timelineFrames, std::uint64_t nextClipId)
{
    // Starting at 0 lets the first clip sit at frame 0.
    std::uint64_t previousEnd = 0;
    for (const Clip& clip : clips) {
        if (clip.id == 0 || clip.id >= nextClipId)
            return "CLIP_ID";
        // One test catches both overlap and wrong order; touching clips pass, so after a clip
        // ending at 100, place 100 is fine and 99 fails.
        if (clip.place < previousEnd)
            return "CLIP_OVERLAP_OR_ORDER";
        if (clip.source_start >= clip.source_end)
            return "CLIP_SOURCE_RANGE";
        // source_end is exclusive, so it may equal the source length.
        if (clip.source_end > sourceFrames)
            return "CLIP_SOURCE_PAST_END";
        const std::uint64_t length = clip.source_end - clip.source_start;
        // This subtracts rather than adding place + length, which could wrap; with 1000 timeline
        // frames and length 300, place may be at most 700.
        if (length > timelineFrames || clip.place > timelineFrames - length)
            return "CLIP_PAST_TIMELINE_END";
        // isfinite comes first because NaN fails both comparisons and would otherwise pass.
        if (!std::isfinite(clip.gain_db) || clip.gain_db < kMinClipGainDb || clip.gain_db > kMaxClipGainDb)
            return "CLIP_GAIN";
        if (clip.fade_in_ms > kMaxClipFadeMs || clip.fade_out_ms > kMaxClipFadeMs)
            return "CLIP_FADE";
        // This cannot wrap, because the check above kept place + length within the timeline.
        previousEnd = clip.place + length;
    }
    return nullptr;
}

const char* firstFailure(const EditProject& p)
{
    if (p.schema != 2)
        return "SCHEMA_VERSION";
    if (!frameCountOk(p.timeline_frames))
        return "TIMELINE_FRAMES";
    if (!frameCountOk(p.source_frames) || !frameCountOk(p.instrumental_source_frames))
        return "SOURCE_FRAMES";
    // The timeline must be at least as long as each source.
    if (p.timeline_frames < p.source_frames || p.timeline_frames < p.instrumental_source_frames)
        return "SOURCE_PAST_TIMELINE_END";
    if (p.rate < kMinProjectRate || p.rate > kMaxProjectRate)
        return "RATE";
    // Clip ids must be below next_clip_id, so with next_clip_id 1 any clip fails with CLIP_ID.
    if (p.next_clip_id == 0 || p.next_clip_id > kMaxNextClipId)
        return "NEXT_CLIP_ID";
    if (const char* code = validateTrack(p.clips, p.source_frames, p.timeline_frames, p.next_clip_id))
        return code;
    if (const char* code = validateTrack(p.instrumental_clips, p.instrumental_source_frames, p.timeline_frames,
                                         p.next_clip_id))
        return code;
    // validateTrack only range-checks ids; uniqueness across both tracks comes from sorting them
    // together: {3, 1, 3} sorts to {1, 3, 3}, and adjacent_find stops at the pair of 3s.
    std::vector<std::uint64_t> ids;
    ids.reserve(p.clips.size() + p.instrumental_clips.size());
    for (const Clip& clip : p.clips)
        ids.push_back(clip.id);
    for (const Clip& clip : p.instrumental_clips)
        ids.push_back(clip.id);
    std::sort(ids.begin(), ids.end());
    if (std::adjacent_find(ids.begin(), ids.end()) != ids.end())
        return "CLIP_ID_DUPLICATE";
    return nullptr;
}

Clip wholeClip(std::uint64_t id, std::uint64_t frames)
{
    // The clip plays source [0, frames) at place 0 with no gain, fades or mute.
    Clip clip;
    clip.id = id;
    clip.source_end = frames;
    return clip;
}

}  // namespace

bool sameClip(const Clip& a, const Clip& b) noexcept
{
    // Gain uses float ==, so -0.0 equals 0.0.
    return a.id == b.id && a.source_start == b.source_start && a.source_end == b.source_end
        && a.place == b.place && a.gain_db == b.gain_db && a.fade_in_ms == b.fade_in_ms
        && a.fade_out_ms == b.fade_out_ms && a.muted == b.muted;
}

bool EditProject::validate(std::string* code) const
{
    const char* failure = firstFailure(*this);
    // On success, or with a null code, *code is left untouched.
    if (failure && code)
        *code = failure;
    return failure == nullptr;
}

bool operator==(const EditProject& a, const EditProject& b) noexcept
{
    auto sameList = [](const std::vector<Clip>& x, const std::vector<Clip>& y) {
        // The four-iterator std::equal also returns false for lists of different lengths.
        return std::equal(x.begin(), x.end(), y.begin(), y.end(), sameClip);
    };
    return a.schema == b.schema && a.stems_key == b.stems_key && a.source_name == b.source_name
        && a.timeline_frames == b.timeline_frames && a.source_frames == b.source_frames
        && a.instrumental_source_frames == b.instrumental_source_frames && a.next_clip_id == b.next_clip_id
        && a.rate == b.rate && sameList(a.clips, b.clips) && sameList(a.instrumental_clips, b.instrumental_clips);
}

EditProject makeProject(std::string stems_key, std::string source_name, std::uint64_t vocal_frames,
                        std::uint64_t instrumental_frames, std::uint32_t rate)
{
    EditProject project;
    project.schema = 2;
    project.stems_key = std::move(stems_key);
    project.source_name = std::move(source_name);
    // The timeline is the longer stem: 1000 vocal and 1200 instrumental frames give 1200, and the
    // vocal track is silent after frame 1000.
    project.timeline_frames = std::max(vocal_frames, instrumental_frames);
    project.source_frames = vocal_frames;
    project.instrumental_source_frames = instrumental_frames;
    project.rate = rate;
    // A zero-length stem gets no clip, and such a project then fails validate with SOURCE_FRAMES.
    if (vocal_frames != 0)
        project.clips.push_back(wholeClip(1, vocal_frames));
    if (instrumental_frames != 0)
        project.instrumental_clips.push_back(wholeClip(2, instrumental_frames));
    // Ids 1 and 2 stay reserved even when a clip is absent.
    project.next_clip_id = 3;
    return project;
}

EditProject makeProject(std::string stems_key, std::string source_name, std::uint64_t frames, std::uint32_t rate)
{
    if (frames != 0)
        return makeProject(std::move(stems_key), std::move(source_name), frames, frames, rate);
    // With 0 frames the defaults remain: timeline 0 and next_clip_id 1, so validate reports
    // TIMELINE_FRAMES.
    EditProject project;
    project.stems_key = std::move(stems_key);
    project.source_name = std::move(source_name);
    project.rate = rate;
    return project;
}

std::vector<Clip>& clipsOf(EditProject& project, Track track) noexcept
{
    // Any track other than Vocal selects the accompaniment list.
    return track == Track::Vocal ? project.clips : project.instrumental_clips;
}

const std::vector<Clip>& clipsOf(const EditProject& project, Track track) noexcept
{
    return track == Track::Vocal ? project.clips : project.instrumental_clips;
}

std::uint64_t sourceFramesOf(const EditProject& project, Track track) noexcept
{
    return track == Track::Vocal ? project.source_frames : project.instrumental_source_frames;
}

}  // namespace quillora::edit
