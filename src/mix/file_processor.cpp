/*
 * Renders a mix project offline as up to three aligned stereo streams: processed vocal,
 * instrumental and optional unprocessed vocal. The constructor validates the project, opens the
 * WAV files, gets the pitch curve, and sets up the pitch processor and reverb. For a tempo other
 * than 100 it also sets up a TempoStretcher over all channels, and finally it pre-rolls the vocal.
 * Frames flow from source() into the per-channel buffers, through the stretcher when used, into
 * the chunk, and out through read(), which applies edge fades and rejects non-finite samples.
 * startNear() seeks by warming the vocal chain from an earlier grid-aligned frame. configure()
 * swaps effect settings only while the buffer shapes stay the same.
 */
#include "mix/file_processor.h"

#include "dsp/detector.h"
#include "dsp/processor.h"
#include "mix/pitch_analysis.h"
#include "mix/reverb_stage.h"
#include "dsp/tempo_stretcher.h"
#include "wavio/wav_io.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numbers>
#include <numeric>
#include <stdexcept>
#include <vector>

namespace quillora::mix {
namespace {

// Input longer than 30 minutes at the project rate is refused in the constructor.
constexpr std::uint64_t kLimitSeconds = 1800;
constexpr std::uint32_t kChunk = FileProcessor::kChunkFrames;
// Largest source step: bounds every buffer whatever the song's length.
constexpr std::uint32_t kPiece = 1024;
// The stream order fixes the channel order: channels 0–1, 2–3 and 4–5.
constexpr std::uint32_t kStreams = 3;  // processed vocal, instrumental, unprocessed vocal
// Buffers are sized for this maximum even when only two streams are rendered.
constexpr std::uint32_t kChannels = 2 * kStreams;  // at most
// Analysis windows from here on get the engine's standard window, whose
// longest band spans about 93 ms; shorter ones its short window, at about a
// fifth of the work.
constexpr std::int32_t kLongWindowMs = 100;
// Longest 60 dB decay the reverb reaches: its longest comb at the
// feedback cap.
constexpr double kLongestReverbTailSeconds =
    ReverbStage::kCombTimes[3] * 3.0 / 0.0087739243;  // -log10(kMaxFeedback)
// Ties the hard-coded logarithm to the feedback cap, so changing kMaxFeedback breaks the build
// instead of skewing the tail length. A 60 dB drop is three decades of amplitude, so it takes 3 /
// 0.00877 ≈ 342 passes of the comb time.
static_assert(ReverbStage::kMaxFeedback == 0.98f);

// Every error surfaces as std::runtime_error carrying a short code string.
[[noreturn]] void fail(const char* code)
{
    throw std::runtime_error(code);
}

// Catches NaN as well as both infinities.
void checkSource(const float* samples, std::uint64_t count)
{
    // A NaN fails the test because any comparison with NaN is false.
    for (std::uint64_t i = 0; i < count; ++i)
        if (!(std::abs(samples[i]) <= FLT_MAX))
            fail("STREAM_NON_FINITE");
}

// `count` frames from `first` into `out`; silence beyond the reader's end.
void readFrames(const edit::WavReader& reader, std::uint64_t first, std::uint64_t count, float* out)
{
    // Reads stop at reader.frames and the rest of the count is zero-filled, so a start past the
    // end gives all silence.
    const std::uint64_t end = std::min(first + count, reader.frames);
    std::uint64_t got = 0;
    if (first < end) {
        reader.read(first, end, out);
        got = end - first;
    }
    std::fill(out + 2 * got, out + 2 * count, 0.0f);
}

// Returns the first reverb stage in the project. Without one, it returns a disabled, zero-wet
// setting, so the reverb can still be reset and configured.
StageParams reverbParams(const MixProject& project)
{
    for (const StageParams& stage : project.stages)
        if (stage.kind == kReverbStage)
            return stage;
    StageParams off;
    off.kind = kReverbStage;
    off.enabled = false;
    off.reverbWet = 0.0f;
    off.reverbDecay = 1.5f;
    off.reverbPredelay = 0.0f;
    return off;
}

// configure() refuses any change to these fields. The tempo and the window size fix outputFrames
// and the stretcher's setup at construction.
bool sameShape(const dsp::PitchConfig& a, const dsp::PitchConfig& b)
{
    return a.tempoPercent == b.tempoPercent && a.windowMs == b.windowMs && a.hopDivisor == b.hopDivisor
        && a.splitComputation == b.splitComputation;
}

}  // namespace

// Holds all the render state behind FileProcessor. It is used by one call at a time.
struct FileProcessor::Impl {
    Impl(const MixProject& project, const std::filesystem::path& vocal, const RenderContext& context)
        : project(project), context(context), vocalReader(vocal, project.rate)
    {
    }

