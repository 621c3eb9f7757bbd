#pragma once

#include "core/runtime_config.h"
#include "lyric/lrc_parser.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <vector>

class QProcess;

namespace quillora::desktop {

// Runs the lyric-alignment host, one job at a time, as a supervised child
// process: one JSON request line in, JSON lines out, a time limit and an
// output limit, and exactly one `finished` per started job that was not
// cancelled. The host and everything it starts run in one process group that
// is killed on cancel, time-out and destruction. GUI thread only.
class LyricAlignment : public QObject {
    Q_OBJECT
public:
    static constexpr int kDefaultLimitMs = 90000;
    static constexpr qsizetype kMaxPendingOutput = 65536;
    static constexpr int kDestroyWaitMs = 1500;

    LyricAlignment(RuntimeConfig config, QObject* parent = nullptr);
    ~LyricAlignment() override;

    // False, with no effect, while a job runs or when the interpreter or the
    // host script is missing.
    bool start(const QJsonObject& request);
    // Ends the running job without any signal.
    void cancel();
    bool running() const { return m_process != nullptr; }

    // The job time limit; tests shorten it.
    void setLimitMs(int ms) { m_limitMs = ms; }
    // The interpreter the host runs with (may not exist).
    QString interpreter() const;
    QString script() const;

signals:
    void stageChanged(const QJsonObject& stage);
    void finished(const QJsonObject& result);

private:
    void consume(QProcess* process);
    void processFinished(QProcess* process, int exitCode, int exitStatus);
    void fail(const QString& code);

    RuntimeConfig m_config;
    QTimer m_timer;
    QProcess* m_process = nullptr;
    QByteArray m_buffer;
    QJsonObject m_result;
    int m_limitMs = kDefaultLimitMs;
    qint64 m_group = 0;  // process group of the running host
};

// The request's "lyrics": per line "[mm:ss.mmm]text\n", minutes of at least two digits.
QString alignmentLyricsText(const std::vector<lyric::LyricLine>& lines);

// The request's "queries": the plan's tracks in order, then its sides, each once.
QStringList alignmentQueries(const QString& fileName);

}  // namespace quillora::desktop
