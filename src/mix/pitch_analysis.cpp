/*
 * Builds a whole-file pitch curve for a vocal stem. The curve is either taken from the job's
 * shared cache under the same content key or computed by running the detector once per hop. Each
 * hop reads a window centred on its frame, zero-padded past either end of the file, and uses the
 * louder channel. The hop's value stays 0 when that channel is near silent. After all hops,
 * repairOctaves smooths single-hop octave jumps. Cancellation is checked again before the cache is
 * written, so only a finished analysis is ever shared.
 */
#include "mix/pitch_analysis.h"

#include "dsp/detector.h"
#include "wavio/wav_io.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace quillora::mix {
namespace {

// Thirty minutes; a file longer than rate × this many frames is refused before any hashing or
// analysis.
constexpr std::uint64_t kLimitSeconds = 1800;
constexpr double kSilence = 1e-7;  // mean square at or below: unvoiced

[[noreturn]] void fail(const char* code)
{
    throw std::runtime_error(code);
}

// Hex SHA-256 of the file's bytes (once per job), checking for cancellation
// before each read.
std::string digestOf(const std::filesystem::path& path, const RenderContext& context)
{
    std::string hex;
    switch (context.fileDigest(path, hex)) {
    case FileDigests::Status::OpenFailed:
        fail("PITCH_SOURCE_OPEN");
    case FileDigests::Status::ReadFailed:
        fail("PITCH_SOURCE_READ");
    case FileDigests::Status::Ok:
        break;
    }
    return hex;
}

}  // namespace

std::string pitchCacheKey(const std::string& digestHex, std::uint32_t rate)
{
    // The rate is part of the key because the hop and window sizes are derived from it, so the
    // same file at another rate needs a new curve.
    return digestHex + ":" + std::to_string(rate) + ":yin-centred-stereo-1";
}

void repairOctaves(std::vector<float>& values)
{
    if (values.size() <= 2)
        return;
    const std::vector<float> original = values;
    for (std::size_t j = 0; j + 2 < original.size(); ++j) {
        const double a = original[j];
        const double b = original[j + 1];
        const double c = original[j + 2];
        // Any zero (unvoiced) or negative value in the triple skips it; the test is negated so a
        // NaN skips too.
        if (!(a > 0.0 && b > 0.0 && c > 0.0))
            continue;
        // The outer neighbours must agree within half a semitone: 220 and 224 Hz differ by about
        // 0.31 semitone and pass.
        if (!(std::abs(12.0 * std::log2(a / c)) < 0.5))
            continue;
        const double mean = std::sqrt(a * c);
        // Worked: a = c = 220 gives mean 220, and b = 440 is +12 semitones, so |12 − 12| < 0.5 and
        // b becomes 220. b = 110 (−12) qualifies as well, because the absolute value is taken
        // first.
        if (std::abs(std::abs(12.0 * std::log2(b / mean)) - 12.0) < 0.5)
            values[j + 1] = static_cast<float>(mean);
    }
}

std::shared_ptr<const dsp::PitchCurve> analysePitch(const std::filesystem::path& vocal, std::uint32_t rate,
                                                     const RenderContext& context)
{
    // Checked before the reader opens, so a job cancelled beforehand touches no file.
    context.check();
    context.report(kAnalyseStage, 0);
    const edit::WavReader reader(vocal, rate);
    // 64-bit product: at 48000 Hz the limit is 86,400,000 frames.
    if (reader.frames > std::uint64_t(rate) * kLimitSeconds)
        fail("PITCH_DURATION_LIMIT");
    // Hashing happens before the cache lookup, so a file changed on disk since the last analysis
    // gets a new key and misses.
    const std::string key = pitchCacheKey(digestOf(vocal, context), rate);

    if (context.cache) {
        std::lock_guard lock(context.cache->mutex);
        // A hit reports the cached stage at 100 and returns the shared curve without reading any
        // audio.
        if (context.cache->key == key && context.cache->curve) {
            context.report(kAnalyseCachedStage, 100);
            return context.cache->curve;
        }
    }

    auto curve = std::make_shared<dsp::PitchCurve>();
    curve->sampleRate = rate;
    // 8 ms hop, at least 1 frame: 0.008 × 44100 = 352.8, truncated to 352.
    curve->hop = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(0.008 * rate));
    curve->frames = reader.frames;
    // Ceiling division gives the last partial hop a value: 1000 frames with hop 352 give 3 values.
    const std::uint64_t count = (reader.frames + curve->hop - 1) / curve->hop;
    curve->values.assign(count, 0.0f);

    // 45 ms rounded up: 1985 frames at 44100 Hz (from 1984.5), with leading = 992 frames before
    // the centre.
    const auto window = static_cast<std::uint64_t>(std::ceil(0.045 * rate));
    const std::uint64_t leading = window / 2;
    std::vector<float> stereo(2 * window);
    std::vector<float> mono(window);
    // The search runs from 50 Hz up to 1000 Hz or 0.4 × rate, whichever is lower, so at low rates
    // the upper bound stays below Nyquist.
    dsp::PitchDetector detector(dsp::PitchDetector::Config{50.0f, std::min(0.4f * rate, 1000.0f), 0.1f});

    std::uint32_t reported = 0;
    for (std::uint64_t j = 0; j < count; ++j) {
        context.check();
        // Frames before the start and after the end count as silence.
        const std::uint64_t centre = j * curve->hop;
        // The window covers [centre − leading, centre + window − leading), clipped to the file,
        // and offset places the clipped start inside the zeroed buffer. Example: centre 352 and
        // leading 992 give first 0 and offset 640, so the first 640 frames stay silent.
        const std::uint64_t first = centre > leading ? centre - leading : 0;
        const std::uint64_t end = std::min(centre + window - leading, reader.frames);
        const std::uint64_t offset = first + leading - centre;
        std::fill(stereo.begin(), stereo.end(), 0.0f);
        if (end > first)
            reader.read(first, end, stereo.data() + 2 * offset);

        double energy[2] = {0.0, 0.0};
        for (std::uint64_t i = 0; i < window; ++i)
            for (int c = 0; c < 2; ++c) {
                const float x = stereo[2 * i + c];
                // The negated comparison rejects both infinity and NaN, failing the whole analysis
                // instead of passing them to the detector.
                if (!(std::abs(x) <= FLT_MAX))
                    fail("PITCH_NON_FINITE");
                energy[c] += static_cast<double>(x) * x;
            }
        // A tie picks the left channel.
        const int louder = energy[1] > energy[0] ? 1 : 0;
        // Mean square per frame over the whole window, padding included; at or below kSilence the
        // hop stays 0.
        if (energy[louder] / static_cast<double>(window) > kSilence) {
            for (std::uint64_t i = 0; i < window; ++i)
                mono[i] = stereo[2 * i + louder];
            curve->values[j] = detector.detect(mono.data(), window, rate);
        }

        // Reported only when the whole percent changes, so there are at most about 100 callbacks,
        // and the last hop gives 100.
        const auto percent = static_cast<std::uint32_t>((j + 1) * 100 / count);
        if (percent != reported) {
            reported = percent;
            context.report(kAnalyseStage, percent);
        }
    }
    repairOctaves(curve->values);
    context.check();

    if (context.cache) {
        std::lock_guard lock(context.cache->mutex);
        // A cancelled analysis is neither stored nor returned.
        context.check();
        context.cache->key = key;
        context.cache->curve = curve;
    }
    return curve;
}

}  // namespace quillora::mix
