/*
 * Drives the song editor page through its test fixture and checks what a user sees and what the
 * page records. Each slot builds a fresh EditorFixture and adds songs to it as needed. It then
 * calls open, which hands back the page and fills a signal spy whose recorded event names and
 * fields the checks read. Data-driven slots pair a _data function, which declares columns and
 * rows, with a slot of the same name that fetches one row at a time. Slots that wait on background
 * work, such as waveform envelopes or a deferred close, poll with timeouts of up to 20 seconds.
 */
#include "editor_fixture.h"
#include "editor/project_io.h"
#include "editor/waveform_view.h"
#include "support/fake_path_opener.h"
#include "support/recorded_events.h"
#include "library/stems_song_menu.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QTest>
#include <QWheelEvent>

using namespace quillora;
using desktop::EditorPage;
using desktop::WaveformView;
using test::EditorFixture;
using test::child;
using test::eventNames;

namespace {

// Returns the first push button under page whose visible text or accessible name equals text, or
// nullptr when none matches. This lets a test reach a button by its label when it is not looked up
// by object name.
QPushButton* buttonText(QWidget* page, const QString& text)
{
    for (QPushButton* b : page->findChildren<QPushButton*>())
        if (b->text() == text || b->accessibleName() == text)
            return b;
    return nullptr;
}

}  // namespace

class TestEditorPage : public QObject {
    Q_OBJECT

private slots:
    // Every slot starts in the light theme; screenshots switches modes and puts light back when it
    // ends, so later slots are not affected.
    void initTestCase() { desktop::theme::setActiveMode(desktop::theme::Mode::Light); }

    void constructionShowsEveryControl()
    {
        EditorFixture fixture;
        std::unique_ptr<QSignalSpy> spy;
        // open builds the page from the fixture and fills spy, so the opened event can be checked
        // right after construction.
        auto page = fixture.open(spy);
        QCOMPARE(page->windowTitle(), QStringLiteral("歌曲编辑 · Quillora"));
        QCOMPARE(page->size(), QSize(1180, 760));
        QCOMPARE(page->minimumSize(), QSize(960, 600));
        QVERIFY(eventNames(*spy).contains(QStringLiteral("edit.opened")));
        // Object names paired with the exact label each button must show; QVERIFY2 reports the
        // missing name when a lookup fails.
        const QList<std::pair<const char*, QString>> buttons{
            {"editorImport", "导入歌曲"},        {"editorImportStems", "导入本地分轨"},
            {"openEditorProjectsDirectory", "工程目录"}, {"openEditorExportDirectory", "导出位置"},
            {"editorSplit", "分割"},             {"editorRemove", "删除"},
            {"editorCloseGap", "闭合间隙"},      {"editorAnalyze", "分析节拍"},
            {"editorExport", "导出"},            {"editorLoop", "循环试听"},
            {"editorFit", "适应全曲"},
        };
        for (const auto& [name, text] : buttons) {
            QPushButton* b = child<QPushButton>(page.get(), name);
            QVERIFY2(b, name);
            QCOMPARE(b->text(), text);
        }
        // These buttons are only checked to exist, not for their labels.
        for (const char* name : {"editorUndo", "editorRedo", "editorCopy", "editorPaste", "editorPlay", "editorStop"})
            QVERIFY2(child<QPushButton>(page.get(), name), name);
        QVERIFY(child<QPushButton>(page.get(), "editorLoop")->isCheckable());
        QVERIFY(!child<QPushButton>(page.get(), "editorLoop")->isChecked());
        QCOMPARE(child<QPushButton>(page.get(), "editorExport")->property("primary").toBool(), true);
        QCOMPARE(child<QPushButton>(page.get(), "editorPlay")->property("primary").toBool(), true);
        // The gain box spans -24 to 12 dB in half-decibel steps, with one decimal shown.
        auto* gain = child<QDoubleSpinBox>(page.get(), "editorGain");
        QCOMPARE(gain->minimum(), -24.0);
        QCOMPARE(gain->maximum(), 12.0);
        QCOMPARE(gain->singleStep(), 0.5);
        QCOMPARE(gain->decimals(), 1);
        QCOMPARE(gain->suffix(), QStringLiteral(" dB"));
        for (const char* name : {"editorFadeIn", "editorFadeOut"}) {
            auto* fade = child<QSpinBox>(page.get(), name);
            QCOMPARE(fade->maximum(), 500);
            QCOMPARE(fade->suffix(), QStringLiteral(" ms"));
        }
        // Snap tolerance defaults to 30 within a range of 5 to 200.
        auto* tolerance = child<QSpinBox>(page.get(), "editorSnapTolerance");
        QCOMPARE(tolerance->minimum(), 5);
        QCOMPARE(tolerance->maximum(), 200);
        QCOMPARE(tolerance->value(), 30);
        QCOMPARE(child<QCheckBox>(page.get(), "editorSnap")->toolTip(),
                 QStringLiteral("分割/粘贴吸附到节拍、起振点（按住 Alt 临时跳过）"));
        QCOMPARE(child<QLabel>(page.get(), "editorTime")->text(), QStringLiteral("00:00 / 00:00"));
        QCOMPARE(child<QListWidget>(page.get(), "editorSongs")->width(), 260);
        QCOMPARE(child<QComboBox>(page.get(), "editorDevice")->minimumWidth(), 280);
        QVERIFY(child<QScrollBar>(page.get(), "editorScroll"));
        QVERIFY(child<WaveformView>(page.get(), "waveVocal"));
        QVERIFY(child<WaveformView>(page.get(), "waveInstrumental"));
        // No export yet: the export folder button stays off.
        QVERIFY(!child<QPushButton>(page.get(), "openEditorExportDirectory")->isEnabled());
        // With no songs in the fixture, the status asks the user to import first and no work is
        // running.
        QCOMPARE(page->statusText(), QStringLiteral("暂无已分离歌曲，请先导入。"));
        QVERIFY(!page->busy());

        // A second page built after an export folder is set in the settings enables the export
        // folder button, so the button's state comes from the settings when the page is
        // constructed.
        fixture.settings->data.editorExportDir = fixture.root;
        EditorPage again(fixture.config(), *fixture.settings, nullptr, fixture.environment());
        QVERIFY(child<QPushButton>(&again, "openEditorExportDirectory")->isEnabled());
    }

