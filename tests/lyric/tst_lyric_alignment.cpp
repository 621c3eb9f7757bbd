/*
 * Tests for LyricAlignment, which runs a Python alignment host as a child process, sends it a JSON
 * request and turns the host's line-by-line output into stageChanged and finished signals. Each
 * test builds a Project, which copies a fake host script into a temporary project's tools folder
 * and writes a scenario JSON beside it. The scenario says what the fake writes, how long it
 * pauses, what it exits with, and whether it floods or hangs. The tests then check the emitted
 * stages, the final state and error_code, the start guards, and that cancel, destruction and a
 * finished host all leave no grandchild process running.
 */
#include "lyric/lyric_alignment.h"
#include "lyric/lyric_query.h"

#include "support/fixture_files.h"
#include "support/process_liveness.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace quillora::desktop;
using quillora::test::readFile;
using quillora::test::writeFile;

namespace {

QString python()
{
    // Prefers the fixed system path and falls back to a PATH search, which yields an empty string
    // when python3 is not found.
    return QFileInfo(QStringLiteral("/usr/bin/python3")).isFile() ? QStringLiteral("/usr/bin/python3")
                                                                   : QStandardPaths::findExecutable("python3");
}

// A project whose alignment host is the fake, acting out `scenario`.
struct Project {
    QTemporaryDir dir;
    RuntimeConfig config;

    Project()
    {
        // Only the tools folder is created here, so the host script sits at
        // projectRoot/tools/lyric_alignment_host.py; unavailableHostsDoNotStart shows that a
        // projectRoot without it refuses to start.
        config.projectRoot = dir.filePath(QStringLiteral("project"));
        config.python = python();
        config.taskRoot = dir.filePath(QStringLiteral("tasks"));
        QDir().mkpath(config.projectRoot + QStringLiteral("/tools"));
        QFile::copy(QStringLiteral(QUILLORA_SOURCE_DIR "/tests/lyric/hosts/fake_lyric_alignment_host.py"),
                    config.projectRoot + QStringLiteral("/tools/lyric_alignment_host.py"));
    }

    // request_file is filled in when absent so the fake has somewhere to record the request it
    // received, which request() reads back; QVERIFY here only returns from this function on
    // failure.
    void scenario(QJsonObject object)
    {
        if (!object.contains(QStringLiteral("request_file")))
            object.insert(QStringLiteral("request_file"), requestFile());
        QVERIFY(writeFile(config.projectRoot + QStringLiteral("/tools/scenario.json"),
                          QJsonDocument(object).toJson(QJsonDocument::Compact)));
    }

    QString requestFile() const { return dir.filePath(QStringLiteral("request.json")); }
    QJsonObject request() const { return QJsonDocument::fromJson(readFile(requestFile())).object(); }
};

// The smallest request the tests send, with output_root pointing at the project's taskRoot.
QJsonObject simpleRequest(const Project& p)
{
    return {{"audio", "/songs/a.wav"},
            {"vocal", "/songs/vocals.wav"},
            {"lyrics", "[00:01.000]x\n"},
            {"queries", QJsonArray{"a"}},
            {"output_root", p.config.taskRoot}};
}

// Waits up to 20 s only when nothing has arrived yet and returns the first finished payload; an
// empty object means nothing came, so later state comparisons fail.
QJsonObject finishedResult(QSignalSpy& spy)
{
    if (spy.isEmpty() && !spy.wait(20000))
        return {};
    return spy.first().first().toJsonObject();
}

}  // namespace

class TestLyricAlignment : public QObject {
    Q_OBJECT

private slots:
    // Times are in milliseconds, for example 75250 gives [01:15.250]; minutes are not capped at
    // two digits (100 min 1.5 s gives [100:01.500]) and lines keep their input order rather than
    // being sorted.
    void lyricsAreWrittenWithMillisecondTags()
    {
        const std::vector<quillora::lyric::LyricLine> lines{
            {75250, QStringLiteral("第一句")}, {5, QStringLiteral("b")}, {100 * 60000 + 1500, QStringLiteral("late")}};
        QCOMPARE(alignmentLyricsText(lines),
                 QStringLiteral("[01:15.250]第一句\n[00:00.005]b\n[100:01.500]late\n"));
    }

    // Builds the expectation as each candidate's track in plan order, then each side, keeping only
    // first occurrences; alignmentQueries must match it exactly, with no duplicates and at least
    // one entry.
    void queriesAreTracksThenSidesOnce()
    {
        const QString name = QStringLiteral("01. 周杰伦 - 晴天 (Live).mp3");
        const QByteArray utf8 = name.toUtf8();
        const quillora::lyric::SearchPlan plan =
            quillora::lyric::buildSearchPlan(std::string_view(utf8.constData(), std::size_t(utf8.size())), {});
        QStringList expected;
        for (const auto& candidate : plan.candidates) {
            if (!expected.contains(QString::fromStdString(candidate.track)))
                expected.append(QString::fromStdString(candidate.track));
        }
        for (const auto& side : plan.sides) {
            if (!expected.contains(QString::fromStdString(side)))
                expected.append(QString::fromStdString(side));
        }
        const QStringList queries = alignmentQueries(name);
        QCOMPARE(queries, expected);
        QCOMPARE(QSet<QString>(queries.cbegin(), queries.cend()).size(), queries.size());
        QVERIFY(!queries.isEmpty());
    }

