/*
 * Qt Test suite for TrainingPage that drives the page through a PageFixture, which owns the page,
 * its project, settings and recorded events. Each test starts from a fresh fixture. Tests that
 * need a differently configured page first change the fixture's project or settings and then call
 * makePage to rebuild the page. Scenario gates set on the project keep a high-notes run open until
 * the test calls openGate, so the busy state can be inspected mid-run. Finished runs are awaited
 * with QTRY macros bounded by kRunMs.
 */
#include "training/training_page.h"

#include "core/user_settings.h"
#include "support/fake_path_opener.h"
#include "support/process_liveness.h"
#include "support/recorded_events.h"
#include "page_fixture.h"
#include "uikit/theme.h"
#include "uikit/ui_icons.h"

#include <QComboBox>
#include <QDir>
#include <QHeaderView>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>

#include <memory>

using namespace quillora::desktop;
using quillora::test::eventNames;
using quillora::test::FakePathOpener;
using quillora::test::PageFixture;

namespace {

// Upper bound in milliseconds for every QTRY wait, whether for a run to end or a host to write its
// pid file; 30000 ms is 30 seconds.
constexpr int kRunMs = 30000;

// Expected taskDetail text when the page is built with the Inspect task available.
const QString kDetailReady = QStringLiteral("选择有权用于训练的干声素材，然后开始检查。");
// Expected taskDetail text when Inspect is unavailable at construction; it is also expected after
// a refresh made while busy, which shows that refresh changed nothing.
const QString kDetailMissing = QStringLiteral("本地任务环境未配置。轻量包请到设置 → 功能组件安装训练环境后重试。");

// The page's controls that start work (all disabled while it is busy).
const char* const kStartControls[] = {"startTask", "startTraining", "importMaterialFolder", "clearFiles",
                                      "openRecording", "removeRecording", "listenRecordingReview",
                                      "acceptRecordingReview"};

}  // namespace

// Each private slot below is run by QTest as a test function, with init before it and cleanup
// after it.
class TestTrainingPage : public QObject {
    Q_OBJECT

    std::unique_ptr<PageFixture> f;

    // These helpers forward to the fixture so tests can look up widgets by object name.
    QPushButton* button(const char* name) const { return f->button(name); }
    QString label(const char* name) const { return f->label(name); }
    HighNotesPanel* panel() const { return f->panel(); }
    template <class T>
    T* child(const QString& name) const
    {
        return f->child<T>(name);
    }
    // Path of a material file named take.wav from the fixture; tests pass it to the high-notes
    // panel as its only source.
    QString source() const { return f->material(QStringLiteral("take.wav")); }

private slots:
    // Runs before every test function and every data row, so no page state carries over from one
    // test to the next.
    void init() { f = std::make_unique<PageFixture>(); }
    void cleanup() { f.reset(); }

