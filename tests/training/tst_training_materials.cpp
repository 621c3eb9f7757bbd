/*
 * Drives the training page through PageFixture, covering the material table, folder import,
 * skipping of takes awaiting review, inspection tasks on a fake host, the duration gate and epoch
 * suggestion, and training runs with cancel and failure. init gives each test a fresh fixture and
 * cleanup drops it, so the page, the fake project, the settings and the event log start empty.
 * Host behaviour is set with setScenario before the start button is clicked. Labels and table
 * cells are read by object name and compared against the exact user-facing text.
 */
#include "page_fixture.h"

#include "studio/conversion_page.h"
#include "support/fake_file_dialogs.h"
#include "support/fake_path_opener.h"
#include "uikit/error_messages.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QLineEdit>
#include <QMenu>
#include <QSpinBox>

using namespace quillora::desktop;
using namespace quillora::test;

namespace {

const QString kBeforeInspection = QStringLiteral("检查通过后显示建议起始轮次；可自行调整，音色效果以试听为准。");
const QString kNotInspected = QStringLiteral("素材尚未通过检查，暂不能开始训练。");
const QString kPassed = QStringLiteral("素材已通过检查，可设置轮次后开始训练。");
// %1 is the suggested epoch count and %2 the segment count. durationGate and epochSuggestion fill
// both with worked values.
const QString kSuggestion =
    QStringLiteral("按约 3 万训练步估算：%1 轮（约 %2 个片段）。仅供估算训练量，可自行调整；音色效果以试听为准。");

// Names are zero-padded to three digits, so take-007.wav sorts before take-010.wav. Above 999 the
// field simply grows, as with note-20000.txt. The default /m paths are never created on disk.
QStringList paths(int count, const QString& pattern = QStringLiteral("/m/take-%1.wav"))
{
    QStringList list;
    for (int i = 0; i < count; ++i)
        list << pattern.arg(i, 3, 10, QLatin1Char('0'));
    return list;
}

// Empty files (and folders for names ending in "/") below `folder`.
void makeEntries(const QString& folder, const QStringList& names)
{
    QDir().mkpath(folder);
    for (const QString& name : names) {
        if (name.endsWith('/')) {
            // mkpath and filePath are both relative to folder, so an entry like sub/inner.wav only
            // works when sub/ comes earlier in the list.
            QDir(folder).mkpath(name);
        } else {
            QFile file(QDir(folder).filePath(name));
            file.open(QIODevice::WriteOnly);
        }
    }
}

// A schema-1 review sidecar with both flags chosen by the caller.
QJsonObject sidecar(bool accepted, bool dismissed)
{
    return {{"schema", 1}, {"accepted", accepted}, {"dismissed", dismissed}, {"recording_id", "r1"}};
}

}  // namespace

class TestTrainingMaterials : public QObject {
    Q_OBJECT

    std::unique_ptr<PageFixture> f;

    // Column 0 of filesTable holds the file names shown to the user.
    QStringList materialNames() const { return f->column("filesTable", 0); }

    // Runs an inspection of `files` with the fake host's `scenario`; true once it completed.
    bool inspect(const QStringList& files, const QJsonObject& scenario = {})
    {
        f->project->setScenario("inspect", scenario);
        f->page->setFiles(files);
        // Returns false without clicking when start is disabled, for example with no inspection
        // host or no files.
        if (!f->button("startTask")->isEnabled())
            return false;
        // Counting the earlier finished events first means the wait needs a new one, so a second
        // run in the same test cannot be satisfied by an old event.
        const int before = eventNames(*f->events).count("task.finished");
        f->button("startTask")->click();
        return f->waitForEvent("task.finished", before + 1);
    }

    // Materials with inspection durations summing to `seconds` over one file.
    bool passInspection(double seconds = 600)
    {
        // One file whose reported duration is `seconds`. The default 600 s lies inside the gate of
        // more than 480 and at most 1080 seconds.
        return inspect({f->material("voice.wav")}, {{"durations", QJsonArray{seconds}}});
    }

private slots:
    void init() { f = std::make_unique<PageFixture>(); }
    void cleanup() { f.reset(); }

    void materialLimit()
    {
        // 128 files is the table's limit. A list of 129 is refused as a whole with the limit
        // message, and the previous 128 rows stay.
        f->page->setFiles(paths(128));
        QCOMPARE(f->table("filesTable")->rowCount(), 128);
        QVERIFY(f->button("clearFiles")->isEnabled());
        QVERIFY(f->button("startTask")->isEnabled());
        QVERIFY(!f->button("startRecording")->isEnabled());
        // The status is set to a marker first, so the check proves the 129-file call wrote the
        // message.
        f->child<QLabel>("taskStatus")->setText("x");
        f->page->setFiles(paths(129));
        QCOMPARE(f->label("taskStatus"), QStringLiteral("一次最多选择 128 个文件"));
        QCOMPARE(f->table("filesTable")->rowCount(), 128);
    }

