/*
 * Drives LrclibClient against a local FakeHttpServer whose handler replays scripted answers, and
 * checks the result each search reports through its finished signal. init gives each test a new
 * server and a client pointed at it, with a 1 ms pause between steps. answerWith installs the
 * scripts, ResultRecorder collects results and spins its own event loop until enough have arrived,
 * and trackNames reads back the track_name query of each logged request. Further tests cover the
 * request shape, query bytes, refusals, cancellation, restarting from the finished handler, TLS
 * trust and the body parser detail::parseLrclibBody on its own.
 */
#include "lyric/lrclib_client.h"
#include "support/deadline.h"
#include "support/fake_http_server.h"
#include "support/test_certificate.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QEventLoop>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>

#include <memory>

using namespace quillora::desktop;
using quillora::lyric::SearchPlan;
using quillora::lyric::buildSearchPlan;
using quillora::test::FakeHttpServer;
using quillora::test::HttpResponse;

namespace {

// Seven candidates in priority tiers 10, 10, 20, 20, 30, 40, 50.
const char* const kBlueSky = "03. Some Artist - Blue Sky (Official Video).flac";
// Three candidates: "Blue Sky" (30), "Blue Sky (Live)" (40), "01. Blue Sky (Live)" (50).
const char* const kThreeCandidates = "01. Blue Sky (Live).mp3";
// One candidate: "Song".
const char* const kOneCandidate = "Song.mp3";

// One search record in the JSON shape the client parses; its synced lyrics are a single timed line
// holding the track name.
QJsonObject record(const QString& track, const QString& artist, double duration, bool instrumental = false)
{
    return QJsonObject{{"trackName", track},
                       {"artistName", artist},
                       {"duration", duration},
                       {"instrumental", instrumental},
                       {"syncedLyrics", "[00:01.00]" + track},
                       {"plainLyrics", track}};
}

// Compact JSON array text, placed after "200 " in the ladder scripts.
QByteArray array(std::initializer_list<QJsonObject> records)
{
    QJsonArray items;
    for (const QJsonObject& item : records)
        items.append(item);
    return QJsonDocument(items).toJson(QJsonDocument::Compact);
}

QByteArray oversizedArray()
{
    // The track name alone is kMaxReplyBytes long, so the quotes and brackets push the body past
    // the cap.
    return "[{\"trackName\":\"" + QByteArray(LrclibClient::kMaxReplyBytes, 'a') + "\"}]";
}

// One scripted answer: "hang", "close", "<status>" or "<status> <body>", and the
// named bodies "big" (over the size cap) and "big-unsized" (the same, ended by close).
HttpResponse scripted(const QString& script)
{
    if (script == u"hang")
        return HttpResponse::hang();
    if (script == u"close")
        return HttpResponse::close();
    const qsizetype blank = script.indexOf(u' ');
    // "200 []" splits into status 200 and body "[]". With no blank, indexOf gives -1, left(-1)
    // keeps the whole string, and the body is empty: "404" becomes status 404 with nothing after
    // it.
    const int status = script.left(blank).toInt();
    const QString body = blank < 0 ? QString() : script.mid(blank + 1);
    if (body == u"big" || body == u"big-unsized") {
        HttpResponse response = HttpResponse::json(status, oversizedArray());
        // The comparison decides whether a length is declared: "big" declares it, and
        // "big-unsized" leaves the body to end at connection close.
        response.contentLength = body == u"big";
        return response;
    }
    return HttpResponse::json(status, body.toUtf8());
}

// The upper bound on one waitFor call, whatever the number of results awaited.
constexpr int kWaitMs = 20000;

struct ResultRecorder {
    explicit ResultRecorder(LrclibClient& client)
    {
        // Results are appended in arrival order, and quitting the loop makes waitFor recheck the
        // count. The connection's context is the client, so it goes away with the client.
        QObject::connect(&client, &LrclibClient::finished, &client, [this](const LrclibResult& result) {
            results.append(result);
            loop.quit();
        });
    }

