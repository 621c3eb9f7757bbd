/*
 * Keeps two float WAV previews in step with an edit project on a single worker thread. open,
 * invalidate and abort rewrite one shared request slot under the mutex and bump a counter. The
 * worker copies the slot, marks it taken, and calls render. render opens both sources, then
 * rewrites either just the changed regions in place or each whole file, and the callback receives
 * the outcome. Every failure leaves render as a runtime_error whose text becomes the result's
 * error code.
 */
#include "edit/preview_renderer.h"

#include "edit/clip_render.h"
#include "edit/coordinator.h"
#include "edit/exporter.h"
#include "wavio/wav_io.h"

#include <array>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quillora::edit {
namespace {

// The code string travels as what(), which render copies into result.error.
[[noreturn]] void fail(const char* code)
{
    throw std::runtime_error(code);
}

// Rewrites frames [a, b) of `path` from one track; `full` truncates the file
// and writes the header and the whole timeline instead.
void writeTrack(const std::filesystem::path& path, const WavReader& reader, const std::vector<Clip>& clips,
                std::uint32_t rate, std::uint64_t frames, std::uint64_t a, std::uint64_t b, bool full)
{
    // A directory that cannot be made throws filesystem_error, a runtime_error, so its message
    // becomes the error text.
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path());
    // A partial write opens for in|out without trunc, which fails on a missing file instead of
    // creating an empty one.
    std::fstream out(path, full ? std::ios::binary | std::ios::out | std::ios::trunc
                                : std::ios::binary | std::ios::in | std::ios::out);
    if (!out)
        fail("PREVIEW_OPEN");
    if (full) {
        writeWavHeader(out, rate, frames);
        if (!out)
            fail("PREVIEW_WRITE");
        // A full render writes the whole timeline, whatever span the caller asked for.
        a = 0;
        b = frames;
    }
    // The buffer holds one chunk of stereo frames, two floats each.
    std::vector<float> buffer(2 * kRenderChunkFrames);
    for (std::uint64_t s = a; s < b; s += kRenderChunkFrames) {
        const std::uint64_t e = std::min(b, s + kRenderChunkFrames);
        renderClipRegion(reader, clips, rate, s, e, buffer.data());
        // Each frame is 8 bytes after the 44-byte header: frame 1000 starts at byte 44 + 8000 =
        // 8044.
        out.seekp(std::streamoff(44 + 8 * s));
        out.write(reinterpret_cast<const char*>(buffer.data()), std::streamsize(8 * (e - s)));
        if (!out)
            fail("PREVIEW_WRITE");
    }
    // Flush and close are checked too, so an error on buffered data still fails the render.
    out.flush();
    if (!out)
        fail("PREVIEW_WRITE");
    out.close();
    if (!out)
        fail("PREVIEW_WRITE");
}

void openSource(const std::filesystem::path& path, std::uint32_t rate, std::uint64_t needed,
                std::unique_ptr<WavReader>& reader)
{
    reader = std::make_unique<WavReader>(path, rate);
    // The reader must cover the source length the project records, or clips could read past its
    // end.
    if (reader->frames < needed)
        fail("SOURCE_TOO_SHORT");
}

}  // namespace

bool hasPreviewLayout(const std::filesystem::path& path, std::uint32_t rate, std::uint64_t frames)
{
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    // A missing file sets the error and fails here; the size check is cheap, and 100 frames must
    // mean exactly 844 bytes.
    if (error || size != 44 + 8 * frames)
        return false;
    std::ostringstream expected;
    writeWavHeader(expected, rate, frames);
    std::array<char, 44> header{};
    std::ifstream in(path, std::ios::binary);
    if (!in.read(header.data(), header.size()))
        return false;
    // The header must match, byte for byte, one freshly written for this rate and frame count.
    return expected.str() == std::string(header.data(), header.size());
}

PreviewRenderer::PreviewRenderer(Callback callback) : m_callback(std::move(callback)), m_worker([this] { run(); })
{
}

PreviewRenderer::~PreviewRenderer()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stop = true;
        // Emptying the slot means that if the worker wakes, it sees the stop flag and takes no
        // queued request; a render in progress still finishes and reports before join returns.
        m_slot = Request{};
    }
    m_wake.notify_all();
    if (m_worker.joinable())
        m_worker.join();
}

void PreviewRenderer::open(std::filesystem::path vocalSource, std::filesystem::path instrumentalSource,
                           EditProject project, std::filesystem::path vocalPreview,
                           std::filesystem::path instrumentalPreview, TaskContext context)
{
    {
        const std::lock_guard lock(m_mutex);
        // Regions stay empty and pending and full are both true, so the worker renders both files
        // whole.
        m_slot = Request{std::move(context), {}, true, true, std::move(project), std::move(vocalSource),
                         std::move(instrumentalSource), std::move(vocalPreview), std::move(instrumentalPreview)};
        // m_counter rises on every change to the slot, and m_slotGeneration records the change the
        // slot now holds, which becomes the result's generation.
        m_slotGeneration = ++m_counter;
    }
    m_wake.notify_all();
}

