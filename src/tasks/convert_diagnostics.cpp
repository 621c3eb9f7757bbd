/*
 * Collects facts about a conversion run's Python runtime and merges them into the host's final
 * snapshot. convertDiagnostics runs before the host starts. It records whether the interpreter
 * belongs to studio or studio-cuda, which components and models exist, and whether the
 * environment's pyvenv.cfg names a home holding the base interpreter and runtime, plus the catalog
 * digests. updateDiagnosticStep keeps the step the host last reported. mergeConvertDiagnostics
 * finally fills gaps in the snapshot from this record, lets the host's own checks win, and adds
 * the exit code and crash flag.
 */
#include "tasks/convert_diagnostics.h"

#include "tasks/component_catalog.h"
#include "tasks/json_values.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace quillora::desktop {

namespace {

// A pyvenv.cfg over this cap counts as unreadable, and the home checks are then left out.
constexpr qint64 kVenvConfigLimit = 65536;

// Base interpreter and the versioned runtime beside it in the home folder.
#ifdef Q_OS_WIN
const QString kBasePython = QStringLiteral("python.exe");
// Looked up in the environment's home folder to show whether the base installation the virtual
// environment points at is still present.
const QString kBaseRuntime = QStringLiteral("python312.dll");
#else
const QString kBasePython = QStringLiteral("python3");
const QString kBaseRuntime = QStringLiteral("python3.12");
#endif

const QString kChecks = QStringLiteral("diagnostics");
const QString kStep = QStringLiteral("diagnostic_step");

// An empty path is false without touching the file system.
bool isFile(const QString& path)
{
    return !path.isEmpty() && QFileInfo(path).isFile();
}

// The digest of the first catalog entry with this id, when well formed.
QString catalogDigest(const QJsonArray& catalog, const QString& id)
{
    for (const QJsonValue& entry : catalog) {
        const QJsonObject object = entry.toObject();
        if (object.value(QStringLiteral("id")) != QJsonValue(id))
            continue;
        const QString digest = object.value(QStringLiteral("sha256")).toString();
        // Only the first entry with the id is used; a malformed digest there gives an empty result
        // instead of searching further.
        return detail::isLowerHexDigest(digest) ? digest : QString();
    }
    return {};
}

}  // namespace

QString venvHome(const QByteArray& venvConfig)
{
    // One line at a time, the first "home" line wins.
    const QString text = QString::fromUtf8(venvConfig);
    // Lines are split on '\n'; the first line pyvenvHomeValue accepts wins, and none gives an
    // empty home.
    for (const QStringView line : QStringView(text).split(u'\n')) {
        if (const std::optional<QString> home = pyvenvHomeValue(line))
            return *home;
    }
    return {};
}

QJsonObject convertDiagnostics(const RuntimeConfig& config, const QString& python)
{
    const QString cudaPython = componentPython(config, QStringLiteral("studio-cuda"));
    // CUDA is chosen only for an exact path match with an installed CUDA interpreter; an empty
    // `python` or a missing studio-cuda component gives "studio".
    const QString componentId =
        !python.isEmpty() && python == cudaPython ? QStringLiteral("studio-cuda") : QStringLiteral("studio");

    QJsonObject checks;
    checks[QStringLiteral("dynamic_components")] = !config.componentsCatalog.isEmpty();
    checks[QStringLiteral("python_entry_exists")] = isFile(python);
    checks[QStringLiteral("cpu_component_ready")] = isFile(componentPython(config, QStringLiteral("studio")));
    checks[QStringLiteral("cuda_component_ready")] = isFile(cudaPython);
    checks[QStringLiteral("models_ready")] = QFileInfo(modelDirectory(config) + QStringLiteral("/studio")).isDir();
    // Always false here; a host check with this key replaces it during the merge.
    checks[QStringLiteral("host_started")] = false;

    bool readable = false;
    QByteArray venvConfig;
    if (!python.isEmpty()) {
        // pyvenv.cfg is taken from one level above the interpreter's folder, e.g.
        // /x/.venv-studio/bin/python3 gives /x/.venv-studio/pyvenv.cfg.
        QFile file(QDir::cleanPath(QFileInfo(python).absolutePath() + QStringLiteral("/../pyvenv.cfg")));
        if (file.open(QIODevice::ReadOnly)) {
            venvConfig = file.read(kVenvConfigLimit + 1);
            // Reading one byte past the cap tells an exact-size file from an oversized one.
            readable = venvConfig.size() <= kVenvConfigLimit;
        }
    }
    checks[QStringLiteral("venv_config_readable")] = readable;
    // The three home checks are absent, not false, when the config could not be read.
    if (readable) {
        const QString home = venvHome(venvConfig);
        checks[QStringLiteral("venv_home_present")] = !home.isEmpty();
        checks[QStringLiteral("base_python_exists")] = !home.isEmpty() && isFile(QDir(home).filePath(kBasePython));
        checks[QStringLiteral("base_dll_exists")] = !home.isEmpty() && isFile(QDir(home).filePath(kBaseRuntime));
    }

    const QJsonArray catalog = componentCatalog(config);
    const QString componentDigest = catalogDigest(catalog, componentId);
    // Digest fields appear only with a valid catalog and a well-formed entry.
    if (!componentDigest.isEmpty())
        checks[QStringLiteral("component_sha256")] = componentDigest;
    const QString modelsDigest = catalogDigest(catalog, QStringLiteral("models"));
    if (!modelsDigest.isEmpty())
        checks[QStringLiteral("models_sha256")] = modelsDigest;

    QJsonObject diagnostics;
    diagnostics[QStringLiteral("component_id")] = componentId;
    // The starting step, replaced once the host reports its own.
    diagnostics[kStep] = QStringLiteral("runtime_selection");
    diagnostics[kChecks] = checks;
    return diagnostics;
}

void updateDiagnosticStep(QJsonObject& diagnostics, const QJsonObject& snapshot)
{
    // Removed first, so a snapshot without a step leaves no stale step behind.
    diagnostics.remove(kStep);
    if (snapshot.contains(kStep))
        diagnostics[kStep] = snapshot.value(kStep);
}

void mergeConvertDiagnostics(QJsonObject& snapshot, const QJsonObject& diagnostics, int exitCode, bool crashed)
{
    // At the top level the snapshot's own keys win; the record only fills missing keys.
    for (auto it = diagnostics.begin(); it != diagnostics.end(); ++it) {
        if (!snapshot.contains(it.key()))
            snapshot.insert(it.key(), it.value());
    }
    // Inside checks the order is reversed: local checks are the base and host checks with the same
    // key override them.
    QJsonObject checks = diagnostics.value(kChecks).toObject();
    const QJsonObject hostChecks = snapshot.value(kChecks).toObject();
    for (auto it = hostChecks.begin(); it != hostChecks.end(); ++it)
        checks.insert(it.key(), it.value());
    // Set last, so these two always reflect the finished process, whatever the host reported.
    checks[QStringLiteral("host_exit_code")] = exitCode;
    checks[QStringLiteral("host_crashed")] = crashed;
    snapshot[kChecks] = checks;
}

}  // namespace quillora::desktop
