/*
 * Tests the context menu that a stems song list opens on a row: which rows it opens on, its
 * actions and their order, and what each action does to the pair folders under a temporary data
 * root. Each test builds a Page holding a shown list whose items carry a pair key in Qt::UserRole,
 * and whose callbacks record the modifiable check, release checks, refreshes, messages and action
 * reports. Tests then trigger actions by object name and check the files, StemsRepository and the
 * recorded calls. Scoped message box handlers, a fake trash and a fake path opener let the tests
 * drive confirmations, failures and opened paths, and count them.
 */
#include "core/message_box.h"
#include "library/stems_repository.h"
#include "library/stems_song_menu.h"

#include "support/deadline.h"
#include "support/fake_path_opener.h"
#include "support/fake_trash.h"
#include "support/fixture_files.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFocusEvent>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace quillora::desktop;
using quillora::test::writeFile;

namespace {

// Two distinct 16-character pair keys. completeJson builds each song's source name from its key's
// first letter, so kKeyA's song ends in "a".
const QString kKeyA = QStringLiteral("aaaaaaaaaaaaaaaa");
const QString kKeyB = QStringLiteral("bbbbbbbbbbbbbbbb");

// Builds the compact complete.json for a finished pair whose artifacts list exactly the two WAV
// files that addPair writes. For kKeyA the source name is the fixed prefix plus "a", and the
// delete confirmation quotes it.
QByteArray completeJson(const QString& key)
{
    const QJsonObject object{
        {"schema", 1},
        {"artifacts", QJsonArray{QJsonObject{{"file", "vocals.wav"}}, QJsonObject{{"file", "instrumental.wav"}}}},
        {"cache_key", key},
        {"source_name", "歌曲 " + key.left(1)},
        {"frames", 441000},
        {"rate", 44100}};
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// One call to the report callback: the action that ran, the pair key it ran on, and whether it
// succeeded.
struct Report {
    QString action;
    QString key;
    bool success;
};

// A data root with separated pairs, a page with a list of them and the
// callbacks recording what the menu asks.
struct Page {
    QTemporaryDir dir;
    QWidget page;
    StemsSongListWidget* list = nullptr;
    // Returned by the modifiable callback and read on each call, so a test can flip it between
    // opening the menu and triggering an action.
    bool modifiable = true;
    // Returned by the release check; when false, deletion is refused as still in use.
    bool releasable = true;
    int refreshes = 0;
    QStringList messages;
    QList<Report> reports;
    // Each path list the menu passed to the release check, in call order.
    QList<QStringList> releaseAsked;

    // The page and list are shown at 400x300 so that visualItemRect gives real row geometry for
    // placing menus and mouse clicks.
    Page()
    {
        list = new StemsSongListWidget(&page);
        page.resize(400, 300);
        list->resize(400, 300);
        page.show();
    }

    QString root() const { return dir.path(); }
    QString pair(const QString& key) const { return root() + QStringLiteral("/separation/pairs/") + key; }

    // Writes complete.json and two four-byte WAV placeholders into the pair folder, then adds a
    // list item whose text and UserRole data are the key. If any write fails it returns false
    // before adding the item, so the list is left unchanged.
    bool addPair(const QString& key)
    {
        const QString folder = pair(key);
        if (!writeFile(folder + QStringLiteral("/complete.json"), completeJson(key)) ||
            !writeFile(folder + QStringLiteral("/vocals.wav"), "RIFF") ||
            !writeFile(folder + QStringLiteral("/instrumental.wav"), "RIFF"))
            return false;
        auto* item = new QListWidgetItem(key, list);
        item->setData(Qt::UserRole, key);
        return true;
    }

    // Supplies the menu's five callbacks in order: modifiable check, release check, refresh,
    // message and report. Each one records into this Page through the captured this pointer.
    StemsSongMenuCallbacks callbacks()
    {
        return {[this] { return modifiable; },
                [this](const QStringList& paths) {
                    releaseAsked.append(paths);
                    return releasable;
                },
                [this] { ++refreshes; },
                [this](const QString& message) { messages.append(message); },
                [this](const QString& action, const QString& key, bool success) {
                    reports.append({action, key, success});
                }};
    }

    // The centre of a row's visual rect in list coordinates, used both as the menu position and as
    // the mouse point.
    QPoint rowPoint(int row) const { return list->visualItemRect(list->item(row)).center(); }

    // Opens the menu at the centre of the given row with fresh callbacks. The result is null when
    // the menu refuses to open.
    StemsSongContextMenu* open(int row = 0) { return showStemsSongMenu(list, rowPoint(row), root(), &page, callbacks()); }

    static QAction* action(QMenu* menu, const char* name)
    {
        return menu->findChild<QAction*>(QString::fromLatin1(name));
    }
};

}  // namespace

class TestStemsSongMenu : public QObject {
    Q_OBJECT

private slots:
    void opensOnlyOnAListedSong()
    {
        Page p;
        QVERIFY(p.addPair(kKeyA));
        QVERIFY(p.addPair(kKeyB));
        // A point near the bottom of the 300-pixel list, away from both items, opens nothing.
        QVERIFY(!showStemsSongMenu(p.list, QPoint(200, 290), p.root(), &p.page, p.callbacks()));
        QVERIFY(StemsRepository::hide(p.root(), kKeyB));  // by another page since the last refresh
        // Row 1 is still in the widget, but its key is now hidden in the repository, so opening
        // the menu on that row is refused.
        QVERIFY(!p.open(1));

        QPointer<StemsSongContextMenu> menu = p.open(0);
        QVERIFY(menu);
        QCOMPARE(menu->objectName(), QStringLiteral("stemsSongContextMenu"));
        QCOMPARE(menu->parent(), p.list);
        QStringList texts;
        // Separators are recorded as "|", so the comparison also fixes their position: the two
        // modifying actions, then a separator, then open location.
        for (QAction* a : menu->actions())
            texts.append(a->isSeparator() ? QStringLiteral("|") : a->text());
        QCOMPARE(texts, (QStringList{QStringLiteral("从歌曲列表中移除"), QStringLiteral("删除独占的本地分轨资源…"),
                                     QStringLiteral("|"), QStringLiteral("打开文件所在位置")}));
        menu->hide();
        // Hiding the menu leads to its deletion, which shows up as the QPointer turning null.
        QTRY_VERIFY_WITH_TIMEOUT(!menu, quillora::test::kDeadlineMs);
    }

