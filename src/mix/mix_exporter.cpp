/*
 * Runs mix exports on one background worker thread. start() stores a request and wakes the worker.
 * The worker renders the vocal, and for file-processor projects the instrumental too, into pending
 * files inside a folder named by a hash of the project text, plus the source digests when the
 * project has a pitch stage. It sums them into a pending mix, re-reads each artifact to check its
 * frame count and finite samples, then renames everything into place. Each failure carries a code
 * and the phase it happened in. cancel() sets a flag that is polled between phases and by the
 * renderers through the context.
 */
#include "mix/mix_exporter.h"

#include "dsp/stretch_library.h"
#include "mix/file_processor.h"
#include "mix/offline_render.h"
#include "wavio/sha256.h"
#include "wavio/wav_io.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <system_error>

namespace quillora::mix {
namespace {

using detail::StagedError;

// Phase names go into StagedError and the StageClock callbacks; execute() copies the failing one
// into result.phase.
constexpr const char* kRender = "RENDER";
constexpr const char* kMix = "MIX";
constexpr const char* kVerify = "VERIFY";
constexpr const char* kPublish = "PUBLISH";
// Frames per verify read: 65536 stereo frames is 131072 floats per chunk buffer.
constexpr std::uint64_t kVerifyChunkFrames = 65536;

// Every appended field ends in '|' so adjacent fields cannot merge: 12 then 3 gives "12|3|", not
// "123".
void appendBool(std::string& text, bool value)
{
    text += value ? "1|" : "0|";
}

void appendNumber(std::string& text, long long value)
{
    text += std::to_string(value);
    text += '|';
}

// "%.6f" without the locale: always "." as the decimal point.
void appendFixed(std::string& text, float value)
{
    // 64 chars hold the widest finite float in fixed notation (sign, 39 integer digits, point and
    // six decimals); 0.5f becomes "0.500000".
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(value),
                                   std::chars_format::fixed, 6).ptr;
    text.append(buffer, end);
    text += '|';
}

// Engine name and quality come first, so a different stretch library, version or quality changes
// the canonical text and therefore the export key.
void appendPitch(std::string& text, const dsp::PitchConfig& pitch)
{
    text += mixEngineName();
    text += '|';
    text += kMixQuality;
    text += '|';
    appendBool(text, pitch.enabled);
    appendNumber(text, pitch.strength);
    appendNumber(text, pitch.retuneMs);
    appendNumber(text, pitch.toleranceCents);
    appendNumber(text, pitch.scale);
    appendNumber(text, pitch.tonic);
    appendBool(text, pitch.preserveFormants);
    appendNumber(text, pitch.transposeCents);
    appendNumber(text, pitch.formantCents);
    appendNumber(text, pitch.mappingCents);
    appendNumber(text, pitch.tonalityHz);
    appendNumber(text, pitch.formantBaseHz);
    appendNumber(text, pitch.tempoPercent);
    appendNumber(text, pitch.windowMs);
    appendNumber(text, pitch.hopDivisor);
    appendBool(text, pitch.splitComputation);
}

// Matches any kind-5 stage, enabled or not; the result decides whether source files are hashed
// into the key and engine.json is written.
bool hasPitchStage(const MixProject& project)
{
    return std::any_of(project.stages.begin(), project.stages.end(),
                       [](const StageParams& stage) { return stage.kind == kPitchStage; });
}

void checkCancel(const std::atomic<bool>& cancel, const char* phase)
{
    if (cancel.load())
        throw StagedError("EXPORT_CANCELLED", phase);
}

// Through the job's digests, so pitch analysis does not hash the file again.
std::string fileDigest(FileDigests& digests, const std::filesystem::path& path)
{
    std::string digest;
    if (digests.digest(path, digest) != FileDigests::Status::Ok)
        throw StagedError("EXPORT_SOURCE_HASH", kRender);
    return digest;
}

// Cancellation is checked before ok, so a render that failed because it was cancelled reports
// EXPORT_CANCELLED rather than its own code.
void checkRender(const RenderResult& render, const std::atomic<bool>& cancel, const char* phase)
{
    checkCancel(cancel, phase);
    if (!render.ok)
        throw StagedError(render.code, phase);
}

void writeEngineJson(const std::filesystem::path& path, const detail::EngineRecord& record)
{
    // The stream state is tested after close() so a failed final flush also counts as a write
    // error.
    const std::string text = detail::engineJson(record);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out)
        throw StagedError("EXPORT_METADATA_WRITE", kVerify);
}

}  // namespace

