/*
 * Drives the desktop settings page through its widgets and signals as a Qt Test suite. Each test
 * gets fresh scoped user folders and a UserSettings file in init. makePage then builds the page,
 * installs fake device lists and attaches spies to its event, storage and theme signals. Tests act
 * on children found by object name, then check the spies, the saved JSON, label texts and the URLs
 * caught by the file-URL handler. Data-driven tests pair a _data function with rows read through
 * QFETCH, and cleanup tears down in reverse order.
 */
#include "core/runtime_config.h"
#include "core/user_settings.h"
#include "shell/device_selection.h"
#include "services/support_report_panel.h"
#include "shell/settings_page.h"
#include "tasks/component_catalog.h"
#include "tasks/component_panel.h"
#include "platform/names.h"
#include "support/fixture_files.h"
#include "support/recorded_events.h"
#include "support/scoped_user_folders.h"
#include "uikit/data_folders.h"
#include "uikit/theme.h"
#include "uikit/ui_icons.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFrame>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QVBoxLayout>

#include <memory>
#include <vector>

namespace theme = quillora::desktop::theme;
namespace ui = quillora::desktop::ui;
using quillora::audio::OutputDevice;
using quillora::desktop::ComponentPanel;
using quillora::desktop::DeviceSelection;
using quillora::desktop::RuntimeConfig;
using quillora::desktop::SettingsPage;
using quillora::desktop::SupportReportPanel;
using quillora::desktop::UserSettings;
using quillora::test::eventFields;
using quillora::test::eventNames;
using quillora::test::paddedJson;
using quillora::test::readJson;
using quillora::test::writeFile;

namespace {

// Two fake capture devices as id/name pairs; the second id, "default", is the one
// showRefreshesDevices saves beforehand so the page can match it after listing.
std::vector<OutputDevice> fakeInputs()
{
    return {{L"hw:CARD=USB,DEV=0", L"USB 麦克风"}, {L"default", L"默认麦克风"}};
}

// Two fake playback devices; showRefreshesDevices picks index 1 to check that "hdmi:CARD=PCH"
// becomes the current output id.
std::vector<OutputDevice> fakeOutputs()
{
    return {{L"front:CARD=PCH", L"耳机"}, {L"hdmi:CARD=PCH", L"显示器"}};
}

// The text shown by a label, button or check box.
QString shownText(const QWidget* widget)
{
    if (const auto* label = qobject_cast<const QLabel*>(widget))
        return label->text();
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget))
        return button->text();
    // Any other widget type yields an empty string, so a comparison against expected text fails
    // instead of crashing.
    return QString();
}

}  // namespace

// Holds one page per test; every member below is rebuilt in init or makePage and dropped in
// cleanup.
class TestSettingsPage : public QObject {
    Q_OBJECT

    std::unique_ptr<quillora::test::ScopedUserFolders> m_folders;
    // Application data folder of the scoped folders; settings.json, storage-state.json,
    // storage-migration.json, datadir.json and the logs folder are written under it.
    QString m_appData;
    std::unique_ptr<UserSettings> m_settings;
    std::unique_ptr<SettingsPage> m_page;
    std::unique_ptr<QSignalSpy> m_events;
    std::unique_ptr<QSignalSpy> m_storage;
    std::unique_ptr<QSignalSpy> m_themes;
    // URLs that QDesktopServices handed to recordOpen instead of to a real application; cleared in
    // init.
    QList<QUrl> m_opened;

    // The enumerators are swapped in right after construction and before any show, so the refresh
    // that showing triggers sees only the fake lists. The spies attach after construction, so
    // anything emitted while building is not recorded; constructionEmitsNothing checks the
    // settings file and fields instead.
    SettingsPage* makePage()
    {
        m_page = std::make_unique<SettingsPage>(*m_settings);
        auto* devices = m_page->findChild<DeviceSelection*>(QStringLiteral("deviceSelection"));
        devices->setEnumerators({&fakeInputs, &fakeOutputs});
        m_events = std::make_unique<QSignalSpy>(m_page.get(), &SettingsPage::eventRecorded);
        m_storage = std::make_unique<QSignalSpy>(m_page.get(), &SettingsPage::storageRequested);
        m_themes = std::make_unique<QSignalSpy>(m_page.get(), &SettingsPage::themeChanged);
        return m_page.get();
    }

