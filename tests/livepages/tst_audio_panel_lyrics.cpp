/*
 * Tests lyric lookup, download, import and alignment in the audio panel. recordChoice parses a
 * JSON body and calls the record chooser directly; every other test uses a SongPanelBench. The
 * bench answers lyric HTTP requests with canned bodies, scripts the alignment worker and readies
 * songs. The test then waits for a recorded event and checks the lyric status, the song's lyric
 * origin and the event fields. The helpers at the top build the JSON records and lyric texts the
 * fake server and worker return.
 */
#include "core/message_box.h"
#include "core/user_settings.h"
#include "library/stems_repository.h"
#include "livepages/audio_panel.h"
#include "lyric/lyric_focus_view.h"
#include "lyric/lyric_panel.h"

#include "song_panel_fixture.h"
#include "support/deadline.h"
#include "support/fake_file_dialogs.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

using namespace quillora::desktop;
using quillora::test::eventFields;
using quillora::test::eventNames;
using quillora::test::HttpRequest;
using quillora::test::HttpResponse;

namespace {

// Builds one record with the field names the parser reads. A duration of zero or less is left out,
// which is how the "no duration" case is made.
QJsonObject record(const QString& track, const QString& artist, double duration, const QString& synced = {},
                   const QString& plain = {}, bool instrumental = false)
{
    QJsonObject object{{"trackName", track}, {"artistName", artist}, {"instrumental", instrumental},
                       {"syncedLyrics", synced}, {"plainLyrics", plain}};
    if (duration > 0)
        object.insert("duration", duration);
    return object;
}

// The fake server's response body: the records as one compact JSON array.
QByteArray body(const QJsonArray& records)
{
    return QJsonDocument(records).toJson(QJsonDocument::Compact);
}

// Numbered plain lines joined by newlines, with no trailing newline; plainLines(3) gives 第1行, 第2行
// and 第3行.
QString plainLines(int count)
{
    QStringList lines;
    for (int i = 1; i <= count; ++i)
        lines.append(QStringLiteral("第%1行").arg(i));
    return lines.join(u'\n');
}

// The same lines, timed at 0.2 s, 0.4 s, ...
QString alignedLrc(int count)
{
    // For i = 3 the time is 3 * 200 = 600 ms, so seconds are 00 and the fraction 600, giving
    // [00:00.600]第3行. That is the 600 ms later expected for lyrics.at(2).
    QString text;
    for (int i = 1; i <= count; ++i)
        text += QStringLiteral("[00:%1.%2]第%3行\n")
                    .arg(i * 200 / 1000, 2, 10, QLatin1Char('0'))
                    .arg(i * 200 % 1000, 3, 10, QLatin1Char('0'))
                    .arg(i);
    return text;
}

using Bench = quillora::test::SongPanelBench;

}  // namespace

class TestAudioPanelLyrics : public QObject {
    Q_OBJECT

private slots:
    // The song lasts 207 s. Rows 3 and 4 put the duration cut-off between a gap of 6 s, which is
    // accepted, and 7 s, which is skipped. With equal scores, 206 s (a 1 s gap) beats 204 s (a 3 s
    // gap). Among identical records the earliest wins. Instrumental-only records and other titles
    // are never chosen, which shows as index -1.
    void recordChoice_data()
    {
        QTest::addColumn<QJsonArray>("records");
        QTest::addColumn<double>("songSeconds");
        QTest::addColumn<int>("chosen");
        QTest::newRow("1.0 at 5 s beats an exact 0.9")
            << QJsonArray{record("晴天", "其他人", 200), record("晴天", "周杰伦", 212)} << 207.0 << 1;
        QTest::newRow("equal scores: smaller gap")
            << QJsonArray{record("晴天", "周杰伦", 204), record("晴天", "周杰伦", 206)} << 207.0 << 1;
        QTest::newRow("200 s for 207 s is skipped") << QJsonArray{record("晴天", "周杰伦", 200)} << 207.0 << -1;
        QTest::newRow("201 s is taken") << QJsonArray{record("晴天", "周杰伦", 201)} << 207.0 << 0;
        QTest::newRow("no duration is taken") << QJsonArray{record("晴天", "周杰伦", 0)} << 207.0 << 0;
        QTest::newRow("instrumental only") << QJsonArray{record("晴天", "周杰伦", 207, {}, {}, true)} << 207.0 << -1;
        QTest::newRow("other title") << QJsonArray{record("雨天", "周杰伦", 207)} << 207.0 << -1;
        QTest::newRow("earliest of equals")
            << QJsonArray{record("晴天", "周杰伦", 207), record("晴天", "周杰伦", 207)} << 207.0 << 0;
    }

