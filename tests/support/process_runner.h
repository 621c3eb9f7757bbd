#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace quillora::test {

struct ProcessResult {
    bool finished = false;  // false: did not start or timed out (killed)
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs `program` with `arguments`, writes `input` to its standard input and
// closes it, waits at most `timeoutMs`.
ProcessResult runProcess(const QString& program, const QStringList& arguments, const QByteArray& input = {},
                         int timeoutMs = 30000, const QProcessEnvironment& environment = {});

}  // namespace quillora::test
