#include "mix/offline_render.h"

#include "dsp/detector.h"
#include "mix/file_processor.h"
#include "mix/pitch_analysis.h"
#include "wavio/wav_io.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace quillora::mix {
namespace {

constexpr std::uint64_t kBlock = kRenderBlockFrames;
// applyChain reports progress every 32 blocks.
constexpr std::uint64_t kReportFrames = 32 * kBlock;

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
    return static_cast<std::uint32_t>(done * 100 / std::max<std::uint64_t>(total, 1));
}

// Adds frames first..first+count of `reader` (those below its end) to `block`.
void addFrames(const edit::WavReader& reader, std::uint64_t first, std::uint64_t count, float* block,
               std::vector<float>& scratch)
{
    if (first >= reader.frames)
        return;
    const std::uint64_t n = std::min(count, reader.frames - first);
    reader.read(first, first + n, scratch.data());
    for (std::uint64_t i = 0; i < 2 * n; ++i)
        block[i] += scratch[i];
}

// Writes `frames` frames in blocks that fill(first, count, block) produces
// into a silent block; returns the largest absolute sample written.
template <class Fill>
double writeBlocks(std::ofstream& out, std::uint64_t frames, const RenderContext& context, bool report, Fill&& fill)
{
    std::vector<float> block(2 * kBlock);
    double peak = 0.0;
    for (std::uint64_t first = 0; first < frames;) {
        context.check();
        const std::uint64_t count = std::min(kBlock, frames - first);
        std::fill_n(block.data(), 2 * count, 0.0f);
        fill(first, count, block.data());
        for (std::uint64_t i = 0; i < 2 * count; ++i)
            peak = std::max(peak, static_cast<double>(std::abs(block[i])));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(count * 8));
        if (!out)
            fail("PUBLISH_WRITE");
        first += count;
        if (report)
            context.report(kRenderStage, percentOf(first, frames));
    }
    return peak;
}

void closeWav(std::ofstream& out)
{
    out.close();
    if (!out)
        fail("PUBLISH_WRITE");
}

// A file of `frames` frames, each block the vocal part that vocal(first,
// count, block) puts into silence plus the instrumental's frames (if any):
// the one summing step of every mix.
template <class Vocal>
RenderResult writeSum(const std::filesystem::path& output, std::uint32_t rate, std::uint64_t frames,
                      const RenderContext& context, bool report, const edit::WavReader* instrumental, Vocal&& vocal)
{
    std::ofstream out = openWav(output, rate, frames);
    std::vector<float> scratch(2 * kBlock);
    const double peak = writeBlocks(out, frames, context, report, [&](std::uint64_t first, std::uint64_t count, float* block) {
        vocal(first, count, block);
        if (instrumental)
            addFrames(*instrumental, first, count, block, scratch);
    });
    closeWav(out);
    return success(frames, rate, peak);
}

// A kind-5 stage that would move the pitch or the formants needs the curve.
bool changesPitch(const StageParams& stage)
{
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
    if (project.separated) {
        const edit::WavInfo info = edit::wavHeader(instrumental);
        if (!info.ok)
            return failure("DECODE_OPEN");
        if (info.rate != rate)
            return failure("RATE_MISMATCH");
        instrumentalFrames = info.frames;
    }

    std::shared_ptr<const dsp::PitchCurve> curve;  // held while the chain runs
    StageChain stages;
    try {
        context.check();
        if (std::any_of(project.stages.begin(), project.stages.end(), changesPitch))
            curve = analysePitch(vocal, rate, context);
        stages = buildStages(project, rate, curve.get());
    } catch (const std::exception& error) {
        return failure(error.what());
    }
    std::uint64_t latency = 0;
    for (const auto& stage : stages)
        latency += stage->latencyFrames();
    const std::uint64_t frames = project.separated ? std::max(vocalFrames, instrumentalFrames) : vocalFrames;

    try {
        const std::vector<float> processed = [&] {
            const edit::WavReader reader(vocal, rate);
            return applyChain(reader, vocalFrames, stages, latency, context);
        }();
        std::unique_ptr<edit::WavReader> instrumentalReader;
        if (mix && project.separated && instrumentalFrames > 0)
            instrumentalReader = std::make_unique<edit::WavReader>(instrumental, rate);
        return writeSum(output, rate, frames, context, false, instrumentalReader.get(),
                        [&](std::uint64_t first, std::uint64_t count, float* block) {
                            if (first < vocalFrames)
                                std::copy_n(processed.data() + 2 * first, 2 * std::min(count, vocalFrames - first), block);
                        });
    } catch (const std::exception& error) {
        return failure(error.what());
    }
}

}  // namespace

