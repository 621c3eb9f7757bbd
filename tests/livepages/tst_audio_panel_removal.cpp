/*
 * Checks the difference between removing songs from the panel's list and deleting their files.
 * Removal keeps the files and adds their paths to an exclusion list in settings. Deletion first
 * collects the song's resource files and refuses files another song or edit still references. It
 * then asks for confirmation, waits until playback has released the song, and moves the files to a
 * FakeTrash. Each test runs under fresh ScopedUserFolders created in init. Message boxes are
 * answered by Confirmations and folder opening is captured by FakePathOpener, so nothing reaches
 * the real desktop. The context-menu tests also check right-click behaviour.
 */
#include "core/message_box.h"
#include "livepages/song_list_widgets.h"

#include "song_panel_fixture.h"
#include "support/deadline.h"
#include "support/fake_path_opener.h"
#include "support/fake_trash.h"
#include "support/scoped_user_folders.h"

#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QPushButton>

using namespace quillora::desktop;
using Bench = quillora::test::SongPanelBench;

namespace {

// Used both as the registered edit's key and as that song's id, as the currentSongId check shows.
const QString kEditKey = QStringLiteral("0123456789abcdef");

// Files expected beside a separated vocal, all in its folder. The order matters: callers compare
// whole lists and use at(0) for the vocal stem and at(2) for complete.json.
QStringList pairFiles(const QString& vocal)
{
    const QString folder = QFileInfo(vocal).absolutePath();
    return {folder + QStringLiteral("/vocals.wav"), folder + QStringLiteral("/instrumental.wav"),
            folder + QStringLiteral("/complete.json")};
}

// Answers every confirmation with `answer` and counts the boxes.
struct Confirmations {
    // Number of message boxes answered while this object lives.
    int asked = 0;
    MessageBoxRequest last;
    // The handler lambda captures this, so its counts go to the object it was built in; a copy
    // would not receive them.
    ScopedMessageBoxHandler handler;

    explicit Confirmations(QMessageBox::StandardButton answer = QMessageBox::Yes)
        : handler([this, answer](const MessageBoxRequest& request) {
              ++asked;
              last = request;
              return answer;
          })
    {
    }
};

QListWidget* songList(const Bench& b)
{
    // Looked up by object name; the result is null if the panel has no such child.
    return b.panel->findChild<QListWidget*>(QStringLiteral("songList"));
}

QPoint rowPoint(const Bench& b, int row)
{
    // visualItemRect is in viewport coordinates, so the point suits viewport mouse events and
    // customContextMenuRequested.
    return songList(b)->visualItemRect(songList(b)->item(row)).center();
}

}  // namespace

class TestAudioPanelRemoval : public QObject {
    Q_OBJECT

private slots:
    // Each test gets its own user folders; cleanup drops them before the next test starts.
    void init() { m_home = std::make_unique<quillora::test::ScopedUserFolders>(); }
    void cleanup() { m_home.reset(); }

