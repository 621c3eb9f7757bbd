/*
 * Works out where per-user files live and how relative paths map into the active layout, from two
 * small JSON files in the application-local data folder. StorageLocations::load picks the unified
 * layout only when the storage state carries kUnifiedSchema and an absolute data_root; otherwise
 * every root is derived from the datadir pointer or from appData itself. storagePath moves legacy
 * cache prefixes under "cache" only when the root's own marker file says unified.
 * checkedStoragePath screens paths read from files with isSafeRelativePath before joining.
 * storageError turns host error codes into user text.
 */
#include "core/storage_locations.h"

#include "core/json_file.h"
#include "platform/instance_scan.h"
#include "platform/names.h"

#include <QDir>
#include <QJsonObject>
#include <QStandardPaths>

#include <array>
#include <utility>

namespace quillora::desktop {
namespace {

bool hasUnifiedMarker(const QString& root)
{
    // A missing or non-numeric "schema" reads as 0 and never equals kUnifiedSchema, so an absent
    // marker means no prefix rewriting.
    const QJsonObject marker = readJsonObject(root + u'/' + kUserDataMarkerName);
    return marker.value(QStringLiteral("schema")).toInt(0) == kUnifiedSchema;
}

struct PrefixMove {
    QString legacy;
    QString unified;
};

// Each legacy prefix matches only as whole leading path components (see storagePath).
// "studio/separation" cannot be caught by the "separation" entry, because a match must start at
// the first character.
const std::array<PrefixMove, 5>& prefixMoves()
{
    static const std::array<PrefixMove, 5> moves{{
        {QStringLiteral("separation"), QStringLiteral("cache/separation")},
        {QStringLiteral("studio/separation"), QStringLiteral("cache/studio-separation")},
        {QStringLiteral("edit/analysis"), QStringLiteral("cache/analysis")},
        {QStringLiteral("edit/preview"), QStringLiteral("cache/editor-preview")},
        {QStringLiteral("lyrics"), QStringLiteral("cache/lyrics")},
    }};
    return moves;
}

}  // namespace

QString appDataFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
}

StorageLocations StorageLocations::load()
{
    StorageLocations l;
    l.appData = appDataFolder();
    const QJsonObject state = readJsonObject(l.appData + u'/' + kStorageStateFileName);
    const QJsonObject pointer = readJsonObject(l.appData + u'/' + kDataDirFileName);

    // A blank or whitespace-only "dataRoot" falls back to appData.
    QString legacyBase = pointer.value(QStringLiteral("dataRoot")).toString().trimmed();
    if (legacyBase.isEmpty())
        legacyBase = l.appData;

    const QString stateRoot = state.value(QStringLiteral("data_root")).toString();
    // Both conditions are required. For example, schema 2 with data_root "data" (relative) still
    // loads the legacy layout.
    l.unified = state.value(QStringLiteral("schema")).toInt(0) == kUnifiedSchema && QDir::isAbsolutePath(stateRoot);
    l.dataRoot = l.unified ? stateRoot : legacyBase;
    // In the unified layout tasks sit directly in the data root. In the legacy layout they stay
    // under appData/tasks even when datadir.json points elsewhere.
    l.tasksRoot = l.unified ? l.dataRoot : l.appData + QStringLiteral("/tasks");
    // The unified component_root is taken as written and may be empty or relative;
    // validateActiveStorage refuses to start on a non-absolute one.
    l.componentRoot = l.unified ? state.value(QStringLiteral("component_root")).toString()
                                : legacyBase + QStringLiteral("/components");

    // A relative high-notes root would resolve against the working folder:
    // treat it as unusable and keep the legacy default.
    const QString legacyHighNotes = l.appData + QStringLiteral("/tasks/studio/components");
    const QString stateHighNotes = state.value(QStringLiteral("high_notes_root")).toString();
    // In the legacy layout tasksRoot is appData/tasks, so this yields the same folder as
    // legacyHighNotes.
    if (!l.unified)
        l.highNotesRoot = l.tasksRoot + QStringLiteral("/studio/components");
    else
        l.highNotesRoot = QDir::isAbsolutePath(stateHighNotes) ? stateHighNotes : legacyHighNotes;
    return l;
}