std::string mixEngineName()
{
    // A library named L at version V yields "L-V-control-3".
    return std::string(dsp::stretchLibraryName()) + "-" + dsp::stretchLibraryVersion() + "-control-3";
}

// Writes every stage in order with all its fields, so reordering or toggling a stage changes the
// key. Pitch fields appear only for kind-5 stages, ahead of the common ones. Source paths are
// written as given, not resolved.
std::string canonicalMixText(const MixProject& project)
{
    std::string text;
    appendNumber(text, project.schemaVersion);
    text += project.vocal;
    text += '|';
    text += project.instrumental;
    text += '|';
    appendNumber(text, project.rate);
    appendBool(text, project.separated);
    for (const StageParams& stage : project.stages) {
        if (stage.kind == kPitchStage)
            appendPitch(text, stage.pitch);
        appendNumber(text, stage.kind);
        appendBool(text, stage.enabled);
        appendBool(text, stage.active);
        appendFixed(text, stage.strength);
        appendFixed(text, stage.reverbWet);
        appendFixed(text, stage.reverbDecay);
        appendFixed(text, stage.reverbPredelay);
    }
    return text;
}

namespace detail {

std::string engineJson(const EngineRecord& record)
{
    // Values are placed between quotes as they are; numeric members are emitted unquoted.
    const auto text = [](const std::string& value) { return "\"" + value + "\""; };
    const std::pair<const char*, std::string> members[] = {
        {"schemaVersion", "1"},
        {"engine", text(mixEngineName())},
        {"quality", text(kMixQuality)},
        {"exportKey", text(record.exportKey)},
        {"configurationSha256", text(record.configurationSha256)},
        {"vocalSourceSha256", text(record.vocalSourceSha256)},
        {"instrumentalSourceSha256", text(record.instrumentalSourceSha256)},
        {"sampleRate", std::to_string(record.sampleRate)},
        {"frames", std::to_string(record.frames)},
    };
    std::string json = "{\n";
    for (std::size_t i = 0; i < std::size(members); ++i) {
        json += "  \"";
        json += members[i].first;
        json += "\": ";
        json += members[i].second;
        // A comma follows every member but the last, one member per line with two-space indent.
        json += i + 1 < std::size(members) ? ",\n" : "\n";
    }
    json += "}\n";
    return json;
}

std::filesystem::path pendingMixPath(const std::filesystem::path& mixOutput)
{
    // The pending mix sits in the target's own directory, so the final rename stays on one
    // filesystem. For example out/song.wav is staged as out/song.wav followed by
    // kPendingMixSuffix.
    return mixOutput.parent_path() / (mixOutput.filename().string() + kPendingMixSuffix);
}

bool sameFile(const std::filesystem::path& a, const std::filesystem::path& b)
{
    std::error_code errorA;
    std::error_code errorB;
    // weakly_canonical also works for a target that does not exist yet, which is the usual case
    // for outputs.
    const std::filesystem::path canonicalA = std::filesystem::weakly_canonical(a, errorA);
    const std::filesystem::path canonicalB = std::filesystem::weakly_canonical(b, errorB);
    if (!errorA && !errorB && canonicalA == canonicalB)
        return true;
    std::error_code error;
    // Fallback for spellings canonicalization does not unify (e.g. hard links); needs both files
    // to exist, and any error counts as different.
    const bool equivalent = std::filesystem::equivalent(a, b, error);
    return !error && equivalent;
}

// Empty input or a canonicalization error gives false. For /a/b/c.wav in /a the walk tests
// /a/b/c.wav, /a/b, then /a and returns true.
bool insideFolder(const std::filesystem::path& path, const std::filesystem::path& folder)
{
    if (path.empty() || folder.empty())
        return false;
    std::error_code error;
    const std::filesystem::path canonicalFolder = std::filesystem::weakly_canonical(folder, error);
    if (error)
        return false;
    const std::filesystem::path canonicalPath = std::filesystem::weakly_canonical(path, error);
    if (error)
        return false;
    for (std::filesystem::path ancestor = canonicalPath;; ancestor = ancestor.parent_path()) {
        std::error_code same;
        // Errors from equivalent(), such as for a missing ancestor, land in `same` and only make
        // this step fail.
        if (ancestor == canonicalFolder || std::filesystem::equivalent(ancestor, canonicalFolder, same))
            return true;
        // The root is its own parent, which ends the walk.
        if (ancestor == ancestor.parent_path())
            return false;
    }
}

void refuseOverwrite(const std::filesystem::path& mixOutput, const std::vector<std::filesystem::path>& sources,
                     const std::vector<std::filesystem::path>& folders)
{
    // The pending mix path is checked too, since writing it would clobber a source just as surely
    // as publishing would.
    const std::filesystem::path targets[] = {mixOutput, pendingMixPath(mixOutput)};
    for (const std::filesystem::path& target : targets) {
        for (const std::filesystem::path& source : sources)
            if (!source.empty() && sameFile(source, target))
                throw StagedError("EXPORT_SOURCE_OVERWRITE", kPublish);
        for (const std::filesystem::path& folder : folders)
            if (insideFolder(target, folder))
                throw StagedError("EXPORT_SOURCE_OVERWRITE", kPublish);
    }
}

// m_mark starts at construction, so the first end() also counts time spent before the first
// begin().
StageClock::StageClock(const Callback& callback)
    : m_callback(callback), m_start(std::chrono::steady_clock::now()), m_mark(m_start)
{
}

void StageClock::begin(const char* name)
{
    m_current = name;
    if (m_callback)
        m_callback(name);
}

// Measures from the previous end(), not from begin(), and resets the mark.
double StageClock::end(const char* name)
{
    const auto now = std::chrono::steady_clock::now();
    const double milliseconds = std::chrono::duration<double, std::milli>(now - m_mark).count();
    m_mark = now;
    if (m_callback)
        m_callback(name);
    return milliseconds;
}

double StageClock::elapsedMs() const
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - m_start).count();
}

