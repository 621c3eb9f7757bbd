#include "support/count_allocations.h"

#include "take_harness.h"

#include <QTest>

#include <atomic>
#include <string_view>
#include <vector>

using namespace quillora::test;

// Kept apart from the recorder's other tests: it replaces operator new for
// the whole program.
class TestRecorderAllocations : public QObject {
    Q_OBJECT

private slots:
    // Between two packets the recorder thread allocates nothing, except for
    // the queued progress report every quarter second.
    void capturingAllocatesNothingPerPacket()
    {
        constexpr int kPackets = 400;  // 100 frames each at 8000 Hz: 5 s
        TakeHarness take;
        std::vector<std::uint64_t> atRelease(kPackets + 1, 0);
        std::atomic<int> released{0};
        take.onCall([&](const char* op) {
            if (std::string_view(op) != "release")
                return;
            const int n = released.load();
            if (n < int(atRelease.size()))
                atRelease[std::size_t(n)] = quillora::testing::allocationsOnThisThread();
            released.store(n + 1);
        });
        PacketRun run = packets(kPackets, 100);
        run.timestampError = true;  // anomalies are tracked without allocating too
        take.push({run});
        take.start();
        QVERIFY(take.finish(true));
        QCOMPARE(released.load(), kPackets);
        QVERIFY(take.result().needsReview);

        // A report follows packet i when (i + 1) * 100 frames reach a multiple of 2000.
        int quiet = 0;
        for (int i = 1; i < kPackets; ++i) {
            const bool reported = (i * 100) % 2000 == 0;
            if (reported)
                continue;
            QVERIFY2(atRelease[std::size_t(i)] == atRelease[std::size_t(i - 1)], qPrintable(QString::number(i)));
            ++quiet;
        }
        QVERIFY(quiet > 350);
        QCOMPARE(take.reports.size(), std::size_t(20));
    }
};

QTEST_GUILESS_MAIN(TestRecorderAllocations)
#include "tst_recorder_allocations.moc"