    // A copy of the project; configure() replaces only its stages.
    MixProject project;
    RenderContext context;
    edit::WavReader vocalReader;
    std::unique_ptr<edit::WavReader> instrumentalReader;
    dsp::PitchConfig pitch;
    dsp::PitchProcessor pitchProcessor;
    ReverbStage reverb;
    std::shared_ptr<const dsp::PitchCurve> curve;
    dsp::PitchCurve shiftedCurve;  // the curve from a warm start on
    dsp::TempoStretcher stretcher;

    // The longer of the vocal and instrumental lengths, in source frames.
    std::uint64_t inputFrames = 0;
    // inputFrames scaled by the tempo and rounded up.
    std::uint64_t outputFrames = 0;
    // The next output frame read() will return.
    std::uint64_t position = 0;
    // The next source frame for the instrumental and unprocessed streams. vocalPosition runs ahead
    // of it by the pitch processor's latency.
    std::uint64_t sourcePosition = 0;
    std::uint64_t vocalPosition = 0;
    // Output frames already put into the chunk; position never passes it.
    std::uint64_t produced = 0;
    // Silence pushed into the stretcher after the input ran out, capped by silenceLimit.
    std::uint64_t silenceFed = 0;
    std::uint64_t silenceLimit = 0;
    std::uint32_t rate = 0;
    // The read cursor and the fill level of the chunk buffers.
    std::uint32_t chunkIndex = 0;
    std::uint32_t chunkFrames = 0;
    bool stretching = false;
    std::uint32_t streams = kStreams;  // 2 without the unprocessed vocal
    std::uint32_t channelCount = kChannels;

    std::vector<float> channels;  // kChannels x kPiece: per-channel source frames
    std::vector<float> chunk;     // kChannels x kChunk
    std::vector<float> vocalWork;  // interleaved stereo, kPiece frames each
    std::vector<float> instrumentalWork;
    std::vector<float> unprocessedWork;

    // Planar layout: channel c takes kPiece floats starting at c·kPiece.
    float* channel(std::uint32_t c) { return channels.data() + static_cast<std::size_t>(c) * kPiece; }
    float* chunkChannel(std::uint32_t c) { return chunk.data() + static_cast<std::size_t>(c) * kChunk; }

    // Runs the vocal through the pitch processor's latency so that its
    // output lines up with the unprocessed streams from here on.
    void preRoll(std::uint64_t first)
    {
        const std::uint64_t latency = pitchProcessor.fixedLatencyFrames();
        for (std::uint64_t done = 0; done < latency;) {
            const std::uint64_t count = std::min<std::uint64_t>(kPiece, latency - done);
            readFrames(vocalReader, first + done, count, vocalWork.data());
            checkSource(vocalWork.data(), 2 * count);
            // This output is thrown away; the frames only fill the processor's delay.
            pitchProcessor.process(vocalWork.data(), vocalWork.data(), count, true);
            done += count;
        }
        // Keeps vocalPosition exactly one latency ahead of the streams read at sourcePosition.
        vocalPosition = first + latency;
    }

