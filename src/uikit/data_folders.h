#pragma once

#include <QString>
#include <QStringList>

// Where the user's data and the desktop logs live, and opening those folders
// in the file manager. User-interface thread only (the cache is unguarded).
namespace quillora::desktop::ui {

// The per-user application-local data folder.
QString defaultDataDirectory();

// The data root, computed on first use and cached for the process.
QString dataDirectory();

// Forgets the cached data root; the next dataDirectory() computes it again.
void resetDataDirectoryCache();

// Candidate log folders, best first: the data root's "logs", then the default
// folder's "logs" when it is another folder.
QStringList desktopLogDirectories();

void openLogsDirectory();
void openDataDirectory();

// Points the legacy data root at `path` by writing datadir.json. Leaves the
// cache alone. False for a blank path or when the file was not saved.
bool setDataDirectory(const QString& path);

}  // namespace quillora::desktop::ui