    void shortcutTooltipsAndEnabling()
    {
        EditorFixture fixture;
        std::unique_ptr<QSignalSpy> spy;
        auto page = fixture.open(spy);
        // The expected tooltip is the description followed, in parentheses, by the first platform
        // binding for Undo in native text, so the check holds under any platform's key scheme.
        const QList<QKeySequence> undo = QKeySequence::keyBindings(QKeySequence::Undo);
        QCOMPARE(child<QPushButton>(page.get(), "editorUndo")->toolTip(),
                 QStringLiteral("撤销上一步编辑操作。 (") + undo.front().toString(QKeySequence::NativeText)
                     + QStringLiteral(")"));
        // Close gap carries no tooltip at all.
        QCOMPARE(child<QPushButton>(page.get(), "editorCloseGap")->toolTip(), QString());
        auto* split = page->findChild<QAction*>(QStringLiteral("editorSplitAction"));
        QVERIFY(split);
        QCOMPARE(split->shortcut(), QKeySequence(Qt::Key_S));
        // No song: split is disabled, its action too, and a trigger does nothing.
        QVERIFY(!child<QPushButton>(page.get(), "editorSplit")->isEnabled());
        QVERIFY(!split->isEnabled());
        // Forcing the action on and triggering it still records no edit command, so acting needs
        // an open song, not just an enabled action.
        split->setEnabled(true);
        split->trigger();
        QVERIFY(!eventNames(*spy).contains(QStringLiteral("edit.command")));
    }

    void keysGoToTheFocusedBox_data()
    {
        // Each row names a typing widget and a key that the page could otherwise treat as a
        // shortcut.
        QTest::addColumn<QString>("widget");
        QTest::addColumn<int>("key");
        QTest::newRow("S in the gain box") << "editorGain" << int(Qt::Key_S);
        QTest::newRow("Delete in the fade-in box") << "editorFadeIn" << int(Qt::Key_Delete);
        QTest::newRow("Space in the tolerance box") << "editorSnapTolerance" << int(Qt::Key_Space);
        QTest::newRow("S in the device chooser") << "editorDevice" << int(Qt::Key_S);
    }

