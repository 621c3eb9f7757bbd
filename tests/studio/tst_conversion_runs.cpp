// Conversion runs: folder names, the confirmation dialog, the request, the
// progress display, the verified cover and what the user does with it.

#include "studio/conversion_page.h"
#include "studio_fixture.h"
#include "support/fake_path_opener.h"
#include "support/process_liveness.h"
#include "uikit/error_messages.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>

using namespace quillora::desktop;
using quillora::test::child;
using quillora::test::EventLog;
using quillora::test::kStudioTimeoutMs;
using quillora::test::StudioProject;
using quillora::test::writeFile;
using quillora::test::writeJson;

namespace {

// Drives ConversionPage through whole conversion runs against a StudioProject whose per-test
// "convert" scenario scripts the host's snapshots, outcome and produced files. Each test gets a
// fresh project in init and calls makePage, which writes a separator list and a verified model
// before building the page. startRun then opens the dialog, sets the name and output boxes and
// confirms it. Completion is observed through the EventLog bound to the page, by waiting on
// "conversion.finished" events. The page's injected clock lets elapsed-time text be advanced
// without sleeping, and cleanup releases the log, the page and then the project.
const QStringList kAllOutputs{QStringLiteral("cover"), QStringLiteral("instrumental"),
                              QStringLiteral("converted_vocals")};

// Builds one progress snapshot for a scenario; the "detail" key is left out entirely when no
// detail is given, so a bare snapshot carries only "stage".
QJsonObject snapshot(const QString& stage, const QJsonObject& detail = {})
{
    QJsonObject shot{{QStringLiteral("stage"), stage}};
    if (!detail.isEmpty())
        shot[QStringLiteral("detail")] = detail;
    return shot;
}

}  // namespace

// Holds one project, page and event log per test; all three are replaced or released around every
// test slot.
class TestConversionRuns : public QObject {
    Q_OBJECT

    std::unique_ptr<StudioProject> m_project;
    // Created by makePage rather than init, so each test can choose the song and model name before
    // the page exists.
    std::unique_ptr<ConversionPage> m_page;
    // Records the page's events and is bound to the page, so cleanup and
    // destroyingThePageEndsTheHost release it before the page.
    std::unique_ptr<EventLog> m_events;
    // Value returned by the page's clock; elapsed text is measured from the run's start, so adding
    // 125000 later makes it read 2:05.
    qint64 m_nowMs = 1000000;

    // A page with one separator "sep", one model "m" named `modelName` and
    // `song` chosen.
    ConversionPage* makePage(const QString& song = QStringLiteral("晴天.mp3"),
                             const QString& modelName = QStringLiteral("我的音色"))
    {
        // Both files are written before the page is constructed, so the page sees separator "sep"
        // and model "m" from the start; savedRequest expects exactly these ids in the request.
        writeJson(m_project->config.projectRoot + QStringLiteral("/requirements/studio-separators.json"),
                  QJsonObject{{QStringLiteral("models"), QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("sep")}}}}});
        writeJson(m_project->config.taskRoot + QStringLiteral("/studio/models/m/complete.json"),
                  QJsonObject{{QStringLiteral("reload_verified"), true}, {QStringLiteral("name"), modelName}});
        m_page = std::make_unique<ConversionPage>(m_project->config, *m_project->settings);
        // Elapsed-time text follows m_nowMs instead of wall time, which makes the displayed
        // minutes and seconds exact.
        m_page->setClock([this] { return m_nowMs; });
        m_events = std::make_unique<EventLog>(m_page.get());
        // The song is a path inside the project; the dialog's default folder name is derived from
        // its file name and the model name.
        m_page->setSong(m_project->path(song));
        return m_page.get();
    }

    QPushButton* button(const char* name) const { return child<QPushButton>(m_page.get(), QString::fromLatin1(name)); }
    QString status() const { return child<QLabel>(m_page.get(), QStringLiteral("conversionStatus"))->text(); }
    QString detailLine() const { return child<QLabel>(m_page.get(), QStringLiteral("conversionProgressDetail"))->text(); }
    QProgressBar* bar() const { return child<QProgressBar>(m_page.get(), QStringLiteral("conversionProgress")); }
    // Looks the dialog up by object name on every call and gives null when none is found, which
    // startRun tests before touching the dialog-scoped helpers below.
    QDialog* dialog() const { return child<QDialog>(m_page.get(), QStringLiteral("conversionConfirmDialog")); }
    QLineEdit* folderName() const { return child<QLineEdit>(dialog(), QStringLiteral("conversionFolderName")); }
    QPushButton* confirmButton() const { return child<QPushButton>(dialog(), QStringLiteral("confirmConversionExport")); }
    QString hint() const { return child<QLabel>(dialog(), QStringLiteral("conversionConfirmHint"))->text(); }

    QDialog* openDialog()
    {
        button("startConversion")->click();
        return dialog();
    }

    // Starts a run with these outputs (all when empty) and folder name.
    bool startRun(const QStringList& outputs = kAllOutputs, const QString& name = QString())
    {
        if (!openDialog())
            return false;
        // A null name keeps the derived default; an empty but non-null string would replace it
        // with an empty name.
        if (!name.isNull())
            folderName()->setText(name);
        // Maps each output key to its checkbox; every box is set explicitly, so any output missing
        // from the list ends up unchecked.
        const std::pair<const char*, const char*> boxes[] = {{"cover", "conversionOutputCover"},
                                                             {"instrumental", "conversionOutputInstrumental"},
                                                             {"converted_vocals", "conversionOutputVocals"}};
        for (const auto& [output, box] : boxes)
            child<QCheckBox>(dialog(), QString::fromLatin1(box))->setChecked(outputs.contains(QLatin1String(output)));
        confirmButton()->click();
        // A run that finishes before click returns is no longer converting, so an already recorded
        // finished event also counts as a started run.
        return m_page->converting() || !m_events->named(QStringLiteral("conversion.finished")).isEmpty();
    }

    // Waits until count finished events exist in total, not count new ones; a second run is
    // therefore awaited with 2.
    bool waitFinished(int count = 1) const { return m_events->wait(QStringLiteral("conversion.finished"), count); }

