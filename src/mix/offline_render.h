#pragma once

// Offline renderers: a mix project and its two stem files become finished
// 44-byte-header float32 stereo WAV files (the processed vocal, the
// instrumental, or their sum). Projects of the file-processor shape stream
// through FileProcessor; every other project runs the vocal whole through
// its stage chain with the chain's latency removed.
//
// They run on the caller's thread (the exporter's worker), call
// context.check() between blocks and report progress as "RENDER". Failures
// come back as a RenderResult with an upper-case code; nothing is thrown.
// Samples are written as computed: no gain, limiter or clipping.

#include "mix/dsp_stage.h"
#include "mix/mix_project.h"
#include "mix/render_context.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace quillora::dsp {
struct PitchCurve;
}

namespace quillora::edit {
class WavReader;
}

namespace quillora::mix {

inline constexpr std::uint64_t kRenderBlockFrames = 4096;
inline constexpr const char* kRenderStage = "RENDER";

// Selectors of renderFileChain.
inline constexpr int kRenderVocal = 1;
inline constexpr int kRenderInstrumental = 2;
inline constexpr int kRenderMix = 3;

struct RenderResult {
    bool ok = false;
    std::string code;         // empty when ok
    std::uint64_t frames = 0;  // frames written; 0 on failure
    std::uint32_t rate = 0;    // 0 on failure
    double peak = 0.0;         // largest absolute sample written; 0 on failure
};

using StageChain = std::vector<std::unique_ptr<DspStage>>;

// The processed vocal. File-processor shape: through the file processor;
// otherwise through the stage chain at the vocal file's own rate, as long as
// the longer of the two stems when the project is separated.
RenderResult renderVocalToFile(const MixProject& project, const std::filesystem::path& vocal,
                               const std::filesystem::path& instrumental, const std::filesystem::path& output,
                               const RenderContext& context);

// The instrumental as the file processor delivers it (tempo applied); always
// the file-processor road.
RenderResult renderInstrumentalToFile(const MixProject& project, const std::filesystem::path& vocal,
                                      const std::filesystem::path& instrumental,
                                      const std::filesystem::path& output, const RenderContext& context);

// Processed vocal plus instrumental; a project that is not separated renders
// the processed vocal alone and never opens the instrumental.
RenderResult renderMixToFile(const MixProject& project, const std::filesystem::path& vocal,
                             const std::filesystem::path& instrumental, const std::filesystem::path& output,
                             const RenderContext& context);

// The file-processor road: selector kRenderVocal, kRenderInstrumental, or
// any other value for the sum.
RenderResult renderFileChain(const MixProject& project, const std::filesystem::path& vocal,
                             const std::filesystem::path& instrumental, const std::filesystem::path& output,
                             const RenderContext& context, int selector);

// The processed vocal and the instrumental from one pass of the file
// processor: the files renderVocalToFile and renderInstrumentalToFile write,
// byte for byte, for half the work. The result's peak is the vocal's.
RenderResult renderFileStems(const MixProject& project, const std::filesystem::path& vocal,
                             const std::filesystem::path& instrumental, const std::filesystem::path& vocalOutput,
                             const std::filesystem::path& instrumentalOutput, const RenderContext& context);

// Sum of a rendered vocal and an instrumental (a rendered one, or the stem
// itself for stage-chain projects; empty path: none) at `rate`, as long as
// the longer of the two. Each output sample is vocal + instrumental in
// float, the very operation of the mix renderers, so the file is byte for
// byte the one renderMixToFile writes from the same material.
RenderResult sumFilesToFile(const std::filesystem::path& vocal, const std::filesystem::path& instrumental,
                            std::uint32_t rate, const std::filesystem::path& output, const RenderContext& context);

// Creates or truncates `path` and writes the float32 stereo header for
// `frames` at `rate`. Throws std::runtime_error("OUT_OPEN").
std::ofstream openWav(const std::filesystem::path& path, std::uint32_t rate, std::uint64_t frames);

// makeStage and reset(params, rate) for every stage in order; kind-5 stages
// get `curve`, which must outlive the chain. Throws "UNSUPPORTED_STAGE".
StageChain buildStages(const MixProject& project, unsigned rate, const dsp::PitchCurve* curve);

// The first `frames` frames of `vocal` through `stages`, followed by
// `latency` frames of silence that flush the chain, with the chain's first
// `latency` output frames dropped: exactly `frames` interleaved stereo
// frames, aligned with the input. Throws "RENDER_CANCELLED" and reader codes.
std::vector<float> applyChain(const edit::WavReader& vocal, std::uint64_t frames, StageChain& stages,
                              std::uint64_t latency, const RenderContext& context);

}  // namespace quillora::mix
