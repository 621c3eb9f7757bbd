#include "support/process_liveness.h"

#include <QFile>
#include <QTest>

namespace quillora::test {

bool processAlive(qint64 pid)
{
    if (pid <= 0)
        return false;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    // "pid (comm) S ...": the state follows the last ')'.
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0 || close + 2 >= line.size())
        return false;
    const char state = line.at(close + 2);
    return state != 'Z' && state != 'X';
}

bool waitProcessGone(qint64 pid, int timeoutMs)
{
    return QTest::qWaitFor([pid] { return !processAlive(pid); }, timeoutMs);
}

}  // namespace quillora::test