    void keysGoToTheFocusedBox()
    {
        QFETCH(QString, widget);
        QFETCH(int, key);
        EditorFixture fixture;
        fixture.addSong(QStringLiteral("aaaa"), QStringLiteral("Song A"), 48000);
        std::unique_ptr<QSignalSpy> spy;
        auto page = fixture.open(spy);
        // The page must be shown and exposed for focus to land on the target widget.
        page->show();
        QVERIFY(QTest::qWaitForWindowExposed(page.get()));
        QWidget* target = page->findChild<QWidget*>(widget);
        target->setFocus();
        QShortcutEvent* none = nullptr;
        Q_UNUSED(none);
        // If the focused box accepts the ShortcutOverride, the key goes to the box as input
        // instead of firing a page shortcut such as the split action's S.
        QKeyEvent override(QEvent::ShortcutOverride, key, Qt::NoModifier);
        QVERIFY(QApplication::sendEvent(target, &override));
        QVERIFY(override.isAccepted());
        // The dialog itself and plain buttons are not typing widgets.
        QKeyEvent onButton(QEvent::ShortcutOverride, key, Qt::NoModifier);
        // Events are constructed accepted, so clearing the flag first makes the check show whether
        // the button itself accepted it; a plain button leaves it ignored and the shortcut stays
        // live there.
        onButton.ignore();
        QApplication::sendEvent(child<QPushButton>(page.get(), "editorSplit"), &onButton);
        QVERIFY(!onButton.isAccepted());
    }

    void devices_data()
    {
        QTest::addColumn<QString>("case_");
        // Rows: on refresh the device list is empty, has lost the chosen device, throws, or is
        // unchanged.
        QTest::newRow("none") << "none";
        QTest::newRow("vanished") << "vanished";
        QTest::newRow("throws") << "throws";
        QTest::newRow("kept") << "kept";
    }

    void devices()
    {
        QFETCH(QString, case_);
        EditorFixture fixture;
        // Two devices, each given as an id and a display name; the chooser keeps the id as item
        // data, as the currentData check below shows.
        fixture.devices = {{L"fake:0", L"Fake speakers"}, {L"fake:1", L"Other"}};
        std::unique_ptr<QSignalSpy> spy;
        auto page = fixture.open(spy);
        auto* chooser = child<QComboBox>(page.get(), "editorDevice");
        QCOMPARE(chooser->count(), 2);
        // Nothing is preselected: index -1 shows the placeholder prompt.
        QCOMPARE(chooser->currentIndex(), -1);
        QCOMPARE(chooser->placeholderText(), QStringLiteral("请选择输出设备"));
        chooser->setCurrentIndex(1);
        auto* refresh = buttonText(page.get(), QStringLiteral("刷新设备"));
        QVERIFY(refresh);
        // The fixture's device list changes only after the page has read it, so the refresh click
        // is what sees the new list.
        if (case_ == "none")
            fixture.devices.clear();
        else if (case_ == "vanished")
            fixture.devices = {{L"fake:0", L"Fake speakers"}};
        else if (case_ == "throws")
            fixture.devicesThrow = true;
        refresh->click();
        // With the same list, the selection survives the refresh and still points at fake:1.
        if (case_ == "kept") {
            QCOMPARE(chooser->currentIndex(), 1);
            QCOMPARE(chooser->currentData().toString(), QStringLiteral("fake:1"));
            return;
        }
        // Every other case drops the selection.
        QCOMPARE(chooser->currentIndex(), -1);
        if (case_ == "none") {
            QCOMPARE(chooser->placeholderText(), QStringLiteral("未发现可用输出设备"));
        } else if (case_ == "vanished") {
            // The chosen device vanished but another remains, so the normal prompt returns rather
            // than the no-devices text.
            QCOMPARE(chooser->placeholderText(), QStringLiteral("请选择输出设备"));
        } else {
            // A failing device query leaves the chooser empty and reports the failure in the
            // status line.
            QCOMPARE(chooser->count(), 0);
            QCOMPARE(page->statusText(), QStringLiteral("无法读取输出设备列表。"));
        }
    }