std::ofstream openWav(const std::filesystem::path& path, std::uint32_t rate, std::uint64_t frames)
{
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
        stages.push_back(makeStage(params, curve));
        stages.back()->reset(params, rate);
    }
    return stages;
}

std::vector<float> applyChain(const edit::WavReader& vocal, std::uint64_t frames, StageChain& stages,
                              std::uint64_t latency, const RenderContext& context)
{
    const std::uint64_t total = frames + latency;
    std::vector<float> output(2 * frames);
    std::vector<float> block(2 * kBlock);
    for (std::uint64_t first = 0; first < total;) {
        context.check();
        if (first % kReportFrames == 0)
            context.report(kRenderStage, percentOf(first, total));
        const std::uint64_t count = std::min(kBlock, total - first);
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
    try {
        FileProcessor processor(project, vocal, instrumental, context);
        const std::uint64_t frames = processor.frames();
        std::ofstream out = openWav(output, processor.rate(), frames);
        std::vector<float> processed(2 * kBlock);
        std::vector<float> accompaniment(2 * kBlock);
        const double peak = writeBlocks(out, frames, context, true, [&](std::uint64_t, std::uint64_t count, float* block) {
            const std::uint64_t got = processor.read(processed.data(), accompaniment.data(), nullptr, count);
            if (got != count)
                fail("STREAM_PROJECT");  // the processor ended before its own frame count
            for (std::uint64_t i = 0; i < 2 * count; ++i) {
                if (selector == kRenderVocal)
                    block[i] = processed[i];
                else if (selector == kRenderInstrumental)
                    block[i] = accompaniment[i];
                else
                    block[i] = processed[i] + accompaniment[i];
            }
        });
        closeWav(out);
        return success(frames, processor.rate(), peak);
    } catch (const std::exception& error) {
        return failure(error.what());
    }
}

RenderResult renderVocalToFile(const MixProject& project, const std::filesystem::path& vocal,
                               const std::filesystem::path& instrumental, const std::filesystem::path& output,
                               const RenderContext& context)
{
    if (FileProcessor::supports(project))
        return renderFileChain(project, vocal, instrumental, output, context, kRenderVocal);
    return renderStageChain(project, vocal, instrumental, output, context, false);
}

RenderResult renderInstrumentalToFile(const MixProject& project, const std::filesystem::path& vocal,
                                      const std::filesystem::path& instrumental,
                                      const std::filesystem::path& output, const RenderContext& context)
{
    return renderFileChain(project, vocal, instrumental, output, context, kRenderInstrumental);
}

RenderResult renderMixToFile(const MixProject& project, const std::filesystem::path& vocal,
                             const std::filesystem::path& instrumental, const std::filesystem::path& output,
                             const RenderContext& context)
{
    if (FileProcessor::supports(project))
        return renderFileChain(project, vocal, instrumental, output, context, kRenderMix);
    return renderStageChain(project, vocal, instrumental, output, context, true);
}

RenderResult sumFilesToFile(const std::filesystem::path& vocal, const std::filesystem::path& instrumental,
                            std::uint32_t rate, const std::filesystem::path& output, const RenderContext& context)
{
    try {
        const edit::WavReader vocalReader(vocal, rate);
        std::unique_ptr<edit::WavReader> instrumentalReader;
        if (!instrumental.empty())
            instrumentalReader = std::make_unique<edit::WavReader>(instrumental, rate);
        const std::uint64_t frames = std::max(vocalReader.frames, instrumentalReader ? instrumentalReader->frames : 0);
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
