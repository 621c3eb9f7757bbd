#pragma once

#include <QString>

namespace quillora::desktop {

// Where the task runtime lives: the subset of the application's runtime
// configuration that the task hosts and component lookups read. Member names
// match the runtime configuration record, so one can stand for the other.
struct TaskRuntime {
    QString projectRoot;        // holds tools/, requirements/, models/ and .venv-<id>/
    QString python;             // main interpreter
    QString taskRoot;           // per-user root of task outputs and caches
    QString componentsCatalog;  // requirements/components.json when present, else empty
    QString componentRoot;      // per-user component root; set only with a catalog
    QString highNotesRoot;      // per-user root of the high-note assets
};

// Absolute path of `relative` under the tasks root `root` in the active data
// layout: a unified root (marker schema 2) keeps caches under "cache/".
// Creates nothing.
QString taskStoragePath(const QString& root, const QString& relative);

}  // namespace quillora::desktop