void verifyArtifact(const std::filesystem::path& path, std::uint32_t rate, std::uint64_t frames,
                    const std::atomic<bool>& cancel, const std::string& prefix, double* peak)
{
    std::unique_ptr<edit::WavReader> reader;
    try {
        // Any reader construction failure maps to prefix_READ.
        reader = std::make_unique<edit::WavReader>(path, rate);
    } catch (const std::exception&) {
        throw StagedError(prefix + "_READ", kVerify);
    }
    if (reader->frames != frames)
        throw StagedError(prefix + "_FRAMES", kVerify);
    // Sized to at most one chunk; a zero-frame file gets an empty buffer and skips the loop with
    // peak 0.
    std::vector<float> chunk(2 * std::min(frames, kVerifyChunkFrames));
    double largest = 0.0;
    for (std::uint64_t first = 0; first < frames;) {
        checkCancel(cancel, kVerify);
        const std::uint64_t count = std::min(kVerifyChunkFrames, frames - first);
        // Reads frames [first, first + count) as interleaved stereo, 2 * count floats.
        reader->read(first, first + count, chunk.data());
        for (std::uint64_t i = 0; i < 2 * count; ++i) {
            if (!std::isfinite(chunk[i]))
                throw StagedError(prefix + "_NON_FINITE", kVerify);
            largest = std::max(largest, static_cast<double>(std::abs(chunk[i])));
        }
        first += count;
    }
    *peak = largest;
}

void publishFile(const std::filesystem::path& staged, const std::filesystem::path& target, const std::string& code)
{
    // rename(2) replaces an existing target atomically; removing it first
    // would lose the old file whenever the rename then fails.
    std::error_code error;
    std::filesystem::rename(staged, target, error);
    if (error)
        throw StagedError(code, kPublish);
}

}  // namespace detail

