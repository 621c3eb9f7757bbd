#pragma once

// The fake storage host (hosts/storage_host.py) installed in a temporary
// runtime folder, with the plan that tells it what to do, and a driver for the
// progress dialog while a job runs.

#include "core/runtime_config.h"
#include "core/storage_jobs.h"
#include "support/fixture_files.h"
#include "support/process_liveness.h"
#include "support/process_runner.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProgressDialog>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>

namespace quillora::test {

// A real interpreter, not a launcher script, so the host's pid is the
// interpreter's own: the system one when present, else whatever "python3"
// runs.
inline QString pythonInterpreter()
{
    static const QString path = [] {
        const QString system = QStringLiteral("/usr/bin/python3");
        if (QFileInfo(system).isExecutable())
            return system;
        const ProcessResult r =
            runProcess(QStringLiteral("python3"), {QStringLiteral("-c"), QStringLiteral("import sys; print(sys.executable)")});
        return r.finished && r.exitCode == 0 ? QString::fromLocal8Bit(r.out).trimmed() : QString();
    }();
    return path;
}

class FakeStorageHost {
public:
    static constexpr const char* kPlanVariable = "QUILLORA_FAKE_STORAGE_PLAN";

    FakeStorageHost()
    {
        const QByteArray script = readFile(QStringLiteral(QUILLORA_SOURCE_DIR "/tests/core/hosts/storage_host.py"));
        m_valid = m_dir.isValid() && !script.isEmpty() && !pythonInterpreter().isEmpty() &&
                  writeFile(projectRoot() + QStringLiteral("/tools/storage_host.py"), script);
        qputenv(kPlanVariable, QFile::encodeName(path(QStringLiteral("plan.json"))));
        setPlan({});
    }
    ~FakeStorageHost() { qunsetenv(kPlanVariable); }
    FakeStorageHost(const FakeStorageHost&) = delete;
    FakeStorageHost& operator=(const FakeStorageHost&) = delete;

    bool isValid() const { return m_valid; }
    QString projectRoot() const { return path(QStringLiteral("runtime")); }
    QString path(const QString& name) const { return m_dir.filePath(name); }

    desktop::RuntimeConfig config() const
    {
        desktop::RuntimeConfig c;
        c.projectRoot = projectRoot();
        c.python = pythonInterpreter();
        return c;
    }

    // `steps`: command name -> array of steps (see the host's description).
    bool setPlan(const QJsonObject& steps)
    {
        QJsonObject plan = steps;
        plan.insert(QStringLiteral("log"), path(QStringLiteral("requests.log")));
        plan.insert(QStringLiteral("pid_file"), path(QStringLiteral("host.pid")));
        return writeFile(path(QStringLiteral("plan.json")), QJsonDocument(plan).toJson());
    }

    // Everything the hosts got on standard input, run after run.
    QByteArray received() const { return readFile(path(QStringLiteral("requests.log"))); }

    // The request lines the hosts got, parsed.
    QList<QJsonObject> requests() const
    {
        QList<QJsonObject> list;
        for (const QByteArray& line : received().split('\n')) {
            if (!line.isEmpty())
                list.append(QJsonDocument::fromJson(line).object());
        }
        return list;
    }

    // Pid of the last host started, 0 when none wrote it.
    qint64 hostPid() const { return readFile(path(QStringLiteral("host.pid"))).toLongLong(); }

private:
    QTemporaryDir m_dir;
    bool m_valid = false;
};

// Step builders.
inline QJsonObject step(const char* kind, const QJsonValue& value)
{
    return {{QString::fromLatin1(kind), value}};
}
inline QJsonObject lineStep(const QJsonObject& line) { return step("line", line); }

// The visible progress dialog of a running job, or null.
inline QProgressDialog* storageJobDialog()
{
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->objectName() == desktop::kStorageJobDialogName && w->isVisible())
            return qobject_cast<QProgressDialog*>(w);
    }
    return nullptr;
}

// Calls `poll` every few milliseconds with the visible job dialog while it
// lives (the job's nested event loop runs the timer).
class DialogDriver {
public:
    explicit DialogDriver(std::function<void(QProgressDialog&)> poll)
    {
        QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this, poll = std::move(poll)] {
            if (QProgressDialog* dialog = storageJobDialog())
                poll(*dialog);
        });
        m_timer.start(5);
    }

private:
    QTimer m_timer;
};

// Records what the job dialog showed when it was hidden at the end of a job:
// by then every complete host line has been applied.
class DialogWatcher : public QObject {
public:
    DialogWatcher() { qApp->installEventFilter(this); }
    ~DialogWatcher() override { qApp->removeEventFilter(this); }

    int hidden = 0;
    QString lastLabel;
    bool lastHadCancel = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Hide && watched->objectName() == desktop::kStorageJobDialogName) {
            if (auto* dialog = qobject_cast<QProgressDialog*>(watched)) {
                ++hidden;
                lastLabel = dialog->labelText();
                lastHadCancel = dialog->findChild<QPushButton*>(desktop::kStorageJobCancelName) != nullptr;
            }
        }
        return false;
    }
};

}  // namespace quillora::test
