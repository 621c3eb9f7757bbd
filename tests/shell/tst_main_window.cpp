/*
 * Tests how MainWindow assembles the sidebar and its four stacked pages, how it restores saved
 * settings (page index, theme, geometry, devices, push-to-talk), and how it relays signals between
 * the pages and services. Most results are read back from the window's own JSON-lines event log:
 * loggedEvents parses the file on each call, and lastEvent picks the latest record with a given
 * name. init gives every test fresh user folders and a temporary folder and clears the
 * data-directory cache. config() points the task root and settings file into that temporary
 * folder. Tests that need a running studio host or voice chain use StudioRig and VoiceChainRig,
 * and push-to-talk tests drive the hotkey through a FakeKeyState that is polled by hand.
 */
#include "core/user_settings.h"
#include "library/stems_repository.h"
#include "livepages/global_hotkey.h"
#include "livepages/live_assistant_page.h"
#include "livepages/live_page.h"
#include "livepages/microphone_probe_dialog.h"
#include "services/announcement_service.h"
#include "services/update_panel.h"
#include "services/update_service.h"
#include "shell/device_selection.h"
#include "shell/event_log.h"
#include "shell/main_window.h"
#include "shell/settings_page.h"
#include "studio/conversion_page.h"
#include "studio/studio_page.h"
#include "studio_rig.h"
#include "support/voice_chain_rig.h"
#include "support/fake_key_state.h"
#include "support/fixture_files.h"
#include "support/scoped_user_folders.h"
#include "tasks/task_bridge.h"
#include "uikit/data_folders.h"
#include "uikit/theme.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QScopeGuard>

#include <memory>

using namespace quillora::desktop;
using quillora::test::FakeKeyState;
using quillora::test::ScopedUserFolders;

namespace {

// fields holds the whole parsed record, so it includes event, level, module and time as well as
// the caller's fields.
struct LoggedEvent {
    QString name;
    QJsonObject fields;
};

// The file is reread on every call, so the result reflects everything logged so far.
QList<LoggedEvent> loggedEvents(const MainWindow& window)
{
    QList<LoggedEvent> events;
    for (const QByteArray& line : quillora::test::readFile(window.logPath()).split('\n')) {
        if (line.isEmpty())
            continue;
        // A line that does not parse gives an empty object, which shows up as an event with an
        // empty name.
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        events.append({object.value(QStringLiteral("event")).toString(), object});
    }
    return events;
}

QStringList eventNames(const MainWindow& window)
{
    QStringList names;
    for (const LoggedEvent& event : loggedEvents(window))
        names.append(event.name);
    return names;
}

// The fields of the last line of `name`; empty when there is none.
QJsonObject lastEvent(const MainWindow& window, const QString& name)
{
    QJsonObject found;
    for (const LoggedEvent& event : loggedEvents(window)) {
        if (event.name == name)
            found = event.fields;
    }
    return found;
}

QString labelText(const QWidget& window, const char* name)
{
    const auto* label = window.findChild<QLabel*>(QLatin1String(name));
    // The "<missing>" sentinel makes a missing label fail QCOMPARE with a readable value instead
    // of dereferencing null.
    return label ? label->text() : QStringLiteral("<missing>");
}

// An enumerator that lists no devices, used as the output side in savedOutputFillsAnEmptyPicker.
std::vector<quillora::audio::OutputDevice> noDevices()
{
    return {};
}

}  // namespace

