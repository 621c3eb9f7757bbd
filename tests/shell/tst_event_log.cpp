/*
 * Tests EventLog, which writes JSON-lines records to desktop.jsonl in the first writable folder of
 * a candidate list. The tests check that the first line of each opening is a desktop.log_ready
 * record, that keys come out sorted, and that the module and level are derived from the event name
 * and fields. They also cover size-based rotation into .1 and .2 at opening time, the fallback
 * folder and its log_fallback flag, the activity-sink notices, and how a failed opening or a
 * failed write is retried on later records. The helpers read a file back as parsed records and
 * build the exact bytes expected for a ready line. Each test gets a fresh temporary folder from
 * init and cleanup, and EventLog creates its log folder itself.
 */
#include "shell/event_log.h"
#include "uikit/data_folders.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/resource.h>

using namespace Qt::StringLiterals;
using quillora::desktop::EventLog;
namespace ui = quillora::desktop::ui;

namespace {

// Every record's version field is expected to carry this value; readyLine spells out the same text
// literally, so the two must change together.
const QString kVersion = u"3.8.0"_s;

// JSON text written with single quotes for readability.
QByteArray q(const char* text)
{
    // Every single quote becomes a double quote, so expected JSON can be written without escapes;
    // this also means the text can never contain a literal apostrophe.
    return QByteArray(text).replace('\'', '"');
}
// A UTC timestamp with a four-digit year, millisecond precision and a trailing Z; anchored at both
// ends so extra characters fail.
const QRegularExpression kTime(uR"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)"_s);

QByteArray readAll(const QString& path)
{
    QFile file(path);
    // An unreadable file gives an empty array, so callers fail on content checks instead of
    // crashing.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Every line of a log file as an object; fails the test on a line that is
// not a JSON object or a file that does not end with a line feed.
QList<QJsonObject> readRecords(const QString& path)
{
    const QByteArray bytes = readAll(path);
    // QVERIFY2 returns from the function it sits in, which only compiles in a void function; the
    // immediately invoked lambda lets this list-returning helper record a failure and still carry
    // on.
    [&] { QVERIFY2(bytes.endsWith('\n'), qPrintable(path)); }();
    QList<QJsonObject> records;
    // A file ending in a line feed splits into a trailing empty element; the empty check below
    // skips it and any blank line.
    for (const QByteArray& line : bytes.split('\n')) {
        if (line.isEmpty())
            continue;
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        // The same lambda trick applies here; after a failure the line is still appended, as the
        // empty object that a failed parse yields.
        [&] { QVERIFY2(error.error == QJsonParseError::NoError && document.isObject(), line.constData()); }();
        records.append(document.object());
    }
    return records;
}

// The exact ready line for a parsed record's time.
QByteArray readyLine(const QString& time, bool fallback)
{
    // The keys are spelled in sorted order (event, level, log_fallback, module, time, version), so
    // the fallback flag has to go between level and module.
    QByteArray line = q("{'event':'desktop.log_ready','level':'INFO',");
    if (fallback)
        line += q("'log_fallback':true,");
    return line + q("'module':'desktop','time':'") + time.toLatin1() + q("','version':'3.8.0'}");
}

// A file of exactly `size` bytes made of JSON lines.
void writeFiller(const QString& path, qint64 size)
{
    QByteArray bytes;
    while (bytes.size() < size) {
        const qint64 left = size - bytes.size();
        // Lines are 1024 bytes while at least 2048 bytes remain, then a single line takes the
        // rest; for 3000 bytes that is 1024 + 1976, and for 100 bytes it is one 100-byte line.
        const qint64 lineSize = left >= 2048 ? 1024 : left;
        // The 8-byte opener plus the 3-byte closer with its line feed make 11 bytes of framing, so
        // each line is exactly lineSize bytes.
        QByteArray line = q("{'pad':'") + QByteArray(lineSize - 11, 'x') + "\"}\n";
        bytes += line;
    }
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), size);
}

}  // namespace

class TestEventLog : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // The logs folder is never created here; most tests leave that to EventLog.
    QString logs() const { return m_dir.filePath(u"logs"_s); }
    QString current() const { return logs() + u"/desktop.jsonl"_s; }

