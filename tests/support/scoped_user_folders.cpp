/*
 * Points HOME and the XDG data, config, cache and state variables at folders inside a temporary
 * directory for the object's lifetime, remembering each previous value or its absence so the
 * destructor can restore or unset it; appData checks that Qt's application data path falls inside
 * that home.
 */
#include "support/scoped_user_folders.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace quillora::test {

ScopedUserFolders::ScopedUserFolders()
{
    if (!m_dir.isValid())
        return;
    const QString root = m_dir.path();
    const QList<QPair<const char*, QString>> folders{
        {"HOME", root},
        {"XDG_DATA_HOME", root + QStringLiteral("/data")},
        {"XDG_CONFIG_HOME", root + QStringLiteral("/config")},
        {"XDG_CACHE_HOME", root + QStringLiteral("/cache")},
        {"XDG_STATE_HOME", root + QStringLiteral("/state")},
    };
    for (const auto& [name, value] : folders) {
        if (qEnvironmentVariableIsSet(name))
            m_saved.append({name, qgetenv(name)});
        else
            m_unset.append(name);
        QDir().mkpath(value);
        qputenv(name, QFile::encodeName(value));
    }
}

QString ScopedUserFolders::appData() const
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    // An empty string means either the temporary folder failed or the location lies outside
    // home(); the added '/' keeps a sibling such as /tmp/abc2 from matching home /tmp/abc.
    return isValid() && folder.startsWith(home() + u'/') ? folder : QString();
}

void ScopedUserFolders::useApplicationNames()
{
    QCoreApplication::setOrganizationName(QStringLiteral("Quillora"));
    QCoreApplication::setApplicationName(QStringLiteral("Quillora"));
}

ScopedUserFolders::~ScopedUserFolders()
{
    for (const auto& [name, value] : m_saved)
        qputenv(name.constData(), value);
    for (const QByteArray& name : m_unset)
        qunsetenv(name.constData());
}

}  // namespace quillora::test
