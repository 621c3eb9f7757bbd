/*
 * Checks the JSON file helpers. readJsonObject returns an empty object for anything it will not
 * accept, writeJsonObject creates missing folders, and writeFileAtomic either replaces a file
 * completely or leaves it unchanged. Every test works inside one temporary directory that lives as
 * long as the test object.
 */
#include "core/json_file.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/resource.h>

using namespace quillora::desktop;

class TestJsonFile : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

    // Reads the raw bytes on disk, or returns an empty array when the file cannot be opened.
    static QByteArray bytesOf(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private slots:
    void readsWithinTheCap_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<qint64>("cap");
        QTest::addColumn<bool>("readable");
        // The object is 7 bytes, so a cap of 7 reads it and a cap of 6 refuses it: the cap is
        // inclusive.
        QTest::newRow("object") << QByteArray(R"({"a":1})") << qint64(7) << true;
        QTest::newRow("one over the cap") << QByteArray(R"({"a":1})") << qint64(6) << false;
        // A valid array is still refused, because only a top-level object is accepted.
        QTest::newRow("array") << QByteArray("[1]") << qint64(100) << false;
        QTest::newRow("damaged") << QByteArray(R"({"a":)") << qint64(100) << false;
        QTest::newRow("empty") << QByteArray() << qint64(100) << false;
    }
    void readsWithinTheCap()
    {
        QFETCH(QByteArray, content);
        QFETCH(qint64, cap);
        QFETCH(bool, readable);
        const QString path = m_dir.filePath(QStringLiteral("read.json"));
        QVERIFY(writeFileAtomic(path, content));
        QCOMPARE(readJsonObject(path, cap).isEmpty(), !readable);
    }

    void writeCreatesTheFolder()
    {
        const QString path = m_dir.filePath(QStringLiteral("a/b/c.json"));
        QVERIFY(writeJsonObject(path, QJsonObject{{QStringLiteral("k"), 2}}));
        QCOMPARE(readJsonObject(path).value(QStringLiteral("k")).toInt(), 2);
    }

    // A write that comes up short (full disk, size limit) fails and keeps the old file.
    void shortWriteKeepsTheOldFile()
    {
        const QString path = m_dir.filePath(QStringLiteral("full.json"));
        QVERIFY(writeFileAtomic(path, QByteArray(R"({"old":true})")));
        const QByteArray before = bytesOf(path);

        rlimit old{};
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &old), 0);
        // Writing past the size limit raises SIGXFSZ, which would end the process. Ignoring the
        // signal turns the overrun into a failed write.
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = old;
        small.rlim_cur = 256;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
        const bool written = writeFileAtomic(path, QByteArray(4096, ' '));
        // The limit and the handler are restored before any check, since a failing QVERIFY returns
        // early.
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldHandler);

        QVERIFY(!written);
        QCOMPARE(bytesOf(path), before);
        // Only full.json remains, so the failed write left no temporary file behind.
        QCOMPARE(QDir(m_dir.path()).entryList({QStringLiteral("full.json*")}, QDir::Files),
                 QStringList{QStringLiteral("full.json")});
    }
};

QTEST_GUILESS_MAIN(TestJsonFile)
#include "tst_json_file.moc"