    // Recursive lookup by object name; gives nullptr when nothing matches, which the QVERIFY
    // checks rely on.
    template <class T = QWidget>
    T* child(const QString& name) const
    {
        return m_page->findChild<T*>(name);
    }

    // Matches the accessible name as well as the text because the refresh button shows only an
    // icon and has empty text; the first match in findChildren order wins, and nullptr means no
    // button matched.
    QPushButton* buttonNamed(const QString& actionName) const
    {
        for (QPushButton* button : m_page->findChildren<QPushButton*>()) {
            if (button->accessibleName() == actionName || button->text() == actionName)
                return button;
        }
        return nullptr;
    }

    // Many status and hint labels share the object name "muted", so tests check membership in this
    // list rather than a single label.
    QStringList mutedTexts() const
    {
        QStringList texts;
        for (const QLabel* label : m_page->findChildren<QLabel*>(QStringLiteral("muted")))
            texts.append(label->text());
        return texts;
    }

    // A catalog-mode configuration under home with two components, the first
    // one installed.
    RuntimeConfig catalogConfig() const
    {
        RuntimeConfig config;
        config.projectRoot = m_folders->home() + "/project";
        config.taskRoot = m_folders->home() + "/task-root";
        config.componentsCatalog = config.projectRoot + "/requirements/components.json";
        config.componentRoot = m_folders->home() + "/components";
        // An interpreter and a host script, so installing is offered.
        config.python = m_folders->home() + "/python3";
        writeFile(config.python, "");
        writeFile(config.projectRoot + "/tools/component_host.py", "");
        // Sixty-four characters, the length of a hex SHA-256 digest, reused for both components so
        // the installed folder and ready.json agree with the catalog entry.
        const QString digest(64, QLatin1Char('a'));
        // Sizes are plain byte counts: 420e6 is 420,000,000 bytes, which addComponents expects to
        // appear as "420 MB", that is, divided by 1,000,000.
        const QJsonArray components{
            QJsonObject{{"id", "separation"}, {"name", "人声分离"}, {"sha256", digest}, {"bytes", 420e6}},
            QJsonObject{{"id", "studio"}, {"name", "音色工作室"}, {"sha256", digest}, {"bytes", 1.9e9}}};
        writeFile(config.componentsCatalog,
                  QJsonDocument(QJsonObject{{"schema", 1},
                                            {"platform", quillora::desktop::kCatalogPlatform},
                                            {"python", "3.12"},
                                            {"components", components}})
                      .toJson());
        // Only the first component gets a folder named by its digest, a ready.json and an
        // interpreter file in its own environment, so it alone reads as installed while the second
        // stays installable.
        const QString installed = config.componentRoot + "/separation/" + digest;
        writeFile(installed + "/ready.json",
                  QJsonDocument(QJsonObject{{"schema", 1}, {"id", "separation"}, {"sha256", digest}}).toJson());
        writeFile(quillora::platform::pythonInterpreter(installed + "/.venv-separation"), "");
        return config;
    }

