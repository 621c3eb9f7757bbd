/*
 * Supervises the alignment host as a child process and gives a verdict for each job. start picks
 * an interpreter, writes one compact JSON request line once the process has started, then closes
 * its stdin. consume splits stdout into JSON lines: it keeps the last object holding "state" and
 * emits each line's stage fields. processFinished turns that kept object into the final result.
 * The timer and the output cap go through fail, which cancels first and then emits a failed
 * result. Each slot compares its captured process with m_process, so late signals from a cancelled
 * job are ignored.
 */
#include "lyric/lyric_alignment.h"

#include "lyric/lyric_query.h"
#include "platform/child_process.h"
#include "tasks/component_catalog.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QSet>

#include <string>

namespace quillora::desktop {
namespace {

bool isFile(const QString& path)
{
    return !path.isEmpty() && QFileInfo(path).isFile();
}

}  // namespace

// Negative times count as 0. For example, 83456 ms gives "[01:23.456]". There is no hour field, so
// 6000000 ms gives "[100:00.000]".
QString alignmentLyricsText(const std::vector<lyric::LyricLine>& lines)
{
    QString text;
    for (const lyric::LyricLine& line : lines) {
        const std::int64_t ms = line.timeMs < 0 ? 0 : line.timeMs;
        text += QStringLiteral("[%1:%2.%3]")
                    .arg(ms / 60000, 2, 10, QLatin1Char('0'))
                    .arg((ms / 1000) % 60, 2, 10, QLatin1Char('0'))
                    .arg(ms % 1000, 3, 10, QLatin1Char('0')) +
                line.text + u'\n';
    }
    return text;
}

QStringList alignmentQueries(const QString& fileName)
{
    const QByteArray name = fileName.toUtf8();
    const lyric::SearchPlan plan = lyric::buildSearchPlan(std::string_view(name.constData(), name.size()), {});
    QStringList queries;
    // Exact, case-sensitive matching; a repeat keeps the position of its first occurrence.
    QSet<QString> seen;
    const auto add = [&](const std::string& text) {
        const QString query = QString::fromStdString(text);
        if (!seen.contains(query)) {
            seen.insert(query);
            queries.append(query);
        }
    };
    for (const lyric::QueryCandidate& candidate : plan.candidates)
        add(candidate.track);
    for (const std::string& side : plan.sides)
        add(side);
    return queries;
}

LyricAlignment::LyricAlignment(RuntimeConfig config, QObject* parent) : QObject(parent), m_config(std::move(config))
{
    m_timer.setSingleShot(true);
    // The time-out goes through fail, so the process group is killed and a failed result is still
    // emitted.
    connect(&m_timer, &QTimer::timeout, this, [this] { fail(QStringLiteral("ALIGNMENT_TIMEOUT")); });
}

LyricAlignment::~LyricAlignment()
{
    m_timer.stop();
    // The group is killed first, then each direct child QProcess, including one that cancel left
    // alive until it finishes. Each is disconnected so no slot runs during destruction, and each
    // wait blocks for up to kDestroyWaitMs.
    if (m_group > 0)
        platform::killProcessGroup(m_group);
    for (QProcess* process : findChildren<QProcess*>(Qt::FindDirectChildrenOnly)) {
        process->disconnect(this);
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(kDestroyWaitMs);
        }
    }
}

QString LyricAlignment::interpreter() const
{
    const bool catalog = !m_config.componentsCatalog.isEmpty();
    // Tries the component interpreters in order (studio, studio-cuda, analysis) only when a
    // catalog is configured, then falls back to the configured python.
    QString python = componentPython(m_config, QStringLiteral("studio"));
    if (!isFile(python) && catalog)
        python = componentPython(m_config, QStringLiteral("studio-cuda"));
    if (!isFile(python) && catalog)
        python = componentPython(m_config, QStringLiteral("analysis"));
    if (!isFile(python))
        python = m_config.python;
    return python;
}

QString LyricAlignment::script() const
{
    return QDir(m_config.projectRoot).filePath(QStringLiteral("tools/lyric_alignment_host.py"));
}

