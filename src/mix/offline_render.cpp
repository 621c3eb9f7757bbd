/*
 * Turns a mix project into float32 stereo WAV files along two roads. Projects the file processor
 * supports stream block by block through FileProcessor into one or more Sinks in a single pass.
 * Other projects run the whole vocal through the stage chain into memory with applyChain, then
 * writeSum adds the instrumental block by block. openWav writes the header, with its frame count,
 * before any sample. Each Sink tracks its peak as it writes, and the public renderers catch
 * exceptions and return their text as RenderResult::code.
 */
#include "mix/offline_render.h"

#include "dsp/detector.h"
#include "mix/file_processor.h"
#include "mix/pitch_analysis.h"
#include "wavio/wav_io.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <stdexcept>

namespace quillora::mix {
namespace {

// A block of kBlock frames holds 2 * kBlock floats, since samples are interleaved stereo.
constexpr std::uint64_t kBlock = kRenderBlockFrames;
// applyChain reports progress every 32 blocks.
constexpr std::uint64_t kReportFrames = 32 * kBlock;

// The renderers catch this and return the code text in RenderResult::code.
[[noreturn]] void fail(const char* code)
{
    throw std::runtime_error(code);
}

RenderResult failure(std::string code)
{
    RenderResult result;
    result.code = std::move(code);
    return result;
}

RenderResult success(std::uint64_t frames, std::uint32_t rate, double peak)
{
    RenderResult result;
    result.ok = true;
    result.frames = frames;
    result.rate = rate;
    result.peak = peak;
    return result;
}

std::uint32_t percentOf(std::uint64_t done, std::uint64_t total)
{
    // Clamping the total to 1 keeps an empty render from dividing by zero; 8192 of 40960 frames
    // gives 20.
    return static_cast<std::uint32_t>(done * 100 / std::max<std::uint64_t>(total, 1));
}

// Adds frames first..first+count of `reader` (those below its end) to `block`.
void addFrames(const edit::WavReader& reader, std::uint64_t first, std::uint64_t count, float* block,
               std::vector<float>& scratch)
{
    // For a 10000-frame reader, first 8192 and count 4096 read only 1808 frames, and the rest of
    // the block keeps what it held. Frames are added, not copied, so the block may already hold
    // the vocal.
    if (first >= reader.frames)
        return;
    const std::uint64_t n = std::min(count, reader.frames - first);
    reader.read(first, first + n, scratch.data());
    for (std::uint64_t i = 0; i < 2 * n; ++i)
        block[i] += scratch[i];
}

// One output file and the largest absolute sample written to it.
struct Sink {
    std::ofstream out;
    double peak = 0.0;

    void write(const float* block, std::uint64_t count)
    {
        for (std::uint64_t i = 0; i < 2 * count; ++i)
            peak = std::max(peak, static_cast<double>(std::abs(block[i])));
        // count * 8 bytes: two 4-byte float samples per frame.
        out.write(reinterpret_cast<const char*>(block), static_cast<std::streamsize>(count * 8));
        if (!out)
            fail("PUBLISH_WRITE");
    }

