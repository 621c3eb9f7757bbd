// The mixing page's song list, import by separation, loading, the in-use
// check and the list's context menu.

#include "core/message_box.h"
#include "library/stems_song_menu.h"
#include "livepages/pitch_controls.h"
#include "mixing_fixture.h"
#include "studio/mixing_page.h"
#include "studio_fixture.h"
#include "support/fake_audio_devices.h"
#include "support/fake_file_dialogs.h"
#include "support/fake_path_opener.h"
#include "support/fake_trash.h"
#include "uikit/error_messages.h"

#include <QAction>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSlider>

using namespace quillora::desktop;
using quillora::test::addEdited;
using quillora::test::addImported;
using quillora::test::addPair;
using quillora::test::child;
using quillora::test::EventLog;
using quillora::test::kStemRate;
using quillora::test::kStudioTimeoutMs;
using quillora::test::stemsKey;
using quillora::test::StudioProject;

// Qt Test case for MixingPage. init() gives each slot a fresh StudioProject and fake dialogs, but
// the page is built only when a slot calls makePage(), so the slot can first write the stems that
// the page should list.
class TestMixingPage : public QObject {
    Q_OBJECT

    std::unique_ptr<StudioProject> m_project;
    // Records each file dialog request (title, folder, filter) and answers with the path given to
    // answer(); a slot must call answer() before the click that opens the dialog.
    std::unique_ptr<quillora::test::FakeFileDialogs> m_dialogs;
    // Fake audio output whose factory() is handed to the page, so no real device is opened.
    quillora::audio::fake::FakeOutput m_output;
    // Stays null until makePage() runs, so every widget helper below may only be used after that
    // call.
    std::unique_ptr<MixingPage> m_page;
    // Built on the page, so cleanup() drops it before the page.
    std::unique_ptr<EventLog> m_events;

    // Task data root of the project; stem pairs, the registry and the hidden-song file written by
    // the helpers all live under it.
    QString root() const { return m_project->config.taskRoot; }

    // Picks the fake output id in the settings before construction so the page starts with an
    // output chosen. It then builds the page with no parent and attaches a new event log; stems
    // written after this call show up only after a refresh.
    MixingPage* makePage()
    {
        m_project->settings->data.output.id = QStringLiteral("fake-output");
        m_page = std::make_unique<MixingPage>(m_project->config, *m_project->settings, nullptr, m_output.factory());
        m_events = std::make_unique<EventLog>(m_page.get());
        return m_page.get();
    }

    // Widget lookups by object name. Each helper looks the widget up again on every call, so it
    // always sees the page's current children.
    QListWidget* songs() const { return child<QListWidget>(m_page.get(), QStringLiteral("mixSongs")); }
    QString status() const { return child<QLabel>(m_page.get(), QStringLiteral("mixStatus"))->text(); }
    QPushButton* button(const char* name) const { return child<QPushButton>(m_page.get(), QString::fromLatin1(name)); }
    PitchControls* pitch() const { return m_page->findChild<PitchControls*>(); }
    QSlider* wet() const { return child<QSlider>(m_page.get(), QStringLiteral("mixReverbWet")); }

    // Visible row texts in list order, each in the form name, three spaces, then the duration.
    QStringList rowTexts() const
    {
        QStringList texts;
        for (int i = 0; i < songs()->count(); ++i)
            texts << songs()->item(i)->text();
        return texts;
    }

    // Opens the context menu on `row` and returns its action `name`.
    QAction* menuAction(int row, const char* name)
    {
        // Emitting the list's context-menu signal at the centre of the row's rect selects that row
        // as the menu target, just as a right-click on the row would.
        const QRect rect = songs()->visualItemRect(songs()->item(row));
        emit songs()->customContextMenuRequested(rect.center());
        // The menu is created as a child of the page; null is returned when no menu or no action
        // of that name exists.
        auto* menu = m_page->findChild<StemsSongContextMenu*>();
        return menu ? menu->findChild<QAction*>(QString::fromLatin1(name)) : nullptr;
    }