    void recordChoice()
    {
        QFETCH(QJsonArray, records);
        QFETCH(double, songSeconds);
        QFETCH(int, chosen);
        std::vector<LrclibEntry> entries;
        // A body that fails to parse stops the row here, before any choice is made.
        QVERIFY(detail::parseLrclibBody(body(records), entries));
        const QByteArray name = QStringLiteral("周杰伦 - 晴天.mp3").toUtf8();
        // The search plan comes from the file name's UTF-8 bytes, with an empty second argument.
        const auto plan = quillora::lyric::buildSearchPlan(std::string_view(name.constData(), name.size()), {});
        const LyricRecordChoice choice = chooseLyricRecord(entries, plan, songSeconds);
        QCOMPARE(choice.index, chosen);
        // Score and gap are checked only for the first row, which is found by its tag prefix.
        if (chosen == 1 && QByteArray(QTest::currentDataTag()).startsWith("1.0")) {
            QCOMPARE(choice.score, 1.0);
            QCOMPARE(choice.durationDiff, 5.0);
        }
    }

    // No answer is queued, so the automatic lookup ends in not_found. Later polls must not retry
    // it: the request count and the single download_requested event stay the same. The request
    // carries the file name as track and the song's duration of 3 s.
    void automaticDownloadIsTriedOnce()
    {
        Bench b;
        const QString id = b.readySong(QStringLiteral("周杰伦 - 晴天.wav"));
        QVERIFY(!id.isEmpty());
        QVERIFY(b.waitFor(QStringLiteral("lyric.not_found")));
        QCOMPARE(b.lyricStatus(), QStringLiteral("lrclib 未收录该歌曲歌词（已按多种候选串查询）"));
        const int requests = int(b.server.requests().size());
        QVERIFY(requests > 0);
        QTest::qWait(300);  // several polls
        QCOMPARE(b.count(QStringLiteral("lyric.download_requested")), 1);
        QCOMPARE(int(b.server.requests().size()), requests);
        const QJsonObject asked = b.fields(QStringLiteral("lyric.download_requested"));
        QCOMPARE(asked.value("track").toString(), QStringLiteral("周杰伦 - 晴天.wav"));
        QCOMPARE(asked.value("duration").toDouble(), 3.0);
    }

    // The unified row writes a schema-2 marker in the task root, which moves the lyrics root from
    // /lyrics to /cache/lyrics.
    void plainLyricsAreEstimatedStoredAndAligned_data()
    {
        QTest::addColumn<bool>("unified");
        QTest::newRow("plain layout") << false;
        QTest::newRow("unified layout") << true;
    }

