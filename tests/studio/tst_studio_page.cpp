#include "core/user_settings.h"
#include "studio/conversion_page.h"
#include "studio/studio_page.h"
#include "studio_fixture.h"

#include <QDialog>
#include <QJsonArray>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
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

    // A finished cover travels out through the page and the answer back in.
    void coverHandOff()
    {
        quillora::test::StudioProject project;
        quillora::test::writeJson(project.config.projectRoot + QStringLiteral("/requirements/studio-separators.json"),
                                  QJsonObject{{QStringLiteral("models"),
                                               QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("s")}}}}});
        quillora::test::writeJson(project.config.taskRoot + QStringLiteral("/studio/models/m/complete.json"),
                                  QJsonObject{{QStringLiteral("reload_verified"), true}});
        StudioPage page(project.config, *project.settings);
        auto* conversion = page.findChild<ConversionPage*>();
        QVERIFY(conversion);
        QVERIFY(page.findChild<QWidget*>(QStringLiteral("conversionMethods"))->isAncestorOf(conversion));
        quillora::test::EventLog events(&page);
        conversion->setSong(project.path(QStringLiteral("song.wav")));
        conversion->findChild<QPushButton*>(QStringLiteral("startConversion"))->click();
        conversion->findChild<QPushButton*>(QStringLiteral("confirmConversionExport"))->click();
        QVERIFY(events.wait(QStringLiteral("conversion.finished")));

        QSignalSpy requested(&page, &StudioPage::coverImportRequested);
        conversion->findChild<QPushButton*>(QStringLiteral("importConversionCover"))->click();
        QCOMPARE(requested.size(), 1);
        page.setCoverImportResult(requested.first().first().toString(), true);
        QCOMPARE(conversion->findChild<QLabel*>(QStringLiteral("conversionStatus"))->text(),
                 QStringLiteral("完整翻唱已加入或已存在于伴唱歌曲列表，可到伴唱工作台查看。"));
        QVERIFY(events.wait(QStringLiteral("conversion.library_import_finished")));
    }

private:
    QTemporaryDir m_dir;
    std::unique_ptr<UserSettings> m_settings;
};

QTEST_MAIN(TestStudioPage)
#include "tst_studio_page.moc"