    // Writes a schema 2 storage state naming root as the data root, which the page then reports as
    // the unified layout, showing that folder and disabling the organize button.
    void useUnifiedLayout(const QString& root)
    {
        QVERIFY(writeFile(m_appData + "/storage-state.json",
                          QJsonDocument(QJsonObject{{"schema", 2},
                                                    {"data_root", root},
                                                    {"component_root", m_folders->home() + "/components"}})
                              .toJson()));
    }

public slots:
    // Public slot because QDesktopServices::setUrlHandler invokes it by name; each file URL the
    // page opens lands here.
    void recordOpen(const QUrl& url) { m_opened.append(url); }

private slots:
    void initTestCase()
    {
        quillora::test::ScopedUserFolders::useApplicationNames();
        // This version string feeds the versionInfo row, expected as "3.8.0 · …" in
        // controlsAndTexts.
        QCoreApplication::setApplicationVersion(QStringLiteral("3.8.0"));
        // Routes every file: URL opened through QDesktopServices to recordOpen, so opening folders
        // launches nothing and can be checked.
        QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "recordOpen");
    }

    // Removes the handler so this object is not called after the suite ends.
    void cleanupTestCase() { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }

    void init()
    {
        m_folders = std::make_unique<quillora::test::ScopedUserFolders>();
        m_appData = m_folders->appData();
        QVERIFY(!m_appData.isEmpty());
        // Runs once the new folders exist and before any page or data-directory lookup in the
        // test.
        ui::resetDataDirectoryCache();
        m_settings = std::make_unique<UserSettings>(m_appData + "/settings.json");
        m_opened.clear();
    }

    void cleanup()
    {
        // Spies go first, then the page they watch, then the settings the page was built from, and
        // the folders last since the files of all the others live inside them.
        m_events.reset();
        m_storage.reset();
        m_themes.reset();
        m_page.reset();
        m_settings.reset();
        m_folders.reset();
    }

    // Each row pairs an object name with the exact text its label, button or check box shows.
    void controlsAndTexts_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("text");
        QTest::newRow("title") << "pageTitle" << "设置";
        QTest::newRow("badge") << "badge" << "本机与隐私";
        QTest::newRow("rack") << "rackAccompaniment" << "机架伴唱（仅检测输入，不输出人声）";
        QTest::newRow("probe") << "probeMicrophone" << "定向诊断所选麦克风";
        QTest::newRow("change folder") << "changeDataDirectory" << "更改并迁移目录";
        QTest::newRow("task results") << "openTaskResultsDirectory" << "打开任务结果目录";
        QTest::newRow("logs") << "openSettingsLogsDirectory" << "打开日志目录";
        QTest::newRow("inventory") << "storageInventory" << "查看缓存占用";
        QTest::newRow("organize") << "storageOrganizeLegacy" << "整理旧版数据";
        QTest::newRow("cleanup") << "storageCleanup" << "清理异常缓存";
        QTest::newRow("version") << "versionInfo" << "3.8.0 · 正式发布版本。";
    }
    void controlsAndTexts()
    {
        QFETCH(QString, name);
        QFETCH(QString, text);
        makePage();
        const QList<QWidget*> found = m_page->findChildren<QWidget*>(name);
        // Exactly one widget may carry each name; a duplicate or absent name fails here before the
        // text is compared.
        QCOMPARE(found.size(), 1);
        QCOMPARE(shownText(found.first()), text);
    }

    void layoutAndCards()
    {
        makePage();
        auto* layout = qobject_cast<QVBoxLayout*>(m_page->layout());
        QVERIFY(layout);
        QCOMPARE(layout->contentsMargins(), QMargins(26, 22, 26, 22));
        QCOMPARE(layout->spacing(), 16);

        // Header row, introduction, four cards, a stretch, the version card.
        QStringList order;
        // A nested layout counts as the header row, a spacer as the stretch, a widget named "card"
        // by its sectionTitle label, and any other widget by its shown text.
        for (int i = 0; i < layout->count(); ++i) {
            QLayoutItem* item = layout->itemAt(i);
            if (item->layout())
                order.append(QStringLiteral("row"));
            else if (item->spacerItem())
                order.append(QStringLiteral("stretch"));
            else if (item->widget()->objectName() == QLatin1String("card"))
                order.append(item->widget()->findChild<QLabel*>(QStringLiteral("sectionTitle"))->text());
            else
                order.append(shownText(item->widget()));
        }
        QCOMPARE(order, (QStringList{"row", "设置只保存在本机；定向诊断由你主动启动，短暂采集但不录音、不上传。",
                                     "系统音频设备", "外观主题（默认青瓷）", "用户数据与缓存",
                                     "麦克风效果（尚未接入）", "stretch", "版本"}));

        QVERIFY(child<DeviceSelection>("deviceSelection"));
        QVERIFY(child<QComboBox>("settingsInputDevice"));
        QVERIFY(child<QComboBox>("settingsOutputDevice"));
        QVERIFY(child<QPushButton>("refreshSystemDevices"));
        auto* themes = child<QComboBox>("themeSelector");
        QVERIFY(themes);
        // Three theme entries; with default settings the third, index 2, is selected.
        QCOMPARE(themes->count(), 3);
        QCOMPARE(themes->itemText(0), QStringLiteral("浅色"));
        QCOMPARE(themes->itemText(1), QStringLiteral("深色"));
        QCOMPARE(themes->itemText(2), QStringLiteral("青瓷"));
        QCOMPARE(themes->currentIndex(), 2);

        const QStringList muted = mutedTexts();
        // Each hint text must be among the muted labels; QVERIFY2 prints the absent text on
        // failure.
        for (const char* text :
             {"开启后，人声效果和监听交给外部机架；Quillora保留歌曲播放与发声检测。检测输入应只包含人声，不能混入伴奏。"
              "按键说话只控制Quillora原唱，不会关闭机架话筒。",
              "选择浅色、深色或青瓷配色，切换立即生效并保存在本机；青瓷为默认外观。",
              "统一管理设置、录音、音色、工程、成品与缓存。更改目录会校验迁移并重启；功能组件独立保留原位置。",
              "麦克风降噪、EQ、压缩、混响、防啸叫属首版范围，当前版本尚未实现；接入后在本页配置。"})
            QVERIFY2(muted.contains(QString::fromUtf8(text)), text);

        // Folder buttons carry the folder icon beside their text; "刷新" is icon-only.
        QPushButton* refresh = buttonNamed(QStringLiteral("刷新本机数据信息"));
        QVERIFY(refresh);
        // Icon-only: the text is empty and the tooltip carries the name.
        QVERIFY(refresh->text().isEmpty());
        QCOMPARE(refresh->toolTip(), QStringLiteral("刷新本机数据信息"));
        for (const char* name : {"changeDataDirectory", "openTaskResultsDirectory", "openSettingsLogsDirectory"}) {
            auto* button = child<QPushButton>(QString::fromLatin1(name));
            // The three folder buttons carry the Folder icon id in a dynamic property and are not
            // icon-only, so their text stays visible.
            QCOMPARE(button->property("uiIconId").toInt(), int(quillora::desktop::icons::Id::Folder));
            QCOMPARE(button->property("uiIconOnly").toBool(), false);
        }
        QVERIFY(buttonNamed(QStringLiteral("打开数据目录")));
        // With no log file yet, the size reads 0.00 MB.
        QCOMPARE(child<QLabel>("logState")->text(),
                 QStringLiteral("桌面日志当前 0.00 MB；单文件上限 1 MB，写入前检查并轮转至 .1／.2，最多保留三份。"));
    }

    void savedChoicesShown()
    {
        // Non-default values so the page has to read them: rack on and theme index 0.
        m_settings->data.rackAccompaniment = true;
        m_settings->data.theme = 0;
        makePage();
        QCOMPARE(child<QCheckBox>("rackAccompaniment")->isChecked(), true);
        QCOMPARE(child<QComboBox>("themeSelector")->currentIndex(), 0);
    }

    // Building the page saves nothing and leaves the theme unchosen.
    void constructionEmitsNothing()
    {
        // Seven lies beyond the three entries; the selector still shows index 2, the stored 7
        // stays untouched and nothing is written to disk.
        m_settings->data.theme = 7;
        makePage();
        QCOMPARE(child<QComboBox>("themeSelector")->currentIndex(), 2);
        QVERIFY(!QFile::exists(m_settings->path()));
        QCOMPARE(m_settings->data.themeChosen, false);
        QCOMPARE(m_settings->data.theme, 7);
        // No devices are listed before the page is shown, so current ids and names start empty.
        QVERIFY(m_page->currentInputId().isEmpty());
        QVERIFY(m_page->currentOutputName().isEmpty());
    }

    void choosingDarkTheme()
    {
        makePage();
        // Changing the selector is enough: it emits themeChanged with the index, writes theme and
        // themeChosen to settings.json, and records one event carrying the index.
        child<QComboBox>("themeSelector")->setCurrentIndex(1);
        QCOMPARE(m_themes->size(), 1);
        QCOMPARE(m_themes->at(0).at(0).toInt(), 1);
        const QJsonObject saved = readJson(m_settings->path());
        QCOMPARE(saved.value("theme").toInt(), 1);
        QCOMPARE(saved.value("themeChosen").toBool(), true);
        QCOMPARE(eventNames(*m_events), QStringList{"settings.theme_changed"});
        // Event spy arguments are the event name at position 0 and its JSON payload at 1.
        QCOMPARE(m_events->at(0).at(1).toJsonObject(), (QJsonObject{{"theme", 1}}));
    }

    void rackToggle()
    {
        makePage();
        QSignalSpy rack(m_page.get(), &SettingsPage::rackAccompanimentChanged);
        // One click turns the unchecked default on; the signal, the saved field and the event
        // payload all carry true.
        child<QCheckBox>("rackAccompaniment")->click();
        QCOMPARE(rack.size(), 1);
        QCOMPARE(rack.at(0).at(0).toBool(), true);
        QCOMPARE(readJson(m_settings->path()).value("rackAccompaniment").toBool(), true);
        QCOMPARE(eventNames(*m_events), QStringList{"settings.rack_accompaniment"});
        QCOMPARE(m_events->at(0).at(1).toJsonObject(), (QJsonObject{{"enabled", true}}));
    }

    void probeButton()
    {
        makePage();
        QSignalSpy probe(m_page.get(), &SettingsPage::microphoneProbeRequested);
        child<QPushButton>("probeMicrophone")->click();
        QCOMPARE(probe.size(), 1);
    }

    void legacyLayout()
    {
        // No storage-state.json is written, so the page reports the older scattered layout, offers
        // organizing and places components under the app data folder.
        makePage();
        QVERIFY(child<QPushButton>("storageOrganizeLegacy")->isEnabled());
        const QStringList muted = mutedTexts();
        QVERIFY(muted.contains(QStringLiteral("正在兼容使用旧版分散目录；可一键整理，原数据副本会保留。")));
        QVERIFY(muted.contains(QStringLiteral("功能组件独立目录：") + m_appData + "/components"));
        child<QPushButton>("storageOrganizeLegacy")->click();
        QCOMPARE(m_storage->size(), 1);
        // Organizing asks for a migrate into user-data inside the app data folder.
        QCOMPARE(m_storage->at(0), (QList<QVariant>{"migrate", m_appData + "/user-data"}));
    }

    void unifiedLayout()
    {
        useUnifiedLayout(m_folders->home() + "/unified");
        makePage();
        QVERIFY(!child<QPushButton>("storageOrganizeLegacy")->isEnabled());
        const QStringList muted = mutedTexts();
        QVERIFY(muted.contains(QStringLiteral("已使用统一用户数据目录。")));
        // The component folder comes from component_root in the state file, here home/components.
        QVERIFY(muted.contains(QStringLiteral("功能组件独立目录：") + m_folders->home() + "/components"));
        QCOMPARE(child<QLabel>("dataDirectory")->text(), m_folders->home() + "/unified");
    }

    void storageButtons_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("command");
        QTest::newRow("inventory") << "storageInventory" << "scan";
        QTest::newRow("cleanup") << "storageCleanup" << "cleanup";
    }
    void storageButtons()
    {
        QFETCH(QString, name);
        QFETCH(QString, command);
        makePage();
        child<QPushButton>(name)->click();
        QCOMPARE(m_storage->size(), 1);
        // These commands carry an empty second argument; only migrate names a target.
        QCOMPARE(m_storage->at(0), (QList<QVariant>{command, QString()}));
    }

    void pendingMigration_data()
    {
        // file is the raw content of storage-migration.json, and a null array writes nothing;
        // shown says whether the retry button exists, and target is the folder its click must ask
        // to migrate to.
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<QString>("target");
        const QString target = "/srv/new-data";
        const QJsonObject request{{"target", target}, {"source", "/old"}};
        QTest::newRow("absent") << QByteArray() << false << QString();
        QTest::newRow("target") << QJsonDocument(request).toJson() << true << target;
        // Per these rows, a 65535-byte file is still read while a 65536-byte one hides the button
        // as if no file were there.
        QTest::newRow("at size limit") << paddedJson(request, 65535) << true << target;
        QTest::newRow("one byte over") << paddedJson(request, 65536) << false << QString();
        // A file that is present but unparsable, or whose target is not a string, still shows the
        // button; the retry then asks to migrate to an empty target.
        QTest::newRow("unparsable") << QByteArray("{not json") << true << QString();
        QTest::newRow("target not text") << QByteArray(R"({"target": 5})") << true << QString();
    }
    void pendingMigration()
    {
        QFETCH(QByteArray, file);
        QFETCH(bool, shown);
        QFETCH(QString, target);
        // Written before the page is built, because the button has to exist right after
        // construction.
        if (!file.isNull())
            QVERIFY(writeFile(m_appData + "/storage-migration.json", file));
        makePage();
        auto* retry = child<QPushButton>("storageRetryMigration");
        QCOMPARE(retry != nullptr, shown);
        if (!retry)
            return;
        QCOMPARE(retry->text(), QStringLiteral("重试未完成迁移"));
        retry->click();
        QCOMPARE(m_storage->size(), 1);
        QCOMPARE(m_storage->at(0), (QList<QVariant>{"migrate", target}));
    }

    void changeDataDirectory_data()
    {
        QTest::addColumn<QString>("picked");
        QTest::newRow("cancelled") << QString();
        QTest::newRow("picked") << "/srv/quillora";
    }
    void changeDataDirectory()
    {
        QFETCH(QString, picked);
        makePage();
        QString title;
        QString start;
        // Replaces the folder dialog with a lambda that records the title and start folder and
        // returns the row's pick.
        m_page->setFolderPicker([&](QWidget* parent, const QString& t, const QString& s) {
            title = t;
            start = s;
            return picked;
        });
        child<QPushButton>("changeDataDirectory")->click();
        QCOMPARE(title, QStringLiteral("选择新的数据目录"));
        QCOMPARE(start, ui::dataDirectory());
        // An empty pick counts as cancelled and requests nothing.
        if (picked.isEmpty()) {
            QCOMPARE(m_storage->size(), 0);
        } else {
            QCOMPARE(m_storage->size(), 1);
            QCOMPARE(m_storage->at(0), (QList<QVariant>{"migrate", picked}));
        }
    }

    void logState_data()
    {
        // bytes is the log file size to write, with -1 meaning no file; megabytes is the expected
        // figure with two decimals.
        QTest::addColumn<int>("bytes");
        QTest::addColumn<QString>("megabytes");
        QTest::newRow("missing") << -1 << "0.00";
        // 1572864 / 1048576 = 1.5, shown as 1.50; 5243 / 1048576 ≈ 0.005, which rounds up to 0.01;
        // a missing file shows 0.00.
        QTest::newRow("one and a half") << 1572864 << "1.50";
        QTest::newRow("small") << 5243 << "0.01";
    }
    void logState()
    {
        QFETCH(int, bytes);
        QFETCH(QString, megabytes);
        if (bytes >= 0)
            QVERIFY(writeFile(ui::dataDirectory() + "/logs/desktop.jsonl", QByteArray(bytes, 'x')));
        makePage();
        QCOMPARE(child<QLabel>("logState")->text(),
                 QStringLiteral("桌面日志当前 %1 MB；单文件上限 1 MB，写入前检查并轮转至 .1／.2，最多保留三份。")
                     .arg(megabytes));
    }

    // "刷新" renews the texts after the log grew.
    void refreshButton()
    {
        makePage();
        QCOMPARE(child<QLabel>("dataDirectory")->text(), m_appData);
        // Grows the log to exactly 1048576 bytes after the page was built, so the refreshed label
        // must read 1.00 MB.
        QVERIFY(writeFile(m_appData + "/logs/desktop.jsonl", QByteArray(1048576, 'x')));
        buttonNamed(QStringLiteral("刷新本机数据信息"))->click();
        QVERIFY(child<QLabel>("logState")->text().startsWith(QStringLiteral("桌面日志当前 1.00 MB；")));
    }

    void openDataDirectory()
    {
        makePage();
        buttonNamed(QStringLiteral("打开数据目录"))->click();
        QCOMPARE(eventNames(*m_events), QStringList{"settings.open_data_dir"});
        QCOMPARE(m_events->at(0).at(1).toJsonObject(), QJsonObject{});
        // The data directory is opened as a file URL, and its event carries an empty payload.
        QCOMPARE(m_opened, QList<QUrl>{QUrl::fromLocalFile(m_appData)});
    }

    void openTaskResults()
    {
        makePage();
        // Without a runtime config the page opens tasks under the app data folder, creating it
        // first.
        child<QPushButton>("openTaskResultsDirectory")->click();
        QCOMPARE(m_opened, QList<QUrl>{QUrl::fromLocalFile(m_appData + "/tasks")});
        QVERIFY(QFileInfo(m_appData + "/tasks").isDir());

        RuntimeConfig config;
        config.taskRoot = m_folders->home() + "/task-root";
        // Once a config is added, its taskRoot replaces that default for later clicks.
        m_page->addComponents(config);
        child<QPushButton>("openTaskResultsDirectory")->click();
        QCOMPARE(m_opened.size(), 2);
        QCOMPARE(m_opened.at(1), QUrl::fromLocalFile(config.taskRoot));
        QCOMPARE(eventNames(*m_events), (QStringList{"settings.open_task_results", "settings.open_task_results"}));
        QCOMPARE(m_events->at(1).at(1).toJsonObject(), (QJsonObject{{"opened", true}}));
    }

    // A folder that cannot be created is reported in the status line.
    void openTaskResultsFails()
    {
        makePage();
        // A plain file named blocker makes blocker/tasks impossible to create, so the open fails:
        // nothing reaches the URL handler, a status text appears and the event reports opened
        // false.
        QVERIFY(writeFile(m_folders->home() + "/blocker", "file"));
        RuntimeConfig config;
        config.taskRoot = m_folders->home() + "/blocker/tasks";
        m_page->addComponents(config);
        child<QPushButton>("openTaskResultsDirectory")->click();
        QVERIFY(m_opened.isEmpty());
        QVERIFY(mutedTexts().contains(QStringLiteral("无法打开任务结果目录，请检查目录权限后重试。")));
        QCOMPARE(m_events->at(0).at(1).toJsonObject(), (QJsonObject{{"opened", false}}));
    }

    void openLogs()
    {
        makePage();
        child<QPushButton>("openSettingsLogsDirectory")->click();
        // Opens the first of ui::desktopLogDirectories(), which the next check shows is logs under
        // app data, created if absent.
        QCOMPARE(m_opened, QList<QUrl>{QUrl::fromLocalFile(ui::desktopLogDirectories().first())});
        QVERIFY(QFileInfo(m_appData + "/logs").isDir());
        QCOMPARE(eventNames(*m_events), QStringList{"settings.open_logs_directory"});
        QCOMPARE(m_events->at(0).at(1).toJsonObject(), (QJsonObject{{"opened", true}}));
    }

    void openLogsFails()
    {
        QVERIFY(writeFile(m_folders->home() + "/blocker", "file"));
        // datadir.json points the data root at the blocker file, so no logs folder can be made
        // under it.
        QVERIFY(writeFile(m_appData + "/datadir.json",
                          QJsonDocument(QJsonObject{{"dataRoot", m_folders->home() + "/blocker"}}).toJson()));
        makePage();
        child<QPushButton>("openSettingsLogsDirectory")->click();
        QVERIFY(m_opened.isEmpty());
        QVERIFY(mutedTexts().contains(QStringLiteral("无法打开日志目录，请检查目录权限后重试。")));
        QCOMPARE(m_events->at(0).at(1).toJsonObject(), (QJsonObject{{"opened", false}}));
    }

    // The component panel goes right after the introduction line, the
    // support-report panel after it; their signals leave as the page's own.
    void addComponents()
    {
        makePage();
        QSignalSpy components(m_page.get(), &SettingsPage::componentsChanged);
        // Uses the catalog with one installed component; the page inserts the component card at
        // layout index 2 and the support panel at 3, pushing the device card from 2 to 4 while the
        // introduction stays at 1.
        m_page->addComponents(catalogConfig());
        auto* panel = child<ComponentPanel>("componentPanel");
        QVERIFY(panel);
        // In a card of its own, found below the page.
        QCOMPARE(panel->parentWidget()->objectName(), QStringLiteral("card"));
        QCOMPARE(panel->parentWidget()->parentWidget(), m_page.get());
        auto* layout = m_page->layout();
        QCOMPARE(layout->indexOf(panel->parentWidget()), 2);
        auto* support = child<SupportReportPanel>("supportReportPanel");
        QVERIFY(support);
        QCOMPARE(support->parentWidget(), m_page.get());
        QCOMPARE(layout->indexOf(support), 3);
        QCOMPARE(shownText(layout->itemAt(1)->widget()),
                 QStringLiteral("设置只保存在本机；定向诊断由你主动启动，短暂采集但不录音、不上传。"));
        QCOMPARE(layout->itemAt(4)->widget()->findChild<QLabel*>("sectionTitle")->text(),
                 QStringLiteral("系统音频设备"));
        // An event emitted by the support panel reaches the page's eventRecorded unchanged; the
        // spy is then cleared so later checks see only component events.
        emit support->eventRecorded("support.collect", QJsonObject{});
        QCOMPARE(m_events->last().at(0).toString(), QStringLiteral("support.collect"));
        m_events->clear();
        // Name, size in MB and installed state are joined in one entry for the first component.
        QCOMPARE(child<QComboBox>("componentChoice")->itemText(0), QStringLiteral("人声分离 · 420 MB · 已安装"));

        child<QPushButton>("openComponentDirectory")->click();
        QCOMPARE(eventNames(*m_events), QStringList{"component.open_directory"});
        QCOMPARE(m_events->at(0).at(1).toJsonObject(), (QJsonObject{{"opened", true}}));
        // The panel's componentsChanged is relayed once as the page's own signal.
        emit panel->componentsChanged();
        QCOMPARE(components.size(), 1);
    }

    // Showing the page lists the devices; their events and choice are relayed.
    void showRefreshesDevices()
    {
        // Matches the second fake input, so the refresh selects it; no output is saved, so the
        // output id stays empty.
        m_settings->data.input.id = "default";
        makePage();
        QSignalSpy devices(m_page.get(), &SettingsPage::deviceSelectionChanged);
        m_page->show();
        // Showing triggers the device refresh, hence the wait for exposure before counting events.
        QVERIFY(QTest::qWaitForWindowExposed(m_page.get()));
        QCOMPARE(eventNames(*m_events), QStringList{"settings.devices_refreshed"});
        QCOMPARE(devices.size(), 1);
        // The arguments are input id, input name, output id and output name.
        QCOMPARE(devices.at(0), (QList<QVariant>{"default", "默认麦克风", QString(), QString()}));
        QCOMPARE(m_page->currentInputId(), QStringLiteral("default"));
        QCOMPARE(m_page->currentInputName(), QStringLiteral("默认麦克风"));
        QVERIFY(m_page->currentOutputId().isEmpty());

        // Picking an output emits a second selection change and records the output-change event.
        child<QComboBox>("settingsOutputDevice")->setCurrentIndex(1);
        QCOMPARE(devices.size(), 2);
        QCOMPARE(m_page->currentOutputId(), QStringLiteral("hdmi:CARD=PCH"));
        QCOMPARE(m_events->last().at(0).toString(), QStringLiteral("settings.device_output_changed"));
    }

    // Writes settings-page-<theme>.png beside this program for a person to look at.
    void screenshots()
    {
        // Any stylesheet parse warning, in any letter case, fails the test, so a broken theme
        // stylesheet is caught here.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("(?i)could not parse")));
        QTemporaryDir images;
        // A pending migration, a log of 313524 bytes (about 0.30 MB) and a saved input id that no
        // fake device has, so these states appear in the images.
        QVERIFY(writeFile(m_appData + "/storage-migration.json", R"({"target": "/srv/new-data"})"));
        QVERIFY(writeFile(m_appData + "/logs/desktop.jsonl", QByteArray(313524, 'x')));
        m_settings->data.input.id = "hw:CARD=Gone,DEV=0";
        m_settings->data.output.id = "front:CARD=PCH";
        const QList<QPair<theme::Mode, QString>> modes{
            {theme::Mode::Light, "light"}, {theme::Mode::Dark, "dark"}, {theme::Mode::Celadon, "celadon"}};
        for (const auto& [mode, name] : modes) {
            theme::setActiveMode(mode);
            // Indicator icons go into a per-mode subfolder of the temporary folder, and the
            // stylesheet is built with that folder.
            const QString folder = theme::prepareIndicatorIconsIn({images.filePath(name)});
            QVERIFY(!folder.isEmpty());
            makePage();
            m_page->addComponents(catalogConfig());
            QScrollArea area;
            area.setWidgetResizable(true);
            area.setFrameShape(QFrame::NoFrame);
            area.setStyleSheet(theme::styleSheet(folder, mode));
            // The scroll area takes ownership of the page, leaving m_page empty; the page is
            // destroyed with the area at the end of each pass.
            area.setWidget(m_page.release());
            area.resize(980, 600);
            area.show();
            QVERIFY(QTest::qWaitForWindowExposed(&area));
            QWidget* page = area.widget();
            // Sizes the page to the viewport width and to its full height for that width, or to
            // its size hint when heightForWidth gives no positive value, so the grab covers the
            // whole page and not just the visible part.
            page->resize(area.viewport()->width(), page->heightForWidth(area.viewport()->width()) > 0
                                                       ? page->heightForWidth(area.viewport()->width())
                                                       : page->sizeHint().height());
            const QImage shot = page->grab().toImage();
            QVERIFY(!shot.isNull());
            // Written beside the test executable, one file per mode.
            const QString path = QCoreApplication::applicationDirPath() + "/settings-page-" + name + ".png";
            QVERIFY(shot.save(path));
            qInfo("screenshot: %s", qPrintable(path));
            // These spies watch a page that is destroyed with the area at the end of this pass, so
            // they are dropped before the next pass builds a new page.
            m_events.reset();
            m_storage.reset();
            m_themes.reset();
        }
        // Restores light mode so the global active theme does not stay on celadon.
        theme::setActiveMode(theme::Mode::Light);
    }
};

// QTEST_MAIN supplies main and runs the private slots in order; the moc include provides the
// Q_OBJECT code for this class, which is defined only in this file.
QTEST_MAIN(TestSettingsPage)
#include "tst_settings_page.moc"
