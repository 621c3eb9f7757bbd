/*
 * Maps each task kind to its fixed launch facts and to the paths derived from the runtime
 * configuration: the interpreter that runs its host, the script, the output root, and whether
 * everything it needs is on disk. The table is indexed directly by the enum value, so its rows
 * must stay in TaskKind order. Interpreters come from the component catalog for most kinds.
 * Inspect falls back to the configured python, and experiment to a project-local high-notes model,
 * when no catalog is configured.
 */
#include "tasks/task_kind.h"

#include "tasks/component_catalog.h"

#include <QDir>
#include <QFileInfo>

namespace quillora::desktop {

namespace {

// Indexed by the kind's value.
constexpr TaskKindInfo kKinds[] = {
    {"inspect", "tools/desktop_task_host.py", "dataset_inspection", "", 1, 128, 315000},
    {"separate", "tools/separation_host.py", "stem_separation", "separate", 1, 1, 3600000},
    {"train", "tools/studio_host.py", "voice_training", "studio", 1, 128, 1800000},
    {"convert", "tools/studio_host.py", "voice_conversion", "studio", 1, 1, 3600000},
    {"analyze", "tools/analysis_host.py", "song_analysis", "analyze", 2, 2, 600000},
    {"download", "tools/download_host.py", "model_download", "studio", 0, 128, 1800000},
    {"scan", "tools/studio_host.py", "voice_library", "studio", 0, 128, 300000},
    {"component_install", "tools/component_host.py", "component_install", "component_install", 0, 128, 86400000},
    {"high_notes", "tools/studio_host.py", "high_note_completion", "studio", 1, 1, 3600000},
    {"experiment", "tools/experiment_host.py", "experimental_cover", "studio", 2, 2, 3600000},
};

bool catalogConfigured(const RuntimeConfig& config)
{
    return !config.componentsCatalog.isEmpty();
}

QString studioPython(const RuntimeConfig& config)
{
    // The studio-cuda interpreter is preferred only when its path is set and exists; otherwise the
    // plain studio interpreter is returned, present or not.
    const QString cuda = componentPython(config, QStringLiteral("studio-cuda"));
    if (!cuda.isEmpty() && QFileInfo::exists(cuda))
        return cuda;
    return componentPython(config, QStringLiteral("studio"));
}

bool isFile(const QString& path)
{
    // An empty path is never a file, so an unset component counts as missing.
    return !path.isEmpty() && QFileInfo(path).isFile();
}

}  // namespace

const TaskKindInfo& taskKindInfo(TaskKind kind)
{
    // The kind's value must be a row of the table, 0 through 9.
    return kKinds[static_cast<int>(kind)];
}

QString taskCommand(TaskKind kind)
{
    return QString::fromLatin1(taskKindInfo(kind).command);
}

QString taskPython(const RuntimeConfig& config, TaskKind kind)
{
    switch (kind) {
    case TaskKind::Inspect:
        return catalogConfigured(config) ? studioPython(config) : config.python;
    case TaskKind::Separate:
        return componentPython(config, QStringLiteral("separation"));
    case TaskKind::Analyze:
        return componentPython(config, QStringLiteral("analysis"));
    case TaskKind::Train:
    case TaskKind::Convert:
    case TaskKind::Scan:
    case TaskKind::HighNotes:
        return studioPython(config);
    case TaskKind::Download:
    case TaskKind::ComponentInstall:
    case TaskKind::Experiment:
        return config.python;
    }
    // Reached only for a value outside the enum; the empty interpreter then makes taskAvailable
    // false.
    return {};
}

QString taskHostScript(const RuntimeConfig& config, TaskKind kind)
{
    return QDir(config.projectRoot).filePath(QString::fromLatin1(taskKindInfo(kind).script));
}

QString taskOutputRoot(const RuntimeConfig& config, TaskKind kind)
{
    switch (kind) {
    case TaskKind::Inspect:
        return config.taskRoot;
    case TaskKind::Separate:
        return storagePath(config.taskRoot, QStringLiteral("separation"));
    case TaskKind::Analyze:
        return storagePath(config.taskRoot, QStringLiteral("edit/analysis"));
    case TaskKind::Download:
        return config.taskRoot + QStringLiteral("/download");
    default:
        // Train, convert, scan, component install, high notes and experiment all write under
        // studio.
        return config.taskRoot + QStringLiteral("/studio");
    }
}

bool taskAvailable(const RuntimeConfig& config, TaskKind kind)
{
    // Experiment needs both the separation and studio interpreters, a high-notes model (from the
    // catalog, or without one the project's model-svc.pt) and the htdemucs.th separation model.
    if (kind == TaskKind::Experiment) {
        if (!isFile(componentPython(config, QStringLiteral("separation")))
            || !isFile(componentPython(config, QStringLiteral("studio"))))
            return false;
        const bool highNotes = highNotesReady(config)
                               || (!catalogConfigured(config)
                                   && isFile(config.projectRoot + QStringLiteral("/models/high-notes/model-svc.pt")));
        if (!highNotes || !isFile(modelDirectory(config) + QStringLiteral("/separation/htdemucs.th")))
            return false;
    }
    if (kind == TaskKind::HighNotes && !highNotesReady(config))
        return false;
    // With a catalog configured, these kinds also need a models component directory; without a
    // catalog this check is skipped.
    const bool needsModels = kind == TaskKind::Separate || kind == TaskKind::Train || kind == TaskKind::Convert
                             || kind == TaskKind::Download || kind == TaskKind::HighNotes;
    if (needsModels && catalogConfigured(config) && componentDirectory(config, QStringLiteral("models")).isEmpty())
        return false;
    // Every kind that reaches this point still needs its interpreter and host script to be
    // existing files.
    return isFile(taskPython(config, kind)) && isFile(taskHostScript(config, kind));
}

}  // namespace quillora::desktop
