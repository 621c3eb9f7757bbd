#pragma once

#include <QString>

// Where the per-user files live: the legacy (scattered) layout or the unified
// data root, and how task-relative paths map into the active one.
namespace quillora::desktop {

inline constexpr QLatin1String kDataDirFileName("datadir.json");
inline constexpr QLatin1String kStorageStateFileName("storage-state.json");
inline constexpr QLatin1String kUserDataMarkerName(".quillora-user-data.json");
inline constexpr QLatin1String kUserDataFolderName("user-data");
inline constexpr int kUnifiedSchema = 2;

// The writable per-user application-local data folder.
QString appDataFolder();

// The roots of the active layout; `load()` reads both layout files again on
// every call and never fails (damaged files read as absent).
struct StorageLocations {
    QString appData;
    QString dataRoot;
    QString tasksRoot;
    QString componentRoot;
    QString highNotesRoot;
    bool unified = false;

    static StorageLocations load();
};

// `relative` (forward slashes) joined to `root`; under a root carrying the
// unified marker the legacy cache prefixes move into "cache". Creates nothing.
// For paths built by the program itself.
QString storagePath(const QString& root, const QString& relative);

// True when `relative` stays strictly inside whatever root it is joined to:
// not empty, not absolute, no ".." part, not naming the root itself.
bool isSafeRelativePath(const QString& relative);

// storagePath for relative paths read from files: empty when `relative` is
// not a safe relative path.
QString checkedStoragePath(const QString& root, const QString& relative);

// True when another process of this program is running, or when that cannot
// be told.
bool otherStorageInstance();

// User text for a storage error code ("STORAGE_..." or "CANCELLED").
QString storageError(const QString& code);

}  // namespace quillora::desktop