    void clearing()
    {
        f->page->setFiles({f->material("a.wav"), f->material("b.wav")});
        QCOMPARE(materialNames(), (QStringList{"a.wav", "b.wav"}));
        f->button("clearFiles")->click();
        QCOMPARE(f->table("filesTable")->rowCount(), 0);
        QVERIFY(!f->button("clearFiles")->isEnabled());
        QVERIFY(!f->button("startTask")->isEnabled());
        QStringList muted;
        // The file count text sits in one of the labels named muted.
        for (QLabel* l : f->page->findChildren<QLabel*>("muted"))
            muted << l->text();
        QVERIFY(muted.contains(QStringLiteral("已选择 0 个文件 · 素材不会上传或被改写")));
    }

    void rowsShowTheFormat_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("format");
        // Only mp3 and m4a, in any letter case, get the lossy label; aac and flac show WAV until
        // they are inspected.
        QTest::newRow("wav") << "a.wav" << "WAV";
        QTest::newRow("aac") << "a.aac" << "WAV";
        QTest::newRow("flac") << "a.flac" << "WAV";
        QTest::newRow("mp3") << "a.mp3" << "MP3 · 有损";
        QTest::newRow("M4a") << "a.M4a" << "M4A · 有损";
    }

    void rowsShowTheFormat()
    {
        QFETCH(QString, name);
        QFETCH(QString, format);
        f->page->setFiles({"/m/" + name});
        QCOMPARE(f->cell(0, 0), name);
        // Before inspection the duration cell shows a dash.
        QCOMPARE(f->cell(0, 1), QStringLiteral("—"));
        QCOMPARE(f->cell(0, 2), format);
        QCOMPARE(f->cell(0, 3), QStringLiteral("未检查"));
        // Column 4 holds a cell widget that contains the remove button, found by its object name.
        auto* remove = f->table("filesTable")->cellWidget(0, 4)->findChild<QPushButton*>("removeTrainingMaterial");
        QVERIFY(remove);
        QCOMPARE(remove->text(), QStringLiteral("剔除"));
        QVERIFY(remove->property("compactTableAction").toBool());
        QCOMPARE(remove->accessibleName(), QStringLiteral("剔除素材 ") + name);
        QCOMPARE(remove->toolTip(), QStringLiteral("仅从当前训练素材列表剔除，保留原文件；剔除后需重新检查。"));
    }

    void detailFollowsTheEnvironment_data()
    {
        QTest::addColumn<bool>("available");
        QTest::addColumn<QString>("detail");
        QTest::newRow("host") << true
                              << "当前只检查音频结构、静音、重复和削波，不判断音色质量；MP3／M4A（AAC）为有损格式，训练效果可能低于 WAV。";
        QTest::newRow("no host") << false << "缺少训练环境，请到设置 → 功能组件安装后重试。";
    }

    void detailFollowsTheEnvironment()
    {
        QFETCH(bool, available);
        QFETCH(QString, detail);
        // Availability is set before setFiles. The detail, the start button and both gate texts
        // are then read from that state.
        f->project->setAvailable(TaskKind::Inspect, available);
        f->page->setFiles({f->material("a.wav")});
        QCOMPARE(f->label("taskDetail"), detail);
        QCOMPARE(f->label("taskStatus"), QStringLiteral("准备就绪"));
        QCOMPARE(f->button("startTask")->isEnabled(), available);
        QCOMPARE(f->label("recommendedEpochs"), kBeforeInspection);
        QCOMPARE(f->label("trainStatus"), kNotInspected);
    }

    void folderImport_data()
    {
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<QStringList>("imported");  // file names, in order (empty: only count them)
        QTest::addColumn<int>("count");        QTest::addColumn<QJsonObject>("event");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("detail");

        const QString ready = QStringLiteral("准备就绪");
        const QString plain =
            QStringLiteral("当前只检查音频结构、静音、重复和削波，不判断音色质量；MP3／M4A（AAC）为有损格式，训练效果可能低于 WAV。");
        // 19999 text files plus one WAV make exactly 20000 entries. They are still scanned in
        // full, so the WAV is found and scan_capped stays false.
        QStringList twentyThousand = paths(19999, "note-%1.txt");
        twentyThousand << "take.wav";
        QTest::newRow("20,000 entries are scanned")
            << twentyThousand << QStringList{"take.wav"} << 1
            << QJsonObject{{"imported", 1}, {"over_limit", false}, {"scan_capped", false}} << ready << plain;
        // One entry past 20000 stops the scan. With no audio found, the table keeps kept.wav, so
        // the count is 1.
        QTest::newRow("20,001 entries without audio are capped")
            << paths(20001, "note-%1.txt") << QStringList() << 1
            << QJsonObject{{"imported", 0}, {"over_limit", false}, {"scan_capped", true}} << "未发现音频素材"
            << "文件夹条目过多，未完成扫描；请选择只包含干声素材的文件夹。";
        // Which entry the cap leaves out depends on the walk: only the count is fixed.
        QTest::newRow("capped with audio")
            << paths(20001, "take-%1.wav") << QStringList() << 128
            << QJsonObject{{"imported", 128}, {"over_limit", true}, {"scan_capped", true}} << ready
            << "文件夹内音频超过 128 个上限，已按名称顺序导入前 128 个。";
        // Suffixes match in any case but must be the whole suffix, so f.wav.txt is skipped. aac
        // and flac are not imported from a folder, subfolders are walked, and results are sorted
        // case-insensitively by file name rather than by path.
        QTest::newRow("suffixes in any case")
            << QStringList{"Take.WAV", "b.Mp3", "c.m4A", "d.aac", "e.flac", "f.wav.txt", "sub/", "sub/inner.wav"}
            << QStringList{"b.Mp3", "c.m4A", "inner.wav", "Take.WAV"} << 4
            << QJsonObject{{"imported", 4}, {"over_limit", false}, {"scan_capped", false}} << ready << plain;
        // 200 names alternate between an a and an A prefix: a000, A001, a002 and so on. A
        // case-insensitive sort keeps numeric order, so the first 128 are i = 0 to 127.
        QStringList mixed;
        for (int i = 0; i < 200; ++i)
            mixed << QStringLiteral("%1%2.wav").arg(i % 2 ? "A" : "a").arg(i, 3, 10, QLatin1Char('0'));
        QStringList first = mixed;
        first.sort(Qt::CaseInsensitive);
        QTest::newRow("200 files keep the first 128")
            << mixed << first.mid(0, 128) << 128
            << QJsonObject{{"imported", 128}, {"over_limit", true}, {"scan_capped", false}} << ready
            << "文件夹内音频超过 128 个上限，已按名称顺序导入前 128 个。";
        // A folder holding only a .txt, a .aac and an empty subfolder counts as having no audio.
        QTest::newRow("no audio") << QStringList{"a.txt", "b.aac", "sub/"} << QStringList() << 1
                                  << QJsonObject{{"imported", 0}, {"over_limit", false}, {"scan_capped", false}}
                                  << "未发现音频素材" << "所选文件夹及子文件夹中没有 WAV、MP3 或 M4A 文件。";
    }

    void folderImport()
    {
        QFETCH(QStringList, entries);
        QFETCH(QStringList, imported);
        QFETCH(int, count);
        QFETCH(QJsonObject, event);
        QFETCH(QString, status);
        QFETCH(QString, detail);
        const QString folder = f->project->path("import");
        makeEntries(folder, entries);
        // A file set before the import shows what happens to the list. When nothing is found,
        // kept.wav stays; when audio is found, it is replaced.
        const QStringList before{f->material("kept.wav")};
        f->page->setFiles(before);
        // The log is cleared so that exactly one import event is expected.
        f->events->clear();
        f->page->importMaterialsFrom(folder);
        QCOMPARE(eventNames(*f->events), QStringList{"training.materials_imported"});
        QCOMPARE(f->events->at(0).at(1).toJsonObject(), event);
        QCOMPARE(f->label("taskStatus"), status);
        QCOMPARE(f->label("taskDetail"), detail);
        // Rows with an empty expected list only check the count, except the count-1 rows, which
        // must still show kept.wav.
        if (!imported.isEmpty())
            QCOMPARE(materialNames(), imported);
        else if (count == 1)
            QCOMPARE(materialNames(), QStringList{"kept.wav"});
        QCOMPARE(materialNames().size(), count);
    }

    void symbolicLinksAreNotFollowed()
    {
        const QString folder = f->project->path("import");
        makeEntries(folder, {"real.wav"});
        const QString outside = f->project->path("outside");
        makeEntries(outside, {"elsewhere.wav"});
        // Both a linked folder and a linked file point outside the import folder, and neither is
        // imported.
        QVERIFY(QFile::link(outside, folder + "/linked"));
        QVERIFY(QFile::link(outside + "/elsewhere.wav", folder + "/link.wav"));
        f->page->importMaterialsFrom(folder);
        QCOMPARE(materialNames(), QStringList{"real.wav"});
    }

    void missingFolder()
    {
        // A missing folder only changes the two texts and records no event.
        f->page->importMaterialsFrom(f->project->path("nowhere"));
        QCOMPARE(f->label("taskStatus"), QStringLiteral("文件夹不可用"));
        QCOMPARE(f->label("taskDetail"), QStringLiteral("请选择包含训练素材的文件夹。"));
        QCOMPARE(f->events->size(), 0);
    }

    void importButtonRemembersTheFolder()
    {
        FakeFileDialogs dialogs;
        const QString folder = f->project->path("import");
        makeEntries(folder, {"one.wav"});
        // The dialog opens at the remembered folder. An empty answer, as from a cancelled dialog,
        // changes nothing and records no event.
        f->settings->data.trainingMaterialsDir = f->project->path("earlier");
        dialogs.answer(QStringList());
        f->button("importMaterialFolder")->click();
        QCOMPARE(dialogs.requests().size(), 1);
        QCOMPARE(dialogs.requests()[0].kind, ui::FileDialogKind::Folder);
        QCOMPARE(dialogs.requests()[0].title, QStringLiteral("选择训练素材文件夹（包含子文件夹）"));
        QCOMPARE(dialogs.requests()[0].folder, f->project->path("earlier"));
        QCOMPARE(f->events->size(), 0);

        dialogs.answer(folder);
        f->button("importMaterialFolder")->click();
        QCOMPARE(materialNames(), QStringList{"one.wav"});
        // Reloading settings.json into a new UserSettings proves the chosen folder was saved to
        // disk.
        UserSettings saved(f->project->path("settings.json"));
        QVERIFY(saved.load());
        QCOMPARE(saved.data.trainingMaterialsDir, folder);
    }

    void takesAwaitingReviewAreSkipped()
    {
        const QString plain = f->material("plain.wav");
        const QString dismissed = f->material("待确认-d.wav");
        const QString open = f->material("待确认-o.wav");
        const QString accepted = f->material("待确认-a.wav");
        writeJson(dismissed + ".review.json", sidecar(false, true));
        writeJson(open + ".review.json", QJsonObject{{"schema", 1}, {"accepted", false}});
        writeJson(accepted + ".review.json", sidecar(true, false));
        // Of the four files, the dismissed and the open review takes are dropped. The plain take
        // and the accepted review take stay.
        f->page->setFiles({plain, dismissed, open, accepted});
        QCOMPARE(materialNames(), (QStringList{"plain.wav", "待确认-a.wav"}));
        QCOMPARE(f->label("recordingStatus"), QStringLiteral("已跳过待确认录音：请先回听并认可，再加入训练素材。"));
        // Skipping sets the dismissed take's flag back to false, while the open sidecar gets no
        // dismissed key added.
        QCOMPARE(TaskProject::readObject(dismissed + ".review.json").value("dismissed"), QJsonValue(false));
        QCOMPARE(TaskProject::readObject(open + ".review.json").contains("dismissed"), false);
    }

    void removingAPath_data()
    {
        QTest::addColumn<bool>("useMenu");
        QTest::newRow("row button") << false;
        QTest::newRow("context menu") << true;
    }

    void removingAPath()
    {
        QFETCH(bool, useMenu);
        const QString a = f->material("a.wav");
        const QString b = f->material("b.wav");
        // a.wav is listed twice. Removing either row removes every row for that path, leaving only
        // b.wav.
        f->page->setFiles({a, b, a});
        f->events->clear();
        if (useMenu) {
            QTableWidget* files = f->table("filesTable");
            // The page is shown and made tall enough for row 2 to have a visible rect, which gives
            // the position for the context menu.
            f->page->resize(1000, 2400);
            f->page->show();
            const QRect cellRect = files->visualItemRect(files->item(2, 0));
            emit files->customContextMenuRequested(cellRect.center());
            auto* menu = files->findChild<QMenu*>();
            QVERIFY(menu);
            QCOMPARE(menu->actions().size(), 1);
            QCOMPARE(menu->actions()[0]->text(), QStringLiteral("剔除"));
            QVERIFY(menu->actions()[0]->isEnabled());
            // The action is triggered directly instead of clicked, so no menu event loop runs; the
            // menu is closed afterwards.
            menu->actions()[0]->trigger();
            menu->close();
        } else {
            f->table("filesTable")->cellWidget(0, 4)->findChild<QPushButton*>()->click();
        }
        QCOMPARE(materialNames(), QStringList{"b.wav"});
        QCOMPARE(f->label("taskDetail"), QStringLiteral("已剔除所选素材，原文件保留；请重新检查剩余素材后训练。"));
        QCOMPARE(eventNames(*f->events), QStringList{"training.material_removed"});
        QCOMPARE(f->events->at(0).at(1).toJsonObject(), (QJsonObject{{"remaining", 1}}));
        // Removing only edits the list; the file stays on disk.
        QVERIFY(QFile::exists(a));

        // Removing the last row switches to the all-removed text, and the event reports 0
        // remaining.
        f->table("filesTable")->cellWidget(0, 4)->findChild<QPushButton*>()->click();
        QCOMPARE(f->table("filesTable")->rowCount(), 0);
        QCOMPARE(f->label("taskDetail"), QStringLiteral("已剔除全部素材，原文件保留；请重新导入或录制素材。"));
        QCOMPARE(f->events->at(1).at(1).toJsonObject(), (QJsonObject{{"remaining", 0}}));
    }

    void acceptedSampleIsAppended()
    {
        const QString a = f->material("a.wav");
        f->page->setFiles({a});
        // An accepted generated sample is appended after the existing materials.
        emit f->panel()->sampleAccepted(f->project->path("generated-high-notes.wav"));
        QCOMPARE(materialNames(), (QStringList{"a.wav", "generated-high-notes.wav"}));
        // Accepting the same path a second time adds no duplicate row.
        emit f->panel()->sampleAccepted(f->project->path("generated-high-notes.wav"));
        QCOMPARE(materialNames().size(), 2);

        // At the 128-file limit an accepted sample is refused with the limit message.
        f->page->setFiles(paths(128));
        f->child<QLabel>("taskStatus")->clear();
        emit f->panel()->sampleAccepted(f->project->path("other.wav"));
        QCOMPARE(f->label("taskStatus"), QStringLiteral("一次最多选择 128 个文件"));
        QCOMPARE(materialNames().size(), 128);
    }

    void nothingChangesWhileBusy()
    {
        // The high-notes task waits on gate go and keeps the page busy. Meanwhile setFiles, folder
        // import and accepted samples are all ignored, and the remove buttons stay disabled until
        // the gate opens and the page is idle.
        f->project->setScenario("high_notes", QJsonObject{{"gate", "go"}});
        f->page->setFiles({f->material("a.wav")});
        f->panel()->findChild<QPushButton*>("generateHighNotes")->click();
        QVERIFY(f->page->busy());
        f->page->setFiles({});
        f->page->importMaterialsFrom(f->project->path("materials"));
        emit f->panel()->sampleAccepted(f->material("b.wav"));
        QCOMPARE(materialNames(), QStringList{"a.wav"});
        QVERIFY(!f->table("filesTable")->cellWidget(0, 4)->isEnabled());
        QVERIFY(!eventNames(*f->events).contains("training.materials_imported"));
        f->project->openGate("go");
        QVERIFY(f->waitIdle());
        QVERIFY(f->table("filesTable")->cellWidget(0, 4)->isEnabled());
    }

    void inspectionResults()
    {
        const QString wav = f->material("a.wav");
        const QString mp3 = f->material("b.mp3");
        // The two files report 12.5 s and 600 s. The second report carries LOSSY_FORMAT plus a
        // warning code X.
        QVERIFY(inspect({wav, mp3}, {{"durations", QJsonArray{12.5, 600}},
                                     {"file_reports", QJsonArray{QJsonObject{}, QJsonObject{{"warnings",
                                                                                              QJsonArray{"LOSSY_FORMAT", "X"}}}}}}));
        // The request carries the paths in table order and empty options.
        const QList<QJsonObject> requests = f->project->requests("inspect");
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].value("paths").toArray(), (QJsonArray{wav, mp3}));
        QCOMPARE(requests[0].value("options").toObject(), QJsonObject());
        QCOMPARE(f->cell(0, 1), QStringLiteral("12.50 s"));
        QCOMPARE(f->cell(0, 2), QStringLiteral("44100 Hz / 16 位 / 1 声道"));
        QCOMPARE(f->cell(0, 3), QStringLiteral("检查通过"));
        QCOMPARE(f->cell(1, 1), QStringLiteral("600.00 s"));
        QCOMPARE(f->cell(1, 2), QStringLiteral("44100 Hz / MP3 有损 / 1 声道"));
        QCOMPARE(f->cell(1, 3), QStringLiteral("有损格式、存在削波"));
        QCOMPARE(f->label("taskStatus"), QStringLiteral("素材检查完成"));
        // The summary adds up the durations: 12.5 + 600 = 612.50 seconds.
        QCOMPARE(f->label("taskDetail"), QStringLiteral("2 个素材，共 612.50 秒。检查完成，不代表已完成音色训练。"));
        const QStringList names = eventNames(*f->events);
        QCOMPARE(names.first(), QStringLiteral("task.requested"));
        // task.requested carries only the input count.
        QCOMPARE(eventFields(*f->events, "task.requested"), (QJsonObject{{"input_count", 2}}));
        QVERIFY(names.contains("task.stage"));
        QCOMPARE(eventFields(*f->events, "task.stage").value("task_id").toString(), QStringLiteral("fake-inspect-1"));
        QCOMPARE(eventFields(*f->events, "task.finished"),
                 (QJsonObject{{"task_id", "fake-inspect-1"}, {"state", "succeeded"}, {"error_code", QJsonValue()}}));
    }

    void inspectionProgressTexts_data()
    {
        QTest::addColumn<QJsonObject>("snapshot");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("detail");
        // A state whose case does not match, such as Running, or an unknown stage falls back to
        // the ready status and a generic stage text.
        QTest::newRow("known") << QJsonObject{{"state", "running"}, {"stage", "inspect"}} << "正在检查"
                               << "读取与检查音频 · 素材检查在本机 CPU 运行";
        QTest::newRow("queued") << QJsonObject{{"state", "queued"}, {"stage", "desktop_bridge"}} << "等待检查"
                                << "连接任务进程 · 素材检查在本机 CPU 运行";
        QTest::newRow("unknown") << QJsonObject{{"state", "Running"}, {"stage", "weird"}} << "准备就绪"
                                 << "处理素材 · 素材检查在本机 CPU 运行";
    }

    void inspectionProgressTexts()
    {
        QFETCH(QJsonObject, snapshot);
        QFETCH(QString, status);
        QFETCH(QString, detail);
        QStringList statuses;
        QStringList details;
        // Connected before the inspection, so the labels are captured as each task.stage is
        // recorded rather than in their final state.
        connect(f->page.get(), &TrainingPage::eventRecorded, this, [&](const QString& event) {
            if (event == "task.stage") {
                statuses << f->label("taskStatus");
                details << f->label("taskDetail");
            }
        });
        QVERIFY(inspect({f->material("a.wav")}, {{"snapshots", QJsonArray{snapshot}}}));
        QCOMPARE(statuses, QStringList{status});
        QCOMPARE(details, QStringList{detail});
    }

    void failedInspection_data()
    {
        QTest::addColumn<QJsonValue>("fileIndex");
        QTest::addColumn<int>("markedRow");  // -1: none
        // file_index marks a row only when it is a whole number from 0 to row count minus 1.
        // Negative, out-of-range, text and fractional values mark no row.
        QTest::newRow("index 1") << QJsonValue(1) << 1;
        QTest::newRow("index 0") << QJsonValue(0) << 0;
        QTest::newRow("index -1") << QJsonValue(-1) << -1;
        QTest::newRow("index n") << QJsonValue(2) << -1;
        QTest::newRow("index as text") << QJsonValue("1") << -1;
        QTest::newRow("fractional index") << QJsonValue(0.5) << -1;
    }

    void failedInspection()
    {
        QFETCH(QJsonValue, fileIndex);
        QFETCH(int, markedRow);
        const QStringList files{f->material("a.wav"), f->material("b.wav")};
        QVERIFY(inspect(files, {{"outcome", "fail"},
                                {"stage", "inspect"},
                                {"error_code", "AUDIO_DECODE"},
                                {"finish_extra", QJsonObject{{"file_index", fileIndex}, {"diagnostic_error", "disk"}}}}));
        // The expected reason is built with ui::taskError from the same error code and stage.
        const QString reason = ui::taskError({{"error_code", "AUDIO_DECODE"}, {"stage", "inspect"}});
        // The marked row shows the needs-check text and every other row shows the unfinished text.
        for (int row = 0; row < 2; ++row)
            QCOMPARE(f->cell(row, 3), row == markedRow ? QStringLiteral("需要检查") : QStringLiteral("未完成"));
        // With a marked row, the detail starts with that file's name followed by a full-width
        // colon.
        const QString prefix = markedRow >= 0 ? QFileInfo(files[markedRow]).fileName() + QStringLiteral("：") : QString();
        // The stage text and, because diagnostic_error was sent, a line about logs follow the
        // reason.
        QCOMPARE(f->label("taskDetail"),
                 prefix + reason + QStringLiteral("\n读取与检查音频\n部分日志未能写入，请检查数据目录权限。"));
        QCOMPARE(f->label("taskStatus"), QStringLiteral("检查失败"));
        QCOMPARE(f->label("trainStatus"), QStringLiteral("素材未通过检查，暂不能开始训练。"));
        QCOMPARE(f->label("recommendedEpochs"), kBeforeInspection);
        QVERIFY(!f->button("startTraining")->isEnabled());
        QCOMPARE(eventFields(*f->events, "task.finished").value("error_code").toString(), QStringLiteral("AUDIO_DECODE"));
    }

    void durationGate_data()
    {
        QTest::addColumn<double>("total");
        QTest::addColumn<bool>("passed");
        QTest::addColumn<QString>("recommended");
        QTest::addColumn<QString>("status");
        // The total must be strictly above 480 s and at most 1080 s: 480 fails, 480.01 and 1080
        // pass, and 1080.01 fails.
        const QString tooShort = QStringLiteral("素材总时长须超过 8 分钟，达到门槛后显示建议轮次。");
        const QString tooShortStatus = QStringLiteral("素材总时长不足：须超过 8 分钟才能开始训练。");
        const QString tooLong = QStringLiteral("素材总时长超过 18 分钟，请删减后重新检查。");
        const QString tooLongStatus = QStringLiteral("素材总时长超限：最多 18 分钟，暂不能开始训练。");
        QTest::newRow("480") << 480.0 << false << tooShort << tooShortStatus;
        QTest::newRow("480.01") << 480.01 << true << kSuggestion.arg(190).arg(161) << kPassed;
        QTest::newRow("1080") << 1080.0 << true << kSuggestion.arg(100).arg(360) << kPassed;
        QTest::newRow("1080.01") << 1080.01 << false << tooLong << tooLongStatus;
    }

    void durationGate()
    {
        QFETCH(double, total);
        QFETCH(bool, passed);
        QFETCH(QString, recommended);
        QFETCH(QString, status);
        QVERIFY(passInspection(total));
        QCOMPARE(f->button("startTraining")->isEnabled(), passed);
        QCOMPARE(f->label("recommendedEpochs"), recommended);
        QCOMPARE(f->label("trainStatus"), status);
    }

    void epochSuggestion_data()
    {
        QTest::addColumn<QJsonArray>("durations");
        QTest::addColumn<int>("epochs");
        QTest::addColumn<qint64>("segments");
        QJsonArray thirty;
        for (int i = 0; i < 30; ++i)
            thirty.append(20);
        // Segment counts in these rows equal the sum of each file's seconds divided by 3 and
        // rounded up. 30 files of 20 s give 30 * 7 = 210, not 600 / 3 = 200, and 481 s gives 161.
        QTest::newRow("600 s") << QJsonArray{600} << 150 << qint64(200);
        QTest::newRow("481 s") << QJsonArray{481} << 190 << qint64(161);
        QTest::newRow("1080 s") << QJsonArray{1080} << 100 << qint64(360);
        QTest::newRow("30 x 20 s") << thirty << 140 << qint64(210);
        QTest::newRow("no files") << QJsonArray() << 200 << qint64(0);
        // The expected segment counts sit at the 32-bit int bounds, 2147483647 and -2147483648. A
        // -5 s file takes one segment off the top value, and with no segments or negative segments
        // the epochs read 200.
        QTest::newRow("1e12 and -5") << QJsonArray{1e12, -5} << 100 << qint64(2147483646);
        QTest::newRow("two huge") << QJsonArray{1e12, 1e300} << 100 << qint64(2147483647);
        QTest::newRow("huge negative") << QJsonArray{-1e12} << 200 << qint64(-2147483648LL);
    }

    void epochSuggestion()
    {
        QFETCH(QJsonArray, durations);
        QFETCH(int, epochs);
        QFETCH(qint64, segments);
        QJsonArray files;
        for (const QJsonValue& d : durations)
            files.append(QJsonObject{{"duration_seconds", d}});
        // The host's total passes the gate whatever the files say.
        QVERIFY(inspect({f->material("a.wav")},
                        {{"report_extra", QJsonObject{{"files", files}, {"total_duration_seconds", 600}}}}));
        QCOMPARE(f->label("recommendedEpochs"), kSuggestion.arg(epochs).arg(segments));
        // The suggestion only changes the label; the epochs spin box still reads 100.
        QCOMPARE(f->child<QSpinBox>("epochs")->value(), 100);
    }

    void reportRowsFollowTheTable()
    {
        const QStringList files{f->material("a.wav"), f->material("b.wav")};
        // The report lists one file while the table has two rows. The first row takes its fields
        // (sample_width 3 shows as 24 bits), the second keeps the dash and the waiting text, and
        // the summary counts only the reported file.
        QVERIFY(inspect(files, {{"report_extra",
                                 QJsonObject{{"files", QJsonArray{QJsonObject{{"duration_seconds", 300},
                                                                              {"sample_rate", 48000},
                                                                              {"sample_width", 3},
                                                                              {"channels", 2}}}},
                                             {"total_duration_seconds", 300}}}}));
        QCOMPARE(f->cell(0, 2), QStringLiteral("48000 Hz / 24 位 / 2 声道"));
        QCOMPARE(f->cell(1, 1), QStringLiteral("—"));
        QCOMPARE(f->cell(1, 3), QStringLiteral("等待检查"));
        QCOMPARE(f->label("taskDetail"), QStringLiteral("1 个素材，共 300.00 秒。检查完成，不代表已完成音色训练。"));
    }

    void cancellingAnInspection()
    {
        // With the hang outcome the task keeps running until it is cancelled.
        f->project->setScenario("inspect", QJsonObject{{"outcome", "hang"}});
        f->page->setFiles({f->material("a.wav")});
        f->button("startTask")->click();
        QVERIFY(f->page->busy());
        QVERIFY(f->button("cancelTask")->isEnabled());
        QCOMPARE(f->button("cancelTask")->text(), QStringLiteral("取消检查"));
        // While busy, every start, import, clear and recording button and the high-notes source
        // list are disabled.
        for (const char* name : {"startTask", "startTraining", "startRecording", "importMaterialFolder", "clearFiles",
                                 "openRecording", "removeRecording"})
            QVERIFY2(!f->button(name)->isEnabled(), name);
        QVERIFY(f->panel()->findChild<QComboBox*>("highNotesSource")->isEnabled() == false);
        // Cancel is clicked only after a stage event, so the task is known to be running.
        QTRY_VERIFY_WITH_TIMEOUT(eventNames(*f->events).contains("task.stage"), kHostRunMs);
        f->button("cancelTask")->click();
        // Cancel disables itself at once; exactly one cancel event and one cancel line are
        // recorded.
        QVERIFY(!f->button("cancelTask")->isEnabled());
        QCOMPARE(f->label("taskStatus"), QStringLiteral("正在取消"));
        QVERIFY(f->waitForEvent("task.finished"));
        QCOMPARE(eventNames(*f->events).count("task.cancel_requested"), 1);
        QCOMPARE(eventFields(*f->events, "task.cancel_requested"), QJsonObject());
        QCOMPARE(f->project->cancelLines().size(), 1);
        QCOMPARE(f->label("trainStatus"), QStringLiteral("检查已取消，暂不能开始训练。"));
        QCOMPARE(f->cell(0, 3), QStringLiteral("已取消"));
        QCOMPARE(f->label("taskStatus"), QStringLiteral("已取消"));
        QVERIFY(f->button("startTask")->isEnabled());
    }

    void trainingRun()
    {
        FakePathOpener opener;
        QVERIFY(passInspection());
        // The name is sent untrimmed, spaces included, and the conversion page lists it the same
        // way.
        f->child<QLineEdit>("modelName")->setText(QStringLiteral(" 晚风 "));
        f->child<QSpinBox>("epochs")->setValue(320);
        f->project->setScenario(
            "train", QJsonObject{{"model_id", "wind"},
                                 {"gate", "go"},
                                 {"snapshots", QJsonArray{QJsonObject{{"actual_backend", "cuda"},
                                                                      {"stage", "train"},
                                                                      {"detail", QJsonObject{{"step", 1200},
                                                                                             {"total_steps", 30000}}}},
                                                          QJsonObject{{"stage", "preprocess"},
                                                                      {"detail", QJsonObject{{"total_steps", 0}}}}}},
                                 {"train_steps", 1200}});
        QStringList statuses;
        connect(f->page.get(), &TrainingPage::eventRecorded, this, [&](const QString& event) {
            if (event == "training.stage")
                statuses << f->label("trainStatus");
        });
        f->button("startTraining")->click();
        QVERIFY(f->page->busy());
        QCOMPARE(f->button("cancelTask")->text(), QStringLiteral("取消训练"));
        QVERIFY(f->button("cancelTask")->isEnabled());
        QVERIFY(!f->button("startTraining")->isEnabled());
        QVERIFY(!f->child<QLineEdit>("modelName")->isEnabled());
        // Statuses are captured per training.stage event, the same way as in
        // inspectionProgressTexts.
        QTRY_COMPARE_WITH_TIMEOUT(statuses.size(), 2, kHostRunMs);
        QCOMPARE(statuses[0], QStringLiteral("CUDA · %1 · 1200 / 30000 步").arg(ui::studioStage("train")));
        // The second snapshot has no actual_backend and zero total steps, so its status shows the
        // pending-device text without a step count.
        QCOMPARE(statuses[1], QStringLiteral("训练设备待确认 · %1").arg(ui::studioStage("preprocess")));
        const QList<QJsonObject> requests = f->project->requests("train");
        QCOMPARE(requests.size(), 1);
        // The spin box value of 320 is sent as epochs, and paths hold the material from
        // passInspection.
        QCOMPARE(requests[0].value("options").toObject(), (QJsonObject{{"name", " 晚风 "}, {"epochs", 320}}));
        QCOMPARE(requests[0].value("paths").toArray(), QJsonArray{f->project->path("materials/voice.wav")});
        f->project->openGate("go");
        QVERIFY(f->waitForEvent("training.finished"));
        QCOMPARE(f->label("trainStatus"),
                 QStringLiteral("已训练 1200 步，模型导出与重新加载通过。音色效果待试听；可到人声转换页使用。"));
        QCOMPARE(eventFields(*f->events, "training.finished").value("state").toString(), QStringLiteral("succeeded"));
        f->button("openModelDirectory")->click();
        // The opened directory is taskRoot/studio/models/ followed by the model_id from the
        // scenario.
        const QString model = QDir(f->project->config.taskRoot).filePath("studio/models/wind");
        QCOMPARE(opener.opened(), QStringList{model});
        // The pass stays: the same materials can be trained again.
        QVERIFY(f->button("startTraining")->isEnabled());

        // A new conversion page on the same config lists the trained model by its id, with the
        // name as the item text.
        ConversionPage conversion(f->project->config, *f->settings);
        conversion.refreshModels();
        auto* models = conversion.findChild<QComboBox*>("conversionModels");
        QVERIFY(models);
        QVERIFY(models->findData("wind") >= 0);
        QCOMPARE(models->itemText(models->findData("wind")), QStringLiteral(" 晚风 "));
    }

    void cancellingATraining()
    {
        QVERIFY(passInspection());
        f->project->setScenario("train", QJsonObject{{"outcome", "hang"}});
        f->events->clear();
        f->button("startTraining")->click();
        QVERIFY(f->page->busy());
        f->button("cancelTask")->click();
        QVERIFY(f->waitForEvent("training.finished"));
        QCOMPARE(eventNames(*f->events).count("task.cancel_requested"), 1);
        // The cancel request is recorded before training.finished. taskStatus keeps the cancelling
        // text while trainStatus shows the cancelled one.
        QVERIFY(eventNames(*f->events).indexOf("task.cancel_requested") < eventNames(*f->events).indexOf("training.finished"));
        QCOMPARE(eventFields(*f->events, "training.finished").value("state").toString(), QStringLiteral("cancelled"));
        QCOMPARE(f->label("trainStatus"), QStringLiteral("已取消训练。"));
        QCOMPARE(f->label("taskStatus"), QStringLiteral("正在取消"));
        // Cancelling does not drop the inspection pass.
        QVERIFY(f->button("startTraining")->isEnabled());
    }

    // A run the host or the bridge's watchdog ended shows the stage and the reason.
    void failedTraining()
    {
        QVERIFY(passInspection());
        f->project->setScenario("train", QJsonObject{{"outcome", "fail"}, {"stage", "train"}, {"error_code", "HOST_TIMEOUT"}});
        f->button("startTraining")->click();
        QVERIFY(f->waitForEvent("training.finished"));
        // The status joins the studio name of the stage and the task error text for HOST_TIMEOUT.
        QCOMPARE(f->label("trainStatus"), QStringLiteral("训练失败 · %1： %2")
                                              .arg(ui::studioStage("train"))
                                              .arg(ui::taskError({{"error_code", "HOST_TIMEOUT"}, {"stage", "train"}})));
        QVERIFY(f->button("startTraining")->isEnabled());
    }

    void trainingNeedsItsHost()
    {
        f->project->setAvailable(TaskKind::Train, false);
        f->project->setAvailable(TaskKind::HighNotes, false);
        // makePage builds the page again after the availability change.
        f->makePage();
        QVERIFY(passInspection());
        QCOMPARE(f->label("trainStatus"), kPassed);
        // A pass alone is not enough: without the train host the button stays off even though the
        // text says the inspection passed.
        QVERIFY(!f->button("startTraining")->isEnabled());
    }

    void fullMaterialsBlockRecording()
    {
        // 127 files leaves room for one more take, so recording is allowed. At 128, both recording
        // and accepting a review are disabled.
        f->page->setFiles(paths(127));
        QVERIFY(f->button("startRecording")->isEnabled());
        f->page->setFiles(paths(128));
        QVERIFY(!f->button("startRecording")->isEnabled());
        QVERIFY(!f->button("acceptRecordingReview")->isEnabled());
    }
};

// QTEST_MAIN creates a full application because the page has widgets.
QTEST_MAIN(TestTrainingMaterials)
#include "tst_training_materials.moc"