    void removingSongsKeepsTheirFiles()
    {
        Bench b;
        QStringList files;
        for (const char* name : {"a.wav", "b.wav", "c.wav", "d.wav"})
            files.append(b.songFile(QString::fromLatin1(name)));
        b.panel->addSongs(files);
        // The song list fills asynchronously; a non-empty current id shows that the add has
        // finished.
        QTRY_VERIFY_WITH_TIMEOUT(!b.panel->currentSongId().isEmpty(), quillora::test::kDeadlineMs);
        const QString current = b.panel->currentSongId();
        QCOMPARE(b.settings->data.karaokeSongFiles.size(), 4);

        b.panel->setBatchMode(true);
        // In batch mode each row's item widget holds a checkbox; checking rows 0 to 2 selects
        // three of the four songs.
        for (int row : {0, 1, 2})
            songList(b)->itemWidget(songList(b)->item(row))->findChild<QCheckBox*>()->click();
        b.panel->findChild<QPushButton*>(QStringLiteral("songRemoveSelected"))->click();

        // The current song was among those removed, so the selection is cleared instead of moving
        // to the remaining song.
        QCOMPARE(b.panel->findChild<SongTitleLabel*>(QStringLiteral("songSelection"))->fullText(),
                 QStringLiteral("未选择歌曲"));
        QVERIFY(b.panel->currentSongId().isEmpty());
        QCOMPARE(b.panel->library().indexOf(current), -1);
        QCOMPARE(b.panel->library().songs().size(), 1);
        for (const QString& file : std::as_const(files))
            QVERIFY(QFileInfo::exists(file));
        // Removed paths go to karaokeRemovedSongs, and karaokeSongFiles keeps only the fourth song
        // under its canonical path.
        QCOMPARE(b.settings->data.karaokeRemovedSongs.size(), 3);
        QCOMPARE(b.settings->data.karaokeSongFiles, QStringList{QFileInfo(files.at(3)).canonicalFilePath()});
        QCOMPARE(b.fields(QStringLiteral("library.removed")),
                 (QJsonObject{{"stage", "remove_rows"}, {"count", 3}, {"resources_deleted", false}}));
        QCOMPARE(b.status(), QStringLiteral("已从列表移除 3 首歌曲，本地文件保留"));

        // A scan of their folder leaves them out; adding the folder brings them back.
        const QString folder = QFileInfo(files.first()).absolutePath();
        // A library-level folder scan respects the exclusions and adds nothing back.
        b.panel->library().addFolder(folder);
        QTRY_VERIFY_WITH_TIMEOUT(!b.panel->library().isScanning(), quillora::test::kDeadlineMs);
        QCOMPARE(b.panel->library().songs().size(), 1);
        // The panel's addFolder brings all four songs back and empties the exclusion list.
        b.panel->addFolder(folder);
        QTRY_COMPARE_WITH_TIMEOUT(b.panel->library().songs().size(), 4, quillora::test::kDeadlineMs);
        QVERIFY(b.settings->data.karaokeRemovedSongs.isEmpty());
    }

    void aFullExclusionListChangesNothing()
    {
        Bench b;
        // Fills the exclusion list to its limit, so recording one more removal cannot be saved.
        for (int i = 0; i < kMaxRemovedSongs; ++i)
            b.settings->data.karaokeRemovedSongs.append(QStringLiteral("/gone/%1.wav").arg(i));
        b.panel->addSongs({b.songFile(QStringLiteral("a.wav"))});
        const QByteArray before = quillora::test::readAll(b.settings->path());
        // The settings file must already exist, otherwise the byte comparison below would prove
        // nothing.
        QVERIFY(!before.isEmpty());
        b.panel->removeSongs({b.panel->library().songs().first().id});
        QCOMPARE(b.status(), QStringLiteral("移除未完成：无法保存歌单或排除记录已满，请检查数据目录后重试"));
        QCOMPARE(b.fields(QStringLiteral("library.remove_failed")),
                 (QJsonObject{{"stage", "save_settings"}, {"count", 1}}));
        // On failure the settings file is byte-identical, the list is still full and the song is
        // not removed.
        QCOMPARE(quillora::test::readAll(b.settings->path()), before);
        QCOMPARE(b.settings->data.karaokeRemovedSongs.size(), kMaxRemovedSongs);
        QCOMPARE(b.panel->library().songs().size(), 1);
    }

