/*
 * Tests PresetPanel, which lists the four system presets and then the user presets of one scope,
 * live or offline, stored in UserSettings, and creates, applies and deletes them. Fixture gives
 * each test a settings file in a temporary folder and an Owner. The panel reads the Owner's
 * current values through a getter and hands it applied presets through a callback that returns a
 * save result. Fixture also spies on eventRecorded. Each test arranges settings and owner before
 * build(), because the panel reads them when it is constructed. It then drives the panel through
 * child object names and checks list rows, status text, recorded events and stored settings.
 */
#include "livepages/preset_panel.h"

#include "core/user_settings.h"

#include "support/deadline.h"
#include "support/recorded_events.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

using namespace quillora::desktop;
using quillora::test::eventFields;
using quillora::test::eventNames;

namespace {

// Returns a default VoicePreset when no system preset has the id.
VoicePreset systemPreset(const QString& id)
{
    for (const VoicePreset& preset : systemVoicePresets())
        if (preset.id == id)
            return preset;
    return {};
}

VoicePreset userPreset(const QString& name, int reverb)
{
    VoicePreset preset;
    // The id is "user." plus a lowercase UUID without braces, the form the created-preset event is
    // later matched against.
    preset.id = QStringLiteral("user.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    preset.name = name;
    // The same number goes into both scope blocks, so one user preset works for either scope.
    preset.liveFx.reverb = reverb;
    preset.offlineFx.wet = reverb;
    return preset;
}

// An owner of the panel: its current values and what applying did.
struct Owner {
    // current is what the panel reads, saveResult is what the apply callback returns, and applied
    // records every preset handed over.
    VoicePreset current;
    bool saveResult = true;
    QList<VoicePreset> applied;
};

struct Fixture {
    // dir is declared before settings, and members are initialized in declaration order, so the
    // folder exists when settings builds its default path from it.
    QTemporaryDir dir;
    UserSettings settings;
    Owner owner;
    std::unique_ptr<PresetPanel> panel;
    std::unique_ptr<QSignalSpy> events;
    const bool offline;

    explicit Fixture(bool offlineScope, const QString& path = {})
        : settings(path.isEmpty() ? dir.filePath(QStringLiteral("settings.json")) : path)
        , offline(offlineScope)
    {
    }
    void build()
    {
        panel = std::make_unique<PresetPanel>(
            settings, offline, [this] { return owner.current; },
            [this](const VoicePreset& preset) {
                // Only the three value blocks are copied into current. Its id and name stay as
                // they were, so a later match depends on values alone.
                owner.applied.append(preset);
                owner.current.liveFx = preset.liveFx;
                owner.current.pitch = preset.pitch;
                owner.current.offlineFx = preset.offlineFx;
                return owner.saveResult;
            });
        // The spy attaches after construction, so events emitted while the panel is being built
        // are not counted.
        events = std::make_unique<QSignalSpy>(panel.get(), &PresetPanel::eventRecorded);
    }
    // Each child name comes from the scope: "mixPreset" for offline and "voicePreset" for live.
    QString prefix() const { return offline ? QStringLiteral("mixPreset") : QStringLiteral("voicePreset"); }
    QListWidget* list() const { return panel->findChild<QListWidget*>(prefix() + QStringLiteral("List")); }
    QString status() const { return panel->findChild<QLabel*>(prefix() + QStringLiteral("Status"))->text(); }
    QPushButton* deleteButton() const
    {
        return panel->findChild<QPushButton*>(offline ? QStringLiteral("deleteMixPreset") : QStringLiteral("deleteVoicePreset"));
    }
    QDialog* dialog() const
    {
        return panel->findChild<QDialog*>(offline ? QStringLiteral("createMixPresetDialog")
                                                  : QStringLiteral("createVoicePresetDialog"));
    }
    // Opens the create dialog, types the name and presses "创建".
    QDialog* createNamed(const QString& name)
    {
        // An already open dialog is reused, so a second call types into the same dialog. The
        // refused-name test relies on this for its second try.
        QDialog* d = dialog();
        if (!d) {
            panel->findChild<QPushButton*>(offline ? QStringLiteral("createMixPreset") : QStringLiteral("createVoicePreset"))
                ->click();
            d = dialog();
        }
        d->findChild<QLineEdit*>()->setText(name);
        // Only the button whose text equals the create label is clicked.
        for (QAbstractButton* button : d->findChild<QDialogButtonBox*>()->buttons())
            if (button->text() == QStringLiteral("创建"))
                button->click();
        return d;
    }
    QString errorText(QDialog* d) const
    {
        return d->findChild<QLabel*>(offline ? QStringLiteral("mixPresetNameError") : QStringLiteral("voicePresetNameError"))
            ->text();
    }
    void applyRow(int row)
    {
        list()->setCurrentRow(row);
        // apply acts on the list's current row.
        panel->apply();
    }
};

}  // namespace

class TestPresetPanel : public QObject {
    Q_OBJECT

private slots:
    void listsTheFourSystemPresets_data()
    {
        QTest::addColumn<bool>("offline");
        QTest::addColumn<QString>("spaceTip");
        QTest::newRow("live") << false << "较多混响与少量短回声；需要效果总开关开启。\n系统模板，不可删除";
        // The first system preset's tooltip differs by scope; the second line of each is the same.
        QTest::newRow("offline") << true << "较长尾音与30ms预延迟，突出空间；字音模糊时降低混响。\n系统模板，不可删除";
    }

