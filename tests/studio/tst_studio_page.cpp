#include "core/user_settings.h"
#include "studio/studio_page.h"

#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>

using namespace quillora::desktop;

class TestStudioPage : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        QVERIFY(m_dir.isValid());
        m_settings = std::make_unique<UserSettings>(m_dir.filePath(QStringLiteral("settings.json")));
    }

    void tabsAreFoundByName()
    {
        StudioPage page(RuntimeConfig{}, *m_settings);
        auto* tabs = page.findChild<QTabWidget*>(QStringLiteral("studioTabs"));
        QVERIFY(tabs);
        QCOMPARE(tabs->count(), 3);
        QCOMPARE(tabs->tabText(0), QStringLiteral("人声训练"));
        QCOMPARE(tabs->tabText(1), QStringLiteral("人声转换"));
        QCOMPARE(tabs->tabText(2), QStringLiteral("歌曲混音"));
        QCOMPARE(tabs->currentIndex(), 0);
        page.resize(900, 600);
        page.show();
        QVERIFY(!page.grab().isNull());
    }

    void idleWithoutEditor()
    {
        StudioPage page(RuntimeConfig{}, *m_settings);
        QVERIFY(!page.busy());
        QVERIFY(!page.downloading());
        QVERIFY(page.updateBlockers().isEmpty());
        QVERIFY(page.saveForUpdate());
        page.setUpdatePreparing(true);
        page.setUpdatePreparing(false);
        page.setExternalResourceCheck([](const QList<QString>&) { return true; });
        page.stopEditorPreview();
        page.stopForClose();
        QVERIFY(!page.busy());
    }

    void handingOverFilesShowsTraining_data()
    {
        QTest::addColumn<bool>("folder");
        QTest::newRow("files") << false;
        QTest::newRow("folder") << true;
    }

    void handingOverFilesShowsTraining()
    {
        QFETCH(bool, folder);
        StudioPage page(RuntimeConfig{}, *m_settings);
        auto* tabs = page.findChild<QTabWidget*>(QStringLiteral("studioTabs"));
        tabs->setCurrentIndex(2);
        if (folder)
            page.importMaterialsFrom(m_dir.path());
        else
            page.setFiles({m_dir.filePath(QStringLiteral("take.wav"))});
        QCOMPARE(tabs->currentIndex(), 0);
    }

private:
    QTemporaryDir m_dir;
    std::unique_ptr<UserSettings> m_settings;
};

QTEST_MAIN(TestStudioPage)
#include "tst_studio_page.moc"
