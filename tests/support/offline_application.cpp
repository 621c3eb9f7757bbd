#include "support/offline_application.h"

#include <QFile>
#include <QFileInfo>

namespace quillora::test {

OfflineApplication::OfflineApplication(const QString& executable)
{
    if (!m_dir.isValid())
        return;
    const QString copy = m_dir.filePath(QFileInfo(executable).fileName());
    QFile config(m_dir.filePath(QStringLiteral("local-runtime.json")));
    if (!QFile::copy(executable, copy) || !config.open(QIODevice::WriteOnly)
        || config.write(R"({"announcement_server": ""})") < 0)
        return;
    m_program = copy;
}

}  // namespace quillora::test