    void listsTheFourSystemPresets()
    {
        QFETCH(bool, offline);
        QFETCH(QString, spaceTip);
        Fixture f(offline);
        f.build();
        QCOMPARE(f.panel->objectName(), f.prefix() + QStringLiteral("Panel"));
        QListWidget* list = f.list();
        // With no user presets there are exactly the four system rows, each with a fixed height of
        // 36 and the delete button disabled.
        QCOMPARE(list->count(), 4);
        const QStringList names{QStringLiteral("空间回响  · 系统"), QStringLiteral("电音人声  · 系统"),
                                QStringLiteral("清澈人声  · 系统"), QStringLiteral("磁性人声  · 系统")};
        for (int row = 0; row < 4; ++row) {
            QCOMPARE(list->item(row)->text(), names.at(row));
            QCOMPARE(list->item(row)->sizeHint(), QSize(0, 36));
            list->setCurrentRow(row);
            QVERIFY(!f.deleteButton()->isEnabled());
        }
        QCOMPARE(list->item(0)->toolTip(), spaceTip);
        QCOMPARE(list->item(0)->data(Qt::UserRole).toString(), QStringLiteral("system.space"));
        // Building and browsing the list records no events.
        QCOMPARE(f.events->count(), 0);
    }

    void createdFromSystemValuesIsCurrentUntilTheNextSync()
    {
        Fixture f(false);
        f.owner.current = systemPreset(QStringLiteral("system.space"));
        // The id is cleared, yet row 0 is still marked on build, so the panel matches presets by
        // values and not by id.
        f.owner.current.id.clear();
        f.build();
        QCOMPARE(f.list()->currentRow(), 0);
        QCOMPARE(f.status(), QStringLiteral("当前参数与模板一致。"));

        // The surrounding spaces are trimmed: the new row's text and tooltip show the bare name.
        QPointer<QDialog> dialog = f.createNamed(QStringLiteral("  我的空间 "));
        QTRY_VERIFY_WITH_TIMEOUT(dialog.isNull(), quillora::test::kDeadlineMs);
        QCOMPARE(f.list()->count(), 5);
        // The new preset is appended after the system rows at row 4 and selected, which enables
        // delete.
        QCOMPARE(f.list()->currentRow(), 4);
        QCOMPARE(f.list()->item(4)->text(), QStringLiteral("我的空间  · 我的"));
        QCOMPARE(f.list()->item(4)->toolTip(), QStringLiteral("我的空间"));
        QVERIFY(f.deleteButton()->isEnabled());
        QCOMPARE(f.status(), QStringLiteral("已创建：我的空间"));
        const QJsonObject created = eventFields(*f.events, QStringLiteral("preset.created"));
        QVERIFY(QRegularExpression(QStringLiteral("^user\\.[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"))
                    .match(created.value(QStringLiteral("preset_id")).toString())
                    .hasMatch());
        QCOMPARE(created.value(QStringLiteral("scope")).toString(), QStringLiteral("live"));
        QCOMPARE(f.settings.data.livePresets.size(), 1);
        // The stored preset takes the owner's current liveFx.
        QCOMPARE(f.settings.data.livePresets.first().liveFx, f.owner.current.liveFx);

        // Rows 0 and 4 now hold equal values. After sync the test expects row 0, the system row,
        // so delete becomes disabled again.
        f.panel->sync();
        QCOMPARE(f.list()->currentRow(), 0);
        QVERIFY(!f.deleteButton()->isEnabled());
    }

    void scopesCompareTheirOwnBlocks_data()
    {
        QTest::addColumn<bool>("offline");
        QTest::newRow("live ignores the reverb block") << false;
        QTest::newRow("offline ignores the voice amounts") << true;
    }