    // The file content embeds the name, so two songs with different names are different files; the
    // returned path is what the fake dialog hands back.
    QString songFile(const QString& name)
    {
        const QString path = m_project->path(QStringLiteral("songs/") + name);
        quillora::test::writeFile(path, QByteArray("song:") + name.toUtf8());
        return path;
    }

private slots:
    // A new project and new dialogs for each slot keep files, settings and queued answers from
    // leaking between tests.
    void init()
    {
        m_project = std::make_unique<StudioProject>();
        m_dialogs = std::make_unique<quillora::test::FakeFileDialogs>();
    }

    // The order matters: the event log goes before the page it watches, and the page goes before
    // the project whose config and settings it was built from.
    void cleanup()
    {
        m_events.reset();
        m_page.reset();
        m_dialogs.reset();
        m_project.reset();
    }

    // Checks how each kind of registry entry becomes a row (duration text, tooltip, key), and
    // which incomplete entries are left out.
    void songRows()
    {
        // 185 seconds of frames is shown as 03:05.
        addPair(root(), stemsKey("a"), QStringLiteral("晴天"), 185.0 * kStemRate);
        // Zero frames shows a dash instead of a time.
        addPair(root(), stemsKey("b"), QStringLiteral("空白"), 0);
        // 6000 seconds is 100 minutes and is shown as 100:00; the minutes do not roll over into
        // hours.
        addPair(root(), stemsKey("c"), QStringLiteral("长歌"), 6000.0 * kStemRate);
        // An absurdly large frame count must still produce a listed row (checked below), not drop
        // the song.
        addPair(root(), stemsKey("d"), QStringLiteral("巨大"), 1e300);
        const QString gone = addPair(root(), stemsKey("e"), QStringLiteral("缺伴奏"), kStemRate);
        // Without its instrumental the pair is incomplete, so this song must not be listed.
        QVERIFY(QFile::remove(gone + QStringLiteral("/instrumental.wav")));
        // An edited entry derived from song "a", which gets the edited-source tooltip.
        QVERIFY(addEdited(root(), stemsKey("f"), QStringLiteral("编辑版"), stemsKey("a"), 10 * kStemRate));
        // Imported stems that live in a folder outside the task root.
        QVERIFY(addImported(root(), m_project->path(QStringLiteral("external")), stemsKey("g"), QStringLiteral("导入版"),
                            20 * kStemRate));
        QVERIFY(addImported(root(), m_project->path(QStringLiteral("external")), stemsKey("h"), QStringLiteral("丢失"),
                            kStemRate));
        // Deleting this imported entry's external vocal file makes it incomplete, so it is left
        // out as well.
        QVERIFY(QFile::remove(m_project->path(QStringLiteral("external/") + stemsKey("h") + QStringLiteral("-v.wav"))));
        makePage();

        QStringList expected;
        // Exact texts are checked for three rows only; every row adds its name, the part before
        // the three-space separator.
        for (const QString& row : rowTexts()) {
            if (row.startsWith(QStringLiteral("晴天")))
                QCOMPARE(row, QStringLiteral("晴天   03:05"));
            else if (row.startsWith(QStringLiteral("空白")))
                QCOMPARE(row, QStringLiteral("空白   —"));
            else if (row.startsWith(QStringLiteral("长歌")))
                QCOMPARE(row, QStringLiteral("长歌   100:00"));
            expected << row.section(QStringLiteral("   "), 0, 0);
        }
        // Eight entries were written and two are incomplete, so exactly six rows remain.
        QCOMPARE(expected.size(), 6);
        QVERIFY(!expected.contains(QStringLiteral("缺伴奏")));
        QVERIFY(!expected.contains(QStringLiteral("丢失")));
        QVERIFY(expected.contains(QStringLiteral("巨大")));
        // Each tooltip is the name, a newline, then a source line chosen by entry kind: edited,
        // imported, or the default separation cache.
        for (int i = 0; i < songs()->count(); ++i) {
            const QString tip = songs()->item(i)->toolTip();
            const QString name = songs()->item(i)->text().section(QStringLiteral("   "), 0, 0);
            const QString source = name == QStringLiteral("编辑版")   ? QStringLiteral("来源：已登记的编辑／混音成品")
                                   : name == QStringLiteral("导入版") ? QStringLiteral("来源：本地导入分轨")
                                                                      : QStringLiteral("来源：本机歌曲分离缓存");
            QCOMPARE(tip, name + QLatin1Char('\n') + source);
            // Every row carries its song key in Qt::UserRole; the other tests match rows to
            // entries through it.
            QVERIFY(!songs()->item(i)->data(Qt::UserRole).toString().isEmpty());
        }
        // Renders the page in each theme at 880x1000 and returns the names of clipped widgets; an
        // empty list means nothing was cut off.
        const QStringList clipped = quillora::test::renderInThemes(m_page.get(), QStringLiteral("mixing"), QSize(880, 1000));
        QVERIFY2(clipped.isEmpty(), qPrintable(clipped.join(u' ')));
    }

