/*
 * Tests the audio panel as a user and a saved settings file see it. Each test builds a Fixture: a
 * temporary directory holding a settings file and a data root, plus a fake audio output. The test
 * then opens an AudioPanel over them and drives it through public calls or child widgets found by
 * object name. It checks widget text, recorded events and what was written to the settings file.
 * The panel reads the settings when it is built, so tests set fields before open() and use
 * reload() to see what was actually saved. Folder scans finish later, so tests wait with
 * waitForScan or QTRY macros before counting songs.
 */
#include "core/user_settings.h"
#include "library/stems_repository.h"
#include "livepages/audio_panel.h"
#include "livepages/live_page.h"
#include "livepages/song_list_widgets.h"
#include "lyric/lyric_focus_view.h"
#include "lyric/lyric_panel.h"
#include "uikit/theme.h"
#include "uikit/waiting_label.h"

#include "support/deadline.h"
#include "support/fake_audio_devices.h"
#include "support/fixture_files.h"
#include "support/recorded_events.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace quillora::desktop;
using quillora::test::eventFields;
using quillora::test::eventNames;
using quillora::test::readFile;
using quillora::test::writeFile;

namespace {

// Key under which registeredEdit writes its export files and registers the edited song; tests then
// pass the same key to addRegisteredSong.
const QString kEditKey = QStringLiteral("0123456789abcdef");

// A data root, a settings file and a panel over both, with a fake output.
struct Fixture {
    // Members are destroyed in reverse order, so the panel goes first, then the output and
    // settings it was built with, and this directory, with every file in it, goes last.
    QTemporaryDir dir;
    std::unique_ptr<UserSettings> settings;
    quillora::audio::fake::FakeOutput output;
    // Empty until open(); tests that never open a panel leave it null.
    std::unique_ptr<AudioPanel> panel;

    // The settings file lives inside the temporary directory and is not created until the first
    // save.
    Fixture() { settings = std::make_unique<UserSettings>(dir.filePath(QStringLiteral("settings.json"))); }

    QString path(const QString& relative) const { return dir.filePath(relative); }

    // An empty file (the list checks names and existence only).
    QString song(const QString& relative)
    {
        // canonicalFilePath returns an empty string for a path that does not exist, so the file is
        // written first. The resolved form is what tests compare against the paths stored in
        // settings.
        const QString file = path(relative);
        writeFile(file, QByteArray("RIFF"));
        return QFileInfo(file).canonicalFilePath();
    }

    RuntimeConfig config() const
    {
        RuntimeConfig c;
        // registeredEdit writes its exports below this root, so every call must build the same
        // path.
        c.taskRoot = dir.filePath(QStringLiteral("data"));
        return c;
    }

    AudioPanel& open()
    {
        // Destroying the previous panel first means no two panels work on the same settings at
        // once.
        panel.reset();
        AudioPanelSeams seams;
        seams.sinkFactory = output.factory();
        // Whatever fields the test set on the settings before this call are what the panel starts
        // from.
        panel = std::make_unique<AudioPanel>(*settings, nullptr, nullptr, config(), seams);
        return *panel;
    }

    // Settings as another run would load them.
    void reload()
    {
        // QVERIFY returns from this function on failure, so a failed save stops before the
        // settings object is replaced.
        QVERIFY(settings->save());
        // A fresh object loaded from disk shows only what was written, not what is still held in
        // memory.
        settings = std::make_unique<UserSettings>(path(QStringLiteral("settings.json")));
        QVERIFY(settings->load());
    }

