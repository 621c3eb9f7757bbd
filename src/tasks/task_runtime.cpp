/*
 * Maps a task-relative path to an absolute path under a tasks root. When the root's marker file
 * has schema 2, five legacy folders are redirected into "cache/"; any other marker keeps the path
 * as given. It only reads the marker and creates nothing.
 */
#include "tasks/task_runtime.h"

#include "core/json_file.h"

#include <QDir>

#include <array>
#include <utility>

namespace quillora::desktop {

QString taskStoragePath(const QString& root, const QString& relative)
{
    const QJsonObject marker = readJsonObject(root + QStringLiteral("/.quillora-user-data.json"));
    // A marker without an integer "schema" of 2 reads as 0 here, so the path stays unchanged under
    // the root.
    if (marker.value(QStringLiteral("schema")).toInt(0) != 2)
        return QDir(root).filePath(relative);
    static const std::array<std::pair<QString, QString>, 5> kCacheFolders{{
        {QStringLiteral("separation"), QStringLiteral("cache/separation")},
        {QStringLiteral("studio/separation"), QStringLiteral("cache/studio-separation")},
        {QStringLiteral("edit/analysis"), QStringLiteral("cache/analysis")},
        {QStringLiteral("edit/preview"), QStringLiteral("cache/editor-preview")},
        {QStringLiteral("lyrics"), QStringLiteral("cache/lyrics")},
    }};
    for (const auto& [legacy, unified] : kCacheFolders) {
        // Only whole leading components match: "lyrics" and "lyrics/a.json" map, "lyricsx" does
        // not. For example, "edit/preview/a.wav" becomes "cache/editor-preview/a.wav".
        if (relative == legacy || relative.startsWith(legacy + QLatin1Char('/')))
            return QDir(root).filePath(unified + relative.mid(legacy.size()));
    }
    return QDir(root).filePath(relative);
}

}  // namespace quillora::desktop