    void close()
    {
        // Buffered data is flushed on close, so a write failure can first show here.
        out.close();
        if (!out)
            fail("PUBLISH_WRITE");
    }
};

// Writes `frames` frames in blocks that fill(first, count, block) produces
// into a silent block.
template <class Fill>
void writeBlocks(Sink& sink, std::uint64_t frames, const RenderContext& context, bool report, Fill&& fill)
{
    std::vector<float> block(2 * kBlock);
    for (std::uint64_t first = 0; first < frames;) {
        // check runs before every block, so a cancel ends the render within one block.
        context.check();
        const std::uint64_t count = std::min(kBlock, frames - first);
        // Only the first 2 * count floats are cleared and written; 10000 frames go out as blocks
        // of 4096, 4096 and 1808.
        std::fill_n(block.data(), 2 * count, 0.0f);
        fill(first, count, block.data());
        sink.write(block.data(), count);
        first += count;
        if (report)
            context.report(kRenderStage, percentOf(first, frames));
    }
}

// A file of `frames` frames, each block the vocal part that vocal(first,
// count, block) puts into silence plus the instrumental's frames (if any):
// the one summing step of every mix.
template <class Vocal>
RenderResult writeSum(const std::filesystem::path& output, std::uint32_t rate, std::uint64_t frames,
                      const RenderContext& context, bool report, const edit::WavReader* instrumental, Vocal&& vocal)
{
    // The header carries `frames` before any sample, so the length is fixed up front.
    Sink sink{openWav(output, rate, frames)};
    std::vector<float> scratch(2 * kBlock);
    writeBlocks(sink, frames, context, report, [&](std::uint64_t first, std::uint64_t count, float* block) {
        // The vocal goes into silence first and the instrumental is added on top, so each sample
        // is vocal + instrumental in float.
        vocal(first, count, block);
        if (instrumental)
            addFrames(*instrumental, first, count, block, scratch);
    });
    sink.close();
    return success(frames, rate, sink.peak);
}

// A kind-5 stage that would move the pitch or the formants needs the curve.
bool changesPitch(const StageParams& stage)
{
    // Disabled stages and kinds other than 5 never need the pitch curve.
    if (stage.kind != kPitchStage || !stage.enabled)
        return false;
    const dsp::PitchConfig& pitch = stage.pitch;
    return (pitch.enabled && pitch.strength != 0) || pitch.transposeCents != 0 || pitch.formantCents != 0
        || pitch.mappingCents != 0;
}

// The stage-chain road; `mix` adds the instrumental.
RenderResult renderStageChain(const MixProject& project, const std::filesystem::path& vocal,
                              const std::filesystem::path& instrumental, const std::filesystem::path& output,
                              const RenderContext& context, bool mix)
{
    const edit::WavInfo vocalInfo = edit::wavHeader(vocal);
    if (!vocalInfo.ok)
        return failure("DECODE_OPEN");
    const std::uint32_t rate = vocalInfo.rate;
    const std::uint64_t vocalFrames = vocalInfo.frames;
    std::uint64_t instrumentalFrames = 0;
    // A project that is not separated never opens the instrumental, and its frame count stays 0.
    if (project.separated) {
        const edit::WavInfo info = edit::wavHeader(instrumental);
        if (!info.ok)
            return failure("DECODE_OPEN");
        // The rate comes from the vocal's header; an instrumental at another rate is refused, not
        // resampled.
        if (info.rate != rate)
            return failure("RATE_MISMATCH");
        instrumentalFrames = info.frames;
    }

    // Declared before `stages`, so it is destroyed after them; the stages keep only a raw pointer
    // to it.
    std::shared_ptr<const dsp::PitchCurve> curve;  // held while the chain runs
    StageChain stages;
    try {
        context.check();
        // Without a stage that changes the pitch, no analysis runs and kind-5 stages get a null
        // curve.
        if (std::any_of(project.stages.begin(), project.stages.end(), changesPitch))
            curve = analysePitch(vocal, rate, context);
        stages = buildStages(project, rate, curve.get());
    } catch (const std::exception& error) {
        // The exception text becomes the code, such as "UNSUPPORTED_STAGE" from buildStages.
        return failure(error.what());
    }
    // Stage latencies add up: stages of 256 and 1024 frames give 1280 frames to flush and drop.
    std::uint64_t latency = 0;
    for (const auto& stage : stages)
        latency += stage->latencyFrames();
    // A separated project renders as long as the longer stem even for the vocal alone; the vocal's
    // missing frames stay silent.
    const std::uint64_t frames = project.separated ? std::max(vocalFrames, instrumentalFrames) : vocalFrames;

    try {
        const std::vector<float> processed = [&] {
            // The reader lives only inside the lambda, so the vocal file is released before the
            // output is written.
            const edit::WavReader reader(vocal, rate);
            return applyChain(reader, vocalFrames, stages, latency, context);
        }();
        std::unique_ptr<edit::WavReader> instrumentalReader;
        // With no mix, no separation or an empty instrumental there is no reader, and writeSum
        // adds nothing.
        if (mix && project.separated && instrumentalFrames > 0)
            instrumentalReader = std::make_unique<edit::WavReader>(instrumental, rate);
        return writeSum(output, rate, frames, context, false, instrumentalReader.get(),
                        [&](std::uint64_t first, std::uint64_t count, float* block) {
                            // Blocks past the vocal's end stay silent; a block across the end
                            // copies only its remaining frames.
                            if (first < vocalFrames)
                                std::copy_n(processed.data() + 2 * first, 2 * std::min(count, vocalFrames - first), block);
                        });
    } catch (const std::exception& error) {
        return failure(error.what());
    }
}

struct FileTarget {
    std::filesystem::path path;
    int selector;
};

// The file-processor road: one pass of the processor, each block written to
// every target as its selector asks. The result's peak is the first target's.
RenderResult renderFileTargets(const MixProject& project, const std::filesystem::path& vocal,
                               const std::filesystem::path& instrumental, std::span<const FileTarget> targets,
                               const RenderContext& context)
{
    try {
        FileProcessor processor(project, vocal, instrumental, context, false);
        const std::uint64_t frames = processor.frames();
        std::vector<Sink> sinks;
        for (const FileTarget& target : targets)
            sinks.push_back(Sink{openWav(target.path, processor.rate(), frames)});
        std::vector<float> processed(2 * kBlock);
        std::vector<float> accompaniment(2 * kBlock);
        std::vector<float> block(2 * kBlock);
        for (std::uint64_t first = 0; first < frames;) {
            context.check();
            const std::uint64_t count = std::min(kBlock, frames - first);
            // The processor delivers exactly its frame count, so all of `count`.
            const std::uint64_t got = processor.read(processed.data(), accompaniment.data(), nullptr, count);
            // Frames past `got` are cleared so samples of an earlier block never reach the files.
            std::fill(processed.begin() + 2 * got, processed.begin() + 2 * count, 0.0f);
            std::fill(accompaniment.begin() + 2 * got, accompaniment.begin() + 2 * count, 0.0f);
            for (std::size_t t = 0; t < targets.size(); ++t) {
                const int selector = targets[t].selector;
                const float* source = selector == kRenderVocal ? processed.data() : accompaniment.data();
                // Any selector other than vocal or instrumental writes the sum of both buffers.
                if (selector != kRenderVocal && selector != kRenderInstrumental) {
                    for (std::uint64_t i = 0; i < 2 * count; ++i)
                        block[i] = processed[i] + accompaniment[i];
                    source = block.data();
                }
                // Each sink keeps its own peak; only the first one's is returned.
                sinks[t].write(source, count);
            }
            first += count;
            context.report(kRenderStage, percentOf(first, frames));
        }
        for (Sink& sink : sinks)
            sink.close();
        // With no targets the peak is 0.
        return success(frames, processor.rate(), sinks.empty() ? 0.0 : sinks.front().peak);
    } catch (const std::exception& error) {
        return failure(error.what());
    }
}

}  // namespace

std::ofstream openWav(const std::filesystem::path& path, std::uint32_t rate, std::uint64_t frames)
{
    // trunc replaces any file already at `path`.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        fail("OUT_OPEN");
    edit::writeWavHeader(out, rate, frames);
    if (!out)
        fail("PUBLISH_WRITE");
    return out;
}

StageChain buildStages(const MixProject& project, unsigned rate, const dsp::PitchCurve* curve)
{
    StageChain stages;
    stages.reserve(project.stages.size());
    for (const StageParams& params : project.stages) {
        // Stages are made and reset in project order, each with its own parameters and the render
        // rate.
        stages.push_back(makeStage(params, curve));
        stages.back()->reset(params, rate);
    }
    return stages;
}

std::vector<float> applyChain(const edit::WavReader& vocal, std::uint64_t frames, StageChain& stages,
                              std::uint64_t latency, const RenderContext& context)
{
    // The extra `latency` frames are silence past the vocal's end that push the chain's delayed
    // tail out.
    const std::uint64_t total = frames + latency;
    std::vector<float> output(2 * frames);
    std::vector<float> block(2 * kBlock);
    for (std::uint64_t first = 0; first < total;) {
        context.check();
        // Blocks advance in kBlock steps from 0, so this holds every 32nd block.
        if (first % kReportFrames == 0)
            context.report(kRenderStage, percentOf(first, total));
        const std::uint64_t count = std::min(kBlock, total - first);
        // Past the vocal's end nothing is read; with 5000 frames, the block at 4096 reads 904
        // frames and zeroes the other 3192.
        const std::uint64_t readable = first < frames ? std::min(count, frames - first) : 0;
        if (readable > 0)
            vocal.read(first, first + readable, block.data());
        std::fill(block.data() + 2 * readable, block.data() + 2 * count, 0.0f);
        for (auto& stage : stages)
            stage->process(block.data(), count);
        // Output frame k of the chain is input frame k - latency.
        const std::uint64_t keepFrom = std::max(first, latency);
        for (std::uint64_t k = keepFrom; k < first + count; ++k) {
            output[2 * (k - latency)] = block[2 * (k - first)];
            output[2 * (k - latency) + 1] = block[2 * (k - first) + 1];
        }
        first += count;
    }
    return output;
}

RenderResult renderFileChain(const MixProject& project, const std::filesystem::path& vocal,
                             const std::filesystem::path& instrumental, const std::filesystem::path& output,
                             const RenderContext& context, int selector)
{
    // One target, passed as a one-element span.
    const FileTarget target{output, selector};
    return renderFileTargets(project, vocal, instrumental, std::span(&target, 1), context);
}

RenderResult renderFileStems(const MixProject& project, const std::filesystem::path& vocal,
                             const std::filesystem::path& instrumental, const std::filesystem::path& vocalOutput,
                             const std::filesystem::path& instrumentalOutput, const RenderContext& context)
{
    // The vocal comes first, so the result's peak is the vocal's.
    const FileTarget targets[] = {{vocalOutput, kRenderVocal}, {instrumentalOutput, kRenderInstrumental}};
    return renderFileTargets(project, vocal, instrumental, targets, context);
}

RenderResult renderVocalToFile(const MixProject& project, const std::filesystem::path& vocal,
                               const std::filesystem::path& instrumental, const std::filesystem::path& output,
                               const RenderContext& context)
{
    // Projects the file processor supports take its road; all others use the stage chain.
    if (FileProcessor::supports(project))
        return renderFileChain(project, vocal, instrumental, output, context, kRenderVocal);
    return renderStageChain(project, vocal, instrumental, output, context, false);
}

RenderResult renderInstrumentalToFile(const MixProject& project, const std::filesystem::path& vocal,
                                      const std::filesystem::path& instrumental,
                                      const std::filesystem::path& output, const RenderContext& context)
{
    // The file-processor road is taken whatever FileProcessor::supports says.
    return renderFileChain(project, vocal, instrumental, output, context, kRenderInstrumental);
}

RenderResult renderMixToFile(const MixProject& project, const std::filesystem::path& vocal,
                             const std::filesystem::path& instrumental, const std::filesystem::path& output,
                             const RenderContext& context)
{
    if (FileProcessor::supports(project))
        return renderFileChain(project, vocal, instrumental, output, context, kRenderMix);
    // `true` makes the stage-chain road add the instrumental.
    return renderStageChain(project, vocal, instrumental, output, context, true);
}

RenderResult sumFilesToFile(const std::filesystem::path& vocal, const std::filesystem::path& instrumental,
                            std::uint32_t rate, const std::filesystem::path& output, const RenderContext& context)
{
    try {
        const edit::WavReader vocalReader(vocal, rate);
        std::unique_ptr<edit::WavReader> instrumentalReader;
        // An empty instrumental path gives the vocal alone.
        if (!instrumental.empty())
            instrumentalReader = std::make_unique<edit::WavReader>(instrumental, rate);
        // The length is that of the longer file; the shorter one's tail contributes silence.
        const std::uint64_t frames = std::max(vocalReader.frames, instrumentalReader ? instrumentalReader->frames : 0);
        // Progress is reported here per block, since no chain pass reports it.
        return writeSum(output, rate, frames, context, true, instrumentalReader.get(),
                        [&](std::uint64_t first, std::uint64_t count, float* block) {
                            if (first < vocalReader.frames)
                                vocalReader.read(first, first + std::min(count, vocalReader.frames - first), block);
                        });
    } catch (const std::exception& error) {
        return failure(error.what());
    }
}

}  // namespace quillora::mix
