/*
 * Tests SnapStore, which merges beat, lyric and onset frames into one sorted list of snap points
 * and finds the nearest within a tolerance, and refineCut, which moves a cut to a nearby zero
 * crossing of the mid signal. When sources share a frame the point keeps one kind, with beats
 * ranking over lyrics and lyrics over onsets; the same ranking decides ties in nearest. refineCut
 * results are turned into a short string so each data row states frame, found and direction at
 * once.
 */
#include "edit/cutrefine.h"
#include "edit/snap.h"

#include <QTest>

#include <vector>

using namespace quillora::edit;

namespace {

using Frames = std::vector<std::uint64_t>;

// Interleaved stereo with the given mid values (left and right equal).
std::vector<float> fromMids(const std::vector<float>& mids)
{
    std::vector<float> samples;
    for (float m : mids) {
        samples.push_back(m);
        samples.push_back(m);
    }
    return samples;
}

// Packs all three fields into one string so a single QCOMPARE checks them and a failure shows them
// together.
QString describe(const CutRefinement& r)
{
    return QStringLiteral("%1 %2 %3").arg(r.frame).arg(r.found ? "found" : "none").arg(r.rising ? "rising" : "falling");
}

}  // namespace

class TestSnap : public QObject {
    Q_OBJECT

private slots:
    void mergedPointsAreSortedAndUnique()
    {
        SnapStore store;
        // Order is beats, lyrics, onsets; 100 is in all three and keeps kind 0, and the two onsets
        // at 300 lose to the beat there.
        store.setAll({300, 100}, {200, 100}, {100, 50, 300, 300});
        const std::vector<SnapStore::Point> expected{{50, 2}, {100, 0}, {200, 1}, {300, 0}};
        QCOMPARE(store.points(), expected);
        // beats() returns the list as given, unsorted.
        QCOMPARE(store.beats(), (Frames{300, 100}));

        store.setBeats({});
        // With beats gone, 100 falls back to the lyric and 300 to a single onset point, so
        // duplicates still merge.
        QCOMPARE(store.points(), (std::vector<SnapStore::Point>{{50, 2}, {100, 1}, {200, 1}, {300, 2}}));
        store.setLyrics({});
        store.setOnsets({7});
        QCOMPARE(store.points(), (std::vector<SnapStore::Point>{{7, 2}}));
        store.clear();
        QVERIFY(store.points().empty() && store.onsets().empty());
        std::uint64_t out = 99;
        QVERIFY(!store.nearest(7, 1000, out));
        // On failure nearest leaves out untouched.
        QCOMPARE(out, 99u);
    }

    void nearest_data()
    {
        QTest::addColumn<Frames>("beats");
        QTest::addColumn<Frames>("onsets");
        QTest::addColumn<quint64>("frame");
        QTest::addColumn<quint64>("tolerance");
        QTest::addColumn<qint64>("expected");  // -1: none
        // At equal distance the beat wins whether it lies before or after the onset, and between
        // two beats the earlier one wins.
        QTest::newRow("equal distance, beat before") << Frames{100} << Frames{200} << quint64(150) << quint64(50) << qint64(100);
        QTest::newRow("equal distance, beat after") << Frames{200} << Frames{100} << quint64(150) << quint64(50) << qint64(200);
        QTest::newRow("equal distance, two beats") << Frames{100, 200} << Frames{} << quint64(150) << quint64(50) << qint64(100);
        // Tolerance is inclusive: distance 50 matches at 50 but not at 49.
        QTest::newRow("just out of tolerance") << Frames{100, 200} << Frames{} << quint64(150) << quint64(49) << qint64(-1);
        QTest::newRow("nearer one wins") << Frames{100} << Frames{190} << quint64(150) << quint64(100) << qint64(190);
        QTest::newRow("only the earlier counts") << Frames{100} << Frames{300} << quint64(150) << quint64(60) << qint64(100);
        QTest::newRow("only the later counts") << Frames{0} << Frames{180} << quint64(150) << quint64(60) << qint64(180);
        QTest::newRow("beyond the last point") << Frames{100} << Frames{} << quint64(130) << quint64(30) << qint64(100);
        QTest::newRow("beyond, out of tolerance") << Frames{100} << Frames{} << quint64(131) << quint64(30) << qint64(-1);
        QTest::newRow("exactly on a point") << Frames{100} << Frames{150} << quint64(150) << quint64(0) << qint64(150);
        QTest::newRow("before the first point") << Frames{100} << Frames{} << quint64(90) << quint64(10) << qint64(100);
        QTest::newRow("no points") << Frames{} << Frames{} << quint64(90) << quint64(1000) << qint64(-1);
        // The distance from UINT64_MAX to 0 is huge, so nothing may match within 10.
        QTest::newRow("far frames do not wrap") << Frames{0} << Frames{} << quint64(UINT64_MAX) << quint64(10) << qint64(-1);
    }
    void nearest()
    {
        QFETCH(Frames, beats);
        QFETCH(Frames, onsets);
        QFETCH(quint64, frame);
        QFETCH(quint64, tolerance);
        QFETCH(qint64, expected);
        SnapStore store;
        // Lyrics are left empty so only beats and onsets compete.
        store.setAll(beats, {}, onsets);
        std::uint64_t out = 12345;
        const bool found = store.nearest(frame, tolerance, out);
        QCOMPARE(found, expected >= 0);
        // Out keeps its sentinel when nothing is found.
        QCOMPARE(out, found ? std::uint64_t(expected) : 12345u);
    }