    void removeHidesTheSong()
    {
        Page p;
        QVERIFY(p.addPair(kKeyA));
        QMenu* menu = p.open();
        // Remove only hides the pair: the repository no longer finds it, but vocals.wav stays on
        // disk. One refresh, one message and one successful "remove" report follow.
        Page::action(menu, "stemsSongRemove")->trigger();
        QVERIFY(StemsRepository::find(p.root(), kKeyA) == std::nullopt);
        QVERIFY(QFileInfo(p.pair(kKeyA) + QStringLiteral("/vocals.wav")).isFile());
        QCOMPARE(p.refreshes, 1);
        QCOMPARE(p.messages, QStringList{QStringLiteral("已从已分离歌曲列表移除；本地音频保留，可重新导入恢复")});
        QCOMPARE(p.reports.size(), 1);
        QCOMPARE(p.reports.at(0).action, QStringLiteral("remove"));
        QVERIFY(p.reports.at(0).success);
    }

    void unmodifiablePagesGetDisabledNoOps()
    {
        Page p;
        QVERIFY(p.addPair(kKeyA));
        p.modifiable = false;
        QMenu* menu = p.open();
        QAction* remove = Page::action(menu, "stemsSongRemove");
        QAction* erase = Page::action(menu, "stemsSongDelete");
        // When the page is not modifiable at open time, remove and delete are disabled, while open
        // location, which changes no data, stays enabled.
        QVERIFY(!remove->isEnabled());
        QVERIFY(!erase->isEnabled());
        QVERIFY(Page::action(menu, "stemsSongOpenLocation")->isEnabled());

        // Turned false after the menu opened with the actions enabled.
        p.modifiable = true;
        QMenu* second = p.open();
        // The check is repeated when an action fires. This menu opened with both actions enabled,
        // but with modifiable now false, triggering them changes nothing and records nothing.
        p.modifiable = false;
        Page::action(second, "stemsSongRemove")->trigger();
        Page::action(second, "stemsSongDelete")->trigger();
        QVERIFY(StemsRepository::find(p.root(), kKeyA));
        QVERIFY(p.reports.isEmpty());
        QVERIFY(p.messages.isEmpty());
    }

    void cancellingTheConfirmationReportsNothing()
    {
        Page p;
        QVERIFY(p.addPair(kKeyA));
        MessageBoxRequest asked;
        ScopedMessageBoxHandler answer([&asked](const MessageBoxRequest& request) {
            asked = request;
            return QMessageBox::Cancel;
        });
        // A Cancel answer stops deletion before anything is hidden or reported. The request uses
        // Cancel as both the default and the escape button, and plain text that lists the owned
        // files, starting with the pair's vocals.wav.
        Page::action(p.open(), "stemsSongDelete")->trigger();
        QCOMPARE(asked.objectName, QStringLiteral("stemsSongDeleteConfirm"));
        QCOMPARE(asked.title, QStringLiteral("删除本地分轨资源"));
        QCOMPARE(asked.defaultButton, QMessageBox::Cancel);
        QCOMPARE(asked.escapeButton, QMessageBox::Cancel);
        QVERIFY(asked.plainText);
        // The song name in the text comes from complete.json: the fixed prefix plus the key's
        // first letter, which is "a" for kKeyA.
        QVERIFY(asked.text.startsWith(QStringLiteral("将从已分离歌曲列表移除《歌曲 a》，并把以下独占的本地资源移至回收站：\n\n") +
                                      p.pair(kKeyA) + QStringLiteral("/vocals.wav\n")));
        QVERIFY(asked.text.endsWith(QStringLiteral("\n\n原歌曲文件和外部导入的 WAV 不会删除。是否继续？")));
        QVERIFY(p.reports.isEmpty());
        QVERIFY(p.messages.isEmpty());
        QVERIFY(StemsRepository::find(p.root(), kKeyA));
    }

