/*
 * Works out from a RuntimeConfig where the Python components, their interpreters, the models and
 * the high-note assets live. componentCatalog accepts a catalog file only if its schema, platform
 * and Python version all match. componentDirectory finds a component's digest in that catalog,
 * builds <root>/<id>/<digest> and accepts the folder only when its ready.json agrees and its
 * interpreter or models folder exists. componentPython and modelDirectory build on
 * componentDirectory, and fall back to the project root when no catalog is configured.
 * highNotesReady checks a marker against the SHA-256 of the project manifest and the size of each
 * listed asset, re-reading the files on every call.
 */
#include "tasks/component_catalog.h"

#include "core/json_file.h"
#include "platform/names.h"
#include "tasks/json_values.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>

#include <cmath>
#include <optional>

namespace quillora::desktop {

#ifdef Q_OS_WIN
// Chosen at compile time; a catalog naming any other platform is ignored as a whole.
const QString kCatalogPlatform = QStringLiteral("windows-x86_64");
#else
const QString kCatalogPlatform = QStringLiteral("linux-x86_64");
#endif

namespace {

// Byte caps for the catalog, ready markers and the high-note manifest; a file over its cap counts
// as unreadable.
constexpr qint64 kCatalogLimit = 1048576;
constexpr qint64 kMarkerLimit = 4096;
constexpr qint64 kManifestLimit = 65536;

const QString kHighNotesId = QStringLiteral("high-notes");
const QString kHighNotesVersion = QStringLiteral("soulx-svc-v1");

// The whole file, or nothing when it cannot be opened or exceeds `limit`.
std::optional<QByteArray> readSmallFile(const QString& path, qint64 limit)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Reading one byte past the cap tells a file of exactly `limit` bytes from a longer one: with
    // limit 4096, a 5000-byte file returns 4097 bytes and is rejected. An empty file gives an
    // empty array, not nullopt.
    QByteArray bytes = file.read(limit + 1);
    if (bytes.size() > limit)
        return std::nullopt;
    return bytes;
}

// The environment folder carries the component id, e.g. ".venv-studio" for id "studio".
QString venvPython(const QString& folder, const QString& id)
{
    return platform::pythonInterpreter(QDir(folder).filePath(QStringLiteral(".venv-") + id));
}

}  // namespace

const QStringList& componentIds()
{
    static const QStringList ids{QStringLiteral("separation"), QStringLiteral("analysis"), QStringLiteral("studio"),
                                 QStringLiteral("studio-cuda"), QStringLiteral("models")};
    return ids;
}

QJsonArray componentCatalog(const RuntimeConfig& config)
{
    // No catalog path means the full package; callers read an empty array as "no components".
    if (config.componentsCatalog.isEmpty())
        return {};
    const QJsonObject catalog = readJsonObject(config.componentsCatalog, kCatalogLimit);
    // All three fields must match exactly, otherwise nothing from the catalog is used; a valid
    // catalog without "components" still gives an empty array.
    if (!detail::isJsonNumber(catalog.value(QStringLiteral("schema")), 1)
        || catalog.value(QStringLiteral("platform")) != QJsonValue(kCatalogPlatform)
        || catalog.value(QStringLiteral("python")) != QJsonValue(QStringLiteral("3.12")))
        return {};
    return catalog.value(QStringLiteral("components")).toArray();
}

QString componentDirectory(const RuntimeConfig& config, const QString& id)
{
    // Unknown ids and a missing root are refused before any file is read.
    if (!componentIds().contains(id) || config.componentRoot.isEmpty())
        return {};
    QString digest;
    bool found = false;
    // The first entry with a matching id wins; later duplicates are never looked at.
    for (const QJsonValue& entry : componentCatalog(config)) {
        const QJsonObject object = entry.toObject();
        if (object.value(QStringLiteral("id")) == QJsonValue(id)) {
            digest = object.value(QStringLiteral("sha256")).toString();
            found = true;
            break;
        }
    }
    // The digest becomes a folder name, so it must pass isLowerHexDigest before the path is built.
    if (!found || !detail::isLowerHexDigest(digest))
        return {};
    const QString folder = QDir(config.componentRoot).filePath(id + QLatin1Char('/') + digest);
    // The marker must repeat the same id and digest, so a folder installed for another catalog
    // entry does not count as ready.
    const QJsonObject ready = readJsonObject(folder + QStringLiteral("/ready.json"), kMarkerLimit);
    if (!detail::isJsonNumber(ready.value(QStringLiteral("schema")), 1)
        || ready.value(QStringLiteral("id")) != QJsonValue(id)
        || ready.value(QStringLiteral("sha256")) != QJsonValue(digest))
        return {};
    // The models component is proven by its models/studio folder; every other component by its
    // environment's interpreter.
    const QString present = id == QLatin1String("models") ? folder + QStringLiteral("/models/studio")
                                                          : venvPython(folder, id);
    if (!QFileInfo::exists(present))
        return {};
    return folder;
}

