/*
 * Tests the microphone diagnostics dialog, which describes a capture failure from a
 * MicrophoneFailureContext, runs an injected program query on a worker, and copies a text report.
 * Every action is reported through eventRecorded with the context's task id. HeldQuery blocks the
 * query on a semaphore, so tests can hold the worker and check the time-out and the gate that
 * refuses queries from other dialogs until that worker returns. An injected clock reaches the
 * time-out without real waiting. The report shows the device id only as its SHA-256 hex.
 */
#include "livepages/microphone_diagnostics.h"

#include "support/deadline.h"
#include "support/fake_path_opener.h"
#include "support/recorded_events.h"

#include <QClipboard>
#include <QCryptographicHash>
#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <memory>
#include <stdexcept>

using namespace quillora;
using desktop::MicrophoneClues;
using desktop::MicrophoneDiagnostics;
using desktop::MicrophoneFailureContext;
using test::eventFields;
using test::eventNames;

namespace {

// The raw id must reach the query function unchanged, yet appear in the copied report only as a
// hash.
const QString kDeviceId = QStringLiteral("hw:CARD=Secret,DEV=0");

// One fixed failure shared by every test. The fixed failure time lets the report line be compared
// exactly, and the negative native error is expected to print as the unsigned hex shown in
// reportBeforeAnyQuery.
MicrophoneFailureContext context()
{
    MicrophoneFailureContext c;
    c.deviceId = kDeviceId;
    c.deviceName = QStringLiteral("USB 麦克风");
    c.taskId = QStringLiteral("0b6f4c1e-1111-4222-8333-944455556666");
    c.statusSummary = QStringLiteral("麦克风被占用");
    c.hint = QStringLiteral("所选麦克风被占用。");
    c.errorCode = 7;
    c.nativeError = -2004287478;
    c.failureTimeUtc = QStringLiteral("2024-05-01T10:00:00.000Z");
    return c;
}

// A query that blocks on its worker until the test lets it go.
struct HeldQuery {
    // The semaphore starts with no permits, so each query blocks in acquire until the test calls
    // release. Being shared, it stays alive in the worker's copy of the lambda even after a dialog
    // is gone.
    std::shared_ptr<QSemaphore> release = std::make_shared<QSemaphore>();
    // Counts entries into the query, so a test can wait until the worker is really blocked inside
    // it.
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    MicrophoneClues result;

    // The lambda captures copies of both shared pointers and the result. It bumps the call count,
    // blocks until released, then returns result whatever id it was given.
    desktop::MicrophoneProgramQuery function() const
    {
        return [release = release, calls = calls, result = result](const QString&) {
            ++*calls;
            release->acquire();
            return result;
        };
    }
};

QString results(const MicrophoneDiagnostics& dialog)
{
    return dialog.findChild<QPlainTextEdit*>(QStringLiteral("microphoneDiagnosticResults"))->toPlainText();
}

QPushButton* queryButton(const MicrophoneDiagnostics& dialog)
{
    return dialog.findChild<QPushButton*>(QStringLiteral("queryMicrophonePrograms"));
}

// Checks that every recorded event carries the context's task id in its fields.
void verifyTaskIds(const QSignalSpy& spy)
{
    for (const QList<QVariant>& call : spy)
        QCOMPARE(call.at(1).toJsonObject().value(QStringLiteral("task_id")).toString(), context().taskId);
}

}  // namespace

class TestMicrophoneDiagnostics : public QObject {
    Q_OBJECT

private slots:
    // Fixes the application version so the report's first line is predictable.
    void initTestCase() { QCoreApplication::setApplicationVersion(QStringLiteral("3.8.0")); }

    // The dialog is parented to window, is non-modal and has a fixed 620x440 size. Dismissing it
    // deletes it later rather than at once, so the guard is polled until it goes null.
    void buildsFromTheContext()
    {
        QWidget window;
        auto* dialog = new MicrophoneDiagnostics(context(), &window, [](const QString&) { return MicrophoneClues{}; });
        QPointer<MicrophoneDiagnostics> guard = dialog;
        QCOMPARE(dialog->objectName(), QStringLiteral("microphoneFailureTip"));
        QCOMPARE(dialog->windowTitle(), QStringLiteral("麦克风被占用 · 辅助排查"));
        QCOMPARE(dialog->size(), QSize(620, 440));
        QVERIFY(!dialog->isModal());
        QCOMPARE(dialog->findChild<QLabel*>(QStringLiteral("microphoneFailureDescription"))->text(),
                 QStringLiteral("麦克风：USB 麦克风\n\n所选麦克风被占用。"));
        QCOMPARE(results(*dialog), QStringLiteral("尚未查询。点击“查看使用程序”获取排查线索。"));
        dialog->show();
        dialog->findChild<QPushButton*>(QStringLiteral("dismissMicrophoneTip"))->click();
        QTRY_VERIFY_WITH_TIMEOUT(guard.isNull(), quillora::test::kDeadlineMs);
    }

