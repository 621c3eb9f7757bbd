#pragma once

#include <QFile>
#include <QJsonObject>
#include <QStringList>

#include <functional>

namespace quillora::desktop {

// Lower-case hexadecimal SHA-256 of the id's UTF-8 bytes: the only form in
// which a device id may reach the event log (an empty id hashes zero bytes).
QString deviceIdSha256(const QString& id);

// The desktop event log: one compact JSON object per line, keys in ascending
// order, appended to "desktop.jsonl" in the first log folder that works and
// rotated to ".1" and ".2" at opening once it is larger than 1 MiB. Owned by
// the main window, whose `record` forwards here; user-interface thread only,
// no lock (one process writes one log). Failures are never reported to the
// caller; notices go to the optional activity sink.
class EventLog {
public:
    static constexpr qint64 kRotateBytes = 1'048'576;
    static constexpr char kFileName[] = "desktop.jsonl";

    // The candidate log folders, best first; asked again at every opening.
    using Directories = std::function<QStringList()>;
    using LineSink = std::function<void(const QString&)>;

    EventLog(QStringList logDirectories, QString version);
    EventLog(Directories logDirectories, QString version);
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    // Receives the run-log lines and notices meant for an activity page.
    void setActivitySink(LineSink sink);

    // Adds "event", "time", "module", "version", "level" (and "log_fallback"
    // while the log has fallen back) to `fields` and appends the line.
    void record(const QString& event, QJsonObject fields);

    // True when the log file is open, opening it in the first candidate
    // folder that works when needed.
    bool ensureLog();
    bool openLogAt(const QString& folder);
    // Writes one ready line; true only when every byte was written and flushed.
    bool appendLogProbe(bool fallback);
    // Moves a file larger than kRotateBytes to ".1" (and ".1" to ".2").
    static void rotateLog(const QString& path);

    static QString moduleFor(const QString& event);
    static QString levelFor(const QString& event, const QJsonObject& fields);

    bool isOpen() const { return m_file.isOpen(); }
    QString logPath() const { return m_logPath; }
    bool logFallback() const { return m_fallback; }

private:
    bool writeLine(const QByteArray& line);
    void notify(const QString& line) const;

    Directories m_directories;
    QString m_version;
    QFile m_file;
    QString m_logPath;
    bool m_fallback = false;
    LineSink m_sink;
};

}  // namespace quillora::desktop