    void plainLyricsAreEstimatedStoredAndAligned()
    {
        QFETCH(bool, unified);
        Bench b;
        if (unified)
            quillora::test::writeJson(b.project.config.taskRoot + QStringLiteral("/.quillora-user-data.json"),
                                      {{"schema", 2}});
        const QString lyricsRoot = unified ? QStringLiteral("/cache/lyrics") : QStringLiteral("/lyrics");
        // The record has only plain lyrics, so the download is display-only and cached. The worker
        // script then writes a stage line naming another song, followed by a success line. The
        // stage event is still expected to carry this song's id.
        b.answer(body({record("晴天", "周杰伦", 3, {}, plainLines(10))}));
        b.alignment({{"candidate", QJsonObject{{"dir", "aligned"}, {"name", "a.lrc"}, {"text", alignedLrc(10)}}},
                     {"writes", QJsonArray{"{\"stage\":\"align\",\"song_id\":\"other\"}\n",
                                           "{\"state\":\"succeeded\",\"candidate\":\"{candidate}\","
                                           "\"matched_lines\":10}\n"}}});
        const QString id = b.readySong(QStringLiteral("周杰伦 - 晴天.wav"));
        QVERIFY(b.waitFor(QStringLiteral("lyric.downloaded")));
        const QJsonObject downloaded = b.fields(QStringLiteral("lyric.downloaded"));
        QVERIFY(downloaded.value("display_only").toBool());
        QVERIFY(downloaded.value("cached").toBool());
        QCOMPARE(downloaded.value("error_code").toString(), QString());
        QCOMPARE(downloaded.value("lines").toInt(), 10);
        QCOMPARE(downloaded.value("matched_track").toString(), QStringLiteral("晴天"));

        // Stored under the source hash with a byte-order mark.
        const QString key = QJsonDocument::fromJson(quillora::test::readAll(
                                QFileInfo(b.song(id)->vocal).absolutePath() + QStringLiteral("/complete.json")))
                                .object()
                                .value("source_sha256")
                                .toString();
        const QString stored = b.project.config.taskRoot + lyricsRoot + QStringLiteral("/downloaded/") + key +
                               QStringLiteral(".lrc");
        // The stored file must start with the UTF-8 byte-order mark EF BB BF, followed directly by
        // the first time tag.
        QVERIFY(quillora::test::readAll(stored).startsWith("\xEF\xBB\xBF["));

        QVERIFY(b.waitFor(QStringLiteral("lyric.alignment_applied")));
        QCOMPARE(b.lyricStatus(), QStringLiteral("歌词已自动对齐并载入"));
        QCOMPARE(b.song(id)->lyricOrigin, LyricOrigin::Aligned);
        // 600 ms comes from the aligned candidate's third line, so the aligned timing replaced the
        // estimate.
        QCOMPARE(b.song(id)->lyrics.at(2).timeMs, 600);
        QCOMPARE(b.fields(QStringLiteral("lyric.alignment_applied")),
                 (QJsonObject{{"song_id", id}, {"lines", 10}}));
        QCOMPARE(b.fields(QStringLiteral("lyric.alignment_stage")),
                 (QJsonObject{{"song_id", id}, {"stage", "align"}}));

        const QJsonObject request = b.alignmentRequest();
        QCOMPARE(request.value("audio").toString(), b.song(id)->path);
        QCOMPARE(request.value("vocal").toString(), b.song(id)->vocal);
        // The worker's output root is the lyrics root's parent: the task root in the plain layout,
        // or its cache directory in the unified one.
        QCOMPARE(request.value("output_root").toString(),
                 QFileInfo(b.project.config.taskRoot + lyricsRoot).absolutePath());
        // The lyrics sent to the worker are already timed lines, which shows that the plain text
        // was given estimated tags before alignment.
        QVERIFY(request.value("lyrics").toString().contains(QStringLiteral("]第1行\n[")));
        QCOMPARE(request.value("queries").toArray().first().toString().isEmpty(), false);
    }

