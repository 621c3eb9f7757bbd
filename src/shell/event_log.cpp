/*
 * Appends JSON lines to a log file that is opened lazily in the first candidate folder that works,
 * and mirrors a short form of each event to an optional activity sink. record() adds the standard
 * keys and derives module and level from the event name and fields. It then writes through
 * ensureLog(), which opens the file on first use or after a failed write has closed it. Opening
 * rotates an oversized file, ends a half-written last line and writes a ready probe line to prove
 * the file takes writes. m_fallback tracks whether a folder other than the first is in use, and
 * flags later events.
 */
#include "shell/event_log.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTime>

using namespace Qt::StringLiterals;

namespace quillora::desktop {

namespace {

QString utcNow()
{
    // UTC in ISO form with milliseconds, so line times do not depend on the machine's time zone.
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

QByteArray serialise(const QJsonObject& object)
{
    // The compact form keeps one object on one line; the trailing newline ends it, so each line is
    // a complete record.
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

// A file cut short by a failed write ends inside a line; the next line must
// not be glued to it.
bool endsInsideLine(const QString& path)
{
    QFile file(path);
    // A file that is missing, empty or unreadable counts as not broken.
    if (!file.open(QIODevice::ReadOnly) || file.size() == 0 || !file.seek(file.size() - 1))
        return false;
    char last = '\n';
    return file.getChar(&last) && last != '\n';
}

}  // namespace

QString deviceIdSha256(const QString& id)
{
    // 32 digest bytes give 64 hex characters; hex digits are ASCII, so Latin-1 decoding is exact.
    return QString::fromLatin1(QCryptographicHash::hash(id.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// The fixed list is captured by value and returned unchanged at every opening.
EventLog::EventLog(QStringList logDirectories, QString version)
    : EventLog(Directories([logDirectories] { return logDirectories; }), std::move(version))
{
}

EventLog::EventLog(Directories logDirectories, QString version)
    : m_directories(std::move(logDirectories))
    , m_version(std::move(version))
{
}

void EventLog::setActivitySink(LineSink sink)
{
    m_sink = std::move(sink);
}

QString EventLog::moduleFor(const QString& event)
{
    static const QLatin1StringView modules[] = {"microphone"_L1, "audio"_L1,     "training"_L1, "separation"_L1,
                                                "library"_L1,    "assistant"_L1, "edit"_L1};
    for (QLatin1StringView module : modules) {
        // The size check keeps at() in range, and the dot check rejects longer words with the same
        // prefix. Example: "audio.open" gives "audio"; "audiox.open" and a bare "audio" give
        // "desktop".
        if (event.size() > module.size() && event.startsWith(module) && event.at(module.size()) == u'.')
            return QString(module);
    }
    return u"desktop"_s;
}

QString EventLog::levelFor(const QString& event, const QJsonObject& fields)
{
    // The checks run in order and a later match overrides an earlier one. Example: "task.finished"
    // with state "failed" gives ERROR, with state "done" gives INFO; review_required always ends
    // as WARN.
    QString level = u"INFO"_s;
    const QJsonValue state = fields.value("state"_L1);
    if (event == u"training.record.failed") {
        level = u"ERROR"_s;
    } else if ((event == u"task.finished" || event == u"separation.finished") && state.isString()
               && state.toString() == u"failed") {
        level = u"ERROR"_s;
    } else if (event.startsWith(u"audio.") || event.startsWith(u"microphone.")) {
        // Only numbers count; a text code reads as 0. 64-bit, so large native
        // result codes are not mistaken for success.
        const QJsonValue code = fields.value("error_code"_L1);
        // Example: error_code 0 stays INFO; error_code 5 gives ERROR.
        if (code.isDouble() && code.toInteger(0) != 0)
            level = u"ERROR"_s;
    }
    if (event == u"training.record.review_required")
        level = u"WARN"_s;
    return level;
}

void EventLog::record(const QString& event, QJsonObject fields)
{
    // insert replaces any caller field of the same name, so these keys always hold the log's own
    // values. The level is computed from the caller's fields before the other keys are added.
    fields.insert(u"level"_s, levelFor(event, fields));
    fields.insert(u"event"_s, event);
    fields.insert(u"time"_s, utcNow());
    fields.insert(u"module"_s, moduleFor(event));
    fields.insert(u"version"_s, m_version);
    // Read before opening: the event that opens the log carries the flag of
    // the previous opening.
    if (m_fallback)
        fields.insert(u"log_fallback"_s, true);
    const QByteArray line = serialise(fields);

    // A failed write closes the file, so the next record() goes through ensureLog() again, with
    // rotation, tail repair and a new probe. When no folder opens, the event is dropped.
    if (ensureLog() && !writeLine(line)) {
        m_file.close();
        notify(u"日志写入失败，请检查数据目录。"_s);
    }

    if (m_sink) {
        QString tail;
        // The sink line ends with the state, or else the stage, or else nothing.
        if (const QJsonValue state = fields.value("state"_L1); state.isString())
            tail = state.toString();
        else if (const QJsonValue stage = fields.value("stage"_L1); stage.isString())
            tail = stage.toString();
        m_sink(QTime::currentTime().toString(u"HH:mm:ss"_s) + u"   "_s + event + u"   "_s + tail);
    }
}

bool EventLog::ensureLog()
{
    // Once open, the file is kept for the rest of the run unless a write fails.
    if (m_file.isOpen())
        return true;
    // Candidates are asked for each time the file is closed. No function or an empty list leads
    // straight to the notice and false, and the next record() tries again.
    const QStringList candidates = m_directories ? m_directories() : QStringList();
    for (const QString& folder : candidates) {
        if (!openLogAt(folder))
            continue;
        if (folder == candidates.first()) {
            m_fallback = false;
        } else {
            // A fallback file gets a second ready line, carrying log_fallback, after the plain one
            // openLogAt wrote.
            m_fallback = true;
            appendLogProbe(true);
            notify(u"本机数据目录的日志不可写，本次运行记录已改写到："_s + QDir::toNativeSeparators(m_logPath));
        }
        return true;
    }
    notify(u"桌面日志目录不可写；请检查本机数据目录权限。"_s);
    return false;
}

bool EventLog::openLogAt(const QString& folder)
{
    // Blank folder names and folders that cannot be created are skipped.
    if (folder.trimmed().isEmpty() || !QDir().mkpath(folder))
        return false;
    const QString path = folder + u'/' + QLatin1StringView(kFileName);
    // Rotation comes first, so the tail check reads the file about to be appended, not the one
    // just moved away.
    rotateLog(path);
    const bool brokenTail = endsInsideLine(path);
    m_file.setFileName(path);
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Append))
        return false;
    // The newline closes a half-written line before anything new is written; the probe proves the
    // file takes a full flushed write before it becomes the log.
    if ((brokenTail && !writeLine("\n")) || !appendLogProbe(false)) {
        m_file.close();
        return false;
    }
    // m_logPath changes only on success, so it names the file actually in use.
    m_logPath = path;
    return true;
}

bool EventLog::appendLogProbe(bool fallback)
{
    QJsonObject ready{{u"event"_s, u"desktop.log_ready"_s},
                      {u"time"_s, utcNow()},
                      {u"module"_s, u"desktop"_s},
                      {u"version"_s, m_version},
                      {u"level"_s, u"INFO"_s}};
    if (fallback)
        ready.insert(u"log_fallback"_s, true);
    return writeLine(serialise(ready));
}

void EventLog::rotateLog(const QString& path)
{
    // A missing file has size 0 and is left alone. Example: a 1048577-byte file moves to .1; a
    // file of exactly 1048576 bytes stays.
    if (QFileInfo(path).size() <= kRotateBytes)
        return;
    // Each step may fail; a rename onto an existing file fails, so an
    // undeletable ".2" leaves every generation in place.
    QFile::remove(path + u".2"_s);
    QFile::rename(path + u".1"_s, path + u".2"_s);
    QFile::rename(path, path + u".1"_s);
}

bool EventLog::writeLine(const QByteArray& line)
{
    // A short write and a failed flush both count as failure; flushing each line hands it to the
    // operating system before record() returns.
    return m_file.write(line) == line.size() && m_file.flush();
}

void EventLog::notify(const QString& line) const
{
    if (m_sink)
        m_sink(line);
}

}  // namespace quillora::desktop
