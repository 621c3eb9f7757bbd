/*
 * Tests the update panel widget in its two forms, a card and a settings section, against a real
 * update::Service fed by a fake HTTP release server. init() gives each test a fresh temporary
 * directory, server and published 3.9.0 release, and cleanup() tears them down again. build()
 * creates the service with a fixed clock and a fixed free-space value, then places both panels
 * side by side in a shown window. prepare() drives the service into a named scenario, and the
 * data-driven test then checks titles, button sets, progress and hints against the service
 * snapshot. The other tests cover object names and grid cells, the result line, the notes toggle,
 * buttons calling the service, and rendering in every theme.
 */
#include "services/update_panel.h"
#include "services/update_service.h"
#include "support/fake_http_server.h"
#include "support/fixture_files.h"
#include "support/release_feed.h"
#include "uikit/theme.h"

#include <QApplication>
#include <QDir>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace quillora;
using desktop::UpdatePanel;
using test::FakeHttpServer;
using test::HttpResponse;
using test::Release;
using test::ReleaseKey;
using test::ReleaseServer;

namespace {

// One fixed time, handed both to the release server and to the service's now seam, so the feed and
// the service agree on the clock.
constexpr qint64 kNow = 1760000000;
// Upper bound for every qWaitFor here; a wait that runs out returns false and the surrounding
// QVERIFY fails the test instead of hanging.
constexpr int kWaitMs = 20000;
// shown() walks this list in order, so every expected button list in followsTheSnapshot_data must
// follow this same order.
const QStringList kRoles{"Check", "Download", "Install", "Cancel", "Details", "Later", "Ignore", "Restore"};

}  // namespace

class TestUpdatePanel : public QObject {
    Q_OBJECT

    ReleaseKey m_key;
    // Held by unique_ptr so init() can make fresh instances for each test and cleanup() can
    // destroy them in a chosen order.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<FakeHttpServer> m_server;
    std::unique_ptr<ReleaseServer> m_releases;
    std::unique_ptr<update::Service> m_service;
    std::unique_ptr<QWidget> m_window;
    // Non-owning; both panels are children of m_window and are deleted with it. build() reassigns
    // them.
    UpdatePanel* m_card = nullptr;
    UpdatePanel* m_settings = nullptr;

    // Tests that seed state.json write it here before build(), so the service is created with that
    // state already on disk.
    QString updateDir() const { return m_dir->filePath(QStringLiteral("updates")); }

    // Passing false gives the "not in place" scenario, in which the settings Check button is
    // expected to be disabled.
    void build(bool inPlace = true)
    {
        update::Config c = m_releases->config(updateDir(), m_dir->filePath(QStringLiteral("app")));
        c.inPlaceInstall = inPlace;
        update::Seams seams;
        seams.now = [] { return kNow; };
        // Reports 1 << 40 bytes (1 TiB) free for any path, so the download tests do not depend on
        // the real disk.
        seams.freeBytes = [](const QString&) { return qint64(1) << 40; };
        m_service = std::make_unique<update::Service>(c, nullptr, seams);
        m_window = std::make_unique<QWidget>();
        auto* layout = new QHBoxLayout(m_window.get());
        // The bool picks the form: true is the card, whose button names start with "updateCard";
        // false is the settings section with "updateSettings".
        m_card = new UpdatePanel(m_service.get(), true, m_window.get());
        m_settings = new UpdatePanel(m_service.get(), false, m_window.get());
        layout->addWidget(m_card, 0, Qt::AlignTop);
        layout->addWidget(m_settings, 1, Qt::AlignTop);
        // The window must be shown, because isVisible() on the card is only meaningful inside a
        // visible window.
        m_window->show();
    }

    // Returns false if the service is still active after kWaitMs, so callers wrap it in QVERIFY.
    bool settle() const
    {
        return QTest::qWaitFor([this] { return !m_service->active(); }, kWaitMs);
    }

    void publish(const QByteArray& version, quint64 sequence, const QByteArray& notes = "修复了若干问题",
                 qsizetype packageBytes = 13)
    {
        Release release;
        release.version = version;
        release.sequence = sequence;
        release.notes = notes;
        // The package is packageBytes copies of 'p': 13 bytes by default, 20 MiB in the
        // downloading scenario.
        release.package = QByteArray(packageBytes, 'p');
        m_releases->publish(release);
    }

