/*
 * Builds the RuntimeConfig from local-runtime.json beside the executable and falls back to a
 * bundled "runtime" folder when the stored paths give no usable runtime. It then adds the per-user
 * storage paths and the service settings. Adopting the bundled folder first points the "home" line
 * of each listed virtual environment's pyvenv.cfg at the bundled interpreter's folder. It then
 * writes both paths back into local-runtime.json, keeping the other stored keys. The pyvenv
 * helpers read at most kPyvenvConfigLimit bytes and rewrite through writeFileAtomic.
 */
#include "core/runtime_config.h"

#include "core/json_file.h"
#include "core/storage_locations.h"
#include "platform/names.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QRegularExpression>

namespace quillora::desktop {
namespace {

const QString kLocalRuntimeName = QStringLiteral("local-runtime.json");
const QString kTaskHostScript = QStringLiteral("tools/desktop_task_host.py");

// Empty and absolute paths pass through unchanged; a relative one is resolved against `dir`, e.g.
// "py/python" in "/opt/app" becomes "/opt/app/py/python".
QString absoluteIn(const QString& dir, const QString& path)
{
    if (path.isEmpty() || !QDir::isRelativePath(path))
        return path;
    return QDir(dir).absoluteFilePath(path);
}

void adoptRuntimeFolder(RuntimeConfig& config, const QString& dir)
{
    const QString runtime = QDir(dir).filePath(QStringLiteral("runtime"));
    const QString interpreter = platform::pythonInterpreter(QDir(runtime).filePath(QStringLiteral("python")));
    const QString interpreterFolder = QFileInfo(interpreter).absolutePath();
    // Each venv rewrite runs before the candidate is checked, and a false result (for example no
    // such pyvenv.cfg) is not acted on.
    for (const char* venv : {".venv-separation", ".venv-studio", ".venv-analysis", ".venv-studio-cuda"})
        rewritePyvenvHome(runtime + u'/' + QLatin1String(venv) + QStringLiteral("/pyvenv.cfg"), interpreterFolder);

    RuntimeConfig candidate;
    candidate.projectRoot = runtime;
    candidate.python = interpreter;
    // Cleared up front, so on any failure below the config ends with both paths empty rather than
    // the stale stored ones.
    config.projectRoot.clear();
    config.python.clear();
    if (!candidate.valid())
        return;
    const QString localRuntime = QDir(dir).filePath(kLocalRuntimeName);
    // An absent or unreadable file gives an empty object, so the write creates a file holding just
    // the two paths.
    QJsonObject stored = readJsonObject(localRuntime, kLocalRuntimeLimit);
    stored.insert(QStringLiteral("project_root"), QFileInfo(runtime).absoluteFilePath());
    stored.insert(QStringLiteral("python"), QFileInfo(interpreter).absoluteFilePath());
    // The config takes the adopted paths only when they were saved, so a later start reads the
    // same paths from the file.
    if (!writeJsonObject(localRuntime, stored))
        return;
    config.projectRoot = candidate.projectRoot;
    config.python = candidate.python;
}

}  // namespace

std::optional<QString> pyvenvHomeValue(QStringView line)
{
    const qsizetype equals = line.indexOf(u'=');
    // first(equals) is the text before the first "=": " Home = /usr/bin" gives "/usr/bin", while
    // "homes = x" or a line without "=" gives nothing.
    if (equals < 0 || line.first(equals).trimmed().compare(QLatin1String("home"), Qt::CaseInsensitive) != 0)
        return std::nullopt;
    return line.sliced(equals + 1).trimmed().toString();
}

bool rewritePyvenvHome(const QString& configPath, const QString& interpreterFolder)
{
    QFile file(configPath);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // Reads one byte past the limit, so a file larger than the limit is recognised and left alone.
    const QByteArray bytes = file.read(kPyvenvConfigLimit + 1);
    file.close();
    if (bytes.size() > kPyvenvConfigLimit)
        return false;

    static const QRegularExpression lineEnd(QStringLiteral("\\r?\\n"));
    const QString replacement = QStringLiteral("home = ") + QDir::fromNativeSeparators(interpreterFolder);
    // Splits on LF or CRLF; the join below writes LF line ends throughout.
    QStringList lines = QString::fromUtf8(bytes).split(lineEnd);
    bool matched = false;
    for (QString& line : lines) {
        if (pyvenvHomeValue(line)) {
            line = replacement;
            matched = true;
        }
    }
    if (!matched)
        lines.append(replacement);
    return writeFileAtomic(configPath, lines.join(u'\n').toUtf8());
}

RuntimeConfig RuntimeConfig::load()
{
    return loadFromDir(QCoreApplication::applicationDirPath());
}

RuntimeConfig RuntimeConfig::loadFromDir(const QString& dir)
{
    RuntimeConfig config;
    const QJsonObject stored = readJsonObject(QDir(dir).filePath(kLocalRuntimeName), kLocalRuntimeLimit);
    config.projectRoot = absoluteIn(dir, stored.value(QStringLiteral("project_root")).toString());
    config.python = absoluteIn(dir, stored.value(QStringLiteral("python")).toString());

    // The fallback runs only when the stored paths fail valid() and the bundled folder really
    // holds the task host script.
    if (!config.valid() && QFileInfo::exists(QDir(dir).filePath(QStringLiteral("runtime/") + kTaskHostScript)))
        adoptRuntimeFolder(config, dir);

    const StorageLocations locations = StorageLocations::load();
    config.taskRoot = locations.tasksRoot;
    config.highNotesRoot = locations.highNotesRoot;

    config.supportServer = QUrl(QString::fromLatin1(kDefaultSupportServer));
    config.supportPin = QString::fromLatin1(kDefaultSupportPin);
    config.announcementServer = config.supportServer;
    config.announcementPin = config.supportPin;
    // Unified storage keeps the seen-announcements file under the data root; otherwise it goes
    // under the app data folder.
    const QString seenRoot = locations.unified ? locations.dataRoot : locations.appData;
    config.announcementsSeenPath = seenRoot + QStringLiteral("/announcements_seen.json");

    const QString announcementKey = QStringLiteral("announcement_server");
    // A present key with a non-string value, including null, gives an empty QUrl; an absent key
    // keeps the support server.
    if (stored.contains(announcementKey)) {
        const QJsonValue value = stored.value(announcementKey);
        config.announcementServer = value.isString() ? QUrl(value.toString(), QUrl::TolerantMode) : QUrl();
    }

    const QString catalog = QDir(config.projectRoot).filePath(QStringLiteral("requirements/components.json"));
    // The isEmpty test matters because QDir("") is the working folder, which would make the
    // catalog path relative.
    if (!config.projectRoot.isEmpty() && QFileInfo::exists(catalog)) {
        config.componentsCatalog = catalog;
        config.componentRoot = locations.componentRoot;
    }
    return config;
}

bool RuntimeConfig::valid() const
{
    // An empty project root would make the script path relative to the
    // working folder.
    return !projectRoot.isEmpty() && QFileInfo(python).isFile() &&
           QFileInfo(QDir(projectRoot).filePath(kTaskHostScript)).isFile();
}

}  // namespace quillora::desktop