    // With no stems there is no row to load: the status asks for an import, playback, export and
    // pitch are disabled, and mix.opened is the only event.
    void emptyRegistry()
    {
        makePage();
        QCOMPARE(songs()->count(), 0);
        QCOMPARE(status(), QStringLiteral("暂无已分离歌曲，点击右上角“导入歌曲”开始。"));
        QVERIFY(!button("mixPlay")->isEnabled());
        QVERIFY(!button("mixExport")->isEnabled());
        QVERIFY(!pitch()->isEnabled());
        QVERIFY(m_events->wait(QStringLiteral("mix.opened")));
        QCOMPARE(m_events->names(), QStringList{QStringLiteral("mix.opened")});
    }

    // With two songs, construction loads row 0 before it reports that the page opened.
    void constructionLoadsTheFirstRow()
    {
        addPair(root(), stemsKey("a"), QStringLiteral("A"), 3 * kStemRate);
        addPair(root(), stemsKey("b"), QStringLiteral("B"), 4 * kStemRate);
        makePage();
        QVERIFY(m_events->wait(QStringLiteral("mix.opened")));
        // The order of events is checked: one selection event, then mix.opened, and nothing else.
        QCOMPARE(m_events->names(), (QStringList{QStringLiteral("mix.song_selected"), QStringLiteral("mix.opened")}));
        // The test does not assume row order; the expected frame count follows whichever key ended
        // up in row 0.
        const QString first = songs()->item(0)->data(Qt::UserRole).toString();
        QCOMPARE(m_events->named(QStringLiteral("mix.song_selected")).first(),
                 (QJsonObject{{QStringLiteral("song_key"), first},
                              {QStringLiteral("frames"), double(first == stemsKey("a") ? 3 * kStemRate : 4 * kStemRate)},
                              {QStringLiteral("sample_rate"), double(kStemRate)}}));
        QCOMPARE(songs()->currentRow(), 0);
        QVERIFY(status().startsWith(QStringLiteral("已选择 ")));
        QVERIFY(button("mixPlay")->isEnabled());
        QVERIFY(button("mixExport")->isEnabled());
        // The separated control and the wet slider are disabled after the first load.
        QVERIFY(!child<QWidget>(m_page.get(), QStringLiteral("mixSeparated"))->isEnabled());
        QVERIFY(!wet()->isEnabled());
    }

