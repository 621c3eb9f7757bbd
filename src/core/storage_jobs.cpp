/*
 * Runs the Python storage host as a child process under a modal progress dialog and returns its
 * final JSON answer. runStorageJob builds a StorageJob; its run() connects the process signals to
 * a private QEventLoop, starts the host and spins the loop until the process finishes or fails to
 * start. Once the started host has joined its own process group, it gets the request as one
 * compact JSON line. It replies with newline-separated JSON lines: any line with "state" becomes
 * the answer, and "stage" lines update the dialog. After the "activate" stage the dialog is locked
 * and cancelling does nothing.
 */
#include "core/storage_jobs.h"

#include "core/runtime_config.h"
#include "platform/child_process.h"

#include <QCloseEvent>
#include <QDir>
#include <QEventLoop>
#include <QJsonDocument>
#include <QPointer>
#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>

namespace quillora::desktop {
namespace {

// The shape of every locally made failure: state "failed" plus a code such as "CANCELLED" or
// "STORAGE_PROTOCOL".
QJsonObject failedAnswer(const QString& code)
{
    return {{QStringLiteral("state"), QStringLiteral("failed")}, {QStringLiteral("error_code"), code}};
}

// A progress dialog that can be locked open: while the host switches the data
// entry neither closing the window nor Escape may end the job.
class JobDialog final : public QProgressDialog {
public:
    // Range 0..0 makes the bar a busy indicator with no percentage.
    explicit JobDialog(QWidget* parent)
        : QProgressDialog(QStringLiteral("正在检查本机数据…"), QString(), 0, 0, parent)
    {
    }

    // Locked: also stops cancel() from hiding the dialog.
    void setLocked(bool locked)
    {
        // Unlocking does not reconnect canceled to cancel(); run() only unlocks right before
        // closing the dialog for good.
        m_locked = locked;
        if (locked)
            // QProgressDialog makes this connection with the string syntax.
            disconnect(this, SIGNAL(canceled()), this, SLOT(cancel()));
    }

    // Escape goes through reject(), so a locked dialog ignores it.
    void reject() override
    {
        if (!m_locked)
            QProgressDialog::reject();
    }

protected:
    void closeEvent(QCloseEvent* event) override
    {
        // Ignoring the event keeps the window open when the user tries to close it.
        if (m_locked)
            event->ignore();
        else
            QProgressDialog::closeEvent(event);
    }

private:
    bool m_locked = false;
};

// One run of the storage host. Everything happens on the caller's thread
// inside `m_loop`.
class StorageJob {
public:
    StorageJob(const RuntimeConfig& config, const QJsonObject& request, QWidget* parent);
    ~StorageJob();
    StorageJob(const StorageJob&) = delete;
    StorageJob& operator=(const StorageJob&) = delete;

    QJsonObject run();

private:
    void onStarted();
    void onFinished(int exitCode, QProcess::ExitStatus status);
    void onError(QProcess::ProcessError error);
    void onCancel();
    void readOutput();
    void takeLine(QByteArrayView line);
    void applyStage(const QJsonObject& line);
    void end();

