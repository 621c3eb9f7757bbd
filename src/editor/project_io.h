#pragma once

// The edit project file: one song's EditProject as indented JSON (schema 2;
// schema 1 files are read and upgraded). GUI thread; no state. The file is
// outside input: size-capped, type-checked and validated before the caller's
// project is replaced.

#include "edit/project.h"

#include <QString>

namespace quillora::desktop::project_io {

// Largest project file accepted, in bytes; saving refuses a larger text too.
inline constexpr qint64 kMaxProjectFileBytes = 4 * 1024 * 1024;

struct Outcome {
    bool ok = false;
    QString code;  // empty on success
};

// root + "edit/projects/" + key + ".json". Empty for a key that is empty or
// would name a file outside that folder (see edit::isSafePathKey).
QString defaultPath(const QString& root, const QString& key);

// Validates and writes atomically: "PROJECT_INVALID", "PROJECT_LIMIT",
// "PROJECT_OPEN", "PROJECT_WRITE"; the old file stays on every failure.
Outcome save(const QString& path, const edit::EditProject& project);

// Reads, upgrades and validates; `project` is replaced only on success.
// Codes: "PROJECT_OPEN", "PROJECT_LIMIT", "PROJECT_PARSE", "PROJECT_SCHEMA",
// "PROJECT_FIELDS" or the project's own validation code.
Outcome load(const QString& path, edit::EditProject& project);

}  // namespace quillora::desktop::project_io
