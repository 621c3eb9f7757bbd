/*
 * Drives a SupportReportPanel widget end to end against a fake HTTP server, checking its labels,
 * which buttons are enabled, its status text, the events it emits and the request body it sends.
 * The server listens with a test certificate, and the panel's config carries that certificate's
 * fingerprint as the pin. init gives each test fresh user folders and installs a message-box
 * handler that records every consent request and answers Yes. cleanup tears these down in reverse
 * order. A typical test writes log lines with writeLogs, builds the panel with makePanel (which
 * starts a new server through config), clicks buttons found by object name and waits for the
 * service's finished signal. consentBox instead removes the handler and answers the real box from
 * a polling timer.
 */
#include "core/message_box.h"
#include "core/runtime_config.h"
#include "services/net_pinning.h"
#include "services/support_report.h"
#include "services/support_report_panel.h"
#include "support/deadline.h"
#include "support/fake_http_server.h"
#include "support/fixture_files.h"
#include "support/scoped_user_folders.h"
#include "support/test_certificate.h"
#include "uikit/data_folders.h"
#include "uikit/theme.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFrame>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <memory>

using namespace quillora;
namespace ui = quillora::desktop::ui;
using desktop::RuntimeConfig;
using desktop::SupportReportPanel;
using desktop::SupportReportService;
using test::FakeHttpServer;
using test::HttpRequest;
using test::HttpResponse;

namespace {

// Fixed id that every receipt returns, and that the tests expect in the status text and on the
// clipboard.
const QString kReportId = QStringLiteral("QLR-0123456789ABCDEF0123456789ABCDEF");
// Sixteen lower-case hex digits. deviceCodeWithoutKey shows that 15 digits, a non-hex letter or an
// empty code all stop the report, so this is the accepted form.
const QString kDeviceCode = QStringLiteral("0123456789abcdef");

// A 200 reply whose JSON body has ok, report_id and received_at. The tests treat it as a
// successful upload.
HttpResponse receipt()
{
    return HttpResponse::json(
        200, QJsonDocument(QJsonObject{{"ok", true}, {"report_id", kReportId}, {"received_at", 1.7e9}}).toJson());
}

// How the consent box looked and how it was answered.
struct Consent {
    // Set only once the poll finds the box on screen, so it stays false if no box ever appeared.
    bool shown = false;
    QString objectName;
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString yesText;
    QString noText;
    // True when the box's default button is No, so pressing Enter declines.
    bool noIsDefault = false;
};

// Escape presses the key rather than a button, to check that closing the box does not count as
// consent.
enum class Answer { Yes, No, Escape };

}  // namespace

// Registers Answer so that QFETCH can carry it through a data table.
Q_DECLARE_METATYPE(Answer)

class TestSupportReportPanel : public QObject {
    Q_OBJECT

    std::unique_ptr<test::ScopedUserFolders> m_folders;
    // Made once in initTestCase and shared by every test's server. Its files live in
    // m_certificateFolder.
    test::TestCertificate m_certificate;
    QTemporaryDir m_certificateFolder;
    // Replaced on each config call. cleanup resets it only after the panel that talks to it.
    std::unique_ptr<FakeHttpServer> m_server;
    std::unique_ptr<SupportReportPanel> m_panel;
    // Records each eventRecorded emission. Tests read the first argument of each one as the event
    // name.
    std::unique_ptr<QSignalSpy> m_events;
    Consent m_consent;
    // Says yes to the consent question; tests of the real box remove it.
    std::unique_ptr<desktop::ScopedMessageBoxHandler> m_consentYes;
    // Every request routed to the handler, in order. It is cleared in init so counts are per test.
    QList<desktop::MessageBoxRequest> m_asked;

    // Resolved under the scoped user folders once init has cleared the directory cache. writeLogs
    // puts desktop.jsonl here.
    QString logFolder() const { return ui::desktopLogDirectories().first(); }