    const QString m_program;
    const QStringList m_arguments;
    const QByteArray m_requestLine;
    QEventLoop m_loop;
    QProcess m_process;
    // The host's process group: released (killed) when the job ends.
    platform::ChildProcessGuard m_group;
    // QPointer because the parent widget may delete the dialog first; it then reads null and the
    // destructor's delete does nothing.
    QPointer<JobDialog> m_dialog;
    QMetaObject::Connection m_cancelConnection;
    QJsonObject m_answer;
    QByteArray m_buffer;
    // Set by end(); run() tests it because quit() before exec() would not stop a later exec().
    bool m_ended = false;
    // Set by the "activate" stage; from then on a cancel leaves the host running.
    bool m_activated = false;
    // Set once an unterminated line overflows; later output is still drained but discarded.
    bool m_flooded = false;
};

StorageJob::StorageJob(const RuntimeConfig& config, const QJsonObject& request, QWidget* parent)
    : m_program(config.python),
      m_arguments{QStringLiteral("-I"), QStringLiteral("-B"),
                  QDir(config.projectRoot).filePath(QStringLiteral("tools/storage_host.py"))},
      m_requestLine(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n'),
      m_dialog(new JobDialog(parent))
{
    m_dialog->setObjectName(kStorageJobDialogName);
    auto* cancel = new QPushButton(QStringLiteral("取消"));
    cancel->setObjectName(kStorageJobCancelName);
    m_dialog->setCancelButton(cancel);
    m_dialog->setWindowTitle(QStringLiteral("用户数据管理"));
    m_dialog->setWindowModality(Qt::ApplicationModal);
    // Shows the dialog at once; with autoClose and autoReset off it stays until run() closes it.
    m_dialog->setMinimumDuration(0);
    m_dialog->setAutoClose(false);
    m_dialog->setAutoReset(false);
}

StorageJob::~StorageJob()
{
    delete m_dialog.data();
}

QJsonObject StorageJob::run()
{
    // Only stdout carries the protocol; stderr goes to the null device instead of piling up
    // unread.
    m_process.setStandardErrorFile(QProcess::nullDevice());
    platform::ChildProcessGuard::prepare(m_process);

    // Every process connection uses m_loop as context, so the single disconnect by m_loop below
    // removes them all.
    QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_loop, [this] { readOutput(); });
    QObject::connect(&m_process, &QProcess::started, &m_loop, [this] { onStarted(); });
    QObject::connect(&m_process, &QProcess::finished, &m_loop,
                     [this](int code, QProcess::ExitStatus status) { onFinished(code, status); });
    QObject::connect(&m_process, &QProcess::errorOccurred, &m_loop,
                     [this](QProcess::ProcessError error) { onError(error); });
    m_cancelConnection = QObject::connect(m_dialog, &QProgressDialog::canceled, &m_loop, [this] { onCancel(); });
    m_dialog->show();

    m_process.start(m_program, m_arguments, QIODevice::ReadWrite);
    // A start that fails at once has already ended the job.
    if (!m_ended)
        m_loop.exec();

    // Cut before close(): QProgressDialog's close handling emits canceled, which would otherwise
    // reach onCancel and overwrite the answer.
    QObject::disconnect(m_cancelConnection);
    QObject::disconnect(&m_process, nullptr, &m_loop, nullptr);
    if (m_dialog) {
        m_dialog->setLocked(false);
        m_dialog->close();
    }
    // Ends whatever the host left running.
    m_group.release();
    // No "state" line ever arrived, or an unclean exit voided a success: both report
    // STORAGE_HOST_FAILED.
    return m_answer.isEmpty() ? failedAnswer(QStringLiteral("STORAGE_HOST_FAILED")) : m_answer;
}

void StorageJob::onStarted()
{
    // A host outside a group of its own could leave processes behind: it
    // gets no request (finished() then reports the failure).
    if (!m_group.attach(m_process.processId())) {
        m_process.kill();
        return;
    }
    m_process.write(m_requestLine);
    // Closing the write channel gives the host end-of-input, so it knows the request is complete.
    m_process.closeWriteChannel();
}

void StorageJob::onFinished(int exitCode, QProcess::ExitStatus status)
{
    // Drains the last output first, because final lines can still be unread when finished()
    // arrives.
    readOutput();
    // A killed host counts as a non-zero exit.
    const bool clean = exitCode == 0 && status == QProcess::NormalExit;
    // Only a "succeeded" answer is voided by an unclean exit; a "failed" answer, such as CANCELLED
    // after kill(), is kept.
    if (!clean && m_answer.value(QStringLiteral("state")).toString() == QLatin1String("succeeded"))
        m_answer = {};
    end();
}

void StorageJob::onError(QProcess::ProcessError error)
{
    // Other errors are followed by finished().
    if (error == QProcess::FailedToStart)
        end();
}

void StorageJob::onCancel()
{
    // The data entry is being switched: the host must be allowed to finish.
    if (m_activated)
        return;
    // Set before the kill, so onFinished sees a non-success answer and keeps it.
    m_answer = failedAnswer(QStringLiteral("CANCELLED"));
    m_process.kill();
}

void StorageJob::readOutput()
{
    const QByteArray chunk = m_process.readAllStandardOutput();
    if (m_flooded)
        return;
    m_buffer += chunk;
    qsizetype start = 0;
    // Example: a buffer "a\nb\nc" yields lines "a" and "b"; "c" waits for the next read.
    for (qsizetype end = m_buffer.indexOf('\n'); end >= 0; end = m_buffer.indexOf('\n', start)) {
        takeLine(QByteArrayView(m_buffer).sliced(start, end - start));
        start = end + 1;
    }
    m_buffer.remove(0, start);
    // Whatever is left has no line end yet.
    if (m_buffer.size() > kStorageHostOutputLimit) {
        m_flooded = true;
        m_buffer.clear();
        m_answer = failedAnswer(QStringLiteral("STORAGE_PROTOCOL"));
        m_process.kill();
    }
}

void StorageJob::takeLine(QByteArrayView line)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(line.toByteArray(), &error);
    // Lines that are not JSON objects are skipped without ending the job.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return;
    const QJsonObject object = document.object();
    // A later state line replaces an earlier one, so the last one received becomes the answer.
    if (object.contains(QLatin1String("state")))
        m_answer = object;
    applyStage(object);
}

void StorageJob::applyStage(const QJsonObject& line)
{
    if (!m_dialog)
        return;
    const QString stage = line.value(QLatin1String("stage")).toString();
    if (stage == QLatin1String("copy")) {
        // toInteger(0) shows 0 for a missing or non-integer field;
        // {"stage":"copy","completed":3,"files":10} shows 3 / 10.
        m_dialog->setLabelText(QStringLiteral("正在复制并校验：%1 / %2 个文件")
                                   .arg(line.value(QLatin1String("completed")).toInteger(0))
                                   .arg(line.value(QLatin1String("files")).toInteger(0)));
    } else if (stage == QLatin1String("verify")) {
        m_dialog->setLabelText(QStringLiteral("正在复核原文件与目标数据…"));
    } else if (stage == QLatin1String("activate")) {
        m_activated = true;
        m_dialog->setLocked(true);
        // The cancel button is removed along with locking, so the user has no visible way to
        // cancel during activation.
        m_dialog->setCancelButton(nullptr);
        m_dialog->setLabelText(QStringLiteral("校验通过，正在切换数据入口…"));
    } else if (stage == QLatin1String("cleanup")) {
        m_dialog->setLabelText(
            QStringLiteral("已清理 %1 个异常缓存目录").arg(line.value(QLatin1String("removed")).toInteger(0)));
    }
}

void StorageJob::end()
{
    m_ended = true;
    // end() only stops the loop; the disconnects, the dialog close and the group release all
    // happen in run() after exec() returns.
    m_loop.quit();
}

}  // namespace

QJsonObject runStorageJob(const RuntimeConfig& config, const QJsonObject& request, QWidget* parent)
{
    // The job lives on the stack; its destructor deletes the dialog once run() has returned the
    // answer.
    StorageJob job(config, request, parent);
    return job.run();
}

}  // namespace quillora::desktop
