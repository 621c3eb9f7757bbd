#pragma once

#include <QJsonObject>
#include <QLatin1String>

class QWidget;

// Runs the storage host (tools/storage_host.py of the runtime) for one request
// under a modal progress dialog. User-interface thread only.
namespace quillora::desktop {

struct RuntimeConfig;

// Object names of the progress dialog and its cancel button.
inline constexpr QLatin1String kStorageJobDialogName("storageJobDialog");
inline constexpr QLatin1String kStorageJobCancelName("storageJobCancel");

// Unconsumed host output beyond this many bytes ends the job.
inline constexpr qsizetype kStorageHostOutputLimit = 1048576;

// Sends `request` as one line to a fresh storage host and returns its final
// answer ({"state", "error_code", "result"}), never an empty object. Blocks
// in a nested event loop until the host has exited; the host and everything
// it started are gone on return. Once the host reports "activate" the job
// can no longer be cancelled.
QJsonObject runStorageJob(const RuntimeConfig& config, const QJsonObject& request, QWidget* parent);

}  // namespace quillora::desktop
