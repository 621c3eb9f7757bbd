/*
 * Checks quillora::live::wantsOriginal over a table of Control values. It also checks how
 * quillora::audio::withMicrophone rewrites a Control's activity from a microphone InputActivity
 * while keeping mode, key_held and song_playing. The table shows the original is never wanted
 * while no song plays, and in mode 0 is wanted only when activity is 0.
 */
#include "audio/live_control.h"

#include <QTest>

using quillora::audio::InputActivity;
using quillora::live::Control;

Q_DECLARE_METATYPE(InputActivity)

class TestLiveControl : public QObject {
    Q_OBJECT

private slots:
    // The whole decision: push-to-talk (mode 1), live singing (mode 0, activity
    // from the microphone when following it) and "original always off" (mode 2).
    void decisionTable_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("activity");
        QTest::addColumn<bool>("keyHeld");
        QTest::addColumn<bool>("playing");
        QTest::addColumn<InputActivity>("microphone");
        QTest::addColumn<int>("activityFromMicrophone");
        QTest::addColumn<bool>("wanted");            // wantsOriginal(control)
        QTest::addColumn<bool>("wantedFollowing");   // wantsOriginal(withMicrophone(control, microphone))

        const auto none = InputActivity::None;
        const auto silence = InputActivity::Silence;
        const auto voice = InputActivity::Voice;
        // Each row gives the control, the microphone report, the activity withMicrophone should
        // produce, and the expected answer for both the raw and the rewritten control.
        QTest::newRow("auto, no singing") << 0 << 0 << false << true << silence << 0 << true << true;
        QTest::newRow("auto, singing") << 0 << 3 << false << true << voice << 3 << false << false;
        // In mode 0 any nonzero activity, not just 3, keeps the original off; after withMicrophone
        // a None report becomes 0 and turns it back on.
        QTest::newRow("auto, any nonzero activity") << 0 << 1 << false << true << none << 0 << false << true;
        QTest::newRow("auto, mic silence") << 0 << 3 << false << true << silence << 0 << false << true;
        QTest::newRow("auto, no mic report") << 0 << 3 << false << true << none << 0 << false << true;
        QTest::newRow("auto, key ignored") << 0 << 0 << true << true << voice << 3 << true << false;
        // In mode 1 the key alone decides: the original is wanted while the key is up and the song
        // plays.
        QTest::newRow("key up") << 1 << 3 << false << true << voice << 3 << true << true;
        // Outside mode 0, withMicrophone sets activity 3 whatever the report, even from Silence,
        // so only mode 0 follows the microphone.
        QTest::newRow("key down") << 1 << 0 << true << true << silence << 3 << false << false;
        QTest::newRow("always off") << 2 << 0 << false << true << silence << 3 << false << false;
        QTest::newRow("unknown mode") << 3 << 0 << false << true << silence << 3 << false << false;
        // Without a playing song no mode wants the original, even with activity 0.
        QTest::newRow("not playing, auto") << 0 << 0 << false << false << silence << 0 << false << false;
        QTest::newRow("not playing, key up") << 1 << 3 << false << false << none << 3 << false << false;
        QTest::newRow("not playing, off") << 2 << 0 << false << false << none << 3 << false << false;
    }
    void decisionTable()
    {
        QFETCH(int, mode);
        QFETCH(int, activity);
        QFETCH(bool, keyHeld);
        QFETCH(bool, playing);
        QFETCH(InputActivity, microphone);
        QFETCH(int, activityFromMicrophone);
        QFETCH(bool, wanted);
        QFETCH(bool, wantedFollowing);
        const Control control{mode, activity, keyHeld, playing};
        QCOMPARE(quillora::live::wantsOriginal(control), wanted);
        const Control following = quillora::audio::withMicrophone(control, microphone);
        QCOMPARE(following.activity, activityFromMicrophone);
        QCOMPARE(following.mode, mode);
        QCOMPARE(following.key_held, keyHeld);
        QCOMPARE(following.song_playing, playing);
        QCOMPARE(quillora::live::wantsOriginal(following), wantedFollowing);
    }

    void defaults()
    {
        // The default control is mode 0 with activity 3, which in mode 0 keeps the original off.
        const Control c;
        QCOMPARE(c.mode, 0);
        QCOMPARE(c.activity, 3);
        QVERIFY(!c.key_held);
        QVERIFY(!c.song_playing);
    }
};

QTEST_GUILESS_MAIN(TestLiveControl)
#include "tst_live_control.moc"
