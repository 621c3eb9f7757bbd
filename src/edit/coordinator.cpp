/*
 * Drives one editing session so that preview renders and playback never overlap. At most one
 * render request waits in m_queued and at most one runs, tracked by m_inflight. edited() merges
 * new changes into the waiting request and stops the transport. tick() sends the waiting request
 * once nothing is in flight and playback has stopped, then restarts playback at m_position when
 * the state is Ready and a start is pending. rendered() accepts only the answer whose context
 * equals the in-flight one in the current epoch. open() and shutdown() bump the epoch, so answers
 * from an earlier session fail that test.
 */
#include "edit/coordinator.h"

#include <algorithm>
#include <stdexcept>

namespace quillora::edit {

// Output order is fixed to vocal then instrumental, whatever the input order. Example: vocal
// [10,20), [30,40) and empty [5,5) give one vocal span [10,40); a track with no non-empty region
// adds nothing.
std::vector<ChangedRegion> mergeRegions(const std::vector<ChangedRegion>& regions)
{
    std::vector<ChangedRegion> merged;
    for (const Track track : {Track::Vocal, Track::Instrumental}) {
        std::optional<ChangedRegion> span;
        for (const ChangedRegion& region : regions) {
            if (region.track != track || region.start >= region.end)
                continue;
            if (!span) {
                span = region;
            } else {
                span->start = std::min(span->start, region.start);
                span->end = std::max(span->end, region.end);
            }
        }
        if (span)
            merged.push_back(*span);
    }
    return merged;
}

EditorCoordinator::EditorCoordinator(Ports ports) : m_ports(std::move(ports))
{
    if (!m_ports.playing || !m_ports.snapshot || !m_ports.stop || !m_ports.pause || !m_ports.seek
        || !m_ports.startPlayback || !m_ports.render || !m_ports.abortRender)
        throw std::invalid_argument("EditorCoordinator: a port is missing");
}

void EditorCoordinator::open(const EditProject& project, std::uint64_t revision)
{
    m_intent = Stopped;
    m_startPending = false;
    // Records whether the transport was still running when it was told to stop, so play() does not
    // just unpause it; tick() clears the flag once playing() reports false.
    m_stopping = m_ports.playing();
    m_ports.stop();
    log("edit.transport_stop", m_context);
    // Aborting the render and bumping the epoch makes any late answer from the old session fail
    // rendered()'s epoch test.
    m_ports.abortRender();
    m_context = TaskContext{project.stems_key, ++m_epochCounter, revision, 0};
    m_inflight.reset();
    TaskContext requestContext = m_context;
    requestContext.task = nextTask();
    // The first request of a session is a full render with no regions.
    m_queued = RenderRequest{project, requestContext, {}, true};
    m_state = Queued;
    m_position = 0;
    log("edit.session_open", m_context);
}

void EditorCoordinator::edited(const EditProject& project, const CommandResult& result)
{
    // Only applied commands that changed a region trigger a re-render.
    if (result.code != CommandCode::Applied || result.regions.empty())
        return;
    // The frame is captured only when this edit is the first to interrupt playback. Once a request
    // is queued or in flight, an earlier edit already stopped the transport and m_position holds
    // the frame. When paused, m_position is left as it stands.
    if (!m_queued && !m_inflight && m_ports.playing()) {
        if (m_intent == Paused) {
            m_startPending = true;
        } else {
            m_position = m_ports.snapshot().playedFrames;
            if (m_intent != Stopped)
                m_startPending = true;
        }
    }
    m_context.revision = result.revision;
    // A session in Failed state asks for a full render.
    RenderRequest request{project, m_context, result.regions, m_state == Failed};
    request.context.task = nextTask();
    if (m_queued) {
        // A waiting request is folded in: full is OR-ed, and the regions of both are concatenated
        // and then reduced to one span per track.
        request.full = request.full || m_queued->full;
        request.regions.insert(request.regions.end(), m_queued->regions.begin(), m_queued->regions.end());
    }
    request.regions = mergeRegions(request.regions);
    m_queued = std::move(request);
    m_state = Queued;
    // tick() sends nothing while playing() is true, so the stop here lets the new request go out.
    m_ports.stop();
}

void EditorCoordinator::tick()
{
    if (!m_ports.playing())
        m_stopping = false;
    if (m_queued && !m_inflight && !m_ports.playing()) {
        RenderRequest request = std::move(*m_queued);
        m_queued.reset();
        m_inflight = request.context;
        m_state = Rendering;
        log("edit.preview_dispatch", request.context);
        m_ports.render(request);
    }
    // When the intent is Paused, playback restarts in the paused state. A failed start resets the
    // intent to Stopped so later ticks do not retry.
    if (m_state == Ready && !m_ports.playing() && m_startPending && m_intent != Stopped) {
        const bool started = m_ports.startPlayback(m_position, m_intent == Paused);
        m_startPending = false;
        if (started) {
            log("edit.transport_restart", m_context);
        } else {
            m_intent = Stopped;
            log("edit.transport_start_failed", m_context);
        }
    }
}

bool EditorCoordinator::rendered(const TaskContext& context, bool ok)
{
    const bool current = m_inflight && context == *m_inflight && context.epoch == m_context.epoch
                         && context.songKey == m_context.songKey;
    if (!current) {
        log("edit.preview_stale", context);
        return false;
    }
    m_inflight.reset();
    if (ok) {
        // If another request was queued meanwhile, the state stays Queued and the next tick sends
        // it.
        if (!m_queued)
            m_state = Ready;
        log("edit.preview_completed", context);
    } else {
        if (m_queued) {
            // After a failure with a request waiting, that request is turned into a full render.
            m_queued->full = true;
        } else {
            m_state = Failed;
            m_startPending = false;
            m_intent = Stopped;
        }
        log("edit.preview_failed", context);
    }
    // True only when nothing is waiting, so the preview matches the latest edit.
    return !m_queued;
}

void EditorCoordinator::play(std::uint64_t frame)
{
    if (m_state == Closed || m_state == Failed)
        return;
    m_intent = Playing;
    // When Ready and the transport is still up and not being stopped, an unpause is enough;
    // otherwise the frame is stored and tick() starts playback.
    if (m_state == Ready && m_ports.playing() && !m_stopping) {
        m_ports.pause(false);
        return;
    }
    m_position = frame;
    m_startPending = true;
}

void EditorCoordinator::pause()
{
    // Before Ready only the intent is kept; tick() later starts playback paused at m_position.
    if (m_state != Ready) {
        m_intent = Paused;
        return;
    }
    if (m_ports.playing())
        m_position = m_ports.snapshot().playedFrames;
    m_intent = Paused;
    if (m_ports.playing())
        m_ports.pause(true);
}

void EditorCoordinator::seek(std::uint64_t frame)
{
    m_position = frame;
    // Outside Ready playback the frame is only kept and is used at the next start.
    if (m_state == Ready && m_ports.playing())
        m_ports.seek(frame);
}

void EditorCoordinator::stop()
{
    m_startPending = false;
    m_intent = Stopped;
    m_stopping = m_ports.playing();
    m_ports.stop();
    log("edit.transport_stop", m_context);
}

void EditorCoordinator::shutdown()
{
    stop();
    m_ports.abortRender();
    m_queued.reset();
    m_inflight.reset();
    m_state = Closed;
    // The new epoch makes sameSession() and rendered() reject anything tagged before shutdown.
    m_context.epoch = ++m_epochCounter;
}

TaskContext EditorCoordinator::taskContext()
{
    TaskContext context = m_context;
    // Every context handed out carries a distinct task number.
    context.task = nextTask();
    return context;
}

bool EditorCoordinator::sameSession(const TaskContext& context) const
{
    return context.songKey == m_context.songKey && context.epoch == m_context.epoch;
}

void EditorCoordinator::log(const std::string& name, const TaskContext& context) const
{
    if (m_ports.log)
        m_ports.log(name, context);
}

}  // namespace quillora::edit