    void deletionResourcesOfSeparatedSongs()
    {
        Bench b;
        const QString first = b.readySong(QStringLiteral("one.wav"));
        const SongEntry one = *b.song(first);
        // Starts true so the assertion proves deletionResources writes the flag.
        bool shared = true;
        // A separated song's resources are its source file followed by the three pair files.
        QCOMPARE(b.panel->deletionResources(one, shared), QStringList{one.path} + pairFiles(one.vocal));
        QVERIFY(!shared);

        // The same content: the same separation folder, whose stems the first song still uses.
        const QString copy = b.project.path(QStringLiteral("songs/copy.wav"));
        // An identical copy maps to the same separation folder; the vocal comparison below
        // confirms this.
        QVERIFY(QFile::copy(one.path, copy));
        b.panel->addSongs({copy});
        const int index = int(b.panel->library().songs().size()) - 1;
        b.panel->selectSong(index);
        const QString second = b.panel->library().songs().at(index).id;
        QTRY_VERIFY_WITH_TIMEOUT(b.song(second)->state == QStringLiteral("就绪"), 20000);
        QCOMPARE(b.song(second)->vocal, one.vocal);
        // Those shared stems are still used by the first song, so the copy's deletion covers only
        // its own source file. The first song stays ready.
        QCOMPARE(b.panel->deletionResources(*b.song(second), shared), QStringList{b.song(second)->path});
        QVERIFY(!shared);
        QCOMPARE(b.song(first)->state, QStringLiteral("就绪"));
    }

    void aFileThatIsAStemElsewhereIsRefused()
    {
        Bench b;
        QVERIFY(b.registerEdit(kEditKey, QStringLiteral("编辑版"), 2));
        const QString stem = b.project.config.taskRoot + QStringLiteral("/edit/exports/") + kEditKey +
                             QStringLiteral("/vocal.wav");
        b.panel->setBatchMode(true);
        b.panel->addSongs({stem});
        Confirmations boxes;
        const QString id = b.panel->library().songs().first().id;
        // The file is an edit's stem, so the delete is refused during validation, before any
        // confirmation box. The status offers list removal instead.
        b.panel->deleteSong(id);
        QCOMPARE(boxes.asked, 0);
        QCOMPARE(b.status(), QStringLiteral("删除未执行：该文件被其他歌曲或编辑素材引用；可以选择从列表中移除"));
        QCOMPARE(b.fields(QStringLiteral("library.delete_failed")),
                 (QJsonObject{{"song_id", id}, {"stage", "validate_resources"}, {"error_code", "RESOURCE_SHARED"}}));
        QVERIFY(QFileInfo::exists(stem));
    }

    void deletingAnExportedEdit_data()
    {
        QTest::addColumn<bool>("otherFile");
        // With otherFile set, an unrelated file in the export folder must keep that folder alive
        // after deletion.
        QTest::newRow("emptied folder goes") << false;
        QTest::newRow("folder with another file stays") << true;
    }

    void deletingAnExportedEdit()
    {
        QFETCH(bool, otherFile);
        Bench b;
        QVERIFY(b.registerEdit(kEditKey, QStringLiteral("编辑版"), 2));
        // The canonical root is used because the confirmation text and the trash both list
        // canonical paths.
        const QString root = QFileInfo(b.project.config.taskRoot).canonicalFilePath();
        const QString folder = root + QStringLiteral("/edit/exports/") + kEditKey;
        if (otherFile)
            QVERIFY(quillora::test::writeFile(folder + QStringLiteral("/notes.txt"), "keep"));
        b.panel->addRegisteredSong(kEditKey);
        QTRY_COMPARE_WITH_TIMEOUT(b.panel->currentSongId(), kEditKey, quillora::test::kDeadlineMs);
        quillora::test::FakeTrash trash;
        Confirmations boxes;
        b.panel->deleteSong(kEditKey);
        QCOMPARE(boxes.asked, 1);
        QCOMPARE(boxes.last.objectName, QStringLiteral("songDeleteConfirm"));
        QCOMPARE(boxes.last.title, QStringLiteral("删除歌曲及本地资源"));
        // Cancel is the default button, so pressing Enter does not delete.
        QCOMPARE(boxes.last.defaultButton, QMessageBox::Cancel);
        const QStringList expected{folder + QStringLiteral("/vocal.wav"), folder + QStringLiteral("/instrumental.wav"),
                                   root + QStringLiteral("/edit/registered/") + kEditKey + QStringLiteral(".json")};
        // The box text lists exactly the files to be trashed, one per line, in the order the trash
        // later receives them.
        QVERIFY(boxes.last.text.contains(expected.join(u'\n')));
        QVERIFY(b.waitFor(QStringLiteral("library.deleted")));
        QCOMPARE(trash.asked(), expected);
        QCOMPARE(b.fields(QStringLiteral("library.deleted")),
                 (QJsonObject{{"song_id", kEditKey}, {"stage", "delete_resources"}, {"deleted_files", 3},
                              {"error_code", ""}}));
        QCOMPARE(b.status(), QStringLiteral("已删除歌曲，3 个本地资源文件已移至回收站"));
        QCOMPARE(QFileInfo::exists(folder), otherFile);
        QCOMPARE(b.panel->library().indexOf(kEditKey), -1);
        // After deletion the edit is no longer registered, as well as no longer listed.
        QVERIFY(!StemsRepository::find(b.project.config.taskRoot, kEditKey));
    }