    // Pulls `count` (at most kPiece) source frames of the three streams into
    // the per-channel buffers.
    void source(std::uint64_t count)
    {
        context.check();
        readFrames(vocalReader, vocalPosition, count, vocalWork.data());
        checkSource(vocalWork.data(), 2 * count);
        pitchProcessor.process(vocalWork.data(), vocalWork.data(), count, true);
        vocalPosition += count;
        // The reverb runs after the pitch stage, in place, matching the stage order supports()
        // requires.
        reverb.process(vocalWork.data(), count);

        if (streams == kStreams) {
            // Read at sourcePosition rather than vocalPosition, so this copy carries no processing
            // delay.
            readFrames(vocalReader, sourcePosition, count, unprocessedWork.data());
            checkSource(unprocessedWork.data(), 2 * count);
        }
        if (instrumentalReader) {
            readFrames(*instrumentalReader, sourcePosition, count, instrumentalWork.data());
            checkSource(instrumentalWork.data(), 2 * count);
        } else {
            // Without a separate instrumental file this stream is silence.
            std::fill_n(instrumentalWork.data(), 2 * count, 0.0f);
        }

        // Neither the pitch processor's nor the reverb's tail outlasts the vocal.
        const std::uint64_t vocalEnd = vocalReader.frames;
        const float* work[kStreams] = {vocalWork.data(), instrumentalWork.data(), unprocessedWork.data()};
        for (std::uint32_t s = 0; s < streams; ++s) {
            float* left = channel(2 * s);
            float* right = channel(2 * s + 1);
            for (std::uint64_t i = 0; i < count; ++i) {
                left[i] = work[s][2 * i];
                right[i] = work[s][2 * i + 1];
            }
        }
        // Silences the processed vocal from vocalEnd on. With vocalEnd 1000, sourcePosition 900
        // and count 200, frames 100–199 of the piece are zeroed, cutting pitch and reverb tails
        // even when the instrumental runs longer.
        if (sourcePosition + count > vocalEnd) {
            const std::uint64_t from = sourcePosition >= vocalEnd ? 0 : vocalEnd - sourcePosition;
            std::fill(channel(0) + from, channel(0) + count, 0.0f);
            std::fill(channel(1) + from, channel(1) + count, 0.0f);
        }
        sourcePosition += count;
    }

    // Source frames of history the vocal chain needs before it sounds as it
    // would have after playing from the top: the pitch processor's latency
    // and correction glide, and the reverb tail when the reverb is on.
    std::uint64_t vocalWarmUp(const StageParams& reverbSettings) const
    {
        // With retuneMs 100 this is 0.55 s. Reverb on with decay 2 s and predelay 20 ms makes 2.57
        // s, which is 123360 frames at 48000 Hz, plus the processor latency.
        double seconds = (5.0 * pitch.retuneMs + 50.0) / 1000.0;
        if (reverbSettings.enabled && reverbSettings.reverbWet > 0.0f) {
            const double decay = std::clamp<double>(reverbSettings.reverbDecay, 0.0, kLongestReverbTailSeconds);
            seconds += decay + std::clamp<double>(reverbSettings.reverbPredelay, 0.0, 500.0) / 1000.0;
        }
        return pitchProcessor.fixedLatencyFrames() + static_cast<std::uint64_t>(std::ceil(seconds * rate));
    }

