/*
 * Tests collectSupportReport, which gathers sanitized log and studio records newest first into one
 * compact JSON document, along with its helpers for path checks, abandoned cache names and
 * cache-folder measurement. init gives each test a fresh canonical temporary root with a logs
 * folder and a studio events folder and resets m_sources, so each test changes only the fields it
 * needs; an inventory of cache folders is added only when a test sets taskRoot. Logs are built
 * with line and lines, and writeLog stamps the modification times that order the files. Each
 * report is judged by its error code, record count, truncated flag and the chunk metric of its
 * records.
 */
#include "core/storage_locations.h"
#include "services/support_collection.h"
#include "services/support_sanitizer.h"
#include "support/fixture_files.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

using namespace quillora::desktop;
using quillora::test::paddedJson;
using quillora::test::writeFile;

namespace {

// Seconds since the epoch; records carry it as time_ms 1700000000000.
constexpr double kTime = 1700000000.0;
const QString kRequestId = QStringLiteral("0123456789abcdef0123456789abcdef");
// 64 lower-case characters: the length and case that pass the REPORT_DEVICE check.
const QString kMachineKey = QString(64, QLatin1Char('a'));

// A log line whose sanitized record carries the metric "chunk" = `chunk`.
QByteArray line(int chunk)
{
    // Compact output keeps each record on exactly one line.
    return QJsonDocument(QJsonObject{{"time", kTime}, {"chunk", chunk}}).toJson(QJsonDocument::Compact) + '\n';
}

// Chunks ascend, so the last line, chunk first+count-1, is the newest and comes first in the
// report.
QByteArray lines(int first, int count)
{
    QByteArray bytes;
    for (int i = first; i < first + count; ++i)
        bytes += line(i);
    return bytes;
}

bool writeLog(const QString& path, const QByteArray& bytes, const QDateTime& modified)
{
    if (!writeFile(path, bytes))
        return false;
    QFile file(path);
    // setFileTime needs an open file; the modification time decides which files count as newer.
    return file.open(QIODevice::ReadWrite) && file.setFileTime(modified, QFileDevice::FileModificationTime);
}

QDateTime minutesAgo(int minutes)
{
    return QDateTime::currentDateTimeUtc().addSecs(-60 * minutes);
}

QJsonObject document(const SupportReport& report)
{
    return QJsonDocument::fromJson(report.json).object();
}

QJsonArray records(const SupportReport& report)
{
    return document(report).value("records").toArray();
}

// The "chunk" metric of every log record, in document order.
QList<int> chunks(const SupportReport& report)
{
    QList<int> result;
    for (const QJsonValue& record : records(report)) {
        const QJsonObject object = record.toObject();
        // Inventory records carry no chunk and are skipped; a log record without one shows as -1.
        if (object.value("event") != QJsonValue("storage.inventory"))
            result.append(object.value("metrics").toObject().value("chunk").toInt(-1));
    }
    return result;
}

QList<int> range(int from, int to)  // from down to `to`, inclusive
{
    QList<int> values;
    for (int i = from; i >= to; --i)
        values.append(i);
    return values;
}

// A cancel predicate that says stop from its `stopAt`-th call on.
struct CountingCancel {
    int stopAt = 0;  // 0: never
    // Shared, so copies made when the predicate is passed as a SupportCancel still advance the one
    // count the test reads afterwards.
    std::shared_ptr<int> calls = std::make_shared<int>(0);
    // Counts every call, including those answering false: with stopAt 2, the first call answers
    // false and the second true.
    bool operator()() const { return ++*calls >= stopAt && stopAt > 0; }
};

// A device that opens but fails every read.
class FailingDevice : public QIODevice {
public:
    FailingDevice() { open(QIODevice::ReadOnly); }
    // A nonzero size makes the file look non-empty, so the failure comes from reading it.
    qint64 size() const override { return 100; }

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char*, qint64) override { return -1; }
};

}  // namespace

class TestSupportCollection : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_root;  // canonical: no link above the test's folders
    SupportSources m_sources;

    QString path(const QString& relative) const { return m_root + u'/' + relative; }
    QString logs() const { return path("data/logs"); }
    QString studio() const { return path("tasks/studio/events"); }

    SupportReport collect(const SupportCancel& cancelled = {}, const SupportFileOpener& open = {}) const
    {
        return collectSupportReport(m_sources, kRequestId, cancelled, open);
    }

