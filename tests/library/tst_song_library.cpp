/*
 * Exercises SongLibrary and its free helpers with Qt Test. Each private slot builds fixture files
 * under a fresh canonical temporary root, drives the library's public calls (adding files,
 * scanning folders, merging registered stems, setting lyrics) and checks the song list together
 * with the changed, notice and scanFinished signals recorded by QSignalSpy. init and cleanup give
 * every test function its own directory. The 20000-file folder made once in initTestCase is shared
 * by the scan tests and must be left as found. Folder scans finish asynchronously, so tests wait
 * for scanFinished before reading songs, while downloadedLyricPath and hasEstimatedLyricTiming are
 * checked directly on hand-built SongEntry values.
 */
#include "library/song_library.h"

#include "support/fixture_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <limits>
#include <memory>

using namespace quillora::desktop;
using quillora::lyric::LyricLine;
using quillora::test::paddedJson;
using quillora::test::writeFile;

// Registering these types lets QTest::addColumn and QFETCH carry lyric origins and lists of line
// times as data-driven columns.
Q_DECLARE_METATYPE(LyricOrigin)
Q_DECLARE_METATYPE(std::vector<std::int64_t>)

namespace {

// Two timed lines: a parse yields exactly 2 lines whose second text is "second", which the lyric
// tests check.
const QByteArray kLrc = "[00:01.00]first\n[00:02.00]second\n";
const QString kSha = QString(64, 'c');

// Pairs each time with prefix plus its index, e.g. lines({2, 3}, "new") gives {2, "new0"} and {3,
// "new1"}.
std::vector<LyricLine> lines(const std::vector<std::int64_t>& times, const QString& prefix = QStringLiteral("line"))
{
    std::vector<LyricLine> result;
    for (std::size_t i = 0; i < times.size(); ++i)
        result.push_back({times[i], prefix + QString::number(i)});
    return result;
}

// Ten lines of a 200 s song on the even schedule: 10000 + 19000 * i ms.
std::vector<std::int64_t> evenTimes(int count = 10, std::int64_t durationMs = 200000)
{
    std::vector<std::int64_t> times;
    // The schedule starts at 1/20 of the duration and spreads the lines over the remaining 95%:
    // for 200000 ms that is start 10000 and span 190000.
    const std::int64_t start = durationMs / 20;
    const std::int64_t span = durationMs - durationMs / 20;
    for (int i = 0; i < count; ++i)
        times.push_back(10 * ((start + i * span / count) / 10));
    return times;
}

// Titles in list order, so comparisons also check the order the library keeps.
QStringList titles(const SongLibrary& library)
{
    QStringList result;
    for (const SongEntry& song : library.songs())
        result.append(song.title);
    return result;
}

// Collects the first signal argument of each recorded emission, in emission order.
QStringList messages(const QSignalSpy& spy)
{
    QStringList result;
    for (const QList<QVariant>& call : spy)
        result.append(call.at(0).toString());
    return result;
}

// Builds stems with a fixed name "Name " + key, 12.5 s and the edited flag; registeredSongs checks
// that title and duration are taken from these fields.
StemsEntry stems(const QString& key, const QString& vocal, const QString& instrumental = QStringLiteral("/i.wav"))
{
    StemsEntry e;
    e.key = key;
    e.name = "Name " + key;
    e.vocal = vocal;
    e.instrumental = instrumental;
    e.durationSec = 12.5;
    e.edited = true;
    return e;
}

}  // namespace

// Each slot is a Qt Test function; the _data slots fill rows that the slot of the same name reads
// with QFETCH and QTEST.
class TestSongLibrary : public QObject {
    Q_OBJECT

    QTemporaryDir m_big;  // 20000 plain files, made once
    // Recreated in init for every test function and destroyed in cleanup, which deletes its files.
    std::unique_ptr<QTemporaryDir> m_dir;
    // Canonical form of the temporary root, so expected paths compare equal with the canonical
    // paths the library stores even when the temporary location is reached through a link.
    QString m_root;

    // Absolute fixture path for a path relative to the root.
    QString at(const QString& relative) const { return m_root + '/' + relative; }
    // The default content "x" gives a non-empty file.
    bool touch(const QString& relative, const QByteArray& bytes = "x") { return writeFile(at(relative), bytes); }

    // One ready 200 s song with downloaded lyrics; returns its id.
    QString readySongWithLyrics(SongLibrary& library, const std::vector<LyricLine>& lyrics)
    {
        // An empty id signals the fixture could not be written; callers then fail on the lookups
        // that follow.
        if (!touch("a.wav"))
            return {};
        library.addFiles({at("a.wav")});
        const QString id = library.songs().front().id;
        // The song must be ready with a 200 s duration before lyrics are set, matching the 200000
        // ms used by evenTimes.
        library.setReady(id, "/v.wav", "/i.wav", 200.0);
        // Unforced download on a song with no lyrics yet, which setLyrics_data shows is always
        // applied.
        library.setLyrics(id, lyrics, LyricOrigin::Downloaded, "download", false);
        return id;
    }