    void scopesCompareTheirOwnBlocks()
    {
        QFETCH(bool, offline);
        Fixture f(offline);
        f.owner.current = systemPreset(QStringLiteral("system.clear"));
        // Each scope fills the block it does not compare with arbitrary values, and the preset
        // still matches row 2.
        if (offline)
            f.owner.current.liveFx = {1, 2, 3, 4, 5, 6};
        else
            f.owner.current.offlineFx = {false, 99, 100, 1};
        f.build();
        QCOMPARE(f.list()->currentRow(), 2);

        // The block the scope does compare makes it a different preset.
        if (offline)
            f.owner.current.offlineFx.wet = 7;
        else
            f.owner.current.liveFx.reverb = 7;
        // After the compared block changes, sync finds no matching row, clears the selection and
        // shows the modified status.
        f.panel->sync();
        QCOMPARE(f.list()->currentRow(), -1);
        QVERIFY(f.list()->selectedItems().isEmpty());
        QCOMPARE(f.status(), QStringLiteral("已修改；可创建为新模板。"));
    }

    void refusedNamesKeepTheDialogOpen_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("error");
        // Refused names: only spaces, a system preset's name, and a name that differs from an
        // existing user preset only by letter case. The duplicate check therefore ignores case and
        // includes system names.
        QTest::newRow("spaces") << "    " << "请输入有效的模板名称与参数。";
        QTest::newRow("system name") << "空间回响" << "已有同名模板，请换一个名称。";
        QTest::newRow("other letter case") << "WARM voice" << "已有同名模板，请换一个名称。";
    }

    void refusedNamesKeepTheDialogOpen()
    {
        QFETCH(QString, name);
        QFETCH(QString, error);
        Fixture f(false);
        f.settings.data.livePresets.append(userPreset(QStringLiteral("Warm Voice"), 30));
        f.build();
        QDialog* dialog = f.createNamed(name);
        // The same dialog stays open and modal to its window, showing the error.
        QCOMPARE(f.dialog(), dialog);
        QVERIFY(dialog->isVisible());
        QCOMPARE(dialog->windowModality(), Qt::WindowModal);
        QCOMPARE(f.errorText(dialog), error);
        QCOMPARE(eventNames(*f.events), QStringList{QStringLiteral("preset.create_failed")});
        // A failed creation records only the scope, with no preset id.
        QCOMPARE(f.events->at(0).at(1).toJsonObject(), QJsonObject({{QStringLiteral("scope"), QStringLiteral("live")}}));
        QCOMPARE(f.settings.data.livePresets.size(), 1);

        // The dialog stays for another try.
        QPointer<QDialog> guard = f.createNamed(QStringLiteral("另一个"));
        QTRY_VERIFY_WITH_TIMEOUT(guard.isNull(), quillora::test::kDeadlineMs);
        QCOMPARE(f.settings.data.livePresets.size(), 2);
    }

    void hundredUserPresetsOverBothScopes()
    {
        Fixture f(true);
        // 60 live plus 40 offline presets make 100 in total, so the cap counts both scopes. The
        // offline panel shows 4 + 40 = 44 rows and refuses another.
        for (int i = 0; i < 60; ++i)
            f.settings.data.livePresets.append(userPreset(QStringLiteral("live %1").arg(i), i));
        for (int i = 0; i < 40; ++i)
            f.settings.data.offlinePresets.append(userPreset(QStringLiteral("mix %1").arg(i), i));
        f.build();
        QDialog* dialog = f.createNamed(QStringLiteral("第101套"));
        QCOMPARE(f.errorText(dialog), QStringLiteral("最多可创建 100 套模板，请先删除不需要的模板。"));
        QCOMPARE(f.list()->count(), 44);
        QCOMPARE(eventFields(*f.events, QStringLiteral("preset.create_failed")),
                 QJsonObject({{QStringLiteral("scope"), QStringLiteral("offline")}}));
    }

    void applyingShowsTheOutcome_data()
    {
        QTest::addColumn<bool>("offline");
        QTest::addColumn<int>("row");
        QTest::addColumn<bool>("saved");
        QTest::addColumn<QString>("status");
        // Rows 3 and 1 are system presets, whose status adds a line describing the preset. Row 4
        // is the user preset, which gets only the first line. Row 0 with a failed save shows the
        // save-failure status.
        QTest::newRow("live system") << false << 3 << true
                                     << "已应用到当前页签；声音使用实际模式对应参数。\n共振峰降低100音分、轻微低音与短混响；发闷时先降低低音。";
        QTest::newRow("offline system") << true << 1 << true
                                        << "已应用当前歌曲参数，请确认音阶。\n0ms硬吸附，突出音符跳变并保留本人音色；请按歌曲设置音阶和主音。0ms不是监听延迟。";
        QTest::newRow("live user") << false << 4 << true << "已应用到当前页签；声音使用实际模式对应参数。";
        QTest::newRow("offline user") << true << 4 << true << "已应用当前歌曲参数，请确认音阶。";
        QTest::newRow("not saved") << false << 0 << false << "已应用，但参数保存失败。";
    }