private slots:
    void init()
    {
        // A fresh project per test; its dir must be valid before makePage writes files into it.
        m_project = std::make_unique<StudioProject>();
        QVERIFY(m_project->dir.isValid());
    }

    void cleanup()
    {
        // Reverse dependency order: the log is bound to the page, and the page was built from the
        // project's config and settings.
        m_events.reset();
        m_page.reset();
        m_project.reset();
    }

    void folderNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("valid");
        // Rejected: reserved device names in any letter case, even with extensions or a
        // superscript digit; a leading blank; a trailing blank or dot; path separators; other
        // forbidden characters; empty and a lone tab.
        for (const char* name : {"con", "LPT1", "com¹.txt", "nul.tar.gz", "Aux", "prn.", " a", "a ", "a.", "a/b",
                                 "a\\b", "a:b", "a*b", "a\"b", "", "\t"})
            QTest::newRow(name) << QString::fromUtf8(name) << false;
        // A control character inside an otherwise valid name is enough to reject it.
        QTest::newRow("U+0001") << QStringLiteral("a\u0001b") << false;
        // The limit is 80 UTF-16 units: 81 fails here while the 80-unit row below passes.
        QTest::newRow("81 units") << QString(81, QLatin1Char('x')) << false;
        // Accepted: words that merely start with a reserved name, com10 and lpt0 which fall
        // outside the numbered port names, CJK text with parentheses, and an inner dot.
        for (const char* name : {"console", "com10", "lpt0", "con_x", "晴天(我的音色)", "a.b"})
            QTest::newRow(name) << QString::fromUtf8(name) << true;
        QTest::newRow("80 units") << QString(80, QLatin1Char('x')) << true;
    }
    void folderNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, valid);
        QCOMPARE(validFolderName(name), valid);
    }

    void defaultFolderName_data()
    {
        QTest::addColumn<QString>("song");
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("expected");
        // Forbidden characters in both parts become underscores and the default is stem(model):
        // "a:b?c.mp3" with "x/y" drops ".mp3" and yields a_b_c(x_y).
        QTest::newRow("forbidden characters") << QStringLiteral("a:b?c.mp3") << QStringLiteral("x/y")
                                              << QStringLiteral("a_b_c(x_y)");
        // Only the final suffix is stripped, so "live.2020.flac" keeps ".2020" in the stem.
        QTest::newRow("last suffix only") << QStringLiteral("live.2020.flac") << QStringLiteral("m")
                                          << QStringLiteral("live.2020(m)");
        // The stem is 78 a's, ". " and 20 b's, far past 80 with "(m)"; cutting to 80 units leaves
        // 78 a's plus ". ", and trimming the trailing dot and blank leaves 78 a's with no model
        // part.
        QTest::newRow("cut with trailing dot and blank")
            << QString(78, QLatin1Char('a')) + QStringLiteral(". ") + QString(20, QLatin1Char('b')) + QStringLiteral(".wav")
            << QStringLiteral("m") << QString(78, QLatin1Char('a'));
        // 79 a's are followed by an emoji that takes two UTF-16 units; an 80-unit cut would split
        // the pair, so the lone half is dropped and 79 a's remain.
        QTest::newRow("cut through a surrogate pair")
            << QString(79, QLatin1Char('a')) + QStringLiteral("😀tail.wav") << QStringLiteral("m")
            << QString(79, QLatin1Char('a'));
        // " x(m)" would start with a blank and fail validation, so the fixed default name is used
        // instead.
        QTest::newRow("left invalid") << QStringLiteral(" x.wav") << QStringLiteral("m") << QStringLiteral("我的翻唱");
    }
    void defaultFolderName()
    {
        QFETCH(QString, song);
        QFETCH(QString, model);
        QFETCH(QString, expected);
        makePage(song, model);
        QVERIFY(openDialog());
        // The whole default is preselected so typing replaces it, and the field's maxLength
        // matches the 80-unit validation limit.
        QCOMPARE(folderName()->text(), expected);
        QCOMPARE(folderName()->selectedText(), expected);
        QCOMPARE(folderName()->maxLength(), 80);
    }

    void dialogLooksInEveryTheme()
    {
        // A long CJK song name stresses the dialog layout; renderInThemes returns the names of
        // clipped widgets, and the list must be empty.
        makePage(QStringLiteral("一首很长很长的歌曲名字（现场版）.flac"));
        QVERIFY(openDialog());
        { const QStringList clipped = quillora::test::renderInThemes(dialog(), QStringLiteral("conversion-confirm")); QVERIFY2(clipped.isEmpty(), qPrintable(clipped.join(u' '))); }
    }

    void dialogValidation()
    {
        makePage();
        QVERIFY(openDialog());
        // With all outputs checked and the derived name valid, confirm starts enabled and no hint
        // is shown.
        QVERIFY(m_page->confirmationOpen());
        QCOMPARE(dialog()->windowTitle(), QStringLiteral("生成翻唱确认"));
        QCOMPARE(dialog()->windowModality(), Qt::WindowModal);
        QVERIFY(dialog()->isVisible());
        QVERIFY(confirmButton()->isEnabled());
        QCOMPARE(hint(), QString());
        // Only one dialog at a time.
        button("startConversion")->click();
        QCOMPARE(m_page->findChildren<QDialog*>().size(), 1);

        // All three outputs start checked; unchecking every one disables confirm and shows the
        // outputs hint.
        for (const char* box : {"conversionOutputCover", "conversionOutputInstrumental", "conversionOutputVocals"}) {
            QVERIFY(child<QCheckBox>(dialog(), QString::fromLatin1(box))->isChecked());
            child<QCheckBox>(dialog(), QString::fromLatin1(box))->setChecked(false);
        }
        QVERIFY(!confirmButton()->isEnabled());
        QCOMPARE(hint(), QStringLiteral("请至少选择一种生成文件。"));
        // When the outputs and the name both fail, the folder-name hint is the one shown.
        folderName()->setText(QStringLiteral("con"));
        QCOMPARE(hint(), QStringLiteral("请填写有效文件夹名称（最多 80 字，不含路径或特殊符号）。"));
        // Fixing the outputs alone is not enough while the name is still invalid.
        child<QCheckBox>(dialog(), QStringLiteral("conversionOutputVocals"))->setChecked(true);
        QVERIFY(!confirmButton()->isEnabled());
        folderName()->setText(QStringLiteral("ok"));
        QVERIFY(confirmButton()->isEnabled());
        QCOMPARE(hint(), QString());

        // Cancel closes the dialog without writing any convert request.
        child<QPushButton>(dialog(), QStringLiteral("cancelConversionExport"))->click();
        QVERIFY(!m_page->confirmationOpen());
        QVERIFY(m_project->requests(QStringLiteral("convert")).isEmpty());
    }

    // The song, model, separator, format and transpose are taken when the
    // dialog opens; the name and outputs when it is confirmed.
    void savedRequest()
    {
        makePage();
        child<QSlider>(m_page.get(), QStringLiteral("conversionTranspose"))->setValue(-3);
        // Format index 1 is expected to reach the request as "mp3".
        child<QComboBox>(m_page.get(), QStringLiteral("conversionFormat"))->setCurrentIndex(1);
        QVERIFY(openDialog());
        // Changed after the dialog opened, so the request must still carry -3.
        child<QSlider>(m_page.get(), QStringLiteral("conversionTranspose"))->setValue(2);
        folderName()->setText(QStringLiteral("我的第一首"));
        // Unchecking instrumental leaves cover and converted_vocals, in that order, in the
        // request's outputs.
        child<QCheckBox>(dialog(), QStringLiteral("conversionOutputInstrumental"))->setChecked(false);
        // Attached just before confirm: busyChanged is expected exactly twice, entering the run
        // and leaving it.
        QSignalSpy busy(m_page.get(), &ConversionPage::busyChanged);
        confirmButton()->click();
        QVERIFY(waitFinished());
        QCOMPARE(busy.size(), 2);

        const QList<QJsonObject> requests = m_project->requests(QStringLiteral("convert"));
        QCOMPARE(requests.size(), 1);
        const QJsonObject request = requests.first();
        QCOMPARE(request.value(QStringLiteral("command")).toString(), QStringLiteral("convert"));
        // One song path; output_root is the studio folder under taskRoot, and successShowsTheCover
        // shows the result landing in covers/<folder_name> beneath it.
        QCOMPARE(request.value(QStringLiteral("paths")).toArray(), QJsonArray{m_project->path(QStringLiteral("晴天.mp3"))});
        QCOMPARE(request.value(QStringLiteral("output_root")).toString(), m_project->config.taskRoot + QStringLiteral("/studio"));
        QCOMPARE(request.value(QStringLiteral("options")).toObject(),
                 (QJsonObject{{QStringLiteral("model_id"), QStringLiteral("m")},
                              {QStringLiteral("separator"), QStringLiteral("sep")},
                              {QStringLiteral("format"), QStringLiteral("mp3")},
                              {QStringLiteral("semitones"), -3},
                              {QStringLiteral("folder_name"), QStringLiteral("我的第一首")},
                              {QStringLiteral("outputs"), QJsonArray{QStringLiteral("cover"), QStringLiteral("converted_vocals")}}}));
        // Checks that semitones is stored as a JSON number and not as text.
        QVERIFY(request.value(QStringLiteral("options")).toObject().value(QStringLiteral("semitones")).isDouble());
    }

    void progressDisplay()
    {
        // Two gated runs: gate one holds a convert snapshot at chunk 3 of 10; gate two holds a
        // separate snapshot and then a convert snapshot whose chunk 3 exceeds its 2 chunks, both
        // reporting a cuda backend. Neither run finishes until its gate is opened.
        m_project->setScenario(
            QStringLiteral("convert"),
            QJsonArray{QJsonObject{{QStringLiteral("gate"), QStringLiteral("one")},
                                   {QStringLiteral("snapshots"),
                                    QJsonArray{snapshot(QStringLiteral("convert"),
                                                        {{QStringLiteral("chunk"), 3}, {QStringLiteral("chunks"), 10}})}}},
                       QJsonObject{{QStringLiteral("gate"), QStringLiteral("two")},
                                   {QStringLiteral("snapshots"),
                                    QJsonArray{snapshot(QStringLiteral("separate"),
                                                        {{QStringLiteral("chunk"), 0}, {QStringLiteral("chunks"), 10},
                                                         {QStringLiteral("actual_backend"), QStringLiteral("cuda")}}),
                                               snapshot(QStringLiteral("convert"),
                                                        {{QStringLiteral("chunk"), 3}, {QStringLiteral("chunks"), 2},
                                                         {QStringLiteral("actual_backend"), QStringLiteral("cuda")}})}}}});
        makePage();
        QVERIFY(startRun());
        // Right after confirm the bar is shown, the status names the prepare stage and the timer
        // reads 0:00 with no feedback yet.
        QVERIFY(bar()->isVisibleTo(m_page.get()));
        // The bridge announces its preparation before the host starts.
        QCOMPARE(status(), ui::studioStage(QStringLiteral("prepare")));
        QCOMPARE(detailLine(), QStringLiteral("已运行 0:00 · 等待任务反馈"));
        // While a run is going only cancel is usable; start and the model list are disabled.
        QVERIFY(button("cancelConversion")->isEnabled());
        QVERIFY(!button("startConversion")->isEnabled());
        QVERIFY(!child<QWidget>(m_page.get(), QStringLiteral("conversionModels"))->isEnabled());
        // Two stage events are awaited: the prepare snapshot and the scripted convert snapshot.
        QVERIFY(m_events->wait(QStringLiteral("conversion.stage"), 2));
        // Chunk 3 of 10 is still being worked on, so the bar shows 2 done out of a maximum of 10.
        QCOMPARE(status(), ui::studioStage(QStringLiteral("convert")) + QStringLiteral(" · 正在处理第 3/10 块"));
        QCOMPARE(bar()->maximum(), 10);
        QCOMPARE(bar()->value(), 2);
        // Advancing the clock by 125000 ms and forcing a refresh gives 125 s, shown as 2:05; the
        // running page is also rendered in every theme and must clip nothing.
        m_nowMs += 125000;
        m_page->updateConversionProgress();
        QCOMPARE(detailLine(), QStringLiteral("已运行 2:05 · 等待任务反馈"));
        { const QStringList clipped = quillora::test::renderInThemes(m_page.get(), QStringLiteral("conversion-running")); QVERIFY2(clipped.isEmpty(), qPrintable(clipped.join(u' '))); }
        // Releasing gate one lets the first run finish, after which the bar and the detail line
        // are hidden.
        QVERIFY(m_project->openGate(QStringLiteral("one")));
        QVERIFY(waitFinished());
        QVERIFY(!bar()->isVisibleTo(m_page.get()));
        QVERIFY(!child<QWidget>(m_page.get(), QStringLiteral("conversionProgressDetail"))->isVisibleTo(m_page.get()));

        // Stage events accumulate across runs, so 5 means this run's prepare, separate and convert
        // snapshots on top of the first run's 2.
        QVERIFY(startRun());
        QVERIFY(m_events->wait(QStringLiteral("conversion.stage"), 5));
        // Chunk 3 of 2 does not fit, so the chunk text is dropped and the bar turns indeterminate
        // with maximum 0; the cuda backend is shown as GPU ahead of the timer.
        QCOMPARE(status(), ui::studioStage(QStringLiteral("convert")));
        QCOMPARE(bar()->maximum(), 0);
        QCOMPARE(detailLine(), QStringLiteral("换声设备：GPU · 已运行 0:00 · 等待任务反馈"));
        QVERIFY(m_project->openGate(QStringLiteral("two")));
        // Finished events also accumulate, so the second run is awaited as the second such event.
        QVERIFY(waitFinished(2));
        // The first stage event is the bridge's own preparation snapshot.
        QCOMPARE(m_events->named(QStringLiteral("conversion.stage")).at(1).value(QStringLiteral("stage")).toString(),
                 QStringLiteral("convert"));
    }

    void successShowsTheCover_data()
    {
        // outputs are the boxes to check, files scripts changes to the produced files, ending is
        // the expected final status, and cover says whether listen and import end up enabled.
        QTest::addColumn<QStringList>("outputs");
        QTest::addColumn<QJsonArray>("files");
        QTest::addColumn<QString>("ending");
        QTest::addColumn<bool>("cover");
        // All three outputs: the status counts 3 verified files and points to listening or
        // importing.
        QTest::newRow("all outputs") << kAllOutputs << QJsonArray() << QStringLiteral("3 份音频已导出并通过解码校验，可试听翻唱或加入歌曲列表。")
                                     << true;
        // Without the cover output the count is 1 and the status points to the export folder, with
        // no cover buttons.
        QTest::newRow("no cover chosen") << QStringList{QStringLiteral("instrumental")} << QJsonArray()
                                         << QStringLiteral("1 份音频已导出并通过解码校验，可打开导出目录查看。") << false;
        // cover.wav is replaced by a link to instrumental.wav; three files still count as
        // exported, but the cover is refused.
        QTest::newRow("cover is a link")
            << kAllOutputs
            << QJsonArray{QJsonObject{{QStringLiteral("path"), QStringLiteral("{result_dir}/cover.wav")},
                                      {QStringLiteral("link"), QStringLiteral("{result_dir}/instrumental.wav")}}}
            << QStringLiteral("3 份音频已导出并通过解码校验，但完整单曲当前不可用；请检查导出目录。") << false;
        QTest::newRow("cover missing on disk")
            << kAllOutputs
            << QJsonArray{QJsonObject{{QStringLiteral("path"), QStringLiteral("{result_dir}/cover.wav")},
                                      {QStringLiteral("remove"), true}}}
            << QStringLiteral("3 份音频已导出并通过解码校验，但完整单曲当前不可用；请检查导出目录。") << false;
    }
    void successShowsTheCover()
    {
        QFETCH(QStringList, outputs);
        QFETCH(QJsonArray, files);
        QFETCH(QString, ending);
        QFETCH(bool, cover);
        m_project->setScenario(QStringLiteral("convert"), QJsonObject{{QStringLiteral("files"), files}});
        makePage();
        // A fixed name makes the result folder predictable: covers/结果 under the studio folder.
        QVERIFY(startRun(outputs, QStringLiteral("结果")));
        QVERIFY(waitFinished());
        QCOMPARE(status(), ending);
        const QString resultDir = m_project->config.taskRoot + QStringLiteral("/studio/covers/结果");
        // The result folder is written back to settings as conversionResultDir.
        QCOMPARE(m_project->savedSettings().value(QStringLiteral("conversionResultDir")).toString(), resultDir);
        QCOMPARE(button("listenConversionCover")->isEnabled(), cover);
        QCOMPARE(button("importConversionCover")->isEnabled(), cover);
        QCOMPARE(m_events->named(QStringLiteral("conversion.finished")).first().value(QStringLiteral("state")).toString(),
                 QStringLiteral("succeeded"));
        if (!cover)
            return;
        // Import emits coverImportRequested with the cover's absolute path, once per click.
        QSignalSpy requested(m_page.get(), &ConversionPage::coverImportRequested);
        button("importConversionCover")->click();
        QCOMPARE(requested.size(), 1);
        QCOMPARE(requested.first().first().toString(), resultDir + QStringLiteral("/cover.wav"));
    }

    void coverRules_data()
    {
        QTest::addColumn<QJsonObject>("report");
        QTest::addColumn<QString>("cover");  // relative to the result folder; empty: none

        // Builds a report with the format, a single artifact entry named by listed, and cover_file
        // only when given; an undefined value leaves cover_file absent.
        const auto report = [](const QJsonValue& coverFile, const QString& format = QStringLiteral("wav"),
                               const QString& listed = QStringLiteral("cover.wav")) {
            QJsonObject r{{QStringLiteral("format"), format},
                          {QStringLiteral("artifacts"), QJsonArray{QJsonObject{{QStringLiteral("file"), listed}}}}};
            if (!coverFile.isUndefined())
                r[QStringLiteral("cover_file")] = coverFile;
            return r;
        };
        QTest::newRow("named") << report(QStringLiteral("cover.wav")) << QStringLiteral("cover.wav");
        // With cover_file absent, the name cover.wav is assumed.
        QTest::newRow("default name") << report(QJsonValue::Undefined) << QStringLiteral("cover.wav");
        // Rejected below: a folder part, an absolute path, a suffix whose case differs from the
        // format, a backslash, a cover not listed among the artifacts, a flac cover even with a
        // matching format, a wav name while the format says mp3, a symlink, and a directory named
        // like a wav file.
        QTest::newRow("folder part") << report(QStringLiteral("sub/cover.wav"), QStringLiteral("wav"), QStringLiteral("sub/cover.wav"))
                                     << QString();
        QTest::newRow("absolute") << report(QStringLiteral("/abs/cover.wav"), QStringLiteral("wav"), QStringLiteral("/abs/cover.wav"))
                                  << QString();
        QTest::newRow("suffix case") << report(QStringLiteral("cover.WAV"), QStringLiteral("wav"), QStringLiteral("cover.WAV"))
                                     << QString();
        QTest::newRow("backslash") << report(QStringLiteral("a\\cover.wav"), QStringLiteral("wav"), QStringLiteral("a\\cover.wav"))
                                   << QString();
        QTest::newRow("not listed") << report(QStringLiteral("cover.wav"), QStringLiteral("wav"), QStringLiteral("other.wav"))
                                    << QString();
        QTest::newRow("other format") << report(QStringLiteral("cover.flac"), QStringLiteral("flac"), QStringLiteral("cover.flac"))
                                      << QString();
        QTest::newRow("format differs") << report(QStringLiteral("cover.wav"), QStringLiteral("mp3")) << QString();
        QTest::newRow("link") << report(QStringLiteral("link.wav"), QStringLiteral("wav"), QStringLiteral("link.wav"))
                              << QString();
        QTest::newRow("folder named like the cover")
            << report(QStringLiteral("dir.wav"), QStringLiteral("wav"), QStringLiteral("dir.wav")) << QString();
    }
    void coverRules()
    {
        QFETCH(QJsonObject, report);
        QFETCH(QString, cover);
        const QString folder = m_project->path(QStringLiteral("result"));
        // Every candidate exists on disk as a small file starting with RIFF, so each rejection
        // comes from the rules rather than from a missing file.
        for (const char* name : {"cover.wav", "cover.WAV", "sub/cover.wav", "cover.flac", "other.wav"})
            QVERIFY(writeFile(folder + QLatin1Char('/') + QLatin1String(name), "RIFF"));
        // link.wav is a symlink to the real cover.wav, and dir.wav is a directory, to test the
        // file-type checks.
        QVERIFY(QFile::link(folder + QStringLiteral("/cover.wav"), folder + QStringLiteral("/link.wav")));
        QVERIFY(QDir().mkpath(folder + QStringLiteral("/dir.wav")));
        // result_dir points at the real folder; an accepted cover comes back as result_dir/<name>,
        // anything else as a null string.
        report[QStringLiteral("result_dir")] = folder;
        QCOMPARE(verifiedCover(report), cover.isEmpty() ? QString() : folder + QLatin1Char('/') + cover);
    }

    void failureTexts_data()
    {
        QTest::addColumn<QString>("stage");
        QTest::addColumn<QString>("code");
        // DURATION_LIMIT has its own message, checked in full below; the unknown code checks only
        // the general layout.
        QTest::newRow("too long") << QStringLiteral("separate") << QStringLiteral("DURATION_LIMIT");
        QTest::newRow("unknown") << QStringLiteral("convert") << QStringLiteral("CONVERT_BROKEN");
    }
    void failureTexts()
    {
        QFETCH(QString, stage);
        QFETCH(QString, code);
        m_project->setScenario(QStringLiteral("convert"), QJsonObject{{QStringLiteral("outcome"), QStringLiteral("fail")},
                                                                      {QStringLiteral("stage"), stage},
                                                                      {QStringLiteral("error_code"), code}});
        makePage();
        QVERIFY(startRun());
        QVERIFY(waitFinished());
        const QJsonObject final = m_events->named(QStringLiteral("conversion.finished")).first();
        // The status joins a failure prefix, the failing stage's display name and ui::taskError
        // applied to the final event.
        QCOMPARE(status(), QStringLiteral("转换失败 · ") + ui::studioStage(stage) + QStringLiteral("： ") + ui::taskError(final));
        if (code == QLatin1String("DURATION_LIMIT"))
            QCOMPARE(status(), QStringLiteral("转换失败 · 分离人声与伴奏： 歌曲超过 6 分钟处理上限；请选用较短的歌曲。"));
        // After a failure no cover is offered and a new run can be started.
        QVERIFY(!button("listenConversionCover")->isEnabled());
        QVERIFY(button("startConversion")->isEnabled());
    }

    void cancelEndsTheHost()
    {
        const QString pids = m_project->path(QStringLiteral("pids"));
        // The hang outcome keeps the host running and makes it write its process id to pid_file,
        // so the test can later confirm the process ended.
        m_project->setScenario(QStringLiteral("convert"), QJsonObject{{QStringLiteral("outcome"), QStringLiteral("hang")},
                                                                      {QStringLiteral("pid_file"), pids}});
        makePage();
        QVERIFY(startRun());
        // Cancel is tried only after three stage events and once the pid file exists.
        QVERIFY(m_events->wait(QStringLiteral("conversion.stage"), 3));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(pids), kStudioTimeoutMs);
        QFile file(pids);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const qint64 pid = file.readAll().trimmed().toLongLong();
        QVERIFY(pid > 0);
        button("cancelConversion")->click();
        // Cancel disables itself at once, before the run has actually finished.
        QVERIFY(!button("cancelConversion")->isEnabled());
        QVERIFY(waitFinished());
        QCOMPARE(status(), QStringLiteral("已取消转换。"));
        const QJsonObject final = m_events->named(QStringLiteral("conversion.finished")).first();
        // A cancelled run finishes with state cancelled and code CANCELLED, and the host process
        // must then be gone.
        QCOMPARE(final.value(QStringLiteral("state")).toString(), QStringLiteral("cancelled"));
        QCOMPARE(final.value(QStringLiteral("error_code")).toString(), QStringLiteral("CANCELLED"));
        QVERIFY(quillora::test::waitProcessGone(pid));
    }

    void destroyingThePageEndsTheHost()
    {
        const QString pids = m_project->path(QStringLiteral("pids"));
        m_project->setScenario(QStringLiteral("convert"), QJsonObject{{QStringLiteral("outcome"), QStringLiteral("hang")},
                                                                      {QStringLiteral("pid_file"), pids}});
        makePage();
        QVERIFY(startRun());
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(pids), kStudioTimeoutMs);
        QFile file(pids);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const qint64 pid = file.readAll().trimmed().toLongLong();
        // Same order as cleanup: the log first, then the page, whose destruction alone has to end
        // the hung host.
        m_events.reset();
        m_page.reset();
        QVERIFY(quillora::test::waitProcessGone(pid));
    }

    void previewAndImport()
    {
        // Records every path the page asks to open and, after setSucceed(false), reports each open
        // as failed.
        quillora::test::FakePathOpener opener;
        makePage();
        QVERIFY(startRun(kAllOutputs, QStringLiteral("r")));
        QVERIFY(waitFinished());
        const QString cover = m_project->config.taskRoot + QStringLiteral("/studio/covers/r/cover.wav");

        button("listenConversionCover")->click();
        QCOMPARE(opener.opened(), QStringList{cover});
        QCOMPARE(status(), QStringLiteral("已交给系统播放器试听完整翻唱；请确认音色与音质。"));
        // The preview event carries only the output format.
        QCOMPARE(m_events->named(QStringLiteral("conversion.preview_requested")).first(),
                 (QJsonObject{{QStringLiteral("format"), QStringLiteral("wav")}}));

        opener.setSucceed(false);
        button("listenConversionCover")->click();
        QCOMPARE(status(), QStringLiteral("无法打开翻唱试听，请检查导出文件或系统默认播放器。"));
        QCOMPARE(m_events->named(QStringLiteral("conversion.preview_failed")).first(),
                 (QJsonObject{{QStringLiteral("stage"), QStringLiteral("open_cover")}}));
        // A failed preview keeps listen enabled so the user can try again.
        QVERIFY(button("listenConversionCover")->isEnabled());

        const QString before = status();
        // A result for a different path is ignored: the status stays the same and no import event
        // is logged.
        m_page->setCoverImportResult(cover + QStringLiteral(".old"), true);
        QCOMPARE(status(), before);
        QVERIFY(m_events->named(QStringLiteral("conversion.library_import_finished")).isEmpty());
        m_page->setCoverImportResult(cover, true);
        QCOMPARE(status(), QStringLiteral("完整翻唱已加入或已存在于伴唱歌曲列表，可到伴唱工作台查看。"));
        QCOMPARE(m_events->named(QStringLiteral("conversion.library_import_finished")).first(),
                 (QJsonObject{{QStringLiteral("accepted"), true}}));
        // A refused import shows a hint about a missing file or a full list.
        m_page->setCoverImportResult(cover, false);
        QCOMPARE(status(), QStringLiteral("未能加入歌曲列表；请检查文件是否存在或列表是否已满。"));

        // The cover deleted after the run.
        QVERIFY(QFile::remove(cover));
        QSignalSpy requested(m_page.get(), &ConversionPage::coverImportRequested);
        // Import checks the cover on disk first; when it has vanished, no request is emitted and
        // both cover buttons are disabled.
        button("importConversionCover")->click();
        QCOMPARE(requested.size(), 0);
        QCOMPARE(status(), QStringLiteral("完整翻唱文件已不存在，无法加入歌曲列表。"));
        QVERIFY(!button("importConversionCover")->isEnabled());
        QVERIFY(!button("listenConversionCover")->isEnabled());
    }

    void newSongClearsTheCover()
    {
        makePage();
        QVERIFY(startRun());
        QVERIFY(waitFinished());
        QVERIFY(button("listenConversionCover")->isEnabled());
        // Setting the same song again keeps the cover; only a different song clears it.
        m_page->setSong(m_project->path(QStringLiteral("晴天.mp3")));
        QVERIFY(button("listenConversionCover")->isEnabled());
        m_page->setSong(m_project->path(QStringLiteral("other.mp3")));
        QVERIFY(!button("listenConversionCover")->isEnabled());
        QVERIFY(!button("importConversionCover")->isEnabled());
    }

    void resultFolder()
    {
        quillora::test::FakePathOpener opener;
        makePage();
        // With no run yet, the covers folder is opened and is created if it does not exist.
        button("openConversionDirectory")->click();
        const QString covers = m_project->config.taskRoot + QStringLiteral("/studio/covers");
        QCOMPARE(opener.opened(), QStringList{covers});
        QVERIFY(QFileInfo(covers).isDir());

        QVERIFY(startRun(kAllOutputs, QStringLiteral("x")));
        QVERIFY(waitFinished());
        // After a run, the button opens that run's result folder.
        button("openConversionDirectory")->click();
        QCOMPARE(opener.opened().last(), covers + QStringLiteral("/x"));

        // A failed open shows a status hint and logs OPEN_EXPORT_DIRECTORY.
        opener.setSucceed(false);
        button("openConversionDirectory")->click();
        QCOMPARE(status(), QStringLiteral("无法打开导出目录，请检查目录权限后重试。"));
        QCOMPARE(m_events->named(QStringLiteral("conversion.directory.failed")).first(),
                 (QJsonObject{{QStringLiteral("error_code"), QStringLiteral("OPEN_EXPORT_DIRECTORY")}}));
    }

    // A stored result folder is used after a restart; a relative or missing
    // one falls back to the covers folder.
    void storedResultFolder_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("used");
        QTest::newRow("existing") << QStringLiteral("old") << true;
        QTest::newRow("missing") << QStringLiteral("gone") << false;
        // The empty key stands for the relative path "relative/dir" set up in the test body.
        QTest::newRow("relative") << QStringLiteral("") << false;
    }
    void storedResultFolder()
    {
        QFETCH(QString, stored);
        QFETCH(bool, used);
        quillora::test::FakePathOpener opener;
        const QString folder = stored.isEmpty() ? QStringLiteral("relative/dir") : m_project->path(stored);
        // Only "old" is created on disk, so "gone" names a folder that does not exist.
        if (stored == QLatin1String("old"))
            QVERIFY(QDir().mkpath(folder));
        // Stored in settings before the page exists, like a value kept from an earlier session.
        m_project->settings->data.conversionResultDir = folder;
        makePage();
        button("openConversionDirectory")->click();
        // first() is the page's only open call here: the stored folder when used, otherwise the
        // covers folder.
        QCOMPARE(opener.opened().first(), used ? folder : m_project->config.taskRoot + QStringLiteral("/studio/covers"));
    }
};

// QTEST_MAIN creates the application object the widget tests need and runs every private slot; the
// moc include supplies the Q_OBJECT code.
QTEST_MAIN(TestConversionRuns)
#include "tst_conversion_runs.moc"