    void deletionMovesOwnedFilesAndTheEmptyFolder()
    {
        Page p;
        QVERIFY(p.addPair(kKeyA));
        quillora::test::FakeTrash trash;
        ScopedMessageBoxHandler answer([](const MessageBoxRequest&) { return QMessageBox::Yes; });
        Page::action(p.open(), "stemsSongDelete")->trigger();
        // All three files addPair wrote (complete.json and the two WAVs) are sent to the fake
        // trash, and the emptied pair folder is removed as well.
        QCOMPARE(trash.asked().size(), 3);
        QVERIFY(!QFileInfo::exists(p.pair(kKeyA)));
        QCOMPARE(p.messages, QStringList{QStringLiteral("已移除歌曲，3 个独占资源已移至回收站")});
        QCOMPARE(p.reports.last().action, QStringLiteral("delete_resources"));
        QVERIFY(p.reports.last().success);
        QCOMPARE(p.refreshes, 1);
        QCOMPARE(p.releaseAsked.size(), 2);  // before and after the confirmation
    }

    void aFolderWithOtherFilesStays()
    {
        Page p;
        QVERIFY(p.addPair(kKeyA));
        // A file that the pair never lists keeps the folder in place: the owned files are trashed,
        // but the folder stays because it is not empty.
        QVERIFY(writeFile(p.pair(kKeyA) + QStringLiteral("/.notes"), "x"));
        quillora::test::FakeTrash trash;
        ScopedMessageBoxHandler answer([](const MessageBoxRequest&) { return QMessageBox::Yes; });
        Page::action(p.open(), "stemsSongDelete")->trigger();
        QVERIFY(QFileInfo(p.pair(kKeyA) + QStringLiteral("/.notes")).isFile());
        QVERIFY(!QFileInfo::exists(p.pair(kKeyA) + QStringLiteral("/vocals.wav")));
    }

    void aFailureOnTheSecondFileLeavesTheSongHidden()
    {
        Page p;
        QVERIFY(p.addPair(kKeyA));
        // The fake trash is told to fail on its second request. Deletion stops after one of three
        // files has moved, the song stays hidden, instrumental.wav remains, and the report is a
        // failure.
        quillora::test::FakeTrash trash(2);
        ScopedMessageBoxHandler answer([](const MessageBoxRequest&) { return QMessageBox::Yes; });
        Page::action(p.open(), "stemsSongDelete")->trigger();
        QCOMPARE(trash.asked().size(), 2);
        QCOMPARE(p.messages,
                 QStringList{QStringLiteral(
                     "删除未完成：1/3 个资源已移至回收站；剩余资源可能被占用，列表已隐藏，请在缓存目录检查")});
        QVERIFY(!StemsRepository::find(p.root(), kKeyA));
        QVERIFY(QFileInfo(p.pair(kKeyA) + QStringLiteral("/instrumental.wav")).isFile());
        QVERIFY(!p.reports.last().success);
    }

    // Three refusals, each expecting its own message and one failed validate_resources report: an
    // imported pair that points at external WAVs, a pair the release check declines, and a pair
    // whose complete.json vanishes while the confirmation is open.
    void refusals_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<QString>("message");
        QTest::newRow("imported") << "imported"
                                  << QStringLiteral("删除未执行：该分轨引用外部 WAV，无法确认独占；可从列表移除，原文件保留");
        QTest::newRow("in use") << "in use"
                                << QStringLiteral("删除未执行：资源仍被伴唱歌单或另一歌曲页面引用；可从列表移除");
        QTest::newRow("changed") << "changed"
                                 << QStringLiteral("删除未执行：确认期间歌曲资源或引用发生变化，请重新核对");
    }