    void successSendsTheRequestAndReportsStages()
    {
        Project p;
        // The second chunk cuts a JSON line mid-word ("wri" + "te"), so stages must be rebuilt
        // across reads; the "{}" and "plain text" lines emit nothing, and the expected list ends
        // with an empty stage after write.
        p.scenario({{"writes", QJsonArray{"{\"stage\":\"reference\",\"elapsed_ms\":10}\n{\"stage\":\"align\"}\n",
                                          "{}\nplain text\n{\"stage\":\"wri", "te\",\"elapsed_ms\":30}\n",
                                          "{\"state\":\"succeeded\",\"candidate\":\"/x.lrc\",\"cache_hit\":true}\n"}},
                    {"pause_ms", 30}});
        LyricAlignment alignment(p.config);
        QSignalSpy stages(&alignment, &LyricAlignment::stageChanged);
        QSignalSpy finished(&alignment, &LyricAlignment::finished);
        const QJsonObject request = simpleRequest(p);
        QVERIFY(alignment.start(request));
        QVERIFY(alignment.running());
        // A second start while the host runs is refused.
        QVERIFY(!alignment.start(request));
        const QJsonObject result = finishedResult(finished);
        QCOMPARE(result.value("state").toString(), QStringLiteral("succeeded"));
        QCOMPARE(result.value("candidate").toString(), QStringLiteral("/x.lrc"));
        QVERIFY(!alignment.running());
        // The fake stored the request it read in request_file; it must equal what was sent.
        QCOMPARE(p.request(), request);

        QList<QJsonObject> seen;
        for (const QList<QVariant>& call : stages)
            seen.append(call.first().toJsonObject());
        QCOMPARE(seen, (QList<QJsonObject>{{{"stage", "reference"}, {"elapsed_ms", 10}},
                                           {{"stage", "align"}},
                                           {{"stage", "write"}, {"elapsed_ms", 30}},
                                           QJsonObject()}));
        // Gives a stray second finished signal time to arrive so the count can catch it.
        QTest::qWait(50);
        QCOMPARE(finished.count(), 1);
    }

    // A succeeded state with exit 1 still fails, taking the host's error_code or else
    // ALIGNMENT_FAILED; an empty code counts as none; a missing state line also fails; a flood of
    // output ends a hanging host with WORKER_PROTOCOL_LIMIT instead of waiting.
    void failuresGetACode_data()
    {
        QTest::addColumn<QJsonObject>("scenario");
        QTest::addColumn<QString>("code");
        QTest::newRow("succeeded with exit 1, host code")
            << QJsonObject{{"writes", QJsonArray{"{\"state\":\"succeeded\",\"error_code\":\"REFERENCE_NOT_MATCHED\"}\n"}},
                           {"exit", 1}}
            << "REFERENCE_NOT_MATCHED";
        QTest::newRow("succeeded with exit 1, no code")
            << QJsonObject{{"writes", QJsonArray{"{\"state\":\"succeeded\"}\n"}}, {"exit", 1}} << "ALIGNMENT_FAILED";
        QTest::newRow("failed, empty code")
            << QJsonObject{{"writes", QJsonArray{"{\"state\":\"failed\",\"error_code\":\"\"}\n"}}} << "ALIGNMENT_FAILED";
        QTest::newRow("no state line") << QJsonObject{{"writes", QJsonArray{"{\"stage\":\"x\"}\n"}}}
                                       << "ALIGNMENT_FAILED";
        QTest::newRow("output limit") << QJsonObject{{"flood", 70000}, {"hang", true}} << "WORKER_PROTOCOL_LIMIT";
        QTest::newRow("time-out") << QJsonObject{{"hang", true}} << "ALIGNMENT_TIMEOUT";
    }

    void failuresGetACode()
    {
        QFETCH(QJsonObject, scenario);
        QFETCH(QString, code);
        Project p;
        p.scenario(scenario);
        LyricAlignment alignment(p.config);
        // Only the timeout row gets a 1500 ms limit; the rest get 60 s so they end for their own
        // reason well inside finishedResult's 20 s wait.
        alignment.setLimitMs(code == QLatin1String("ALIGNMENT_TIMEOUT") ? 1500 : 60000);
        QSignalSpy finished(&alignment, &LyricAlignment::finished);
        QVERIFY(alignment.start(simpleRequest(p)));
        const QJsonObject result = finishedResult(finished);
        QCOMPARE(result.value("state").toString(), QStringLiteral("failed"));
        QCOMPARE(result.value("error_code").toString(), code);
        QVERIFY(!alignment.running());
    }