QString storagePath(const QString& root, const QString& relative)
{
    const QDir base(root);
    if (!hasUnifiedMarker(root))
        return base.filePath(relative);
    // Example: "edit/preview/a.wav" becomes "cache/editor-preview/a.wav", while "lyricsX/a" is
    // left alone because the character after the prefix is not '/'.
    for (const PrefixMove& move : prefixMoves()) {
        if (!relative.startsWith(move.legacy))
            continue;
        const qsizetype n = move.legacy.size();
        // relative.mid(n) keeps its leading slash, so "lyrics/x" maps to "cache/lyrics/x" and a
        // bare "lyrics" maps to "cache/lyrics".
        if (relative.size() == n || relative.at(n) == QLatin1Char('/'))
            return base.filePath(move.unified + relative.mid(n));
    }
    return base.filePath(relative);
}

bool isSafeRelativePath(const QString& relative)
{
    // A leading backslash is refused outright, so a rooted Windows-style path never gets through
    // as relative.
    if (relative.isEmpty() || QDir::isAbsolutePath(relative) || relative.startsWith(QLatin1Char('\\')))
        return false;
    // Backslashes count as separators too, so a Windows-written path cannot
    // hide a ".." part.
    bool namesSomething = false;
    QString normalised = relative;
    normalised.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // Empty and "." parts from doubled or trailing slashes are skipped. So "a//./b" passes, "."
    // and "./" fail because they name only the root, and "a\..\b" fails on its ".." part.
    const QStringList parts = normalised.split(QLatin1Char('/'));
    for (const QString& part : parts) {
        if (part == QLatin1String(".."))
            return false;
        if (!part.isEmpty() && part != QLatin1String("."))
            namesSomething = true;
    }
    return namesSomething;
}

QString checkedStoragePath(const QString& root, const QString& relative)
{
    return isSafeRelativePath(relative) ? storagePath(root, relative) : QString();
}

bool otherStorageInstance()
{
    return platform::otherInstanceMayBeRunning(QString::fromLatin1(platform::kExecutableName));
}

QString storageError(const QString& code)
{
    // The first match wins, and the two target codes share one text.
    static const std::array<std::pair<QString, QString>, 9> texts{{
        {QStringLiteral("STORAGE_TARGET_NOT_EMPTY"), QStringLiteral("目标目录已有其他数据，请选择空目录。")},
        {QStringLiteral("STORAGE_TARGET_CONFLICT"), QStringLiteral("目标目录已有其他数据，请选择空目录。")},
        {QStringLiteral("STORAGE_OVERLAP"), QStringLiteral("目标与原目录或组件目录重叠，请选择独立目录。")},
        {QStringLiteral("STORAGE_DISK_SPACE"),
         QStringLiteral("目标磁盘空间不足；原数据保持可用，请腾出空间后重试。")},
        {QStringLiteral("STORAGE_LINK"),
         QStringLiteral("数据中存在符号链接或目录联接，已停止以避免越界；请检查目录。")},
        {QStringLiteral("STORAGE_SOURCE_UNAVAILABLE"),
         QStringLiteral("原数据目录不可用，请重新连接磁盘或恢复原目录后重试。")},
        {QStringLiteral("STORAGE_SOURCE_SET_CHANGED"),
         QStringLiteral("上次复制后原目录文件清单已变化，请选择另一个空目录重新迁移；原数据保持可用。")},
        {QStringLiteral("STORAGE_SOURCE_CHANGED"),
         QStringLiteral("复制期间原文件发生变化，请关闭其他Quillora版本和占用程序后重试。")},
        {QStringLiteral("CANCELLED"), QStringLiteral("操作已取消，原数据保持可用；可在设置中重试未完成迁移。")},
    }};
    for (const auto& [known, text] : texts) {
        if (code == known)
            return text;
    }
    // Any other code, such as "STORAGE_HOST_FAILED" or an empty one, gets the generic text with
    // the code appended in full-width parentheses.
    return QStringLiteral("操作未完成，原数据入口保留；请检查目录权限、可用空间与文件占用后重试。（") + code +
           QStringLiteral("）");
}

}  // namespace quillora::desktop