    void aFileGoneBeforeTheMoveIsSkipped()
    {
        Bench b;
        const QString id = b.readySong(QStringLiteral("one.wav"));
        const QStringList pair = pairFiles(b.song(id)->vocal);
        quillora::test::FakeTrash trash;
        Confirmations boxes;
        b.panel->deleteSong(id);
        QVERIFY(QFile::remove(pair.at(2)));  // before the next poll moves anything
        QVERIFY(b.waitFor(QStringLiteral("library.deleted")));
        // A file that vanished before its move still counts among the three deleted files.
        QCOMPARE(b.fields(QStringLiteral("library.deleted")).value("deleted_files").toInt(), 3);
        QCOMPARE(b.status(), QStringLiteral("已删除歌曲，3 个本地资源文件已移至回收站"));
        // After the pair files are gone, their emptied folder is removed too.
        QVERIFY(!QFileInfo::exists(QFileInfo(pair.first()).absolutePath()));  // emptied pair folder removed
    }

    void aFailedMoveRestoresTheLists()
    {
        Bench b;
        const QString id = b.readySong(QStringLiteral("one.wav"));
        const QString path = b.song(id)->path;
        const QStringList pair = pairFiles(b.song(id)->vocal);
        // A pre-existing exclusion lets the test verify that both settings lists are restored
        // exactly.
        b.settings->data.karaokeRemovedSongs = {QStringLiteral("/old/removed.wav")};
        const QStringList removedBefore = b.settings->data.karaokeRemovedSongs;
        const QStringList filesBefore = b.settings->data.karaokeSongFiles;
        QVERIFY(filesBefore.contains(path));
        // With this trash, the source file is moved and the next move fails, leaving deleted_files
        // at 1.
        quillora::test::FakeTrash trash(2);
        Confirmations boxes;
        b.panel->deleteSong(id);
        QVERIFY(b.waitFor(QStringLiteral("library.delete_failed")));
        QCOMPARE(b.fields(QStringLiteral("library.delete_failed")),
                 (QJsonObject{{"song_id", id}, {"stage", "delete_resources"}, {"deleted_files", 1},
                              {"error_code", "RESOURCE_DELETE_FAILED"}}));
        // The song stays in the list, marked with an incomplete-delete state and a detail message.
        QCOMPARE(b.song(id)->state, QStringLiteral("删除未完成"));
        QCOMPARE(b.song(id)->detail, QStringLiteral("部分本地资源删除失败；请检查文件权限和占用情况。"));
        QVERIFY(!QFileInfo::exists(path));  // the first file went to the trash
        QVERIFY(QFileInfo::exists(pair.at(0)));
        QCOMPARE(b.settings->data.karaokeRemovedSongs, removedBefore);
        QCOMPARE(b.settings->data.karaokeSongFiles, filesBefore);
        QCOMPARE(b.status(),
                 QStringLiteral("删除未完成：已处理 1 个文件，其余可能被占用或无法移至回收站；释放占用后重试"));
        // After the failure the list is enabled again, so the user can retry.
        QVERIFY(songList(b)->isEnabled());
    }