private slots:
    void init() { QVERIFY(m_dir.isValid()); }
    void cleanup()
    {
        // Removing the folder and then assigning a new QTemporaryDir gives the next test its own
        // empty folder under a new path.
        m_dir.remove();
        m_dir = QTemporaryDir();
    }

    // The log opens lazily: nothing is open after construction, and the first record opens the
    // file, writes the ready line, then the event.
    void firstLineIsTheReadyRecord()
    {
        EventLog log(QStringList{logs()}, kVersion);
        QVERIFY(!log.isOpen());
        log.record(u"settings.theme_applied"_s, {{u"theme"_s, 2}});
        QVERIFY(log.isOpen());
        QCOMPARE(log.logPath(), current());
        QVERIFY(!log.logFallback());

        const QList<QByteArray> lines = readAll(current()).split('\n');
        // Two records plus the empty piece after the final line feed.
        QCOMPARE(lines.size(), 3);
        QVERIFY(lines.last().isEmpty());
        const QList<QJsonObject> records = readRecords(current());
        const QString readyTime = records.at(0).value("time"_L1).toString();
        QVERIFY2(kTime.match(readyTime).hasMatch(), qPrintable(readyTime));
        // This compares the exact bytes, so it also pins key order, compact separators and the
        // absence of a fallback flag.
        QCOMPARE(lines.at(0), readyLine(readyTime, false));

        const QString time = records.at(1).value("time"_L1).toString();
        QVERIFY(kTime.match(time).hasMatch());
        // Caller fields are merged into the record in sorted position, so theme lands between
        // module and time.
        QCOMPARE(lines.at(1), q("{'event':'settings.theme_applied','level':'INFO','module':'desktop','theme':2,'time':'")
                                  + time.toLatin1() + q("','version':'3.8.0'}"));
    }

    // Caller fields named event, level, module, time and version are overwritten by the log's own
    // values: level INFO, module derived from the event, a generated time, and kVersion.
    void keysAreSortedAndValuesKeepTheirTypes()
    {
        EventLog log(QStringList{logs()}, kVersion);
        const QJsonObject nested{{u"b"_s, QJsonArray{1, 2.5, u"三"_s}}, {u"a"_s, QJsonValue::Null}};
        // 1 << 40 is 1099511627776, which checks that a 64-bit integer is written as an integer
        // without a fraction or exponent.
        log.record(u"edit.saved"_s,
                   {{u"zeta"_s, true}, {u"alpha"_s, 0.25}, {u"count"_s, qint64(1) << 40},
                    {u"text"_s, u"两行\n文字 \"引号\""_s}, {u"nested"_s, nested},
                    {u"level"_s, u"DEBUG"_s}, {u"version"_s, u"0"_s}, {u"module"_s, u"x"_s},
                    {u"event"_s, u"y"_s}, {u"time"_s, 1}});
        const QList<QByteArray> lines = readAll(current()).split('\n');
        QCOMPARE(lines.size(), 3);
        const QJsonObject record = readRecords(current()).at(1);
        QCOMPARE(lines.at(1),
                 q("{'alpha':0.25,'count':1099511627776,'event':'edit.saved','level':'INFO','module':'edit',")
                     + q("'nested':{'a':null,'b':[1,2.5,'") + u"三"_s.toUtf8() + q("']},'text':'")
                     + u"两行\\n文字 \\\"引号\\\""_s.toUtf8() + q("','time':'")
                     + record.value("time"_L1).toString().toLatin1() + q("','version':'3.8.0','zeta':true}"));
    }

    // The module is the part before the first dot, and only when it exactly matches a known name;
    // plurals, longer words, a different case, or a name with no dot all fall back to desktop.
    void modules_data()
    {
        QTest::addColumn<QString>("event");
        QTest::addColumn<QString>("module");
        QTest::newRow("microphone") << u"microphone.probe.result"_s << u"microphone"_s;
        QTest::newRow("microphones") << u"microphones.listed"_s << u"desktop"_s;
        QTest::newRow("audio") << u"audio.state"_s << u"audio"_s;
        QTest::newRow("training") << u"training.record.failed"_s << u"training"_s;
        QTest::newRow("separation") << u"separation.finished"_s << u"separation"_s;
        QTest::newRow("library") << u"library.imported"_s << u"library"_s;
        QTest::newRow("assistant") << u"assistant.started"_s << u"assistant"_s;
        QTest::newRow("edit") << u"edit.exported"_s << u"edit"_s;
        QTest::newRow("editor") << u"editor.opened"_s << u"desktop"_s;
        QTest::newRow("upper case") << u"Audio.state"_s << u"desktop"_s;
        QTest::newRow("settings") << u"settings.loaded"_s << u"desktop"_s;
        QTest::newRow("bare word") << u"audio"_s << u"desktop"_s;
    }
    void modules()
    {
        QFETCH(QString, event);
        QFETCH(QString, module);
        QCOMPARE(EventLog::moduleFor(event), module);
    }

    // ERROR comes from a non-zero integer error_code on audio and microphone events, from state
    // "failed" (lower case only) on the .finished events shown, or from the training.record.failed
    // event itself; review_required gives WARN even with a failed state, and a caller's level
    // field never counts.
    void levels_data()
    {
        QTest::addColumn<QString>("event");
        QTest::addColumn<QJsonObject>("fields");
        QTest::addColumn<QString>("level");
        QTest::newRow("audio negative code") << u"audio.state"_s << QJsonObject{{u"error_code"_s, -5}} << u"ERROR"_s;
        // A positive code larger than a signed 32-bit int still counts as non-zero.
        QTest::newRow("audio large native code")
            << u"audio.state"_s << QJsonObject{{u"error_code"_s, qint64(2147500037)}} << u"ERROR"_s;
        QTest::newRow("audio zero") << u"audio.state"_s << QJsonObject{{u"error_code"_s, 0}} << u"INFO"_s;
        QTest::newRow("audio no code") << u"audio.state"_s << QJsonObject{} << u"INFO"_s;
        QTest::newRow("audio string code")
            << u"audio.state"_s << QJsonObject{{u"error_code"_s, u"SOURCE_OPEN"_s}} << u"INFO"_s;
        QTest::newRow("microphone code") << u"microphone.state"_s << QJsonObject{{u"error_code"_s, 3}} << u"ERROR"_s;
        QTest::newRow("other module with code")
            << u"library.state"_s << QJsonObject{{u"error_code"_s, -5}} << u"INFO"_s;
        QTest::newRow("separation failed")
            << u"separation.finished"_s << QJsonObject{{u"state"_s, u"failed"_s}} << u"ERROR"_s;
        QTest::newRow("separation cancelled")
            << u"separation.finished"_s << QJsonObject{{u"state"_s, u"cancelled"_s}} << u"INFO"_s;
        QTest::newRow("task failed") << u"task.finished"_s << QJsonObject{{u"state"_s, u"failed"_s}} << u"ERROR"_s;
        QTest::newRow("task failed upper") << u"task.finished"_s << QJsonObject{{u"state"_s, u"FAILED"_s}} << u"INFO"_s;
        QTest::newRow("other failed") << u"task.started"_s << QJsonObject{{u"state"_s, u"failed"_s}} << u"INFO"_s;
        QTest::newRow("record failed") << u"training.record.failed"_s << QJsonObject{} << u"ERROR"_s;
        QTest::newRow("review required")
            << u"training.record.review_required"_s << QJsonObject{{u"state"_s, u"failed"_s}} << u"WARN"_s;
        QTest::newRow("page level ignored") << u"settings.loaded"_s << QJsonObject{{u"level"_s, u"ERROR"_s}}
                                            << u"INFO"_s;
    }
    void levels()
    {
        QFETCH(QString, event);
        QFETCH(QJsonObject, fields);
        QFETCH(QString, level);
        EventLog log(QStringList{logs()}, kVersion);
        log.record(event, fields);
        // The last record is used because the first record is always the ready line.
        const QJsonObject record = readRecords(current()).last();
        QCOMPARE(record.value("level"_L1).toString(), level);
        QCOMPARE(record.value("version"_L1).toString(), kVersion);
        QCOMPARE(record.value("event"_L1).toString(), event);
    }

    // The boundary: a file of exactly kRotateBytes is appended to, and one byte more triggers
    // rotation at opening.
    void rotation_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("rotated");
        QTest::newRow("exactly the limit") << EventLog::kRotateBytes << false;
        QTest::newRow("one byte over") << EventLog::kRotateBytes + 1 << true;
    }
    // The folder is seeded with a current file of the given size, a 100-byte .1 and a 50-byte .2.
    // On rotation, current becomes .1, the old .1 becomes .2 and the old 50-byte .2 is gone, so
    // there are three files either way.
    void rotation()
    {
        QFETCH(qint64, size);
        QFETCH(bool, rotated);
        QVERIFY(QDir().mkpath(logs()));
        writeFiller(current(), size);
        writeFiller(current() + u".1"_s, 100);
        writeFiller(current() + u".2"_s, 50);

        EventLog log(QStringList{logs()}, kVersion);
        log.record(u"desktop.started"_s, {});
        const QList<QJsonObject> records = readRecords(current());
        if (rotated) {
            QCOMPARE(QFileInfo(current() + u".1"_s).size(), size);
            QCOMPARE(QFileInfo(current() + u".2"_s).size(), 100);
            // A rotated file starts empty, so only the ready line and desktop.started are in it.
            QCOMPARE(records.size(), 2);
            QCOMPARE(readAll(current()).split('\n').at(0),
                     readyLine(records.at(0).value("time"_L1).toString(), false));
        } else {
            QCOMPARE(QFileInfo(current() + u".1"_s).size(), 100);
            QCOMPARE(QFileInfo(current() + u".2"_s).size(), 50);
            // Without rotation the log appends after the filler, so the ready line is second to
            // last.
            QCOMPARE(records.at(records.size() - 2).value("event"_L1).toString(), u"desktop.log_ready"_s);
        }
        QCOMPARE(QDir(logs()).entryList(QDir::Files).size(), 3);
        QCOMPARE(records.last().value("event"_L1).toString(), u"desktop.started"_s);
    }

    // Rotation is decided only when the file is opened. Writes may push an open file past the
    // limit without rotating it; the next EventLog instance rotates it, leaving two records in the
    // new file.
    void rotationWaitsForTheNextOpening()
    {
        QVERIFY(QDir().mkpath(logs()));
        writeFiller(current(), EventLog::kRotateBytes);
        {
            EventLog log(QStringList{logs()}, kVersion);
            log.record(u"desktop.started"_s, {});
            log.record(u"settings.loaded"_s, {});
            QVERIFY(QFileInfo(current()).size() > EventLog::kRotateBytes);
            QVERIFY(!QFile::exists(current() + u".1"_s));
        }
        EventLog next(QStringList{logs()}, kVersion);
        next.record(u"desktop.started"_s, {});
        QVERIFY(QFileInfo(current() + u".1"_s).size() > EventLog::kRotateBytes);
        QCOMPARE(readRecords(current()).size(), 2);
    }

    // A non-empty folder named .2 cannot be removed, so the shift does not happen at all: .1 keeps
    // its 100 bytes and the oversized current file is appended to instead.
    void undeletableOldestKeepsEveryGeneration()
    {
        QVERIFY(QDir().mkpath(current() + u".2/blocked"_s));
        writeFiller(current(), EventLog::kRotateBytes + 10);
        writeFiller(current() + u".1"_s, 100);
        EventLog log(QStringList{logs()}, kVersion);
        log.record(u"desktop.started"_s, {});
        QCOMPARE(QFileInfo(current() + u".1"_s).size(), 100);
        QVERIFY(QFileInfo(current() + u".2"_s).isDir());
        QVERIFY(QFileInfo(current()).size() > EventLog::kRotateBytes + 10);
        QCOMPARE(readRecords(current()).last().value("event"_L1).toString(), u"desktop.started"_s);
    }

    // Here the first folder cannot be created, so the log goes to the second one. The test pins
    // the exact sequence: an unflagged ready line, a flagged ready line, theme_applied without the
    // flag, then flagged records, along with four sink notices whose first names the
    // native-separator path.
    void fallbackFolderGetsFlaggedRecords()
    {
        // A file where the data root's log folder should be: it cannot be created.
        QFile blocker(m_dir.filePath(u"data"_s));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        const QString first = m_dir.filePath(u"data/logs"_s);
        const QString second = m_dir.filePath(u"local/logs"_s);
        QStringList notices;
        EventLog log(QStringList{first, second}, kVersion);
        log.setActivitySink([&notices](const QString& line) { notices.append(line); });

        log.record(u"settings.theme_applied"_s, {{u"theme"_s, 2}});
        log.record(u"settings.devices_applied"_s, {{u"input_selected"_s, false}});
        log.record(u"desktop.started"_s, {});

        const QString path = second + u"/desktop.jsonl"_s;
        QCOMPARE(log.logPath(), path);
        QVERIFY(log.logFallback());
        const QList<QByteArray> lines = readAll(path).split('\n');
        const QList<QJsonObject> records = readRecords(path);
        QCOMPARE(records.size(), 5);
        QCOMPARE(lines.at(0), readyLine(records.at(0).value("time"_L1).toString(), false));
        QCOMPARE(lines.at(1), readyLine(records.at(1).value("time"_L1).toString(), true));
        QCOMPARE(records.at(2).value("event"_L1).toString(), u"settings.theme_applied"_s);
        QVERIFY(!records.at(2).contains("log_fallback"_L1));
        for (int i = 3; i < 5; ++i)
            QCOMPARE(records.at(i).value("log_fallback"_L1), QJsonValue(true));

        QCOMPARE(notices.at(0), u"本机数据目录的日志不可写，本次运行记录已改写到："_s + QDir::toNativeSeparators(path));
        QCOMPARE(notices.size(), 4);
    }

    // The candidates are a folder that cannot be created and a whitespace-only entry, so nothing
    // opens; desktop.started is dropped and a notice goes to the sink.
    void noWritableFolderDropsEvents()
    {
        QFile blocker(m_dir.filePath(u"data"_s));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        const QString folder = m_dir.filePath(u"data/logs"_s);
        QStringList notices;
        EventLog log(QStringList{folder, u"  "_s}, kVersion);
        log.setActivitySink([&notices](const QString& line) { notices.append(line); });
        log.record(u"desktop.started"_s, {});
        QVERIFY(!log.isOpen());
        QCOMPARE(notices.value(0), u"桌面日志目录不可写；请检查本机数据目录权限。"_s);

        // Every later event tries again.
        QVERIFY(blocker.remove());
        // Once the blocker is gone, the next record retries the first folder, which is no
        // fallback; the file then holds only the ready line and this event.
        log.record(u"settings.loaded"_s, {});
        QVERIFY(log.isOpen());
        QVERIFY(!log.logFallback());
        const QList<QJsonObject> records = readRecords(folder + u"/desktop.jsonl"_s);
        QCOMPARE(records.size(), 2);
        QCOMPARE(records.at(1).value("event"_L1).toString(), u"settings.loaded"_s);
    }

    // With no candidates, record drops the event and ensureLog reports failure without throwing.
    void emptyCandidateListDropsEvents()
    {
        EventLog log(QStringList{}, kVersion);
        log.record(u"desktop.started"_s, {});
        QVERIFY(!log.isOpen());
        QVERIFY(!log.ensureLog());
    }

    void probeThatCannotBeWrittenTriesTheNextFolder()
    {
        QVERIFY(QDir().mkpath(logs()));
        // Writes to /dev/full always fail with ENOSPC, so the probe write into the first folder
        // fails even though the file opens.
        QVERIFY(QFile::link(u"/dev/full"_s, current()));
        const QString second = m_dir.filePath(u"other"_s);
        EventLog log(QStringList{logs(), second}, kVersion);
        log.record(u"desktop.started"_s, {});
        QCOMPARE(log.logPath(), second + u"/desktop.jsonl"_s);
        QVERIFY(log.logFallback());
        // The second folder's file gets three records, following the pattern of the earlier
        // fallback test.
        QCOMPARE(readRecords(log.logPath()).size(), 3);
    }

    // A write that fails partway closes the log and sends a notice; the next record reopens it,
    // starting on a new line so the cut text is not merged with the new ready line.
    void failedWriteReopensWithAFreshLine()
    {
        QStringList notices;
        EventLog log(QStringList{logs()}, kVersion);
        log.setActivitySink([&notices](const QString& line) { notices.append(line); });
        log.record(u"desktop.started"_s, {});
        const qint64 size = QFileInfo(current()).size();

        // Cap the file size so that the next line is cut short.
        const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit previous{};
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &previous), 0);
        rlimit capped = previous;
        // 40 bytes past the current size is too little for a record with a 200-character state, so
        // the write is cut at exactly size + 40.
        capped.rlim_cur = rlim_t(size + 40);
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &capped), 0);
        log.record(u"audio.state"_s, {{u"state"_s, QString(200, u'x')}});
        const bool closed = !log.isOpen();
        // The limit and handler are restored before any check, because a failing QVERIFY returns
        // early and would otherwise leave them in force.
        setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, previousHandler);

        QVERIFY(closed);
        QCOMPARE(QFileInfo(current()).size(), size + 40);
        QVERIFY(notices.contains(u"日志写入失败，请检查数据目录。"_s));

        log.record(u"settings.loaded"_s, {});
        QVERIFY(log.isOpen());
        const QList<QByteArray> lines = readAll(current()).split('\n');
        // The lines are ready, started, the cut audio line, a new ready line, settings.loaded, and
        // the empty tail. readRecords is not used here because the cut line is not valid JSON.
        QCOMPARE(lines.size(), 6);
        QVERIFY(lines.at(2).startsWith(q("{'event':'audio.state'")));  // the cut line stays alone
        QVERIFY(lines.at(3).startsWith(q("{'event':'desktop.log_ready'")));
        QVERIFY(lines.at(4).startsWith(q("{'event':'settings.loaded'")));
    }

    // The sink line ends with state when it is a string, otherwise with stage when that is a
    // string, otherwise with nothing; a numeric state or a boolean stage is skipped.
    void activityLines_data()
    {
        QTest::addColumn<QJsonObject>("fields");
        QTest::addColumn<QString>("tail");
        QTest::newRow("state") << QJsonObject{{u"state"_s, u"running"_s}, {u"stage"_s, u"x"_s}} << u"running"_s;
        QTest::newRow("stage") << QJsonObject{{u"state"_s, 3}, {u"stage"_s, u"decode"_s}} << u"decode"_s;
        QTest::newRow("neither") << QJsonObject{{u"stage"_s, true}} << QString();
    }
    void activityLines()
    {
        QFETCH(QJsonObject, fields);
        QFETCH(QString, tail);
        QStringList lines;
        EventLog log(QStringList{logs()}, kVersion);
        log.setActivitySink([&lines](const QString& line) { lines.append(line); });
        log.record(u"audio.state"_s, fields);
        QCOMPARE(lines.size(), 1);
        // The clock time, three spaces, the event name, three spaces, then the tail that is
        // captured.
        const QRegularExpression shape(uR"(^\d\d:\d\d:\d\d   audio\.state   (.*)$)"_s);
        const auto match = shape.match(lines.at(0));
        QVERIFY2(match.hasMatch(), qPrintable(lines.at(0)));
        QCOMPARE(match.captured(1), tail);
    }

    // The log is given the ui::desktopLogDirectories function instead of a fixed list, and it
    // writes into the real home data folder.
    void followsTheDataFolders()
    {
        const QString folder = ui::desktopLogDirectories().value(0);
        QVERIFY(folder.startsWith(QDir::homePath() + u'/') && folder.endsWith(u"/logs"_s));
        // Clearing the folder first makes the record counts below independent of earlier runs.
        QDir(folder).removeRecursively();  // left by an earlier run
        EventLog log(ui::desktopLogDirectories, kVersion);
        log.record(u"desktop.started"_s, {});
        QCOMPARE(log.logPath(), ui::desktopLogDirectories().value(0) + u"/desktop.jsonl"_s);
        QVERIFY(!log.logFallback());

        // A data root whose log folder cannot be created: the default folder
        // takes the log at the next opening.
        QFile blocker(m_dir.filePath(u"root"_s));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        // Setting the data directory to a plain file means its logs folder cannot be created;
        // resetting the cache makes the new setting visible.
        QVERIFY(ui::setDataDirectory(blocker.fileName()));
        ui::resetDataDirectoryCache();
        EventLog next(ui::desktopLogDirectories, kVersion);
        next.record(u"desktop.started"_s, {});
        // The datadir.json written by setDataDirectory is removed, and the cache reset, before any
        // check, so a failure cannot leave the redirect in place for later tests.
        QVERIFY(QFile::remove(ui::defaultDataDirectory() + u"/datadir.json"_s));
        ui::resetDataDirectoryCache();
        QVERIFY(next.logFallback());
        QCOMPARE(next.logPath(), log.logPath());
        const QList<QJsonObject> records = readRecords(next.logPath());
        // The shared file holds ready and started from the first log, then an unflagged ready, a
        // flagged ready at index 3, and started.
        QCOMPARE(records.size(), 5);
        QCOMPARE(records.at(3).value("log_fallback"_L1), QJsonValue(true));
        QCOMPARE(records.at(3).value("event"_L1).toString(), u"desktop.log_ready"_s);
    }

    // Pins lowercase hex SHA-256 digests for an empty id and for an id with non-ASCII text, so the
    // hashing input encoding cannot drift.
    void deviceIdsAreHashed()
    {
        QCOMPARE(quillora::desktop::deviceIdSha256(QString()),
                 u"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"_s);
        QCOMPARE(quillora::desktop::deviceIdSha256(u"hw:CARD=USB,DEV=0 麦克风"_s),
                 u"a2e4cfedc856ddcaba3c25e0eb903597d91e90fb78c919db22d8778398ba689d"_s);
    }
};

// The log needs no widgets, so a QCoreApplication is enough.
QTEST_GUILESS_MAIN(TestEventLog)
#include "tst_event_log.moc"