    // Looks a button up by prefix plus role, e.g. "updateCard" + "Later" gives "updateCardLater";
    // it returns null when no such child exists.
    static QPushButton* button(UpdatePanel* panel, const QString& role, bool card)
    {
        return panel->findChild<QPushButton*>((card ? QStringLiteral("updateCard") : QStringLiteral("updateSettings")) +
                                              role);
    }

    // Roles whose buttons the panel shows (its own decision, whether the card is shown or not).
    static QStringList shown(UpdatePanel* panel, bool card)
    {
        // Uses isHidden() rather than isVisible(), so buttons on a hidden card still count when
        // the panel itself has them shown.
        QStringList roles;
        for (const QString& role : kRoles) {
            if (!button(panel, role, card)->isHidden())
                roles.append(role);
        }
        return roles;
    }

    static QString titleOf(UpdatePanel* panel) { return panel->findChild<QLabel*>(QStringLiteral("sectionTitle"))->text(); }
    static QProgressBar* progressOf(UpdatePanel* panel) { return panel->findChild<QProgressBar*>(); }
    // The status line (first "muted" label) and the hint (second).
    static QLabel* muted(UpdatePanel* panel, int index)
    {
        // at() asserts if the panel has fewer "muted" labels than index + 1.
        return panel->findChildren<QLabel*>(QStringLiteral("muted")).at(index);
    }

