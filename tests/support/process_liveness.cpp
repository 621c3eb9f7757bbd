/*
 * Reads Linux /proc/<pid>/stat to judge liveness: a process counts as running when its state field
 * is neither Z nor X, and a group is alive while any numeric /proc entry has that group id as its
 * third field; the wait helpers poll these checks through QTest::qWaitFor.
 */
#include "support/process_liveness.h"

#include <QDir>
#include <QFile>
#include <QTest>

namespace quillora::test {

namespace {

// The fields after "pid (comm)" of /proc/<pid>/stat: state, ppid, pgrp, ...
QList<QByteArray> statFields(const QString& pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return {};
    // The command may hold spaces and parentheses: the fields follow the last ')'.
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0)
        return {};
    // After the ')' the line reads like ' S 1 1234 ...', so field 0 is the state, field 1 the
    // parent and field 2 the group id.
    return line.mid(close + 1).simplified().split(' ');
}

bool running(const QList<QByteArray>& fields)
{
    return !fields.isEmpty() && fields.at(0) != "Z" && fields.at(0) != "X";
}

}  // namespace

bool processAlive(qint64 pid)
{
    // Non-positive ids are rejected up front and never looked up in /proc.
    if (pid <= 0)
        return false;
    return running(statFields(QString::number(pid)));
}

bool processGroupAlive(qint64 group)
{
    if (group <= 0)
        return false;
    const QByteArray wanted = QByteArray::number(group);
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (!entry.front().isDigit())
            continue;
        const QList<QByteArray> fields = statFields(entry);
        if (fields.size() > 2 && fields.at(2) == wanted && running(fields))
            return true;
    }
    return false;
}

bool waitProcessGroupGone(qint64 group, int timeoutMs)
{
    return QTest::qWaitFor([group] { return !processGroupAlive(group); }, timeoutMs);
}

bool waitProcessGone(qint64 pid, int timeoutMs)
{
    return QTest::qWaitFor([pid] { return !processAlive(pid); }, timeoutMs);
}

}  // namespace quillora::test
