#pragma once

// Helpers for the main window tests: the events of the desktop log and a
// message-box recorder that answers instead of the user.

#include "core/message_box.h"
#include "support/fixture_files.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>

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

}  // namespace quillora::test