    // Runs the event loop until `count` results came (QTRY's polling would pace the ladder).
    bool waitFor(int count)
    {
        // One single-shot timer bounds the whole wait, not each result; the inner exec returns on
        // either a result or the time-out.
        bool timedOut = false;
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
            timedOut = true;
            loop.quit();
        });
        timer.start(kWaitMs);
        while (results.size() < count && !timedOut)
            loop.exec();
        // Reports whether enough results arrived, counted again after the loop ends.
        return results.size() >= count;
    }

    QList<LrclibResult> results;
    QEventLoop loop;
};

}  // namespace

class TestLrclibClient : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<FakeHttpServer> m_server;
    std::unique_ptr<LrclibClient> m_client;

    // Answers the scripts in order; the last one repeats.
    void answerWith(const QStringList& scripts)
    {
        // The lambda owns a copy of the scripts and its own counter, which every request advances.
        // The index is clamped to the last script, so {"503", "200 []"} answers 503 once and "[]"
        // from then on.
        m_server->setHandler([scripts, next = 0](const quillora::test::HttpRequest&) mutable {
            const QString& script = scripts.at(std::min<qsizetype>(next++, scripts.size() - 1));
            return scripted(script);
        });
    }

    QList<QByteArray> trackNames() const
    {
        QList<QByteArray> names;
        for (const auto& request : m_server->requests())
            names << request.queryItem("track_name").value_or("<missing>");
        return names;
    }