    void reportBeforeAnyQuery()
    {
        QWidget window;
        auto* dialog = new MicrophoneDiagnostics(context(), &window, [](const QString&) { return MicrophoneClues{}; });
        QSignalSpy events(dialog, &MicrophoneDiagnostics::eventRecorded);
        dialog->findChild<QPushButton*>(QStringLiteral("copyMicrophoneDiagnostics"))->click();

        // The copy button puts exactly diagnosticText() on the clipboard and records one copied
        // event.
        const QString report = QGuiApplication::clipboard()->text();
        QCOMPARE(report, dialog->diagnosticText());
        // Hex SHA-256 of the UTF-8 device id, which the report shows in place of the id.
        const QString hash =
            QString::fromLatin1(QCryptographicHash::hash(kDeviceId.toUtf8(), QCryptographicHash::Sha256).toHex());
        const QStringList lines = report.split(QLatin1Char('\n'));
        QCOMPARE(lines.at(0), QStringLiteral("Quillora 3.8.0"));
        QVERIFY(lines.at(1).startsWith(QStringLiteral("系统：")));
        QCOMPARE(lines.mid(2, 8),
                 QStringList({QStringLiteral("故障时间（UTC）：2024-05-01T10:00:00.000Z"), QStringLiteral("设备：USB 麦克风"),
                              QStringLiteral("设备标识 SHA-256：") + hash,
                              QStringLiteral("采集任务：") + context().taskId, QStringLiteral("状态：麦克风被占用"),
                              QStringLiteral("错误码：7"), QStringLiteral("HRESULT：0x8889000A"),
                              QStringLiteral("查询时间（UTC）：未查询")}));
        QVERIFY(report.endsWith(QStringLiteral("\n\n尚未查询。点击“查看使用程序”获取排查线索。\n\n"
                                               "以下仅为所选麦克风的可见音频会话线索，不能据此认定独占者。独占模式或部分声卡驱动可能不在列表中；"
                                               "未查到不代表设备没有被占用。")));
        // The raw device id must appear nowhere in the report.
        QVERIFY(!report.contains(kDeviceId));
        QCOMPARE(dialog->findChild<QLabel*>(QStringLiteral("microphoneDiagnosticActionStatus"))->text(),
                 QStringLiteral("诊断信息已复制，可粘贴给技术支持。"));
        QCOMPARE(eventNames(events), QStringList{QStringLiteral("microphone.diagnostics.copied")});
        verifyTaskIds(events);
        delete dialog;
    }

    void failureTimeDefaultsToCreation()
    {
        MicrophoneFailureContext c = context();
        c.failureTimeUtc.clear();
        // An empty query function is enough here because no query is run.
        MicrophoneDiagnostics dialog(c, nullptr, {});
        const QString line = dialog.diagnosticText().split(QLatin1Char('\n')).at(2);
        QVERIFY2(QRegularExpression(QStringLiteral("^故障时间（UTC）：\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$"))
                     .match(line)
                     .hasMatch(),
                 qPrintable(line));
    }

    // A failed query shows its stage and native error in hex. Otherwise the text depends on
    // whether the result is partial and whether any programs were found, and every non-failed
    // result records a finished event.
    void finishedQueriesShowTheirClues_data()
    {
        QTest::addColumn<QStringList>("programs");
        QTest::addColumn<bool>("failed");
        QTest::addColumn<bool>("partial");
        QTest::addColumn<int>("hresult");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("event");

        const QStringList two{QStringLiteral("a（PID 1） · 会话正在运行"), QStringLiteral("b（PID 2） · 会话正在运行")};
        QTest::newRow("failed") << QStringList() << true << false << -2004287478
                                << "查询失败，无法确认使用程序。请打开系统麦克风设置查看记录。\n查询阶段：endpoint；系统返回：0x8889000A"
                                << "microphone.diagnostics.failed";
        QTest::newRow("partial programs") << two << false << true << 0
                                          << "查询结果不完整，已取得以下线索：\n" + two.join(QLatin1Char('\n'))
                                          << "microphone.diagnostics.finished";
        QTest::newRow("programs") << two << false << false << 0
                                  << "查询时可见的会话线索：\n" + two.join(QLatin1Char('\n'))
                                  << "microphone.diagnostics.finished";
        QTest::newRow("partial, none") << QStringList() << false << true << 0
                                       << "查询结果不完整，未取得可显示的程序。不能判断设备未被占用。"
                                       << "microphone.diagnostics.finished";
        QTest::newRow("none") << QStringList() << false << false << 0
                              << "未查到可见的使用程序。这不代表麦克风没有被占用；可继续查看系统使用记录。"
                              << "microphone.diagnostics.finished";
    }

