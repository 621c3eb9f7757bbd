/*
 * Schedules data-folder migrations and cache cleanups as JSON request files in appData, and
 * carries them out at start through runStorageJob. performPendingStorage is the entry point. It
 * returns early when no request file exists, postpones while another instance may run, holds the
 * maintenance lock for the whole run, and does the migration before the cleanup. Migration success
 * is judged from the storage state file, not from the host's answer alone; a failed migration is
 * marked paused rather than retried. The cleanup request is deleted after a single attempt. The
 * other-instance check can be swapped through setStorageInstanceCheck.
 */
#include "core/storage_schedule.h"

#include "core/json_file.h"
#include "core/message_box.h"
#include "core/runtime_config.h"
#include "core/storage_jobs.h"
#include "core/storage_locations.h"
#include "platform/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QLockFile>
#include <QUuid>

#include <utility>

namespace quillora::desktop {
namespace {

const QString kPostponedTitle = QStringLiteral("数据操作暂缓");

// A function-local static, so the check starts empty (meaning the process scan) and
// setStorageInstanceCheck can swap it in place.
StorageInstanceCheck& installedCheck()
{
    static StorageInstanceCheck check;
    return check;
}

QString inAppData(const StorageLocations& locations, QLatin1String name)
{
    return locations.appData + u'/' + name;
}

// Always returns false, so callers can write `return ok || fail(error, code);`.
bool fail(QString* error, const char* code)
{
    if (error)
        *error = QString::fromLatin1(code);
    return false;
}

bool succeeded(const QJsonObject& answer)
{
    return answer.value(QLatin1String("state")).toString() == QLatin1String("succeeded");
}

QString errorCode(const QJsonObject& answer)
{
    return answer.value(QLatin1String("error_code")).toString();
}

// Empty when the storage state is missing, unreadable or has no "migration_id".
QString stateMigrationId(const StorageLocations& locations)
{
    return readJsonObject(inAppData(locations, kStorageStateFileName))
        .value(QLatin1String("migration_id"))
        .toString();
}

void runPendingMigration(const RuntimeConfig& config, const StorageLocations& locations, QWidget* parent)
{
    const QString file = inAppData(locations, kMigrationRequestName);
    QJsonObject pending = readJsonObject(file);
    // A paused request waits until scheduleStorageMigration rewrites the file, because the written
    // request has no "paused" key.
    if (pending.value(QLatin1String("paused")).toBool(false))
        return;
    // The switch of this very request happened at an earlier start: running
    // the host again would migrate the new data root onto itself.
    const QString id = pending.value(QLatin1String("migration_id")).toString();
    if (!id.isEmpty() && stateMigrationId(locations) == id)
        return;

    const QJsonObject answer = runStorageJob(
        config, {{QStringLiteral("command"), QStringLiteral("migrate")}, {QStringLiteral("request_file"), file}},
        parent);

    // Success only when the storage state really names this request, whatever
    // the host answered.
    const bool activated = !id.isEmpty() && stateMigrationId(locations) == id;
    const QString target = pending.value(QLatin1String("target")).toString();
    // Loaded again after the job because the host may have rewritten the layout files; `locations`
    // still holds the roots from before the switch.
    const StorageLocations after = StorageLocations::load();
    // Example: the host answers "succeeded" but the state still reads as legacy, so onTarget is
    // false and the request is paused.
    const bool onTarget = !target.isEmpty() && after.unified && platform::samePath(after.dataRoot, target);
    if (activated || (succeeded(answer) && onTarget)) {
        // The text shows the pre-migration roots from `locations`, so the user can find the kept
        // copy.
        showInformation(parent, QStringLiteral("迁移完成"),
                        QStringLiteral("用户数据已校验并切换。原数据副本已保留；功能组件无需重新下载。"
                                       "请使用新版，旧版本不会同步新增数据。\n\n原设置目录：") +
                            locations.dataRoot + QStringLiteral("\n原任务目录：") + locations.tasksRoot);
        return;
    }

    // A request that could not be read is left as it is rather than replaced
    // by a bare pause flag.
    if (!pending.isEmpty()) {
        pending.insert(QStringLiteral("paused"), true);
        writeJsonObject(file, pending);
    }
    // A "succeeded" answer that did not switch carries no error code of its own, so it gets
    // STORAGE_HOST_FAILED, which storageError reports with its generic text.
    const QString code = succeeded(answer) ? QStringLiteral("STORAGE_HOST_FAILED") : errorCode(answer);
    showWarning(parent, QStringLiteral("迁移未完成"),
                storageError(code) + QStringLiteral("\n已暂停自动重试，可在设置中重新发起。"));
}

void runPendingCleanup(const RuntimeConfig& config, const StorageLocations& locations, QWidget* parent)
{
    const QString file = inAppData(locations, kCleanupRequestName);
    // A missing or damaged cleanup file still runs the host; the "task_root" value is passed
    // through exactly as read.
    const QJsonObject request = readJsonObject(file);
    const QJsonObject answer = runStorageJob(config,
                                             {{QStringLiteral("command"), QStringLiteral("cleanup")},
                                              {QStringLiteral("task_root"), request.value(QLatin1String("task_root"))},
                                              {QStringLiteral("control_root"), locations.appData}},
                                             parent);
    // Removed whatever the outcome, so a failed cleanup runs again only after the user schedules
    // it again.
    QFile::remove(file);
    if (succeeded(answer)) {
        // A missing "result" or "removed" reads as 0.
        const qint64 removed =
            answer.value(QLatin1String("result")).toObject().value(QLatin1String("removed")).toInteger(0);
        showInformation(parent, QStringLiteral("清理完成"), QStringLiteral("已清理 %1 个异常缓存目录。").arg(removed));
    } else {
        showWarning(parent, QStringLiteral("清理未完成"),
                    storageError(errorCode(answer)) + QStringLiteral("\n可在设置中重新核对并发起清理。"));
    }
}

}  // namespace

bool scheduleStorageMigration(const StorageLocations& locations, const QString& target, QString* error)
{
    // Relative targets are refused because the host would resolve them against its working folder.
    if (target.isEmpty() || QDir::isRelativePath(target))
        return fail(error, "STORAGE_TARGET");
    const QString file = inAppData(locations, kMigrationRequestName);
    const QJsonObject existing = readJsonObject(file);
    // Normalised so the same folder typed differently compares equal to a stored target, e.g.
    // "D:\Data\" and "D:/Data".
    const QString cleaned = QDir::cleanPath(QDir::fromNativeSeparators(target));

    QString id;
    // Only a request for the same cleaned target keeps its id; any other target, or an empty
    // stored id, gets a fresh one.
    if (existing.value(QLatin1String("target")).toString() == cleaned)
        id = existing.value(QLatin1String("migration_id")).toString();
    if (id.isEmpty())
        id = QUuid::createUuid().toString(QUuid::Id128);

    // A snapshot of the current roots tells the host where the source data lives. The object has
    // no "paused" key, so writing it clears any pause.
    const QJsonObject request{
        {QStringLiteral("schema"), 1},
        {QStringLiteral("migration_id"), id},
        {QStringLiteral("control_root"), locations.appData},
        {QStringLiteral("data_root"), locations.dataRoot},
        {QStringLiteral("task_root"), locations.tasksRoot},
        {QStringLiteral("component_root"), locations.componentRoot},
        {QStringLiteral("high_notes_root"), locations.highNotesRoot},
        {QStringLiteral("unified"), locations.unified},
        {QStringLiteral("target"), cleaned},
    };
    return writeJsonObject(file, request) || fail(error, "STORAGE_REQUEST_WRITE");
}

bool scheduleCacheCleanup(const StorageLocations& locations, QString* error)
{
    // Overwrites any pending cleanup request with the current tasks root.
    const QJsonObject request{{QStringLiteral("schema"), 1}, {QStringLiteral("task_root"), locations.tasksRoot}};
    return writeJsonObject(inAppData(locations, kCleanupRequestName), request) ||
           fail(error, "STORAGE_REQUEST_WRITE");
}

void performPendingStorage(const RuntimeConfig& config, QWidget* parent)
{
    const StorageLocations locations = StorageLocations::load();
    // The migration file is tested once here, while the cleanup file is tested again after the
    // migration.
    const bool migration = QFileInfo::exists(inAppData(locations, kMigrationRequestName));
    if (!migration && !QFileInfo::exists(inAppData(locations, kCleanupRequestName)))
        return;
    if (otherInstanceBlocksStorage()) {
        showInformation(parent, kPostponedTitle,
                        QStringLiteral("另一个Quillora版本或实例仍在运行。本次沿用原数据，全部退出后重新启动即可继续。"));
        return;
    }
    // The lock is released when `lock` leaves scope at the end of the function, after both jobs.
    QLockFile lock(inAppData(locations, kMaintenanceLockName));
    // A migration may take far longer than the default stale time: only a
    // dead owner makes the lock stale.
    lock.setStaleLockTime(0);
    // A zero timeout means no waiting: if the lock is held, the run is postponed with a message.
    if (!lock.tryLock(0)) {
        showInformation(parent, kPostponedTitle, QStringLiteral("另一个实例正在管理用户数据，请稍后重试。"));
        return;
    }
    if (migration)
        runPendingMigration(config, locations, parent);
    // Tested again: whatever the migration did, a cleanup request runs now.
    if (QFileInfo::exists(inAppData(locations, kCleanupRequestName)))
        runPendingCleanup(config, locations, parent);
}

bool otherInstanceBlocksStorage()
{
    // A copy is called, so the installed check can be replaced while it runs.
    const StorageInstanceCheck check = installedCheck();
    return check ? check() : otherStorageInstance();
}

StorageInstanceCheck setStorageInstanceCheck(StorageInstanceCheck check)
{
    // std::exchange stores the new check and hands back the old one; tests can restore it later
    // with the returned value.
    return std::exchange(installedCheck(), std::move(check));
}

}  // namespace quillora::desktop
