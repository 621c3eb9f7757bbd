#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QTemporaryDir>

namespace quillora::test {

// Points HOME and the XDG folders at a fresh temporary folder for its
// lifetime and restores the previous values afterwards, so per-user paths
// (QStandardPaths) never reach the real home. Not thread-safe: environment.
class ScopedUserFolders {
public:
    ScopedUserFolders();
    ~ScopedUserFolders();
    ScopedUserFolders(const ScopedUserFolders&) = delete;
    ScopedUserFolders& operator=(const ScopedUserFolders&) = delete;

    // False when the folder could not be made.
    bool isValid() const { return m_dir.isValid(); }
    QString home() const { return m_dir.path(); }
    // The application-local data folder under home(), or empty when the
    // standard location would lie elsewhere.
    QString appData() const;

    // Organisation and application name as the application sets them.
    static void useApplicationNames();

private:
    QTemporaryDir m_dir;
    QList<QPair<QByteArray, QByteArray>> m_saved;  // name, previous value
    QList<QByteArray> m_unset;                     // names that were not set
};

}  // namespace quillora::test