class TestMainWindow : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Application names are set once so that the per-test user folders resolve under them; the
        // version feeds the window title and the sidebar, which the tests expect to read 3.8.0.
        ScopedUserFolders::useApplicationNames();
        QCoreApplication::setApplicationVersion(QString::fromLatin1(kApplicationVersion));
    }

    void init()
    {
        // Recreated for each test so that settings, logs and caches from one test never reach the
        // next.
        m_folders = std::make_unique<ScopedUserFolders>();
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_folders->isValid() && m_dir->isValid());
        // The data directory is cached, so it must be recomputed for the new folders.
        ui::resetDataDirectoryCache();
    }

    void cleanup()
    {
        // The temporary folder goes before the user folders, and the cache is cleared last so the
        // next test cannot see paths that no longer exist.
        m_dir.reset();
        m_folders.reset();
        ui::resetDataDirectoryCache();
    }

    void sidebarAndPages()
    {
        MainWindow window(config());
        QCOMPARE(window.objectName(), QStringLiteral("quilloraWindow"));
        QCOMPARE(window.windowTitle(), QStringLiteral("Quillora · 3.8.0"));
        QCOMPARE(window.size(), QSize(1380, 880));
        QCOMPARE(window.minimumSize(), QSize(1068, 760));

        auto* sidebar = window.findChild<QFrame*>(QStringLiteral("sidebar"));
        QVERIFY(sidebar);
        // Equal minimum and maximum widths fix the sidebar at 168 pixels.
        QCOMPARE(sidebar->minimumWidth(), 168);
        QCOMPARE(sidebar->maximumWidth(), 168);
        QCOMPARE(labelText(window, "brand"), QStringLiteral("Quillora"));
        QCOMPARE(labelText(window, "brandSub"), QStringLiteral("Q U I L L O R A"));
        QCOMPARE(labelText(window, "microphoneIndicator"), QStringLiteral("麦克风未开启"));
        QCOMPARE(labelText(window, "sidebarNote"), QStringLiteral("本机处理\n声音留在你的电脑"));
        QCOMPARE(labelText(window, "sidebarVersion"), QStringLiteral("3.8.0\n正式版"));

        const QStringList texts{QStringLiteral("伴唱工作台"), QStringLiteral("歌曲制作"), QStringLiteral("智能修音"),
                                QStringLiteral("设置")};
        for (int i = 0; i < texts.size(); ++i) {
            auto* button = window.findChild<QPushButton*>(QStringLiteral("nav%1").arg(i));
            QVERIFY(button);
            QCOMPARE(button->parentWidget(), sidebar);
            QCOMPARE(button->text(), texts.at(i));
            QVERIFY(button->isCheckable());
            QCOMPARE(button->property("nav").toBool(), true);
            QVERIFY(!button->icon().isNull());
            QCOMPARE(button->minimumHeight(), 42);
            QCOMPARE(button->focusPolicy(), Qt::NoFocus);
            // With no saved page index, only the first navigation button starts checked.
            QCOMPARE(button->isChecked(), i == 0);
        }

        auto* stack = window.findChild<QStackedWidget*>();
        QVERIFY(stack);
        QCOMPARE(stack->count(), 4);
        const QWidget* pages[] = {window.livePage(), window.studioPage(), window.assistantPage(), window.settingsPage()};
        for (int i = 0; i < 4; ++i) {
            auto* scroll = qobject_cast<QScrollArea*>(stack->widget(i));
            // The studio page sits directly in the stack, and each of the other three is wrapped
            // in a QScrollArea.
            if (i == 1) {
                QVERIFY(!scroll);
                QCOMPARE(stack->widget(i), pages[i]);
            } else {
                QVERIFY(scroll);
                QCOMPARE(scroll->widget(), pages[i]);
            }
        }

        // The home card sits at the top of the workbench, the settings panel
        // at the end of the settings page.
        auto* homeCard = window.livePage()->findChild<UpdatePanel*>();
        QVERIFY(homeCard);
        bool onTop = false;
        // The update panel may be nested, so every vertical layout of the workbench is searched
        // for one that holds it at index 0.
        for (const QVBoxLayout* column : window.livePage()->findChildren<QVBoxLayout*>())
            onTop = onTop || column->indexOf(homeCard) == 0;
        QVERIFY(onTop);
        auto* settingsLayout = qobject_cast<QVBoxLayout*>(window.settingsPage()->layout());
        // A second UpdatePanel is the last item of the settings page's top layout.
        QVERIFY(qobject_cast<UpdatePanel*>(settingsLayout->itemAt(settingsLayout->count() - 1)->widget()));

        // Routing is active: the workbench keeps its microphone check automatic.
        QCOMPARE(lastEvent(window, QStringLiteral("microphone.automatic_changed")).value(QStringLiteral("enabled")),
                 QJsonValue(true));
        QVERIFY(window.assistantPage()->outputRequested());
    }

    void wheelOverADropDownLeavesItAlone()
    {
        MainWindow window(config());
        window.showPage(3);
        window.show();
        QComboBox* combo = nullptr;
        for (QComboBox* candidate : window.settingsPage()->findChildren<QComboBox*>()) {
            if (candidate->count() > 1)
                combo = candidate;
        }
        QVERIFY(combo);
        const int index = combo->currentIndex();
        const QPointF centre = QRectF(combo->rect()).center();
        // Towards an item that exists, so an unguarded drop-down would move.
        const QPoint delta(0, index > 0 ? 120 : -120);
        QWheelEvent wheel(centre, combo->mapToGlobal(centre), QPoint(), delta, Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        // sendEvent delivers synchronously, so the index can be compared straight away.
        QCoreApplication::sendEvent(combo, &wheel);
        QCOMPARE(combo->currentIndex(), index);
    }

    void navigationShowsPages()
    {
        MainWindow window(config());
        auto* stack = window.findChild<QStackedWidget*>();
        auto* button = window.findChild<QPushButton*>(QStringLiteral("nav2"));
        button->click();
        QCOMPARE(stack->currentIndex(), 2);
        // The navigation buttons are exclusive, so checking nav2 unchecks nav0.
        QVERIFY(!window.findChild<QPushButton*>(QStringLiteral("nav0"))->isChecked());
    }

    // A saved page index is clamped to the range 0 to 3: 7 becomes 3, -2 becomes 0, and 2 stays.
    void savedPageIndexIsClamped_data()
    {
        QTest::addColumn<int>("saved");
        QTest::addColumn<int>("shown");
        QTest::newRow("beyond") << 7 << 3;
        QTest::newRow("negative") << -2 << 0;
        QTest::newRow("retouch") << 2 << 2;
    }
    void savedPageIndexIsClamped()
    {
        QFETCH(int, saved);
        QFETCH(int, shown);
        UserSettings stored(settingsPath());
        stored.data.lastPageIndex = saved;
        QVERIFY(stored.save());

        MainWindow window(config());
        auto* stack = window.findChild<QStackedWidget*>();
        QCOMPARE(stack->currentIndex(), shown);
        for (int i = 0; i < 4; ++i)
            QCOMPARE(window.findChild<QPushButton*>(QStringLiteral("nav%1").arg(i))->isChecked(), i == shown);

        // showPage clamps an out-of-range value in the same way as startup does.
        window.showPage(saved);
        QCOMPARE(stack->currentIndex(), shown);
        QVERIFY(window.findChild<QPushButton*>(QStringLiteral("nav%1").arg(shown))->isChecked());
    }

    void startEventsInOrder()
    {
        // A file without a chosen theme: the theme is forced to celadon.
        QVERIFY(quillora::test::writeFile(settingsPath(), R"({"schema":1,"masterOn":true,"mode":1})"));
        MainWindow window(config());

        // Startup logs in this exact order; settings.loaded and theme_defaulted come after
        // desktop.started.
        const QStringList expected{
            QStringLiteral("desktop.log_ready"),       QStringLiteral("settings.theme_applied"),
            QStringLiteral("settings.devices_applied"), QStringLiteral("settings.push_to_talk_applied"),
            // The retouch page's activation: the stored master switch, then no devices to start on.
            QStringLiteral("assistant.effects_changed"), QStringLiteral("assistant.devices_missing"),
            // routing switches the workbench's microphone check to automatic
            QStringLiteral("microphone.automatic_changed"),
            QStringLiteral("desktop.started"),         QStringLiteral("settings.loaded"),
            QStringLiteral("settings.theme_defaulted"),
        };
        QCOMPARE(eventNames(window), expected);
        // The log lives in the logs folder of the data directory, not under the task root.
        QCOMPARE(QFileInfo(window.logPath()).absolutePath(), QDir(ui::dataDirectory()).filePath(QStringLiteral("logs")));

        const QJsonObject loaded = lastEvent(window, QStringLiteral("settings.loaded"));
        QCOMPARE(loaded.value(QStringLiteral("from_file")).toBool(), true);
        QCOMPARE(loaded.value(QStringLiteral("master_on")).toBool(), true);
        QCOMPARE(loaded.value(QStringLiteral("mode")).toInt(), 1);
        QCOMPARE(loaded.value(QStringLiteral("input_selected")).toBool(), false);
        QCOMPARE(loaded.value(QStringLiteral("output_selected")).toBool(), false);
        // Theme 2 with theme_chosen false records that the theme was defaulted and not read from
        // the file.
        QCOMPARE(loaded.value(QStringLiteral("theme")).toInt(), 2);
        QCOMPARE(loaded.value(QStringLiteral("theme_chosen")).toBool(), false);
        QCOMPARE(loaded.value(QStringLiteral("load_status")).toString(), QStringLiteral("loaded"));
        QCOMPARE(lastEvent(window, QStringLiteral("settings.theme_defaulted")).value(QStringLiteral("theme")).toInt(), 2);

        // The push-to-talk defaults are off, key T with virtual key 'T', and not registered.
        const QJsonObject pushToTalk = lastEvent(window, QStringLiteral("settings.push_to_talk_applied"));
        QCOMPARE(pushToTalk.value(QStringLiteral("enabled")).toBool(), false);
        QCOMPARE(pushToTalk.value(QStringLiteral("qt_key")).toInt(), int(Qt::Key_T));
        QCOMPARE(pushToTalk.value(QStringLiteral("vk")).toInt(), int('T'));
        QCOMPARE(pushToTalk.value(QStringLiteral("registered")).toBool(), false);

        // The device publication saved the file once, with the choice in it.
        QVERIFY(quillora::test::readJson(settingsPath()).contains(QStringLiteral("output")));
    }

    void missingSettingsFileIsReported()
    {
        RuntimeConfig c = config();
        // With no settings path, defaults are loaded, from_file is false, and startup saves a
        // settings file into the data directory.
        c.settingsPath.clear();
        MainWindow window(c);
        const QJsonObject loaded = lastEvent(window, QStringLiteral("settings.loaded"));
        QCOMPARE(loaded.value(QStringLiteral("from_file")).toBool(), false);
        // The default settings file lies in the data folder; the start saved it.
        QVERIFY(QFileInfo::exists(ui::dataDirectory() + QStringLiteral("/settings.json")));
    }

    // Maps the stored theme index to the active mode and to the icon folder name under the task
    // root's cache.
    void themeWritesIndicatorImages_data()
    {
        QTest::addColumn<int>("stored");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("folder");
        QTest::newRow("light") << 0 << 0 << "light";
        QTest::newRow("dark") << 1 << 1 << "dark";
        QTest::newRow("celadon") << 2 << 2 << "celadon";
    }
    void themeWritesIndicatorImages()
    {
        QFETCH(int, stored);
        QFETCH(int, mode);
        QFETCH(QString, folder);
        storeTheme(stored);
        MainWindow window(config());
        QCOMPARE(int(theme::activeMode()), mode);
        const QString images = taskRoot() + QStringLiteral("/cache/ui-icons/") + folder;
        // Icon images are written under the task root and referenced from the window's own style
        // sheet.
        QVERIFY2(window.styleSheet().contains(images), qPrintable(images));
        QVERIFY(QFileInfo::exists(images + QStringLiteral("/check.png")));
        // The application-wide style sheet stays empty, so the styling is scoped to the window.
        QVERIFY(qApp->styleSheet().isEmpty());
        QCOMPARE(lastEvent(window, QStringLiteral("settings.theme_applied")).value(QStringLiteral("theme")).toInt(),
                 stored);
        saveScreenshot(window, folder);
    }

    void themeWithoutWritableImageFolder()
    {
        // Every candidate lies below a plain file.
        const QString blocker = m_dir->filePath(QStringLiteral("blocker"));
        QVERIFY(quillora::test::writeFile(blocker, "x"));
        const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
        const auto restore = qScopeGuard([runtime] { qputenv("XDG_RUNTIME_DIR", runtime); });
        // Both XDG locations and the task root lie under a plain file, so no image folder can be
        // created; the window must still apply the dark theme with an empty image path.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(blocker + QStringLiteral("/runtime")));
        qputenv("XDG_CACHE_HOME", QFile::encodeName(blocker + QStringLiteral("/cache")));
        storeTheme(1);
        RuntimeConfig c = config();
        c.taskRoot = blocker + QStringLiteral("/tasks");
        {
            MainWindow window(c);
            QCOMPARE(window.styleSheet(), theme::styleSheet(QString(), theme::Mode::Dark));
            QVERIFY(eventNames(window).contains(QStringLiteral("settings.theme_applied")));
        }
    }

    void themeChangeFromSettingsPage()
    {
        MainWindow window(config());
        // The handler reads the theme from settings, so setting 0 here makes the Light mode and
        // light icons expected.
        window.settings().data.theme = 0;
        emit window.settingsPage()->themeChanged(1);  // the argument is not read
        QCOMPARE(theme::activeMode(), theme::Mode::Light);
        QVERIFY(window.styleSheet().contains(QStringLiteral("/ui-icons/light")));
        QCOMPARE(lastEvent(window, QStringLiteral("settings.theme_applied")).value(QStringLiteral("theme")).toInt(), 0);
    }

    void audioClaimsStopTheOtherPlayer()
    {
        MainWindow window(config());
        const auto workbenchStops = [&window] {
            // Counts the workbench's logged stop requests, which only the studio's claim triggers.
            return eventNames(window).count(QStringLiteral("audio.stop_requested"));
        };
        emit window.studioPage()->audioClaimed();
        QCOMPARE(workbenchStops(), 1);
        emit window.livePage()->playbackClaimed();
        QCOMPARE(workbenchStops(), 1);
        // The workbench's claim stops the studio's previews.
        QVERIFY(QObject::disconnect(window.livePage(), &LivePage::playbackClaimed, window.studioPage(),
                                    &StudioPage::stopEditorPreview));
    }

    void coverImportHandsTheFileOn()
    {
        MainWindow window(config());
        const SongLibrary& library = window.livePage()->audioPanel()->library();
        const QString missing = m_dir->filePath(QStringLiteral("missing.wav"));
        const QString cover = m_dir->filePath(QStringLiteral("cover.wav"));
        QVERIFY(quillora::test::writeFile(cover, "RIFF"));
        // A missing file is ignored; the existing file is added once, under its canonical path.
        emit window.studioPage()->coverImportRequested(missing);
        emit window.studioPage()->coverImportRequested(cover);
        QCOMPARE(library.songs().size(), 1);
        QCOMPARE(library.songs().first().path, QFileInfo(cover).canonicalFilePath());

        // A registered edit of the studio joins the list under its key.
        const QString exports = taskRoot() + QStringLiteral("/edit/exports/export-1/");
        QVERIFY(quillora::test::writeFile(exports + QStringLiteral("vocal.wav"), "RIFF"));
        QVERIFY(quillora::test::writeFile(exports + QStringLiteral("instrumental.wav"), "RIFF"));
        QString error;
        // Registers an edited export under the key export-1 after its two stem files exist, so the
        // editedRegistered signal can find it.
        QVERIFY(StemsRepository::registerEdited(taskRoot(), {QStringLiteral("export-1"), QStringLiteral("编辑版"),
                                                             QStringLiteral("stems"), 44100, 44100},
                                                &error));
        emit window.studioPage()->editedRegistered(QStringLiteral("export-1"));
        QVERIFY(library.indexOf(QStringLiteral("export-1")) >= 0);
    }

    // A finished conversion's cover goes to the workbench, whose answer
    // comes back to the conversion page.
    void conversionCoverComesBack()
    {
        // The separator list and the completion marker are written before the window is built, so
        // they exist when it starts.
        quillora::test::StudioRig rig;
        rig.enableStudioHost(true);
        quillora::test::writeJson(rig.project.config.projectRoot + QStringLiteral("/requirements/studio-separators.json"),
                                  QJsonObject{{QStringLiteral("models"),
                                               QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("s")}}}}});
        quillora::test::writeJson(taskRoot() + QStringLiteral("/studio/models/m/complete.json"),
                                  QJsonObject{{QStringLiteral("reload_verified"), true}});
        MainWindow window(rig.config(config()));
        auto* conversion = window.studioPage()->findChild<ConversionPage*>();
        conversion->setSong(m_dir->filePath(QStringLiteral("song.wav")));
        conversion->findChild<QPushButton*>(QStringLiteral("startConversion"))->click();
        conversion->findChild<QPushButton*>(QStringLiteral("confirmConversionExport"))->click();
        // The conversion runs asynchronously, so the test waits up to the rig's timeout for
        // conversion.finished.
        QTRY_VERIFY_WITH_TIMEOUT(eventNames(window).contains(QStringLiteral("conversion.finished")),
                                 quillora::test::StudioRig::kWaitMs);
        conversion->findChild<QPushButton*>(QStringLiteral("importConversionCover"))->click();
        const SongLibrary& library = window.livePage()->audioPanel()->library();
        QCOMPARE(library.songs().size(), 1);
        QVERIFY(library.songs().first().path.endsWith(QStringLiteral("/cover.wav")));
        // The workbench's acceptance is logged and reflected in the conversion page's status
        // label.
        QCOMPARE(lastEvent(window, QStringLiteral("conversion.library_import_finished")).value(QStringLiteral("accepted")),
                 QJsonValue(true));
        QCOMPARE(conversion->findChild<QLabel*>(QStringLiteral("conversionStatus"))->text(),
                 QStringLiteral("完整翻唱已加入或已存在于伴唱歌曲列表，可到伴唱工作台查看。"));
    }

    void pushToTalkKeyReachesBothPages()
    {
        quillora::test::VoiceChainRig voice;
        MainWindow window(config());
        window.setAssistantChainFactory(voice.factory());
        auto keys = std::make_shared<FakeKeyState>();
        // The injected key source replaces real keyboard state; nothing changes until poll() is
        // called.
        window.hotkey()->setKeyStateSource(keys);
        window.configurePushToTalk(true, Qt::Key_T);
        QVERIFY(window.hotkey()->active());
        // Push-to-talk governs the retouch output: silent until the key is down.
        QVERIFY(voice.chain->outputMuted.load());
        QCOMPARE(lastEvent(window, QStringLiteral("settings.push_to_talk_applied")).value(QStringLiteral("registered")),
                 QJsonValue(true));

        const quillora::live::Control& workbench = window.livePage()->control();
        // Pressing the key unmutes the retouch output and sets the workbench's key_held; releasing
        // it reverses both.
        keys->press('T');
        window.hotkey()->poll();
        QVERIFY(workbench.key_held);
        QVERIFY(!voice.chain->outputMuted.load());
        keys->release('T');
        window.hotkey()->poll();
        QVERIFY(!workbench.key_held);
        QVERIFY(voice.chain->outputMuted.load());
    }

    void pushToTalkWhileLockedIsIgnored()
    {
        quillora::test::VoiceChainRig voice;
        MainWindow window(config());
        window.setAssistantChainFactory(voice.factory());
        auto keys = std::make_shared<FakeKeyState>();
        window.hotkey()->setKeyStateSource(keys);
        window.configurePushToTalk(true, Qt::Key_F5);
        QCOMPARE(window.hotkey()->virtualKey(), 0x74u);

        window.studioPage()->openEditor();
        // Preparing an update disables the central widget and the editor page, and locks every
        // TaskBridge the window owns.
        window.setUpdatePreparing(true);
        QVERIFY(!window.centralWidget()->isEnabled());
        QVERIFY(!window.studioPage()->findChild<EditorPage*>()->isEnabled());
        const QList<TaskBridge*> bridges = window.findChildren<TaskBridge*>();
        QVERIFY(!bridges.isEmpty());
        for (const TaskBridge* bridge : bridges)
            QVERIFY(bridge->locked);

        const quillora::live::Control& workbench = window.livePage()->control();
        // A key press is ignored while locked.
        keys->press(0x74);
        window.hotkey()->poll();
        QVERIFY(!workbench.key_held);
        QVERIFY(voice.chain->outputMuted.load());
        // The hold is set directly to check that a release still goes through while locked.
        window.livePage()->pressHold();  // held before the lock
        keys->release(0x74);
        window.hotkey()->poll();  // the release still goes through
        QVERIFY(!workbench.key_held);
        QVERIFY(voice.chain->outputMuted.load());

        // Clearing the flag re-enables the widgets and unlocks the bridges.
        window.setUpdatePreparing(false);
        QVERIFY(window.centralWidget()->isEnabled());
        QVERIFY(window.studioPage()->findChild<EditorPage*>()->isEnabled());
        for (const TaskBridge* bridge : bridges)
            QVERIFY(!bridge->locked);
    }

    // Turning push-to-talk off still reports key T and virtual key 'T' but registers nothing;
    // Escape has no virtual key (0), so it is not registered even when enabled; a digit key
    // registers.
    void configurePushToTalk_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<int>("qtKey");
        QTest::addColumn<bool>("registered");
        QTest::addColumn<int>("vk");
        QTest::newRow("off") << false << int(Qt::Key_T) << false << int('T');
        QTest::newRow("key without code") << true << int(Qt::Key_Escape) << false << 0;
        QTest::newRow("digit") << true << int(Qt::Key_5) << true << int('5');
    }
    void configurePushToTalk()
    {
        QFETCH(bool, enabled);
        QFETCH(int, qtKey);
        QFETCH(bool, registered);
        QFETCH(int, vk);
        quillora::test::VoiceChainRig voice;
        MainWindow window(config());
        window.setAssistantChainFactory(voice.factory());
        // Start from a registered T with the hold pressed, so every row checks that reconfiguring
        // releases the hold.
        window.configurePushToTalk(true, Qt::Key_T);
        window.livePage()->pressHold();

        window.configurePushToTalk(enabled, qtKey);
        QCOMPARE(window.hotkey()->active(), registered);
        // Off: the workbench check box decides (unchecked here); no key: off.
        QCOMPARE(voice.chain->outputMuted.load(), registered);
        QVERIFY(!window.livePage()->control().key_held);  // released
        const QJsonObject applied = lastEvent(window, QStringLiteral("settings.push_to_talk_applied"));
        QCOMPARE(applied.value(QStringLiteral("enabled")).toBool(), enabled);
        QCOMPARE(applied.value(QStringLiteral("mode_requires_key")).toBool(), false);
        QCOMPARE(applied.value(QStringLiteral("qt_key")).toInt(), qtKey);
        QCOMPARE(applied.value(QStringLiteral("vk")).toInt(), vk);
        QCOMPARE(applied.value(QStringLiteral("registered")).toBool(), registered);
    }

    void pushToTalkSignalsOfTheWorkbench()
    {
        MainWindow window(config());
        // The workbench's pushToTalkChanged uses the key carried by the signal, here Space.
        emit window.livePage()->pushToTalkChanged(true, Qt::Key_Space);
        QCOMPARE(window.hotkey()->virtualKey(), 0x20u);
        // The check box toggle re-reads the stored key (T), not the signal.
        window.settings().data.karaokePushToTalk = true;
        emit window.livePage()->pushToMuteModeChanged(false);
        QCOMPARE(window.hotkey()->virtualKey(), unsigned('T'));
    }

    void savedOutputFillsAnEmptyPicker()
    {
        UserSettings stored(settingsPath());
        stored.data.input = {QStringLiteral("mic-1"), QStringLiteral("Old name")};
        stored.data.output = {QStringLiteral("saved-out"), QStringLiteral("Saved speakers")};
        QVERIFY(stored.save());
        MainWindow window(config());
        auto* selection = window.settingsPage()->findChild<DeviceSelection*>();
        QVERIFY(selection);
        selection->setEnumerators({[] {
                                       // The pickers now list mic-1 as the only input and no
                                       // outputs.
                                       return std::vector<quillora::audio::OutputDevice>{
                                           {L"mic-1", L"Desk microphone"}};
                                   },
                                   noDevices});
        {
            // The pickers change without telling the window.
            const QSignalBlocker quiet(selection);
            selection->refresh();
        }
        QCOMPARE(window.settingsPage()->currentInputId(), QStringLiteral("mic-1"));
        QVERIFY(window.settingsPage()->currentOutputId().isEmpty());

        // The input comes from the picker; the output falls back to the saved id because the
        // picker has none. Both are logged only as hashes, and the settings file is saved.
        window.publishCurrentDevices();
        const QJsonObject devices = lastEvent(window, QStringLiteral("assistant.devices_changed"));
        QCOMPARE(devices.value(QStringLiteral("input_id_sha256")).toString(), deviceIdSha256(QStringLiteral("mic-1")));
        QCOMPARE(devices.value(QStringLiteral("output_id_sha256")).toString(), deviceIdSha256(QStringLiteral("saved-out")));
        QCOMPARE(window.livePage()->audioPanel()->outputDevice(), QStringLiteral("saved-out"));
        const QJsonObject saved = quillora::test::readJson(settingsPath());
        QCOMPARE(saved.value(QStringLiteral("input")).toObject().value(QStringLiteral("id")).toString(),
                 QStringLiteral("mic-1"));
        const QJsonObject applied = lastEvent(window, QStringLiteral("settings.devices_applied"));
        QCOMPARE(applied.value(QStringLiteral("input_selected")).toBool(), true);
        QCOMPARE(applied.value(QStringLiteral("output_selected")).toBool(), true);
    }

    void settingsPageSignalsReachThePages()
    {
        quillora::test::StudioRig rig;
        rig.enableStudioHost(true);
        MainWindow window(rig.config(config()));
        // The conversion page's first voice-library scan ends first.
        QTRY_VERIFY_WITH_TIMEOUT(eventNames(window).contains(QStringLiteral("voice.scan")),
                                 quillora::test::StudioRig::kWaitMs);
        // An empty output id means output_selected is false; the input id is stored in settings
        // straight away.
        emit window.settingsPage()->deviceSelectionChanged(QStringLiteral("in"), QStringLiteral("In"), QString(),
                                                           QString());
        const QJsonObject devices = lastEvent(window, QStringLiteral("assistant.devices_changed"));
        QCOMPARE(devices.value(QStringLiteral("input_id_sha256")).toString(), deviceIdSha256(QStringLiteral("in")));
        QCOMPARE(devices.value(QStringLiteral("output_selected")).toBool(), false);
        QCOMPARE(window.settings().data.input.id, QStringLiteral("in"));

        emit window.settingsPage()->rackAccompanimentChanged(true);
        QCOMPARE(lastEvent(window, QStringLiteral("assistant.rack_accompaniment")).value(QStringLiteral("enabled")),
                 QJsonValue(true));
        // Enabling rack accompaniment shows the workbench's hint label.
        QVERIFY(!window.livePage()->findChild<QLabel*>(QStringLiteral("rackAccompanimentHint"))->isHidden());

        // A new output reaches the mixing page.
        emit window.settingsPage()->deviceSelectionChanged(QStringLiteral("in"), QStringLiteral("In"),
                                                           QStringLiteral("out-9"), QStringLiteral("Speakers"));
        QCOMPARE(lastEvent(window, QStringLiteral("mix.output_changed")).value(QStringLiteral("selected")), QJsonValue(true));

        // Installed components make the studio look again: a new scan.
        const qsizetype scans = rig.project.requests(QStringLiteral("scan")).size();
        emit window.settingsPage()->componentsChanged();
        // componentsChanged leads to exactly one more scan request to the rig, and the refresh is
        // logged with scope new_tasks.
        QTRY_COMPARE_WITH_TIMEOUT(rig.project.requests(QStringLiteral("scan")).size(), scans + 1,
                                  quillora::test::StudioRig::kWaitMs);
        QCOMPARE(lastEvent(window, QStringLiteral("component.runtime_refreshed")).value(QStringLiteral("scope")),
                 QJsonValue(QStringLiteral("new_tasks")));
    }

    void workbenchSignalsReachTheOthers()
    {
        MainWindow window(config());
        emit window.livePage()->singingModeChanged(true);
        QCOMPARE(lastEvent(window, QStringLiteral("assistant.mode_changed")).value(QStringLiteral("mode")),
                 QJsonValue(QStringLiteral("singing")));
        emit window.livePage()->microphoneStateChanged(QStringLiteral("麦克风监听中"));
        QCOMPARE(labelText(window, "microphoneIndicator"), QStringLiteral("麦克风监听中"));
        emit window.assistantPage()->outputStatusChanged(QStringLiteral("输出中"));
        QCOMPARE(labelText(*window.livePage(), "workbenchMicrophoneOutputStatus"), QStringLiteral("麦克风输出：输出中"));

        // Losing activation releases a held push-to-talk key on the workbench.
        QEvent deactivated(QEvent::ActivationChange);
        window.livePage()->pressHold();
        QCoreApplication::sendEvent(&window, &deactivated);
        QVERIFY(!window.livePage()->control().key_held);
    }

    void pageAndServiceEventsAreLogged()
    {
        RuntimeConfig c = config();
        // Any non-empty server URL is enough for the announcement service to be created; nothing
        // here waits on a network reply.
        c.announcementServer = QUrl(QStringLiteral("https://127.0.0.1:9/"));
        MainWindow window(c);
        QVERIFY(window.announcements());
        emit window.livePage()->eventRecorded(QStringLiteral("audio.state"), {{QStringLiteral("error_code"), -5}});
        emit window.studioPage()->eventRecorded(QStringLiteral("training.started"), {});
        emit window.assistantPage()->eventRecorded(QStringLiteral("assistant.state"), {});
        emit window.settingsPage()->eventRecorded(QStringLiteral("settings.refreshed"), {});
        emit window.updateService()->stageLogged(QStringLiteral("update.checked"), QStringLiteral("up_to_date"));
        emit window.announcements()->stageLogged(QStringLiteral("fetched"), QStringLiteral("2 items"));

        const QStringList names = eventNames(window);
        // The six relayed events are the last six lines, in emit order.
        const QStringList tail = names.mid(names.size() - 6);
        QCOMPARE(tail, (QStringList{"audio.state", "training.started", "assistant.state", "settings.refreshed",
                                    "update.checked", "announcement.stage"}));
        // The window's log applies its level rules to relayed events, so a negative audio error
        // code becomes ERROR.
        QCOMPARE(lastEvent(window, QStringLiteral("audio.state")).value(QStringLiteral("level")).toString(),
                 QStringLiteral("ERROR"));
        // Update stages use the stage text as the event name and carry the detail in a code field.
        QCOMPARE(lastEvent(window, QStringLiteral("update.checked")).value(QStringLiteral("code")).toString(),
                 QStringLiteral("up_to_date"));
        // Announcement stages are all logged under one event name, with stage and detail fields.
        const QJsonObject stage = lastEvent(window, QStringLiteral("announcement.stage"));
        QCOMPARE(stage.value(QStringLiteral("stage")).toString(), QStringLiteral("fetched"));
        QCOMPARE(stage.value(QStringLiteral("detail")).toString(), QStringLiteral("2 items"));
    }

    void announcementsNeedAUsableServer()
    {
        RuntimeConfig c = config();
        c.announcementServer = QUrl();
        MainWindow window(c);
        QVERIFY(!window.announcements());
    }

    void probeDialogOpensOnce()
    {
        MainWindow window(config());
        emit window.settingsPage()->microphoneProbeRequested();
        // A QPointer follows the dialog, so the check at the end sees it become null.
        QPointer<MicrophoneProbeDialog> dialog = window.probeDialog();
        QVERIFY(dialog);
        QCOMPARE(dialog->parentWidget(), &window);
        window.openMicrophoneProbe();
        // Opening the probe again reuses the same dialog instead of creating a second one.
        QCOMPARE(window.probeDialog(), dialog.data());

        const auto workbenchPaused = [&window] {
            return lastEvent(window, QStringLiteral("microphone.diagnostic_pause")).value(QStringLiteral("paused"));
        };
        // A capture pause is relayed to both the workbench and the retouch page, and each logs it.
        emit dialog->capturePauseChanged(true);
        QCOMPARE(workbenchPaused(), QJsonValue(true));
        QCOMPARE(lastEvent(window, QStringLiteral("assistant.diagnostic_pause")).value(QStringLiteral("paused")),
                 QJsonValue(true));
        emit dialog->capturePauseChanged(false);
        QCOMPARE(workbenchPaused(), QJsonValue(false));
        QCOMPARE(lastEvent(window, QStringLiteral("assistant.diagnostic_pause")).value(QStringLiteral("paused")),
                 QJsonValue(false));

        emit dialog->eventRecorded(QStringLiteral("microphone.probe.result"), {});
        // Dialog events get the microphone module from their name.
        QCOMPARE(lastEvent(window, QStringLiteral("microphone.probe.result")).value(QStringLiteral("module")),
                 QJsonValue(QStringLiteral("microphone")));
        dialog->reject();
        // This is polled, since the dialog may go away only after pending events are processed.
        QTRY_VERIFY(!window.probeDialog());
    }

    void assistantPageCanBeRebuilt()
    {
        quillora::test::VoiceChainRig voice;
        MainWindow window(config());
        window.showPage(2);
        QPointer<LiveAssistantPage> before = window.assistantPage();
        // Installing a chain factory replaces the retouch page: the old page is destroyed and the
        // new one takes the same stack slot inside its scroll area, with the current index kept.
        window.setAssistantChainFactory(voice.factory());
        LiveAssistantPage* after = window.assistantPage();
        QVERIFY(!before);
        QVERIFY(after);
        auto* stack = window.findChild<QStackedWidget*>();
        QCOMPARE(stack->count(), 4);
        QCOMPARE(stack->currentIndex(), 2);
        QCOMPARE(qobject_cast<QScrollArea*>(stack->widget(2))->widget(), after);
        QVERIFY(voice.chain);
        QVERIFY(after->outputRequested());

        // The rebuilt page runs its chain on the devices the window hands it
        // and tells the workbench.
        window.applyDeviceSelection(QStringLiteral("mic-1"), QStringLiteral("Mic"), QStringLiteral("out-1"),
                                    QStringLiteral("Speakers"));
        QTRY_COMPARE_WITH_TIMEOUT(labelText(*window.livePage(), "workbenchMicrophoneOutputStatus"),
                                  QStringLiteral("麦克风输出：原声直通 · 48000 Hz · 2 声道"), 10000);
        QVERIFY(after->busy());
        QCOMPARE(voice.input.input().openedDevice(), std::wstring(L"mic-1"));
        QCOMPARE(lastEvent(window, QStringLiteral("assistant.requested")).value(QStringLiteral("output_id_sha256")),
                 QJsonValue(deviceIdSha256(QStringLiteral("out-1"))));

        emit after->eventRecorded(QStringLiteral("assistant.rebuilt"), {});
        QVERIFY(eventNames(window).contains(QStringLiteral("assistant.rebuilt")));
        // Enabling rack accompaniment turns off the rebuilt page's output request, which shows the
        // signal now goes to the new page.
        emit window.settingsPage()->rackAccompanimentChanged(true);
        QVERIFY(!after->outputRequested());
        QCOMPARE(lastEvent(window, QStringLiteral("assistant.rack_accompaniment")).value(QStringLiteral("enabled")),
                 QJsonValue(true));
    }

    void savedGeometryIsRestored()
    {
        QByteArray geometry;
        {
            MainWindow first(config());
            first.resize(1200, 800);
            geometry = first.saveGeometry();
        }
        UserSettings stored(settingsPath());
        // The saved geometry is stored as base64 Latin-1 text, so restoring it yields the 1200 by
        // 800 size.
        stored.data.windowGeometry = QString::fromLatin1(geometry.toBase64());
        QVERIFY(stored.save());
        MainWindow window(config());
        QCOMPARE(window.size(), QSize(1200, 800));
    }

    void brokenGeometryKeepsTheDefaultSize()
    {
        UserSettings stored(settingsPath());
        // Text that does not decode to geometry leaves the default 1380 by 880 size.
        stored.data.windowGeometry = QStringLiteral("not*base64");
        QVERIFY(stored.save());
        MainWindow window(config());
        QCOMPARE(window.size(), QSize(1380, 880));
    }

    void nothingBlocksAnIdleWindow()
    {
        MainWindow window(config());
        QVERIFY(window.updateBlockers().isEmpty());
    }

