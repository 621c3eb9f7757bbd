/*
 * Drives the ComponentPanel widget through its named children, with a fresh TaskProject for every
 * test. Install runs go through the panel's child TaskBridge to a component host whose behaviour
 * per component is set with setScenario. Tests wait on TaskBridge::completed. Two spies record
 * eventRecorded and componentsChanged, and a connected lambda stores the status text at each
 * event, so passing status strings can be checked after a run. Opening file URLs is routed to
 * recordOpen instead of the desktop. The catalog and scenarios are set up before makePanel builds
 * the panel. cleanup tears down spies, then the panel, then the project.
 */
#include "task_fixture.h"

#include "support/recorded_events.h"
#include "tasks/component_panel.h"
#include "tasks/task_bridge.h"
#include "uikit/ui_icons.h"

#include <QComboBox>
#include <QDesktopServices>
#include <QLabel>
#include <QLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

#include <memory>

using quillora::desktop::ComponentPanel;
using quillora::desktop::TaskBridge;
using quillora::test::digestOf;
using quillora::test::eventNames;
using quillora::test::TaskProject;

namespace {

// Upper bound for waits on a real host run, used both for completion and for the first download
// event.
constexpr int kRunTimeoutMs = 20000;

// Passing Undefined as name leaves the key out, so the panel has to fall back to the id. bytes is
// a double so that sizes such as 2.5e9 fit.
QJsonObject entry(const QString& id, const QJsonValue& name, double bytes, const QString& digest)
{
    QJsonObject e{{"id", id}, {"sha256", digest}, {"bytes", bytes}};
    if (!name.isUndefined())
        e["name"] = name;
    return e;
}

// A single download snapshot at 40 percent, which scenarios report before they fail or hang.
QJsonObject download(const QString& component)
{
    return {{"stage", "download"}, {"progress", 40}, {"component_id", component}};
}

}  // namespace

class TestComponentPanel : public QObject {
    Q_OBJECT

    std::unique_ptr<TaskProject> m_project;
    // Owned by the test. It is reset after the two spies that watch it and before the project
    // whose files it uses.
    std::unique_ptr<ComponentPanel> m_panel;
    // Recreated by each makePanel. Arguments at index 1 hold the event's JSON payload.
    std::unique_ptr<QSignalSpy> m_events;
    std::unique_ptr<QSignalSpy> m_changes;
    // The status line at the moment of each recorded event.
    QStringList m_statusAtEvent;
    // URLs that recordOpen received in place of really opening them.
    QList<QUrl> m_opened;

    // The catalog the run tests install from.
    QJsonArray runCatalog() const
    {
        // The order gives combo-box indexes that the run tests rely on: 0 separation, 1 analysis,
        // 2 studio (fails), 3 studio-cuda (hangs), 4 models (unknown stage).
        return {entry("separation", "人声分离", 120e6, digestOf("sep")),
                entry("analysis", "歌曲分析", 80e6, digestOf("ana")),
                entry("studio", "音色工作室", 900e6, digestOf("stu")),
                entry("studio-cuda", "CUDA 加速", 2.5e9, digestOf("cuda")),
                entry("models", "模型", 300e6, digestOf("mod"))};
    }

    // studio fails while downloading, studio-cuda hangs there, models reports
    // a stage the panel does not know; the others install.
    void useFakeComponentHost()
    {
        // Scenarios are keyed "component_install:<id>". A scenario lists snapshots to emit and an
        // outcome, and a failure also carries an error_code and extra fields for the final event.
        m_project->setScenario("component_install:studio",
                               QJsonObject{{"outcome", "fail"},
                                           {"snapshots", QJsonArray{download("studio")}},
                                           {"error_code", "COMPONENT_DOWNLOAD"},
                                           {"finish_extra", QJsonObject{{"component_id", "studio"}}}});
        m_project->setScenario("component_install:studio-cuda",
                               QJsonObject{{"outcome", "hang"}, {"snapshots", QJsonArray{download("studio-cuda")}}});
        m_project->setScenario(
            "component_install:models",
            QJsonObject{{"snapshots",
                         QJsonArray{QJsonObject{{"stage", "unpack_cache"}, {"progress", 60}, {"component_id", "models"}}}}});
    }