    // Drives the real service to the named situation.
    void prepare(const QString& scenario)
    {
        // Builds without the in-place install option and runs no check.
        if (scenario == QLatin1String("not in place")) {
            build(false);
            return;
        }
        // Seeds an ignored 3.9.0, the same version init() published, and runs no check; the
        // expected row shows Restore and no offer.
        if (scenario == QLatin1String("stored ignored version")) {
            QVERIFY(test::writeFile(updateDir() + QStringLiteral("/state.json"),
                                    R"({"schema":1,"ignored_version":"3.9.0"})"));
            build();
            return;
        }
        // Republishes 3.9.0 at the same sequence with empty notes, then takes the same
        // build-and-check path as "offered". The "offered" scenario itself matches no branch here.
        if (scenario == QLatin1String("no notes"))
            publish("3.9.0", 42, QByteArray());
        if (scenario == QLatin1String("downloading")) {
            // 5 of 20 MiB arrive, the rest never does.
            publish("3.9.0", 42, "修复了若干问题", 20 * 1024 * 1024);
            const HttpResponse partial = m_releases->stalledPackage(5 * 1024 * 1024);
            // The feed path still gets the current manifest; every other request, the package
            // among them, gets the stalled partial response.
            m_server->setHandler([this, partial](const test::HttpRequest& request) {
                return request.path == test::kFeedPath ? HttpResponse::json(200, m_releases->manifestText()) : partial;
            });
        }
        build();
        // "idle" stops before any check, so the panels show their initial state.
        if (scenario == QLatin1String("idle"))
            return;
        m_service->check(true);
        QVERIFY(settle());
        // later() and ignore() are applied only after the check has settled and the offer exists.
        if (scenario == QLatin1String("later"))
            m_service->later();
        else if (scenario == QLatin1String("ignored"))
            m_service->ignore();
        else if (scenario == QLatin1String("ready")) {
            m_service->download();
            QVERIFY(settle());
        } else if (scenario == QLatin1String("downloading")) {
            m_service->download();
            // Waits for exactly 5 MiB to arrive, which the stalled response never goes past; 5 of
            // 20 MiB is the 25 % progress the data row expects.
            QVERIFY(QTest::qWaitFor([this] { return m_service->snapshot().received == 5 * 1024 * 1024; }, kWaitMs));
            // Progress reaches the panels at most every 100 ms; take the latest now.
            m_card->refresh();
            m_settings->refresh();
        }
    }

private slots:
    // Runs before each test. The default 3.9.0 release at sequence 42 means every test has an
    // offer available unless it publishes again.
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        m_server = std::make_unique<FakeHttpServer>();
        QVERIFY(m_server->listen());
        m_releases = std::make_unique<ReleaseServer>(*m_server, m_key, kNow);
        publish("3.9.0", 42);
    }

    // Deletes the window and its panels before the service they point to, and the release server
    // before the server it was built on.
    void cleanup()
    {
        m_window.reset();
        m_service.reset();
        m_releases.reset();
        m_server.reset();
        m_dir.reset();
    }

    // Checks names, fixed card width, the notes editor, tooltips, and every button's text and grid
    // cell in both forms.
    void objectNamesAndCells()
    {
        build();
        QCOMPARE(m_card->objectName(), QStringLiteral("card"));
        QCOMPARE(m_settings->objectName(), QStringLiteral("card"));
        QCOMPARE(m_card->width(), 300);
        QCOMPARE(m_card->findChild<QPlainTextEdit*>()->objectName(), QStringLiteral("updateCardNotes"));
        QCOMPARE(m_settings->findChild<QPlainTextEdit*>()->objectName(), QStringLiteral("updateSettingsNotes"));
        QVERIFY(m_card->findChild<QPlainTextEdit*>()->isReadOnly());
        QCOMPARE(m_card->findChild<QPlainTextEdit*>()->maximumHeight(), 100);
        QVERIFY(button(m_card, QStringLiteral("Install"), true)->property("primary").toBool());
        QCOMPARE(button(m_card, QStringLiteral("Ignore"), true)->toolTip(),
                 QStringLiteral("仅此版本不再自动提醒；后续新版仍提示，手动检查始终可用。"));
        QCOMPARE(muted(m_settings, 1)->text(), QStringLiteral("仅针对当前版本，下个版本仍会提醒。"));

        // Each entry holds role, text, card row and column, then settings row and column; for
        // example, Cancel sits at (0,1) on the card and at (1,1) in settings.
        const QList<std::tuple<QString, QString, int, int, int, int>> cells{
            {"Check", "检查更新", 0, 0, 0, 0},   {"Download", "下载更新", 0, 0, 0, 1},
            {"Install", "退出并安装", 0, 0, 1, 0}, {"Cancel", "取消下载", 0, 1, 1, 1},
            {"Details", "查看更新", 1, 0, 2, 0},   {"Later", "稍后", 1, 1, 2, 1},
            {"Ignore", "不再提醒", 2, 0, 3, 0},    {"Restore", "恢复提醒", 3, 1, 3, 1},
        };
        for (const auto& [role, text, cardRow, cardColumn, row, column] : cells) {
            for (const bool card : {true, false}) {
                UpdatePanel* panel = card ? m_card : m_settings;
                QPushButton* b = button(panel, role, card);
                QVERIFY2(b, qPrintable(role));
                QCOMPARE(b->text(), text);
                auto* grid = panel->findChild<QGridLayout*>();
                // Starts at -1 so the comparisons fail if indexOf() finds no button in the grid
                // and no position is written.
                int r = -1, c = -1, rs = 0, cs = 0;
                grid->getItemPosition(grid->indexOf(b), &r, &c, &rs, &cs);
                QCOMPARE(r, card ? cardRow : row);
                QCOMPARE(c, card ? cardColumn : column);
            }
        }
    }

    void followsTheSnapshot_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<bool>("cardShown");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QStringList>("cardButtons");
        QTest::addColumn<QStringList>("settingsButtons");
        // The progress column holds the expected bar value, or -1 when the bar should be hidden.
        QTest::addColumn<int>("progress");  // -1: hidden
        QTest::addColumn<bool>("checkEnabled");
        const QString none = QStringLiteral("软件更新");
        const QString offered = QStringLiteral("新版本 3.9.0");
        // The hidden card keeps "Later" while idle: it is never seen without an offer.
        QTest::newRow("idle") << "idle" << false << none << QStringList{"Later"} << QStringList{"Check"} << -1
                              << true;
        QTest::newRow("not in place") << "not in place" << false << none << QStringList{"Later"}
                                      << QStringList{"Check"} << -1 << false;
        QTest::newRow("stored ignored version") << "stored ignored version" << false << none << QStringList{"Later"}
                                                << QStringList{"Check", "Restore"} << -1 << true;
        QTest::newRow("offered") << "offered" << true << offered
                                 << QStringList{"Download", "Details", "Later", "Ignore"}
                                 << QStringList{"Check", "Download", "Details", "Ignore"} << -1 << true;
        QTest::newRow("no notes") << "no notes" << true << offered << QStringList{"Download", "Later", "Ignore"}
                                  << QStringList{"Check", "Download", "Ignore"} << -1 << true;
        // After Later the card hides but keeps the offered button set, so only its visibility
        // differs from the "offered" row.
        QTest::newRow("later") << "later" << false << offered
                               << QStringList{"Download", "Details", "Later", "Ignore"}
                               << QStringList{"Check", "Download", "Details", "Ignore"} << -1 << true;
        // After Ignore the card drops Ignore, and settings swaps Ignore for Restore.
        QTest::newRow("ignored") << "ignored" << false << offered << QStringList{"Download", "Details", "Later"}
                                 << QStringList{"Check", "Download", "Details", "Restore"} << -1 << true;
        // Expects 25 % progress, with Check disabled while the download runs.
        QTest::newRow("downloading 5 of 20 MiB")
            << "downloading" << true << offered << QStringList{"Cancel", "Details"}
            << QStringList{"Check", "Cancel", "Details"} << 25 << false;
        QTest::newRow("ready") << "ready" << true << offered << QStringList{"Install", "Details", "Later", "Ignore"}
                               << QStringList{"Check", "Install", "Details", "Ignore"} << -1 << true;
    }
    void followsTheSnapshot()
    {
        QFETCH(QString, scenario);
        QFETCH(bool, cardShown);
        QFETCH(QString, title);
        QFETCH(QStringList, cardButtons);
        QFETCH(QStringList, settingsButtons);
        QFETCH(int, progress);
        QFETCH(bool, checkEnabled);
        // QVERIFY inside prepare() returns only from prepare(), so the test checks for a failure
        // itself before going on.
        prepare(scenario);
        if (QTest::currentTestFailed())
            return;

        QCOMPARE(m_card->isVisible(), cardShown);
        QVERIFY(m_settings->isVisible());
        QCOMPARE(shown(m_card, true), cardButtons);
        QCOMPARE(shown(m_settings, false), settingsButtons);
        for (UpdatePanel* panel : {m_card, m_settings}) {
            QCOMPARE(titleOf(panel), title);
            // The status line must show the snapshot message word for word in both forms.
            QCOMPARE(muted(panel, 0)->text(), m_service->snapshot().message);
            QCOMPARE(!progressOf(panel)->isHidden(), progress >= 0);
            if (progress >= 0)
                QCOMPARE(progressOf(panel)->value(), progress);
            // The hint goes with "Ignore".
            const bool ignore = !button(panel, QStringLiteral("Ignore"), panel == m_card)->isHidden();
            QCOMPARE(!muted(panel, 1)->isHidden(), ignore);
        }
        QCOMPARE(button(m_settings, QStringLiteral("Check"), false)->isEnabled(), checkEnabled);
    }

    void settingsShowsTheResultLine()
    {
        // A pending version plus a handoff directory in state.json should produce the
        // unconfirmed-result line in settings only.
        const QString dir = updateDir() + QStringLiteral("/handoff-0f8fad5b-d9cb-469f-a165-70867728950e");
        QVERIFY(test::writeFile(updateDir() + QStringLiteral("/state.json"),
                                QJsonDocument(QJsonObject{{QStringLiteral("schema"), 1},
                                                          {QStringLiteral("pending_version"), QStringLiteral("3.9.0")},
                                                          {QStringLiteral("pending_dir"), dir}})
                                    .toJson()));
        build();
        QCOMPARE(muted(m_settings, 0)->text(),
                 QStringLiteral("上次安装结果尚未确认。当前版本：3.8.0\n尚未检查更新。"));
        // The card shows just the status line, without the result prefix.
        QCOMPARE(muted(m_card, 0)->text(), QStringLiteral("尚未检查更新。"));
    }

    // Covers the Details toggle, a kept selection when the same notes arrive again, and reset when
    // the offer goes away.
    void detailsOpenAndCloseTheNotes()
    {
        build();
        m_service->check(true);
        QVERIFY(settle());
        QPushButton* details = button(m_settings, QStringLiteral("Details"), false);
        auto* notes = m_settings->findChild<QPlainTextEdit*>();
        QVERIFY(notes->isHidden());
        QCOMPARE(notes->toPlainText(), QStringLiteral("修复了若干问题"));
        QTest::mouseClick(details, Qt::LeftButton);
        QVERIFY(!notes->isHidden());
        QCOMPARE(details->text(), QStringLiteral("收起说明"));
        QTest::mouseClick(details, Qt::LeftButton);
        QVERIFY(notes->isHidden());
        QCOMPARE(details->text(), QStringLiteral("查看更新"));
        // Opens the notes again, so the selection check below runs on visible notes.
        QTest::mouseClick(details, Qt::LeftButton);

        // The same text again keeps the reader's selection.
        notes->selectAll();
        // A second check against the unchanged feed delivers the same notes text.
        m_service->check(true);
        QVERIFY(settle());
        QVERIFY(notes->textCursor().hasSelection());

        // The version goes: the notes close and the button reads as before.
        publish("3.8.0", 43);
        m_service->check(true);
        QVERIFY(settle());
        QVERIFY(notes->isHidden());
        QVERIFY(details->isHidden());
        // The button reads "查看更新" again, so a later offer starts with the notes closed.
        QCOMPARE(details->text(), QStringLiteral("查看更新"));
    }

    // Clicks each button and checks that the service state follows.
    void buttonsDriveTheService()
    {
        build();
        QTest::mouseClick(button(m_settings, QStringLiteral("Check"), false), Qt::LeftButton);
        // active() is already true right after the click, so the check continues asynchronously
        // and settle() waits for it.
        QVERIFY(m_service->active());
        QVERIFY(settle());
        QVERIFY(m_card->isVisible());
        QTest::mouseClick(button(m_card, QStringLiteral("Later"), true), Qt::LeftButton);
        QVERIFY(!m_card->isVisible());
        QTest::mouseClick(button(m_settings, QStringLiteral("Download"), false), Qt::LeftButton);
        QVERIFY(settle());
        QCOMPARE(m_service->snapshot().state, QStringLiteral("ready"));
        QTest::mouseClick(button(m_settings, QStringLiteral("Ignore"), false), Qt::LeftButton);
        QVERIFY(m_service->snapshot().ignored);
        QTest::mouseClick(button(m_settings, QStringLiteral("Restore"), false), Qt::LeftButton);
        // Restore clears the ignored version, and the card comes back.
        QVERIFY(m_service->ignoredVersion().isEmpty());
        QVERIFY(m_card->isVisible());
    }

    // Both forms in the three themes; QUILLORA_CAPTURE_DIR keeps the pictures.
    void rendersInEveryTheme()
    {
        // Multi-line notes, so the open notes editor has content in the pictures.
        publish("3.9.0", 42, "修复了若干问题\n改进了录音稳定性\n新增更新提醒");
        build();
        m_service->check(true);
        QVERIFY(settle());
        QTest::mouseClick(button(m_settings, QStringLiteral("Details"), false), Qt::LeftButton);
        const QString folder = qEnvironmentVariable("QUILLORA_CAPTURE_DIR");
        for (const QString& phase : {QStringLiteral("offered"), QStringLiteral("ready")}) {
            if (phase == QLatin1String("ready")) {
                m_service->download();
                QVERIFY(settle());
                QCOMPARE(m_service->snapshot().state, phase);
            }
            for (const auto mode :
                 {desktop::theme::Mode::Light, desktop::theme::Mode::Dark, desktop::theme::Mode::Celadon}) {
                // Applies the theme sheet to the whole window with an empty first argument;
                // processEvents() below lets style and layout take effect before the grab.
                m_window->setStyleSheet(desktop::theme::styleSheet(QString(), mode));
                m_window->resize(820, 420);
                QApplication::processEvents();
                for (UpdatePanel* panel : {m_card, m_settings}) {
                    const QImage image = panel->grab().toImage();
                    QVERIFY(!image.isNull());
                    // The card is fixed at 300 pixels wide, so neither form should render
                    // narrower.
                    QVERIFY(image.width() >= 300);
                    if (!folder.isEmpty()) {
                        const QString form = panel == m_card ? QStringLiteral("card") : QStringLiteral("settings");
                        // File names combine form, phase and int(mode), e.g. update_card_offered_
                        // followed by the mode number.
                        image.save(QStringLiteral("%1/update_%2_%3_%4.png").arg(folder, form, phase).arg(int(mode)));
                    }
                }
            }
        }
    }
};

// QTEST_MAIN creates the QApplication the widgets need; the .moc include is required because the
// Q_OBJECT class is in this .cpp file.
QTEST_MAIN(TestUpdatePanel)
#include "tst_update_panel.moc"