MixExporter::MixExporter(ResultCallback onResult, PhaseCallback onPhase)
    : m_onResult(std::move(onResult)), m_onPhase(std::move(onPhase)), m_worker([this] { run(); })
{
}

// m_quit is set under the lock so the worker's wait predicate sees it; setting m_cancel stops a
// running export so join() does not wait for the whole render.
MixExporter::~MixExporter()
{
    {
        const std::lock_guard lock(m_mutex);
        m_quit = true;
        m_pending = false;
    }
    m_cancel = true;
    m_wake.notify_all();
    if (m_worker.joinable())
        m_worker.join();
}

// Refused while a job is pending or running. m_cancel is cleared under the lock so a cancel meant
// for the previous job cannot abort this one.
bool MixExporter::start(const Request& request)
{
    {
        const std::lock_guard lock(m_mutex);
        if (m_pending || m_running)
            return false;
        m_request = request;
        m_pending = true;
        m_cancel = false;
    }
    m_wake.notify_all();
    return true;
}

void MixExporter::cancel()
{
    // Without the lock: it reaches a running job through the renderers' polling, or a job that is
    // pending but not yet picked up.
    m_cancel = true;
}

bool MixExporter::busy() const
{
    const std::lock_guard lock(m_mutex);
    return m_pending || m_running;
}

void MixExporter::run()
{
    for (;;) {
        Request request;
        {
            std::unique_lock lock(m_mutex);
            // m_running is set in the same critical section that clears m_pending, so busy() never
            // sees a gap between them.
            m_wake.wait(lock, [this] { return m_quit.load() || m_pending; });
            if (m_quit)
                return;
            request = m_request;
            m_pending = false;
            m_running = true;
        }
        Result result;
        const bool ok = execute(request, result);
        // A cancelled export is never reported ok, even when its steps returned true.
        result.ok = ok && !result.cancelled;
        {
            const std::lock_guard lock(m_mutex);
            // Cleared before the callback so the callback may call start() for the next job.
            m_running = false;
        }
        if (m_onResult)
            m_onResult(result);
    }
}

