/*
 * Exports an edit project on one worker thread. start() hands a Request to run() under the mutex,
 * and execute() renders, mixes, verifies and publishes it. The vocal is rendered chunk by chunk
 * into a pending file. The mix renders the vocal again and adds the instrumental. Both pending
 * files are verified and then renamed. Any exception ends up as a code and stage in the Result,
 * and cancel is checked before every chunk.
 */
#include "edit/exporter.h"

#include "edit/clip_render.h"
#include "wavio/sha256.h"
#include "wavio/wav_io.h"

#include <charconv>
#include <fstream>
#include <memory>

namespace quillora::edit {
namespace {

constexpr const char* kRender = "RENDER";
constexpr const char* kMix = "MIX";
constexpr const char* kVerify = "VERIFY";
constexpr const char* kPublish = "PUBLISH";

// Each field ends in '|' so adjacent numbers cannot run together in the key text.
void appendNumber(std::string& text, std::uint64_t value)
{
    text += std::to_string(value);
    text += '|';
}

// "%.3f" without the locale.
void appendGain(std::string& text, float value)
{
    char buffer[64];
    // to_chars ignores the locale; -3.5 becomes "-3.500|".
    const auto end =
        std::to_chars(buffer, buffer + sizeof buffer, double(value), std::chars_format::fixed, 3).ptr;
    text.append(buffer, end);
    text += '|';
}

void appendClips(std::string& text, const std::vector<Clip>& clips)
{
    for (const Clip& clip : clips) {
        appendNumber(text, clip.id);
        appendNumber(text, clip.source_start);
        appendNumber(text, clip.source_end);
        appendNumber(text, clip.place);
        appendGain(text, clip.gain_db);
        appendNumber(text, clip.fade_in_ms);
        appendNumber(text, clip.fade_out_ms);
        text += clip.muted ? "1|" : "0|";
    }
}

// The exception is caught in execute(), and its code sets result.cancelled.
void checkCancel(const std::atomic<bool>& cancel, const char* stage)
{
    if (cancel.load())
        throw StagedError("EXPORT_CANCELLED", stage);
}

void writeFrames(std::ofstream& out, const float* samples, std::uint64_t frames, const char* code,
                 const char* stage)
{
    // A frame takes 8 bytes here: two floats, one per stereo channel.
    out.write(reinterpret_cast<const char*>(samples), std::streamsize(8 * frames));
    if (!out)
        throw StagedError(code, stage);
}

void finish(std::ofstream& out, const char* code, const char* stage)
{
    // Buffered write errors may only surface at flush or close, so both are checked.
    out.flush();
    if (!out)
        throw StagedError(code, stage);
    out.close();
    if (!out)
        throw StagedError(code, stage);
}

}  // namespace

std::string canonicalProjectText(const EditProject& project)
{
    std::string text;
    appendNumber(text, project.schema);
    text += project.stems_key;
    text += '|';
    appendNumber(text, project.timeline_frames);
    appendNumber(text, project.source_frames);
    appendNumber(text, project.instrumental_source_frames);
    appendNumber(text, project.rate);
    appendNumber(text, project.next_clip_id);
    appendClips(text, project.clips);
    appendClips(text, project.instrumental_clips);
    return text;
}

std::string exportKeyOf(const EditProject& project)
{
    // Equal canonical text yields an equal key and so the same export folder.
    return Sha256::digestOf(canonicalProjectText(project));
}

ExportRenderer::ExportRenderer(ResultCallback onResult, PhaseCallback onPhase)
    : m_onResult(std::move(onResult)), m_onPhase(std::move(onPhase)), m_worker([this] { run(); })
{
}

ExportRenderer::~ExportRenderer()
{
    {
        // Clearing m_pending under the lock keeps the worker from taking a queued request;
        // m_cancel stops a running one at its next chunk.
        const std::lock_guard lock(m_mutex);
        m_stop = true;
        m_pending = false;
    }
    m_cancel = true;
    m_wake.notify_all();
    if (m_worker.joinable())
        m_worker.join();
}

bool ExportRenderer::busy() const
{
    const std::lock_guard lock(m_mutex);
    return m_pending || m_running;
}

bool ExportRenderer::start(const Request& request)
{
    {
        const std::lock_guard lock(m_mutex);
        // One export at a time: a second start is refused rather than queued.
        if (m_pending || m_running)
            return false;
        m_request = request;
        m_pending = true;
        // A cancel left over from the previous export must not abort this one.
        m_cancel = false;
    }
    m_wake.notify_all();
    return true;
}

void ExportRenderer::cancel()
{
    m_cancel = true;
}

void ExportRenderer::run()
{
    for (;;) {
        Request request;
        {
            std::unique_lock lock(m_mutex);
            // The predicate covers spurious wakeups and a notify sent before the worker began
            // waiting.
            m_wake.wait(lock, [this] { return m_stop.load() || m_pending; });
            // Stop is tested before pending, so shutdown wins over a queued request.
            if (m_stop)
                return;
            request = std::move(m_request);
            m_pending = false;
            m_running = true;
        }
        Result result;
        result.context = request.context;
        result.sourceName = request.project.source_name;
        const bool ok = execute(request, result);
        // A cancelled export never reports ok.
        result.ok = ok && !result.cancelled;
        {
            const std::lock_guard lock(m_mutex);
            // The flag is cleared before the callback, so busy() already reports false when the
            // callback runs.
            m_running = false;
        }
        if (m_onResult)
            m_onResult(result);
    }
}

bool ExportRenderer::execute(const Request& request, Result& result)
{
    mix::detail::StageClock stages(m_onPhase);
    const auto end = [&](const char* name) { result.phases.push_back({name, stages.end(name)}); };
    const EditProject& project = request.project;
    const std::uint64_t frames = project.timeline_frames;
    const std::uint32_t rate = project.rate;
    try {
        if (!project.validate())
            throw StagedError("EXPORT_INVALID_PROJECT", kRender);
        if (frames > kMaxWavFrames)
            throw StagedError("EXPORT_TOO_LARGE", kRender);
        if (request.mixPath.empty() || request.exportRoot.empty())
            throw StagedError("EXPORT_PATH_EMPTY", kRender);
        std::vector<std::filesystem::path> folders = request.protectedFolders;
        folders.push_back(request.exportRoot);
        // The mix path is checked against both sources and against the export root plus the
        // protected folders.
        mix::detail::refuseOverwrite(request.mixPath, {request.vocalSource, request.instrumentalSource}, folders);

        result.exportKey = exportKeyOf(project);
        result.frames = frames;
        result.rate = rate;
        const std::filesystem::path folder = request.exportRoot / result.exportKey;
        result.vocalPath = folder / "vocal.wav";
        result.mixPath = request.mixPath;
        const std::filesystem::path pendingVocal = folder / ".pending-vocal.wav";
        const std::filesystem::path pendingMix = mix::detail::pendingMixPath(request.mixPath);

        // Holds one chunk, or the whole timeline if it is shorter, at two floats per frame; 1000
        // frames give 2000 floats.
        std::vector<float> a(2 * std::min(frames, kRenderChunkFrames));
        stages.begin(kRender);
        const WavReader vocal(request.vocalSource, rate);
        // The vocal source must cover every source frame the clips may read.
        if (vocal.frames < project.source_frames)
            throw StagedError("SOURCE_TOO_SHORT", kRender);
        std::filesystem::create_directories(folder);
        {
            std::ofstream out(pendingVocal, std::ios::binary | std::ios::trunc);
            if (!out)
                throw StagedError("VOCAL_OPEN", kRender);
            writeWavHeader(out, rate, frames);
            for (std::uint64_t s = 0; s < frames; s += kRenderChunkFrames) {
                checkCancel(m_cancel, kRender);
                const std::uint64_t e = std::min(frames, s + kRenderChunkFrames);
                renderProjectRegion(vocal, project, s, e, a.data());
                writeFrames(out, a.data(), e - s, "VOCAL_WRITE", kRender);
            }
            finish(out, "VOCAL_WRITE", kRender);
        }
        end(kRender);

        stages.begin(kMix);
        std::unique_ptr<WavReader> instrumental;
        try {
            instrumental = std::make_unique<WavReader>(request.instrumentalSource, rate);
        } catch (const std::runtime_error&) {
            throw StagedError("SOURCE_OPEN", kMix);
        }
        if (instrumental->frames < project.instrumental_source_frames)
            throw StagedError("INSTRUMENTAL_TOO_SHORT", kMix);
        {
            std::ofstream out(pendingMix, std::ios::binary | std::ios::trunc);
            if (!out)
                throw StagedError("MIX_OPEN", kMix);
            writeWavHeader(out, rate, frames);
            std::vector<float> b(a.size());
            for (std::uint64_t s = 0; s < frames; s += kRenderChunkFrames) {
                checkCancel(m_cancel, kMix);
                const std::uint64_t e = std::min(frames, s + kRenderChunkFrames);
                // The vocal chunk is rendered again rather than read back from the pending file,
                // then the instrumental is added sample by sample.
                renderProjectRegion(vocal, project, s, e, a.data());
                renderClipRegion(*instrumental, project.instrumental_clips, rate, s, e, b.data());
                for (std::uint64_t i = 0; i < 2 * (e - s); ++i)
                    a[i] += b[i];
                writeFrames(out, a.data(), e - s, "MIX_WRITE", kMix);
            }
            finish(out, "MIX_WRITE", kMix);
        }
        end(kMix);

        stages.begin(kVerify);
        double peak = 0.0;
        // The vocal peak is discarded; only the mix peak reaches the result.
        mix::detail::verifyArtifact(pendingVocal, rate, frames, m_cancel, "VERIFY_VOCAL", &peak);
        mix::detail::verifyArtifact(pendingMix, rate, frames, m_cancel, "VERIFY_MIX", &result.peak);
        end(kVerify);

        stages.begin(kPublish);
        // Renaming happens only after both files passed verification, so final names only ever
        // receive checked files.
        mix::detail::publishFile(pendingVocal, result.vocalPath, "PUBLISH_VOCAL");
        mix::detail::publishFile(pendingMix, request.mixPath, "PUBLISH_MIX");
        end(kPublish);
        result.elapsedMs = stages.elapsedMs();
        return true;
    } catch (const StagedError& error) {
        result.code = error.code();
        result.stage = error.phase();
    } catch (const std::runtime_error& error) {
        // For other runtime errors the message becomes the code, and the stage is whichever stage
        // was running.
        result.code = error.what();
        result.stage = stages.current();
    } catch (...) {
        result.code = "EXPORT_INTERNAL";
        result.stage = stages.current();
    }
    result.cancelled = result.code == "EXPORT_CANCELLED";
    result.elapsedMs = stages.elapsedMs();
    return false;
}

}  // namespace quillora::edit