    void reloadingKeepsOrResetsTheControls()
    {
        addPair(root(), stemsKey("a"), QStringLiteral("A"), 3 * kStemRate);
        addPair(root(), stemsKey("b"), QStringLiteral("B"), 4 * kStemRate);
        makePage();
        QVERIFY(m_events->wait(QStringLiteral("mix.opened")));
        const QString loaded = songs()->item(0)->data(Qt::UserRole).toString();
        // Moves every control off its default, so the two refresh cases below can tell whether the
        // values were kept or reset.
        child<QCheckBox>(m_page.get(), QStringLiteral("mixReverbEnabled"))->setChecked(true);
        wet()->setValue(65);
        child<QDoubleSpinBox>(m_page.get(), QStringLiteral("mixReverbDecay"))->setValue(4.2);
        pitch()->enabledBox()->setChecked(true);
        pitch()->strengthSlider()->setValue(80);

        // A refresh that renames the loaded song keeps every control.
        addPair(root(), loaded, QStringLiteral("新名字"), 3 * kStemRate);
        m_page->refreshSongCatalog();
        QVERIFY(rowTexts().contains(QStringLiteral("新名字   00:03")));
        QVERIFY(songs()->currentItem());
        QCOMPARE(songs()->currentItem()->data(Qt::UserRole).toString(), loaded);
        // The selection count stays at one, so keeping the same key across a refresh is not
        // treated as a new load.
        QCOMPARE(m_events->named(QStringLiteral("mix.song_selected")).size(), 1);
        QCOMPARE(wet()->value(), 65);
        QCOMPARE(child<QDoubleSpinBox>(m_page.get(), QStringLiteral("mixReverbDecay"))->value(), 4.2);
        QVERIFY(pitch()->enabledBox()->isChecked());
        QCOMPARE(pitch()->strengthSlider()->value(), 80);
        // Only the project's name changed: the export suggestion shows it.
        QVERIFY(m_events->wait(QStringLiteral("mix.preview_parameters")));
        // A change that came after the first submission holds the export back
        // until its own submission; a refused click does nothing.
        QVERIFY(QTest::qWaitFor([&] {
            // The click is repeated until a dialog request appears, because clicks made before the
            // pending submission are ignored.
            button("mixExport")->click();
            return !m_dialogs->requests().isEmpty();
        }, kStudioTimeoutMs));
        // Exactly one request shows that the ignored clicks opened no dialog.
        QCOMPARE(m_dialogs->requests().size(), 1);
        // The dialog's folder field carries the suggested file name: the new song name, the mix
        // suffix and .wav.
        QCOMPARE(m_dialogs->requests().last().folder, QStringLiteral("新名字（混音版）.wav"));

        // Another song resets the controls.
        songs()->setCurrentRow(1);
        QCOMPARE(m_events->named(QStringLiteral("mix.song_selected")).size(), 2);
        // Defaults after switching songs: wet 20 shown as 20%, reverb off, decay 1.5, pitch off,
        // pitch strength 50, and a default PitchConfig.
        QCOMPARE(wet()->value(), 20);
        QCOMPARE(child<QLabel>(m_page.get(), QStringLiteral("paramValue"))->text(), QStringLiteral("20%"));
        QVERIFY(!child<QCheckBox>(m_page.get(), QStringLiteral("mixReverbEnabled"))->isChecked());
        QCOMPARE(child<QDoubleSpinBox>(m_page.get(), QStringLiteral("mixReverbDecay"))->value(), 1.5);
        QVERIFY(!pitch()->enabledBox()->isChecked());
        QCOMPARE(pitch()->strengthSlider()->value(), 50);
        QCOMPARE(pitch()->strengthLabel()->text(), QStringLiteral("50%"));
        QCOMPARE(pitch()->values(), quillora::dsp::PitchConfig{});
    }

