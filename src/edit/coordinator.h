#pragma once

// The state machine of one editing session: keeps the two preview files in
// step with the project by handing out one render request at a time, stops
// playback around re-renders and resumes it at the heard frame, and tags
// every worker request with a TaskContext so stale results can be dropped.
// GUI thread only; owns nothing but its state: the outside world is reached
// through the nine ports, which the editor dialog supplies.

#include "audio/session.h"
#include "edit/controller.h"
#include "edit/project.h"
#include "edit/task_context.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillora::edit {

class EditorCoordinator {
public:
    enum State : std::uint32_t { Closed = 0, Queued = 1, Rendering = 2, Ready = 3, Failed = 4 };
    enum Intent : std::uint32_t { Stopped = 0, Playing = 1, Paused = 2 };

    struct RenderRequest {
        EditProject project;
        TaskContext context;
        std::vector<ChangedRegion> regions;
        bool full = false;
    };

    struct Ports {
        std::function<bool()> playing;  // starting, playing or paused
        std::function<audio::Snapshot()> snapshot;
        std::function<void()> stop;
        std::function<void(bool)> pause;
        std::function<void(std::uint64_t)> seek;
        std::function<bool(std::uint64_t, bool)> startPlayback;  // frame, paused
        std::function<void(const RenderRequest&)> render;  // answer comes through rendered()
        std::function<void()> abortRender;
        std::function<void(const std::string&, const TaskContext&)> log;  // may be empty
    };

    // Throws std::invalid_argument when a port other than `log` is missing.
    explicit EditorCoordinator(Ports ports);

    void open(const EditProject& project, std::uint64_t revision);
    void edited(const EditProject& project, const CommandResult& result);
    void tick();
    // True when the result is current and final.
    bool rendered(const TaskContext& context, bool ok);
    void play(std::uint64_t frame);
    void pause();
    void seek(std::uint64_t frame);
    void stop();
    void shutdown();

    // The current context with a fresh task number.
    TaskContext taskContext();
    bool sameSession(const TaskContext& context) const;
    void log(const std::string& name, const TaskContext& context) const;

    State state() const noexcept { return m_state; }
    Intent intent() const noexcept { return m_intent; }
    const TaskContext& context() const noexcept { return m_context; }
    std::uint64_t position() const noexcept { return m_position; }
    bool startPending() const noexcept { return m_startPending; }
    bool hasQueued() const noexcept { return m_queued.has_value(); }
    bool hasInflight() const noexcept { return m_inflight.has_value(); }

private:
    std::uint64_t nextTask() { return ++m_taskCounter; }

    Ports m_ports;
    TaskContext m_context;
    std::uint64_t m_epochCounter = 0;
    std::uint64_t m_taskCounter = 0;
    std::uint64_t m_position = 0;
    Intent m_intent = Stopped;
    bool m_startPending = false;
    bool m_stopping = false;
    State m_state = Closed;
    std::optional<RenderRequest> m_queued;
    std::optional<TaskContext> m_inflight;
};

// One region per track, vocal first: the smallest span covering all regions
// of that track whose start is below their end.
std::vector<ChangedRegion> mergeRegions(const std::vector<ChangedRegion>& regions);

}  // namespace quillora::edit
