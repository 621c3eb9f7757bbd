#pragma once

// The edited song: two tracks of clips on one timeline, in sample frames at
// `rate`. Plain values and pure functions; the controller changes a project
// only by landing a validated copy.

#include <cstdint>
#include <string>
#include <vector>

namespace quillora::edit {

enum class Track : std::uint8_t { Vocal = 0, Instrumental = 1 };

// Largest frame count a project may hold (2^62).
inline constexpr std::uint64_t kMaxProjectFrames = std::uint64_t(1) << 62;
// Largest next_clip_id: every id stays exact as a JSON number in any reader.
inline constexpr std::uint64_t kMaxNextClipId = std::uint64_t(1) << 53;
inline constexpr float kMinClipGainDb = -60.0f;
inline constexpr float kMaxClipGainDb = 24.0f;
inline constexpr std::uint32_t kMaxClipFadeMs = 60000;
inline constexpr std::uint32_t kMinProjectRate = 8000;
inline constexpr std::uint32_t kMaxProjectRate = 192000;

// Plays source frames [source_start, source_end) at timeline frame `place`.
struct Clip {
    std::uint64_t id = 0;
    std::uint64_t source_start = 0;
    std::uint64_t source_end = 0;
    std::uint64_t place = 0;
    float gain_db = 0.0f;
    std::uint32_t fade_in_ms = 0;
    std::uint32_t fade_out_ms = 0;
    bool muted = false;

    // 0 for an empty or reversed range.
    std::uint64_t length() const noexcept { return source_end > source_start ? source_end - source_start : 0; }
    // place + length, held at the largest value instead of wrapping.
    std::uint64_t end() const noexcept
    {
        const std::uint64_t sum = place + length();
        return sum < place ? UINT64_MAX : sum;
    }
};

// Same fields (gain compared as a float, so NaN differs from everything).
bool sameClip(const Clip& a, const Clip& b) noexcept;

// A span [start, end) of the timeline that an edit changed on one track.
struct ChangedRegion {
    Track track = Track::Vocal;
    std::uint64_t start = 0;
    std::uint64_t end = 0;

    friend bool operator==(const ChangedRegion&, const ChangedRegion&) = default;
};

struct EditProject {
    std::uint32_t schema = 2;
    std::string stems_key;
    std::string source_name;
    std::uint64_t timeline_frames = 0;
    std::uint64_t source_frames = 0;
    std::uint64_t instrumental_source_frames = 0;
    std::uint64_t next_clip_id = 1;
    std::uint32_t rate = 44100;
    std::vector<Clip> clips;               // vocal track, ordered by place
    std::vector<Clip> instrumental_clips;  // accompaniment track, ordered by place

    // True for a valid project; otherwise false with the first failing check's
    // code (one of fourteen, e.g. "CLIP_GAIN") written into *code when given.
    bool validate(std::string* code = nullptr) const;
};

bool operator==(const EditProject& a, const EditProject& b) noexcept;
inline bool operator!=(const EditProject& a, const EditProject& b) noexcept { return !(a == b); }

// A fresh project over a song whose stems have these lengths: one clip per
// non-empty stem (vocal id 1, instrumental id 2), next_clip_id 3.
EditProject makeProject(std::string stems_key, std::string source_name, std::uint64_t vocal_frames,
                        std::uint64_t instrumental_frames, std::uint32_t rate);
// Both stems `frames` long; no clips and next_clip_id 1 when frames is 0.
EditProject makeProject(std::string stems_key, std::string source_name, std::uint64_t frames,
                        std::uint32_t rate);

// The track's clip list and source length.
std::vector<Clip>& clipsOf(EditProject& project, Track track) noexcept;
const std::vector<Clip>& clipsOf(const EditProject& project, Track track) noexcept;
std::uint64_t sourceFramesOf(const EditProject& project, Track track) noexcept;

}  // namespace quillora::edit