private:
    QString taskRoot() const { return m_dir->filePath(QStringLiteral("tasks")); }
    QString settingsPath() const { return m_dir->filePath(QStringLiteral("settings.json")); }

    // Points the task root and the settings file into this test's temporary folder; every other
    // field keeps its default.
    RuntimeConfig config() const
    {
        RuntimeConfig c;
        c.taskRoot = taskRoot();
        c.settingsPath = settingsPath();
        return c;
    }

    void storeTheme(int value)
    {
        UserSettings stored(settingsPath());
        stored.data.theme = value;
        // Marking the theme as chosen stops startup from replacing it with the default.
        stored.data.themeChosen = true;
        QVERIFY(stored.save());
    }

    // With QUILLORA_CAPTURE_DIR set, keeps a picture of the window per theme.
    static void saveScreenshot(MainWindow& window, const QString& name)
    {
        // Without the variable, no window is shown and nothing is saved.
        const QString folder = qEnvironmentVariable("QUILLORA_CAPTURE_DIR");
        if (folder.isEmpty())
            return;
        window.show();
        QVERIFY(window.grab().save(folder + QStringLiteral("/window-") + name + QStringLiteral(".png")));
    }

    // Held by pointer so that init and cleanup can create and drop them for each test, in a fixed
    // order.
    std::unique_ptr<ScopedUserFolders> m_folders;
    std::unique_ptr<QTemporaryDir> m_dir;
};

// A full QApplication is needed, because the window and its pages are widgets.
QTEST_MAIN(TestMainWindow)
#include "tst_main_window.moc"
