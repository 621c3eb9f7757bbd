/*
 * Tests song import, stem-pair import, beat analysis, snapping and export on EditorPage.
 * EditorFixture supplies queued answers for file dialogs and choice prompts. With withHosts set,
 * it also runs a fake host whose behaviour is scripted through hostScenarios. Results are read
 * from the event spy by event name and field, from the page's widgets and from StemsRepository.
 * The helpers find a page's TaskBridge by kind so it can be locked, predict a song's key with
 * pairKey, and collect one numeric field across every matching event.
 */
#include "editor_fixture.h"
#include "editor/waveform_view.h"
#include "edit/project.h"
#include "support/recorded_events.h"
#include "support/stereo_wav_file.h"
#include "tasks/task_bridge.h"
#include "uikit/error_messages.h"
#include "wavio/sha256.h"
#include "support/deadline.h"

#include <QCheckBox>
#include <QCryptographicHash>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

using namespace quillora;
using desktop::EditorPage;
using test::EditorFixture;
using test::child;
using test::eventFields;
using test::eventNames;

namespace {

// Returns the first TaskBridge child of the given kind, or nullptr when the page has none.
desktop::TaskBridge* bridge(EditorPage* page, desktop::TaskKind kind)
{
    for (desktop::TaskBridge* b : page->findChildren<desktop::TaskBridge*>())
        if (b->kind() == kind)
            return b;
    return nullptr;
}

// The key the fake separation host gives a song file: the SHA-256 of its bytes.
QString pairKey(const QString& path)
{
    // QByteArray::toHex yields lowercase hex, so this produces the 64-character lowercase digest
    // string.
    return QString::fromLatin1(QCryptographicHash::hash(test::readFile(path), QCryptographicHash::Sha256).toHex());
}

// Collects the field from every event with this name, in recording order; a missing field reads as
// 0.
QList<double> fieldValues(const QSignalSpy& spy, const QString& event, const QString& field)
{
    QList<double> values;
    for (const QList<QVariant>& args : spy)
        if (args.at(0).toString() == event)
            values << args.at(1).toJsonObject().value(field).toDouble();
    return values;
}

}  // namespace

class TestEditorImports : public QObject {
    Q_OBJECT

private slots:
    void importsRunOneAtATime()
    {
        EditorFixture fixture;
        fixture.withHosts = true;
        QStringList files;
        for (const char* name : {"one.wav", "two.wav", "three.wav"}) {
            files << fixture.dir.filePath(QLatin1String("in/") + QLatin1String(name));
            QDir().mkpath(fixture.dir.filePath(QStringLiteral("in")));
            // files.size() is 1, 2 and 3 on successive passes, so the sines get 0.01, 0.02 and
            // 0.03. This makes each file's bytes, and therefore each pairKey, different.
            QVERIFY(test::writeStereoWav(files.back(), 48000, test::sine(4800, 0.01 * double(files.size()))));
        }
        // The second song's key was hidden before: a successful import reveals it.
        QVERIFY(desktop::StemsRepository::hide(fixture.root, pairKey(files[1])));
        // One open-files answer carries all three paths, so a single click queues three imports.
        fixture.openFilesAnswers.push_back(files);
        std::unique_ptr<QSignalSpy> spy;
        auto page = fixture.open(spy);
        child<QPushButton>(page.get(), "editorImport")->click();
        // The import directory setting is set to the folder the files came from.
        QCOMPARE(fixture.settings->data.editorImportDir, fixture.dir.filePath(QStringLiteral("in")));
        QTRY_COMPARE_WITH_TIMEOUT(test::countOf(eventNames(*spy), QStringLiteral("edit.import_finished")), 3, 60000);
        // The count field reads 3, 2, 1 as each file starts, which shows the imports run one after
        // another.
        QCOMPARE(fieldValues(*spy, QStringLiteral("edit.import_requested"), QStringLiteral("count")),
                 QList<double>({3, 2, 1}));
        QStringList opened;
        for (const QList<QVariant>& args : *spy)
            if (args.at(0).toString() == QLatin1String("edit.song_selected"))
                opened << args.at(1).toJsonObject().value(QStringLiteral("song_key")).toString();
        // Each import selects its song as it finishes, in file order, so the last import is the
        // current song.
        QCOMPARE(opened, QStringList({pairKey(files[0]), pairKey(files[1]), pairKey(files[2])}));
        QCOMPARE(page->songKey(), pairKey(files[2]));
        QCOMPARE(child<QListWidget>(page.get(), "editorSongs")->count(), 3);
    }