    void deletingThePlayingSongWaitsForTheEngine()
    {
        Bench b;
        b.panel->setOutputDevice(QStringLiteral("speakers"));
        const QString id = b.readySong(QStringLiteral("one.wav"), 4.0);
        const QString path = b.song(id)->path;
        // Holding the output keeps the engine using the song, so the deletion has to wait for
        // release.
        b.output.hold();
        b.panel->play();
        QTRY_VERIFY_WITH_TIMEOUT(b.panel->playing(), 20000);
        quillora::test::FakeTrash trash;
        Confirmations boxes;
        b.panel->deleteSong(id);
        QCOMPARE(b.fields(QStringLiteral("library.delete_requested")),
                 (QJsonObject{{"song_id", id}, {"stage", "release_resources"}, {"files", 4}}));
        QCOMPARE(b.status(), QStringLiteral("正在释放歌曲资源并删除本地文件…"));
        QVERIFY(b.panel->busy());
        // For as long as the engine holds the song, nothing is moved and the source file remains.
        QTest::qWait(300);
        QVERIFY(trash.asked().isEmpty());
        QVERIFY(QFileInfo::exists(path));
        b.panel->removeSongs({id});  // refused while the deletion waits
        QCOMPARE(b.count(QStringLiteral("library.removed")), 0);
        // Resuming lets playback end; the engine then releases the song and the deletion proceeds
        // to the trash.
        b.output.resume();
        QVERIFY(b.waitFor(QStringLiteral("library.deleted")));
        QCOMPARE(trash.asked().size(), 4);
        QVERIFY(!QFileInfo::exists(path));
    }

    void cancellingTheConfirmationDeletesNothing()
    {
        Bench b;
        const QString id = b.readySong(QStringLiteral("one.wav"));
        // Cancel answers the confirmation, so no deletion is requested and the panel does not
        // become busy.
        Confirmations boxes(QMessageBox::Cancel);
        b.panel->deleteSong(id);
        QCOMPARE(boxes.asked, 1);
        QTest::qWait(100);
        QVERIFY(QFileInfo::exists(b.song(id)->path));
        QCOMPARE(b.count(QStringLiteral("library.delete_requested")), 0);
        QVERIFY(!b.panel->busy());
    }

    void referencesThroughDetours()
    {
        Bench b;
        const QString id = b.readySong(QStringLiteral("one.wav"));
        const QString vocal = b.song(id)->vocal;
        // Builds a path that leaves the pair folder through "..", comes back in by name and adds a
        // "." segment. referencesAny must still match it to the stored vocal.
        const QString detour = QFileInfo(vocal).absolutePath() + QStringLiteral("/../") +
                               QFileInfo(vocal).absoluteDir().dirName() + QStringLiteral("/./vocals.wav");
        QVERIFY(b.panel->referencesAny({QStringLiteral("/nothing.wav"), detour}));
        // An empty list and a list of unrelated paths both report no reference.
        QVERIFY(!b.panel->referencesAny({}));
        QVERIFY(!b.panel->referencesAny({QStringLiteral("/nothing.wav")}));
    }