bool MixExporter::execute(const Request& request, Result& result)
{
    detail::StageClock phases(m_onPhase);
    const auto mark = [&](const char* name) { result.timings.push_back({name, phases.end(name)}); };
    RenderContext context;
    // The renderers poll the same flag cancel() sets.
    context.cancel = [this] { return m_cancel.load(); };
    context.cache = request.pitchCache;
    // A fresh digest cache per job, shared with the renderers, so pitch analysis reuses the hashes
    // taken here instead of reading the files again.
    context.digests = std::make_shared<FileDigests>();
    const MixProject& project = request.project;
    try {
        if (!project.validate(nullptr))
            throw StagedError("EXPORT_INVALID_PROJECT", kRender);
        if (request.mixOutput.empty() || request.exportRoot.empty())
            throw StagedError("EXPORT_PATH_EMPTY", kRender);
        // Done before any file or folder is created.
        detail::refuseOverwrite(request.mixOutput, {request.vocalSource, request.instrumentalSource}, {});

        const std::string canonical = canonicalMixText(project);
        // Without a pitch stage the key depends only on the project text. With one it is rehashed
        // with the source digests, so the same settings on different audio get different folders;
        // the instrumental digest stays empty when the project is not separated.
        result.exportKey = edit::Sha256::digestOf("mix:" + canonical);
        detail::EngineRecord record;
        const bool hashed = hasPitchStage(project);
        if (hashed) {
            record.vocalSourceSha256 = fileDigest(*context.digests, request.vocalSource);
            if (project.separated)
                record.instrumentalSourceSha256 = fileDigest(*context.digests, request.instrumentalSource);
            checkCancel(m_cancel, kRender);
            result.exportKey = edit::Sha256::digestOf(result.exportKey + ":" + record.vocalSourceSha256 + ":"
                                                      + record.instrumentalSourceSha256);
        }

        const std::filesystem::path folder = request.exportRoot / result.exportKey;
        const std::filesystem::path pendingVocal = folder / ".pending-vocal.wav";
        const std::filesystem::path pendingInstrumental = folder / ".pending-instrumental.wav";
        const std::filesystem::path pendingEngine = folder / ".pending-engine.json";
        const std::filesystem::path pendingMix = detail::pendingMixPath(request.mixOutput);
        result.vocalOutput = folder / "vocal.wav";
        result.mixPath = request.mixOutput;
        phases.begin(kRender);
        // A filesystem_error here is a runtime_error, reported with its what() text and phase
        // RENDER.
        std::filesystem::create_directories(folder);

        // File-processor projects get vocal and instrumental from one pass.
        const bool fileRoad = FileProcessor::supports(project);
        const RenderResult vocal =
            fileRoad ? renderFileStems(project, request.vocalSource, request.instrumentalSource, pendingVocal,
                                       pendingInstrumental, context)
                     : renderVocalToFile(project, request.vocalSource, request.instrumentalSource, pendingVocal,
                                         context);
        checkRender(vocal, m_cancel, kRender);
        result.sampleRate = vocal.rate;
        result.frames = vocal.frames;
        mark(kRender);

        // The mix is the rendered vocal plus the instrumental as rendered
        // (file processor) or as it is (stage chain): summing the staged
        // files gives the mix renderer's bytes without processing again.
        phases.begin(kMix);
        // File-processor projects sum the rendered instrumental; others sum the source
        // instrumental when separated, else pass an empty path.
        const std::filesystem::path instrumentalPart =
            fileRoad ? pendingInstrumental : project.separated ? request.instrumentalSource : std::filesystem::path();
        const RenderResult mix = sumFilesToFile(pendingVocal, instrumentalPart, vocal.rate, pendingMix, context);
        checkRender(mix, m_cancel, kMix);
        result.peak = mix.peak;
        mark(kMix);

        phases.begin(kVerify);
        double peak = 0.0;
        detail::verifyArtifact(pendingVocal, result.sampleRate, result.frames, m_cancel, "VERIFY_VOCAL", &peak);
        // Overwrites result.peak with the peak read back from the mix file; the vocal and
        // instrumental peaks land in the local and are discarded.
        detail::verifyArtifact(pendingMix, result.sampleRate, result.frames, m_cancel, "VERIFY_MIX", &result.peak);
        if (fileRoad)
            detail::verifyArtifact(pendingInstrumental, result.sampleRate, result.frames, m_cancel,
                                   "VERIFY_INSTRUMENTAL", &peak);
        mark(kVerify);

        if (hashed) {
            record.exportKey = result.exportKey;
            record.configurationSha256 = edit::Sha256::digestOf(canonical);
            record.sampleRate = result.sampleRate;
            record.frames = result.frames;
            writeEngineJson(pendingEngine, record);
        }

        // Last cancellation point: once renaming starts it runs to the end or to the first failed
        // rename.
        checkCancel(m_cancel, kPublish);
        phases.begin(kPublish);
        // Renamed in this order: instrumental, vocal, mix, engine.json. A failure partway leaves
        // the earlier files already published.
        if (fileRoad)
            detail::publishFile(pendingInstrumental, folder / "instrumental.wav", "PUBLISH_INSTRUMENTAL");
        detail::publishFile(pendingVocal, result.vocalOutput, "PUBLISH_VOCAL");
        detail::publishFile(pendingMix, request.mixOutput, "PUBLISH_MIX");
        if (hashed)
            detail::publishFile(pendingEngine, folder / "engine.json", "PUBLISH_METADATA");
        mark(kPublish);
        result.elapsedMs = phases.elapsedMs();
        return true;
    } catch (const StagedError& error) {
        // StagedError keeps the phase it was thrown with; other errors take the name of the last
        // phase begun.
        result.code = error.code();
        result.phase = error.phase();
    } catch (const std::runtime_error& error) {
        result.code = error.what();
        result.phase = phases.current();
    } catch (...) {
        result.code = "EXPORT_INTERNAL";
        result.phase = phases.current();
    }
    // Cancellation is recognised only by its code, so a cancel that surfaces as another code is
    // reported as a failure.
    result.cancelled = result.code == "EXPORT_CANCELLED";
    result.elapsedMs = phases.elapsedMs();
    return false;
}

}  // namespace quillora::mix
