#pragma once

#include "core/runtime_config.h"
#include "core/storage_locations.h"

#include <QString>

namespace quillora::desktop {

// The work a task host does; the value is what is stored and compared.
enum class TaskKind : int {
    Inspect = 0,
    Separate = 1,
    Train = 2,
    Convert = 3,
    Analyze = 4,
    Download = 5,
    Scan = 6,
    ComponentInstall = 7,
    HighNotes = 8,
    Experiment = 9,
};

// Fixed launch facts of one kind.
struct TaskKindInfo {
    const char* command;      // "command" of the request
    const char* script;       // host script under the project root
    const char* reportKind;   // "kind" a succeeded report must carry
    const char* cancelStage;  // "stage" of the bridge's cancellation snapshot
    int minPaths;
    int maxPaths;
    int watchdogMs;           // time limit; for train the no-progress limit
};

inline constexpr int kMaxTaskPaths = 128;

const TaskKindInfo& taskKindInfo(TaskKind kind);
QString taskCommand(TaskKind kind);

// Interpreter that runs the kind's host (may not exist).
QString taskPython(const RuntimeConfig& config, TaskKind kind);
// Host script path of the kind.
QString taskHostScript(const RuntimeConfig& config, TaskKind kind);
// "output_root" of the kind's request.
QString taskOutputRoot(const RuntimeConfig& config, TaskKind kind);

// Whether the kind can run now: interpreter, host script, components and
// models present. Reads the disk on every call.
bool taskAvailable(const RuntimeConfig& config, TaskKind kind);

}  // namespace quillora::desktop