QString componentPython(const RuntimeConfig& config, const QString& id)
{
    // Without a catalog the interpreter sits under the project root and its existence is not
    // checked.
    if (config.componentsCatalog.isEmpty())
        return venvPython(config.projectRoot, id);
    const QString folder = componentDirectory(config, id);
    if (folder.isEmpty())
        return {};
#ifdef Q_OS_WIN
    // Windows callers get the extended-length form, so long install paths still resolve.
    return windowsExtendedPath(venvPython(folder, id));
#else
    return venvPython(folder, id);
#endif
}

QString modelDirectory(const RuntimeConfig& config)
{
    if (config.componentsCatalog.isEmpty())
        return config.projectRoot + QStringLiteral("/models");
    const QString models = componentDirectory(config, QStringLiteral("models"));
    // A missing models component still yields a non-empty path, under an "unavailable" folder that
    // is not one of the component ids.
    if (models.isEmpty())
        return config.componentRoot + QStringLiteral("/unavailable/models");
    return models + QStringLiteral("/models");
}

QString highNotesStore(const RuntimeConfig& config)
{
    // Order of precedence: the component root, then the configured high-note root, then a folder
    // under the task root.
    if (!config.componentRoot.isEmpty())
        return config.componentRoot;
    if (!config.highNotesRoot.isEmpty())
        return config.highNotesRoot;
    return config.taskRoot + QStringLiteral("/studio/components");
}

QString highNotesDirectory(const RuntimeConfig& config)
{
    return highNotesStore(config) + QLatin1Char('/') + kHighNotesId + QLatin1Char('/') + kHighNotesVersion;
}

bool highNotesReady(const RuntimeConfig& config)
{
    const QString folder = highNotesDirectory(config);
    const auto marker = readSmallFile(folder + QStringLiteral("/ready.json"), kMarkerLimit);
    const auto manifest =
        readSmallFile(config.projectRoot + QStringLiteral("/requirements/high-notes-assets.json"), kManifestLimit);
    // A missing or oversized marker or manifest means not ready.
    if (!marker || !manifest)
        return false;
    const QJsonObject ready = QJsonDocument::fromJson(*marker).object();
    if (!detail::isJsonNumber(ready.value(QStringLiteral("schema")), 1)
        || ready.value(QStringLiteral("id")) != QJsonValue(kHighNotesId)
        || ready.value(QStringLiteral("version")) != QJsonValue(kHighNotesVersion))
        return false;
    // Hex of the SHA-256 of the raw manifest bytes; any byte changed in the manifest invalidates
    // the marker.
    const QString digest =
        QString::fromLatin1(QCryptographicHash::hash(*manifest, QCryptographicHash::Sha256).toHex());
    if (ready.value(QStringLiteral("manifest_sha256")) != QJsonValue(digest))
        return false;
    // A manifest that is not an object or lists no assets leaves the loop empty, so a matching
    // marker alone makes the result true.
    const QJsonArray assets = QJsonDocument::fromJson(*manifest).object().value(QStringLiteral("assets")).toArray();
    for (const QJsonValue& value : assets) {
        const QJsonObject asset = value.toObject();
        const QFileInfo file(folder + QLatin1Char('/') + asset.value(QStringLiteral("path")).toString());
        // The size is truncated toward zero and compared as a double; a missing "bytes" value
        // reads as 0.
        const double bytes = std::trunc(asset.value(QStringLiteral("bytes")).toDouble());
        // A symbolic link is rejected even when its target has the right size.
        if (file.isSymLink() || !file.isFile() || static_cast<double>(file.size()) != bytes)
            return false;
    }
    return true;
}

// Example: "C:/a/b" becomes "\\?\C:\a\b", and "//srv/share/x" becomes "\\?\UNC\srv\share\x".
QString windowsExtendedPath(const QString& path)
{
    QString nativePath = path;
    nativePath.replace(QLatin1Char('/'), QLatin1Char('\\'));
    if (nativePath.startsWith(QStringLiteral("\\\\?\\")))
        return nativePath;
    if (nativePath.startsWith(QStringLiteral("\\\\")))
        return QStringLiteral("\\\\?\\UNC\\") + nativePath.mid(2);
    return QStringLiteral("\\\\?\\") + nativePath;
}

}  // namespace quillora::desktop
