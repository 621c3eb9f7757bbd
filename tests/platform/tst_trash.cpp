/*
 * Tests moveToTrash with HOME pointed at a fresh folder, so the trash is HOME/.local/share/Trash
 * with files and info inside. A trashed file must land in files with a matching .trashinfo, and
 * the out-parameter gets its new path. Nothing may be written to the working folder. When the
 * trash cannot be made, the call fails and leaves the file and out-parameter untouched. Missing
 * files and an empty path are refused, a symbolic link is trashed in place of its target, and
 * FakeTrash makes a chosen call fail while recording every asked path.
 */
#include "platform/trash.h"
#include "support/fake_trash.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

using quillora::platform::moveToTrash;

namespace {

bool touch(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write("x") == 1;
}

// HOME in a fresh folder without ~/.local/share, and the working folder
// elsewhere, for the life of the object.
struct FreshHome {
    QTemporaryDir home;
    QTemporaryDir work;
    // These initialisers read the environment before the constructor body changes it.
    QByteArray oldHome = qgetenv("HOME");
    QByteArray oldData = qgetenv("XDG_DATA_HOME");
    QString oldCwd = QDir::currentPath();

    FreshHome()
    {
        qputenv("HOME", QFile::encodeName(home.path()));
        // Unset so the trash location follows HOME and not an inherited XDG_DATA_HOME.
        qunsetenv("XDG_DATA_HOME");
        // The working folder moves to work so any stray relative write shows up there.
        QDir::setCurrent(work.path());
    }
    ~FreshHome()
    {
        // Runs before the QTemporaryDir members are removed, so the process leaves work before it
        // is deleted.
        QDir::setCurrent(oldCwd);
        qputenv("HOME", oldHome);
        qputenv("XDG_DATA_HOME", oldData);
    }
    QString trash() const { return home.path() + QStringLiteral("/.local/share/Trash"); }
};

}  // namespace

class TestTrash : public QObject {
    Q_OBJECT

private slots:
    void landsInTheHomeTrashWithoutDataFolder()
    {
        FreshHome fresh;
        QVERIFY(!QFileInfo::exists(fresh.home.path() + QStringLiteral("/.local/share")));
        QTemporaryDir songs;
        const QString file = songs.filePath(QStringLiteral("vocals.wav"));
        QVERIFY(touch(file));

        QString trashed;
        QVERIFY(moveToTrash(file, &trashed));
        QVERIFY(!QFileInfo::exists(file));
        QCOMPARE(trashed, fresh.trash() + QStringLiteral("/files/vocals.wav"));
        QVERIFY(QFileInfo(trashed).isFile());
        QVERIFY(QFileInfo(fresh.trash() + QStringLiteral("/info/vocals.wav.trashinfo")).isFile());
        // work stays empty: nothing was created relative to the working folder.
        QVERIFY(QDir(fresh.work.path()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    }

    void nothingOutsideTheTrashCountsAsMoved()
    {
        FreshHome fresh;
        // The data folder is a file: no trash can be made there.
        QVERIFY(QDir().mkpath(fresh.home.path() + QStringLiteral("/.local")));
        // A file named share blocks creating the data folder and with it the trash.
        QVERIFY(touch(fresh.home.path() + QStringLiteral("/.local/share")));
        QTemporaryDir songs;
        const QString file = songs.filePath(QStringLiteral("a.wav"));
        QVERIFY(touch(file));
        QString trashed = QStringLiteral("untouched");
        QVERIFY(!moveToTrash(file, &trashed));
        QCOMPARE(trashed, QStringLiteral("untouched"));
        QVERIFY(QFileInfo(file).isFile());
        // Failure must not fall back to a files folder under the working folder.
        QVERIFY(!QFileInfo::exists(fresh.work.path() + QStringLiteral("/files")));
    }

    void missingFilesAndSymlinks()
    {
        FreshHome fresh;
        QTemporaryDir songs;
        QVERIFY(!moveToTrash(songs.filePath(QStringLiteral("missing.wav"))));
        QVERIFY(!moveToTrash(QString()));

        const QString target = songs.filePath(QStringLiteral("target.wav"));
        const QString link = songs.filePath(QStringLiteral("link.wav"));
        QVERIFY(touch(target));
        QVERIFY(QFile::link(target, link));
        QVERIFY(moveToTrash(link));
        // The link itself is gone from its folder while its target is untouched.
        QVERIFY(!QFileInfo(link).isSymLink());
        QVERIFY(QFileInfo(target).isFile());
    }

    void fakeFailsAtTheChosenCall()
    {
        FreshHome fresh;
        QTemporaryDir songs;
        const QStringList files{songs.filePath(QStringLiteral("1.wav")), songs.filePath(QStringLiteral("2.wav")),
                                songs.filePath(QStringLiteral("3.wav"))};
        for (const QString& file : files)
            QVERIFY(touch(file));
        // FakeTrash(2) fails the second call only; the third call succeeds again.
        quillora::test::FakeTrash fake(2);
        QVERIFY(moveToTrash(files.at(0)));
        QVERIFY(!moveToTrash(files.at(1)));
        QVERIFY(QFileInfo(files.at(1)).isFile());
        QVERIFY(moveToTrash(files.at(2)));
        // asked holds all three paths, including the one that failed.
        QCOMPARE(fake.asked(), files);
    }
};

QTEST_GUILESS_MAIN(TestTrash)
#include "tst_trash.moc"