    void separationFailures_data()
    {
        QTest::addColumn<QByteArray>("code");
        QTest::addColumn<QString>("message");
        QTest::newRow("duration") << QByteArray("DURATION_LIMIT") << "本版支持单首不超过 6 分钟的音频。";
        QTest::newRow("disk") << QByteArray("DISK_SPACE")
                              << "缓存或磁盘空间不足，请到设置 → 用户数据与缓存清理异常缓存后重试。";
        QTest::newRow("input prefix") << QByteArray("INPUT_IO_LOCKED")
                                      << "歌曲文件读不到，可能被杀毒软件或复制中的程序占用；请复制到本机磁盘后重试。";
        QTest::newRow("workspace prefix")
            << QByteArray("WORKSPACE_DENIED") << "本机数据目录不可写，请检查目录权限、磁盘空间，并确认没有第二个Quillora实例在运行。";
        QTest::newRow("environment") << QByteArray("DECODER_MISSING") << "本地分离环境未准备好。";
        // An empty code falls back to the generic retry hint.
        QTest::newRow("empty code") << QByteArray("") << "请重试；若反复失败请联系支持。";
        // An unlisted code gets the log-reference suffix built from the code itself.
        QTest::newRow("other code") << QByteArray("SOURCE_OPEN") << desktop::ui::logReferenceSuffix(QStringLiteral("SOURCE_OPEN"));
    }

    void separationFailures()
    {
        QFETCH(QByteArray, code);
        QFETCH(QString, message);
        EditorFixture fixture;
        fixture.withHosts = true;
        // Every separate request fails with the row's error_code.
        fixture.hostScenarios({{QStringLiteral("separate"),
                                QJsonObject{{QStringLiteral("outcome"), QStringLiteral("fail")},
                                            {QStringLiteral("error_code"), QString::fromLatin1(code)}}}});
        std::unique_ptr<QSignalSpy> spy;
        auto page = fixture.open(spy);
        page->importSongs({fixture.dir.filePath(QStringLiteral("song.mp3"))});
        QTRY_VERIFY_WITH_TIMEOUT(eventNames(*spy).contains(QStringLiteral("edit.import_finished")), 60000);
        // The status is the import-failed prefix followed by the message mapped from the code.
        QCOMPARE(page->statusText(), QStringLiteral("导入失败：") + message);
        QCOMPARE(eventFields(*spy, QStringLiteral("edit.import_finished")).value(QStringLiteral("state")).toString(),
                 QStringLiteral("failed"));
    }

