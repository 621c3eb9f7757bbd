#pragma once

// A training page over a project of fake task hosts (tests/tasks/task_fixture.h),
// with its events recorded and helpers to reach its controls by object name.

#include "training/high_notes_panel.h"
#include "training/training_page.h"

#include "core/user_settings.h"
#include "support/recorded_events.h"
#include "tasks/task_fixture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <QThread>

#include <memory>

namespace quillora::test {

inline constexpr int kHostRunMs = 30000;

// Waits (on the recorder thread) until the take's pending file in `folder`
// holds all but kLead of the `captured` PCM bytes, so a recorder fed faster
// than real time never fills its writer's two-second ring. The file lags what
// the writer took from the ring by at most one chunk (written, not yet
// counted) and QFile's 16 KiB buffer, so a ring of R bytes is safe for packets
// of P bytes while 2 * kLead + 2 * P <= R.
inline constexpr qint64 kLead = 16384 + 44;

inline void waitForPendingFile(const QString& folder, qint64 captured)
{
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 60000) {
        const QFileInfoList pending = QDir(folder).entryInfoList({QStringLiteral("*.wav.pending")}, QDir::Files);
        const qint64 written = pending.isEmpty() ? 0 : pending.first().size() - 44;
        if (captured - written <= kLead)
            return;
        QThread::msleep(1);
    }
}

struct PageFixture {
    std::unique_ptr<TaskProject> project = std::make_unique<TaskProject>();
    std::unique_ptr<desktop::UserSettings> settings =
        std::make_unique<desktop::UserSettings>(project->path(QStringLiteral("settings.json")));
    std::unique_ptr<desktop::TrainingPage> page;
    std::unique_ptr<QSignalSpy> events;

    PageFixture()
    {
        project->setAvailable(desktop::TaskKind::HighNotes, true);
        makePage();
    }
    ~PageFixture()
    {
        events.reset();
        page.reset();
    }

    // A new page over the project as it is now.
    void makePage()
    {
        events.reset();
        page.reset();
        page = std::make_unique<desktop::TrainingPage>(project->config, *settings);
        events = std::make_unique<QSignalSpy>(page.get(), &desktop::TrainingPage::eventRecorded);
    }

    template <class T>
    T* child(const QString& name) const
    {
        return page->findChild<T*>(name);
    }
    QPushButton* button(const char* name) const { return child<QPushButton>(QString::fromLatin1(name)); }
    QString label(const char* name) const { return child<QLabel>(QString::fromLatin1(name))->text(); }
    QTableWidget* table(const char* name) const { return child<QTableWidget>(QString::fromLatin1(name)); }
    desktop::HighNotesPanel* panel() const { return child<desktop::HighNotesPanel>(QStringLiteral("highNotesPanel")); }

    // Text of a materials table cell ("" when empty).
    QString cell(int row, int column) const
    {
        const QTableWidgetItem* item = table("filesTable")->item(row, column);
        return item ? item->text() : QString();
    }
    QStringList column(const char* tableName, int column) const
    {
        QStringList texts;
        QTableWidget* t = table(tableName);
        for (int row = 0; row < t->rowCount(); ++row)
            texts << (t->item(row, column) ? t->item(row, column)->text() : QString());
        return texts;
    }

    // A file below the project's "materials" folder (parents created).
    QString material(const QString& name, const QByteArray& bytes = "RIFF") const
    {
        const QString path = project->path(QStringLiteral("materials/") + name);
        writeFile(path, bytes);
        return path;
    }

    bool waitForEvent(const QString& name, int count = 1) const
    {
        return QTest::qWaitFor([&] { return eventNames(*events).count(name) >= count; }, kHostRunMs);
    }
    QString recordings() const { return QDir(project->config.taskRoot).filePath(QStringLiteral("studio/recordings")); }

    bool waitIdle() const
    {
        return QTest::qWaitFor([&] { return !page->busy(); }, kHostRunMs);
    }
};

}  // namespace quillora::test