    // Returns the output frame actually reached, which is at most frame and at most outputFrames;
    // the next read() continues from there.
    std::uint64_t startNear(std::uint64_t frame)
    {
        const std::uint64_t target = std::min(frame, outputFrames);
        const auto tempo = static_cast<std::uint64_t>(pitch.tempoPercent);
        // Source start of the streams: a whole number of output frames, so
        // output and source stay on the stretcher's grid.
        const std::uint64_t tempoStep = tempo / std::gcd(tempo, std::uint64_t{100});
        const std::uint64_t stretchWarmUp =
            stretching ? 2ull * (stretcher.inputLatency() + stretcher.outputLatency()) : 0;
        const std::uint64_t targetSource = target * tempo / 100;
        std::uint64_t streamStart = targetSource > stretchWarmUp ? targetSource - stretchWarmUp : 0;
        // With tempo 80, tempoStep is 80/gcd(80,100) = 4. streamStart then becomes a multiple of
        // 4, and streamStart·100/80 is exact: 8000 maps to 10000.
        streamStart -= streamStart % tempoStep;
        // The vocal chain starts earlier, on a frame where both the pitch
        // processor's blocks and the curve's hops begin.
        const std::uint64_t hop = curve && curve->hop > 0 ? curve->hop : 1;
        // vocalStart is rounded down to a multiple of both the block size and the curve hop.
        const std::uint64_t grid = std::lcm(hop, std::uint64_t{dsp::PitchProcessor::kBlockFrames});
        const StageParams reverbSettings = reverbParams(project);
        const std::uint64_t warmUp = vocalWarmUp(reverbSettings);
        std::uint64_t vocalStart = streamStart > warmUp ? streamStart - warmUp : 0;
        vocalStart -= vocalStart % grid;

        // Full reset, then the curve is reattached. From the top it is the original curve;
        // otherwise it is a copy starting at value vocalStart/hop, so the processor's first frame
        // lines up with curve frame vocalStart.
        pitchProcessor.reset();
        if (vocalStart == 0 || !curve) {
            pitchProcessor.setCurve(curve.get());
        } else {
            shiftedCurve.sampleRate = curve->sampleRate;
            shiftedCurve.hop = curve->hop;
            shiftedCurve.frames = curve->frames > vocalStart ? curve->frames - vocalStart : 0;
            // Clamped so that a start past the curve's end gives an empty value list.
            const std::size_t first = std::min<std::size_t>(vocalStart / hop, curve->values.size());
            shiftedCurve.values.assign(curve->values.begin() + static_cast<std::ptrdiff_t>(first), curve->values.end());
            pitchProcessor.setCurve(&shiftedCurve);
        }
        // reset() clears the tail and configure() applies the settings, in the same order the
        // constructor uses.
        reverb.reset(reverbSettings, rate);
        reverb.configure(reverbSettings, rate);
        if (stretching)
            stretcher.reset();
        chunkIndex = chunkFrames = 0;
        silenceFed = 0;

        preRoll(vocalStart);
        // Only the vocal chain runs through the warm-up.
        for (std::uint64_t at = vocalStart; at < streamStart;) {
            context.check();
            const std::uint64_t count = std::min<std::uint64_t>(kPiece, streamStart - at);
            readFrames(vocalReader, vocalPosition, count, vocalWork.data());
            checkSource(vocalWork.data(), 2 * count);
            pitchProcessor.process(vocalWork.data(), vocalWork.data(), count, true);
            vocalPosition += count;
            reverb.process(vocalWork.data(), count);
            at += count;
        }
        sourcePosition = streamStart;
        // streamStart mapped back to output frames and capped at the target, so the result may
        // fall before the requested frame. produced is set equal to it, so the next refill starts
        // right there.
        position = produced = std::min(streamStart * 100 / tempo, target);
        return position;
    }