    QString status() const { return panel->findChild<QLabel*>(QStringLiteral("audioStatus"))->text(); }
    QListWidget* list() const { return panel->findChild<QListWidget*>(QStringLiteral("songList")); }
    QStringList titles() const
    {
        QStringList result;
        for (const SongEntry& song : panel->library().songs())
            result.append(song.title);
        return result;
    }
    // Each list item carries a row widget; tests look inside it for labels, check boxes and object
    // names.
    QWidget* row(int index) const { return list()->itemWidget(list()->item(index)); }
    QString rowText(int index, const char* name) const
    {
        auto* label = row(index)->findChild<SongTitleLabel*>(QString::fromLatin1(name));
        // fullText is compared rather than text(), which may be elided; a missing label yields an
        // empty string.
        return label ? label->fullText() : QString();
    }
    bool waitForScan() const
    {
        // qWaitFor keeps processing events until the scan stops or 10 s pass, and returns false on
        // timeout.
        return QTest::qWaitFor([this] { return !panel->library().isScanning(); }, 10000);
    }
};

// Writes vocal and instrumental files under edit/exports/<key>, then registers them with seconds *
// 48000 frames at a rate of 48000. The duration therefore comes back unchanged: 185.0 s gives
// 8,880,000 frames, which is 185 s again. The registration error is ignored; if lookup fails a
// default entry is returned, and callers detect that by its empty key.
StemsEntry registeredEdit(Fixture& f, double seconds)
{
    const QString root = f.config().taskRoot;
    writeFile(root + QStringLiteral("/edit/exports/") + kEditKey + QStringLiteral("/vocal.wav"), "RIFF");
    writeFile(root + QStringLiteral("/edit/exports/") + kEditKey + QStringLiteral("/instrumental.wav"), "RIFF");
    const EditedRegistration registration{kEditKey, QStringLiteral("编辑版"), QStringLiteral("fedcba9876543210"),
                                          std::uint64_t(seconds * 48000), 48000};
    QString error;
    StemsRepository::registerEdited(root, registration, &error);
    return StemsRepository::find(root, kEditKey).value_or(StemsEntry{});
}

}  // namespace

class TestAudioPanel : public QObject {
    Q_OBJECT

private slots:
    // Runs before every test function, so a theme mode set by one data row does not carry over
    // into the next test.
    void init() { theme::setActiveMode(theme::Mode::Light); }

    // Stored volumes must reach the sliders, the percent labels and the mix config. The byte
    // comparison with the earlier file proves that opening the panel does not rewrite the
    // settings.
    void storedVolumesAreShownWithoutSaving()
    {
        Fixture f;
        f.settings->data.karaokeOriginalVolume = 80;
        f.settings->data.karaokeInstrumentalVolume = 150;
        f.settings->data.karaokeLibraryRemembered = true;
        QVERIFY(f.settings->save());
        const QByteArray before = readFile(f.path(QStringLiteral("settings.json")));

        AudioPanel& panel = f.open();
        QCOMPARE(panel.findChild<QSlider*>(QStringLiteral("originalVolume"))->value(), 80);
        QCOMPARE(panel.findChild<QSlider*>(QStringLiteral("instrumentalVolume"))->value(), 150);
        // The percent labels share one object name, so the checks look for the texts in any order.
        const QList<QLabel*> percents = panel.findChildren<QLabel*>(QStringLiteral("muted"));
        QStringList texts;
        for (QLabel* label : percents)
            texts.append(label->text());
        QVERIFY(texts.contains(QStringLiteral("80%")));
        QVERIFY(texts.contains(QStringLiteral("150%")));
        QCOMPARE(panel.mixConfig().vocalPercent, 80u);
        QCOMPARE(panel.mixConfig().instrumentalPercent, 150u);
        // No output volume is stored here, and the mix reports 100 for it.
        QCOMPARE(panel.mixConfig().outputPercent, 100u);
        QCOMPARE(readFile(f.path(QStringLiteral("settings.json"))), before);
    }

    void movingTheAccompanimentSliderSavesAndRecords()
    {
        Fixture f;
        AudioPanel& panel = f.open();
        QSignalSpy events(&panel, &AudioPanel::eventRecorded);
        // setValue emits its change signal at once, so the mix config and the event can be checked
        // without waiting.
        panel.findChild<QSlider*>(QStringLiteral("instrumentalVolume"))->setValue(0);
        QCOMPARE(panel.mixConfig().instrumentalPercent, 0u);
        QCOMPARE(eventNames(events), QStringList{QStringLiteral("audio.volume_changed")});
        QCOMPARE(eventFields(events, QStringLiteral("audio.volume_changed")),
                 (QJsonObject{{"bus", "instrumental"}, {"percent", 0}}));
        // The reload proves the slider move was saved; the untouched original bus reads 100.
        f.reload();
        QCOMPARE(f.settings->data.karaokeInstrumentalVolume, 0);
        QCOMPARE(f.settings->data.karaokeOriginalVolume, 100);
        bool shown = false;
        for (QLabel* label : panel.findChildren<QLabel*>(QStringLiteral("muted")))
            shown = shown || label->text() == QStringLiteral("0%");
        QVERIFY(shown);
    }

