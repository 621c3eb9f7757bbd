#pragma once

// Project folders for every test that runs task hosts: the fake host
// (tests/tasks/hosts/fake_host.py, whose header lists the scenario keys)
// under every host script name, component interpreters linked to the system
// Python, helpers that lay out a component catalog, installed components and
// high-note assets, and access to the fake's scenario file and records.

#include "platform/names.h"
#include "tasks/component_catalog.h"
#include "tasks/task_kind.h"
#include "core/runtime_config.h"
#include "core/storage_locations.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace quillora::test {

inline QString systemPython()
{
    if (QFileInfo(QStringLiteral("/usr/bin/python3")).isFile())
        return QStringLiteral("/usr/bin/python3");
    return QStandardPaths::findExecutable(QStringLiteral("python3"));
}

inline bool writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

inline bool writeJson(const QString& path, const QJsonObject& object)
{
    return writeFile(path, QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// A link to the system Python at `path`.
inline bool linkPython(const QString& path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    return QFile::link(systemPython(), path);
}

inline QString sha256Text(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// A digest made from `seed`, for catalog entries.
inline QString digestOf(const QString& seed)
{
    return sha256Text(seed.toUtf8());
}

struct TaskProject {
    QTemporaryDir dir;
    desktop::RuntimeConfig config;

    // A full package (no catalog): every host script is the fake host and
    // the separation, analysis and studio environments have an interpreter.
    TaskProject() : TaskProject(QString()) {}

    // The same laid out in an existing project root (its other tools stay);
    // an empty root: a folder of this project.
    explicit TaskProject(const QString& projectRoot)
    {
        const QString root = projectRoot.isEmpty() ? dir.filePath(QStringLiteral("project")) : projectRoot;
        const QString fake = QStringLiteral(QUILLORA_SOURCE_DIR "/tests/tasks/hosts/fake_host.py");
        QDir().mkpath(root + QStringLiteral("/tools"));
        for (const char* script : {"desktop_task_host.py", "separation_host.py", "studio_host.py", "analysis_host.py",
                                   "download_host.py", "component_host.py", "experiment_host.py"})
            QFile::copy(fake, root + QStringLiteral("/tools/") + QLatin1String(script));
        for (const char* id : {"separation", "analysis", "studio"})
            linkPython(venvPython(root, QLatin1String(id)));
        QDir().mkpath(root + QStringLiteral("/models/studio"));
        config.projectRoot = root;
        config.python = systemPython();
        config.taskRoot = dir.filePath(QStringLiteral("tasks"));
        config.highNotesRoot = dir.filePath(QStringLiteral("high-notes-root"));
    }

    QString path(const QString& relative) const { return dir.filePath(relative); }

    // Where the fake host reads its scenario file and writes its records.
    QString recordsFolder() const { return config.projectRoot + QStringLiteral("/tools"); }

    // The scenario of every later run of `command` ("convert", "scan", ...):
    // an object, or an array used one per run (the last one repeats). An
    // undefined value removes it.
    void setScenario(const QString& command, const QJsonValue& scenario) const
    {
        const QString file = recordsFolder() + QStringLiteral("/fake_host.json");
        QJsonObject table = readObject(file);
        if (scenario.isUndefined())
            table.remove(command);
        else
            table[command] = scenario;
        writeJson(file, table);
    }

    // The request records of the runs so far (of one command when given):
    // objects with "request", "raw", "run", "argv", "cwd", "pid" and "env".
    QList<QJsonObject> requestRecords(const QString& command = QString()) const
    {
        QList<QJsonObject> records;
        for (const QJsonObject& record : readLines(QStringLiteral("fake_requests.jsonl"))) {
            const QJsonObject request = record.value(QStringLiteral("request")).toObject();
            if (command.isEmpty() || request.value(QStringLiteral("command")).toString() == command)
                records.append(record);
        }
        return records;
    }

    // The requests alone, in order.
    QList<QJsonObject> requests(const QString& command = QString()) const
    {
        QList<QJsonObject> result;
        for (const QJsonObject& record : requestRecords(command))
            result.append(record.value(QStringLiteral("request")).toObject());
        return result;
    }

    // The cancel lines the fake received: objects with "command", "task_id".
    QList<QJsonObject> cancelLines() const { return readLines(QStringLiteral("fake_cancels.jsonl")); }

    // A run whose scenario names the gate `name` waits until it is opened.
    QString gatePath(const QString& name) const { return recordsFolder() + QLatin1Char('/') + name; }
    bool openGate(const QString& name) const { return writeFile(gatePath(name), "open"); }

    // Makes `kind` available or not without touching other kinds where it
    // can: Download, Inspect, Separate, Analyze, ComponentInstall and
    // Experiment have hosts of their own; Train, Convert, Scan and HighNotes
    // share the studio host and switch together. Available HighNotes also
    // installs high-note assets and Experiment its model files.
    void setAvailable(desktop::TaskKind kind, bool available) const
    {
        const QString script = desktop::taskHostScript(config, kind);
        if (!available) {
            QFile::remove(script);
            return;
        }
        if (!QFileInfo::exists(script))
            QFile::copy(QStringLiteral(QUILLORA_SOURCE_DIR "/tests/tasks/hosts/fake_host.py"), script);
        if (kind == desktop::TaskKind::Experiment) {
            writeFile(desktop::modelDirectory(config) + QStringLiteral("/separation/htdemucs.th"), "model");
            writeFile(config.projectRoot + QStringLiteral("/models/high-notes/model-svc.pt"), "model");
        }
        if (kind == desktop::TaskKind::HighNotes && !desktop::highNotesReady(config))
            installHighNotes({{QStringLiteral("model-svc.pt"), QByteArray("model")}});
    }

    // Catalog mode with entries for every component id, each with the digest
    // digestOf(id); nothing is installed yet.
    void useStandardCatalog()
    {
        QJsonArray components;
        for (const QString& id : desktop::componentIds())
            components.append(QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("sha256"), digestOf(id)}});
        useCatalog(components);
    }

    // Installs a component of the standard catalog.
    QString installComponent(const QString& id) const { return installComponent(id, digestOf(id)); }

    static QString venvPython(const QString& folder, const QString& id)
    {
        return platform::pythonInterpreter(folder + QStringLiteral("/.venv-") + id);
    }

    // Switches to catalog mode with these catalog entries.
    void useCatalog(const QJsonArray& components)
    {
        config.componentsCatalog = config.projectRoot + QStringLiteral("/requirements/components.json");
        config.componentRoot = dir.filePath(QStringLiteral("components"));
        writeJson(config.componentsCatalog, QJsonObject{{QStringLiteral("schema"), 1},
                                                        {QStringLiteral("platform"), desktop::kCatalogPlatform},
                                                        {QStringLiteral("python"), QStringLiteral("3.12")},
                                                        {QStringLiteral("components"), components}});
    }

    // Installs a catalog component completely: ready.json plus its interpreter
    // or, for "models", the models/studio folder. Returns the install folder.
    QString installComponent(const QString& id, const QString& digest) const
    {
        const QString folder = config.componentRoot + QLatin1Char('/') + id + QLatin1Char('/') + digest;
        writeJson(folder + QStringLiteral("/ready.json"), QJsonObject{{QStringLiteral("schema"), 1},
                                                                      {QStringLiteral("id"), id},
                                                                      {QStringLiteral("sha256"), digest}});
        if (id == QLatin1String("models"))
            QDir().mkpath(folder + QStringLiteral("/models/studio"));
        else
            linkPython(venvPython(folder, id));
        return folder;
    }

    // Installs the high-note assets `files` (relative path -> content) with a
    // manifest and a matching ready.json.
    void installHighNotes(const QList<QPair<QString, QByteArray>>& files) const
    {
        QJsonArray assets;
        const QString folder = desktop::highNotesDirectory(config);
        for (const auto& [relative, content] : files) {
            writeFile(folder + QLatin1Char('/') + relative, content);
            assets.append(QJsonObject{{QStringLiteral("path"), relative},
                                      {QStringLiteral("bytes"), static_cast<qint64>(content.size())}});
        }
        const QByteArray manifest = QJsonDocument(QJsonObject{{QStringLiteral("assets"), assets}}).toJson();
        writeFile(config.projectRoot + QStringLiteral("/requirements/high-notes-assets.json"), manifest);
        writeJson(folder + QStringLiteral("/ready.json"),
                  QJsonObject{{QStringLiteral("schema"), 1},
                              {QStringLiteral("id"), QStringLiteral("high-notes")},
                              {QStringLiteral("version"), QStringLiteral("soulx-svc-v1")},
                              {QStringLiteral("manifest_sha256"), sha256Text(manifest)}});
    }

    static QJsonObject readObject(const QString& path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QJsonDocument::fromJson(file.readAll()).object();
    }

private:
    QList<QJsonObject> readLines(const QString& name) const
    {
        QList<QJsonObject> lines;
        QFile file(recordsFolder() + QLatin1Char('/') + name);
        if (!file.open(QIODevice::ReadOnly))
            return lines;
        for (const QByteArray& line : file.readAll().split('\n')) {
            if (!line.trimmed().isEmpty())
                lines.append(QJsonDocument::fromJson(line).object());
        }
        return lines;
    }
};

}  // namespace quillora::test
