// MainWindow::manageStorage: the settings page's cache scan, cache cleanup
// and data-folder migration. The storage host supplies the facts; the work
// itself is scheduled for the next start, which the window's close begins.

#include "core/message_box.h"
#include "core/storage_jobs.h"
#include "core/storage_locations.h"
#include "core/storage_schedule.h"
#include "services/update_service.h"
#include "shell/main_window.h"
#include "studio/studio_page.h"
#include "tasks/json_values.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>

#include <limits>
#include <optional>

namespace quillora::desktop {
namespace {

const QString kState = QStringLiteral("state");
const QString kResult = QStringLiteral("result");

// Only the exact state text "succeeded" counts as success; a missing state or any other text, such
// as "failed", is handled as a failure.
bool succeeded(const QJsonObject& answer)
{
    return answer.value(kState).toString() == QLatin1String("succeeded");
}

QString errorText(const QJsonObject& answer)
{
    return storageError(answer.value(QStringLiteral("error_code")).toString());
}

// Follows result.categories; if any level is missing or has the wrong type, this yields an empty
// array, so the loops below run zero times.
QJsonArray categories(const QJsonObject& answer)
{
    return answer.value(kResult).toObject().value(QStringLiteral("categories")).toArray();
}

// A host count: a whole, finite number from 0 to 2^63 - 1; anything else reads as 0.
qint64 integer(const QJsonValue& value)
{
    const std::optional<qint64> count = detail::jsonInteger(value);
    return count && *count > 0 ? *count : 0;
}

// Both arguments are non-negative because they come from integer(), so only upward overflow needs
// handling; the sum clamps at the maximum instead of wrapping. For example, a = max - 5 and b = 10
// gives max.
qint64 saturatingSum(qint64 a, qint64 b)
{
    return b > std::numeric_limits<qint64>::max() - a ? std::numeric_limits<qint64>::max() : a + b;
}

// Divides by 1024 × 1024 and keeps two decimals, so 1572864 bytes reads "1.50"; gigabytes() below
// does the same with 1024³.
QString megabytes(double bytes)
{
    return QString::number(bytes / 1048576.0, 'f', 2);
}

QString gigabytes(double bytes)
{
    return QString::number(bytes / 1073741824.0, 'f', 2);
}

// A type not in the table is shown as the host's raw type text.
QString categoryLabel(const QString& type)
{
    static const std::pair<const char*, const char*> labels[] = {
        {"separation/pairs", "歌曲分轨"},  {"studio/separation", "翻唱分轨"}, {"edit/analysis", "节拍分析"},
        {"edit/preview", "编辑预览"},      {"lyrics/aligned", "对齐歌词"},    {"lyrics/downloaded", "下载歌词"},
        {"cache/ui-icons", "界面图标"},
    };
    for (const auto& [known, label] : labels) {
        if (type == QLatin1String(known))
            return QString::fromUtf8(label);
    }
    return type;
}

// One line per category of a scan answer, in the host's order.
QString cacheUsage(const QJsonObject& answer)
{
    QStringList lines;
    for (const QJsonValue& value : categories(answer)) {
        const QJsonObject category = value.toObject();
        // One pass: a type text from the host may itself contain "%3".
        lines.append(QStringLiteral("%1：%2 MB；%3 个条目；异常 %4 项 / %5 MB")
                         .arg(categoryLabel(category.value(QStringLiteral("type")).toString()),
                              megabytes(category.value(QStringLiteral("bytes")).toDouble()),
                              QString::number(integer(category.value(QStringLiteral("directories")))),
                              QString::number(integer(category.value(QStringLiteral("entries")))),
                              megabytes(category.value(QStringLiteral("reclaimable")).toDouble())));
    }
    // A scan answer with no categories yields an empty text.
    return lines.join(u'\n');
}

// Shared by the on-demand scan and by planCleanup, so both read the same task root.
QJsonObject scanRequest(const RuntimeConfig& config)
{
    return {{QStringLiteral("command"), QStringLiteral("scan")}, {QStringLiteral("task_root"), config.taskRoot}};
}

// The confirmation text of a migration, or nothing after a failed plan.
std::optional<QString> planMigration(const RuntimeConfig& config, const StorageLocations& locations,
                                     const QString& target, QWidget* owner)
{
    // The plan request sends the current data root, task root and unified flag; the answer's
    // result carries the file count and byte total used for the question.
    const QJsonObject answer = runStorageJob(
        config,
        {{QStringLiteral("command"), QStringLiteral("plan")},
         {QStringLiteral("locations"), QJsonObject{{QStringLiteral("data_root"), locations.dataRoot},
                                                   {QStringLiteral("task_root"), locations.tasksRoot},
                                                   {QStringLiteral("unified"), locations.unified}}}},
        owner);
    // Returning nothing here makes manageStorage stop before it asks any question or takes the
    // lock.
    if (!succeeded(answer)) {
        showWarning(owner, QStringLiteral("无法检查原数据"), errorText(answer));
        return std::nullopt;
    }
    const QJsonObject plan = answer.value(kResult).toObject();
    // The two arg() calls fill %1 and then %2. A plan without files or bytes reads as 0 files and
    // 0.00 GB.
    return QStringLiteral("预计复制 %1 个文件，%2 GB；目标需保留额外校验空间。\n\n")
               .arg(integer(plan.value(QStringLiteral("files"))))
               .arg(gigabytes(plan.value(QStringLiteral("bytes")).toDouble())) +
           QStringLiteral("将迁移设置、录音、训练音色、工程、成品与缓存到：\n") + target +
           QStringLiteral("\n\n校验成功后切换，原数据副本保留。外部素材与动态组件保持原位置。需要重启Quillora，是否继续？");
}

// The confirmation text of a cleanup, or nothing when there is nothing to do.
std::optional<QString> planCleanup(const RuntimeConfig& config, QWidget* owner)
{
    const QJsonObject answer = runStorageJob(config, scanRequest(config), owner);
    if (!succeeded(answer)) {
        showWarning(owner, QStringLiteral("无法核对清理范围"), errorText(answer));
        return std::nullopt;
    }
    // The entry count saturates, while the reclaimable bytes are summed as a double.
    qint64 count = 0;
    double size = 0;
    for (const QJsonValue& value : categories(answer)) {
        const QJsonObject category = value.toObject();
        count = saturatingSum(count, integer(category.value(QStringLiteral("entries"))));
        size += category.value(QStringLiteral("reclaimable")).toDouble();
    }
    // Only the entry count decides this: reclaimable bytes with zero entries still give the
    // "nothing to clean" message.
    if (count == 0) {
        showInformation(owner, QStringLiteral("异常缓存"),
                        QStringLiteral("没有发现可清理的异常缓存。有效分轨已满时，请通过歌单核对需要删除的歌曲资源。"));
        return std::nullopt;
    }
    return QStringLiteral("发现 %1 个异常缓存目录，共 %2 MB。仅清理失效/未完成缓存，已发布分轨、录音、音色和工程保留。"
                          "重启后执行，是否继续？")
        .arg(count)
        .arg(megabytes(size));
}

}  // namespace

// Every blocking reason is collected first and shown together in one box, joined with "；".
bool MainWindow::storageWorkAllowed()
{
    QStringList reasons = updateBlockers();
    if (m_updateService && m_updateService->active())
        reasons.append(QStringLiteral("应用更新尚未结束"));
    if (otherInstanceBlocksStorage())
        reasons.append(QStringLiteral("其他Quillora版本或实例仍在运行"));
    if (reasons.isEmpty())
        return true;
    showInformation(this, QStringLiteral("暂时无法处理"),
                    reasons.join(QStringLiteral("；")) + QStringLiteral("。完成后请重试。"));
    return false;
}

// "scan" only reads and ends at once. "migrate" and "cleanup" plan, confirm, lock, save and
// schedule, then close the window. Any other command passes the blocker check and then stops
// silently, because no question is produced for it.
void MainWindow::manageStorage(const QString& command, const QString& target)
{
    const StorageLocations locations = StorageLocations::load();
    const bool migrate = command == QLatin1String("migrate");
    const bool cleanup = command == QLatin1String("cleanup");

    if (command == QLatin1String("scan")) {
        // Only reads: allowed while tasks run.
        const QJsonObject answer = runStorageJob(m_config, scanRequest(m_config), this);
        if (succeeded(answer))
            showInformation(this, QStringLiteral("缓存占用"), cacheUsage(answer));
        else
            showWarning(this, QStringLiteral("缓存统计"), errorText(answer));
        return;
    }
    // Checked only after the scan branch, so a scan can still run while tasks or updates are
    // active.
    if (!storageWorkAllowed())
        return;

    std::optional<QString> question;
    if (migrate)
        question = planMigration(m_config, locations, target, this);
    else if (cleanup)
        question = planCleanup(m_config, this);
    if (!question)
        return;
    if (askQuestion(this, QStringLiteral("用户数据管理"), *question, QMessageBox::Yes | QMessageBox::Cancel,
                    QMessageBox::Cancel) != QMessageBox::Yes)
        return;

    // Locked from here on: no task can start while the open work is saved.
    setUpdatePreparing(true);
    storeWindowState();
    // Blockers are checked again after locking, because a task could have started while the
    // question was open. Any failure here releases the lock again before the warning is shown.
    if (!updateBlockers().isEmpty() || !m_studioPage->saveForUpdate() || !m_settings.save()) {
        setUpdatePreparing(false);
        showWarning(this, QStringLiteral("保存失败"), QStringLiteral("工程或设置未能保存，请处理后再重试。"));
        return;
    }

    QString error;
    // A failed schedule's error code goes through storageError for the warning text, and the lock
    // is released.
    const bool scheduled = migrate ? scheduleStorageMigration(locations, target, &error)
                                   : scheduleCacheCleanup(locations, &error);
    if (!scheduled) {
        setUpdatePreparing(false);
        showWarning(this, QStringLiteral("数据操作未安排"), storageError(error));
        return;
    }
    record(QStringLiteral("storage.maintenance_scheduled"), {{QStringLiteral("operation"), command}});
    // The start-up restarts the program once the event loop has ended.
    QCoreApplication::instance()->setProperty("storageRestart", true);
    // Set before close(), which is the last step. After a successful schedule nothing releases the
    // lock.
    m_handoffCloseApproved = true;
    close();  // stays locked: the next start carries out the request
}

}  // namespace quillora::desktop
