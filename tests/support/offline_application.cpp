/*
 * Copies the executable and its desktop module into a temporary folder and writes
 * local-runtime.json beside them; the program path is set only after every step succeeds, so
 * isValid() reports the outcome.
 */
#include "support/offline_application.h"

#include "app/desktop_roles.h"

#include <QFile>
#include <QFileInfo>

namespace quillora::test {

OfflineApplication::OfflineApplication(const QString& executable)
{
    // Without a temporary folder nothing is copied and the object stays invalid.
    if (!m_dir.isValid())
        return;
    const QFileInfo program(executable);
    const QString copy = m_dir.filePath(program.fileName());
    // The desktop roles run from the module beside the executable.
    const QString module = QString::fromLatin1(kDesktopModuleName);
    QFile config(m_dir.filePath(QStringLiteral("local-runtime.json")));
    if (!QFile::copy(executable, copy) || !QFile::copy(program.dir().filePath(module), m_dir.filePath(module))
        || !config.open(QIODevice::WriteOnly) || config.write(R"({"announcement_server": ""})") < 0)
        return;
    m_program = copy;
}

}  // namespace quillora::test
