/*
 * Start-up guards for the per-user data layout. initializeFreshStorage creates the unified layout
 * only when nothing from an earlier installation is found. It writes the marker first and the
 * storage state second, so a half-done run leaves the legacy layout in force.
 * validateActiveStorage blocks the start when a storage state exists but its data root, component
 * root or marker does not check out.
 */
#include "core/storage_validation.h"

#include "core/json_file.h"
#include "core/message_box.h"
#include "core/storage_locations.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonObject>

namespace quillora::desktop {

void initializeFreshStorage()
{
    const StorageLocations l = StorageLocations::load();
    // An existing unified layout is left alone.
    if (l.unified)
        return;
    // Any one of these paths counts as an earlier installation, including either layout file.
    const QString traces[] = {
        l.dataRoot + QStringLiteral("/settings.json"),
        l.tasksRoot,
        l.appData + QStringLiteral("/announcements_seen.json"),
        l.dataRoot + QStringLiteral("/logs"),
        l.appData + u'/' + kDataDirFileName,
        l.appData + u'/' + kStorageStateFileName,
    };
    for (const QString& trace : traces) {
        if (QFileInfo::exists(trace))
            return;
    }
    const QString userData = l.appData + u'/' + kUserDataFolderName;
    // An existing user-data folder without any of the traces above, e.g. left by an interrupted
    // earlier run, also keeps the legacy layout.
    if (QFileInfo::exists(userData))
        return;

    const QJsonObject marker{{QStringLiteral("schema"), kUnifiedSchema}};
    // If the marker cannot be written, no state is written and the user stays in the legacy
    // layout.
    if (!writeJsonObject(userData + u'/' + kUserDataMarkerName, marker))
        return;
    // A failed state write leaves the marker alone; the next start sees the
    // folder and stays in the legacy layout.
    const QJsonObject state{
        {QStringLiteral("schema"), kUnifiedSchema},
        {QStringLiteral("data_root"), userData},
        {QStringLiteral("component_root"), l.componentRoot},
        {QStringLiteral("high_notes_root"), l.highNotesRoot},
    };
    writeJsonObject(l.appData + u'/' + kStorageStateFileName, state);
}

bool validateActiveStorage(QWidget* parent)
{
    const StorageLocations l = StorageLocations::load();
    const QString statePath = l.appData + u'/' + kStorageStateFileName;
    // Without a storage state the legacy layout is in force, and it always passes.
    if (!QFileInfo::exists(statePath))
        return true;
    const QJsonObject marker = readJsonObject(l.dataRoot + u'/' + kUserDataMarkerName);
    // Example: with the data drive disconnected, the marker cannot be read, its schema reads as 0
    // and the start is refused.
    const bool usable = l.unified && QDir::isAbsolutePath(l.componentRoot) &&
                        marker.value(QStringLiteral("schema")).toInt(0) == kUnifiedSchema;
    if (usable)
        return true;
    showCritical(parent, QStringLiteral("用户数据目录不可用"),
                 QStringLiteral("请重新连接磁盘或恢复数据目录及存储引导后启动，避免写入空数据：\n") + l.dataRoot +
                     QStringLiteral("\n引导位置：") + l.appData +
                     QStringLiteral("/storage-state.json\n原数据副本仍在原目录；请勿自行合并新旧文件。"));
    return false;
}

}  // namespace quillora::desktop