    // Imports a song through the fake separation service, then imports the same file again after
    // hiding it.
    void importBySeparation()
    {
        makePage();
        const QString file = songFile(QStringLiteral("晴天.mp3"));
        // The answer is queued before the click because the dialog opens synchronously inside the
        // click.
        m_dialogs->answer(file);
        // Written straight into the settings data, so the dialog's start folder must come from it.
        m_project->settings->data.mixingImportDir = QStringLiteral("/start");
        button("mixImport")->click();
        QCOMPARE(m_dialogs->requests().first().title, QStringLiteral("导入歌曲"));
        QCOMPARE(m_dialogs->requests().first().folder, QStringLiteral("/start"));
        QCOMPARE(m_dialogs->requests().first().filter,
                 QStringLiteral("音频文件 (*.wav *.mp3 *.flac *.m4a *.aac *.ogg *.opus *.wma *.aif *.aiff)"));
        QVERIFY(m_events->wait(QStringLiteral("mix.import_finished")));
        QCOMPARE(status(), QStringLiteral("导入完成，人声与伴奏已分离（CPU）：晴天"));
        QCOMPARE(songs()->count(), 1);
        QCOMPARE(songs()->currentRow(), 0);
        // After a successful import the saved settings remember the folder of the imported file,
        // not the start folder.
        QCOMPARE(m_project->savedSettings().value(QStringLiteral("mixingImportDir")).toString(),
                 m_project->path(QStringLiteral("songs")));
        // Exactly one separate request, whose only path is the chosen file and whose options
        // object is empty.
        const QList<QJsonObject> requests = m_project->requests(QStringLiteral("separate"));
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.first().value(QStringLiteral("paths")).toArray(), QJsonArray{file});
        QCOMPARE(requests.first().value(QStringLiteral("options")).toObject(), QJsonObject());
        const QJsonObject stage = m_events->named(QStringLiteral("mix.import_stage")).first();
        QCOMPARE(stage.value(QStringLiteral("actual_backend")).toString(), QStringLiteral("cpu"));
        QCOMPARE(stage.value(QStringLiteral("stage")).toString(), QStringLiteral("separate"));
        // The started event must come before the stage event in the log.
        QVERIFY(m_events->names().indexOf(QStringLiteral("mix.import_started"))
                < m_events->names().indexOf(QStringLiteral("mix.import_stage")));