    void lyricOutranksOnset()
    {
        SnapStore store;
        // Lyric 200 and onset 100 are both 50 frames from 150, and the lyric ranks higher.
        store.setAll({}, {200}, {100});
        std::uint64_t out = 0;
        QVERIFY(store.nearest(150, 50, out));
        QCOMPARE(out, 200u);
    }

    void refineCut_data()
    {
        QTest::addColumn<std::vector<float>>("mids");
        QTest::addColumn<quint64>("at");
        QTest::addColumn<quint64>("window");
        QTest::addColumn<QString>("result");
        // Mids cross falling between frames 1 and 2 (reported at 2) and rising between 3 and 4
        // (reported at 4).
        const std::vector<float> wave{0.5f, 0.5f, -0.5f, -0.5f, 0.5f};
        // From cut 1 the falling crossing is 1 frame away and the rising one 3, and the rising one
        // is chosen once it is inside the window.
        QTest::newRow("wanted direction further away") << wave << quint64(1) << quint64(3) << "4 found rising";
        // With window 2 the rising crossing is out of reach, so the falling one is used.
        QTest::newRow("other direction remembered") << wave << quint64(1) << quint64(2) << "2 found falling";
        QTest::newRow("window 0 examines the cut only") << wave << quint64(1) << quint64(0) << "1 none falling";
        // A cut already on a crossing stays there, even with a rising crossing in reach.
        QTest::newRow("cut on a wanted crossing") << wave << quint64(2) << quint64(3) << "2 found falling";
        QTest::newRow("all zero") << std::vector<float>(16, 0.0f) << quint64(8) << quint64(8) << "8 none falling";
        // Cuts at 0 or at the frame count have no frame pair around them and are returned
        // unchanged.
        QTest::newRow("at 0") << wave << quint64(0) << quint64(3) << "0 none falling";
        QTest::newRow("at count") << wave << quint64(5) << quint64(3) << "5 none falling";
        QTest::newRow("one frame") << std::vector<float>{0.5f} << quint64(0) << quint64(3) << "0 none falling";
        // Zero to positive is a crossing, but a rising one must leave a negative value.
        QTest::newRow("zero to positive") << std::vector<float>{0.0f, 0.0f, 0.0f, 0.3f, 0.3f} << quint64(1)
                                          << quint64(4) << "3 found falling";
        // Rising crossings at 1 and 5, a nearer falling one at 4.
        QTest::newRow("earlier of two equal") << std::vector<float>{-1.f, 1.f, 1.f, 1.f, -1.f, 1.f} << quint64(3)
                                              << quint64(2) << "1 found rising";
        // A window of UINT64_MAX must behave like window 3 here.
        QTest::newRow("huge window") << wave << quint64(1) << quint64(UINT64_MAX) << "4 found rising";
    }
    void refineCut()
    {
        QFETCH(std::vector<float>, mids);
        QFETCH(quint64, at);
        QFETCH(quint64, window);
        QFETCH(QString, result);
        const std::vector<float> samples = fromMids(mids);
        // The frame count passed is the number of mids, not of interleaved samples.
        QCOMPARE(describe(quillora::edit::refineCut(samples.data(), mids.size(), at, window)), result);
    }

    void refineCutUsesTheMidOfBothChannels()
    {
        // Left and right cancel on frame 1: mid goes 0.5, 0, 0.5.
        const std::vector<float> samples{0.5f, 0.5f, 1.0f, -1.0f, 0.5f, 0.5f};
        // Frame 1 counts as a crossing from 0.5 to 0, which is not rising.
        QCOMPARE(describe(quillora::edit::refineCut(samples.data(), 3, 1, 1)), QStringLiteral("1 found falling"));
        // Without samples nothing is found and the cut is returned unchanged.
        QCOMPARE(describe(quillora::edit::refineCut(nullptr, 3, 1, 1)), QStringLiteral("1 none falling"));
    }
};

QTEST_GUILESS_MAIN(TestSnap)
#include "tst_snap.moc"