    void finishedQueriesShowTheirClues()
    {
        QFETCH(QStringList, programs);
        QFETCH(bool, failed);
        QFETCH(bool, partial);
        QFETCH(int, hresult);
        QFETCH(QString, text);
        QFETCH(QString, event);

        // Fields are given in declaration order: programs, stage, native error, failed, partial.
        // The stage is endpoint for failed rows and sessions for the rest.
        const MicrophoneClues clues{programs, failed ? QStringLiteral("endpoint") : QStringLiteral("sessions"), hresult,
                                    failed, partial};
        QString queried;
        MicrophoneDiagnostics dialog(context(), nullptr, [&queried, clues](const QString& id) {
            queried = id;
            return clues;
        });
        QSignalSpy events(&dialog, &MicrophoneDiagnostics::eventRecorded);
        // The query button is disabled as soon as the query starts and is re-enabled only when the
        // result is shown.
        queryButton(dialog)->click();
        QVERIFY(!queryButton(dialog)->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(queryButton(dialog)->isEnabled(), quillora::test::kDeadlineMs);
        // The query function receives the raw device id, not its hash.
        QCOMPARE(queried, kDeviceId);
        QCOMPARE(results(dialog), text);
        QCOMPARE(eventNames(events), QStringList({QStringLiteral("microphone.diagnostics.requested"), event}));
        const QJsonObject fields = eventFields(events, event);
        QCOMPARE(fields.value(QStringLiteral("stage")).toString(), clues.stage);
        QCOMPARE(fields.value(QStringLiteral("native_error")).toInt(), hresult);
        QCOMPARE(fields.value(QStringLiteral("partial")).toBool(), partial);
        QCOMPARE(fields.value(QStringLiteral("program_count")).toInt(), programs.size());
        QVERIFY(fields.contains(QStringLiteral("elapsed_ms")));
        verifyTaskIds(events);

        const QStringList report = dialog.diagnosticText().split(QLatin1Char('\n'));
        QVERIFY(!report.at(9).endsWith(QStringLiteral("未查询")));
    }

    // An exception thrown by the query is shown as a failure with stage query_exception and native
    // error 0, and no programs are counted.
    void throwingQueryFails()
    {
        MicrophoneDiagnostics dialog(context(), nullptr,
                                     [](const QString&) -> MicrophoneClues { throw std::runtime_error("boom"); });
        QSignalSpy events(&dialog, &MicrophoneDiagnostics::eventRecorded);
        dialog.query();
        QTRY_VERIFY_WITH_TIMEOUT(queryButton(dialog)->isEnabled(), quillora::test::kDeadlineMs);
        QCOMPARE(results(dialog),
                 QStringLiteral("查询失败，无法确认使用程序。请打开系统麦克风设置查看记录。\n查询阶段：query_exception；系统返回：0x00000000"));
        const QJsonObject fields = eventFields(events, QStringLiteral("microphone.diagnostics.failed"));
        QCOMPARE(fields.value(QStringLiteral("stage")).toString(), QStringLiteral("query_exception"));
        QCOMPARE(fields.value(QStringLiteral("native_error")).toInt(), 0);
        QCOMPARE(fields.value(QStringLiteral("program_count")).toInt(), 0);
    }

    // A query running past 5 s shows the time-out; its late result is dropped.
    // Meanwhile every other dialog is refused.
    void slowQueryTimesOutAndHoldsTheGate()
    {
        // The injected clock starts at 1000 ms. Only changes to now move time for the time-out
        // check.
        std::int64_t now = 1000;
        HeldQuery held;
        held.result.programs = {QStringLiteral("late（PID 1） · 会话正在运行")};
        auto* first = new MicrophoneDiagnostics(context(), nullptr, held.function(), [&now] { return now; });
        QPointer<MicrophoneDiagnostics> guard = first;
        QSignalSpy events(first, &MicrophoneDiagnostics::eventRecorded);
        first->query();
        QCOMPARE(results(*first), QStringLiteral("正在查询所选麦克风的可见会话…"));
        // Waits until the worker is inside the query, so the time-out is measured against a
        // running query.
        QTRY_COMPARE_WITH_TIMEOUT(held.calls->load(), 1, quillora::test::kDeadlineMs);

        // At 4999 ms elapsed, just under 5 s, three poll intervals pass and the text still says
        // querying. The next 1000 ms makes 5999 ms, which must show the time-out.
        now += 4999;
        QTest::qWait(3 * MicrophoneDiagnostics::kPollMs);
        QCOMPARE(results(*first), QStringLiteral("正在查询所选麦克风的可见会话…"));
        now += 1000;  // 6 s
        QTRY_COMPARE_WITH_TIMEOUT(results(*first),
                                  QStringLiteral("查询超时，暂时无法取得使用程序。可打开系统麦克风设置查看记录。"), quillora::test::kDeadlineMs);
        // After the time-out the button stays disabled, because the worker is still blocked.
        QVERIFY(!queryButton(*first)->isEnabled());

        // While the first worker is held, a second dialog is refused at once with a busy event.
        // Its button stays enabled so the user can try again.
        MicrophoneDiagnostics second(context(), nullptr, [](const QString&) { return MicrophoneClues{}; });
        QSignalSpy secondEvents(&second, &MicrophoneDiagnostics::eventRecorded);
        second.query();
        QCOMPARE(results(second), QStringLiteral("上一次设备查询仍未结束，请稍后再试。无法据此判断占用者。"));
        QCOMPARE(eventNames(secondEvents), QStringList{QStringLiteral("microphone.diagnostics.busy")});
        QVERIFY(queryButton(second)->isEnabled());

        // Releasing the worker lets it return its late result. That result is dropped: the
        // time-out text stays, and only requested and timeout are recorded.
        held.release->release();
        QTRY_VERIFY_WITH_TIMEOUT(queryButton(*first)->isEnabled(), quillora::test::kDeadlineMs);
        QCOMPARE(results(*first), QStringLiteral("查询超时，暂时无法取得使用程序。可打开系统麦克风设置查看记录。"));
        QCOMPARE(eventNames(events), QStringList({QStringLiteral("microphone.diagnostics.requested"),
                                                  QStringLiteral("microphone.diagnostics.timeout")}));
        verifyTaskIds(events);
        verifyTaskIds(secondEvents);

        // The worker has ended: the next query runs.
        second.query();
        QTRY_VERIFY_WITH_TIMEOUT(eventNames(secondEvents).contains(QStringLiteral("microphone.diagnostics.finished")), quillora::test::kDeadlineMs);
        // The first dialog has no parent, so the test deletes it.
        delete first;
    }

    // Closing a dialog while its query runs: the worker finishes on its own
    // and a later dialog can query again.
    void closingWhileQueryingReleasesTheGateLater()
    {
        HeldQuery held;
        QPointer<MicrophoneDiagnostics> first = new MicrophoneDiagnostics(context(), nullptr, held.function());
        first->show();
        first->query();
        QTRY_COMPARE_WITH_TIMEOUT(held.calls->load(), 1, quillora::test::kDeadlineMs);
        // Rejecting the shown dialog deletes it while its worker is still blocked in the query.
        first->reject();
        QTRY_VERIFY_WITH_TIMEOUT(first.isNull(), quillora::test::kDeadlineMs);

        MicrophoneDiagnostics next(context(), nullptr, [](const QString&) { return MicrophoneClues{}; });
        QSignalSpy events(&next, &MicrophoneDiagnostics::eventRecorded);
        next.query();
        // The gate is still held by the orphaned worker, so another dialog's query is refused as
        // busy.
        QCOMPARE(eventNames(events), QStringList{QStringLiteral("microphone.diagnostics.busy")});
        held.release->release();
        // The release time of the gate after the worker returns is not fixed, so the query is
        // retried on each poll until a requested event shows it was accepted.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                next.query();
                return eventNames(events).contains(QStringLiteral("microphone.diagnostics.requested"));
            }(), quillora::test::kDeadlineMs);
        QTRY_VERIFY_WITH_TIMEOUT(queryButton(next)->isEnabled(), quillora::test::kDeadlineMs);
    }

    // The fake opener is set to succeed, yet nothing is opened. The dialog shows the manual route
    // to the settings and records opened as false.
    void privacyPageHasNoOpenerHere()
    {
        test::FakePathOpener opener(true);
        MicrophoneDiagnostics dialog(context(), nullptr, {});
        QSignalSpy events(&dialog, &MicrophoneDiagnostics::eventRecorded);
        dialog.findChild<QPushButton*>(QStringLiteral("openMicrophonePrivacy"))->click();
        QVERIFY(opener.opened().isEmpty());
        QCOMPARE(dialog.findChild<QLabel*>(QStringLiteral("microphoneDiagnosticActionStatus"))->text(),
                 QStringLiteral("无法打开系统设置，请手动进入：设置 → 隐私（和安全性）→ 麦克风。"));
        QCOMPARE(eventNames(events), QStringList{QStringLiteral("microphone.diagnostics.settings")});
        QCOMPARE(events.at(0).at(1).toJsonObject(),
                 QJsonObject({{QStringLiteral("opened"), false}, {QStringLiteral("task_id"), context().taskId}}));
    }
};

QTEST_MAIN(TestMicrophoneDiagnostics)
#include "tst_microphone_diagnostics.moc"