bool LyricAlignment::start(const QJsonObject& request)
{
    if (m_process)
        return false;
    const QString python = interpreter();
    const QString host = script();
    if (m_config.projectRoot.isEmpty() || !isFile(python) || !isFile(host))
        return false;

    auto* process = new QProcess(this);
    // m_process is set before any signal can fire, because every slot compares against it.
    m_process = process;
    m_buffer.clear();
    m_result = QJsonObject();
    m_group = 0;
    platform::ChildProcessGuard::prepare(*process);
    const QByteArray line = QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n';
    connect(process, &QProcess::started, this, [this, process, line] {
        if (process != m_process)
            return;
        // The host's pid is kept as the group that cancel, completion and destruction kill.
        m_group = process->processId();
        process->write(line);
        process->closeWriteChannel();
    });
    connect(process, &QProcess::readyReadStandardOutput, this, [this, process] { consume(process); });
    // Stderr is read and dropped so that a full pipe cannot stall the host.
    connect(process, &QProcess::readyReadStandardError, this, [process] { process->readAllStandardError(); });
    connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError error) {
        // Only a failure to start ends the job here; crashes and other errors are left to the
        // finished handler.
        if (process == m_process && error == QProcess::FailedToStart)
            fail(QStringLiteral("WORKER_START_FAILED"));
    });
    connect(process, &QProcess::finished, this, [this, process](int exitCode, QProcess::ExitStatus status) {
        processFinished(process, exitCode, int(status));
    });
    // The limit starts before launch, so a hung start also counts against it.
    m_timer.start(m_limitMs);
    // -I runs Python in isolated mode and -B stops it writing bytecode files.
    process->start(python, {QStringLiteral("-I"), QStringLiteral("-B"), host}, QIODevice::ReadWrite);
    return true;
}

void LyricAlignment::cancel()
{
    m_timer.stop();
    // m_process is cleared first, so any signal the kill triggers is ignored by the pointer
    // checks. No signal is emitted.
    QProcess* process = std::exchange(m_process, nullptr);
    m_buffer.clear();
    m_result = QJsonObject();
    // The host and whatever it started end together.
    if (m_group > 0)
        platform::killProcessGroup(std::exchange(m_group, 0));
    if (!process)
        return;
    process->disconnect(this);
    if (process->state() == QProcess::NotRunning) {
        process->deleteLater();
        return;
    }
    // A running QProcess is deleted only after it finishes, never while it still runs.
    connect(process, &QProcess::finished, process, &QObject::deleteLater);
    process->kill();
}

void LyricAlignment::consume(QProcess* process)
{
    if (process != m_process)
        return;
    m_buffer += process->readAllStandardOutput();
    // The cap applies to all buffered bytes before splitting. A single read over 65536 bytes fails
    // even if it holds complete lines.
    if (m_buffer.size() > kMaxPendingOutput) {
        fail(QStringLiteral("WORKER_PROTOCOL_LIMIT"));
        return;
    }
    qsizetype end;
    while ((end = m_buffer.indexOf('\n')) >= 0) {
        const QByteArray line = m_buffer.left(end);
        m_buffer.remove(0, end + 1);
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        // Lines that are not non-empty JSON objects are skipped silently.
        if (error.error != QJsonParseError::NoError || !document.isObject() || document.object().isEmpty())
            continue;
        const QJsonObject object = document.object();
        if (object.contains(QStringLiteral("state")))
            m_result = object;
        // The stage object holds only "stage" and "elapsed_ms". It is emitted even when both are
        // absent.
        QJsonObject stage;
        for (const QString& key : {QStringLiteral("stage"), QStringLiteral("elapsed_ms")}) {
            if (object.contains(key))
                stage.insert(key, object.value(key));
        }
        emit stageChanged(stage);
        if (process != m_process)
            return;  // a receiver cancelled the job
    }
}

void LyricAlignment::processFinished(QProcess* process, int exitCode, int exitStatus)
{
    if (process != m_process)
        return;
    // Reads the last lines first. The second check catches a consume that hit the cap or a
    // receiver that cancelled.
    consume(process);
    if (process != m_process)
        return;
    QJsonObject result = m_result;
    // Success needs exit code 0, a normal exit, and state "succeeded". If the host says succeeded
    // but exits with 1, the result becomes failed. Its error_code becomes ALIGNMENT_FAILED unless
    // the host supplied a non-empty string.
    const bool succeeded = exitCode == 0 && exitStatus == QProcess::NormalExit &&
                           result.value(QStringLiteral("state")).toString() == QLatin1String("succeeded");
    if (!succeeded) {
        result.insert(QStringLiteral("state"), QStringLiteral("failed"));
        const QJsonValue code = result.value(QStringLiteral("error_code"));
        if (!code.isString() || code.toString().isEmpty())
            result.insert(QStringLiteral("error_code"), QStringLiteral("ALIGNMENT_FAILED"));
    }
    m_timer.stop();
    // Cleared before the emit, so a receiver of finished can start the next job.
    m_process = nullptr;
    // Grandchildren the host left behind end with it.
    if (m_group > 0)
        platform::killProcessGroup(std::exchange(m_group, 0));
    process->deleteLater();
    emit finished(result);
}

void LyricAlignment::fail(const QString& code)
{
    // Cancels before emitting, so running() is already false when receivers see the failure.
    cancel();
    emit finished({{QStringLiteral("state"), QStringLiteral("failed")}, {QStringLiteral("error_code"), code}});
}

}  // namespace quillora::desktop