    void songRowsAndReListing()
    {
        EditorFixture fixture;
        // Song lengths are given in frames. 187 × 48000 frames is 187 s, shown as 03:07; 48000
        // frames shows 00:01; 0 frames shows a dash instead of a time.
        fixture.addSong(QStringLiteral("aaaa"), QStringLiteral("Song A"), 187 * 48000);
        fixture.addSong(QStringLiteral("bbbb"), QStringLiteral("Song B"), 48000);
        fixture.addSong(QStringLiteral("dddd"), QStringLiteral("Empty"), 0);
        // An imported song whose files are gone.
        test::writeFile(fixture.dir.filePath(QStringLiteral("edit/imported/cccc.json")),
                        QJsonDocument(QJsonObject{{QStringLiteral("schema"), 1},
                                                  {QStringLiteral("key"), QStringLiteral("cccc")},
                                                  {QStringLiteral("name"), QStringLiteral("Gone")},
                                                  {QStringLiteral("vocal"), fixture.dir.filePath(QStringLiteral("x/v.wav"))},
                                                  {QStringLiteral("instrumental"), fixture.dir.filePath(QStringLiteral("x/i.wav"))},
                                                  {QStringLiteral("vocal_frames"), 96000},
                                                  {QStringLiteral("instrumental_frames"), 48000},
                                                  {QStringLiteral("rate"), 48000}})
                            .toJson());
        std::unique_ptr<QSignalSpy> spy;
        auto page = fixture.open(spy);
        auto* list = child<QListWidget>(page.get(), "editorSongs");
        QStringList rows;
        for (int i = 0; i < list->count(); ++i)
            rows << list->item(i)->text();
        // Rows read name, three spaces, then the duration; the joined rows are printed when a
        // check fails.
        QVERIFY2(rows.contains(QStringLiteral("Song A   03:07")), qPrintable(rows.join('|')));
        QVERIFY(rows.contains(QStringLiteral("Song B   00:01")));
        // The song whose files are missing still gets a row, marked as no longer valid, and its
        // 00:02 matches 96000 vocal frames at rate 48000.
        QVERIFY2(rows.contains(QStringLiteral("Gone（已失效）   00:02")), qPrintable(rows.join('|')));
        QVERIFY2(rows.contains(QStringLiteral("Empty   —")), qPrintable(rows.join('|')));
        // The first row is selected on open, which gives exactly one selection event and the
        // chosen song's status text.
        QCOMPARE(page->songKey(), QStringLiteral("aaaa"));
        QCOMPARE(list->currentRow(), 0);
        QCOMPARE(test::countOf(eventNames(*spy), QStringLiteral("edit.song_selected")), 1);
        QCOMPARE(page->statusText(), QStringLiteral("已选择 Song A"));

        // Re-listing an unchanged catalog keeps the selection without selecting again, so the
        // event count stays at one.
        page->refreshSongCatalog();
        QCOMPARE(page->songKey(), QStringLiteral("aaaa"));
        QCOMPARE(test::countOf(eventNames(*spy), QStringLiteral("edit.song_selected")), 1);

        // Hidden while open and edited: saved first, then the editor closes.
        auto* split = child<QPushButton>(page.get(), "editorSplit");
        // Moving the cursor to frame 48000 and splitting there leaves an unsaved edit; the project
        // file does not exist yet.
        emit child<WaveformView>(page.get(), "waveVocal")->seekRequested(48000);
        split->click();
        const QString saved = page->projectPath();
        QVERIFY(!QFile::exists(saved));
        // Hiding song aaaa in the repository means the next listing no longer contains it.
        QVERIFY(desktop::StemsRepository::hide(fixture.root, QStringLiteral("aaaa")));
        page->refreshSongCatalog();  // now, or from the poll once the render is done
        // The timeout leaves room for the deferred path. Afterwards the edit is on disk, nothing
        // is selected and the status asks for a song.
        QTRY_VERIFY_WITH_TIMEOUT(page->songKey().isEmpty(), 20000);
        QVERIFY(QFile::exists(saved));
        QCOMPARE(page->statusText(), QStringLiteral("请选择歌曲后显示波形。"));
        QCOMPARE(list->currentRow(), -1);
    }

    void restoreQuestion_data()
    {
        QTest::addColumn<QString>("saved");
        QTest::addColumn<int>("answer");
        QTest::addColumn<QString>("event");
        QTest::addColumn<bool>("asked");
        // Columns: which saved file is prepared, which answer index the fixture gives, the event
        // expected, and whether the restore question is asked.
        QTest::newRow("same song, restored") << "same" << 0 << "edit.project_restored" << true;
        QTest::newRow("same song, reset") << "same" << 1 << "edit.project_reset" << true;
        QTest::newRow("other length") << "length" << 0 << "edit.project_reset" << false;
        QTest::newRow("other rate") << "rate" << 0 << "edit.project_reset" << false;
        QTest::newRow("unreadable") << "garbage" << 0 << "edit.project_reset" << false;
    }