private slots:
    void init()
    {
        m_server = std::make_unique<FakeHttpServer>();
        QVERIFY(m_server->listen());
        m_client = std::make_unique<LrclibClient>();
        m_client->setBaseUrl(m_server->url());
        // Each test starts with a new server and client; the 1 ms step delay lets whole ladders
        // run quickly, and ladder shortens the timeout further for hanging scripts.
        m_client->setTimeoutMs(quillora::test::kDeadlineMs);
        m_client->setStepDelayMs(1);
    }

    void cleanup()
    {
        // The client is destroyed before the server it talks to.
        m_client.reset();
        m_server.reset();
    }

    void ladder_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<int>("durationSec");
        QTest::addColumn<QStringList>("answers");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("requests");
        QTest::addColumn<int>("entries");
        QTest::addColumn<bool>("transient");
        QTest::addColumn<QString>("message");

        // Statuses are compared as ints against the result's status field.
        const int found = int(LrclibStatus::Found);
        const int notFound = int(LrclibStatus::NotFound);
        const int noUsable = int(LrclibStatus::NoUsableReply);
        const int failed = int(LrclibStatus::Failed);
        // Each 200 reply adds all its records, so entries = requests × records per reply: exact 1
        // × 2 = 2, close 3 × 2 = 6, unknown duration 12 × 2 = 24, unfit 12 × 3 = 36.
        const QString exact = "200 " + array({record("Blue Sky", "Some Artist", 200), record("blue sky", "X", 194)});
        const QString close = "200 " + array({record("Blue Sky", "Other Band", 200), record("BLUE SKY", "Y", 205.6)});
        const QString unfit = "200 " + array({record("Blue Sky", "Some Artist", 200, true),
                                              record("Blue Sky", "Some Artist", 207), record("Blue Sky", "Z", 194)});

        QTest::newRow("exact match ends at once") << kBlueSky << 200 << QStringList{exact} << found << 1 << 2 << false
                                                  << "";
        QTest::newRow("close matches wait for the end of the tier")
            << kBlueSky << 200 << QStringList{close} << found << 3 << 6 << false << "";
        // A duration of 0 never accepts a record, so the ladder runs to its twelve-request cap.
        QTest::newRow("unknown duration never accepts")
            << kBlueSky << 0 << QStringList{exact} << found << 12 << 24 << false << "";
        // Instrumental records and the 207 and 194 second durations against 200 do not end the
        // ladder early, so all twelve requests are made.
        QTest::newRow("instrumental and far durations do not count")
            << kBlueSky << 200 << QStringList{unfit} << found << 12 << 36 << false << "";
        QTest::newRow("empty answers") << kThreeCandidates << 200 << QStringList{"200 []"} << notFound << 6 << 0
                                       << false << "";
        // Every request hangs until the 100 ms timeout that ladder sets; the result is a transient
        // failure after twelve requests.
        QTest::newRow("time-outs") << kBlueSky << 200 << QStringList{"hang"} << failed << 12 << 0 << true << "网络超时";
        // A 404 or 403 yields NoUsableReply and is not transient, and one 404 among server errors
        // is enough to give that status.
        QTest::newRow("not found") << kThreeCandidates << 200 << QStringList{"404"} << noUsable << 6 << 0 << false
                                   << "";
        // A transient failure followed by valid empty answers ends as NotFound, as does the row
        // with broken answers before a valid one.
        QTest::newRow("one 503, then empty") << kThreeCandidates << 200 << QStringList{"503", "200 []"} << notFound << 6
                                             << 0 << false << "";
        QTest::newRow("empty object is one record")
            << kThreeCandidates << 200 << QStringList{"200 {}"} << found << 6 << 6 << false << "";
        QTest::newRow("rate limited") << kThreeCandidates << 200 << QStringList{"429"} << failed << 6 << 0 << true
                                      << "歌词服务限流，请稍后再试";
        QTest::newRow("server error") << kThreeCandidates << 200 << QStringList{"500"} << failed << 6 << 0 << true
                                      << "歌词服务暂时不可用（HTTP 500）";
        // When every step fails, the message comes from the last failure: with the scripts 500,
        // hang, 502 and then 502 repeated, the HTTP 502 text is reported.
        QTest::newRow("last failure speaks") << kThreeCandidates << 200 << QStringList{"500", "hang", "502"} << failed
                                             << 6 << 0 << true << "歌词服务暂时不可用（HTTP 502）";
        QTest::newRow("connection closed") << kThreeCandidates << 200 << QStringList{"close"} << failed << 6 << 0
                                           << true << "网络连接失败，请检查网络设置后重试";
        QTest::newRow("forbidden") << kThreeCandidates << 200 << QStringList{"403"} << noUsable << 6 << 0 << false << "";
        QTest::newRow("404 among server errors")
            << kThreeCandidates << 200 << QStringList{"500", "404", "500"} << noUsable << 6 << 0 << false << "";
        // Broken JSON, a bare number and an empty 200 body are all transient parse failures.
        QTest::newRow("broken JSON") << kThreeCandidates << 200 << QStringList{"200 [{\"trackName\":"} << failed << 6
                                     << 0 << true << "歌词服务响应解析失败";
        QTest::newRow("JSON scalar") << kThreeCandidates << 200 << QStringList{"200 42"} << failed << 6 << 0 << true
                                     << "歌词服务响应解析失败";
        QTest::newRow("empty body") << kThreeCandidates << 200 << QStringList{"200"} << failed << 6 << 0 << true
                                    << "歌词服务响应解析失败";
        // kOneCandidate gives two requests. A body over the cap fails as a parse error whether or
        // not its length is declared, while a large 404 is still judged by its status.
        QTest::newRow("body over the cap") << kOneCandidate << 200 << QStringList{"200 big"} << failed << 2 << 0
                                           << true << "歌词服务响应解析失败";
        QTest::newRow("unsized body over the cap") << kOneCandidate << 200 << QStringList{"200 big-unsized"}
                                                   << failed << 2 << 0 << true << "歌词服务响应解析失败";
        QTest::newRow("large 404 keeps its status") << kOneCandidate << 200 << QStringList{"404 big"} << noUsable
                                                    << 2 << 0 << false << "";
        QTest::newRow("valid answer after broken ones")
            << kThreeCandidates << 200 << QStringList{"200 nonsense", "429", "200 []"} << notFound << 6 << 0 << false
            << "";
    }

    void ladder()
    {
        QFETCH(QString, fileName);
        QFETCH(int, durationSec);
        QFETCH(QStringList, answers);
        QFETCH(int, status);
        QFETCH(int, requests);
        QFETCH(int, entries);
        QFETCH(bool, transient);
        QFETCH(QString, message);

        // Any hanging script cuts the timeout to 100 ms, so twelve time-outs take about 1.2 s
        // instead of twelve full deadlines.
        if (answers.contains(u"hang"))
            m_client->setTimeoutMs(100);
        answerWith(answers);
        ResultRecorder recorder(*m_client);
        // searchPlan returns true when a ladder starts, and isBusy stays true until finished is
        // emitted.
        QVERIFY(m_client->searchPlan(buildSearchPlan(fileName.toStdString(), {}), durationSec));
        QVERIFY(m_client->isBusy());
        QVERIFY(recorder.waitFor(1));

        const LrclibResult& result = recorder.results.first();
        QCOMPARE(result.status, status);
        QCOMPARE(result.requests, requests);
        QCOMPARE(int(result.entries.size()), entries);
        QCOMPARE(result.transient, transient);
        QCOMPARE(result.message, message);
        // Qt sends a request again once when the connection closes without an answer.
        if (!answers.contains(u"close"))
            QCOMPARE(int(m_server->requests().size()), requests);
        QVERIFY(!m_client->isBusy());
    }

    void requestsWalkTheCandidatesTwice()
    {
        answerWith({"200 []"});
        ResultRecorder recorder(*m_client);
        const SearchPlan plan = buildSearchPlan(kBlueSky, "Singer");
        QVERIFY(m_client->searchPlan(plan, 215));
        QVERIFY(recorder.waitFor(1));

        const auto& sent = m_server->requests();
        // Each candidate is asked twice in a row, so request i belongs to candidate i/2: requests
        // 0 and 1 go to candidate 0, and the twelfth reaches candidate 5.
        QCOMPARE(sent.size(), 12);  // eight candidates, capped at twelve requests
        for (int i = 0; i < sent.size(); ++i) {
            const auto& candidate = plan.candidates[std::size_t(i / 2)];
            QCOMPARE(sent[i].method, QByteArray("GET"));
            QCOMPARE(sent[i].path, QByteArray("/api/search"));
            QCOMPARE(sent[i].header("User-Agent"), QByteArray("Quillora 3.8.0 (local desktop)"));
            QCOMPARE(sent[i].queryItem("track_name"), std::optional(QByteArray::fromStdString(candidate.track)));
            const auto artist = sent[i].queryItem("artist_name");
            // artist_name is present exactly when the candidate has an artist.
            QCOMPARE(artist.has_value(), !candidate.artist.empty());
            if (artist)
                QCOMPARE(*artist, QByteArray::fromStdString(candidate.artist));
            // The duration is sent as whole seconds, here "215".
            QCOMPARE(sent[i].queryItem("duration"), std::optional(QByteArray("215")));
        }
    }

    void queryKeepsEveryByteOfTheTitle_data()
    {
        QTest::addColumn<QByteArray>("fileName");
        QTest::addColumn<QByteArray>("track");

        // Each title must reach the server's parsed query byte for byte, including '+', query
        // delimiters, a literal "%25", Chinese and a byte that is not UTF-8.
        QTest::newRow("plus and blank") << QByteArray("C+ +D.mp3") << QByteArray("C+ +D");
        QTest::newRow("query delimiters") << QByteArray("a&b=c#d?e.mp3") << QByteArray("a&b=c#d?e");
        QTest::newRow("percent") << QByteArray("100%25 x.mp3") << QByteArray("100%25 x");
        QTest::newRow("Chinese") << QByteArray("晴空.mp3") << QByteArray("晴空");
        QTest::newRow("bytes that are not UTF-8") << QByteArray("caf\xE9 au lait.mp3") << QByteArray("caf\xE9 au lait");
    }

    void queryKeepsEveryByteOfTheTitle()
    {
        QFETCH(QByteArray, fileName);
        QFETCH(QByteArray, track);
        answerWith({"200 []"});
        ResultRecorder recorder(*m_client);
        QVERIFY(m_client->searchPlan(buildSearchPlan(fileName.toStdString(), {}), 0));
        QVERIFY(recorder.waitFor(1));
        QVERIFY(!m_server->requests().isEmpty());
        QCOMPARE(trackNames().first(), track);
        // With a duration of 0 no duration parameter is sent, and with an empty artist no
        // artist_name is sent.
        QVERIFY(!m_server->requests().first().queryItem("duration"));
        QVERIFY(!m_server->requests().first().queryItem("artist_name"));
    }

    void refusals()
    {
        LrclibClient unset;
        // A client without a base URL, an empty plan and the plan built from "Track 01.mp3" are
        // all refused; nothing is sent, even after a short wait.
        QVERIFY(!unset.searchPlan(buildSearchPlan(kBlueSky, {}), 200));
        QVERIFY(!m_client->searchPlan(SearchPlan{}, 200));
        QVERIFY(!m_client->searchPlan(buildSearchPlan("Track 01.mp3", {}), 200));
        QVERIFY(!m_client->isBusy());
        QTest::qWait(20);
        QVERIFY(m_server->requests().isEmpty());
    }

    void searchWhileBusyLeavesTheLadderAlone()
    {
        answerWith({"200 []"});
        ResultRecorder recorder(*m_client);
        QVERIFY(m_client->searchPlan(buildSearchPlan(kThreeCandidates, {}), 200));
        // A second search while busy returns false and leaves the running one alone: the result
        // still shows kThreeCandidates' six requests, starting with "Blue Sky".
        QVERIFY(!m_client->searchPlan(buildSearchPlan(kBlueSky, {}), 200));
        QVERIFY(recorder.waitFor(1));
        QCOMPARE(recorder.results.first().requests, 6);
        QCOMPARE(trackNames().first(), QByteArray("Blue Sky"));
    }

    void cancelDuringThePause()
    {
        // A 60 s pause keeps the client waiting between steps after the first reply.
        m_client->setStepDelayMs(60000);
        answerWith({"200 []"});
        ResultRecorder recorder(*m_client);
        QVERIFY(m_client->searchPlan(buildSearchPlan(kBlueSky, {}), 200));
        QTRY_COMPARE_WITH_TIMEOUT(m_server->requests().size(), 1, kWaitMs);
        QTest::qWait(100);  // the reply arrives; the client now waits for its next step
        // Cancel emits finished before it returns, so the result is checked without waiting. It
        // reports 0 requests although the server served one, and it is not transient.
        m_client->cancel();

        QCOMPARE(recorder.results.size(), 1);
        const LrclibResult& result = recorder.results.first();
        QCOMPARE(result.status, int(LrclibStatus::Failed));
        QCOMPARE(result.message, QStringLiteral("已取消"));
        QVERIFY(!result.transient);
        QCOMPARE(result.requests, 0);
        QVERIFY(result.entries.empty());
        QVERIFY(!m_client->isBusy());

        // A second cancel while idle emits nothing and sends no further request.
        m_client->cancel();
        QTest::qWait(100);
        QCOMPARE(recorder.results.size(), 1);
        QCOMPARE(m_server->requests().size(), 1);
    }

    void cancelInFlightThenSearchAgain()
    {
        answerWith({"hang", "200 []"});
        ResultRecorder recorder(*m_client);
        QVERIFY(m_client->searchPlan(buildSearchPlan(kThreeCandidates, {}), 200));
        QTRY_COMPARE_WITH_TIMEOUT(m_server->requests().size(), 1, kWaitMs);
        // The first request hangs, so this cancel interrupts a request in flight; the next search
        // then gets the repeating "200 []" answer.
        m_client->cancel();
        QCOMPARE(recorder.results.size(), 1);
        QCOMPARE(recorder.results.first().message, QStringLiteral("已取消"));

        QVERIFY(m_client->searchPlan(buildSearchPlan(kThreeCandidates, {}), 200));
        QVERIFY(recorder.waitFor(2));
        QCOMPARE(recorder.results.last().status, int(LrclibStatus::NotFound));
        QCOMPARE(recorder.results.last().requests, 6);
        // The short wait confirms that the aborted request produces no extra result.
        QTest::qWait(50);
        QCOMPARE(recorder.results.size(), 2);
    }

    void finishedHandlerMayStartTheNextLadder()
    {
        answerWith({"200 []"});
        ResultRecorder recorder(*m_client);
        bool restarted = false;
        connect(m_client.get(), &LrclibClient::finished, this, [&] {
            // exchange lets only the first finished start another search, from inside the handler.
            // restarted keeps searchPlan's answer, so the client must accept a new search while it
            // is emitting finished: two ladders of six requests give twelve.
            if (!std::exchange(restarted, true))
                restarted = m_client->searchPlan(buildSearchPlan(kThreeCandidates, {}), 200);
        });
        QVERIFY(m_client->searchPlan(buildSearchPlan(kThreeCandidates, {}), 200));
        QVERIFY(recorder.waitFor(2));
        QVERIFY(restarted);
        QCOMPARE(m_server->requests().size(), 12);
    }

    void deletingTheClientInFlight()
    {
        answerWith({"hang"});
        // The QPointer records the client's destruction. Deleting it with a request in flight must
        // emit no finished result.
        QPointer<LrclibClient> client = m_client.get();
        ResultRecorder recorder(*m_client);
        QVERIFY(m_client->searchPlan(buildSearchPlan(kBlueSky, {}), 200));
        QTRY_COMPARE_WITH_TIMEOUT(m_server->requests().size(), 1, kWaitMs);
        m_client.reset();
        QTest::qWait(50);
        QVERIFY(client.isNull());
        QVERIFY(recorder.results.isEmpty());
    }

    void overTls_data()
    {
        QTest::addColumn<bool>("trusted");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("served");
        QTest::addColumn<QString>("message");

        // With the certificate trusted, one request is served and the first reply is accepted.
        // With an unknown certificate nothing reaches the server and the connection-failure
        // message is reported.
        QTest::newRow("trusted certificate") << true << int(LrclibStatus::Found) << 1 << "";
        QTest::newRow("unknown certificate") << false << int(LrclibStatus::Failed) << 0
                                             << "网络连接失败，请检查网络设置后重试";
    }

    void overTls()
    {
        QFETCH(bool, trusted);
        QFETCH(int, status);
        QFETCH(int, served);
        QFETCH(QString, message);

        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        // The certificate is created in the temporary folder, which lives until the end of the
        // test function.
        const quillora::test::TestCertificate certificate = quillora::test::makeTestCertificate(folder.path());
        QVERIFY(certificate.valid());
        FakeHttpServer server;
        QVERIFY(server.listen(certificate.serverConfiguration()));
        QCOMPARE(server.url().scheme(), QStringLiteral("https"));
        // Every request gets the same two "Song" records.
        server.setHandler([](const quillora::test::HttpRequest&) {
            return HttpResponse::json(200, array({record("Song", "A", 200), record("song", "B", 201)}));
        });
        if (trusted)
            quillora::test::trustForThisProcess(certificate.certificate);

        m_client->setBaseUrl(server.url());
        ResultRecorder recorder(*m_client);
        QVERIFY(m_client->searchPlan(buildSearchPlan(kOneCandidate, {}), 200));
        QVERIFY(recorder.waitFor(1));
        QCOMPARE(recorder.results.first().status, status);
        QCOMPARE(recorder.results.first().message, message);
        QCOMPARE(int(server.requests().size()), served);
    }

    void records_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("usable");
        QTest::addColumn<int>("count");
        // Duration is compared as text from the parsed int, and instrumental as "true" or "false".
        QTest::addColumn<QStringList>("first");  // track, artist, duration, instrumental, synced, plain

        QTest::newRow("full record")
            << QByteArray(R"([{"trackName":"晴空","artistName":"歌手","duration":215.4,"instrumental":true,)"
                          R"("syncedLyrics":"[00:01.00]a","plainLyrics":"a","id":7}])")
            << true << 1 << QStringList{"晴空", "歌手", "215", "true", "[00:01.00]a", "a"};
        // Durations round half away from zero (199.5 → 200, -0.5 → -1, 215.4 → 215), and a huge
        // value is clamped to 2147483647.
        QTest::newRow("half rounds up") << QByteArray(R"({"duration":199.5})") << true << 1
                                        << QStringList{"", "", "200", "false", "", ""};
        QTest::newRow("negative half rounds down") << QByteArray(R"({"duration":-0.5})") << true << 1
                                                   << QStringList{"", "", "-1", "false", "", ""};
        QTest::newRow("huge duration is clamped") << QByteArray(R"({"duration":1e300})") << true << 1
                                                  << QStringList{"", "", "2147483647", "false", "", ""};
        // Fields of the wrong type read as empty strings, 0 or false, and the record is still
        // kept.
        QTest::newRow("wrong types read as empty")
            << QByteArray(R"({"trackName":5,"artistName":null,"duration":"200","instrumental":"yes",)"
                          R"("syncedLyrics":null,"plainLyrics":["x"]})")
            << true << 1 << QStringList{"", "", "0", "false", "", ""};
        // Non-object items in an array are skipped, and a single object body counts as one record.
        QTest::newRow("non-objects skipped") << QByteArray(R"([1,"x",null,[],{"trackName":"t"}])") << true << 1
                                             << QStringList{"t", "", "0", "false", "", ""};
        QTest::newRow("empty array") << QByteArray("[]") << true << 0 << QStringList{};
        // A bare string, trailing text, an empty body and nesting 5000 levels deep are all
        // unusable and give no entries.
        QTest::newRow("string") << QByteArray(R"("x")") << false << 0 << QStringList{};
        QTest::newRow("trailing garbage") << QByteArray("[] x") << false << 0 << QStringList{};
        QTest::newRow("empty") << QByteArray() << false << 0 << QStringList{};
        QTest::newRow("deep nesting") << QByteArray(5000, '[') + QByteArray(5000, ']') << false << 0 << QStringList{};
    }

    void records()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, usable);
        QFETCH(int, count);
        QFETCH(QStringList, first);
        std::vector<LrclibEntry> entries;
        // The return value says whether the body was usable; entries receives the parsed records.
        QCOMPARE(detail::parseLrclibBody(body, entries), usable);
        QCOMPARE(int(entries.size()), count);
        if (first.isEmpty())
            return;
        const LrclibEntry& e = entries.front();
        QCOMPARE((QStringList{e.trackName, e.artistName, QString::number(e.duration),
                              e.instrumental ? "true" : "false", e.syncedLyrics, e.plainLyrics}),
                 first);
    }

    void recordsPerReplyAreCapped()
    {
        QJsonArray many;
        for (int i = 0; i < LrclibClient::kMaxRecordsPerReply + 50; ++i)
            many.append(QJsonObject{{"trackName", QString::number(i)}});
        std::vector<LrclibEntry> entries;
        QVERIFY(detail::parseLrclibBody(QJsonDocument(many).toJson(), entries));
        // Records past kMaxRecordsPerReply are dropped and the kept ones stay in order, so the
        // last kept track name is kMaxRecordsPerReply − 1.
        QCOMPARE(int(entries.size()), LrclibClient::kMaxRecordsPerReply);
        QCOMPARE(entries.back().trackName, QString::number(LrclibClient::kMaxRecordsPerReply - 1));
    }
};

QTEST_GUILESS_MAIN(TestLrclibClient)
#include "tst_lrclib_client.moc"