    // The worker's success alone is not enough. A candidate in a sibling aligned2 directory is
    // refused. A candidate padded to exactly 2097152 bytes is read, while one byte more is
    // refused. Nine lines against the ten downloaded are refused. A success line with exit code 1
    // and a timeout code gets the timeout status, and an unmatched reference gets its own status.
    void alignmentRefusals_data()
    {
        QTest::addColumn<QJsonObject>("scenario");
        QTest::addColumn<bool>("applied");
        QTest::addColumn<QString>("status");
        const QString failed = QStringLiteral("未能自动对齐，已保留当前歌词；可稍后重试下载");
        const QJsonArray success{"{\"state\":\"succeeded\",\"candidate\":\"{candidate}\"}\n"};
        QTest::newRow("sibling aligned2")
            << QJsonObject{{"candidate", QJsonObject{{"dir", "aligned2"}, {"text", alignedLrc(10)}}}, {"writes", success}}
            << false << failed;
        QTest::newRow("2097152 bytes read")
            << QJsonObject{{"candidate", QJsonObject{{"text", alignedLrc(10)}, {"pad_to", 2097152}}}, {"writes", success}}
            << true << QStringLiteral("歌词已自动对齐并载入");
        QTest::newRow("2097153 bytes refused")
            << QJsonObject{{"candidate", QJsonObject{{"text", alignedLrc(10)}, {"pad_to", 2097153}}}, {"writes", success}}
            << false << failed;
        QTest::newRow("other lines refused")
            << QJsonObject{{"candidate", QJsonObject{{"text", alignedLrc(9)}}}, {"writes", success}} << false << failed;
        QTest::newRow("succeeded with exit 1")
            << QJsonObject{{"writes", QJsonArray{"{\"state\":\"succeeded\",\"error_code\":\"ALIGNMENT_TIMEOUT\"}\n"}},
                           {"exit", 1}}
            << false << QStringLiteral("歌词自动对齐超时，已保留当前歌词；可稍后重试下载");
        QTest::newRow("no reference")
            << QJsonObject{{"writes", QJsonArray{"{\"state\":\"failed\",\"error_code\":\"REFERENCE_NOT_MATCHED\","
                                                 "\"cache_hit\":false}\n"}}}
            << false << QStringLiteral("未找到匹配的参考时间轴，已保留当前歌词；可稍后重试下载");
    }

    void alignmentRefusals()
    {
        QFETCH(QJsonObject, scenario);
        QFETCH(bool, applied);
        QFETCH(QString, status);
        Bench b;
        b.answer(body({record("晴天", "周杰伦", 3, {}, plainLines(10))}));
        b.alignment(scenario);
        const QString id = b.readySong(QStringLiteral("周杰伦 - 晴天.wav"));
        const QString event = applied ? QStringLiteral("lyric.alignment_applied") : QStringLiteral("lyric.alignment_failed");
        QVERIFY(b.waitFor(event));
        QCOMPARE(b.lyricStatus(), status);
        QCOMPARE(b.song(id)->lyricOrigin, applied ? LyricOrigin::Aligned : LyricOrigin::Downloaded);
        // Whatever the outcome, exactly one applied or failed event is recorded per alignment.
        QCOMPARE(b.count(QStringLiteral("lyric.alignment_applied")) + b.count(QStringLiteral("lyric.alignment_failed")),
                 1);
    }

    // Deleting the worker script makes alignment report WORKER_UNAVAILABLE, while the downloaded
    // lyrics stay loaded.
    void aMissingHostKeepsTheLyrics()
    {
        Bench b;
        QFile::remove(b.project.config.projectRoot + QStringLiteral("/tools/lyric_alignment_host.py"));
        b.answer(body({record("晴天", "周杰伦", 3, {}, plainLines(10))}));
        const QString id = b.readySong(QStringLiteral("周杰伦 - 晴天.wav"));
        QVERIFY(b.waitFor(QStringLiteral("lyric.alignment_failed")));
        QCOMPARE(b.lyricStatus(), QStringLiteral("自动对齐暂不可用，已保留当前歌词"));
        QCOMPARE(b.fields(QStringLiteral("lyric.alignment_failed")),
                 (QJsonObject{{"song_id", id}, {"error_code", "WORKER_UNAVAILABLE"}}));
        QCOMPARE(b.song(id)->lyricOrigin, LyricOrigin::Downloaded);
    }

    // The hanging worker keeps alignment running. Readying another song drops it silently: no
    // applied or failed event follows within 200 ms, and the first song keeps its downloaded
    // lyrics.
    void aSongChangeDropsTheRunningAlignment()
    {
        Bench b;
        b.answer(body({record("晴天", "周杰伦", 3, {}, plainLines(10))}));
        b.alignment({{"writes", QJsonArray{"{\"stage\":\"align\"}\n"}}, {"hang", true}});
        const QString first = b.readySong(QStringLiteral("周杰伦 - 晴天.wav"));
        QVERIFY(b.waitFor(QStringLiteral("lyric.alignment_stage")));
        const QString status = b.lyricStatus();
        QCOMPARE(status, QStringLiteral("正在自动匹配并对齐歌词…"));
        b.readySong(QStringLiteral("other.wav"));
        QTest::qWait(200);
        QCOMPARE(b.count(QStringLiteral("lyric.alignment_failed")), 0);
        QCOMPARE(b.count(QStringLiteral("lyric.alignment_applied")), 0);
        QCOMPARE(b.song(first)->lyricOrigin, LyricOrigin::Downloaded);
    }