    ComponentPanel* makePanel()
    {
        // Building a new panel replaces any earlier one. The spies and the status lambda attach to
        // the new instance only.
        m_panel = std::make_unique<ComponentPanel>(m_project->config);
        m_events = std::make_unique<QSignalSpy>(m_panel.get(), &ComponentPanel::eventRecorded);
        m_changes = std::make_unique<QSignalSpy>(m_panel.get(), &ComponentPanel::componentsChanged);
        // Connected after the spy, so entry i of m_statusAtEvent is the status shown when event i
        // was recorded.
        connect(m_panel.get(), &ComponentPanel::eventRecorded, this,
                [this] { m_statusAtEvent.append(status()); });
        return m_panel.get();
    }

    template <class T = QWidget>
    T* child(const char* name) const
    {
        // Searches the panel's children recursively by object name. It returns null when the
        // widget is absent, which fullPackage relies on.
        return m_panel->findChild<T*>(QString::fromLatin1(name));
    }

    QComboBox* choice() const { return child<QComboBox>("componentChoice"); }
    // Dereferences the label directly, so it is only called in tests where a catalog makes the
    // panel build its status line.
    QString status() const { return child<QLabel>("componentStatus")->text(); }

    QStringList itemTexts() const
    {
        QStringList texts;
        for (int i = 0; i < choice()->count(); ++i)
            texts.append(choice()->itemText(i));
        return texts;
    }