    // The panel turns a stored "hidden" lyrics flag back on and saves that, and it offers only the
    // embedded subtitle mode.
    void lyricsAreAlwaysVisibleAndExternalModeIsDisabled()
    {
        Fixture f;
        f.settings->data.karaokeLyricsVisible = false;
        AudioPanel& panel = f.open();
        QVERIFY(f.settings->data.karaokeLyricsVisible);
        f.reload();
        QVERIFY(f.settings->data.karaokeLyricsVisible);
        QVERIFY(!panel.findChild<QPushButton*>(QStringLiteral("subtitleModeExternal"))->isEnabled());
        QVERIFY(panel.findChild<QPushButton*>(QStringLiteral("subtitleModeEmbedded"))->isChecked());
    }

    // The single folder from the older field is moved into the folder list and the library is
    // marked as remembered. The folder holds a.mp3 and sub/b.flac, and the expected count of 2
    // shows that the scan enters subfolders. In the second half the list is cleared and saved, and
    // the next open leaves it empty with no songs, so the conversion happens only once.
    void olderSettingsFolderIsConvertedOnce()
    {
        Fixture f;
        f.song(QStringLiteral("music/a.mp3"));
        f.song(QStringLiteral("music/sub/b.flac"));
        const QString music = QFileInfo(f.path(QStringLiteral("music"))).canonicalFilePath();
        f.settings->data.karaokeFolderDir = music;
        f.open();
        QVERIFY(f.waitForScan());
        QTRY_COMPARE_WITH_TIMEOUT(f.panel->library().songs().size(), 2, quillora::test::kDeadlineMs);
        QCOMPARE(f.settings->data.karaokeSongFolders, QStringList{music});
        QVERIFY(f.settings->data.karaokeLibraryRemembered);

        f.settings->data.karaokeSongFolders.clear();
        f.reload();
        f.open();
        QVERIFY(f.waitForScan());
        QVERIFY(f.settings->data.karaokeSongFolders.isEmpty());
        QVERIFY(f.panel->library().songs().isEmpty());
    }

    // Adding a file that was on the removed list takes only that entry off the list, keeps the
    // unrelated one, and remembers the file as a song.
    void readdingARemovedFileBringsItBack()
    {
        Fixture f;
        const QString song = f.song(QStringLiteral("a.wav"));
        f.settings->data.karaokeRemovedSongs = {song, f.path(QStringLiteral("other.wav"))};
        f.settings->data.karaokeLibraryRemembered = true;
        AudioPanel& panel = f.open();
        panel.addSongs({song});
        QCOMPARE(f.settings->data.karaokeRemovedSongs, QStringList{f.path(QStringLiteral("other.wav"))});
        QCOMPARE(f.settings->data.karaokeSongFiles, QStringList{song});
        QCOMPARE(f.titles(), QStringList{QStringLiteral("a.wav")});
    }

    // folderX starts with the same characters as folder, but adding folder must not restore
    // folderX/b.wav. Matching is therefore by directory and not by string prefix. Adding folderX
    // afterwards restores its own song.
    void addingAFolderRestoresOnlyItsOwnRemovedSongs()
    {
        Fixture f;
        const QString inside = f.song(QStringLiteral("folder/a.wav"));
        const QString sibling = f.song(QStringLiteral("folderX/b.wav"));
        f.settings->data.karaokeRemovedSongs = {inside, sibling};
        AudioPanel& panel = f.open();
        panel.addFolder(f.path(QStringLiteral("folder")));
        QCOMPARE(f.settings->data.karaokeRemovedSongs, QStringList{sibling});
        QVERIFY(f.waitForScan());
        QTRY_COMPARE_WITH_TIMEOUT(f.titles(), QStringList{QStringLiteral("a.wav")}, quillora::test::kDeadlineMs);

        panel.addFolder(f.path(QStringLiteral("folderX")));
        QVERIFY(f.waitForScan());
        QTRY_COMPARE_WITH_TIMEOUT(f.titles(), (QStringList{QStringLiteral("a.wav"), QStringLiteral("b.wav")}), quillora::test::kDeadlineMs);
    }