    void theSongMenu()
    {
        Bench b;
        // The panel is shown at a fixed size so that row rectangles and the point below the rows
        // are real.
        b.panel->resize(300, 600);
        b.panel->show();
        b.panel->addSongs({b.songFile(QStringLiteral("a.wav")), b.songFile(QStringLiteral("b.wav")),
                           b.songFile(QStringLiteral("c.wav"))});
        QTRY_VERIFY_WITH_TIMEOUT(songList(b)->currentRow() == 0, quillora::test::kDeadlineMs);
        const QString first = b.panel->currentSongId();

        // A right press neither moves the current row nor plays anything.
        QTest::mousePress(songList(b)->viewport(), Qt::RightButton, {}, rowPoint(b, 1));
        QCOMPARE(songList(b)->currentRow(), 0);
        QCOMPARE(b.panel->currentSongId(), first);

        // y 590 lies below the three rows in a 600-pixel panel, where no item is hit, so no menu
        // is created.
        emit songList(b)->customContextMenuRequested(QPoint(10, 590));  // below the rows
        QVERIFY(!songList(b)->findChild<SongContextMenu*>());

        emit songList(b)->customContextMenuRequested(rowPoint(b, 1));
        QPointer<SongContextMenu> menu = songList(b)->findChild<SongContextMenu*>();
        QVERIFY(menu);
        QCOMPARE(menu->objectName(), QStringLiteral("songContextMenu"));
        QVERIFY(QTest::qWaitForWindowExposed(menu));
        // The menu does not highlight an action on a key press right away; only after a delay does
        // the first action, songRemove, become active.
        QTest::keyClick(menu, Qt::Key_Down);
        QVERIFY(!menu->activeAction());  // not before the delay
        QTRY_VERIFY_WITH_TIMEOUT(menu->activeAction(), quillora::test::kDeadlineMs);
        QCOMPARE(menu->activeAction()->objectName(), QStringLiteral("songRemove"));
        QTest::keyClick(menu, Qt::Key_Escape);
        // Escape does not close the menu at once; the QPointer becomes null only once the menu has
        // been deleted later.
        QVERIFY(menu->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(!menu, quillora::test::kDeadlineMs);

        // In batch mode the menu's removal takes its own song alone.
        b.panel->setBatchMode(true);
        // Even with all three rows checked, the menu's remove action takes only the right-clicked
        // song.
        for (int row : {0, 1, 2})
            songList(b)->itemWidget(songList(b)->item(row))->findChild<QCheckBox*>()->click();
        const QString second = b.panel->library().songs().at(1).id;
        emit songList(b)->customContextMenuRequested(rowPoint(b, 1));
        menu = songList(b)->findChild<SongContextMenu*>();
        QVERIFY(menu);
        menu->findChild<QAction*>(QStringLiteral("songRemove"))->trigger();
        QCOMPARE(b.panel->library().songs().size(), 2);
        QCOMPARE(b.panel->library().indexOf(second), -1);
        QCOMPARE(b.fields(QStringLiteral("library.removed")).value("count").toInt(), 1);
        // Hides the menu, which this test otherwise leaves open.
        menu->hide();
    }

    void openingTheSongFolder()
    {
        Bench b;
        b.panel->setBatchMode(true);
        const QString kept = b.songFile(QStringLiteral("kept/a.wav"));
        const QString gone = b.songFile(QStringLiteral("gone/b.wav"));
        b.panel->addSongs({kept, gone});
        quillora::test::FakePathOpener opener;
        b.panel->resize(300, 600);
        b.panel->show();
        emit songList(b)->customContextMenuRequested(rowPoint(b, 0));
        songList(b)->findChild<SongContextMenu*>()->findChild<QAction*>(QStringLiteral("songOpenLocation"))->trigger();
        // The opener receives the canonical folder of the song's file, not the file itself.
        QCOMPARE(opener.opened(), QStringList{QFileInfo(kept).canonicalPath()});
        QCOMPARE(b.fields(QStringLiteral("library.location_opened")).value("success").toBool(), true);

        // Deleting the second song's folder makes the next open fail.
        QVERIFY(QDir(QFileInfo(gone).absolutePath()).removeRecursively());
        emit songList(b)->customContextMenuRequested(rowPoint(b, 1));
        // The first menu may still be a child of the list, so the newest menu is the last one
        // found.
        const QList<SongContextMenu*> menus = songList(b)->findChildren<SongContextMenu*>();
        menus.last()->findChild<QAction*>(QStringLiteral("songOpenLocation"))->trigger();
        QCOMPARE(b.status(), QStringLiteral("打开位置失败：文件夹不存在或系统无法打开，请检查本地资源"));
        QCOMPARE(b.all(QStringLiteral("library.location_opened")).last().value("success").toBool(), false);
        // A failed open never reaches the opener and records success false.
        QCOMPARE(opener.opened().size(), 1);
    }

private:
    // Created in init and reset in cleanup, so its folders last exactly one test.
    std::unique_ptr<quillora::test::ScopedUserFolders> m_home;
};

QTEST_MAIN(TestAudioPanelRemoval)
#include "tst_audio_panel_removal.moc"