    void cancelAndLockedBridge()
    {
        EditorFixture fixture;
        fixture.withHosts = true;
        // The separate step hangs, so the import stays running until it is cancelled.
        fixture.hostScenarios({{QStringLiteral("separate"), QJsonObject{{QStringLiteral("outcome"), QStringLiteral("hang")}}}});
        std::unique_ptr<QSignalSpy> spy;
        auto page = fixture.open(spy);
        page->importSongs({fixture.dir.filePath(QStringLiteral("a.mp3"))});
        QTRY_VERIFY_WITH_TIMEOUT(page->importRunning(), 20000);
        // stopForClose cancels the running import; the status then reports the cancellation.
        page->stopForClose();
        QTRY_COMPARE_WITH_TIMEOUT(page->statusText(), QStringLiteral("已取消导入"), 60000);

        // A locked bridge keeps the file queued and starts it once unlocked.
        desktop::TaskBridge* separation = bridge(page.get(), desktop::TaskKind::Separate);
        // locked is a plain field, so the test toggles it directly.
        separation->locked = true;
        spy->clear();
        page->importSongs({fixture.dir.filePath(QStringLiteral("b.mp3"))});
        // The 200 ms wait gives the page a chance to start the import early.
        QTest::qWait(200);
        QVERIFY(page->importsQueued());
        QVERIFY(!page->importRunning());
        QVERIFY(!eventNames(*spy).contains(QStringLiteral("edit.import_requested")));
        // A file waiting in the queue also makes saveForUpdate refuse.
        QVERIFY(!page->saveForUpdate());
        separation->locked = false;
        // Unlocking is enough to start the queued file; the test calls nothing else.
        QTRY_VERIFY_WITH_TIMEOUT(page->importRunning(), 20000);
        QVERIFY(!page->importsQueued());
        page->stopForClose();
        QTRY_VERIFY_WITH_TIMEOUT(!page->importRunning(), 60000);
    }

    void localStems()
    {
        EditorFixture fixture;
        QDir().mkpath(fixture.dir.filePath(QStringLiteral("stems")));
        const auto path = [&](const char* name) { return fixture.dir.filePath(QLatin1String("stems/") + QLatin1String(name)); };
        QVERIFY(test::writeStereoWav(path("Voice.wav"), 44100, test::sine(4410, 0.01)));
        // Voice.wav and voice.wav differ only in letter case.
        QVERIFY(test::writeStereoWav(path("voice.wav"), 44100, test::sine(4410, 0.02)));
        QVERIFY(test::writeStereoWav(path("band.wav"), 44100, test::sine(8820, 0.005), true));
        QVERIFY(test::writeStereoWav(path("other.wav"), 44100, test::sine(2205, 0.005)));
        QVERIFY(test::writeStereoWav(path("rate48.wav"), 48000, test::sine(4800, 0.005)));
        // Mono 16-bit: not an editor stem.
        QByteArray mono = test::readFile(path("band.wav"));
        // Byte 22 is the low byte of the channel count in a canonical WAV header, so the copy
        // claims a single channel.
        mono[22] = 1;
        QVERIFY(test::writeFile(path("mono.wav"), mono));
        std::unique_ptr<QSignalSpy> spy;
        auto page = fixture.open(spy);
        auto* importStems = child<QPushButton>(page.get(), "editorImportStems");
        const auto importPair = [&](const QString& vocal, const QString& accompaniment) {
            // The first answer is taken as the vocal, the second as the accompaniment.
            fixture.openFileAnswers = {vocal, accompaniment};
            importStems->click();
        };

        importPair(path("mono.wav"), path("band.wav"));
        QCOMPARE(fixture.asked.last(), QStringLiteral("格式错误"));
        importPair(path("Voice.wav"), path("rate48.wav"));
        QCOMPARE(fixture.asked.last(), QStringLiteral("采样率不匹配"));
        // Both rejected pairs leave no song open.
        QVERIFY(page->songKey().isEmpty());

        importPair(path("Voice.wav"), path("band.wav"));  // different lengths are fine
        const QString key = QString::fromStdString(
            edit::Sha256::digestOf((path("Voice.wav") + QLatin1Char('\n') + path("band.wav")).toStdString()));
        QCOMPARE(page->songKey(), key);
        QCOMPARE(eventFields(*spy, QStringLiteral("edit.import_stems")).value(QStringLiteral("vocal_frames")).toDouble(), 4410.0);
        QCOMPARE(fixture.settings->data.editorImportDir, fixture.dir.filePath(QStringLiteral("stems")));
        // Importing the same pair again adds no entry.
        importPair(path("Voice.wav"), path("band.wav"));
        QCOMPARE(desktop::StemsRepository::list(fixture.root, false).size(), std::size_t(1));
        importPair(path("voice.wav"), path("band.wav"));  // another file on this system
        QCOMPARE(desktop::StemsRepository::list(fixture.root, false).size(), std::size_t(2));
        QVERIFY(page->songKey() != key);

        // The first pair loses its vocal: choosing it asks; relinking to other
        // files gives a new key and drops the old one.
        QVERIFY(QFile::remove(path("Voice.wav")));
        // Waits for any running work to finish before rescanning the catalog.
        QTRY_VERIFY_WITH_TIMEOUT(!page->busy(), 20000);
        page->refreshSongCatalog();
        auto* list = child<QListWidget>(page.get(), "editorSongs");
        int missingRow = -1;
        for (int i = 0; i < list->count(); ++i)
            if (list->item(i)->data(Qt::UserRole).toString() == key)
                missingRow = i;
        QVERIFY(missingRow >= 0);
        // Answer 0 picks relinking; the open-file answers supply the replacement vocal and
        // accompaniment.
        fixture.chooseAnswers.push_back(0);
        fixture.openFileAnswers = {path("other.wav"), path("band.wav")};
        list->setCurrentRow(missingRow);
        QVERIFY(fixture.asked.contains(QStringLiteral("分轨已失效")));
        const auto keys = [&] {
            QStringList all;
            for (const desktop::StemsEntry& entry : desktop::StemsRepository::list(fixture.root, false))
                all << entry.key;
            return all;
        };
        QVERIFY(!keys().contains(key));
        // The relinked pair and the voice.wav pair remain.
        QCOMPARE(keys().size(), 2);
        QVERIFY(eventNames(*spy).contains(QStringLiteral("edit.import_relink")));

        // "移除" on a missing song removes it and opens the first listed song.
        QVERIFY(QFile::remove(path("other.wav")));
        QTRY_VERIFY_WITH_TIMEOUT(!page->busy(), 20000);
        page->refreshSongCatalog();
        for (int i = 0; i < list->count(); ++i)
            if (list->item(i)->text().contains(QStringLiteral("（已失效）")))
                missingRow = i;
        // Answer 1 picks removal this time.
        fixture.chooseAnswers.push_back(1);
        // Selecting a different row first makes the next setCurrentRow a real change, so the
        // prompt is raised.
        list->setCurrentRow(missingRow == 0 ? 1 : 0);
        list->setCurrentRow(missingRow);
        QCOMPARE(keys().size(), 1);
        // The only remaining entry is opened as the current song.
        QCOMPARE(page->songKey(), keys().front());
    }

