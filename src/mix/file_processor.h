#pragma once

#include "dsp/pitch_config.h"
#include "mix/mix_project.h"
#include "mix/render_context.h"

#include <cstdint>
#include <filesystem>
#include <memory>

namespace quillora::mix {

// Streams a separated song through a mix project of one pitch stage (kind 5)
// optionally followed by one reverb stage (kind 1), handing out three
// time-aligned stereo streams block by block: the processed vocal, the
// instrumental and (when asked for) the unprocessed vocal. All go through one tempo
// stretcher, so the stems stay in sync at any tempo; at 100 % the stretcher
// is never used.
//
// Construction reads headers, runs (or takes from the cache) the pitch
// analysis and sizes every buffer; read() and configure() allocate nothing.
// Failures are std::runtime_error with an upper-case code. One thread at a
// time (the preview's producer or the exporter's worker).
class FileProcessor {
public:
    static constexpr std::uint32_t kChunkFrames = 128;

    // Throws "STREAM_PROJECT", "STREAM_DURATION_LIMIT", "STREAM_NON_FINITE",
    // "RENDER_CANCELLED", the reader codes and the analysis codes. Without
    // `unprocessedStream` the unprocessed vocal is neither read nor stretched
    // and read() gives silence for it.
    FileProcessor(const MixProject& project, const std::filesystem::path& vocal,
                  const std::filesystem::path& instrumental, const RenderContext& context,
                  bool unprocessedStream = true);
    ~FileProcessor();
    FileProcessor(const FileProcessor&) = delete;
    FileProcessor& operator=(const FileProcessor&) = delete;

    // Up to `frames` interleaved stereo frames into each buffer; returns the
    // count, 0 at the end. `unprocessed` may be null. Throws
    // "STREAM_NON_FINITE", "STREAM_DSP_NON_FINITE" and "RENDER_CANCELLED";
    // a processor that threw is not used again.
    std::uint64_t read(float* processed, float* instrumental, float* unprocessed, std::uint64_t frames);

    // Restarts the streams shortly before output frame `frame` (clamped to
    // frames()), so that a seek costs a warm-up rather than the song up to
    // there: pitch processor, reverb and stretcher are cleared and fed from
    // far enough back to cover their latencies, the correction glide and
    // the reverb tail. Returns the new position(), at or before `frame`;
    // the caller reads and discards up to `frame`. Also valid after a read
    // that threw "RENDER_CANCELLED". Throws like read(); allocates.
    std::uint64_t startNear(std::uint64_t frame);

    std::uint64_t frames() const noexcept;
    std::uint64_t position() const noexcept;
    std::uint32_t rate() const noexcept;
    // The tempo stretcher is in use (tempo other than 100 %).
    bool stretching() const noexcept;

    // Applies new pitch and reverb settings in place; false when the project
    // is invalid or of another shape, or when tempo, window, hop divisor or
    // split computation changed: the caller then builds a new processor.
    bool configure(const MixProject& project);

    // One kind-5 stage, at most one kind-1 stage, nothing else, no kind 5
    // after a kind 1; enabled or not.
    static bool supports(const MixProject& project);
    // The pitch settings of the first enabled kind-5 stage, else the defaults.
    static dsp::PitchConfig pitchOf(const MixProject& project);
    // Output frames of a song of `inputFrames` at `tempoPercent` (rounded up).
    static std::uint64_t outputFramesFor(std::uint64_t inputFrames, std::int32_t tempoPercent) noexcept;
    // Output gain at `position`: 1 at 100 %, else a raised-cosine fade over
    // the first and the last 10 ms.
    static float fadeGain(std::uint64_t position, std::uint64_t outputFrames, std::uint32_t rate,
                          std::int32_t tempoPercent) noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace quillora::mix