private slots:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        // Canonical, so a link above the temporary folder does not make the collector's link
        // checks refuse every test path.
        m_root = QFileInfo(m_dir->path()).canonicalFilePath();
        QVERIFY(QDir().mkpath(logs()));
        QVERIFY(QDir().mkpath(studio()));
        // taskRoot is left empty, which turns the cache inventory off.
        m_sources = SupportSources{{logs()}, studio(), QStringLiteral("3.8.0"), kMachineKey, QString()};
    }

    void documentShape()
    {
        QVERIFY(writeLog(logs() + "/desktop.jsonl", lines(1, 3), minutesAgo(1)));
        const SupportReport report = collect();
        QCOMPARE(report.error, QString());
        QCOMPARE(report.records, 3);
        QVERIFY(!report.truncated);
        const QJsonObject doc = document(report);
        // QJsonObject returns keys sorted, so this pins exactly six top-level fields.
        QCOMPARE(doc.keys(), (QStringList{"app_version", "machine_key", "records", "request_id", "schema", "truncated"}));
        QCOMPARE(doc.value("schema").toInt(), 2);
        QCOMPARE(doc.value("request_id").toString(), kRequestId);
        QCOMPARE(doc.value("app_version").toString(), QStringLiteral("3.8.0"));
        QCOMPARE(doc.value("machine_key").toString(), kMachineKey);
        QCOMPARE(doc.value("truncated"), QJsonValue(false));
        // Compact, ascending keys, newest line first.
        QCOMPARE(report.json, QJsonDocument(doc).toJson(QJsonDocument::Compact));
        QVERIFY(report.json.startsWith("{\"app_version\":\"3.8.0\",\"machine_key\":\""));
        QCOMPARE(chunks(report), (QList<int>{3, 2, 1}));
        // The sanitized record keeps the source, the time in milliseconds (1700000000 s becomes
        // 1700000000000) and the chunk as a metric.
        QCOMPARE(records(report).at(0).toObject(),
                 (QJsonObject{{"source", "desktop"}, {"time_ms", 1700000000000LL},
                              {"metrics", QJsonObject{{"chunk", 3}}}}));
    }

    void checksBeforeReading_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("error");
        // The version needs three numbers and the key 64 lower-case characters.
        QTest::newRow("two numbers") << "3.8" << kMachineKey << "REPORT_VERSION";
        QTest::newRow("empty version") << "" << kMachineKey << "REPORT_VERSION";
        QTest::newRow("upper-case key digit") << "3.8.0" << QString(63, 'a') + 'A' << "REPORT_DEVICE";
        QTest::newRow("short key") << "3.8.0" << QString(63, 'a') << "REPORT_DEVICE";
        QTest::newRow("empty key") << "3.8.0" << QString() << "REPORT_DEVICE";
    }

    void checksBeforeReading()
    {
        QFETCH(QString, version);
        QFETCH(QString, key);
        QFETCH(QString, error);
        QVERIFY(writeLog(logs() + "/desktop.jsonl", lines(1, 3), minutesAgo(1)));
        m_sources.appVersion = version;
        m_sources.machineKey = key;
        int opened = 0;
        CountingCancel cancel;
        const SupportReport report = collect(cancel, [&opened](const QString&) -> std::unique_ptr<QIODevice> {
            ++opened;
            return nullptr;
        });
        QCOMPARE(report.error, error);
        QVERIFY(report.json.isEmpty());
        QCOMPARE(report.records, 0);
        // Both checks fail before any file is opened or cancellation is asked.
        QCOMPARE(opened, 0);
        QCOMPARE(*cancel.calls, 0);
    }

    void desktopAndStudioNames()
    {
        QVERIFY(writeLog(logs() + "/desktop.jsonl", line(1), minutesAgo(1)));
        QVERIFY(writeLog(logs() + "/desktop.jsonl.1", line(2), minutesAgo(2)));
        QVERIFY(writeLog(logs() + "/desktop.jsonl.2", line(3), minutesAgo(3)));
        QVERIFY(writeLog(logs() + "/desktop.jsonl.3", line(4), minutesAgo(4)));
        QVERIFY(writeLog(logs() + "/Desktop.jsonl", line(5), minutesAgo(5)));
        QVERIFY(writeLog(logs() + "/other.jsonl", line(6), minutesAgo(6)));
        QVERIFY(writeLog(logs() + "/.desktop.jsonl", line(7), minutesAgo(7)));
        // A studio line with state "running" becomes a studio.snapshot record.
        QVERIFY(writeLog(studio() + "/run.jsonl", QByteArray(R"({"time":1700000000,"state":"running","chunk":8})") + '\n',
                         minutesAgo(8)));
        QVERIFY(writeLog(studio() + "/run.JSONL", line(9), minutesAgo(9)));
        QVERIFY(writeLog(studio() + "/desktop.jsonl.1", line(10), minutesAgo(10)));
        const SupportReport report = collect();
        QCOMPARE(report.error, QString());
        // Accepted: desktop.jsonl with .1 and .2 in the log folder, and run.jsonl in the studio
        // folder. Rejected: .3, a capitalized or other name, a hidden file, an upper-case
        // extension and a desktop rotation inside the studio folder. Order follows modification
        // time across both folders.
        QCOMPARE(chunks(report), (QList<int>{1, 2, 3, 8}));
        QVERIFY(!report.truncated);
        const QJsonObject studioRecord = records(report).at(3).toObject();
        QCOMPARE(studioRecord.value("source").toString(), QStringLiteral("studio"));
        QCOMPARE(studioRecord.value("event").toString(), QStringLiteral("studio.snapshot"));
    }

    void crowdedFolderIsTruncated()
    {
        // 300 entries exceed the 256-entry listing cap, so the listing stops early and the report
        // is truncated even though it finds no log at all.
        for (int i = 0; i < 300; ++i)
            QVERIFY(writeFile(logs() + QStringLiteral("/note-%1.txt").arg(i), "x"));
        const SupportReport report = collect();
        QCOMPARE(report.error, QStringLiteral("REPORT_EMPTY"));
        QVERIFY(report.truncated);
    }

    void folderOf256EntriesIsComplete()
    {
        // 255 notes plus desktop.jsonl make exactly 256 entries, which are still read in full.
        for (int i = 0; i < 255; ++i)
            QVERIFY(writeFile(logs() + QStringLiteral("/note-%1.txt").arg(i), "x"));
        QVERIFY(writeLog(logs() + "/desktop.jsonl", line(1), minutesAgo(1)));
        const SupportReport report = collect();
        QCOMPARE(chunks(report), QList<int>{1});
        QVERIFY(!report.truncated);
    }

    // Only the lines after the first line feed of the last 262,144 bytes.
    void largeFileTail()
    {
        constexpr int kLines = 3000;  // 100 bytes each: 300,000 bytes
        QByteArray bytes;
        for (int i = 0; i < kLines; ++i) {
            const QJsonObject record{{"time", kTime}, {"chunk", i}};
            if (i == 378) {
                // The tail starts 56 bytes into this line; what follows would parse.
                bytes += QByteArray(56, 'x') + paddedJson(record, 43) + '\n';
            } else {
                bytes += paddedJson(record, 99) + '\n';
            }
        }
        QCOMPARE(bytes.size(), 300000);
        QCOMPARE(bytes.size() - kTailBytes, 37856);
        QVERIFY(writeLog(logs() + "/desktop.jsonl", bytes, minutesAgo(1)));
        const SupportReport report = collect();
        QCOMPARE(report.error, QString());
        // Although the tail opens on a whole JSON object, everything up to its first line feed is
        // dropped: chunk 378 is lost, 2999 down to 379 remain, and the report is truncated.
        QCOMPARE(chunks(report), range(kLines - 1, 379));
        QVERIFY(report.truncated);
    }

    void lineLength_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<bool>("kept");
        // Lengths exclude the line feed; 65,536 bytes is the longest line kept.
        QTest::newRow("65,536 bytes") << 65536 << true;
        QTest::newRow("65,537 bytes") << 65537 << false;
        QTest::newRow("70,000 bytes") << 70000 << false;
    }

    void lineLength()
    {
        QFETCH(int, length);
        QFETCH(bool, kept);
        const QByteArray bytes = line(1) + paddedJson({{"time", kTime}, {"chunk", 2}}, length) + '\n' + line(3);
        QVERIFY(writeLog(logs() + "/desktop.jsonl", bytes, minutesAgo(1)));
        const SupportReport report = collect();
        QCOMPARE(chunks(report), kept ? (QList<int>{3, 2, 1}) : (QList<int>{3, 1}));
        // A dropped over-long line marks the report truncated, while the lines around it stay.
        QCOMPARE(report.truncated, !kept);
    }

    void linesThatAreNotObjects_data()
    {
        QTest::addColumn<QByteArray>("bad");
        QTest::addColumn<bool>("truncated");
        // Unparsable or non-object lines are dropped and mark truncation; a blank line, or an
        // object the sanitizer rejects, is dropped silently.
        QTest::newRow("array") << QByteArray("[1,2,3]") << true;
        QTest::newRow("broken") << QByteArray(R"({"time":1700000000,"chunk":)") << true;
        QTest::newRow("number") << QByteArray("42") << true;
        QTest::newRow("blank") << QByteArray(" \t\r") << false;
        QTest::newRow("dropped by the sanitizer") << QByteArray(R"({"time":1700000000,"message":"hi"})") << false;
    }

    void linesThatAreNotObjects()
    {
        QFETCH(QByteArray, bad);
        QFETCH(bool, truncated);
        QVERIFY(writeLog(logs() + "/desktop.jsonl", line(1) + bad + '\n' + line(2), minutesAgo(1)));
        const SupportReport report = collect();
        QCOMPARE(chunks(report), (QList<int>{2, 1}));
        QCOMPARE(report.truncated, truncated);
    }

    // 5,000 admissible records: the 4,096 newest of the newest files.
    void recordCap()
    {
        // The newest file holds chunks 2000 to 4999 (3,000 lines), and the older .1 holds chunks 0
        // to 1999.
        QVERIFY(writeLog(logs() + "/desktop.jsonl", lines(2000, 3000), minutesAgo(1)));
        QVERIFY(writeLog(logs() + "/desktop.jsonl.1", lines(0, 2000), minutesAgo(2)));
        const SupportReport report = collect();
        QCOMPARE(report.error, QString());
        QCOMPARE(report.records, kMaxLogRecords);
        // With the 4,096-record cap, all 3,000 newest lines come first, then 1,096 of the older
        // file, so the chunks run from 4999 down to 904.
        QCOMPARE(chunks(report), range(4999, 4999 - kMaxLogRecords + 1));
        QVERIFY(report.truncated);
    }

    // A record that does not fit the byte cap ends its file; a smaller record
    // of the next file still fits.
    void byteCap()
    {
        const QByteArray key = kRequestId.toUtf8();
        const QStringList metrics = supportSchemaLists().metricNames;
        const auto recordWith = [&](int metricCount, int chunk) {
            QJsonObject record{{"time", kTime}, {"chunk", chunk}};
            for (int i = 0; i < metricCount; ++i) {
                if (metrics[i] != QLatin1String("chunk"))
                    record.insert(metrics[i], 1000000 + i);
            }
            return record;
        };
        const auto recordBytes = [&](const QJsonObject& record) {
            return QJsonDocument(sanitizeSupportEvent(record, "studio", key)).toJson(QJsonDocument::Compact).size();
        };
        const QJsonObject filler = recordWith(40, 1);
        // Each record is budgeted at its sanitized compact size plus one byte.
        const qint64 fillerBytes = recordBytes(filler) + 1;
        // Fills the cap while leaving at least 2,000 bytes free; what is left ends up between
        // 2,000 and 2,000 plus one filler record.
        const qint64 fillerCount = (kMaxRecordBytes - 2000) / fillerBytes;
        const qint64 left = kMaxRecordBytes - fillerCount * fillerBytes;
        const QJsonObject blocker = recordWith(117, 2);
        const QJsonObject small{{"time", kTime}, {"chunk", 3}};
        // The blocker, with up to 117 metrics, must not fit into what is left, while the bare
        // small record must.
        QVERIFY(recordBytes(blocker) + 1 > left);
        QVERIFY(recordBytes(small) + 1 <= left);

        // Filler records spread over studio files of under 262,144 bytes each.
        const QByteArray fillerLine = QJsonDocument(filler).toJson(QJsonDocument::Compact) + '\n';
        // Each filler file stays below kTailBytes, so the tail rule drops none of its lines.
        const qint64 perFile = (kTailBytes - 1) / fillerLine.size();
        qint64 written = 0;
        int file = 0;
        while (written < fillerCount) {
            const qint64 count = std::min(perFile, fillerCount - written);
            QVERIFY(writeLog(studio() + QStringLiteral("/filler-%1.jsonl").arg(file), fillerLine.repeated(count),
                             minutesAgo(1 + file)));
            written += count;
            ++file;
        }
        const QByteArray blockerLine = QJsonDocument(blocker).toJson(QJsonDocument::Compact) + '\n';
        // The blocker line is the newest of its file, so it is met first and chunk 4 lies behind
        // it; the filler files are newer still, and the small file is the oldest.
        QVERIFY(writeLog(studio() + "/blocker.jsonl", line(4) + blockerLine, minutesAgo(100)));
        QVERIFY(writeLog(studio() + "/small.jsonl", line(3), minutesAgo(200)));

        const SupportReport report = collect();
        QCOMPARE(report.error, QString());
        QVERIFY(report.truncated);
        const QList<int> found = chunks(report);
        // Every filler record plus the small one, fillerCount + 1.
        QCOMPARE(qint64(found.size()), fillerCount + 1);
        QCOMPARE(qint64(found.count(1)), fillerCount);
        QCOMPARE(found.last(), 3);
        QVERIFY(!found.contains(2));
        QVERIFY(!found.contains(4));  // the rest of the blocker's file was skipped
        QVERIFY(report.json.size() <= kMaxDocumentBytes);

        // The same records under a document that no longer fits.
        const SupportReport large = collectSupportReport(m_sources, QString(10000, 'f'), {});
        QCOMPARE(large.error, QStringLiteral("REPORT_SIZE"));
        QVERIFY(large.json.isEmpty());
        QCOMPARE(large.records, qint32(fillerCount + 1));
        QVERIFY(large.truncated);
    }

    void emptyAndUnreadable()
    {
        SupportReport report = collect();
        // No files at all: REPORT_EMPTY without truncation.
        QCOMPARE(report.error, QStringLiteral("REPORT_EMPTY"));
        QVERIFY(!report.truncated);
        QVERIFY(report.json.isEmpty());

        QVERIFY(writeLog(logs() + "/desktop.jsonl", line(1), minutesAgo(1)));
        const auto refuse = [](const QString&) -> std::unique_ptr<QIODevice> { return nullptr; };
        report = collect({}, refuse);
        // Every open was refused, so nothing was collected: REPORT_READ, with truncated set.
        QCOMPARE(report.error, QStringLiteral("REPORT_READ"));
        QVERIFY(report.truncated);
        QCOMPARE(report.records, 0);

        const auto failing = [](const QString&) -> std::unique_ptr<QIODevice> {
            return std::make_unique<FailingDevice>();
        };
        // An opened device whose reads fail counts as unreadable too.
        report = collect({}, failing);
        QCOMPARE(report.error, QStringLiteral("REPORT_READ"));
        QVERIFY(report.truncated);

        // A file that reads but holds nothing admissible is simply empty.
        QVERIFY(writeLog(logs() + "/desktop.jsonl", R"({"time":1700000000,"message":"hi"})" "\n", minutesAgo(1)));
        report = collect();
        QCOMPARE(report.error, QStringLiteral("REPORT_EMPTY"));
        QVERIFY(!report.truncated);
    }

    // One unreadable file among readable ones only truncates.
    void oneUnreadableFile()
    {
        QVERIFY(writeLog(logs() + "/desktop.jsonl", line(1), minutesAgo(1)));
        QVERIFY(writeLog(logs() + "/desktop.jsonl.1", line(2), minutesAgo(2)));
        // A replacement opener must hand back an open device; this one refuses only the rotated
        // file.
        const SupportReport report = collect({}, [](const QString& file) -> std::unique_ptr<QIODevice> {
            if (file.endsWith(".1"))
                return nullptr;
            auto device = std::make_unique<QFile>(file);
            return device->open(QIODevice::ReadOnly) ? std::move(device) : nullptr;
        });
        QCOMPARE(report.error, QString());
        QCOMPARE(chunks(report), QList<int>{1});
        // The readable file is collected without error, and the report is only marked truncated.
        QVERIFY(report.truncated);
    }

    void folderListedTwice()
    {
        QVERIFY(writeLog(logs() + "/desktop.jsonl", lines(1, 2), minutesAgo(1)));
        // The same folder named three times, once through "..", is read only once.
        m_sources.logDirectories = {logs(), logs(), logs() + "/../logs/"};
        const SupportReport report = collect();
        QCOMPARE(chunks(report), (QList<int>{2, 1}));
        QVERIFY(!report.truncated);
    }

    // The studio folder named again as a log folder keeps its studio label.
    void firstFolderWins()
    {
        QVERIFY(writeLog(studio() + "/desktop.jsonl", QByteArray(R"({"time":1700000000,"state":"failed"})") + '\n',
                         minutesAgo(1)));
        m_sources.logDirectories = {studio()};
        const SupportReport report = collect();
        // One record: the file is read once, under the studio label.
        QCOMPARE(report.records, 1);
        QCOMPARE(records(report).at(0).toObject().value("source").toString(), QStringLiteral("studio"));
    }

    void missingFoldersAreSkipped()
    {
        QVERIFY(writeLog(logs() + "/desktop.jsonl", line(1), minutesAgo(1)));
        QVERIFY(writeFile(path("plain-file"), "x"));
        // An empty path, a missing folder and a plain file given as log folders, and a missing
        // studio folder, are all skipped without truncation.
        m_sources.logDirectories = {QString(), path("nowhere"), path("plain-file"), logs()};
        m_sources.studioEvents = path("no-studio");
        const SupportReport report = collect();
        QCOMPARE(chunks(report), QList<int>{1});
        QVERIFY(!report.truncated);
    }

    // A home under a linked folder still reports; a link inside the log folder is refused.
    void linkedParentAndLinkInside()
    {
        QVERIFY(writeLog(path("real/data/logs/desktop.jsonl"), line(1), minutesAgo(1)));
        QVERIFY(writeLog(path("elsewhere/secret.jsonl"), line(2), minutesAgo(2)));
        // The rotated name is a link to a file outside the log folder, and the whole home is
        // reached through a linked folder.
        QVERIFY(QFile::link(path("elsewhere/secret.jsonl"), path("real/data/logs/desktop.jsonl.1")));
        QVERIFY(QFile::link(path("real"), path("home")));
        m_sources.logDirectories = {path("home/data/logs")};
        const SupportReport report = collect();
        QCOMPARE(report.error, QString());
        QCOMPARE(chunks(report), QList<int>{1});
        // The link inside the folder is refused, which truncates the report; chunk 2 never
        // appears.
        QVERIFY(report.truncated);
    }

    void pathTests()
    {
        QVERIFY(writeFile(path("real/file"), "x"));
        QVERIFY(QFile::link(path("real"), path("link")));
        QVERIFY(QFile::link(path("missing"), path("dangling")));
        // ordinaryPath accepts real paths, even one not yet created, and refuses the link itself,
        // a dangling link and any path through a link.
        QVERIFY(ordinaryPath(path("real/file")));
        QVERIFY(ordinaryPath(path("real/not-yet")));
        QVERIFY(ordinaryPath("/"));
        QVERIFY(!ordinaryPath(path("link/file")));
        QVERIFY(!ordinaryPath(path("link")));
        QVERIFY(!ordinaryPath(path("dangling")));
        // reparsePoint flags links, dangling ones included, but not real files or folders.
        QVERIFY(!reparsePoint(path("real/file")));
        QVERIFY(!reparsePoint(path("real")));
        QVERIFY(reparsePoint(path("link")));
        QVERIFY(reparsePoint(path("dangling")));
        QVERIFY(reparsePoint(path("real/not-there")));  // no attributes to read
    }

    void abandonedNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("abandoned");
        const QString hash(64, 'a');
        const QString tail(32, '0');
        // Kind 1 takes 64 lower-case characters, then ".pending-" or ".invalid-" and 32 more; kind
        // 2 takes "pending-" and exactly eight lower-case letters, digits or underscores; kind 0
        // rejects the kind-2 name.
        QTest::newRow("hashed pending") << hash + ".pending-" + tail << 1 << true;
        QTest::newRow("hashed invalid") << hash + ".invalid-" + tail << 1 << true;
        QTest::newRow("hashed other") << hash + ".partial-" + tail << 1 << false;
        QTest::newRow("hashed upper") << hash.toUpper() + ".pending-" + tail << 1 << false;
        QTest::newRow("hashed short tail") << hash + ".pending-" + tail.left(31) << 1 << false;
        QTest::newRow("hashed under kind 2") << hash + ".pending-" + tail << 2 << false;
        QTest::newRow("pending") << "pending-abcd1234" << 2 << true;
        QTest::newRow("pending underscore") << "pending-ab_d1234" << 2 << true;
        QTest::newRow("pending upper") << "pending-ABCD1234" << 2 << false;
        QTest::newRow("pending nine") << "pending-abcd12345" << 2 << false;
        QTest::newRow("pending under kind 0") << "pending-abcd1234" << 0 << false;
    }

    void abandonedNames()
    {
        QFETCH(QString, name);
        QFETCH(int, kind);
        QFETCH(bool, abandoned);
        QCOMPARE(abandonedName(name, kind), abandoned);
    }

    void inventory()
    {
        QVERIFY(writeLog(logs() + "/desktop.jsonl", line(1), minutesAgo(1)));
        const QString tasks = path("tasks");
        m_sources.taskRoot = tasks;
        // The two pending folders (1,000 and 500 bytes) count as abandoned; "kept" holds 2,000
        // bytes, and the hidden file holds 300.
        QVERIFY(writeFile(tasks + "/studio/separation/pending-abcd1234/stem.wav", QByteArray(1000, 'a')));
        QVERIFY(writeFile(tasks + "/studio/separation/pending-wxyz_987/deep/stem.wav", QByteArray(500, 'b')));
        QVERIFY(writeFile(tasks + "/studio/separation/kept/stem.wav", QByteArray(2000, 'c')));
        QVERIFY(writeFile(tasks + "/studio/separation/.hidden", QByteArray(300, 'd')));
        QVERIFY(QDir().mkpath(tasks + "/edit/preview"));
        // lyrics/aligned, with a link inside, is filled too, yet it yields no record.
        QVERIFY(writeFile(tasks + "/lyrics/aligned/a/b/c.json", QByteArray(10, 'e')));
        QVERIFY(writeFile(tasks + "/lyrics/aligned/a/link-target", "x"));
        QVERIFY(QFile::link(tasks + "/lyrics/aligned/a/link-target", tasks + "/lyrics/aligned/a/b/link"));

        const SupportReport report = collect();
        QCOMPARE(report.error, QString());
        const QJsonArray all = records(report);
        QCOMPARE(report.records, all.size());
        QCOMPARE(all.size(), 3);  // studio/separation, edit/preview, then the log record
        const QJsonObject separation = all.at(0).toObject();
        QCOMPARE(separation.keys(), (QStringList{"cache_type", "event", "metrics", "source", "time_ms"}));
        QCOMPARE(separation.value("source").toString(), QStringLiteral("desktop"));
        QCOMPARE(separation.value("event").toString(), QStringLiteral("storage.inventory"));
        QCOMPARE(separation.value("cache_type").toString(), QStringLiteral("studio/separation"));
        // Inventory records carry the current time, checked to within ten minutes.
        QVERIFY(qAbs(separation.value("time_ms").toDouble() - QDateTime::currentMSecsSinceEpoch()) < 600000);
        const QJsonObject metrics = separation.value("metrics").toObject();
        // Three folders: the hidden file counts neither as an entry nor toward the bytes, 1000 +
        // 500 + 2000 = 3500.
        QCOMPARE(metrics.value("cache_directories").toInt(), 3);
        // Both pending folders count, including the one with an underscore.
        QCOMPARE(metrics.value("cache_abandoned").toInt(), 2);
        // Megabytes are bytes divided by 1,048,576.
        QCOMPARE(metrics.value("cache_megabytes").toDouble(), 3500 / 1048576.0);
        // Only the abandoned folders are reclaimable: 1,000 + 500 bytes.
        QCOMPARE(metrics.value("cache_reclaimable_megabytes").toDouble(), 1500 / 1048576.0);
        QCOMPARE(all.at(1).toObject().value("cache_type").toString(), QStringLiteral("edit/preview"));
        // An existing but empty cache folder still gets a record, with zero folders.
        QCOMPARE(all.at(1).toObject().value("metrics").toObject().value("cache_directories").toInt(), 0);
        QCOMPARE(all.at(2).toObject().value("metrics").toObject().value("chunk").toInt(), 1);
    }

    void measureLeaf()
    {
        const QString tasks = path("tasks");
        const QString hash = QString(64, 'b') + ".invalid-" + QString(32, 'c');
        QVERIFY(writeFile(tasks + "/separation/pairs/" + hash + "/vocal.wav", QByteArray(4096, 'v')));
        QVERIFY(writeFile(tasks + "/separation/pairs/" + QString(64, 'b') + ".pending-" + QString(32, 'd'),
                          QByteArray(10, 'p')));
        QVERIFY(writeFile(tasks + "/separation/pairs/ready/vocal.wav", QByteArray(100, 'r')));
        QVERIFY(QDir().mkpath(tasks + "/outside"));
        QVERIFY(QFile::link(tasks + "/outside", tasks + "/separation/pairs/linked-folder"));
        LeafMeasure measure = measureCacheLeaf(tasks, "separation/pairs", 1);
        QVERIFY(measure.present);
        // 4,096 + 10 + 100 bytes; the linked folder is neither counted nor followed.
        QCOMPARE(measure.bytes, 4206);
        QCOMPARE(measure.entries, 3);  // the linked folder is ignored
        // Both hashed names count as abandoned, the folder as well as the plain file.
        QCOMPARE(measure.abandoned, 2);
        QCOMPARE(measure.reclaimableBytes, 4096);  // a plain file adds nothing

        // A missing leaf, or an empty root, is reported as not present.
        QVERIFY(!measureCacheLeaf(tasks, "edit/analysis", 1).present);
        QVERIFY(!measureCacheLeaf(QString(), "separation/pairs", 1).present);

        // A linked leaf folder is refused, a linked task root is not.
        QVERIFY(QFile::link(tasks + "/outside", tasks + "/edit"));
        QVERIFY(!measureCacheLeaf(tasks, "edit", 0).present);
        QVERIFY(QFile::link(tasks, path("tasks-link")));
        QVERIFY(measureCacheLeaf(path("tasks-link"), "separation/pairs", 1).present);
    }

    // Under the unified layout the leaves live below "cache".
    void unifiedLayoutLeaf()
    {
        const QString root = path("unified");
        // The marker with schema 2 selects the unified layout, where "studio/separation" lives at
        // cache/studio-separation.
        QVERIFY(writeFile(root + "/" + kUserDataMarkerName, R"({"schema":2})"));
        QVERIFY(writeFile(root + "/cache/studio-separation/pending-00000000/x", QByteArray(7, 'x')));
        const LeafMeasure measure = measureCacheLeaf(root, "studio/separation", 2);
        QVERIFY(measure.present);
        QCOMPARE(measure.abandoned, 1);
        QCOMPARE(measure.bytes, 7);
    }

    void noInventoryWithoutTaskRoot()
    {
        QVERIFY(writeLog(logs() + "/desktop.jsonl", lines(1, 2), minutesAgo(1)));
        QVERIFY(QDir().mkpath(path("tasks/edit/preview")));
        // taskRoot is still empty from init, so the existing tasks folder yields no inventory
        // record.
        const SupportReport report = collect();
        QCOMPARE(report.records, 2);
        QCOMPARE(chunks(report).size(), 2);
    }

    // Cancelling before a file, before a line, before a cache folder and
    // inside the walk of a large cache folder.
    void cancel_data()
    {
        QTest::addColumn<int>("stopAt");
        QTest::newRow("before the first file") << 1;
        QTest::newRow("before the first line") << 2;
        QTest::newRow("before the second file") << 5;
        // Call 9 precedes the first cache folder, call 10 falls inside the walk of
        // separation/pairs, which is therefore measured first, and call 17 precedes the last of
        // the seven folders.
        QTest::newRow("before the first cache folder") << 9;
        QTest::newRow("inside the cache walk") << 10;
        QTest::newRow("before the last cache folder") << 17;
    }

    void cancel()
    {
        QFETCH(int, stopAt);
        // Calls: a file, its three pieces (the last one empty), the next file
        // and its pieces, then per cache folder one call before it and one per
        // 256 files of its walk.
        QVERIFY(writeLog(logs() + "/desktop.jsonl", lines(1, 2), minutesAgo(1)));
        QVERIFY(writeLog(logs() + "/desktop.jsonl.1", lines(3, 2), minutesAgo(2)));
        m_sources.taskRoot = path("tasks");
        for (int i = 0; i < 600; ++i)
            QVERIFY(writeFile(path("tasks/separation/pairs/f%1").arg(i), "x"));

        CountingCancel counting;
        const SupportReport complete = collect(counting);
        QCOMPARE(complete.error, QString());
        // Each file takes 1 call plus 3 pieces, 8 for both. The seven cache folders add one call
        // each, and the 600 files of separation/pairs add 2 more inside its walk, 17 in all.
        QCOMPARE(*counting.calls, 8 + 7 + 2);

        CountingCancel cancel{stopAt};
        const SupportReport report = collect(cancel);
        QCOMPARE(report.error, QStringLiteral("REPORT_CANCELLED"));
        QVERIFY(report.json.isEmpty());
        // Once told to cancel, the collector asks no more and returns no document.
        QCOMPARE(*cancel.calls, stopAt);
    }

    void cancelledWalk()
    {
        for (int i = 0; i < 300; ++i)
            QVERIFY(writeFile(path("tasks/edit/preview/%1/f").arg(i), "x"));
        int asked = 0;
        // The first true answer ends the walk: the leaf is reported cancelled and not present, and
        // it is not asked again.
        const LeafMeasure measure = measureCacheLeaf(path("tasks"), "edit/preview", 0, [&asked] {
            ++asked;
            return true;
        });
        QVERIFY(measure.cancelled);
        QVERIFY(!measure.present);
        QCOMPARE(asked, 1);
    }

    // Paths, device names, phone numbers, unknown fields, raw task ids and
    // free text never reach the document.
    void nothingPrivateLeaves()
    {
        const QString taskId = QStringLiteral("5b1e0c4a-9f8d-4c2b-a7e6-3d9f1b2c4e8a");
        // The lines carry a device name, paths in two scripts, a phone number, a raw task id, free
        // text in message and detail, an unknown field and a path given as exception_type; their
        // times are ISO strings rather than seconds.
        const QList<QJsonObject> logged{
            {{"event", "audio.failed"}, {"time", "2025-03-01T10:00:00.000Z"}, {"error_code", -19},
             {"device_name", "Realtek USB Audio (hw:CARD=Device)"}, {"path", "/home/singer/私人/song.wav"},
             {"level", "ERROR"}, {"module", "audio"}},
            {{"event", "task.finished"}, {"time", "2025-03-01T10:00:01.000Z"}, {"state", "failed"},
             {"task_id", taskId}, {"error_code", "HOST_TIMEOUT@decode"},
             {"message", "联系 13800138000 打不开 C:\\Users\\singer\\歌.wav"},
             {"detail", QJsonObject{{"chunk", 2}, {"file", "/home/singer/歌.wav"}}},
             {"secret_field", "unknown value"}},
            {{"event", "support.collect"}, {"time", "2025-03-01T10:00:02.000Z"},
             {"stage", "/home/singer/stage"}, {"exception_type", "/home/singer/Exception"}},
        };
        QByteArray bytes;
        for (const QJsonObject& record : logged)
            bytes += QJsonDocument(record).toJson(QJsonDocument::Compact) + '\n';
        QVERIFY(writeLog(logs() + "/desktop.jsonl", bytes, minutesAgo(1)));
        const SupportReport report = collect();
        QCOMPARE(report.error, QString());
        // All three records survive, each reduced to allowed fields.
        QCOMPARE(report.records, 3);
        for (const char* secret : {"/home", "singer", "Realtek", "hw:CARD", "13800138000", "secret_field",
                                   "unknown value", "5b1e0c4a", "message", "device_name", "module", "Users"})
            QVERIFY2(!report.json.contains(secret), secret);
        QVERIFY(!report.json.contains(QStringLiteral("私人").toUtf8()));
        QVERIFY(!report.json.contains(QStringLiteral("打不开").toUtf8()));
        const QJsonObject task = records(report).at(1).toObject();
        // The raw task id is replaced by 32 lower-case hex characters under "task".
        QVERIFY(QRegularExpression("\\A[0-9a-f]{32}\\z").match(task.value("task").toString()).hasMatch());
        // A code-like error_code string passes through unchanged.
        QCOMPARE(task.value("error_code").toString(), QStringLiteral("HOST_TIMEOUT@decode"));
        // A path given as exception_type becomes "other".
        QCOMPARE(records(report).at(0).toObject().value("exception_type").toString(), QStringLiteral("other"));
    }
};

// Only a core application is needed, since no widget is created.
QTEST_GUILESS_MAIN(TestSupportCollection)
#include "tst_support_collection.moc"
