#pragma once

#include <QLatin1String>
#include <QString>

#include <functional>

class QWidget;

// Data-folder migrations and cache cleanups are scheduled into request files
// and carried out by the storage host at the next start, before any page
// exists. User-interface thread only.
namespace quillora::desktop {

struct RuntimeConfig;
struct StorageLocations;

inline constexpr QLatin1String kMigrationRequestName("storage-migration.json");
inline constexpr QLatin1String kCleanupRequestName("storage-cleanup.json");
inline constexpr QLatin1String kMaintenanceLockName("storage-maintenance.lock");

// Writes the migration request for `target` (an absolute folder), keeping the
// id of a pending request for the same target and clearing its pause. False
// with "STORAGE_TARGET" or "STORAGE_REQUEST_WRITE" in `error` (when non-null).
bool scheduleStorageMigration(const StorageLocations& locations, const QString& target, QString* error);

// Writes the cleanup request for the current tasks root; false with
// "STORAGE_REQUEST_WRITE" in `error` (when non-null).
bool scheduleCacheCleanup(const StorageLocations& locations, QString* error);

// Runs the pending migration (unless paused or already switched), then the
// pending cleanup, and reports each outcome in a message box owned by
// `parent`. Does nothing while another instance runs or holds the
// maintenance lock. Never stops the start.
void performPendingStorage(const RuntimeConfig& config, QWidget* parent);

// otherStorageInstance(), or the check installed below. Storage work is
// neither executed nor scheduled while it is true.
bool otherInstanceBlocksStorage();

// Replaces the other-instance check of performPendingStorage and the
// storage dialogs (tests); empty: the process scan again. Returns the
// previous check.
using StorageInstanceCheck = std::function<bool()>;
StorageInstanceCheck setStorageInstanceCheck(StorageInstanceCheck check);

}  // namespace quillora::desktop