    // Fills the chunk with up to kChunk output frames. Without stretching it sources exactly that
    // many frames and copies them. With stretching it feeds source pieces of the size the
    // stretcher asks for until enough output is buffered. Once the input is used up, it feeds
    // silence up to silenceLimit to flush the stretcher's tail.
    void refill()
    {
        context.check();
        // Called only when position equals produced and is below outputFrames, so this is at least
        // 1.
        chunkFrames = static_cast<std::uint32_t>(std::min<std::uint64_t>(kChunk, outputFrames - produced));
        chunkIndex = 0;
        if (!stretching) {
            source(chunkFrames);
            for (std::uint32_t c = 0; c < channelCount; ++c)
                std::copy_n(channel(c), chunkFrames, chunkChannel(c));
        } else {
            const float* inputs[kChannels];
            float* outputs[kChannels];
            for (std::uint32_t c = 0; c < channelCount; ++c) {
                inputs[c] = channel(c);
                outputs[c] = chunkChannel(c);
            }
            while (stretcher.buffered() < chunkFrames) {
                if (sourcePosition < inputFrames) {
                    // Never asks for frames past inputFrames.
                    const std::uint64_t count = std::min<std::uint64_t>(stretcher.inputWanted(), inputFrames - sourcePosition);
                    source(count);
                    stretcher.push(inputs, count);
                } else if (silenceFed < silenceLimit) {
                    // The input is used up: silence lets the engine's tail out.
                    const std::uint32_t count = stretcher.inputWanted();
                    stretcher.pushSilence(count);
                    silenceFed += count;
                } else {
                    break;  // pull() pads with silence
                }
            }
            stretcher.pull(outputs, chunkFrames);
        }
        produced += chunkFrames;
    }
};

FileProcessor::FileProcessor(const MixProject& project, const std::filesystem::path& vocal,
                             const std::filesystem::path& instrumental, const RenderContext& context,
                             bool unprocessedStream)
    : m_impl(std::make_unique<Impl>(project, vocal, context))
{
    Impl& d = *m_impl;
    // With two streams, channels 4–5 are neither sourced nor stretched.
    d.streams = unprocessedStream ? kStreams : kStreams - 1;
    d.channelCount = 2 * d.streams;
    d.pitch = pitchOf(project);
    // Invalid or unsupported projects throw before any file is read beyond the vocal header.
    if (!project.validate(nullptr) || !supports(project))
        fail("STREAM_PROJECT");
    d.rate = project.rate;
    d.inputFrames = d.vocalReader.frames;
    if (project.separated) {
        d.instrumentalReader = std::make_unique<edit::WavReader>(instrumental, d.rate);
        d.inputFrames = std::max(d.inputFrames, d.instrumentalReader->frames);
    }
    // At 48000 Hz the cap is 86,400,000 frames.
    if (d.inputFrames > std::uint64_t(d.rate) * kLimitSeconds)
        fail("STREAM_DURATION_LIMIT");

    // Always analysed (or taken from the cache), whether or not correction is on.
    d.curve = analysePitch(vocal, d.rate, d.context);

    // Configured for stereo with the File profile, with the full curve attached from frame 0.
    d.pitchProcessor.configure(d.pitch);
    d.pitchProcessor.prepare(d.rate, 2, dsp::PitchProcessor::Profile::File, d.pitch);
    d.pitchProcessor.setCurve(d.curve.get());

    const StageParams reverb = reverbParams(project);
    d.reverb.reset(reverb, d.rate);
    d.reverb.configure(reverb, d.rate);

    const std::int32_t tempo = d.pitch.tempoPercent;
    d.outputFrames = outputFramesFor(d.inputFrames, tempo);
    // The stretcher is used only when the tempo differs from 100.
    d.stretching = tempo != 100;
    if (d.stretching) {
        dsp::TempoStretcher::Setup setup;
        setup.rate = d.rate;
        setup.channels = d.channelCount;
        setup.playbackRate = tempo / 100.0;
        setup.maxInputFrames = kPiece;
        setup.shortWindow = d.pitch.windowMs < kLongWindowMs;
        d.stretcher.configure(setup);
        // Room to flush the tail: four times the stretcher's total latency, plus four pieces, plus
        // one second of frames.
        d.silenceLimit = 4ull * (d.stretcher.inputLatency() + d.stretcher.outputLatency()) + 4 * kPiece + d.rate;
    }

    // Sized for the maximum channel count regardless of streams.
    d.channels.assign(static_cast<std::size_t>(kChannels) * kPiece, 0.0f);
    d.chunk.assign(static_cast<std::size_t>(kChannels) * kChunk, 0.0f);
    d.vocalWork.assign(2 * kPiece, 0.0f);
    d.instrumentalWork.assign(2 * kPiece, 0.0f);
    d.unprocessedWork.assign(2 * kPiece, 0.0f);
    // Pre-rolls from frame 0, so the first read() is already aligned.
    d.preRoll(0);
}

FileProcessor::~FileProcessor() = default;

// Writes up to frames output frames into the caller's interleaved stereo buffers and returns the
// count, 0 at the end. unprocessed may be null. With only two streams, a non-null unprocessed
// buffer receives zeros.
std::uint64_t FileProcessor::read(float* processed, float* instrumental, float* unprocessed, std::uint64_t frames)
{
    Impl& d = *m_impl;
    const std::uint64_t count = std::min(frames, d.outputFrames - d.position);
    const std::int32_t tempo = d.pitch.tempoPercent;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (d.chunkIndex >= d.chunkFrames)
            d.refill();
        // The gain applies only when stretching; see fadeGain.
        const float gain = d.stretching ? fadeGain(d.position, d.outputFrames, d.rate, tempo) : 1.0f;
        const std::uint32_t at = d.chunkIndex;
        const bool third = d.streams == kStreams;
        const float samples[kChannels] = {d.chunkChannel(0)[at] * gain, d.chunkChannel(1)[at] * gain,
                                          d.chunkChannel(2)[at] * gain, d.chunkChannel(3)[at] * gain,
                                          third ? d.chunkChannel(4)[at] * gain : 0.0f,
                                          third ? d.chunkChannel(5)[at] * gain : 0.0f};
        // Only the processed and instrumental channels are checked.
        if (!std::isfinite(samples[0]) || !std::isfinite(samples[1]) || !std::isfinite(samples[2])
            || !std::isfinite(samples[3]))
            fail("STREAM_DSP_NON_FINITE");
        processed[2 * i] = samples[0];
        processed[2 * i + 1] = samples[1];
        instrumental[2 * i] = samples[2];
        instrumental[2 * i + 1] = samples[3];
        if (unprocessed) {
            unprocessed[2 * i] = samples[4];
            unprocessed[2 * i + 1] = samples[5];
        }
        ++d.chunkIndex;
        ++d.position;
    }
    return count;
}