    // Starts a scan and waits for its scanFinished.
    static bool scanned(SongLibrary& library, const QString& folder)
    {
        // The spy exists before addFolder, so a finish that arrives early is still recorded.
        QSignalSpy finished(&library, &SongLibrary::scanFinished);
        library.addFolder(folder);
        // Requires the scan to be still running right after addFolder, exactly one scanFinished,
        // and the scanning flag cleared once it arrives.
        return library.isScanning() && finished.wait(30000) && finished.size() == 1 && !library.isScanning();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_big.isValid());
        // Empty files, kMaxScanEntries of them, so the folder holds exactly the entry limit that
        // folderScanEntryLimit relies on.
        for (int i = 0; i < SongLibrary::kMaxScanEntries; ++i) {
            QFile f(m_big.filePath(QString("n%1.txt").arg(i)));
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
    }

    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        // Canonical path of the new directory, used by at() and so by every expected path.
        m_root = QFileInfo(m_dir->path()).canonicalFilePath();
    }

    void cleanup() { m_dir.reset(); }

    void supported_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("result");
        // Every listed audio suffix is accepted in lower case.
        for (const char* s : {"wav", "mp3", "flac", "m4a", "aac", "ogg", "opus", "wma", "aif", "aiff"})
            QTest::newRow(s) << QString("/music/song.") + s << true;
        QTest::newRow("upper case") << "/music/SONG.FLAC" << true;
        // Only the last suffix decides: .txt after .wav is refused, while .live before .mp3 is
        // ignored.
        QTest::newRow("last suffix counts") << "/music/song.wav.txt" << false;
        QTest::newRow("two suffixes") << "/music/song.live.mp3" << true;
        QTest::newRow("mp4") << "/music/song.mp4" << false;
        QTest::newRow("no suffix") << "/music/wav" << false;
        // A dot in a folder name gives the file no suffix.
        QTest::newRow("dot in folder") << "/music.wav/song" << false;
        QTest::newRow("empty") << "" << false;
    }

    void supported()
    {
        QFETCH(QString, path);
        QTEST(SongLibrary::supported(path), "result");
    }

    void addFiles_data()
    {
        QTest::addColumn<QStringList>("given");     // relative to the fixture root
        QTest::addColumn<QStringList>("excluded");  // relative, or absolute when starting with "/"
        QTest::addColumn<QStringList>("titles");
        QTest::addColumn<QString>("notice");

        // The notice gives the added count, then the list total; a refused count is appended only
        // when some path was refused.
        QTest::newRow("nothing") << QStringList{} << QStringList{} << QStringList{} << "新增 0 首 · 列表共 0 首";
        QTest::newRow("two songs") << QStringList{"a/One.mp3", "b/Two.wav"} << QStringList{}
                                   << QStringList{"One.mp3", "Two.wav"} << "新增 2 首 · 列表共 2 首";
        // Spellings that canonicalize to the same file collapse into one song.
        QTest::newRow("same file twice") << QStringList{"a/One.mp3", "a/./One.mp3", "b/../a/One.mp3"}
                                         << QStringList{} << QStringList{"One.mp3"} << "新增 1 首 · 列表共 1 首";
        // A link resolving to a file already listed is a duplicate.
        QTest::newRow("link to a listed file") << QStringList{"a/One.mp3", "Link.mp3"} << QStringList{}
                                               << QStringList{"One.mp3"} << "新增 1 首 · 列表共 1 首";
        // The title keeps the given link name while the stored path is the link target, as checked
        // after the loop.
        QTest::newRow("title from the given path") << QStringList{"Link.mp3"} << QStringList{}
                                                   << QStringList{"Link.mp3"} << "新增 1 首 · 列表共 1 首";
        // Linux paths are case-sensitive: two files that differ in case are two songs.
        QTest::newRow("letter case") << QStringList{"a/One.mp3", "a/one.mp3"} << QStringList{}
                                     << QStringList{"One.mp3", "one.mp3"} << "新增 2 首 · 列表共 2 首";
        // A missing file, a directory with an audio suffix and an unsupported suffix each count as
        // refused: 3 in the notice.
        QTest::newRow("refused") << QStringList{"missing.wav", "folder.wav", "notes.txt", "a/One.mp3"}
                                 << QStringList{} << QStringList{"One.mp3"}
                                 << "新增 1 首 · 列表共 1 首 · 3 个文件不支持或超出容量";
        // An excluded path matches after canonicalization, so the ./ spelling still excludes
        // One.mp3.
        QTest::newRow("excluded") << QStringList{"a/One.mp3", "b/Two.wav"} << QStringList{"a/./One.mp3"}
                                  << QStringList{"Two.wav"} << "新增 1 首 · 列表共 1 首";
        // Exclusion compares exactly: a path differing only in case does not exclude.
        QTest::newRow("excluded by another case") << QStringList{"a/One.mp3"} << QStringList{"a/ONE.mp3"}
                                                  << QStringList{"One.mp3"} << "新增 1 首 · 列表共 1 首";
    }

    void addFiles()
    {
        QFETCH(QStringList, given);
        QFETCH(QStringList, excluded);
        QFETCH(QString, notice);
        // a/one.mp3 exists only for the letter-case row; notes.txt feeds the refused row.
        QVERIFY(touch("a/One.mp3") && touch("a/one.mp3") && touch("b/Two.wav") && touch("notes.txt"));
        QVERIFY(QDir().mkpath(at("folder.wav")));
        // Link.mp3 is a symbolic link to a/One.mp3, used by the two link rows.
        QVERIFY(QFile::link(at("a/One.mp3"), at("Link.mp3")));

        SongLibrary library;
        QStringList excludedPaths;
        for (const QString& e : excluded)
            excludedPaths.append(at(e));
        library.setExcludedPaths(excludedPaths);
        QSignalSpy changed(&library, &SongLibrary::changed);
        QSignalSpy notices(&library, &SongLibrary::notice);
        QStringList paths;
        for (const QString& g : given)
            paths.append(at(g));
        library.addFiles(paths);

        // One changed signal per addFiles call, even when nothing was added.
        QCOMPARE(changed.size(), 1);
        QCOMPARE(messages(notices), QStringList{notice});
        QTEST(titles(library), "titles");
        QSet<QString> ids;
        for (const SongEntry& song : library.songs()) {
            // Ids are 36 lower-case characters, and the set size below proves they are distinct.
            QCOMPARE(song.id.size(), 36);
            QCOMPARE(song.id, song.id.toLower());
            ids.insert(song.id);
            // The stored path equals its own canonical form.
            QCOMPARE(song.path, QFileInfo(song.path).canonicalFilePath());
            // A new file song starts in the initial state with no stems, detail, duration or
            // lyrics and is not registered.
            QCOMPARE(song.state, QString("待分离"));
            QVERIFY(song.vocal.isEmpty() && song.detail.isEmpty() && !song.registered);
            QCOMPARE(song.durationSec, 0.0);
            QCOMPARE(song.lyricOrigin, LyricOrigin::None);
        }
        QCOMPARE(ids.size(), library.songs().size());
        if (given == QStringList{"Link.mp3"})
            QCOMPARE(library.songs().front().path, at("a/One.mp3"));
    }

    void fileLimitRefusesFilesButNotRegisteredSongs()
    {
        SongLibrary library;
        QStringList paths;
        // Fills the list exactly to kMaxFileSongs, which the next check shows is 1000.
        for (int i = 0; i < SongLibrary::kMaxFileSongs; ++i) {
            paths.append(at(QString("s/%1.wav").arg(i)));
            QVERIFY(writeFile(paths.back(), "x"));
        }
        library.addFiles(paths);
        QCOMPARE(library.songs().size(), 1000);
        QVERIFY(touch("more/a.wav") && touch("more/b.mp3"));

        QSignalSpy notices(&library, &SongLibrary::notice);
        // With the list full, a.wav and b.mp3 are refused for capacity and c.txt as unsupported:
        // 3; the already listed first path is neither added nor counted.
        library.addFiles({at("more/a.wav"), paths.front(), at("more/b.mp3"), at("more/c.txt")});
        QCOMPARE(messages(notices), QStringList{"新增 0 首 · 列表共 1000 首 · 3 个文件不支持或超出容量"});

        // Registered stems are not held to the file-song limit: the list grows to 1001.
        QVERIFY(library.appendRegistered(stems("k", at("more/a.wav"))));
        QCOMPARE(library.songs().size(), 1001);
    }

    void sameNameLyrics_data()
    {
        QTest::addColumn<QString>("song");
        QTest::addColumn<QString>("lrc");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("found");
        QTest::newRow("beside") << "Song.mp3" << "Song.lrc" << kLrc << true;
        // The .lrc is found by replacing only the last suffix of the song name.
        QTest::newRow("last suffix only") << "Song.live.mp3" << "Song.live.lrc" << kLrc << true;
        QTest::newRow("not the first base name") << "Song.live.mp3" << "Song.lrc" << kLrc << false;
        // A file with a tag line but no timed line gives no lyrics.
        QTest::newRow("no timed line") << "Song.mp3" << "Song.lrc" << QByteArray("[ti:Only a title]\n") << false;
        QTest::newRow("empty") << "Song.mp3" << "Song.lrc" << QByteArray() << false;
        // Song.lrc is a directory here, so there is no file to read.
        QTest::newRow("unreadable") << "Song.mp3" << "Song.lrc/x" << kLrc << false;
    }

    void sameNameLyrics()
    {
        QFETCH(QString, song);
        QFETCH(QString, lrc);
        QFETCH(QByteArray, content);
        QFETCH(bool, found);
        QVERIFY(touch("music/" + song) && touch("music/" + lrc, content));
        SongLibrary library;
        library.addFiles({at("music/" + song)});
        QCOMPARE(library.songs().size(), 1);
        const SongEntry& entry = library.songs().front();
        // Found lyrics record their origin and the .lrc path as source; otherwise both stay empty.
        QCOMPARE(entry.lyricOrigin, found ? LyricOrigin::SameNameLrc : LyricOrigin::None);
        QCOMPARE(entry.lyricSource, found ? at("music/" + lrc) : QString());
        QCOMPARE(entry.lyrics.size(), found ? 2u : 0u);
        if (found)
            QCOMPARE(entry.lyrics[1].text, QString("second"));
    }

    void folderScan()
    {
        QVERIFY(touch("lib/b.mp3") && touch("lib/A.wav") && touch("lib/sub/deeper/C.flac") && touch("lib/a.ogg"));
        // Unsupported files, hidden files and everything inside hidden folders are skipped.
        QVERIFY(touch("lib/cover.jpg") && touch("lib/.hidden.wav") && touch("lib/.secret/x.wav"));
        QVERIFY(touch("outside/linked.wav") && touch("outside/dir/in-linked-folder.wav"));
        // The linked file and the linked folder are not imported, as the four expected titles
        // show.
        QVERIFY(QFile::link(at("outside/linked.wav"), at("lib/link.wav")));
        QVERIFY(QFile::link(at("outside/dir"), at("lib/linkdir")));
        // A directory named like an audio file is not a song.
        QVERIFY(QDir().mkpath(at("lib/folder.mp3")));

        SongLibrary library;
        QSignalSpy notices(&library, &SongLibrary::notice);
        QSignalSpy changed(&library, &SongLibrary::changed);
        QVERIFY(scanned(library, at("lib")));
        // A scan sends a start notice, then a single summary.
        QCOMPARE(messages(notices), (QStringList{"正在扫描文件夹及子文件夹…", "新增 4 首 · 列表共 4 首"}));
        // The whole scan produces one changed signal.
        QCOMPARE(changed.size(), 1);
        // Case-insensitive order of the whole paths.
        const QStringList found = titles(library);
        QCOMPARE(found, (QStringList{"a.ogg", "A.wav", "b.mp3", "C.flac"}));

        // Scanning again adds nothing new; removed songs stay away.
        library.setExcludedPaths({at("lib/b.mp3")});
        // The id is found through the title's position, since titles and songs share one order.
        library.removeSongs({library.songs().at(found.indexOf("b.mp3")).id});
        notices.clear();
        QVERIFY(scanned(library, at("lib")));
        QCOMPARE(notices.back().at(0).toString(), QString("新增 0 首 · 列表共 3 首"));
    }

    void folderScanLimits_data()
    {
        QTest::addColumn<int>("songs");
        QTest::addColumn<int>("others");
        QTest::addColumn<int>("added");
        QTest::addColumn<bool>("limit");
        // Exactly 1000 songs fit with no limit notice.
        QTest::newRow("1000 songs") << 1000 << 0 << 1000 << false;
        // The 1001st song is dropped and the limit notice follows the summary.
        QTest::newRow("1001 songs") << 1001 << 0 << 1000 << true;
        // The song limit is hit before the entry limit here: 1500 entries in total.
        QTest::newRow("1000 songs in 1500 entries") << 1001 << 499 << 1000 << true;
    }

    void folderScanLimits()
    {
        QFETCH(int, songs);
        QFETCH(int, others);
        QFETCH(int, added);
        QFETCH(bool, limit);
        for (int i = 0; i < songs; ++i)
            QVERIFY(touch(QString("lib/%1.mp3").arg(i)));
        for (int i = 0; i < others; ++i)
            QVERIFY(touch(QString("lib/%1.txt").arg(i)));
        SongLibrary library;
        QSignalSpy notices(&library, &SongLibrary::notice);
        QVERIFY(scanned(library, at("lib")));
        QCOMPARE(library.songs().size(), added);
        QStringList expected{"正在扫描文件夹及子文件夹…", QString("新增 %1 首 · 列表共 %1 首").arg(added)};
        if (limit)
            expected.append("扫描达到上限（最多 1000 首／20000 个目录项），已导入扫描结果。");
        QCOMPARE(messages(notices), expected);
    }

    void folderScanEntryLimit()
    {
        SongLibrary library;
        QSignalSpy notices(&library, &SongLibrary::notice);
        // Exactly kMaxScanEntries entries do not reach the limit: only the start and summary
        // notices.
        QVERIFY(scanned(library, m_big.path()));  // exactly 20000 entries
        QCOMPARE(messages(notices).size(), 2);

        // The new folder and file add two entries beyond the limit, so the limit notice appears;
        // song.wav may or may not be reached first, hence at most one song.
        QVERIFY(writeFile(m_big.filePath("extra/song.wav"), "x"));  // two entries more
        notices.clear();
        QVERIFY(scanned(library, m_big.path()));
        QCOMPARE(messages(notices).last(), QString("扫描达到上限（最多 1000 首／20000 个目录项），已导入扫描结果。"));
        QVERIFY(library.songs().size() <= 1);
        // Restores the shared folder to its exact entry count for the other tests.
        QVERIFY(QDir(m_big.filePath("extra")).removeRecursively());
    }

    void folderScanRefusals()
    {
        QVERIFY(touch("file.wav"));
        SongLibrary library;
        QSignalSpy notices(&library, &SongLibrary::notice);
        QSignalSpy finished(&library, &SongLibrary::scanFinished);
        // A file path and a missing folder are each refused at once with a notice, and no scan
        // starts.
        library.addFolder(at("file.wav"));
        library.addFolder(at("missing"));
        QCOMPARE(messages(notices), (QStringList{"文件夹不可用", "文件夹不可用"}));
        QVERIFY(!library.isScanning());

        // While a scan runs, another folder is ignored without a word.
        notices.clear();
        // The large folder starts a scan; the next call comes while it is still running.
        library.addFolder(m_big.path());
        library.addFolder(m_root);
        QCOMPARE(messages(notices), QStringList{"正在扫描文件夹及子文件夹…"});
        QVERIFY(finished.wait(30000));
        QCOMPARE(finished.size(), 1);
        // Waits to see that no second scanFinished follows the first.
        QTest::qWait(120);  // further polls report nothing
        QCOMPARE(finished.size(), 1);
        // Only the start notice and the summary of the first scan were sent.
        QCOMPARE(notices.size(), 2);
    }

    void cancelledScanAddsNothing()
    {
        SongLibrary library;
        QSignalSpy notices(&library, &SongLibrary::notice);
        QSignalSpy finished(&library, &SongLibrary::scanFinished);
        QVERIFY(touch("lib/a.wav"));
        library.addFolder(at("lib"));
        // Cancelling right after starting still ends in scanFinished, with a cancel notice in
        // place of a summary and no songs added.
        library.cancelScan();
        QVERIFY(finished.wait(30000));
        QCOMPARE(messages(notices), (QStringList{"正在扫描文件夹及子文件夹…", "已取消文件夹导入"}));
        QVERIFY(library.songs().isEmpty());

        // The next scan starts afresh.
        QVERIFY(scanned(library, at("lib")));
        QCOMPARE(library.songs().size(), 1);
    }

    void destroyedDuringScan()
    {
        auto library = std::make_unique<SongLibrary>();
        QSignalSpy finished(library.get(), &SongLibrary::scanFinished);
        library->addFolder(m_big.path());
        QVERIFY(library->isScanning());
        // Destroying the library while scanning emits no scanFinished.
        library.reset();  // joins the scan thread
        QCOMPARE(finished.size(), 0);
    }

    void registeredSongs()
    {
        QVERIFY(touch("stems/v.wav"));
        SongLibrary library;
        // The excluded path is given with ./ and still matches stems/removed.wav below.
        library.setExcludedPaths({at("stems/./removed.wav")});
        QSignalSpy changed(&library, &SongLibrary::changed);
        QSignalSpy notices(&library, &SongLibrary::notice);

        // Refusals, in order: empty key, empty vocal, empty instrumental, excluded vocal path, and
        // a key already listed.
        QVERIFY(!library.appendRegistered(stems("", at("stems/v.wav"))));
        QVERIFY(!library.appendRegistered(stems("k0", "")));
        QVERIFY(!library.appendRegistered(stems("k0", at("stems/v.wav"), "")));
        QVERIFY(!library.appendRegistered(stems("k0", at("stems/removed.wav"))));
        QVERIFY(library.appendRegistered(stems("k1", at("stems/v.wav"))));
        QVERIFY(!library.appendRegistered(stems("k1", at("stems/other.wav"))));
        // appendRegistered emits no changed signal, whether it accepts or refuses.
        QCOMPARE(changed.size(), 0);

        // A registered song uses its key as id, its vocal as path and its name as title, and
        // starts ready.
        const SongEntry& song = library.songs().front();
        QCOMPARE(song.id, QString("k1"));
        QCOMPARE(song.path, at("stems/v.wav"));
        QCOMPARE(song.title, QString("Name k1"));
        QCOMPARE(song.state, QString("就绪"));
        QCOMPARE(song.instrumental, QString("/i.wav"));
        QCOMPARE(song.durationSec, 12.5);
        QVERIFY(song.registered);

        // A duplicate key is ignored silently; a new one emits changed and a notice naming the
        // song.
        library.addRegistered(stems("k1", at("stems/v.wav")));
        QCOMPARE(changed.size(), 0);
        library.addRegistered(stems("k2", at("stems/w.wav")));
        QCOMPARE(changed.size(), 1);
        QCOMPARE(messages(notices), QStringList{"已加入曲库：Name k2"});

        notices.clear();
        // Only new keys count: k1 is listed and the second k3 repeats the first, so k3 and k4 give
        // 2.
        QCOMPARE(library.mergeRegistered({stems("k1", "/a"), stems("k3", "/b"), stems("k4", "/c"), stems("k3", "/d")}),
                 2);
        QCOMPARE(messages(notices), QStringList{"曲库已加入 2 首编辑版歌曲，可直接播放。"});
        // A merge that adds nothing sends neither changed nor a notice.
        QCOMPARE(library.mergeRegistered({stems("k1", "/a")}), 0);
        QCOMPARE(changed.size(), 2);
        QCOMPARE(notices.size(), 1);
        // A registered song's file is not added again as a file song.
        library.addFiles({at("stems/v.wav")});
        // Still the four registered songs k1 to k4.
        QCOMPARE(library.songs().size(), 4);
    }

    void perSongOperations()
    {
        QVERIFY(touch("a.wav") && touch("b.wav") && touch("c.wav"));
        SongLibrary library;
        library.addFiles({at("a.wav"), at("b.wav"), at("c.wav")});
        const QString a = library.songs().at(0).id;
        const QString b = library.songs().at(1).id;
        const QString c = library.songs().at(2).id;
        // indexOf returns the list position, or -1 for an unknown id.
        QCOMPARE(library.indexOf(b), 1);
        QCOMPARE(library.indexOf("nobody"), -1);

        QSignalSpy changed(&library, &SongLibrary::changed);
        // Each setter ignores an unknown id without a changed signal, and setAlignedLyrics returns
        // false.
        library.setState("nobody", "x", "y");
        library.setReady("nobody", "/v", "/i", 1.0);
        library.setLyrics("nobody", lines({1}), LyricOrigin::ImportedLrc, "s", true);
        QVERIFY(!library.setAlignedLyrics("nobody", {}, {}, "s"));
        QCOMPARE(changed.size(), 0);

        library.setState(b, "分离中", "42%");
        library.setState(b, "分离中", "42%");
        // setState emits changed on each call, even when the values are unchanged.
        QCOMPARE(changed.size(), 2);
        QCOMPARE(library.songs().at(1).detail, QString("42%"));
        // setReady stores the stems and duration, sets the ready state and clears the detail.
        library.setReady(b, "/v.wav", "/i.wav", 3.5);
        const SongEntry& ready = library.songs().at(1);
        QCOMPARE(ready.state, QString("就绪"));
        QVERIFY(ready.detail.isEmpty());
        QCOMPARE(ready.vocal, QString("/v.wav"));
        QCOMPARE(ready.instrumental, QString("/i.wav"));
        QCOMPARE(ready.durationSec, 3.5);

        changed.clear();
        // removeSongs returns the number removed and emits changed only when that is non-zero.
        QCOMPARE(library.removeSongs({"nobody"}), 0);
        QCOMPARE(changed.size(), 0);
        // Unknown ids in the list are skipped: 2 of 3 removed, one changed signal.
        QCOMPARE(library.removeSongs({c, a, "nobody"}), 2);
        QCOMPARE(changed.size(), 1);
        QCOMPARE(library.songs().size(), 1);
        QCOMPARE(library.songs().front().id, b);
        // Removing does not exclude: the file can come back.
        library.addFiles({at("a.wav")});
        QCOMPARE(library.songs().size(), 2);
    }

    void downloadedLyricPath_data()
    {
        QTest::addColumn<bool>("registered");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QByteArray>("complete");  // complete.json beside the vocal; empty: none
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("key");  // empty: no path

        // A complete.json whose source_sha256 is the 64-character key.
        const QByteArray good = QJsonDocument(QJsonObject{{"source_sha256", kSha}}).toJson();
        // The path is folder + "/" + key + ".lrc".
        QTest::newRow("separated") << false << "id" << good << "/lyrics" << kSha;
        // Without a lyrics folder there is no path.
        QTest::newRow("no folder") << false << "id" << good << "" << "";
        // Sixteen hex characters are accepted and the letter case is kept in the file name.
        QTest::newRow("16 upper-case") << false << "id"
                                       << QJsonDocument(QJsonObject{{"source_sha256", "ABCDEF0123456789"}}).toJson()
                                       << "/lyrics" << "ABCDEF0123456789";
        // Fifteen and 65 characters are refused, so 16 and 64 are the accepted extremes.
        QTest::newRow("15 digits") << false << "id"
                                   << QJsonDocument(QJsonObject{{"source_sha256", QString(15, 'a')}}).toJson()
                                   << "/lyrics" << "";
        QTest::newRow("65 digits") << false << "id"
                                   << QJsonDocument(QJsonObject{{"source_sha256", QString(65, 'a')}}).toJson()
                                   << "/lyrics" << "";
        // One non-hex character refuses the key.
        QTest::newRow("not hex") << false << "id"
                                 << QJsonDocument(QJsonObject{{"source_sha256", QString(63, 'a') + "g"}}).toJson()
                                 << "/lyrics" << "";
        // A key with a path prefix is refused.
        QTest::newRow("walks out") << false << "id"
                                   << QJsonDocument(QJsonObject{{"source_sha256", "../" + kSha}}).toJson()
                                   << "/lyrics" << "";
        // A number in place of a string gives no key.
        QTest::newRow("number") << false << "id" << QByteArray(R"({"source_sha256":1234567890123456789})")
                                << "/lyrics" << "";
        // A complete.json of 65535 bytes is read; 65536 bytes is refused.
        QTest::newRow("65535 bytes") << false << "id" << paddedJson({{"source_sha256", kSha}}, 65535) << "/lyrics"
                                     << kSha;
        QTest::newRow("65536 bytes") << false << "id" << paddedJson({{"source_sha256", kSha}}, 65536) << "/lyrics"
                                     << "";
        QTest::newRow("no complete.json") << false << "id" << QByteArray() << "/lyrics" << "";
        // A registered song with a 16-hex-character id uses that id as key.
        QTest::newRow("registered uses its id") << true << QString(16, 'b') << good << "/lyrics" << QString(16, 'b');
        // A registered id that is not a valid key gives no path.
        QTest::newRow("registered bad id") << true << "k1" << good << "/lyrics" << "";
    }

    void downloadedLyricPath()
    {
        QFETCH(bool, registered);
        QFETCH(QString, id);
        QFETCH(QByteArray, complete);
        QFETCH(QString, folder);
        QFETCH(QString, key);
        if (!complete.isEmpty())
            QVERIFY(touch("pair/complete.json", complete));
        SongEntry song;
        song.id = id;
        song.registered = registered;
        song.vocal = at("pair/vocals.wav");
        // An empty expected key means an empty path; otherwise the folder, key and .lrc suffix.
        QCOMPARE(quillora::desktop::downloadedLyricPath(song, folder), key.isEmpty() ? QString() : folder + "/" + key + ".lrc");
        // Without a vocal path a file song finds no complete.json; registered rows skip this
        // because their key comes from the id.
        song.vocal.clear();
        if (!registered)
            QVERIFY(quillora::desktop::downloadedLyricPath(song, folder).isEmpty());
    }

    void downloadedLyricsOnReady()
    {
        QVERIFY(touch("song.mp3") && touch("other.mp3") && touch("big.mp3"));
        QVERIFY(touch("pair/complete.json", QJsonDocument(QJsonObject{{"source_sha256", kSha}}).toJson()));
        QVERIFY(touch("big/complete.json", QJsonDocument(QJsonObject{{"source_sha256", QString(64, 'e')}}).toJson()));
        QVERIFY(touch("lyrics/" + kSha + ".lrc", kLrc));
        QByteArray big = kLrc;
        // Pads the file to kMaxLyricBytes + 1 bytes, one past the size limit.
        big.append(QByteArray(SongLibrary::kMaxLyricBytes + 1 - big.size(), '\n'));
        QVERIFY(touch("lyrics/" + QString(64, 'e') + ".lrc", big));
        QVERIFY(touch("lyrics/" + QString(16, 'd') + ".lrc", kLrc));

        SongLibrary library;
        // The folder must be set before setReady, which is where downloaded lyrics are looked up.
        library.downloadedLyricsFolder = at("lyrics");
        library.addFiles({at("song.mp3"), at("big.mp3")});
        const QString id = library.songs().at(0).id;
        // setReady reads complete.json beside the vocal file, takes its key and loads
        // lyrics/<key>.lrc as Downloaded.
        library.setReady(id, at("pair/vocals.wav"), at("pair/instrumental.wav"), 10.0);
        QCOMPARE(library.songs().at(0).lyricOrigin, LyricOrigin::Downloaded);
        QCOMPARE(library.songs().at(0).lyricSource, at("lyrics/" + kSha + ".lrc"));
        QCOMPARE(library.songs().at(0).lyrics.size(), 2u);

        // Larger than 1 MiB: no lyrics.
        library.setReady(library.songs().at(1).id, at("big/vocals.wav"), at("big/i.wav"), 10.0);
        QCOMPARE(library.songs().at(1).lyricOrigin, LyricOrigin::None);

        // Lines already there stay.
        library.setLyrics(id, lines({5}), LyricOrigin::ImportedLrc, "mine.lrc", false);
        library.setReady(id, at("pair/vocals.wav"), at("pair/instrumental.wav"), 10.0);
        QCOMPARE(library.songs().at(0).lyricOrigin, LyricOrigin::ImportedLrc);

        // A registered song takes its key as the name, also when appended.
        QVERIFY(library.appendRegistered(stems(QString(16, 'd'), at("reg/v.wav"))));
        QCOMPARE(library.songs().back().lyricOrigin, LyricOrigin::Downloaded);
    }

    void setLyrics_data()
    {
        QTest::addColumn<LyricOrigin>("current");
        QTest::addColumn<LyricOrigin>("origin");
        QTest::addColumn<bool>("force");
        QTest::addColumn<bool>("applied");
        // Lyrics replace None unforced; Downloaded does not replace SameNameLrc or Aligned unless
        // forced; ImportedLrc replaces even Aligned.
        QTest::newRow("none takes any") << LyricOrigin::None << LyricOrigin::Downloaded << false << true;
        QTest::newRow("download over same-name") << LyricOrigin::SameNameLrc << LyricOrigin::Downloaded << false
                                                 << false;
        QTest::newRow("forced download") << LyricOrigin::SameNameLrc << LyricOrigin::Downloaded << true << true;
        QTest::newRow("import always") << LyricOrigin::Aligned << LyricOrigin::ImportedLrc << false << true;
        QTest::newRow("download over aligned") << LyricOrigin::Aligned << LyricOrigin::Downloaded << false << false;
    }

    void setLyrics()
    {
        QFETCH(LyricOrigin, current);
        QFETCH(LyricOrigin, origin);
        QFETCH(bool, force);
        QFETCH(bool, applied);
        QVERIFY(touch("a.wav"));
        SongLibrary library;
        library.addFiles({at("a.wav")});
        const QString id = library.songs().front().id;
        // Forced, so the starting origin is set whatever it is.
        library.setLyrics(id, lines({1}, "old"), current, "old source", true);
        QSignalSpy changed(&library, &SongLibrary::changed);
        library.setLyrics(id, lines({2, 3}, "new"), origin, "new source", force);
        // An applied update emits one changed; a refused one emits none and keeps the old lines
        // and source.
        QCOMPARE(changed.size(), applied ? 1 : 0);
        const SongEntry& song = library.songs().front();
        QCOMPARE(song.lyricOrigin, applied ? origin : current);
        QCOMPARE(song.lyricSource, applied ? QString("new source") : QString("old source"));
        QCOMPARE(song.lyrics.size(), applied ? 2u : 1u);
    }

    void estimatedTiming_data()
    {
        QTest::addColumn<double>("duration");
        QTest::addColumn<std::vector<std::int64_t>>("times");
        QTest::addColumn<LyricOrigin>("origin");
        QTest::addColumn<bool>("estimated");

        std::vector<std::int64_t> t = evenTimes();
        // Confirms the worked value 10000 + 171000 = 181000 ms for the last of ten lines.
        QCOMPARE(t[9], 181000);
        // The even schedule counts as estimated only for Downloaded and SameNameLrc lyrics.
        QTest::newRow("even") << 200.0 << t << LyricOrigin::Downloaded << true;
        QTest::newRow("same-name") << 200.0 << t << LyricOrigin::SameNameLrc << true;
        QTest::newRow("imported") << 200.0 << t << LyricOrigin::ImportedLrc << false;
        QTest::newRow("aligned") << 200.0 << t << LyricOrigin::Aligned << false;
        // The duration must be positive and finite.
        QTest::newRow("no duration") << 0.0 << t << LyricOrigin::Downloaded << false;
        QTest::newRow("NaN duration") << qQNaN() << t << LyricOrigin::Downloaded << false;
        QTest::newRow("infinite duration") << qInf() << t << LyricOrigin::Downloaded << false;
        // Fewer than 8 lines are never treated as estimated.
        QTest::newRow("7 lines") << 200.0 << evenTimes(7) << LyricOrigin::Downloaded << false;
        QTest::newRow("8 lines") << 200.0 << evenTimes(8) << LyricOrigin::Downloaded << true;
        // A line may be 10 ms off the schedule; 11 ms later or earlier is not estimated.
        t[4] += 10;
        QTest::newRow("moved 10 ms") << 200.0 << t << LyricOrigin::Downloaded << true;
        t[4] += 1;
        QTest::newRow("moved 11 ms") << 200.0 << t << LyricOrigin::Downloaded << false;
        t = evenTimes();
        t[0] -= 11;
        QTest::newRow("earlier 11 ms") << 200.0 << t << LyricOrigin::Downloaded << false;
        // An extreme time is refused rather than matched.
        t[0] = std::numeric_limits<std::int64_t>::min();
        QTest::newRow("extreme time") << 200.0 << t << LyricOrigin::Downloaded << false;
        // The schedule follows the song's own duration: at 210 s it starts at 10500 ms, 500 ms
        // from the given 10000.
        QTest::newRow("other duration") << 210.0 << evenTimes() << LyricOrigin::Downloaded << false;
        // A fractional duration of 187.3459 s still matches the schedule built from 187345 ms.
        QTest::newRow("odd duration") << 187.3459 << evenTimes(9, 187345) << LyricOrigin::Downloaded << true;
    }

    void estimatedTiming()
    {
        QFETCH(double, duration);
        QFETCH(std::vector<std::int64_t>, times);
        QFETCH(LyricOrigin, origin);
        SongEntry song;
        song.durationSec = duration;
        song.lyrics = lines(times);
        song.lyricOrigin = origin;
        QTEST(hasEstimatedLyricTiming(song), "estimated");
    }

    void estimatedTimingOfSynthesizedLyrics()
    {
        QByteArray plain;
        for (int i = 0; i < 12; ++i)
            plain += "line " + QByteArray::number(i) + "\n";
        // Twelve plain lines synthesized for 187345 ms must be recognized as estimated, tying the
        // synthesizer to hasEstimatedLyricTiming.
        const std::string lrc = quillora::lyric::synthesizeTimedLrc(plain.toStdString(), 187345);
        const quillora::lyric::ParseResult parsed = quillora::lyric::parseLrc(lrc.data(), lrc.size());
        QVERIFY(parsed.ok);
        SongEntry song;
        song.durationSec = 187.345;
        song.lyrics = parsed.lines;
        song.lyricOrigin = LyricOrigin::Downloaded;
        QVERIFY(hasEstimatedLyricTiming(song));
    }

    void alignedLyrics_data()
    {
        QTest::addColumn<std::vector<std::int64_t>>("aligned");
        QTest::addColumn<bool>("accepted");
        // Aligned times must rise strictly, start at 0 or later and stay below the duration:
        // 199999 fits under 200000 ms.
        std::vector<std::int64_t> t{0, 1000, 2000, 3000, 4000, 5000, 6000, 199999};
        QTest::newRow("rising") << t << true;
        t[3] = 2000;
        QTest::newRow("equal neighbours") << t << false;
        t = {-1, 1000, 2000, 3000, 4000, 5000, 6000, 7000};
        QTest::newRow("negative") << t << false;
        t = {0, 1000, 2000, 3000, 4000, 5000, 6000, 200000};
        QTest::newRow("at the duration") << t << false;
        t = {0, 1000, 2000, 3000, 4000, 5000, 6000};
        // The aligned list must have as many lines as the reference: 7 against 8 is refused.
        QTest::newRow("one line short") << t << false;
    }

    void alignedLyrics()
    {
        QFETCH(std::vector<std::int64_t>, aligned);
        QFETCH(bool, accepted);
        SongLibrary library;
        const std::vector<LyricLine> estimate = lines(evenTimes(8));
        // The ready song holds the 8-line even estimate as Downloaded lyrics.
        const QString id = readySongWithLyrics(library, estimate);

        QSignalSpy changed(&library, &SongLibrary::changed);
        // The reference passed is the song's current lines; acceptance switches the origin to
        // Aligned with one changed signal.
        QCOMPARE(library.setAlignedLyrics(id, estimate, lines(aligned), "aligned.lrc"), accepted);
        QCOMPARE(changed.size(), accepted ? 1 : 0);
        const SongEntry& song = library.songs().front();
        QCOMPARE(song.lyricOrigin, accepted ? LyricOrigin::Aligned : LyricOrigin::Downloaded);
        QCOMPARE(song.lyrics.front().timeMs, accepted ? aligned.front() : estimate.front().timeMs);
        if (accepted)  // never again
            QVERIFY(!library.setAlignedLyrics(id, song.lyrics, lines(aligned), "again"));
    }

    void alignedLyricsMustMatchTheReference_data()
    {
        QTest::addColumn<int>("what");
        QTest::newRow("reference text") << 0;
        QTest::newRow("reference time") << 1;
        QTest::newRow("aligned text") << 2;
        QTest::newRow("reference size") << 3;
    }

    void alignedLyricsMustMatchTheReference()
    {
        QFETCH(int, what);
        SongLibrary library;
        const std::vector<LyricLine> estimate = lines(evenTimes(8));
        const QString id = readySongWithLyrics(library, estimate);
        // The reference must equal the current lyrics in text, time and size, and the aligned text
        // must equal the reference; each row breaks one of these.
        std::vector<LyricLine> reference = estimate;
        std::vector<LyricLine> aligned = lines({0, 1, 2, 3, 4, 5, 6, 7});
        if (what == 0)
            reference[2].text = "changed";
        else if (what == 1)
            reference[2].timeMs += 1;
        else if (what == 2)
            aligned[2].text = "changed";
        else
            reference.pop_back();
        // Any mismatch is refused and leaves the Downloaded lyrics in place.
        QVERIFY(!library.setAlignedLyrics(id, reference, aligned, "aligned.lrc"));
        QCOMPARE(library.songs().front().lyricOrigin, LyricOrigin::Downloaded);
        // Restoring both lists makes the same call succeed, so the single change was what caused
        // the refusal.
        reference = estimate;
        aligned[2].text = estimate[2].text;
        QVERIFY(library.setAlignedLyrics(id, reference, aligned, "aligned.lrc"));
    }
};

// A GUI-less application still runs the event loop that the signal waits need.
QTEST_GUILESS_MAIN(TestSongLibrary)
#include "tst_song_library.moc"