    // Installs the component at `index` and waits for the run to end.
    void runInstall(int index)
    {
        choice()->setCurrentIndex(index);
        QVERIFY(child<QPushButton>("installComponent")->isEnabled());
        auto* bridge = m_panel->findChild<TaskBridge*>();
        QSignalSpy done(bridge, &TaskBridge::completed);
        child<QPushButton>("installComponent")->click();
        // The bridge may complete during click() when it refuses the run, as in missingHostFails.
        // The test waits only if nothing has arrived yet, then expects exactly one completion.
        if (done.isEmpty())
            QVERIFY(done.wait(kRunTimeoutMs));
        QCOMPARE(done.size(), 1);
    }

public slots:
    // A public slot so that QDesktopServices can call it by name.
    void recordOpen(const QUrl& url) { m_opened.append(url); }

private slots:
    // For the whole test case, every file URL opened through QDesktopServices is delivered to
    // recordOpen.
    void initTestCase() { QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "recordOpen"); }
    void cleanupTestCase() { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }

    void init()
    {
        m_project = std::make_unique<TaskProject>();
        // The project's temporary directory must exist, or every later path in the test would be
        // meaningless.
        QVERIFY(m_project->dir.isValid());
        m_statusAtEvent.clear();
        m_opened.clear();
    }

    void cleanup()
    {
        m_events.reset();
        m_changes.reset();
        m_panel.reset();
        m_project.reset();
    }

    // Without a catalog only the title and the note are there.
    void fullPackage()
    {
        // With no catalog there is no combo box, no button and no progress bar, only the title and
        // note labels. refreshInstalled then emits nothing.
        makePanel();
        QCOMPARE(m_panel->objectName(), QStringLiteral("componentPanel"));
        QCOMPARE(m_panel->layout()->contentsMargins(), QMargins());
        QVERIFY(!choice());
        QVERIFY(m_panel->findChildren<QPushButton*>().isEmpty());
        QVERIFY(!m_panel->findChild<QProgressBar*>());
        const auto labels = m_panel->findChildren<QLabel*>();
        QCOMPARE(labels.size(), 2);
        QCOMPARE(labels.at(0)->objectName(), QStringLiteral("sectionTitle"));
        QCOMPARE(labels.at(0)->text(), QStringLiteral("功能组件"));
        QCOMPARE(labels.at(1)->objectName(), QStringLiteral("muted"));
        QCOMPARE(labels.at(1)->text(),
                 QStringLiteral("当前为完整包或本机预览，使用随包／本机运行环境。轻量包支持按需下载。"));
        m_panel->refreshInstalled();
        QCOMPARE(m_changes->size(), 0);
    }

    void catalogListing()
    {
        const QString sep = digestOf("sep");
        // Item text is "<name or id> · <bytes/1e6 rounded> MB · <state>", so 1499999 shows 1 MB
        // and 1500001 shows 2 MB. A missing or non-string name falls back to the id. The duplicate
        // separation entry is listed too and shows as installed, because state is looked up by id.
        m_project->useCatalog({entry("separation", "人声分离", 1499999, sep),
                               entry("analysis", QJsonValue::Undefined, 1500001, digestOf("ana")),
                               entry("studio", 5, 250e6, digestOf("stu")),
                               entry("separation", "人声分离（备用）", 0, digestOf("other"))});
        m_project->installComponent("separation", sep);
        useFakeComponentHost();
        makePanel();
        QCOMPARE(itemTexts(), (QStringList{"人声分离 · 1 MB · 已安装", "analysis · 2 MB · 未安装",
                                           "studio · 250 MB · 未安装", "人声分离（备用） · 0 MB · 已安装"}));
        // UserRole holds the id, and UserRole+1 holds the text without its install-state suffix.
        QCOMPARE(choice()->itemData(1, Qt::UserRole).toString(), QStringLiteral("analysis"));
        QCOMPARE(choice()->itemData(1, Qt::UserRole + 1).toString(), QStringLiteral("analysis · 2 MB · "));
        QCOMPARE(status(), QStringLiteral("选择组件后安装，所需依赖会一并下载。"));
        QVERIFY(m_panel->findChild<QLabel*>(QStringLiteral("muted"))
                    ->text()
                    .startsWith(QStringLiteral("按需安装，完成后即可使用，无需重启。")));
        QCOMPARE(child<QProgressBar>("componentProgress")->value(), 0);
        QCOMPARE(child<QProgressBar>("componentProgress")->maximum(), 100);
        QCOMPARE(child<QPushButton>("installComponent")->text(), QStringLiteral("下载并安装"));
        QVERIFY(child<QPushButton>("installComponent")->isEnabled());
        QCOMPARE(child<QPushButton>("cancelComponent")->text(), QStringLiteral("取消下载"));
        QVERIFY(!child<QPushButton>("cancelComponent")->isEnabled());
        auto* open = child<QPushButton>("openComponentDirectory");
        QCOMPARE(open->text(), QStringLiteral("打开组件目录"));
        QCOMPARE(open->property("uiIconId").toInt(), int(quillora::desktop::icons::Id::Folder));

        // A component installed outside the panel is noticed once.
        m_panel->refreshInstalled();
        QCOMPARE(m_changes->size(), 0);
        m_project->installComponent("analysis", digestOf("ana"));
        m_panel->refreshInstalled();
        m_panel->refreshInstalled();
        QCOMPARE(m_changes->size(), 1);
        QCOMPARE(choice()->itemText(1), QStringLiteral("analysis · 2 MB · 已安装"));
    }

    void invalidCatalog()
    {
        m_project->useCatalog({entry("separation", "人声分离", 1e6, digestOf("sep"))});
        // A schema-2 catalog is refused. The list stays empty, the status line explains why and
        // install is disabled.
        QVERIFY(quillora::test::writeFile(m_project->config.componentsCatalog, "{\"schema\": 2}"));
        useFakeComponentHost();
        makePanel();
        QCOMPARE(choice()->count(), 0);
        QCOMPARE(status(), QStringLiteral("组件清单缺失或无效，请联系提供软件的人员。"));
        QVERIFY(!child<QPushButton>("installComponent")->isEnabled());
    }

    void installSucceeds()
    {
        m_project->useCatalog(runCatalog());
        useFakeComponentHost();
        makePanel();
        auto* bridge = m_panel->findChild<TaskBridge*>();
        QVERIFY(bridge);
        // busyChanged fires once on start and once on finish. The lambda checks at each transition
        // that the choice and install button are disabled and cancel is enabled while busy.
        QSignalSpy busy(bridge, &TaskBridge::busyChanged);
        connect(bridge, &TaskBridge::busyChanged, this, [this](bool running) {
            QCOMPARE(choice()->isEnabled(), !running);
            QCOMPARE(child<QPushButton>("installComponent")->isEnabled(), !running);
            QCOMPARE(child<QPushButton>("cancelComponent")->isEnabled(), running);
        });
        runInstall(1);
        QCOMPARE(busy.size(), 2);
        // Event names are "component.<stage>". The status during the run shows the snapshot's
        // component_id, while the item text afterwards uses the catalog name.
        QCOMPARE(eventNames(*m_events),
                 (QStringList{"component.prepare", "component.download", "component.verify", "component.extract",
                              "component.check", "component.ready", "component.succeeded"}));
        QCOMPARE(m_statusAtEvent.at(0), QStringLiteral("analysis · 准备"));
        QCOMPARE(m_statusAtEvent.at(4), QStringLiteral("analysis · 检查运行环境"));
        QCOMPARE(m_statusAtEvent.at(5), QStringLiteral("analysis · 就绪"));
        QCOMPARE(m_events->at(1).at(1).toJsonObject().value("progress").toInt(), 40);
        // On success the bar ends at 100. The item switches to installed and componentsChanged
        // fires once.
        QCOMPARE(child<QProgressBar>("componentProgress")->value(), 100);
        QCOMPARE(status(), QStringLiteral("安装完成，组件已生效，无需重启。后续使用无需重复下载。"));
        QCOMPARE(m_events->last().at(1).toJsonObject().value("state").toString(), QStringLiteral("succeeded"));
        QCOMPARE(choice()->itemText(1), QStringLiteral("歌曲分析 · 80 MB · 已安装"));
        QCOMPARE(m_changes->size(), 1);
        QVERIFY(!quillora::desktop::componentDirectory(m_project->config, "analysis").isEmpty());
        QVERIFY(child<QPushButton>("installComponent")->isEnabled());
        QVERIFY(!child<QPushButton>("cancelComponent")->isEnabled());
    }

    void installFails()
    {
        m_project->useCatalog(runCatalog());
        useFakeComponentHost();
        makePanel();
        runInstall(2);
        // A failed run records its download stage and then the failure. The error_code reaches the
        // last event's payload, nothing counts as changed and install is enabled again.
        QCOMPARE(eventNames(*m_events), (QStringList{"component.download", "component.failed"}));
        QCOMPARE(m_statusAtEvent.first(), QStringLiteral("studio · 下载"));
        QCOMPARE(status(), QStringLiteral("安装失败：功能组件安装失败；请检查网络与磁盘空间。"));
        QCOMPARE(m_events->last().at(1).toJsonObject().value("error_code").toString(),
                 QStringLiteral("COMPONENT_DOWNLOAD"));
        QCOMPARE(choice()->itemText(2), QStringLiteral("音色工作室 · 900 MB · 未安装"));
        QCOMPARE(m_changes->size(), 0);
        QVERIFY(child<QPushButton>("installComponent")->isEnabled());
    }

    // The host went missing after the panel was built: the bridge refuses
    // the run and the panel shows why.
    void missingHostFails()
    {
        m_project->useCatalog(runCatalog());
        useFakeComponentHost();
        makePanel();
        // The host script is removed after the panel is built, so the bridge refuses the run and
        // only a failed event is recorded.
        QVERIFY(QFile::remove(m_project->config.projectRoot + "/tools/component_host.py"));
        runInstall(0);
        QCOMPARE(eventNames(*m_events), QStringList{"component.failed"});
        QCOMPARE(status(), QStringLiteral("安装失败：所需功能组件未安装；请到设置页安装。"));
    }

    void cancelInstall()
    {
        m_project->useCatalog(runCatalog());
        useFakeComponentHost();
        makePanel();
        // Index 3 is studio-cuda, whose scenario hangs after its download snapshot. Cancel stays
        // enabled until it is clicked.
        choice()->setCurrentIndex(3);
        auto* bridge = m_panel->findChild<TaskBridge*>();
        QSignalSpy done(bridge, &TaskBridge::completed);
        child<QPushButton>("installComponent")->click();
        QTRY_VERIFY_WITH_TIMEOUT(eventNames(*m_events).contains("component.download"), kRunTimeoutMs);
        QVERIFY(child<QPushButton>("cancelComponent")->isEnabled());
        child<QPushButton>("cancelComponent")->click();
        QTRY_COMPARE_WITH_TIMEOUT(done.size(), 1, kRunTimeoutMs);
        QCOMPARE(status(), QStringLiteral("已取消。已下载部分保留，可再次安装继续下载。"));
        QCOMPARE(eventNames(*m_events), (QStringList{"component.download", "component.cancelled"}));
    }

    void unknownStage()
    {
        m_project->useCatalog(runCatalog());
        useFakeComponentHost();
        makePanel();
        // The unknown stage still gives the event name "component.unpack_cache" and a generic
        // status label. The run succeeds.
        runInstall(4);
        QCOMPARE(eventNames(*m_events), (QStringList{"component.unpack_cache", "component.succeeded"}));
        QCOMPARE(m_statusAtEvent.first(), QStringLiteral("models · 处理组件"));
        QCOMPARE(choice()->itemText(4), QStringLiteral("模型 · 300 MB · 已安装"));
    }

    // Only integer-valued numbers are shown, and values above 100 are clamped to 100. Fractions,
    // text and a missing value show 0.
    void progressValues_data()
    {
        QTest::addColumn<QJsonValue>("progress");
        QTest::addColumn<int>("shown");
        QTest::newRow("whole") << QJsonValue(42) << 42;
        QTest::newRow("whole as decimal") << QJsonValue(42.0) << 42;
        QTest::newRow("fraction") << QJsonValue(42.5) << 0;
        QTest::newRow("text") << QJsonValue("42") << 0;
        QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << 0;
        QTest::newRow("above range") << QJsonValue(250) << 100;
    }
    void progressValues()
    {
        QFETCH(QJsonValue, progress);
        QFETCH(int, shown);
        m_project->useCatalog(runCatalog());
        makePanel();
        auto* bar = child<QProgressBar>("componentProgress");
        // Starting from 7 proves that unusable progress resets the bar to 0 instead of leaving it
        // unchanged.
        bar->setValue(7);
        QJsonObject snapshot{{"state", "running"}, {"stage", "download"}, {"component_id", "analysis"}};
        if (!progress.isUndefined())
            snapshot["progress"] = progress;
        // Emitting the bridge signal directly feeds the panel without a host. The recorded payload
        // is the snapshot unchanged.
        emit m_panel->findChild<TaskBridge*>()->snapshotChanged(snapshot);
        QCOMPARE(bar->value(), shown);
        QCOMPARE(eventNames(*m_events), QStringList{"component.download"});
        QCOMPARE(m_events->at(0).at(1).toJsonObject(), snapshot);
    }

    // Opening passes componentRoot as a file URL, the directory exists afterwards and the event
    // reports opened true.
    void openDirectory()
    {
        m_project->useCatalog(runCatalog());
        makePanel();
        child<QPushButton>("openComponentDirectory")->click();
        QCOMPARE(m_opened, QList<QUrl>{QUrl::fromLocalFile(m_project->config.componentRoot)});
        QVERIFY(QFileInfo(m_project->config.componentRoot).isDir());
        QCOMPARE(eventNames(*m_events), QStringList{"component.open_directory"});
        QCOMPARE(m_events->at(0).at(1).toJsonObject(), (QJsonObject{{"opened", true}}));
    }

    void openDirectoryWithoutRoot()
    {
        m_project->useCatalog(runCatalog());
        // With no component root nothing is opened. The status asks the user to check permissions
        // and the event reports opened false.
        m_project->config.componentRoot.clear();
        makePanel();
        child<QPushButton>("openComponentDirectory")->click();
        QVERIFY(m_opened.isEmpty());
        QCOMPARE(status(), QStringLiteral("无法打开组件目录，请检查目录权限后重试。"));
        QCOMPARE(m_events->at(0).at(1).toJsonObject(), (QJsonObject{{"opened", false}}));
    }

    // Destroying the panel mid-install ends the host.
    void destroyWhileInstalling()
    {
        // Index 3 hangs mid-download. The spies are reset before the panel so that none outlives
        // the object it watches, and the test passes when destruction returns.
        m_project->useCatalog(runCatalog());
        useFakeComponentHost();
        makePanel();
        choice()->setCurrentIndex(3);
        child<QPushButton>("installComponent")->click();
        QTRY_VERIFY_WITH_TIMEOUT(eventNames(*m_events).contains("component.download"), kRunTimeoutMs);
        m_events.reset();
        m_changes.reset();
        m_panel.reset();
    }
};

// Creates a full application, because the panel's widgets need one.
QTEST_MAIN(TestComponentPanel)
#include "tst_component_panel.moc"
