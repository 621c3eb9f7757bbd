#pragma once

// Helpers for the main window tests: the events of the desktop log, a
// message-box recorder that answers instead of the user, and the folders a
// window test runs in.

#include "core/message_box.h"
#include "core/runtime_config.h"
#include "shell/main_window.h"
#include "support/fixture_files.h"
#include "support/scoped_user_folders.h"
#include "uikit/data_folders.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QTemporaryDir>

#include <functional>

namespace quillora::test {

struct LoggedEvent {
    QString name;
    QJsonObject fields;
};

inline QList<LoggedEvent> loggedEvents(const QString& logPath)
{
    QList<LoggedEvent> events;
    for (const QByteArray& line : readFile(logPath).split('\n')) {
        if (line.isEmpty())
            continue;
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        events.append({object.value(QStringLiteral("event")).toString(), object});
    }
    return events;
}

inline int eventCount(const QString& logPath, const QString& name)
{
    int count = 0;
    for (const LoggedEvent& event : loggedEvents(logPath))
        count += event.name == name;
    return count;
}

// The fields of the last line of `name`; empty when there is none.
inline QJsonObject lastEvent(const QString& logPath, const QString& name)
{
    QJsonObject found;
    for (const LoggedEvent& event : loggedEvents(logPath)) {
        if (event.name == name)
            found = event.fields;
    }
    return found;
}

// Records every box for its lifetime. Questions get `questionAnswer` after
// `duringQuestion` ran (what the user's wait lets happen meanwhile); every
// other box gets OK.
class MessageBoxRecorder {
public:
    MessageBoxRecorder()
        : m_scope([this](const desktop::MessageBoxRequest& request) {
              boxes.append(request);
              if (request.icon != QMessageBox::Question)
                  return QMessageBox::Ok;
              if (duringQuestion)
                  duringQuestion();
              return questionAnswer;
          })
    {
    }

    QList<desktop::MessageBoxRequest> boxes;
    QMessageBox::StandardButton questionAnswer = QMessageBox::Yes;
    std::function<void()> duringQuestion;

private:
    desktop::ScopedMessageBoxHandler m_scope;
};

// One window test's surroundings: a temporary home, a scratch folder with
// the settings file and the task root, and a recorder so that no test waits
// for a real message box.
class WindowTestEnvironment {
public:
    // Once per test program.
    static void prepareApplication()
    {
        ScopedUserFolders::useApplicationNames();
        QCoreApplication::setApplicationVersion(QString::fromLatin1(desktop::kApplicationVersion));
        // Closing the last window must not end anything here.
        QGuiApplication::setQuitOnLastWindowClosed(false);
    }

    WindowTestEnvironment() { desktop::ui::resetDataDirectoryCache(); }
    ~WindowTestEnvironment() { desktop::ui::resetDataDirectoryCache(); }
    WindowTestEnvironment(const WindowTestEnvironment&) = delete;
    WindowTestEnvironment& operator=(const WindowTestEnvironment&) = delete;

    bool isValid() const { return folders.isValid() && scratch.isValid(); }
    QString path(const QString& name) const { return scratch.filePath(name); }
    QString settingsPath() const { return path(QStringLiteral("settings.json")); }
    QString taskRoot() const { return path(QStringLiteral("tasks")); }

    desktop::RuntimeConfig config(desktop::RuntimeConfig base = {}) const
    {
        base.taskRoot = taskRoot();
        base.settingsPath = settingsPath();
        return base;
    }

    // A settings path below a plain file: every save fails.
    QString unwritableSettingsPath() const
    {
        writeFile(path(QStringLiteral("blocker")), "file");
        return path(QStringLiteral("blocker/settings.json"));
    }

    ScopedUserFolders folders;
    QTemporaryDir scratch;
    MessageBoxRecorder boxes;
};

}  // namespace quillora::test
