#include "core/user_settings.h"
#include "livepages/live_page.h"
#include "livepages/microphone_probe_dialog.h"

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
    void livePageStartsIdle()
    {
        QTemporaryDir dir;
        UserSettings settings(dir.filePath(QStringLiteral("settings.json")));
        LivePage page(RuntimeConfig{}, settings, nullptr);
        QVERIFY(!page.busy());
        QVERIFY(!page.updateBlocked());
        QVERIFY(!page.pushToMuteMode());
        QVERIFY(!page.singingMode());
        QVERIFY(!page.diagnosticInputBusy());
        QVERIFY(!page.addSongFile(dir.filePath(QStringLiteral("song.wav"))));
        QVERIFY(!page.referencesAny({dir.path()}));
        page.pressHold();
        page.pressHold();
        page.releaseHold();
        page.setDiagnosticPaused(true);
        page.stopActivities();

        page.show();
        QVERIFY(!page.grab().isNull());
    }

    void updatePanelGoesOnTop()
    {
        QTemporaryDir dir;
        UserSettings settings(dir.filePath(QStringLiteral("settings.json")));
        LivePage page(RuntimeConfig{}, settings, nullptr);
        QPointer<QLabel> panel = new QLabel(QStringLiteral("panel"));
        page.setUpdatePanel(panel);
        page.setUpdatePanel(nullptr);
        QCOMPARE(panel->parentWidget(), &page);
        auto* layout = qobject_cast<QVBoxLayout*>(page.layout());
        QVERIFY(layout);
        QCOMPARE(layout->itemAt(0)->widget(), panel.data());
    }

    void probeDialogClosesAtOnceWhenIdle()
    {
        QWidget owner;
        QPointer<MicrophoneProbeDialog> dialog =
            new MicrophoneProbeDialog(QStringLiteral("hw:0"), QStringLiteral("Mic"), [] { return true; }, &owner);
        QSignalSpy pause(dialog.data(), &MicrophoneProbeDialog::capturePauseChanged);
        QCOMPARE(dialog->objectName(), QStringLiteral("microphoneProbeDialog"));
        QVERIFY(!dialog->running());
        dialog->show();
        dialog->reject();
        QTRY_VERIFY(dialog.isNull());
        QCOMPARE(pause.count(), 0);
    }
};

QTEST_MAIN(TestPageInterfaces)
#include "tst_page_interfaces.moc"