        // The same song again reuses the cache, also after it was hidden.
        QVERIFY(StemsRepository::hide(root(), songs()->item(0)->data(Qt::UserRole).toString()));
        m_dialogs->answer(file);
        button("mixImport")->click();
        // The second argument waits for the second finished event, which belongs to the re-import.
        QVERIFY(m_events->wait(QStringLiteral("mix.import_finished"), 2));
        QCOMPARE(status(), QStringLiteral("导入完成，已复用校验后的分轨缓存：晴天"));
        const QJsonObject finished = m_events->named(QStringLiteral("mix.import_finished")).last();
        QCOMPARE(finished.value(QStringLiteral("cache_hit")), QJsonValue(true));
        QCOMPARE(finished.value(QStringLiteral("state")).toString(), QStringLiteral("succeeded"));
        QCOMPARE(finished.value(QStringLiteral("actual_backend")).toString(), QStringLiteral("cpu"));
        // Still one row: the hidden entry is shown again instead of being added twice.
        QCOMPARE(songs()->count(), 1);
    }

    void incompleteSeparation()
    {
        // The fake separation deletes instrumental.wav from its result folder, so the separation
        // succeeds but the stems cannot be loaded.
        m_project->setScenario(QStringLiteral("separate"),
                               QJsonObject{{QStringLiteral("files"),
                                            QJsonArray{QJsonObject{{QStringLiteral("path"), QStringLiteral("{result_dir}/instrumental.wav")},
                                                                   {QStringLiteral("remove"), true}}}}});
        makePage();
        m_dialogs->answer(songFile(QStringLiteral("a.wav")));
        button("mixImport")->click();
        QVERIFY(m_events->wait(QStringLiteral("mix.import_finished")));
        QCOMPARE(status(), QStringLiteral("导入失败（载入分轨：缓存结果不完整），请重新导入。"));
        const QStringList names = m_events->names();
        // The load failure is logged before the finished event, and finished still says succeeded
        // because the separation step itself succeeded.
        QVERIFY(names.indexOf(QStringLiteral("mix.import_load_failed")) < names.indexOf(QStringLiteral("mix.import_finished")));
        QCOMPARE(m_events->named(QStringLiteral("mix.import_finished")).first().value(QStringLiteral("state")).toString(),
                 QStringLiteral("succeeded"));
        // Nothing is listed, because the incomplete result is not added.
        QCOMPARE(songs()->count(), 0);
    }

    void failedReveal()
    {
        makePage();
        // A directory sitting at the hidden-songs file path means the hidden list cannot be
        // rewritten after the import.
        QVERIFY(QDir().mkpath(root() + QStringLiteral("/edit/hidden_songs.json")));
        m_dialogs->answer(songFile(QStringLiteral("a.wav")));
        button("mixImport")->click();
        QTRY_COMPARE_WITH_TIMEOUT(status(), QStringLiteral("导入完成，但无法恢复歌曲列表记录；请检查数据目录。"),
                                  kStudioTimeoutMs);
        // The import must end even though the list record could not be restored.
        QTRY_VERIFY_WITH_TIMEOUT(!m_page->importRunning(), kStudioTimeoutMs);
        // After a short extra wait, no finished event has been emitted on this path.
        QTest::qWait(100);
        QVERIFY(m_events->named(QStringLiteral("mix.import_finished")).isEmpty());
    }

    void importFailureText()
    {
        // The fake separation fails with a fixed error code.
        m_project->setScenario(QStringLiteral("separate"), QJsonObject{{QStringLiteral("outcome"), QStringLiteral("fail")},
                                                                       {QStringLiteral("error_code"), QStringLiteral("SEPARATION_FAILED")}});
        makePage();
        m_dialogs->answer(songFile(QStringLiteral("a.wav")));
        button("mixImport")->click();
        QVERIFY(m_events->wait(QStringLiteral("mix.import_finished")));
        const QJsonObject finished = m_events->named(QStringLiteral("mix.import_finished")).first();
        QCOMPARE(finished.value(QStringLiteral("error_code")).toString(), QStringLiteral("SEPARATION_FAILED"));
        // A failed import reports its error code and carries no cache_hit field.
        QVERIFY(!finished.contains(QStringLiteral("cache_hit")));
        // The status wraps the display name of the separate stage, taken from ui::studioStage, in
        // the failure text.
        QVERIFY(status().startsWith(QStringLiteral("导入失败（") + ui::studioStage(QStringLiteral("separate")) + QStringLiteral("：")));
        QVERIFY(status().endsWith(QStringLiteral("）")));
    }

    // A click during the import cancels it; refreshes asked for meanwhile
    // wait for the next idle poll.
    void cancelImportAndDeferredRefresh()
    {
        addPair(root(), stemsKey("a"), QStringLiteral("A"), 3 * kStemRate);
        // The hang outcome keeps the separation running until it is cancelled.
        m_project->setScenario(QStringLiteral("separate"), QJsonObject{{QStringLiteral("outcome"), QStringLiteral("hang")}});
        makePage();
        m_dialogs->answer(songFile(QStringLiteral("b.wav")));
        button("mixImport")->click();
        // The import counts as running right after the click returns.
        QVERIFY(m_page->importRunning());
        // While importing, the import button becomes the cancel button, and the song list and
        // pitch controls are disabled.
        QCOMPARE(button("mixImport")->text(), QStringLiteral("取消导入"));
        QVERIFY(!songs()->isEnabled());
        QVERIFY(!pitch()->isEnabled());

        // The menu may not act while importing.
        QAction* remove = menuAction(0, "stemsSongRemove");
        QVERIFY(remove);
        QVERIFY(!remove->isEnabled());
        // Triggering a disabled QAction has no effect, so the single entry is still in the
        // repository.
        remove->trigger();
        QCOMPARE(StemsRepository::list(root(), false).size(), std::size_t(1));

        // A new stem plus a refresh during the import still leaves one row, because the refresh is
        // deferred.
        addPair(root(), stemsKey("c"), QStringLiteral("C"), 3 * kStemRate);
        m_page->refreshSongCatalog();
        QCOMPARE(songs()->count(), 1);

        // This click cancels the running import rather than opening a second dialog.
        button("mixImport")->click();
        QVERIFY(m_events->wait(QStringLiteral("mix.import_finished")));
        QCOMPARE(status(), QStringLiteral("已取消导入歌曲，可重新选择歌曲导入。"));
        // Still one dialog request, which confirms that the cancel click opened no dialog.
        QCOMPARE(m_dialogs->requests().size(), 1);
        // The deferred refresh runs once the import is idle and lists both songs.
        QTRY_COMPARE_WITH_TIMEOUT(songs()->count(), 2, kStudioTimeoutMs);
        QCOMPARE(button("mixImport")->text(), QStringLiteral("导入歌曲"));
    }

    void referencesAnyStem()
    {
        makePage();
        // Before any song is listed, an unrelated path is not referenced.
        QVERIFY(!m_page->referencesAny({QStringLiteral("/x")}));
        const QString folder = addPair(root(), stemsKey("a"), QStringLiteral("A"), 3 * kStemRate);
        // The new folder counts only after the page re-reads the catalog.
        m_page->refreshSongCatalog();
        // One matching path in the list is enough; "x/.." is resolved, so this path names the
        // song's vocals.wav.
        QVERIFY(m_page->referencesAny({QStringLiteral("/elsewhere.wav"), folder + QStringLiteral("/x/../vocals.wav")}));
        // A "./" segment is resolved as well.
        QVERIFY(m_page->referencesAny({folder + QStringLiteral("/./instrumental.wav")}));
        // Another file in the same song folder is not a reference to a stem.
        QVERIFY(!m_page->referencesAny({folder + QStringLiteral("/complete.json")}));
        // An empty list references nothing.
        QVERIFY(!m_page->referencesAny({}));
    }

    void referencesIgnoreCase()
    {
        const QString folder = addPair(root(), stemsKey("a"), QStringLiteral("A"), 3 * kStemRate);
        makePage();
        // An upper-case file name must still match the stored stem path.
        QString upper = folder + QStringLiteral("/VOCALS.WAV");
        QVERIFY(m_page->referencesAny({upper}));
    }

    // Deleting from the menu does nothing until an external resource check has been installed.
    void menuNeverDeletesWithoutACheck()
    {
        addPair(root(), stemsKey("a"), QStringLiteral("A"), 3 * kStemRate);
        addPair(root(), stemsKey("b"), QStringLiteral("B"), 3 * kStemRate);
        makePage();
        // Records what would be moved to the trash instead of moving it.
        quillora::test::FakeTrash trash;
        // Every confirmation is answered Yes, so only the page's own check can stop the delete.
        ScopedMessageBoxHandler yes([](const MessageBoxRequest&) { return QMessageBox::Yes; });
        QSignalSpy changed(m_page.get(), &MixingPage::songCatalogChanged);
        const QString target = songs()->item(1)->data(Qt::UserRole).toString();
        const QString kept = songs()->item(0)->data(Qt::UserRole).toString();
        QAction* erase = menuAction(1, "stemsSongDelete");
        QVERIFY(erase && erase->isEnabled());
        // With no check installed, nothing reaches the trash, the status says the delete did not
        // run, and the catalog signal does not fire.
        erase->trigger();
        QVERIFY(trash.asked().isEmpty());
        QVERIFY(status().startsWith(QStringLiteral("删除未执行：")));
        QCOMPARE(changed.size(), 0);

        // A check that frees the files lets them go to the trash.
        m_page->setExternalResourceCheck([](const QList<QString>&) { return false; });
        menuAction(1, "stemsSongDelete")->trigger();
        QCOMPARE(changed.size(), 1);
        QVERIFY(!trash.asked().isEmpty());
        // The first trash request names the target song's key in its path.
        QVERIFY(trash.asked().first().contains(target));
        QCOMPARE(songs()->count(), 1);
        // The row that is left is the song that was kept.
        QCOMPARE(songs()->item(0)->data(Qt::UserRole).toString(), kept);
        QVERIFY(m_events->named(QStringLiteral("mix.song_list_action")).last().value(QStringLiteral("success")).toBool());
    }

    void removingTheLoadedSong()
    {
        addPair(root(), stemsKey("a"), QStringLiteral("A"), 3 * kStemRate);
        addPair(root(), stemsKey("b"), QStringLiteral("B"), 3 * kStemRate);
        makePage();
        QSignalSpy changed(m_page.get(), &MixingPage::songCatalogChanged);
        const QString loaded = songs()->item(0)->data(Qt::UserRole).toString();
        // Removes row 0, which is the song loaded at construction.
        menuAction(0, "stemsSongRemove")->trigger();
        QCOMPARE(changed.size(), 1);
        QCOMPARE(songs()->count(), 1);
        // After its loaded song is gone, the page has no current row.
        QCOMPARE(songs()->currentRow(), -1);
        // The menu's own message follows the page's refresh.
        QCOMPARE(status(), QStringLiteral("已从已分离歌曲列表移除；本地音频保留，可重新导入恢复"));
        // The removed song's vocals are no longer referenced by the page.
        QVERIFY(!m_page->referencesAny({root() + QStringLiteral("/separation/pairs/") + loaded + QStringLiteral("/vocals.wav")}));
        // Playback is disabled only once the page has caught up, so the test polls.
        QTRY_VERIFY_WITH_TIMEOUT(!button("mixPlay")->isEnabled(), kStudioTimeoutMs);
        QCOMPARE(m_events->named(QStringLiteral("mix.song_list_action")).last(),
                 (QJsonObject{{QStringLiteral("stage"), QStringLiteral("remove")},
                              {QStringLiteral("song_key"), loaded},
                              {QStringLiteral("success"), true}}));
    }

    void loadedSongHiddenElsewhere()
    {
        addPair(root(), stemsKey("a"), QStringLiteral("A"), 3 * kStemRate);
        addPair(root(), stemsKey("b"), QStringLiteral("B"), 3 * kStemRate);
        makePage();
        // Hides the loaded song through the repository directly, the way another part of the app
        // would, and not through the menu.
        QVERIFY(StemsRepository::hide(root(), songs()->item(0)->data(Qt::UserRole).toString()));
        m_page->refreshSongCatalog();
        QCOMPARE(songs()->count(), 1);
        QCOMPARE(songs()->currentRow(), -1);
        // The page falls back to the choose-a-song prompt with nothing selected.
        QCOMPARE(status(), QStringLiteral("请选择歌曲开始混音。"));
        QTRY_VERIFY_WITH_TIMEOUT(!button("mixPlay")->isEnabled(), kStudioTimeoutMs);
    }

    void stemsFolder()
    {
        // Records the opened paths and reports success until setSucceed(false) is called.
        quillora::test::FakePathOpener opener;
        makePage();
        button("openMixStemsDirectory")->click();
        const QString folder = storagePath(root(), QStringLiteral("separation/pairs"));
        QCOMPARE(opener.opened(), QStringList{folder});
        // The stems folder exists after the click.
        QVERIFY(QFileInfo(folder).isDir());
        QCOMPARE(m_events->named(QStringLiteral("mix.open_stems_directory")).last(),
                 (QJsonObject{{QStringLiteral("opened"), true}}));
        // A failed open shows a permission hint and logs opened as false.
        opener.setSucceed(false);
        button("openMixStemsDirectory")->click();
        QCOMPARE(status(), QStringLiteral("无法打开分轨目录，请检查目录权限后重试。"));
        QCOMPARE(m_events->named(QStringLiteral("mix.open_stems_directory")).last(),
                 (QJsonObject{{QStringLiteral("opened"), false}}));
    }
};

// Builds the Qt application and runs each private slot in turn, with init() before and cleanup()
// after each one.
QTEST_MAIN(TestMixingPage)
#include "tst_mixing_page.moc"