    // start returns false before launching when the script is not under projectRoot/tools or the
    // interpreter path does not exist; interpreter() reports the configured python unchanged.
    void unavailableHostsDoNotStart()
    {
        Project p;
        p.scenario({});
        RuntimeConfig noScript = p.config;
        noScript.projectRoot = p.dir.filePath(QStringLiteral("elsewhere"));
        LyricAlignment missingScript(noScript);
        QVERIFY(!missingScript.start(simpleRequest(p)));
        RuntimeConfig noPython = p.config;
        noPython.python = p.dir.filePath(QStringLiteral("no-python"));
        LyricAlignment missingPython(noPython);
        QVERIFY(!missingPython.start(simpleRequest(p)));
        QCOMPARE(LyricAlignment(p.config).interpreter(), p.config.python);
    }

    // The file exists, so the pre-launch checks pass and start returns true; the launch failure
    // arrives later as a finished result holding exactly state and error_code.
    void startFailureIsReported()
    {
        Project p;
        p.scenario({});
        // An interpreter that exists but cannot be executed.
        const QString fake = p.dir.filePath(QStringLiteral("python-not-executable"));
        QVERIFY(writeFile(fake, "not a program"));
        RuntimeConfig config = p.config;
        config.python = fake;
        LyricAlignment alignment(config);
        QSignalSpy finished(&alignment, &LyricAlignment::finished);
        QVERIFY(alignment.start(simpleRequest(p)));
        const QJsonObject result = finishedResult(finished);
        QCOMPARE(result, (QJsonObject{{"state", "failed"}, {"error_code", "WORKER_START_FAILED"}}));
    }

    void cancelEndsTheHostAndItsChildrenSilently()
    {
        Project p;
        const QString pidFile = p.dir.filePath(QStringLiteral("grandchild.pid"));
        p.scenario({{"grandchild_pid_file", pidFile}, {"hang", true}});
        LyricAlignment alignment(p.config);
        QSignalSpy finished(&alignment, &LyricAlignment::finished);
        QVERIFY(alignment.start(simpleRequest(p)));
        // The fake writes the pid of a child it spawned; waiting for it ensures the grandchild
        // exists before cancelling.
        QTRY_VERIFY_WITH_TIMEOUT(!readFile(pidFile).isEmpty(), 20000);
        const qint64 grandchild = readFile(pidFile).trimmed().toLongLong();
        QVERIFY(quillora::test::processAlive(grandchild));
        // cancel must clear running at once, take the grandchild down too, and never emit
        // finished.
        alignment.cancel();
        QVERIFY(!alignment.running());
        QVERIFY(quillora::test::waitProcessGone(grandchild));
        QTest::qWait(100);
        QCOMPARE(finished.count(), 0);
    }

    void destructionEndsTheHostAndItsChildren()
    {
        Project p;
        const QString pidFile = p.dir.filePath(QStringLiteral("grandchild.pid"));
        p.scenario({{"grandchild_pid_file", pidFile}, {"hang", true}});
        auto alignment = std::make_unique<LyricAlignment>(p.config);
        QVERIFY(alignment->start(simpleRequest(p)));
        QTRY_VERIFY_WITH_TIMEOUT(!readFile(pidFile).isEmpty(), 20000);
        const qint64 grandchild = readFile(pidFile).trimmed().toLongLong();
        // Destroying the object while the host hangs must also end the grandchild.
        alignment.reset();
        QVERIFY(quillora::test::waitProcessGone(grandchild));
    }

    void grandchildrenEndWithAFinishedHost()
    {
        Project p;
        const QString pidFile = p.dir.filePath(QStringLiteral("grandchild.pid"));
        // Here the host exits by itself after a failed state line, and its grandchild still must
        // not outlive it.
        p.scenario({{"grandchild_pid_file", pidFile}, {"writes", QJsonArray{"{\"state\":\"failed\"}\n"}}});
        LyricAlignment alignment(p.config);
        QSignalSpy finished(&alignment, &LyricAlignment::finished);
        QVERIFY(alignment.start(simpleRequest(p)));
        QVERIFY(!finishedResult(finished).isEmpty());
        const qint64 grandchild = readFile(pidFile).trimmed().toLongLong();
        QVERIFY(grandchild > 0);
        QVERIFY(quillora::test::waitProcessGone(grandchild));
    }
};

// No widgets are needed, only an event loop for the process and signal spies.
QTEST_GUILESS_MAIN(TestLyricAlignment)
#include "tst_lyric_alignment.moc"