    void restoreQuestion()
    {
        QFETCH(QString, saved);
        QFETCH(int, answer);
        QFETCH(QString, event);
        QFETCH(bool, asked);
        EditorFixture fixture;
        fixture.addSong(QStringLiteral("aaaa"), QStringLiteral("Song A"), 48000);
        const QString path = desktop::project_io::defaultPath(fixture.root, QStringLiteral("aaaa"));
        // The saved project matches the song only in the "same" rows; the length row saves 47000
        // frames instead of 48000, and the rate row saves 44100 instead of 48000.
        edit::EditProject project = edit::makeProject("aaaa", "Song A", saved == "length" ? 47000 : 48000,
                                                      saved == "rate" ? 44100 : 48000);
        // A -3 dB gain marks the saved project, so the loaded first clip shows whether it was
        // restored (-3) or reset to the original song (0).
        project.clips.front().gain_db = -3.0f;
        if (saved == "garbage")
            QVERIFY(test::writeFile(path, "{not json"));
        else
            QVERIFY(desktop::project_io::save(path, project).ok);
        // The fixture answers the next question with this index: 0 restores and 1 resets.
        fixture.chooseAnswers.push_back(answer);
        std::unique_ptr<QSignalSpy> spy;
        auto page = fixture.open(spy);
        // The question appears only when the saved file loads and matches the song's length and
        // rate; otherwise the page resets without asking.
        QCOMPARE(fixture.asked.contains(QStringLiteral("恢复编辑工程")), asked);
        QVERIFY(eventNames(*spy).contains(event));
        const bool restored = event == QLatin1String("edit.project_restored");
        // The same restored-or-reset outcome must appear both in the controller's project and in
        // the selection event's restored field.
        QCOMPARE(page->controller().project().clips.front().gain_db, restored ? -3.0f : 0.0f);
        QCOMPARE(test::eventFields(*spy, QStringLiteral("edit.song_selected")).value(QStringLiteral("restored")).toBool(),
                 restored);
        if (saved == "garbage") {
            // An unreadable file adds a load-failed event, and the status line names the failure
            // and then says the song was reset.
            QVERIFY(eventNames(*spy).contains(QStringLiteral("edit.project_load_failed")));
            QVERIFY2(page->statusText().startsWith(QStringLiteral("工程文件无法读取：")), qPrintable(page->statusText()));
            QVERIFY(page->statusText().endsWith(QStringLiteral("已重置为原曲。")));
        }
        QCOMPARE(test::readFile(path).isEmpty(), false);  // the file stays until the next save
    }