    // None of the five records matches the song. The status names three of them in order, adding
    // an artist only where one is given, while the event still counts all five.
    void unmatchedRecordsAreNamed()
    {
        Bench b;
        b.answer(body({record("雨天", "A", 20), record("阴天", "", 20), record("晴天", "周杰伦", 90),
                       record("雪天", "B", 20), record("晴天", "周杰伦", 3, {}, {}, true)}));
        b.readySong(QStringLiteral("周杰伦 - 晴天.wav"));
        QVERIFY(b.waitFor(QStringLiteral("lyric.unmatched")));
        QCOMPARE(b.lyricStatus(),
                 QStringLiteral("lrclib 有 5 条同名记录，但没有一条与本曲匹配（时长或标题不一致）：雨天 / A；阴天；晴天 / "
                                "周杰伦。可把文件名改成「歌手 - 歌名」后重试。"));
        QCOMPARE(b.fields(QStringLiteral("lyric.unmatched")).value("entries").toInt(), 5);
    }

    // The automatic download loads synced lines, and an import replaces them without asking. A
    // manual download over imported lyrics asks first, with No as the default. Answering No
    // changes nothing and sends no request. Answering Yes downloads again, so the downloaded count
    // reaches 2 and the new lines replace the imported ones.
    void manualDownloadAsksBeforeReplacing()
    {
        Bench b;
        b.answer(body({record("晴天", "周杰伦", 3, QStringLiteral("[00:01.00]自动一\n[00:02.00]自动二\n"))}));
        const QString id = b.readySong(QStringLiteral("周杰伦 - 晴天.wav"));
        QVERIFY(b.waitFor(QStringLiteral("lyric.downloaded")));
        QCOMPARE(b.song(id)->lyrics.at(0).text, QStringLiteral("自动一"));

        // Imported lyrics: the import always replaces.
        quillora::test::FakeFileDialogs dialogs;
        const QString lrc = b.project.path(QStringLiteral("mine.lrc"));
        quillora::test::writeFile(lrc, "[00:01.00]导入一\n");
        dialogs.answer(lrc);
        b.panel->importLyrics();
        QCOMPARE(b.song(id)->lyricOrigin, LyricOrigin::ImportedLrc);
        QCOMPARE(b.fields(QStringLiteral("lyric.imported")), (QJsonObject{{"song_id", id}, {"lines", 1}}));

        QList<MessageBoxRequest> asked;
        QMessageBox::StandardButton reply = QMessageBox::No;
        // The reply is captured by reference, so setting it to Yes later changes the answer to the
        // next dialog.
        ScopedMessageBoxHandler handler([&](const MessageBoxRequest& request) {
            asked.append(request);
            return reply;
        });
        const int requested = b.count(QStringLiteral("lyric.download_requested"));
        b.panel->requestLyricDownload(false);
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked.first().title, QStringLiteral("重新下载歌词"));
        QCOMPARE(asked.first().defaultButton, QMessageBox::No);
        QCOMPARE(b.count(QStringLiteral("lyric.download_requested")), requested);
        QCOMPARE(b.song(id)->lyricOrigin, LyricOrigin::ImportedLrc);

