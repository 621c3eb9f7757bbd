#pragma once

#include "uikit/file_dialogs.h"

#include <QList>
#include <QStringList>

namespace quillora::test {

// Answers the file and folder dialogs while it lives: each request takes the
// next queued answer (none left: cancelled) and is recorded.
class FakeFileDialogs {
public:
    FakeFileDialogs()
    {
        desktop::ui::setFileDialogHandler([this](QWidget*, const desktop::ui::FileDialogRequest& request) {
            m_requests.append(request);
            return m_answers.isEmpty() ? QStringList() : m_answers.takeFirst();
        });
    }
    ~FakeFileDialogs() { desktop::ui::setFileDialogHandler({}); }
    FakeFileDialogs(const FakeFileDialogs&) = delete;
    FakeFileDialogs& operator=(const FakeFileDialogs&) = delete;

    // The answer of a later dialog; an empty list cancels it.
    void answer(const QStringList& paths) { m_answers.append(paths); }
    void answer(const QString& path) { m_answers.append(QStringList{path}); }

    const QList<desktop::ui::FileDialogRequest>& requests() const { return m_requests; }

private:
    QList<QStringList> m_answers;
    QList<desktop::ui::FileDialogRequest> m_requests;
};

}  // namespace quillora::test
