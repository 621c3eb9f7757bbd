/*
 * Starts a program, writes its whole standard input at once and closes it so the child sees end of
 * file, then collects the exit status and both output streams; a start failure or timeout returns
 * the default result with finished false.
 */
#include "support/deadline.h"
#include "support/process_runner.h"

#include <QProcess>

namespace quillora::test {

ProcessResult runProcess(const QString& program, const QStringList& arguments, const QByteArray& input,
                         int timeoutMs, const QProcessEnvironment& environment)
{
    ProcessResult result;
    QProcess process;
    if (!environment.isEmpty())
        process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForStarted(timeoutMs))
        return result;
    if (!input.isEmpty())
        process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(timeoutMs)) {
        // A timed-out child is killed and then briefly waited for, so it does not outlive the
        // test.
        process.kill();
        process.waitForFinished(quillora::test::kDeadlineMs);
        return result;
    }
    result.finished = process.exitStatus() == QProcess::NormalExit;
    result.exitCode = process.exitCode();
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

}  // namespace quillora::test
