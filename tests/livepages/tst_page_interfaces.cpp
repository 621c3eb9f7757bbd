/*
 * Checks that a microphone probe dialog that was never started can be dismissed at once: rejecting
 * it while idle deletes the dialog within the shared test deadline, and it emits no capture-pause
 * change.
 */
#include "core/user_settings.h"
#include "livepages/microphone_probe_dialog.h"
#include "support/deadline.h"

#include <QLabel>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

using namespace quillora::desktop;

class TestPageInterfaces : public QObject {
    Q_OBJECT

private slots:
    void probeDialogClosesAtOnceWhenIdle()
    {
        QWidget owner;
        // QPointer becomes null when the dialog is deleted, which is how the test sees the dialog
        // remove itself after reject.
        QPointer<MicrophoneProbeDialog> dialog =
            new MicrophoneProbeDialog(QStringLiteral("hw:0"), QStringLiteral("Mic"), [] { return true; }, &owner);
        QSignalSpy pause(dialog.data(), &MicrophoneProbeDialog::capturePauseChanged);
        QCOMPARE(dialog->objectName(), QStringLiteral("microphoneProbeDialog"));
        QVERIFY(!dialog->running());
        dialog->show();
        dialog->reject();
        // QTRY polls and runs the event loop until the deadline, so the test still passes if the
        // deletion only happens on a later event-loop pass.
        QTRY_VERIFY_WITH_TIMEOUT(dialog.isNull(), quillora::test::kDeadlineMs);
        QCOMPARE(pause.count(), 0);
    }
};

QTEST_MAIN(TestPageInterfaces)
#include "tst_page_interfaces.moc"