    // Starts a fresh server with the given handler each time. A failed listen only warns, so the
    // later waits time out instead of the test stopping here.
    RuntimeConfig config(const FakeHttpServer::Handler& handler)
    {
        m_server = std::make_unique<FakeHttpServer>();
        if (!m_server->listen(m_certificate.serverConfiguration()))
            qWarning("server did not start");
        m_server->setHandler(handler);
        RuntimeConfig config;
        // Task root under the temporary home rather than the real user's.
        config.taskRoot = m_folders->home() + "/tasks";
        config.supportServer = m_server->url();
        config.supportPin = net::certificateFingerprint(m_certificate.certificate);
        return config;
    }

    SupportReportPanel* makePanel(const FakeHttpServer::Handler& handler, const QString& deviceCode = kDeviceCode)
    {
        // The device code is captured by value in the callback, so it stays valid after the
        // argument is gone.
        m_panel = std::make_unique<SupportReportPanel>(config(handler), [deviceCode] { return deviceCode; });
        // Created right after the panel, so the spy also sees the first support.collect event.
        m_events = std::make_unique<QSignalSpy>(m_panel.get(), &SupportReportPanel::eventRecorded);
        m_panel->resize(900, 300);
        // The panel has to be shown, or isVisible checks on child labels such as waitingProgress
        // would always be false.
        m_panel->show();
        return m_panel.get();
    }

    template <class T = QPushButton>
    T* child(const QString& name) const
    {
        // Searches all descendants for that type and object name, and returns null when nothing
        // matches.
        return m_panel->findChild<T*>(name);
    }

    QString status() const { return child<QLabel>("supportReportStatus")->text(); }
    // Takes the first SupportReportService among the panel's descendants.
    SupportReportService* service() const { return m_panel->findChild<SupportReportService*>(); }

    // Answers the next real consent box once it is on screen.
    void answerConsent(Answer answer)
    {
        m_consent = Consent{};
        // The click that opens the box blocks inside the box's own event loop, so the answer has
        // to come from a timer firing within that loop.
        auto* poll = new QTimer(this);
        connect(poll, &QTimer::timeout, this, [this, poll, answer] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // Each 10 ms tick does nothing until a modal message box is up and visible.
            if (!box || !box->isVisible())
                return;
            // Stops the timer and schedules its deletion before answering, so it acts on one box
            // at most.
            poll->stop();
            poll->deleteLater();
            // Copies everything the test checks while the box still exists, because the click
            // below closes it.
            m_consent = Consent{true,
                                box->objectName(),
                                box->windowTitle(),
                                box->text(),
                                box->icon(),
                                box->button(QMessageBox::Yes) ? box->button(QMessageBox::Yes)->text() : QString(),
                                box->button(QMessageBox::No) ? box->button(QMessageBox::No)->text() : QString(),
                                box->defaultButton() == box->button(QMessageBox::No)};
            switch (answer) {
            case Answer::Yes: box->button(QMessageBox::Yes)->click(); break;
            case Answer::No: box->button(QMessageBox::No)->click(); break;
            case Answer::Escape: QTest::keyClick(box, Qt::Key_Escape); break;
            }
        });
        poll->start(10);
    }

    // Consents and waits for the report's end.
    bool report()
    {
        // Relies on the installed handler answering Yes. It returns true for failed reports too,
        // as long as finished fires exactly once within 30 s.
        QSignalSpy finished(service(), &SupportReportService::finished);
        child("supportReportSubmit")->click();
        return finished.wait(30000) && finished.size() == 1;
    }

    void writeLogs(const QByteArray& extra = {})
    {
        // Two identical compact lines with a time and the decode stage. This is why success
        // statuses report 2 records. Anything in extra is appended after them.
        const QByteArray line = QJsonDocument(QJsonObject{{"time", "2025-03-01T10:00:00.000Z"}, {"stage", "decode"}})
                                    .toJson(QJsonDocument::Compact);
        // On failure, QVERIFY returns only from this helper; the calling test carries on.
        QVERIFY(test::writeFile(logFolder() + "/desktop.jsonl", line + '\n' + line + '\n' + extra));
    }