    // 200 files keep the first scan busy while two more adds arrive. "small" and "small/" count as
    // the same folder, so two folders are remembered and exactly two scans finish. Updates are
    // blocked while scanning and released once it is done.
    void aFolderIsRememberedAndQueuedOnce()
    {
        Fixture f;
        for (int i = 0; i < 200; ++i)
            f.song(QStringLiteral("big/%1.wav").arg(i));
        f.song(QStringLiteral("small/x.wav"));
        AudioPanel& panel = f.open();
        panel.addFolder(f.path(QStringLiteral("big")));
        QVERIFY(panel.library().isScanning());
        panel.addFolder(f.path(QStringLiteral("small")));
        panel.addFolder(f.path(QStringLiteral("small/")));
        QCOMPARE(f.settings->data.karaokeSongFolders.size(), 2);
        QVERIFY(panel.updateBlocked());
        QSignalSpy finished(&panel.library(), &SongLibrary::scanFinished);
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, quillora::test::kDeadlineMs);
        // Waits longer than one library poll so that a wrongly queued third scan would show up in
        // the count.
        QTest::qWait(200);  // a third scan would start within one library poll
        QCOMPARE(finished.count(), 2);
        QCOMPARE(panel.library().songs().size(), 201);
        QVERIFY(!panel.updateBlocked());
    }

    // The list is preloaded up to kMaxSongFolders, so the next folder is refused with a status
    // naming the limit. No scan starts and the stored list is unchanged.
    void the65thFolderIsRefused()
    {
        Fixture f;
        for (int i = 0; i < kMaxSongFolders; ++i)
            f.settings->data.karaokeSongFolders.append(f.path(QStringLiteral("gone%1").arg(i)));
        f.settings->data.karaokeLibraryRemembered = true;
        f.song(QStringLiteral("new/a.wav"));
        AudioPanel& panel = f.open();
        panel.addFolder(f.path(QStringLiteral("new")));
        QCOMPARE(f.status(), QStringLiteral("已达到记忆文件夹数量上限（64 个）"));
        QVERIFY(!panel.library().isScanning());
        QCOMPARE(f.settings->data.karaokeSongFolders.size(), kMaxSongFolders);
        // Gives any stray scan time to add songs before checking that none arrived.
        QTest::qWait(100);
        QVERIFY(panel.library().songs().isEmpty());
    }

    // A text file and a missing .wav are both refused and left out of the remembered files; an
    // existing .ogg is accepted and remembered.
    void refusedFilesAreNotRemembered()
    {
        Fixture f;
        const QString text = f.song(QStringLiteral("notes.txt"));
        AudioPanel& panel = f.open();
        QVERIFY(!panel.addSongFile(text));
        QVERIFY(!panel.addSongFile(f.path(QStringLiteral("missing.wav"))));
        QVERIFY(f.settings->data.karaokeSongFiles.isEmpty());
        QVERIFY(panel.addSongFile(f.song(QStringLiteral("ok.ogg"))));
        QCOMPARE(f.settings->data.karaokeSongFiles.size(), 1);
    }

    // 200 files keep the first scan busy while the second folder waits in the queue and is
    // deleted. When its turn comes, the panel records restore_skipped for a folder and sets the
    // skipped status. It still keeps both paths in settings.
    void aVanishedQueuedFolderIsSkipped()
    {
        Fixture f;
        for (int i = 0; i < 200; ++i)
            f.song(QStringLiteral("big/%1.wav").arg(i));
        f.song(QStringLiteral("later/x.wav"));
        AudioPanel& panel = f.open();
        panel.setBatchMode(true);  // no selection, so no separation notice replaces the status
        QSignalSpy events(&panel, &AudioPanel::eventRecorded);
        panel.addFolder(f.path(QStringLiteral("big")));
        panel.addFolder(f.path(QStringLiteral("later")));
        QVERIFY(QDir(f.path(QStringLiteral("later"))).removeRecursively());
        QTRY_VERIFY_WITH_TIMEOUT(eventNames(events).contains(QStringLiteral("library.restore_skipped")), quillora::test::kDeadlineMs);
        QCOMPARE(eventFields(events, QStringLiteral("library.restore_skipped")), (QJsonObject{{"kind", "folder"}}));
        QCOMPARE(f.status(), QStringLiteral("部分已保存文件夹不可用，已跳过；路径保留供下次恢复"));
        QCOMPARE(f.settings->data.karaokeSongFolders.size(), 2);
    }

    // The same skip applies at start-up to a remembered folder that is gone, and its path is kept
    // for a later run.
    void aMissingRememberedFolderIsSkippedAtStart()
    {
        Fixture f;
        f.settings->data.karaokeSongFolders = {f.path(QStringLiteral("gone"))};
        f.settings->data.karaokeLibraryRemembered = true;
        f.open();
        QCOMPARE(f.status(), QStringLiteral("部分已保存文件夹不可用，已跳过；路径保留供下次恢复"));
        QCOMPARE(f.settings->data.karaokeSongFolders, QStringList{f.path(QStringLiteral("gone"))});
    }

    // A plain file named blocker stands where a directory would have to be, so saving the settings
    // file below it fails. The songs are still added in memory, and the status and a
    // remember_failed event report the failed save.
    void aFailedSaveIsReported()
    {
        Fixture f;
        const QString song = f.song(QStringLiteral("a.wav"));
        QVERIFY(writeFile(f.path(QStringLiteral("blocker")), "file"));
        f.settings = std::make_unique<UserSettings>(f.path(QStringLiteral("blocker/settings.json")));
        f.settings->data.karaokeLibraryRemembered = true;
        AudioPanel& panel = f.open();
        QSignalSpy events(&panel, &AudioPanel::eventRecorded);
        panel.addSongs({song});
        QCOMPARE(f.status(), QStringLiteral("歌单已导入，但未能保存，下次启动可能无法恢复"));
        QCOMPARE(eventFields(events, QStringLiteral("library.remember_failed")),
                 (QJsonObject{{"stage", "save_settings"}}));
        QCOMPARE(f.settings->data.karaokeSongFiles, QStringList{song});
    }

    // With 100 songs, each row shows a duration placeholder and a pending state. The last label
    // holds a 1-based number padded to two digits: row 8 reads 09 and row 99 reads 100. Each item
    // is 64 px high, and Qt::UserRole + 2 holds the song id. A registered edit of 185 s then shows
    // as 03:05 and ready, with its registered title and the vocal path as tooltip.
    void rowsShowTimeStateAndNumber()
    {
        Fixture f;
        AudioPanel& panel = f.open();
        QStringList files;
        for (int i = 0; i < 100; ++i)
            files.append(f.song(QStringLiteral("s/%1.wav").arg(i, 3, 10, QLatin1Char('0'))));
        panel.addSongs(files);
        QCOMPARE(f.list()->count(), 100);
        QCOMPARE(f.rowText(0, "muted"), QStringLiteral("— · 待分离"));
        QCOMPARE(f.row(8)->findChildren<QLabel*>().last()->text(), QStringLiteral("09"));
        QCOMPARE(f.row(99)->findChildren<QLabel*>().last()->text(), QStringLiteral("100"));
        QCOMPARE(f.list()->item(3)->sizeHint(), QSize(0, 64));
        QCOMPARE(f.list()->item(3)->data(Qt::UserRole + 2).toString(), panel.library().songs().at(3).id);

        StemsEntry edit = registeredEdit(f, 185.0);
        // An empty key would mean registration or lookup failed, making the rest of the test
        // meaningless.
        QVERIFY(!edit.key.isEmpty());
        QCOMPARE(edit.durationSec, 185.0);
        panel.addRegisteredSong(kEditKey);
        QCOMPARE(f.list()->count(), 101);
        QCOMPARE(f.rowText(100, "muted"), QStringLiteral("03:05 · 就绪"));
        QCOMPARE(f.rowText(100, "songRowTitle"), QStringLiteral("编辑版"));
        QCOMPARE(f.list()->item(100)->toolTip(), edit.vocal);
    }

    void oneStateChangeRebuildsOneRow()
    {
        Fixture f;
        AudioPanel& panel = f.open();
        panel.setBatchMode(true);  // keeps the selection (and its separation) out of the way
        panel.addSongs({f.song(QStringLiteral("a.wav")), f.song(QStringLiteral("b.wav")), f.song(QStringLiteral("c.wav"))});
        // QPointer becomes null when its widget is deleted, so the comparisons below stay valid
        // even for a destroyed row.
        QList<QPointer<QWidget>> rows{f.row(0), f.row(1), f.row(2)};
        const QString id = panel.library().songs().at(1).id;
        // Changing the state of the middle song must rebuild only that song's row; the other two
        // keep their widget objects.
        panel.library().setState(id, QStringLiteral("分离中 42%"), QString());
        QCOMPARE(f.row(0), rows.at(0).data());
        QVERIFY(f.row(1) != rows.at(1).data());
        QCOMPARE(f.row(2), rows.at(2).data());
        QCOMPARE(f.rowText(1, "muted"), QStringLiteral("— · 分离中 42%"));
        panel.library().setState(id, QStringLiteral("分离中 42%"), QStringLiteral("细节"));
        QCOMPARE(f.list()->item(1)->toolTip(), panel.library().songs().at(1).path);  // key unchanged: row kept
    }

    // Selection is deferred: right after addSongs nothing is current, and the first row becomes
    // current on a later event loop turn. It gets the current-row object name and records
    // library.selected. Selecting the already current row again adds no second event.
    void firstRowIsSelectedOnTheNextTurn()
    {
        Fixture f;
        AudioPanel& panel = f.open();
        QSignalSpy events(&panel, &AudioPanel::eventRecorded);
        panel.addSongs({f.song(QStringLiteral("a.wav")), f.song(QStringLiteral("b.wav"))});
        QVERIFY(panel.currentSongId().isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(panel.currentSongId(), panel.library().songs().at(0).id, quillora::test::kDeadlineMs);
        QCOMPARE(f.list()->currentRow(), 0);
        QCOMPARE(f.row(0)->objectName(), QStringLiteral("songRowCurrent"));
        QCOMPARE(f.row(1)->objectName(), QStringLiteral("songRow"));
        QCOMPARE(eventFields(events, QStringLiteral("library.selected")).value("song_id").toString(),
                 panel.currentSongId());
        QCOMPARE(panel.findChild<SongTitleLabel*>(QStringLiteral("songSelection"))->fullText(),
                 QStringLiteral("a.wav"));

        const int selected = eventNames(events).count(QStringLiteral("library.selected"));
        panel.selectSong(0);
        QCOMPARE(eventNames(events).count(QStringLiteral("library.selected")), selected);
    }

    // In batch mode no song becomes current, even when the list's current row is set by hand.
    // Select all checks every row and changes its own label, and the remove button shows the
    // count. Unchecking one row puts the label back and the count drops to 2. Leaving batch mode
    // removes the check boxes and lets a song be selected again.
    void batchModeSelectsNothing()
    {
        Fixture f;
        AudioPanel& panel = f.open();
        panel.findChild<QPushButton*>(QStringLiteral("songBatchMode"))->click();
        panel.addSongs({f.song(QStringLiteral("a.wav")), f.song(QStringLiteral("b.wav")), f.song(QStringLiteral("c.wav"))});
        QTest::qWait(50);
        QVERIFY(panel.currentSongId().isEmpty());
        f.list()->setCurrentRow(2);
        QVERIFY(panel.currentSongId().isEmpty());

        auto* selectAll = panel.findChild<QPushButton*>(QStringLiteral("songSelectAll"));
        auto* remove = panel.findChild<QPushButton*>(QStringLiteral("songRemoveSelected"));
        QCOMPARE(selectAll->text(), QStringLiteral("全选"));
        QVERIFY(!remove->isEnabled());
        selectAll->click();
        QCOMPARE(selectAll->text(), QStringLiteral("取消全选"));
        QCOMPARE(remove->text(), QStringLiteral("移除所选（3）"));
        auto* box = f.row(1)->findChild<QCheckBox*>(QStringLiteral("songBatchCheck"));
        QVERIFY(box->isChecked());
        QCOMPARE(box->accessibleName(), QStringLiteral("选择 b.wav"));
        box->click();
        QCOMPARE(selectAll->text(), QStringLiteral("全选"));
        QCOMPARE(remove->text(), QStringLiteral("移除所选（2）"));
        QVERIFY(remove->isEnabled());

        panel.findChild<QPushButton*>(QStringLiteral("songBatchMode"))->click();
        QVERIFY(!f.row(0)->findChild<QCheckBox*>());
        QTRY_VERIFY_WITH_TIMEOUT(!panel.currentSongId().isEmpty(), quillora::test::kDeadlineMs);
    }

    // The window must be shown and sized before the label has a width to elide against. The shown
    // text ends with an ellipsis (U+2026), while the tooltip and fullText keep the whole name.
    void longTitlesAreElided()
    {
        Fixture f;
        AudioPanel& panel = f.open();
        const QString name = QStringLiteral("一首名字非常非常非常非常非常非常非常非常非常长的歌曲").repeated(3) + QStringLiteral(".wav");
        panel.addSongs({f.song(name)});
        panel.resize(300, 600);
        panel.show();
        f.list()->resize(260, 300);
        QTest::qWait(20);
        auto* title = f.row(0)->findChild<SongTitleLabel*>(QStringLiteral("songRowTitle"));
        QTRY_VERIFY_WITH_TIMEOUT(title->width() > 0, quillora::test::kDeadlineMs);
        QVERIFY(title->text().endsWith(QChar(0x2026)));
        QCOMPARE(title->toolTip(), name);
        QCOMPARE(title->fullText(), name);
    }

    void tilesUseTheAccentForTheCurrentSong_data()
    {
        QTest::addColumn<int>("mode");
        QTest::newRow("light") << int(theme::Mode::Light);
        QTest::newRow("dark") << int(theme::Mode::Dark);
        QTest::newRow("celadon") << int(theme::Mode::Celadon);
    }

    // The current song's 36x36 tile is filled with the palette's primary colour and any other tile
    // with surfaceMuted. Points (18, 3) and (3, 18) sample near the top and left edge centres.
    void tilesUseTheAccentForTheCurrentSong()
    {
        QFETCH(int, mode);
        theme::setActiveMode(theme::Mode(mode));
        const theme::Palette& palette = theme::palette(theme::Mode(mode));
        SongArt current(true);
        SongArt other(false);
        QCOMPARE(current.size(), QSize(36, 36));
        const QImage a = current.grab().toImage();
        const QImage b = other.grab().toImage();
        QCOMPARE(a.pixelColor(18, 3), QColor(QString::fromLatin1(palette.primary)));
        QCOMPARE(b.pixelColor(18, 3), QColor(QString::fromLatin1(palette.surfaceMuted)));
        QCOMPARE(a.pixelColor(3, 18), QColor(QString::fromLatin1(palette.primary)));
    }

    // addFolder starts the scan synchronously, so the panel is busy before any event loop turn.
    // One poll emits exactly one stateChanged and an audio.state event with code 0 at the playback
    // stage. The last of the two waiting labels and its title are visible after a tick while
    // scanning, and hidden after a tick once the scan is done.
    void aScanStartIsAStateChange()
    {
        Fixture f;
        f.song(QStringLiteral("music/a.wav"));
        AudioPanel& panel = f.open();
        QSignalSpy events(&panel, &AudioPanel::eventRecorded);
        QSignalSpy changes(&panel, &AudioPanel::stateChanged);
        panel.addFolder(f.path(QStringLiteral("music")));
        QVERIFY(panel.library().isScanning());
        QVERIFY(panel.busy());
        panel.poll();
        QCOMPARE(changes.count(), 1);
        const QJsonObject state = eventFields(events, QStringLiteral("audio.state"));
        QCOMPARE(state.value("state_code").toInt(), 0);
        QCOMPARE(state.value("stage").toString(), QStringLiteral("playback"));

        QList<ui::WaitingLabel*> waiting = panel.findChildren<ui::WaitingLabel*>();
        QCOMPARE(waiting.size(), 2);
        auto* title = panel.findChild<QLabel*>(QStringLiteral("audioWaitingTitle"));
        waiting.last()->tick();
        QCOMPARE(title->text(), QStringLiteral("读取歌曲信息"));
        QVERIFY(!title->isHidden());
        QVERIFY(!waiting.last()->isHidden());
        QVERIFY(f.waitForScan());
        waiting.last()->tick();
        QVERIFY(waiting.last()->isHidden());
        QVERIFY(title->isHidden());
    }

    // a.lrc shares a.wav's base name, so its two lines load for the first song with a matching
    // source line. b.wav has no such file, so selecting it clears the lines and sets the no-lyrics
    // status.
    void currentSongLyricsAreShown()
    {
        Fixture f;
        const QString song = f.song(QStringLiteral("a.wav"));
        QVERIFY(writeFile(f.path(QStringLiteral("a.lrc")), "[00:01.00]第一行\n[00:03.00]第二行\n"));
        f.song(QStringLiteral("b.wav"));
        AudioPanel& panel = f.open();
        panel.addSongs({song, f.path(QStringLiteral("b.wav"))});
        QTRY_VERIFY_WITH_TIMEOUT(!panel.currentSongId().isEmpty(), quillora::test::kDeadlineMs);
        LyricPanel* lyrics = panel.lyricsSection();
        QCOMPARE(lyrics->view()->lines(), (QStringList{QStringLiteral("第一行"), QStringLiteral("第二行")}));
        QCOMPARE(lyrics->sourceLine()->text(), QStringLiteral("歌词来自同名 LRC"));
        panel.selectSong(1);
        QVERIFY(lyrics->view()->lines().isEmpty());
        QCOMPARE(lyrics->statusLine()->text(), QStringLiteral("暂无歌词，可导入或联网下载"));
    }

    // With QUILLORA_CAPTURE_DIR set, keeps a picture of the workbench with a
    // song list and a song's lyrics per theme.
    void workbenchInEveryTheme_data()
    {
        QTest::addColumn<int>("mode");
        QTest::newRow("light") << int(theme::Mode::Light);
        QTest::newRow("dark") << int(theme::Mode::Dark);
        QTest::newRow("celadon") << int(theme::Mode::Celadon);
    }

    // A stylesheet is applied per mode and cleared at the end so later tests run unstyled. The
    // page is grabbed once normally and once with the advanced section toggled, and both images
    // are saved only when QUILLORA_CAPTURE_DIR is set.
    void workbenchInEveryTheme()
    {
        QFETCH(int, mode);
        theme::setActiveMode(theme::Mode(mode));
        qApp->setStyleSheet(theme::styleSheet(QString(), theme::Mode(mode)));
        Fixture f;
        QByteArray lrc;
        for (int i = 0; i < 12; ++i)
            lrc += QStringLiteral("[00:%1.00]第 %2 句歌词 · 跟着旋律唱\n").arg(i * 4, 2, 10, QLatin1Char('0')).arg(i + 1).toUtf8();
        QStringList files;
        const QStringList names{QStringLiteral("周末的海边.mp3"), QStringLiteral("Morning Light - Demo.flac"),
                                QStringLiteral("一首名字很长很长很长很长很长很长的歌曲（现场版）.wav"),
                                QStringLiteral("夜空.ogg")};
        for (const QString& name : names)
            files.append(f.song(name));
        QVERIFY(writeFile(f.path(QStringLiteral("周末的海边.lrc")), lrc));
        LivePage page(f.config(), *f.settings, nullptr);
        page.resize(1180, 760);
        page.show();
        AudioPanel* panel = page.audioPanel();
        panel->addSongs(files);
        QTRY_VERIFY_WITH_TIMEOUT(!panel->currentSongId().isEmpty(), quillora::test::kDeadlineMs);
        // 17000 ms falls between the lines at 16 s and 20 s, so the capture shows a line in
        // progress.
        panel->lyricsSection()->setPositionMs(17000);
        QTest::qWait(400);
        const QImage image = page.grab().toImage();
        QVERIFY(!image.isNull());
        const QString folder = qEnvironmentVariable("QUILLORA_CAPTURE_DIR");
        page.findChild<QPushButton*>(QStringLiteral("advancedToggle"))->click();
        QTest::qWait(100);
        const QImage advanced = page.grab().toImage();
        if (!folder.isEmpty()) {
            QVERIFY(image.save(folder + QStringLiteral("/workbench-%1.png").arg(mode)));
            QVERIFY(advanced.save(folder + QStringLiteral("/workbench-advanced-%1.png").arg(mode)));
        }
        qApp->setStyleSheet(QString());
    }

    // clockText turns frames at a rate into minutes and seconds. A zero rate gives 00:00 rather
    // than a division. Minutes are not wrapped at 60: 3725 s is 62:05, and 6000 frames at rate 1
    // is 100:00.
    void clockTextPadsMinutesAndSeconds_data()
    {
        QTest::addColumn<quint64>("frames");
        QTest::addColumn<quint32>("rate");
        QTest::addColumn<QString>("text");
        QTest::newRow("no rate") << quint64(0) << quint32(0) << QStringLiteral("00:00");
        QTest::newRow("one second") << quint64(44100) << quint32(44100) << QStringLiteral("00:01");
        QTest::newRow("3725 s") << quint64(3725) * 48000 << quint32(48000) << QStringLiteral("62:05");
        QTest::newRow("100 minutes") << quint64(6000) << quint32(1) << QStringLiteral("100:00");
    }

    void clockTextPadsMinutesAndSeconds()
    {
        QFETCH(quint64, frames);
        QFETCH(quint32, rate);
        QFETCH(QString, text);
        QCOMPARE(clockText(frames, rate), text);
    }
};

QTEST_MAIN(TestAudioPanel)
#include "tst_audio_panel.moc"