    void refusals()
    {
        QFETCH(QString, situation);
        QFETCH(QString, message);
        Page p;
        QString key = kKeyA;
        if (situation == QLatin1String("imported")) {
            // The imported case uses a third key whose stems live under outside/ rather than in a
            // pair folder, so the menu cannot show that the files are owned.
            key = QStringLiteral("cccccccccccccccc");
            QVERIFY(writeFile(p.root() + QStringLiteral("/outside/v.wav"), "RIFF"));
            QVERIFY(writeFile(p.root() + QStringLiteral("/outside/i.wav"), "RIFF"));
            QString error;
            QVERIFY(StemsRepository::registerImported(
                p.root(),
                {key, QStringLiteral("外部"), p.root() + QStringLiteral("/outside/v.wav"),
                 p.root() + QStringLiteral("/outside/i.wav"), 100, 100, 44100},
                &error));
            auto* item = new QListWidgetItem(key, p.list);
            item->setData(Qt::UserRole, key);
        } else {
            QVERIFY(p.addPair(kKeyA));
        }
        // Only the "in use" case makes the release check decline.
        p.releasable = situation != QLatin1String("in use");
        quillora::test::FakeTrash trash;
        // Counts confirmations. Only the changed case reaches the dialog; the imported and in-use
        // cases are refused before anything is asked.
        int asked = 0;
        ScopedMessageBoxHandler answer([&](const MessageBoxRequest&) {
            ++asked;
            // Removing complete.json from inside the dialog handler changes the pair between the
            // check before confirmation and the one after it.
            if (situation == QLatin1String("changed"))
                QFile::remove(p.pair(kKeyA) + QStringLiteral("/complete.json"));
            return QMessageBox::Yes;
        });
        Page::action(p.open(), "stemsSongDelete")->trigger();
        QCOMPARE(p.messages, QStringList{message});
        QCOMPARE(p.reports.size(), 1);
        QCOMPARE(p.reports.at(0).action, QStringLiteral("validate_resources"));
        QCOMPARE(p.reports.at(0).key, key);
        QVERIFY(!p.reports.at(0).success);
        QCOMPARE(asked, situation == QLatin1String("changed") ? 1 : 0);
        QVERIFY(trash.asked().isEmpty());
    }

    void openLocation()
    {
        Page p;
        QVERIFY(p.addPair(kKeyA));
        quillora::test::FakePathOpener opener;
        Page::action(p.open(), "stemsSongOpenLocation")->trigger();
        // Open location opens the pair folder itself, not a file inside it.
        QCOMPARE(opener.opened(), QStringList{p.pair(kKeyA)});
        QVERIFY(p.reports.last().success);

        // With the fake opener set to fail, the action shows the fixed failure message and reports
        // open_location as failed.
        opener.setSucceed(false);
        Page::action(p.open(), "stemsSongOpenLocation")->trigger();
        QCOMPARE(p.messages.last(), QStringLiteral("打开位置失败：文件夹不存在或系统无法打开，请检查本地资源"));
        QCOMPARE(p.reports.last().action, QStringLiteral("open_location"));
        QVERIFY(!p.reports.last().success);
    }

    void keysActALittleLater()
    {
        Page p;
        QVERIFY(p.addPair(kKeyA));
        QPointer<StemsSongContextMenu> menu = p.open();
        QVERIFY(QTest::qWaitForWindowExposed(menu));
        QVERIFY(!menu->activeAction());
        // Key presses made right after the menu appears are ignored for a short delay; after that,
        // Down selects the first action.
        QTest::keyClick(menu, Qt::Key_Down);
        QVERIFY(!menu->activeAction());  // not before the delay
        QTRY_VERIFY_WITH_TIMEOUT(menu->activeAction(), quillora::test::kDeadlineMs);
        QCOMPARE(menu->activeAction()->text(), QStringLiteral("从歌曲列表中移除"));
        // Escape does not close the menu at once, but the menu later goes away and is deleted, and
        // nothing is reported.
        QTest::keyClick(menu, Qt::Key_Escape);
        QVERIFY(menu && menu->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(!menu, quillora::test::kDeadlineMs);
        QVERIFY(p.reports.isEmpty());
    }

    void rightPressAndFocusLeaveTheCurrentRow()
    {
        Page p;
        QVERIFY(p.addPair(kKeyA));
        QVERIFY(p.addPair(kKeyB));
        QSignalSpy current(p.list, &QListWidget::currentRowChanged);
        // A right press on row 1 and then a tab focus-in both leave the list with no current row
        // and emit no currentRowChanged; only the later left click makes row 1 current.
        QTest::mousePress(p.list->viewport(), Qt::RightButton, {}, p.rowPoint(1));
        QCOMPARE(p.list->currentRow(), -1);
        QFocusEvent focus(QEvent::FocusIn, Qt::TabFocusReason);
        QApplication::sendEvent(p.list, &focus);
        QCOMPARE(p.list->currentRow(), -1);
        QCOMPARE(current.count(), 0);
        QTest::mouseClick(p.list->viewport(), Qt::LeftButton, {}, p.rowPoint(1));
        QCOMPARE(p.list->currentRow(), 1);
    }
};

QTEST_MAIN(TestStemsSongMenu)
#include "tst_stems_song_menu.moc"
