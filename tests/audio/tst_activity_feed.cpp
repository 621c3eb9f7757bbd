/*
 * Tests ActivityFeed, which keeps the last published input activity and its millisecond stamp in
 * one word: the stamp shifted left two bits, with the activity code in the low bits. read(now)
 * returns that activity only while the stamp is 0 to 250 ms old, and None otherwise. running(now)
 * says whether a fresh publication exists at all, whatever activity it carried.
 */
#include "audio/activity_feed.h"

#include <QTest>

using quillora::audio::ActivityFeed;
using quillora::audio::InputActivity;

Q_DECLARE_METATYPE(InputActivity)

class TestActivityFeed : public QObject {
    Q_OBJECT

private slots:
    void freshness_data()
    {
        QTest::addColumn<qint64>("age");  // now - stamp, ms
        QTest::addColumn<InputActivity>("read");
        // Ages 0 to 250 ms inclusive are fresh; 251 ms, or a stamp later than now, reads as None.
        QTest::newRow("now") << qint64(0) << InputActivity::Voice;
        QTest::newRow("250 ms old") << qint64(250) << InputActivity::Voice;
        QTest::newRow("251 ms old") << qint64(251) << InputActivity::None;
        QTest::newRow("in the future") << qint64(-1) << InputActivity::None;
    }
    void freshness()
    {
        QFETCH(qint64, age);
        QFETCH(InputActivity, read);
        const std::uint64_t stamp = 1'000'000;
        ActivityFeed feed;
        feed.publish(InputActivity::Voice, stamp);
        // Voice is stored as code 2 in the low bits: 1000000 << 2 | 2 = 4000002.
        QCOMPARE(feed.word(), stamp << 2 | 2u);
        // An age of -1 wraps through the unsigned addition to stamp - 1, a time before the stamp.
        QCOMPARE(feed.read(stamp + age), read);
        QCOMPARE(feed.running(stamp + age), read != InputActivity::None);
    }

    void neverPublished()
    {
        const ActivityFeed feed;
        QVERIFY(!feed.running(0));
        QVERIFY(!feed.running(100));
        QCOMPARE(feed.read(100), InputActivity::None);
    }

    void freshNoneStillRuns()
    {
        ActivityFeed feed;
        feed.publish(InputActivity::None, 500);
        // A fresh publication of None still counts as running, so running separates a live
        // publisher from one that is silent or gone, while read gives None in both cases.
        QVERIFY(feed.running(600));
        QCOMPARE(feed.read(600), InputActivity::None);
    }

    void clockIsMonotonicMilliseconds()
    {
        const std::uint64_t a = quillora::audio::monotonicMilliseconds();
        QTest::qSleep(20);
        const std::uint64_t b = quillora::audio::monotonicMilliseconds();
        // One millisecond of slack allows for rounding between the clock and the sleep.
        QVERIFY(b >= a + 19);
    }
};

QTEST_GUILESS_MAIN(TestActivityFeed)
#include "tst_activity_feed.moc"