    void applyingShowsTheOutcome()
    {
        QFETCH(bool, offline);
        QFETCH(int, row);
        QFETCH(bool, saved);
        QFETCH(QString, status);
        Fixture f(offline);
        (offline ? f.settings.data.offlinePresets : f.settings.data.livePresets).append(userPreset(QStringLiteral("Mine"), 44));
        f.owner.saveResult = saved;
        f.build();
        f.applyRow(row);
        // presets(offline) is indexed like the list, system presets first, so the same row gives
        // the expected preset.
        const VoicePreset expected = f.settings.presets(offline).at(row);
        QCOMPARE(f.owner.applied.size(), 1);
        QCOMPARE(f.owner.applied.first(), expected);
        QCOMPARE(f.status(), status);
        QCOMPARE(f.list()->currentRow(), row);
        QCOMPARE(eventFields(*f.events, QStringLiteral("preset.applied")),
                 QJsonObject({{QStringLiteral("preset_id"), expected.id},
                              {QStringLiteral("scope"), offline ? QStringLiteral("offline") : QStringLiteral("live")},
                              {QStringLiteral("saved"), saved}}));
    }

    void deletingTheMarkedPresetKeepsTheValues()
    {
        Fixture f(false);
        const VoicePreset mine = userPreset(QStringLiteral("Mine"), 44);
        f.settings.data.livePresets.append(mine);
        // The owner's values equal the user preset, so build marks row 4 and delete is enabled.
        f.owner.current = mine;
        f.build();
        QCOMPARE(f.list()->currentRow(), 4);
        QVERIFY(f.deleteButton()->isEnabled());
        f.deleteButton()->click();
        QCOMPARE(f.list()->count(), 4);
        QCOMPARE(f.list()->currentRow(), -1);
        QVERIFY(!f.deleteButton()->isEnabled());
        QCOMPARE(f.status(), QStringLiteral("已删除模板，当前参数保留。"));
        // Deleting leaves the owner's values untouched and applies nothing.
        QCOMPARE(f.owner.current, mine);
        QVERIFY(f.owner.applied.isEmpty());
        QCOMPARE(eventFields(*f.events, QStringLiteral("preset.deleted")),
                 QJsonObject({{QStringLiteral("preset_id"), mine.id}, {QStringLiteral("scope"), QStringLiteral("live")}}));

        // A fresh UserSettings loaded from the same path shows that the deletion was written to
        // disk.
        UserSettings stored(f.settings.path());
        QVERIFY(stored.load());
        QVERIFY(stored.data.livePresets.isEmpty());
    }

    void failedDeleteSaveIsReported()
    {
        QTemporaryDir dir;
        // A regular file is created and then used as a folder in the settings path, so every save
        // fails.
        const QString blocker = dir.filePath(QStringLiteral("not-a-folder"));
        QFile file(blocker);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        Fixture f(false, blocker + QStringLiteral("/settings.json"));
        const VoicePreset mine = userPreset(QStringLiteral("Mine"), 44);
        f.settings.data.livePresets.append(mine);
        f.build();
        f.list()->setCurrentRow(4);
        f.panel->remove();
        QCOMPARE(f.status(), QStringLiteral("删除未保存，请检查数据目录权限或磁盘空间。"));
        // When saving fails, the preset stays in the in-memory list.
        QCOMPARE(f.settings.data.livePresets.size(), 1);
        QCOMPARE(eventFields(*f.events, QStringLiteral("preset.delete_failed")),
                 QJsonObject({{QStringLiteral("preset_id"), mine.id}, {QStringLiteral("scope"), QStringLiteral("live")}}));
    }

    // Both scopes' panels follow every change of the preset lists.
    void otherPanelsRefresh()
    {
        Fixture f(false);
        f.build();
        // A second live panel shares the same settings. After the fixture panel creates a preset,
        // this one lists it too (4 + 1 rows) without a manual sync.
        PresetPanel other(f.settings, false, [] { return VoicePreset{}; }, [](const VoicePreset&) { return true; });
        f.createNamed(QStringLiteral("共享"));
        QCOMPARE(other.findChild<QListWidget*>(QStringLiteral("voicePresetList"))->count(), 5);
    }
};

QTEST_MAIN(TestPresetPanel)
#include "tst_preset_panel.moc"