std::uint64_t FileProcessor::frames() const noexcept { return m_impl->outputFrames; }
std::uint64_t FileProcessor::position() const noexcept { return m_impl->position; }
std::uint32_t FileProcessor::rate() const noexcept { return m_impl->rate; }
bool FileProcessor::stretching() const noexcept { return m_impl->stretching; }

// Returns false and changes nothing when the project is invalid, unsupported, or alters a
// sameShape field. Otherwise the stage settings are swapped in place without calling reset() on
// the pitch processor or the reverb.
bool FileProcessor::configure(const MixProject& project)
{
    if (!project.validate(nullptr) || !supports(project))
        return false;
    Impl& d = *m_impl;
    const dsp::PitchConfig next = pitchOf(project);
    if (!sameShape(next, d.pitch))
        return false;
    d.project.stages = project.stages;
    d.pitch = next;
    d.pitchProcessor.configure(next);
    d.reverb.configure(reverbParams(project), d.rate);
    return true;
}

std::uint64_t FileProcessor::startNear(std::uint64_t frame)
{
    return m_impl->startNear(frame);
}

// Accepts exactly one pitch stage and at most one reverb, with no reverb before the pitch stage;
// any other kind is refused. So [pitch, reverb] passes, while [reverb, pitch] and [pitch, pitch]
// fail.
bool FileProcessor::supports(const MixProject& project)
{
    int pitchStages = 0;
    int reverbStages = 0;
    for (const StageParams& stage : project.stages) {
        if (stage.kind == kPitchStage) {
            if (reverbStages > 0)
                return false;
            ++pitchStages;
        } else if (stage.kind == kReverbStage) {
            ++reverbStages;
        } else {
            return false;
        }
    }
    return pitchStages == 1 && reverbStages <= 1;
}

// Uses the first enabled pitch stage. A disabled one yields the default config.
dsp::PitchConfig FileProcessor::pitchOf(const MixProject& project)
{
    for (const StageParams& stage : project.stages)
        if (stage.kind == kPitchStage && stage.enabled)
            return stage.pitch;
    return dsp::PitchConfig{};
}

// Ceiling of inputFrames·100/tempo, with tempo at least 1. For example, 1000 frames at tempo 150
// give (100000 + 149)/150 = 667.
std::uint64_t FileProcessor::outputFramesFor(std::uint64_t inputFrames, std::int32_t tempoPercent) noexcept
{
    const auto tempo = static_cast<std::uint64_t>(std::max(tempoPercent, 1));
    return (inputFrames * 100 + tempo - 1) / tempo;
}

float FileProcessor::fadeGain(std::uint64_t position, std::uint64_t outputFrames, std::uint32_t rate,
                              std::int32_t tempoPercent) noexcept
{
    if (tempoPercent == 100)
        return 1.0f;
    const double span = 0.01 * rate;
    const double fromEnd = position < outputFrames ? static_cast<double>(outputFrames - 1 - position) : 0.0;
    const double x = std::min({1.0, static_cast<double>(position) / span, fromEnd / span});
    if (x >= 1.0)
        return 1.0f;
    return static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * x));
}

}  // namespace quillora::mix