        reply = QMessageBox::Yes;
        b.answer(body({record("晴天", "周杰伦", 3, QStringLiteral("[00:01.00]新一\n[00:02.00]新二\n"))}));
        b.panel->requestLyricDownload(false);
        QTRY_COMPARE_WITH_TIMEOUT(b.count(QStringLiteral("lyric.downloaded")), 2, 20000);
        QCOMPARE(b.song(id)->lyricOrigin, LyricOrigin::Downloaded);
        QCOMPARE(b.song(id)->lyrics.at(0).text, QStringLiteral("新一"));
        QCOMPARE(b.lyricStatus(), QStringLiteral("已匹配《晴天》：已保存到用户歌词缓存"));
    }

    // The registered edit has no source key to store under. The lyrics still load for display, but
    // the event reports cached as false with LYRIC_CACHE_IO, and the status ends with the
    // cache-write notice.
    void aSongWithoutKeyIsShownButNotStored()
    {
        Bench b;
        QVERIFY(b.registerEdit(QStringLiteral("edit-1"), QStringLiteral("周杰伦 - 晴天"), 20));
        b.panel->addRegisteredSong(QStringLiteral("edit-1"));
        QTRY_COMPARE_WITH_TIMEOUT(b.panel->currentSongId(), QStringLiteral("edit-1"), quillora::test::kDeadlineMs);
        b.answer(body({record("vocal", "", 20, QStringLiteral("[00:01.00]一\n"))}));
        b.panel->requestLyricDownload(false);
        QVERIFY(b.waitFor(QStringLiteral("lyric.downloaded")));
        const QJsonObject fields = b.fields(QStringLiteral("lyric.downloaded"));
        QVERIFY(!fields.value("cached").toBool());
        QCOMPARE(fields.value("error_code").toString(), QStringLiteral("LYRIC_CACHE_IO"));
        QVERIFY(b.lyricStatus().endsWith(QStringLiteral(" · 未能写入歌词缓存（无法确定或创建用户歌词缓存目录）")));
        QCOMPARE(b.song(QStringLiteral("edit-1"))->lyrics.size(), std::size_t(1));
    }

    // The queued response never completes, so stop() cancels the download. The failure event comes
    // before audio.stop_requested, is not transient, and reports 0 attempts, as the status does.
    void stopDuringADownloadReportsTheCancel()
    {
        Bench b;
        b.answers.append(HttpResponse::hang());
        b.readySong(QStringLiteral("周杰伦 - 晴天.wav"));
        QVERIFY(b.waitFor(QStringLiteral("lyric.download_requested")));
        QTRY_VERIFY_WITH_TIMEOUT(!b.server.requests().isEmpty(), 20000);
        b.panel->stop();
        QCOMPARE(b.lyricStatus(), QStringLiteral("歌词下载失败：已取消（已尝试 0 次请求）"));
        const QStringList names = eventNames(*b.events);
        const qsizetype failed = names.indexOf(QStringLiteral("lyric.download_failed"));
        QVERIFY(failed >= 0);
        QVERIFY(failed < names.indexOf(QStringLiteral("audio.stop_requested")));
        QCOMPARE(b.fields(QStringLiteral("lyric.download_failed")).value("transient").toBool(), false);
        QCOMPARE(b.fields(QStringLiteral("lyric.download_failed")).value("requests").toInt(), 0);
    }

    // A missing file and a file without time tags each get their own status and record no
    // lyric.imported event; the dialog's title and *.lrc filter are checked too.
    void importRefusals()
    {
        Bench b;
        b.readySong(QStringLiteral("a.wav"));
        quillora::test::FakeFileDialogs dialogs;
        dialogs.answer(b.project.path(QStringLiteral("missing.lrc")));
        b.panel->importLyrics();
        QCOMPARE(b.lyricStatus(), QStringLiteral("歌词文件不可读"));
        const QString empty = b.project.path(QStringLiteral("empty.lrc"));
        quillora::test::writeFile(empty, "no tags here\n");
        dialogs.answer(empty);
        b.panel->importLyrics();
        QCOMPARE(b.lyricStatus(), QStringLiteral("歌词文件无法解析或为空"));
        QCOMPARE(dialogs.requests().last().title, QStringLiteral("选择歌词文件"));
        QCOMPARE(dialogs.requests().last().filter, QStringLiteral("歌词 (*.lrc)"));
        QCOMPARE(b.count(QStringLiteral("lyric.imported")), 0);
    }
};

QTEST_MAIN(TestAudioPanelLyrics)
#include "tst_audio_panel_lyrics.moc"