    void views()
    {
        EditorFixture fixture;
        fixture.addSong(QStringLiteral("aaaa"), QStringLiteral("Song A"), 480000);
        std::unique_ptr<QSignalSpy> spy;
        auto page = fixture.open(spy);
        page->resize(1180, 760);
        page->show();
        QVERIFY(QTest::qWaitForWindowExposed(page.get()));
        auto* vocal = child<WaveformView>(page.get(), "waveVocal");
        auto* instrumental = child<WaveformView>(page.get(), "waveInstrumental");
        auto* scroll = child<QScrollBar>(page.get(), "editorScroll");
        // The song is 480000 frames long; fully fitted, there is nothing to scroll.
        QCOMPARE(vocal->totalFrames(), std::uint64_t(480000));
        QCOMPARE(scroll->maximum(), 0);

        // A +120 wheel step on the y axis, one standard notch, zooms in: the span drops from
        // 480000 to 384000 frames, four fifths of the song.
        QWheelEvent wheel(QPointF(200, 60), vocal->mapToGlobal(QPointF(200, 60)), QPoint(), QPoint(0, 120),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(vocal, &wheel);
        QCOMPARE(vocal->viewSpan(), std::uint64_t(384000));
        // Both waveforms share one view, so their span and start move together.
        QCOMPARE(instrumental->viewSpan(), vocal->viewSpan());
        QCOMPARE(instrumental->viewStart(), vocal->viewStart());
        // The scroll bar covers the hidden part, 480000 - 384000 = 96000 frames, and its value is
        // the view start.
        QCOMPARE(scroll->maximum(), 480000 - 384000);
        QCOMPARE(scroll->value(), int(vocal->viewStart()));

        // Moving the scroll bar moves both views to start at that frame.
        scroll->setValue(50000);
        QCOMPARE(vocal->viewStart(), std::uint64_t(50000));
        QCOMPARE(instrumental->viewStart(), std::uint64_t(50000));

        // Fit shows the whole song again, leaving nothing to scroll.
        child<QPushButton>(page.get(), "editorFit")->click();
        QCOMPARE(vocal->viewSpan(), std::uint64_t(480000));
        QCOMPARE(instrumental->viewSpan(), std::uint64_t(480000));
        QCOMPARE(scroll->maximum(), 0);

        // A seek unticks the loop.
        auto* loop = child<QPushButton>(page.get(), "editorLoop");
        // The loop button is forced on here so the seek's effect on it can be seen.
        loop->setEnabled(true);
        loop->setChecked(true);
        emit instrumental->seekRequested(1000);
        QVERIFY(!loop->isChecked());
        // The seek sets the controller's cursor and both playheads to the same frame.
        QCOMPARE(page->controller().interaction().cursor, std::uint64_t(1000));
        QCOMPARE(vocal->playhead(), std::uint64_t(1000));
        QCOMPARE(instrumental->playhead(), std::uint64_t(1000));

        // Envelopes of the open session arrive; a stale one stays unshown.
        QVERIFY(QTest::qWaitFor([&] { return vocal->envelope() && instrumental->envelope(); }, 20000));
    }

    void fitOnAnEmptyDialog()
    {
        EditorFixture fixture;
        std::unique_ptr<QSignalSpy> spy;
        auto page = fixture.open(spy);
        // With no song loaded, fit must still leave the scroll bar at an empty 0..0 range.
        child<QPushButton>(page.get(), "editorFit")->click();
        auto* scroll = child<QScrollBar>(page.get(), "editorScroll");
        QCOMPARE(scroll->minimum(), 0);
        QCOMPARE(scroll->maximum(), 0);
    }

    void staleEnvelopeStaysUnshown()
    {
        EditorFixture fixture;
        fixture.addSong(QStringLiteral("aaaa"), QStringLiteral("Song A"), 48000);
        fixture.addSong(QStringLiteral("bbbb"), QStringLiteral("Song B"), 96000);
        std::unique_ptr<QSignalSpy> spy;
        auto page = fixture.open(spy);
        auto* list = child<QListWidget>(page.get(), "editorSongs");
        list->setCurrentRow(1);  // song B replaces A before A's peaks could be shown
        auto* vocal = child<WaveformView>(page.get(), "waveVocal");
        // Wait for the first envelope shown; it must be song B's, with 96000 frames.
        QVERIFY(QTest::qWaitFor([&] { return bool(vocal->envelope()); }, 20000));
        QCOMPARE(vocal->envelope()->frames, std::uint64_t(96000));
        // After a further 50 ms, a late envelope for song A must still not have replaced B's.
        QTest::qWait(50);
        QCOMPARE(vocal->envelope()->frames, std::uint64_t(96000));
    }

    void projectsFolder()
    {
        EditorFixture fixture;
        // The fake opener records every folder the page asks to open and can be told to fail.
        test::FakePathOpener opener;
        std::unique_ptr<QSignalSpy> spy;
        auto page = fixture.open(spy);
        // The click creates edit/projects under the fixture folder before opening it, and opens it
        // once.
        child<QPushButton>(page.get(), "openEditorProjectsDirectory")->click();
        QVERIFY(QDir(fixture.dir.filePath(QStringLiteral("edit/projects"))).exists());
        QCOMPARE(opener.opened().size(), 1);
        QCOMPARE(test::eventFields(*spy, QStringLiteral("edit.open_projects_directory")).value(QStringLiteral("opened")).toBool(),
                 true);
        // A failed open puts a permission hint in the status line.
        opener.setSucceed(false);
        child<QPushButton>(page.get(), "openEditorProjectsDirectory")->click();
        QCOMPARE(page->statusText(), QStringLiteral("无法打开编辑工程目录，请检查目录权限。"));
    }

    void songMenuRefusesDeletion_data()
    {
        QTest::addColumn<int>("check");  // 0 none installed, 1 reports the paths in use
        QTest::newRow("no check installed") << 0;
        QTest::newRow("paths in use") << 1;
    }

    void songMenuRefusesDeletion()
    {
        QFETCH(int, check);
        EditorFixture fixture;
        // A 32-character hex key is used as the song's stems key.
        const QString key = QStringLiteral("0123456789abcdef0123456789abcdef");
        fixture.addSong(key, QStringLiteral("Song A"), 48000);
        std::unique_ptr<QSignalSpy> spy;
        auto page = fixture.open(spy);
        QStringList asked;
        // When installed, the check receives the song's resource paths and reports them as in use;
        // asked records what it received.
        if (check == 1)
            page->externalResourceCheck = [&](const QList<QString>& paths) {
                asked = paths;
                return true;
            };
        // Wait until background work ends so the context menu's actions are enabled.
        QTRY_VERIFY_WITH_TIMEOUT(!page->busy(), 20000);
        auto* list = child<QListWidget>(page.get(), "editorSongs");
        const QPoint point = list->visualItemRect(list->item(0)).center();
        // Emitting the signal at the centre of the first row opens the song context menu as a
        // right click would.
        emit list->customContextMenuRequested(point);
        auto* menu = page->findChild<desktop::StemsSongContextMenu*>();
        QVERIFY(menu);
        QAction* erase = nullptr;
        for (QAction* action : menu->actions())
            if (action->text() == QStringLiteral("删除独占的本地分轨资源…"))
                erase = action;
        QVERIFY(erase && erase->isEnabled());
        // Both rows end the same way: deletion is refused with the same status, the vocal file
        // stays, and the song-list event records failure for this key. Only the row with a check
        // installed hands over paths.
        erase->trigger();
        QCOMPARE(page->statusText(), QStringLiteral("删除未执行：资源仍被伴唱歌单或另一歌曲页面引用；可从列表移除"));
        QVERIFY(QFile::exists(fixture.vocalOf(key)));
        QCOMPARE(asked.isEmpty(), check == 0);
        const QJsonObject action = test::eventFields(*spy, QStringLiteral("edit.song_list_action"));
        QCOMPARE(action.value(QStringLiteral("success")).toBool(), false);
        QCOMPARE(action.value(QStringLiteral("song_key")).toString(), key);
    }

    void screenshots_data()
    {
        QTest::addColumn<int>("mode");
        QTest::newRow("light") << 0;
        QTest::newRow("dark") << 1;
        QTest::newRow("celadon") << 2;
    }

    void screenshots()
    {
        QFETCH(int, mode);
        // The row's int is cast to the theme mode: 0 light, 1 dark, 2 celadon, matching the row
        // names.
        desktop::theme::setActiveMode(desktop::theme::Mode(mode));
        // The application style sheet for the mode is applied so the grab shows that theme.
        qApp->setStyleSheet(desktop::theme::styleSheet(QString(), desktop::theme::Mode(mode)));
        EditorFixture fixture;
        fixture.addSong(QStringLiteral("aaaa"), QStringLiteral("晴天 Demo"), 10 * 48000);
        fixture.addSong(QStringLiteral("bbbb"), QStringLiteral("Song B"), 48000);
        std::unique_ptr<QSignalSpy> spy;
        auto page = fixture.open(spy);
        page->show();
        QVERIFY(QTest::qWaitForWindowExposed(page.get()));
        auto* vocal = child<WaveformView>(page.get(), "waveVocal");
        auto* instrumental = child<WaveformView>(page.get(), "waveInstrumental");
        // The grab waits until both envelopes have arrived so the image shows waveforms.
        QVERIFY(QTest::qWaitFor([&] { return vocal->envelope() && instrumental->envelope(); }, 20000));
        // Each mode writes editor-<mode>.png to the user's home folder.
        QVERIFY(page->grab().save(QDir::home().filePath(QStringLiteral("editor-%1.png").arg(mode))));
        // Clearing the style sheet and going back to light keeps later rows and slots independent
        // of this one.
        qApp->setStyleSheet(QString());
        desktop::theme::setActiveMode(desktop::theme::Mode::Light);
    }
};

// QTEST_MAIN creates the application object the widgets need and runs the private slots in
// declaration order.
QTEST_MAIN(TestEditorPage)
#include "tst_editor_page.moc"