private slots:
    void initTestCase()
    {
        test::ScopedUserFolders::useApplicationNames();
        // The version that successAndCopy expects as app_version in the uploaded body.
        QCoreApplication::setApplicationVersion(QStringLiteral("3.8.0"));
        m_certificate = test::makeTestCertificate(m_certificateFolder.path());
        QVERIFY(m_certificate.valid());
    }

    void init()
    {
        m_folders = std::make_unique<test::ScopedUserFolders>();
        QVERIFY(!m_folders->appData().isEmpty());
        // Clears cached data directories so that logFolder points into the new scoped folders, not
        // into the previous test's deleted ones.
        ui::resetDataDirectoryCache();
        m_asked.clear();
        m_consentYes = std::make_unique<desktop::ScopedMessageBoxHandler>([this](const desktop::MessageBoxRequest& request) {
            m_asked.append(request);
            return QMessageBox::Yes;
        });
    }

    void cleanup()
    {
        // Order matters: the handler goes first, the spy before the panel it watches, the panel
        // before its server, and the folders last. The cache is then cleared again.
        m_consentYes.reset();
        m_events.reset();
        m_panel.reset();
        m_server.reset();
        m_folders.reset();
        ui::resetDataDirectoryCache();
    }

    void cardAndControls()
    {
        makePanel([](const HttpRequest&) { return receipt(); });
        QCOMPARE(m_panel->objectName(), QStringLiteral("supportReportPanel"));
        // The outer layout has zero margins; the card carries the 26/22 padding.
        QCOMPARE(m_panel->layout()->contentsMargins(), QMargins());
        auto* card = qobject_cast<QFrame*>(m_panel->layout()->itemAt(0)->widget());
        QVERIFY(card);
        QCOMPARE(card->objectName(), QStringLiteral("card"));
        QCOMPARE(card->layout()->contentsMargins(), QMargins(26, 22, 26, 22));
        QCOMPARE(child<QLabel>("sectionTitle")->text(), QStringLiteral("问题日志上报"));
        QVERIFY(child<QLabel>("muted")->text().startsWith(
            QStringLiteral("遇到问题需要协助时，可主动上报脱敏运行日志及机器码摘要，供客服按机器码查找。")));
        QVERIFY(child<QLabel>("muted")->text().contains(QStringLiteral("手机号")));
        QCOMPARE(child("supportReportSubmit")->text(), QStringLiteral("上报问题日志"));
        QCOMPARE(child("supportReportRetry")->text(), QStringLiteral("重试上次上报"));
        QCOMPARE(child("supportReportCancel")->text(), QStringLiteral("取消"));
        QCOMPARE(child("supportReportCopy")->text(), QStringLiteral("复制反馈编号"));
        QVERIFY(child("supportReportSubmit")->isEnabled());
        // Before any report there is nothing to retry, cancel or copy.
        QVERIFY(!child("supportReportRetry")->isEnabled());
        QVERIFY(!child("supportReportCancel")->isEnabled());
        QVERIFY(!child("supportReportCopy")->isEnabled());
        QCOMPARE(status(), QStringLiteral("上报成功后，将反馈编号发给客服即可协助定位。"));
        QVERIFY(child<QLabel>("supportReportStatus")->wordWrap());
        // The waiting indicator stays hidden until an upload is pending.
        QVERIFY(!child<QLabel>("waitingProgress")->isVisible());
    }

    // The real consent box: only "确认上报" starts a report.
    void consentBox_data()
    {
        QTest::addColumn<Answer>("answer");
        QTest::newRow("yes") << Answer::Yes;
        QTest::newRow("no") << Answer::No;
        QTest::newRow("escape") << Answer::Escape;
    }

    void consentBox()
    {
        QFETCH(Answer, answer);
        writeLogs();
        makePanel([](const HttpRequest&) { return receipt(); });
        // Without the handler, the real consent box appears.
        m_consentYes.reset();
        QSignalSpy finished(service(), &SupportReportService::finished);
        // The poll must be started before the click, because the click blocks until the box is
        // answered.
        answerConsent(answer);
        child("supportReportSubmit")->click();
        // Once the click returns, the box has been shown and answered.
        QVERIFY(m_consent.shown);
        QCOMPARE(m_consent.objectName, QStringLiteral("supportReportConsent"));
        QCOMPARE(m_consent.title, QStringLiteral("上报问题日志"));
        QCOMPARE(m_consent.icon, QMessageBox::Question);
        QCOMPARE(m_consent.yesText, QStringLiteral("确认上报"));
        QCOMPARE(m_consent.noText, QStringLiteral("暂不上报"));
        QVERIFY(m_consent.noIsDefault);
        const QStringList lines = m_consent.text.split('\n');
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines[0], QStringLiteral("将向Quillora服务器上传最近的脱敏运行日志、版本、任务错误和机器码摘要，最多 2 MiB；"
                                          "客服可通过你提供的机器码查找报告。"));
        QVERIFY(lines[1].endsWith(QStringLiteral("服务器私有保存，仅用于协助排查，首版不自动删除。")));
        QCOMPARE(lines[2], QStringLiteral("是否确认上报？"));

        // Only Yes goes on to upload. In this successful run, finished carries an empty string as
        // its first argument.
        if (answer == Answer::Yes) {
            QVERIFY(finished.wait(30000));
            QCOMPARE(finished.first().first().toString(), QString());
            return;
        }
        // After No or Escape nothing starts: the service is not busy, no events are recorded and
        // the status keeps its initial text.
        QVERIFY(!service()->busy());
        QCOMPARE(m_events->size(), 0);
        QCOMPARE(status(), QStringLiteral("上报成功后，将反馈编号发给客服即可协助定位。"));
        QVERIFY(child("supportReportSubmit")->isEnabled());
        // Runs pending events so that any deferred connection would already be counted before
        // checking for zero.
        QCoreApplication::processEvents();
        QCOMPARE(m_server->connectionsOpened(), 0);
    }

    void successAndCopy()
    {
        writeLogs();
        makePanel([](const HttpRequest&) { return receipt(); });
        QSignalSpy finished(service(), &SupportReportService::finished);
        child("supportReportSubmit")->click();
        // The handler saw exactly one consent request, parented to the panel and defaulting to No.
        QCOMPARE(m_asked.size(), 1);
        QCOMPARE(m_asked[0].objectName, QStringLiteral("supportReportConsent"));
        QCOMPARE(m_asked[0].defaultButton, QMessageBox::No);
        QCOMPARE(m_asked[0].parent, m_panel.get());
        // The click sets the collecting status at once, disables submit and enables cancel while
        // the report runs.
        QCOMPARE(status(), QStringLiteral("正在收集并脱敏最近的运行日志…"));
        QVERIFY(!child("supportReportSubmit")->isEnabled());
        QVERIFY(child("supportReportCancel")->isEnabled());
        QVERIFY(finished.wait(30000));

        // The count 2 comes from the two lines that writeLogs wrote.
        QCOMPARE(status(), QStringLiteral("上报成功 · 反馈编号：%1\n已接收 2 条脱敏记录。请将编号发给客服。").arg(kReportId));
        QVERIFY(child("supportReportSubmit")->isEnabled());
        QVERIFY(!child("supportReportRetry")->isEnabled());
        QVERIFY(!child("supportReportCancel")->isEnabled());
        QVERIFY(child("supportReportCopy")->isEnabled());
        child("supportReportCopy")->click();
        QCOMPARE(QGuiApplication::clipboard()->text(), kReportId);

        QStringList names;
        for (const QList<QVariant>& event : *m_events)
            names.append(event.at(0).toString());
        // Events arrive in this order: collect, then upload, then finished.
        QCOMPARE(names, (QStringList{"support.collect", "support.upload", "support.finished"}));
        // The machine key of the injected device code went out.
        const QJsonObject sent = QJsonDocument::fromJson(m_server->requests().first().body).object();
        // The body carries the key derived from kDeviceCode by supportMachineKey, not the raw
        // device code.
        QCOMPARE(sent.value("machine_key").toString(), desktop::supportMachineKey(kDeviceCode));
        QCOMPARE(sent.value("app_version").toString(), QStringLiteral("3.8.0"));
    }

    void truncatedNote()
    {
        // Adds an unparsable third line. The report still counts 2 records, and the status gains
        // the truncation note.
        writeLogs("not json\n");
        makePanel([](const HttpRequest&) { return receipt(); });
        QVERIFY(report());
        QCOMPARE(status(), QStringLiteral("上报成功 · 反馈编号：%1\n已接收 2 条脱敏记录"
                                          "（日志较多或部分无法读取，仅上报了可用的最近记录）。请将编号发给客服。")
                               .arg(kReportId));
    }

    void uploadingThenCancel()
    {
        writeLogs();
        // hang leaves the request unanswered, so the panel stays in its uploading state.
        makePanel([](const HttpRequest&) { return HttpResponse::hang(); });
        QSignalSpy received(m_server.get(), &FakeHttpServer::requestReceived);
        child("supportReportSubmit")->click();
        // Waits until the server holds the request, so the upload status is already showing.
        QVERIFY(received.wait(30000));
        QCOMPARE(status(), QStringLiteral("正在上传日志，请稍候…"));
        // The waiting indicator appears only after a delay, so it is polled up to the shared
        // deadline.
        QTRY_VERIFY_WITH_TIMEOUT(child<QLabel>("waitingProgress")->isVisible(), quillora::test::kDeadlineMs);
        QVERIFY(child<QLabel>("waitingProgress")->text().startsWith(QStringLiteral("已等待 ")));

        QSignalSpy finished(service(), &SupportReportService::finished);
        child("supportReportCancel")->click();
        // finished may already have fired during the cancel click, so the size is checked before
        // waiting.
        QVERIFY(finished.size() == 1 || finished.wait(30000));
        // A cancelled report ends as a failure and offers retry.
        QCOMPARE(status(), desktop::supportErrorText("REPORT_CANCELLED"));
        QVERIFY(child("supportReportRetry")->isEnabled());
        QVERIFY(!child("supportReportCancel")->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!child<QLabel>("waitingProgress")->isVisible(), quillora::test::kDeadlineMs);
    }

    void retryAfterUploadFailureOnly()
    {
        writeLogs();
        int answered = 0;
        makePanel([&answered](const HttpRequest&) {
            // The counter is captured by reference. The first request gets a 500 and every later
            // one gets a receipt.
            return ++answered == 1 ? HttpResponse::json(500, {}) : receipt();
        });
        QVERIFY(report());
        // A 500 is shown as REPORT_NETWORK and leaves retry enabled, with no id to copy.
        QCOMPARE(status(), desktop::supportErrorText("REPORT_NETWORK"));
        QVERIFY(child("supportReportRetry")->isEnabled());
        QVERIFY(!child("supportReportCopy")->isEnabled());

        QSignalSpy finished(service(), &SupportReportService::finished);
        child("supportReportRetry")->click();
        // Retry skips collecting and goes straight to the upload status.
        QCOMPARE(status(), QStringLiteral("正在上传日志，请稍候…"));
        QVERIFY(finished.wait(30000));
        QVERIFY(status().startsWith(QStringLiteral("上报成功 · 反馈编号：") + kReportId));
        QVERIFY(!child("supportReportRetry")->isEnabled());
        // The retry resends the first body byte for byte rather than collecting again.
        QCOMPARE(m_server->requests().at(1).body, m_server->requests().at(0).body);
    }

    void noRetryAfterEmptyCollection()
    {
        // No writeLogs call here, so the log folder holds nothing to collect.
        makePanel([](const HttpRequest&) { return receipt(); });
        QVERIFY(report());
        QCOMPARE(status(), QStringLiteral("没有可上报的运行日志；请先复现问题，再上报。"));
        QVERIFY(!child("supportReportRetry")->isEnabled());
        QVERIFY(child("supportReportSubmit")->isEnabled());
        // Zero connections shows that an empty collection never reaches the server.
        QCOMPARE(m_server->connectionsOpened(), 0);
    }

    void earlierIdNotOfferedAfterFailure()
    {
        writeLogs();
        int answered = 0;
        makePanel([&answered](const HttpRequest&) {
            // The first request succeeds and the second gets a 429.
            return ++answered == 1 ? receipt() : HttpResponse::json(429, {});
        });
        QVERIFY(report());
        QVERIFY(child("supportReportCopy")->isEnabled());
        QVERIFY(report());
        QCOMPARE(status(), QStringLiteral("上报过于频繁，请一小时后重试。"));
        // After the second report fails, copy is disabled, so the earlier id is no longer offered.
        QVERIFY(!child("supportReportCopy")->isEnabled());
    }

    void deviceCodeWithoutKey_data()
    {
        QTest::addColumn<QString>("code");
        QTest::newRow("15 digits") << "0123456789ABCDE";
        QTest::newRow("not hex") << "0123456789ABCDEZ";
        QTest::newRow("empty") << "";
    }

    void deviceCodeWithoutKey()
    {
        QFETCH(QString, code);
        writeLogs();
        makePanel([](const HttpRequest&) { return receipt(); }, code);
        QVERIFY(report());
        // Each rejected code stops the report with this status, and retry stays off.
        QCOMPARE(status(), QStringLiteral("无法获取本机诊断关联信息；请重启软件后重试。"));
        QVERIFY(!child("supportReportRetry")->isEnabled());
    }

    // Writes support-panel-<theme>.png beside this program after a truncated
    // success, the panel's longest text, for a person to look at.
    void screenshots()
    {
        namespace theme = quillora::desktop::theme;
        // Indicator icons for each theme go into this temporary folder. The screenshots themselves
        // are saved beside the test program.
        QTemporaryDir images;
        const QList<QPair<theme::Mode, QString>> modes{
            {theme::Mode::Light, "light"}, {theme::Mode::Dark, "dark"}, {theme::Mode::Celadon, "celadon"}};
        writeLogs("not json\n");
        // Each theme gets a new panel; makePanel's make_unique destroys the previous panel and its
        // server.
        for (const auto& [mode, name] : modes) {
            theme::setActiveMode(mode);
            const QString folder = theme::prepareIndicatorIconsIn({images.filePath(name)});
            QVERIFY(!folder.isEmpty());
            makePanel([](const HttpRequest&) { return receipt(); });
            m_panel->setStyleSheet(theme::styleSheet(folder, mode));
            // Uses heightForWidth(900) when the layout reports one, and 300 otherwise.
            m_panel->resize(900, m_panel->heightForWidth(900) > 0 ? m_panel->heightForWidth(900) : 300);
            QVERIFY(report());
            QVERIFY(child("supportReportCopy")->isEnabled());
            // Resizes to the size hint after the long success text, so the grab shows all of the
            // wrapped status.
            m_panel->resize(900, m_panel->sizeHint().height());
            const QImage shot = m_panel->grab().toImage();
            QVERIFY(!shot.isNull());
            const QString path = QCoreApplication::applicationDirPath() + "/support-panel-" + name + ".png";
            QVERIFY(shot.save(path));
            qInfo("screenshot: %s", qPrintable(path));
        }
        // Puts the active mode back to Light instead of leaving the last theme set.
        theme::setActiveMode(theme::Mode::Light);
    }
};

QTEST_MAIN(TestSupportReportPanel)
#include "tst_support_report_panel.moc"