void PreviewRenderer::invalidate(EditProject project, const std::vector<ChangedRegion>& regions, TaskContext context)
{
    {
        const std::lock_guard lock(m_mutex);
        // The early returns leave the counter alone, so the worker is not woken for nothing.
        if (regions.empty() || m_slot.vocalPreview.empty() || m_slot.instrumentalPreview.empty())
            return;
        // Regions are merged only with a request the worker has not yet taken; once taken, they
        // are already being rendered, so the new request starts from scratch.
        std::vector<ChangedRegion> combined = m_slot.pending ? m_slot.regions : std::vector<ChangedRegion>{};
        // A queued full render stays full; once the worker has taken it, later edits ask only for
        // their regions.
        const bool full = m_slot.pending && m_slot.full;
        combined.insert(combined.end(), regions.begin(), regions.end());
        combined = mergeRegions(combined);
        // Nothing is queued when merging leaves no region and no full render is pending.
        if (combined.empty() && !full)
            return;
        m_slot.regions = std::move(combined);
        m_slot.full = full;
        m_slot.pending = true;
        // The newest project replaces the queued one, so every merged region renders from the
        // latest clips.
        m_slot.project = std::move(project);
        m_slot.context = std::move(context);
        m_slotGeneration = ++m_counter;
    }
    m_wake.notify_all();
}

void PreviewRenderer::invalidate(EditProject project, std::uint64_t start, std::uint64_t end)
{
    invalidate(std::move(project), {{Track::Vocal, start, end}, {Track::Instrumental, start, end}}, TaskContext{});
}

// Clearing the preview paths makes later invalidate calls return early until open runs again; the
// bumped counter wakes the worker, which takes a slot that is not pending and skips it.
void PreviewRenderer::abort()
{
    {
        const std::lock_guard lock(m_mutex);
        m_slot = Request{};
        m_slotGeneration = ++m_counter;
    }
    m_wake.notify_all();
}

void PreviewRenderer::run()
{
    // last is the generation the worker last took; the wait returns when any later change has
    // happened.
    std::uint64_t last = 0;
    for (;;) {
        Request request;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [&] { return m_stop.load() || m_counter > last; });
            if (m_stop)
                return;
            // The request is copied so rendering runs without the lock while the GUI thread keeps
            // changing the slot.
            request = m_slot;
            last = m_slotGeneration;
            // Marking the slot taken makes the next invalidate start a fresh region list.
            m_slot.pending = false;
        }
        // The slot came from abort or was already taken, so there is nothing to render and no
        // callback.
        if (!request.pending)
            continue;
        Result result;
        result.context = request.context;
        // The generation lets the receiver discard results from requests that were later replaced.
        result.generation = last;
        result.full = request.full;
        render(request, result);
        if (m_callback)
            m_callback(result);
    }
}

bool PreviewRenderer::render(const Request& request, Result& result)
{
    const EditProject& project = request.project;
    const std::uint64_t frames = project.timeline_frames;
    const std::uint32_t rate = project.rate;
    try {
        if (frames > kMaxWavFrames)
            fail("PREVIEW_TOO_LARGE");
        // frames and rate stay 0 when the size check fails.
        result.frames = frames;
        result.rate = rate;
        std::unique_ptr<WavReader> vocal;
        std::unique_ptr<WavReader> instrumental;
        // Both sources are opened before any write, so a short source fails without changing
        // either preview.
        openSource(request.vocalSource, rate, project.source_frames, vocal);
        openSource(request.instrumentalSource, rate, project.instrumental_source_frames, instrumental);
        // Rewriting in place is safe only over files of our own layout; a
        // 16-bit file, shifted data or a file cut short gets a full render.
        const bool partial = !request.full && hasPreviewLayout(request.vocalPreview, rate, frames)
                             && hasPreviewLayout(request.instrumentalPreview, rate, frames);
        if (partial) {
            for (const ChangedRegion& region : request.regions) {
                // The end is clamped to the timeline: region [900, 1200) with 1000 frames writes
                // [900, 1000), and a region starting at or past the end is skipped.
                const std::uint64_t end = std::min(region.end, frames);
                if (region.start >= end)
                    continue;
                if (region.track == Track::Vocal)
                    writeTrack(request.vocalPreview, *vocal, project.clips, rate, frames, region.start, end, false);
                else
                    writeTrack(request.instrumentalPreview, *instrumental, project.instrumental_clips, rate, frames,
                               region.start, end, false);
            }
        } else {
            writeTrack(request.vocalPreview, *vocal, project.clips, rate, frames, 0, frames, true);
            writeTrack(request.instrumentalPreview, *instrumental, project.instrumental_clips, rate, frames, 0,
                       frames, true);
            // The result reports a full rewrite even when the request was partial, because a
            // layout mismatch forced one.
            result.full = true;
        }
        result.ok = true;
        result.error.clear();
    } catch (const std::runtime_error& error) {
        result.ok = false;
        result.error = error.what();
    } catch (...) {
        result.ok = false;
        result.error = "PREVIEW_INTERNAL";
    }
    return result.ok;
}

}  // namespace quillora::edit