    void beatAnalysis()
    {
        EditorFixture fixture;
        fixture.withHosts = true;
        // Four seconds of frames at a 44100 rate, so the analysis times convert at 44100 frames
        // per second.
        fixture.addSong(QStringLiteral("aaaa"), QStringLiteral("Song A"), 4 * 44100, 44100);
        // The onsets mix good times with a string, a negative value and a huge value; the silence
        // edges sit at 3.0 s and 3.5 s.
        fixture.hostScenarios(QJsonDocument::fromJson(R"({"analyze": {"beats": [0.5, 1.0, 0.0000113],
            "onsets": [1.5, "x", -1, 1e300, 2.0, 2.5], "silence_edges": [3.0, 3.5]}})").object());
        std::unique_ptr<QSignalSpy> spy;
        auto page = fixture.open(spy);
        child<QPushButton>(page.get(), "editorAnalyze")->click();
        QTRY_VERIFY_WITH_TIMEOUT(eventNames(*spy).contains(QStringLiteral("edit.analysis_ready")), 60000);
        QCOMPARE(fixture.hostRequests().size(), 1);
        const QJsonObject request = fixture.hostRequests().front();
        QCOMPARE(request.value(QStringLiteral("options")).toObject(),
                 QJsonObject({{QStringLiteral("stems_key"), QStringLiteral("aaaa")}}));
        QCOMPARE(request.value(QStringLiteral("paths")).toArray(),
                 QJsonArray({fixture.vocalOf(QStringLiteral("aaaa")),
                             fixture.dir.filePath(QStringLiteral("separation/pairs/aaaa/instrumental.wav"))}));
        // 0.5 s gives 22050 and 1.0 s gives 44100. 0.0000113 s is under one frame and becomes 0.
        // The beats keep their input order.
        QCOMPARE(page->snaps().beats(), std::vector<std::uint64_t>({22050, 44100, 0}));
        QCOMPARE(page->snaps().onsets(),
                 std::vector<std::uint64_t>({66150, 0, 88200, 110250, 132300, 154350}));
        QCOMPARE(page->statusText(),
                 QStringLiteral("分析完成：节拍 3 · 起振 4 · 静音边界 2。勾选\"吸附\"后生效。"));
        const QJsonObject ready = eventFields(*spy, QStringLiteral("edit.analysis_ready"));
        // The event counts all six raw onsets, while the status counts the four that were kept.
        QCOMPARE(ready.value(QStringLiteral("beats")).toDouble(), 3.0);
        QCOMPARE(ready.value(QStringLiteral("onsets")).toDouble(), 6.0);
        // Snapping only becomes available once analysis has produced points.
        QTRY_VERIFY_WITH_TIMEOUT(child<QCheckBox>(page.get(), "editorSnap")->isEnabled(), quillora::test::kDeadlineMs);
    }

    void snapping_data()
    {
        QTest::addColumn<int>("toleranceMs");
        QTest::addColumn<bool>("alt");
        QTest::addColumn<int>("near");
        // At 48000 frames per second the beat at 0.52 s is frame 24960, which is 960 frames or 20
        // ms from the seek at 24000. A 30 ms tolerance snaps to it; Alt or a 5 ms tolerance leaves
        // the cut near 24000.
        QTest::newRow("beat 20 ms away at 30 ms") << 30 << false << 24960;
        QTest::newRow("Alt held") << 30 << true << 24000;
        QTest::newRow("beat beyond 5 ms") << 5 << false << 24000;
    }

    void snapping()
    {
        QFETCH(int, toleranceMs);
        QFETCH(bool, alt);
        QFETCH(int, near);
        EditorFixture fixture;
        fixture.withHosts = true;
        fixture.addSong(QStringLiteral("aaaa"), QStringLiteral("Song A"), 48000);
        fixture.hostScenarios(QJsonDocument::fromJson(R"({"analyze": {"beats": [0.52], "onsets": []}})").object());
        std::unique_ptr<QSignalSpy> spy;
        auto page = fixture.open(spy);
        page->startAnalysis(QStringLiteral("aaaa"));
        QTRY_VERIFY_WITH_TIMEOUT(eventNames(*spy).contains(QStringLiteral("edit.analysis_ready")), 60000);
        auto* snap = child<QCheckBox>(page.get(), "editorSnap");
        QTRY_VERIFY_WITH_TIMEOUT(snap->isEnabled(), quillora::test::kDeadlineMs);
        snap->setChecked(true);
        child<QSpinBox>(page.get(), "editorSnapTolerance")->setValue(toleranceMs);
        // The page reads keyboard modifiers through the fixture, so this sets Alt without a real
        // key press.
        fixture.modifiers = alt ? Qt::AltModifier : Qt::NoModifier;
        emit child<desktop::WaveformView>(page.get(), "waveVocal")->seekRequested(24000);
        child<QPushButton>(page.get(), "editorSplit")->click();
        const std::vector<edit::Clip>& clips = page->controller().project().clips;
        QCOMPARE(clips.size(), std::size_t(2));
        // The cut then moves to a zero crossing within 10 ms (480 frames at 48 kHz).
        QVERIFY2(std::abs(std::int64_t(clips[1].place) - near) <= 50, qPrintable(QString::number(clips[1].place)));
    }

    void beatsFileSizeLimit_data()
    {
        QTest::addColumn<int>("extra");
        QTest::addColumn<bool>("read");
        // 8,388,607 is the largest beats file that is still read; one byte more is ignored.
        QTest::newRow("8,388,607 bytes") << 0 << true;
        QTest::newRow("one byte more") << 1 << false;
    }

    void beatsFileSizeLimit()
    {
        QFETCH(int, extra);
        QFETCH(bool, read);
        EditorFixture fixture;
        fixture.withHosts = true;
        fixture.addSong(QStringLiteral("aaaa"), QStringLiteral("Song A"), 44100, 44100);
        const QByteArray beats =
            test::paddedJson(QJsonObject{{QStringLiteral("beats"), QJsonArray{0.25}}}, 8388607 + extra);
        fixture.hostScenarios({{QStringLiteral("analyze"),
                                QJsonObject{{QStringLiteral("files"),
                                             QJsonArray{QJsonObject{{QStringLiteral("path"), QStringLiteral("{result_dir}/beats.json")},
                                                                    {QStringLiteral("text"), QString::fromLatin1(beats)}}}}}}});
        std::unique_ptr<QSignalSpy> spy;
        auto page = fixture.open(spy);
        page->startAnalysis(QStringLiteral("aaaa"));
        QTRY_VERIFY_WITH_TIMEOUT(eventNames(*spy).contains(QStringLiteral("edit.analysis_ready")), 60000);
        QCOMPARE(page->snaps().beats().size(), std::size_t(read ? 1 : 0));
        // With the oversized file dropped there are no points, and the status says so.
        if (!read)
            QCOMPARE(page->statusText(), QStringLiteral("分析完成，但未找到可用吸附点。"));
    }

    void analysisQueueAndStaleness()
    {
        EditorFixture fixture;
        fixture.withHosts = true;
        fixture.addSong(QStringLiteral("aaaa"), QStringLiteral("Song A"), 44100, 44100);
        fixture.addSong(QStringLiteral("bbbb"), QStringLiteral("Song B"), 44100, 44100);
        // Runs in order: one that waits for a gate file, one with a beat, one that hangs.
        fixture.hostScenarios(QJsonDocument::fromJson(R"({"analyze": [{"gate": "go", "beats": [0.25]},
            {"beats": [0.5]}, {"outcome": "hang"}]})").object());
        std::unique_ptr<QSignalSpy> spy;
        auto page = fixture.open(spy);

        auto* analyze = child<QPushButton>(page.get(), "editorAnalyze");
        analyze->click();
        QTRY_VERIFY_WITH_TIMEOUT(page->analysisRunning(), 20000);
        // Two more presses while it runs queue exactly one more run.
        page->startAnalysis(QStringLiteral("aaaa"));
        page->startAnalysis(QStringLiteral("aaaa"));
        QVERIFY(page->analysisQueued());
        // Creating the gate file lets the first run finish, and the queued run follows it.
        QVERIFY(test::writeFile(fixture.hostRecords() + QStringLiteral("/go"), "open"));
        QTRY_COMPARE_WITH_TIMEOUT(test::countOf(eventNames(*spy), QStringLiteral("edit.analysis_ready")), 2, 60000);
        QCOMPARE(test::countOf(eventNames(*spy), QStringLiteral("edit.analysis_started")), 2);
        // The second run's beat at 0.5 s, frame 22050, replaces the first run's 0.25 s beat.
        QCOMPARE(page->snaps().beats(), std::vector<std::uint64_t>({22050}));

        // A song change during a run makes its result stale.
        QTRY_VERIFY_WITH_TIMEOUT(analyze->isEnabled(), 20000);
        analyze->click();
        QTRY_VERIFY_WITH_TIMEOUT(page->analysisRunning(), 20000);
        // Switching songs while the third, hanging run is active makes its result stale.
        child<QListWidget>(page.get(), "editorSongs")->setCurrentRow(1);
        QTRY_VERIFY_WITH_TIMEOUT(eventNames(*spy).contains(QStringLiteral("edit.analysis_stale")), 60000);
        // A stale result leaves no snap points behind.
        QVERIFY(page->snaps().points().empty());
    }

    void exportTexts()
    {
        // The .WAV extension is matched regardless of case, and the suggestion always ends in
        // lowercase .wav.
        QCOMPARE(desktop::suggestedExportName(QStringLiteral("Song.WAV")), QStringLiteral("Song（编辑版）.wav"));
        QCOMPARE(desktop::suggestedExportName(QStringLiteral("Song")), QStringLiteral("Song（编辑版）.wav"));
        // 125 × 44100 frames at 44100 per second reads as 02:05. The peak is shown to three
        // decimals as 0.873, and 3456.0 appears as 3.5 seconds.
        QCOMPARE(desktop::exportDoneMessage(QStringLiteral("mix.wav"), 125ull * 44100, 44100, 0.8734, 3456.0),
                 QStringLiteral("导出完成：mix.wav（02:05，峰值 0.873，用时 3.5 秒）"));
        // With no song name, the edited name falls back to the key's first 12 characters.
        QCOMPARE(desktop::editedSongName(QString(), QStringLiteral("0123456789abcdef")), QStringLiteral("0123456789ab"));
        QCOMPARE(desktop::editedSongName(QStringLiteral("Song"), QStringLiteral("0123")), QStringLiteral("Song（编辑版）"));
        QVERIFY(desktop::exportFailureMessage(QStringLiteral("VERIFY"), QStringLiteral("VERIFY_MIX_NON_FINITE"))
                    .startsWith(QStringLiteral("导出失败（校验结果：")));
    }

    void exportAndRegister_data()
    {
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<QString>("file");
        // A name without an extension gets .wav appended; a mixed-case .Wav is kept as typed.
        QTest::newRow("no extension") << "mix" << "mix.wav";
        QTest::newRow("mixed-case extension") << "Mix.Wav" << "Mix.Wav";
    }

    void exportAndRegister()
    {
        QFETCH(QString, chosen);
        QFETCH(QString, file);
        EditorFixture fixture;
        fixture.addSong(QStringLiteral("aaaa"), QStringLiteral("Song.WAV"), 48000);
        std::unique_ptr<QSignalSpy> spy;
        auto page = fixture.open(spy);
        QSignalSpy registered(page.get(), &EditorPage::editedRegistered);
        fixture.saveFileAnswers.push_back(fixture.dir.filePath(chosen));
        fixture.chooseAnswers.push_back(0);
        // Answers the fixture's checkbox prompt with true; after this export the status ends with
        // the added-to-library suffix.
        fixture.checkAnswer = true;
        QTRY_VERIFY_WITH_TIMEOUT(child<QPushButton>(page.get(), "editorExport")->isEnabled(), quillora::test::kDeadlineMs);
        child<QPushButton>(page.get(), "editorExport")->click();
        // The save dialog titled for song export is offered the suggested edited name.
        QCOMPARE(fixture.suggested.at(fixture.asked.indexOf(QStringLiteral("导出歌曲"))),
                 QStringLiteral("Song（编辑版）.wav"));
        QVERIFY(page->exportRunning());
        page->exportTo(fixture.dir.filePath(QStringLiteral("second.wav")), false);  // ignored
        QTRY_VERIFY_WITH_TIMEOUT(!page->exportRunning(), 30000);
        // The second exportTo call made during the running export never started, so only one
        // export_started was recorded.
        QCOMPARE(test::countOf(eventNames(*spy), QStringLiteral("edit.export_started")), 1);
        QVERIFY2(page->statusText().endsWith(QStringLiteral("，已加入曲库。")), qPrintable(page->statusText()));
        QVERIFY(page->statusText().startsWith(QStringLiteral("导出完成：") + file));
        QVERIFY(QFile::exists(fixture.dir.filePath(file)));
        QCOMPARE(registered.count(), 1);
        const QString key = registered.front().at(0).toString();
        // The registered song key is 64 characters long.
        QCOMPARE(key.size(), 64);
        QStringList rows;
        auto* list = child<QListWidget>(page.get(), "editorSongs");
        for (int i = 0; i < list->count(); ++i)
            rows << list->item(i)->text();
        QVERIFY2(rows.join('|').contains(QStringLiteral("Song.WAV（编辑版）")), qPrintable(rows.join('|')));
        // Registering the exported file does not switch the current song.
        QCOMPARE(page->songKey(), QStringLiteral("aaaa"));
        QCOMPARE(fixture.settings->data.editorExportDir, fixture.root);
        QVERIFY(child<QPushButton>(page.get(), "openEditorExportDirectory")->isEnabled());
        // A complete export reports eight phase events.
        QCOMPARE(test::countOf(eventNames(*spy), QStringLiteral("edit.export_phase")), 8);
    }

    void exportRefusesSourcesAndPreviews_data()
    {
        QTest::addColumn<QString>("target");
        QTest::newRow("the vocal source") << "vocal";
        QTest::newRow("inside the preview folder") << "preview";
    }

    void exportRefusesSourcesAndPreviews()
    {
        QFETCH(QString, target);
        EditorFixture fixture;
        fixture.addSong(QStringLiteral("aaaa"), QStringLiteral("Song A"), 48000);
        std::unique_ptr<QSignalSpy> spy;
        auto page = fixture.open(spy);
        // Waits for the preview file so its folder exists before the export targets it.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(page->previewPath()), 20000);
        const QString path = target == "vocal" ? fixture.vocalOf(QStringLiteral("aaaa"))
                                               : QFileInfo(page->previewPath()).absolutePath() + QStringLiteral("/mix.wav");
        const QByteArray before = test::readFile(fixture.vocalOf(QStringLiteral("aaaa")));
        page->exportTo(path, false);
        QTRY_VERIFY_WITH_TIMEOUT(!page->exportRunning(), 30000);
        // Both targets fail with the overwrite-source message, and nothing is published.
        QCOMPARE(page->statusText(), QStringLiteral("导出失败（保存结果：导出会覆盖源文件；请更换位置。），未发布任何文件。"));
        QCOMPARE(test::readFile(fixture.vocalOf(QStringLiteral("aaaa"))), before);
        if (target == "preview")
            QVERIFY(!QFile::exists(path));
    }

    void referencesAny()
    {
        EditorFixture fixture;
        {
            std::unique_ptr<QSignalSpy> spy;
            auto empty = fixture.open(spy);
            // A page with no song open references nothing.
            QVERIFY(!empty->referencesAny({fixture.vocalOf(QStringLiteral("aaaa"))}));
        }
        fixture.addSong(QStringLiteral("aaaa"), QStringLiteral("Song A"), 48000);
        std::unique_ptr<QSignalSpy> spy;
        auto page = fixture.open(spy);
        const QString vocal = fixture.vocalOf(QStringLiteral("aaaa"));
        // One matching path anywhere in the list is enough.
        QVERIFY(page->referencesAny({QStringLiteral("/nowhere"), vocal}));
        // Matching ignores letter case.
        QVERIFY(page->referencesAny({vocal.toUpper()}));
        // A path with .. segments matches once it is normalised.
        QVERIFY(page->referencesAny({fixture.dir.filePath(QStringLiteral("separation/pairs/aaaa/../aaaa/instrumental.wav"))}));
        QVERIFY(QFile::link(vocal, fixture.dir.filePath(QStringLiteral("link.wav"))));
        // A symbolic link to the vocal file counts as a reference to it.
        QVERIFY(page->referencesAny({fixture.dir.filePath(QStringLiteral("link.wav"))}));
        QVERIFY(!page->referencesAny({fixture.dir.filePath(QStringLiteral("other.wav"))}));
    }
};

QTEST_MAIN(TestEditorImports)
#include "tst_editor_imports.moc"