    // Each row gives an object name, the expected text, and the expected enabled state right after
    // construction. Rows with empty text are widgets whose text layout() never compares.
    void layout_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("badge") << "badge" << "本地训练" << true;
        QTest::newRow("clearFiles") << "clearFiles" << "清空" << false;
        QTest::newRow("importMaterialFolder") << "importMaterialFolder" << "导入文件夹" << true;
        QTest::newRow("filesTable") << "filesTable" << "" << true;
        QTest::newRow("recordingStatus")
            << "recordingStatus"
            << "每段录音到 600 秒上限时自动结束，保存的 WAV 严格小于 600 秒；一次训练素材合计须超过 8 分钟且不超过 18 "
               "分钟。录完请回听，再点“开始检查”。若声音发闷或失真，先调整位置、房间或设备再重录。"
            << true;
        QTest::newRow("startRecording") << "startRecording" << "开始录音" << true;
        QTest::newRow("openRecording") << "openRecording" << "回听上次录音" << false;
        QTest::newRow("openRecordingDirectory") << "openRecordingDirectory" << "打开录音目录" << true;
        QTest::newRow("removeRecording") << "removeRecording" << "从素材移除上次录音" << false;
        QTest::newRow("recordingReviews") << "recordingReviews" << "" << true;
        QTest::newRow("listenRecordingReview") << "listenRecordingReview" << "回听选中录音" << false;
        QTest::newRow("acceptRecordingReview") << "acceptRecordingReview" << "已回听，认可并加入素材" << false;
        QTest::newRow("highNotesPanel") << "highNotesPanel" << "" << true;
        QTest::newRow("taskStatus") << "taskStatus" << "准备就绪" << true;
        QTest::newRow("taskDetail") << "taskDetail" << kDetailReady << true;
        QTest::newRow("cancelTask") << "cancelTask" << "取消检查" << false;
        QTest::newRow("startTask") << "startTask" << "开始检查" << false;
        QTest::newRow("modelName") << "modelName" << "我的音色" << true;
        QTest::newRow("epochs") << "epochs" << "100" << true;
        QTest::newRow("startTraining") << "startTraining" << "开始训练" << false;
        QTest::newRow("recommendedEpochs")
            << "recommendedEpochs" << "检查通过后显示建议起始轮次；可自行调整，音色效果以试听为准。" << true;
        QTest::newRow("trainStatus") << "trainStatus" << "素材尚未通过检查，暂不能开始训练。" << true;
        QTest::newRow("openModelDirectory") << "openModelDirectory" << "打开导出的模型目录" << true;
    }

    void layout()
    {
        QFETCH(QString, name);
        QFETCH(QString, text);
        QFETCH(bool, enabled);
        // findChildren searches recursively, and the row requires exactly one match, so a
        // duplicate object name anywhere in the page fails it.
        const QList<QWidget*> found = f->page->findChildren<QWidget*>(name);
        QCOMPARE(found.size(), 1);
        QWidget* widget = found.first();
        QCOMPARE(widget->isEnabled(), enabled);
        // Text is compared only for labels, buttons, line edits and spin boxes; for other widget
        // types, such as tables, only the enabled state is checked. A spin box is compared through
        // its number, so a value of 100 must match "100".
        if (auto* l = qobject_cast<QLabel*>(widget))
            QCOMPARE(l->text(), text);
        else if (auto* b = qobject_cast<QAbstractButton*>(widget))
            QCOMPARE(b->text(), text);
        else if (auto* e = qobject_cast<QLineEdit*>(widget))
            QCOMPARE(e->text(), text);
        else if (auto* s = qobject_cast<QSpinBox*>(widget))
            QCOMPARE(QString::number(s->value()), text);
    }

    void tablesAndTitles()
    {
        // Both lists are sorted, so the layout order of section titles does not matter, but every
        // title must appear exactly as often as expected.
        QStringList titles;
        for (QLabel* l : f->page->findChildren<QLabel*>("sectionTitle"))
            titles << l->text();
        titles.sort();
        QStringList expected{"人声训练", "素材检查    →    音色训练    →    生成翻唱", "训练素材", "录制训练干声",
                             "生成高音补全 · 试验功能", "音色训练"};
        expected.sort();
        QCOMPARE(titles, expected);

        auto* files = child<QTableWidget>("filesTable");
        QCOMPARE(files->columnCount(), 5);
        QCOMPARE(files->rowCount(), 0);
        QCOMPARE(files->horizontalHeaderItem(0)->text(), QStringLiteral("文件"));
        QCOMPARE(files->horizontalHeaderItem(4)->text(), QStringLiteral("操作"));
        QCOMPARE(files->horizontalHeader()->sectionResizeMode(0), QHeaderView::Stretch);
        // The last column of the files table must be exactly 80 pixels wide, while column 0
        // stretches to fill the rest.
        QCOMPARE(files->horizontalHeader()->sectionSize(4), 80);
        QCOMPARE(files->contextMenuPolicy(), Qt::CustomContextMenu);
        QVERIFY(files->verticalHeader()->isHidden());

        auto* reviews = child<QTableWidget>("recordingReviews");
        QCOMPARE(reviews->columnCount(), 2);
        QCOMPARE(reviews->horizontalHeaderItem(1)->text(), QStringLiteral("异常记录（时间为 WAV 内位置）"));
        QCOMPARE(reviews->minimumHeight(), 100);
        QCOMPARE(reviews->maximumHeight(), 160);
        QCOMPARE(reviews->selectionMode(), QAbstractItemView::SingleSelection);

        QVERIFY(button("startTask")->property("primary").toBool());
        QVERIFY(button("startTraining")->property("primary").toBool());
        QCOMPARE(child<QLineEdit>("modelName")->maxLength(), 64);
        QCOMPARE(child<QSpinBox>("epochs")->minimum(), 1);
        QCOMPARE(child<QSpinBox>("epochs")->maximum(), 2000);
    }

    void detailWithoutInspectionHost()
    {
        // Availability must be set before makePage because the page reads it while it is being
        // built.
        f->project->setAvailable(TaskKind::Inspect, false);
        f->makePage();
        QCOMPARE(label("taskDetail"), kDetailMissing);
    }

    void trainingSettings()
    {
        f->settings->data.trainingModelName = QStringLiteral("晚风");
        f->settings->data.trainingEpochs = 250;
        f->makePage();
        auto* name = child<QLineEdit>("modelName");
        auto* epochs = child<QSpinBox>("epochs");
        QCOMPARE(name->text(), QStringLiteral("晚风"));
        QCOMPARE(epochs->value(), 250);

        // setText does not emit editingFinished, so the signal is emitted by hand. Reloading
        // settings.json from disk proves the value was written, and the surrounding spaces are
        // expected to be kept as typed.
        name->setText(QStringLiteral(" 新的音色 "));
        emit name->editingFinished();
        epochs->setValue(1200);
        emit epochs->editingFinished();
        UserSettings saved(f->project->path("settings.json"));
        saved.load();
        QCOMPARE(saved.data.trainingModelName, QStringLiteral(" 新的音色 "));
        QCOMPARE(saved.data.trainingEpochs, 1200);
    }

    void componentsAppear()
    {
        f->project->setAvailable(TaskKind::Inspect, false);
        f->makePage();
        // Overwrites the status so the test can show that refreshComponents resets it once Inspect
        // becomes available.
        child<QLabel>("taskStatus")->setText(QStringLiteral("检查失败"));
        f->project->setAvailable(TaskKind::Inspect, true);
        f->page->refreshComponents();
        QCOMPARE(label("taskStatus"), QStringLiteral("准备就绪"));
        QCOMPARE(label("taskDetail"), QStringLiteral("运行环境已就绪，可导入素材或检查已选择的素材。"));
    }

    void componentsWhileBusyChangeNothing()
    {
        f->project->setAvailable(TaskKind::Inspect, false);
        // The "go" gate holds the high-notes run open, so the page stays busy until openGate
        // below.
        f->project->setScenario("high_notes", QJsonObject{{"gate", "go"}});
        f->makePage();
        panel()->setSources({source()});
        panel()->findChild<QPushButton*>("generateHighNotes")->click();
        QVERIFY(f->page->busy());
        f->project->setAvailable(TaskKind::Inspect, true);
        // This refresh happens while the page is busy, and the detail text must stay as it was
        // built.
        f->page->refreshComponents();
        QCOMPARE(label("taskDetail"), kDetailMissing);
        f->project->openGate("go");
        QTRY_VERIFY_WITH_TIMEOUT(!f->page->busy(), kRunMs);
        // Once the run has ended, the same refresh is applied and the ready text appears.
        f->page->refreshComponents();
        QCOMPARE(label("taskDetail"), QStringLiteral("运行环境已就绪，可导入素材或检查已选择的素材。"));
    }

    // The panel's work makes the page busy and locks every start control of
    // the page; the panel's cancel stays enabled.
    void panelWorkMakesThePageBusy()
    {
        f->project->setScenario("high_notes", QJsonObject{{"gate", "go"}});
        // The spy is connected before the click so it records both transitions: exactly one true,
        // then exactly one false.
        QSignalSpy busy(f->page.get(), &TrainingPage::busyChanged);
        panel()->setSources({source()});
        panel()->findChild<QPushButton*>("generateHighNotes")->click();
        QVERIFY(f->page->busy());
        QVERIFY(!f->page->downloading());
        QCOMPARE(busy.size(), 1);
        QCOMPARE(busy[0][0].toBool(), true);
        for (const char* name : kStartControls)
            QVERIFY2(!button(name)->isEnabled(), name);
        // Recording, the page's own cancel, the model name and the epochs box are locked as well,
        // even though they are not in kStartControls.
        QVERIFY(!button("startRecording")->isEnabled());
        QVERIFY(!button("cancelTask")->isEnabled());
        QVERIFY(!child<QLineEdit>("modelName")->isEnabled());
        QVERIFY(!child<QSpinBox>("epochs")->isEnabled());
        QVERIFY(panel()->findChild<QPushButton*>("cancelHighNotes")->isEnabled());
        f->project->openGate("go");
        QTRY_VERIFY_WITH_TIMEOUT(!f->page->busy(), kRunMs);
        QCOMPARE(busy.size(), 2);
        QCOMPARE(busy[1][0].toBool(), false);
        QVERIFY(button("startRecording")->isEnabled());
        QVERIFY(eventNames(*f->events).contains("high_notes.finished"));
    }

    void closingWhileThePanelDownloads()
    {
        // The "hang" outcome keeps the install running, so the page stays downloading and busy
        // until stopForClose cancels it.
        f->project->setScenario("component_install", QJsonObject{{"outcome", "hang"}});
        panel()->findChild<QPushButton*>("installHighNotes")->click();
        QVERIFY(f->page->downloading());
        QVERIFY(f->page->busy());
        f->page->stopForClose();
        QCOMPARE(label("taskStatus"), QStringLiteral("正在取消任务并关闭"));
        QVERIFY(!button("cancelTask")->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!f->page->busy(), kRunMs);
        QCOMPARE(panel()->findChild<QLabel*>("highNotesStatus")->text(),
                 QStringLiteral("已取消，原始干声保留。下载可再次继续。"));
    }

    void closingWhileIdleChangesNothing()
    {
        // Closing while idle must leave the status untouched and record no events.
        f->page->stopForClose();
        QCOMPARE(label("taskStatus"), QStringLiteral("准备就绪"));
        QCOMPARE(f->events->size(), 0);
        QVERIFY(!f->page->busy());
    }

    void modelFolderIsRecreated()
    {
        FakePathOpener opener;
        // The models folder is created and then removed so it is absent before the click, and the
        // click has to recreate it.
        const QString models = QDir(f->project->config.taskRoot).filePath("studio/models");
        QVERIFY(QDir().mkpath(models));
        QVERIFY(QDir(models).removeRecursively());
        button("openModelDirectory")->click();
        QVERIFY(QFileInfo(models).isDir());
        QCOMPARE(opener.opened(), QStringList{models});
        // When the opener reports failure, the click is still expected to record no events.
        opener.setSucceed(false);
        button("openModelDirectory")->click();
        QCOMPARE(f->events->size(), 0);
    }

    // The page as it looks in each theme; with QUILLORA_CAPTURE_DIR set the
    // pictures are kept there for a look.
    void rendersInEveryTheme_data()
    {
        QTest::addColumn<int>("mode");
        QTest::newRow("light") << int(theme::Mode::Light);
        QTest::newRow("dark") << int(theme::Mode::Dark);
        QTest::newRow("celadon") << int(theme::Mode::Celadon);
    }

    void rendersInEveryTheme()
    {
        QFETCH(int, mode);
        // The theme and stylesheet are applied before makePage so the page is built under them.
        // The stylesheet is cleared after the grab so later tests do not inherit it.
        theme::setActiveMode(theme::Mode(mode));
        qApp->setStyleSheet(theme::styleSheet(QString(), theme::Mode(mode)));
        f->makePage();
        icons::refresh(f->page.get());
        // The width is fixed at 1040 and the height follows the size hint; the grabbed image must
        // be more than 1000 pixels tall.
        f->page->resize(1040, f->page->sizeHint().height());
        const QImage image = f->page->grab().toImage();
        qApp->setStyleSheet(QString());
        QVERIFY(!image.isNull());
        QVERIFY(image.height() > 1000);
        const QString folder = qEnvironmentVariable("QUILLORA_CAPTURE_DIR");
        // The file is named after the mode's integer value, for example training-page-1.png for
        // the mode whose value is 1.
        if (!folder.isEmpty())
            QVERIFY(image.save(QDir(folder).filePath(QStringLiteral("training-page-%1.png").arg(mode))));
    }

    // The page's bridges end their hosts, grandchildren included, when the
    // page goes away mid-run.
    void destroyingThePageEndsTheHost()
    {
        const QString pidFile = f->project->path("host.pid");
        // The "never" gate keeps the host running indefinitely. The host writes two
        // space-separated pids to pid_file: its own and its grandchild's.
        f->project->setScenario("high_notes",
                               QJsonObject{{"gate", "never"}, {"pid_file", pidFile}, {"grandchild", true}});
        panel()->setSources({source()});
        panel()->findChild<QPushButton*>("generateHighNotes")->click();
        // Waits for a non-empty pid file, because the host writes it only after it has started.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(pidFile).size() > 0, kRunMs);
        QFile file(pidFile);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QList<QByteArray> pids = file.readAll().trimmed().split(' ');
        QCOMPARE(pids.size(), 2);
        QVERIFY(quillora::test::processAlive(pids[0].toLongLong()));
        // The recorder is destroyed before the page, so destroying the page is what has to end
        // both processes. The checks then wait until each pid is gone.
        f->events.reset();
        f->page.reset();
        QVERIFY(quillora::test::waitProcessGone(pids[0].toLongLong()));
        QVERIFY(quillora::test::waitProcessGone(pids[1].toLongLong()));
    }
};

// QTEST_MAIN creates the application and runs the test class. The moc include is needed because
// the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(TestTrainingPage)
#include "tst_training_page.moc"
