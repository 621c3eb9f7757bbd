/*
 * Drives Microphone end to end against FakeInput, a scripted capture device whose packets the test
 * pushes while Microphone's worker thread reads them. Tests start a run and poll snapshot() until
 * the worker reaches Running. They then push packets and wait for a visible effect (levelDb,
 * frames or idle), because the worker handles packets asynchronously. A run ends when the stop
 * flag is set, on a failure or on destruction. Idle is then set and the source is released.
 * Snapshots report state, error kinds, counters, the level in dB and gate activity. The feed
 * publishes activity with a millisecond stamp for other readers.
 */
#include "audio/microphone.h"

#include "support/count_allocations.h"
#include "support/deadline.h"
#include "support/fake_audio_devices.h"

#include <QTest>

#include <limits>

using quillora::audio::Error;
using quillora::audio::Failure;
using quillora::audio::InputActivity;
using quillora::audio::InputState;
using quillora::audio::Microphone;
using quillora::audio::monotonicMilliseconds;
using quillora::audio::fake::FakeInput;
using quillora::audio::fake::FakePacket;

Q_DECLARE_METATYPE(Error)
Q_DECLARE_METATYPE(InputState)

namespace {

constexpr std::uint32_t kBlock = 480;  // 10 ms at 48 kHz

// Polls about once per millisecond for up to ms iterations and returns the final idle value, so a
// timeout reads as false.
bool waitIdle(const Microphone& mic, int ms = quillora::test::kDeadlineMs)
{
    for (int i = 0; i < ms && !mic.idle.load(); ++i)
        QTest::qSleep(1);
    return mic.idle.load();
}

bool waitRunning(const Microphone& mic)
{
    // Five thousand 1 ms sleeps, about five seconds, bound the wait for the worker to open the
    // device.
    for (int i = 0; i < 5000; ++i) {
        if (mic.snapshot().state == InputState::Running)
            return true;
        QTest::qSleep(1);
    }
    return false;
}

// Pushes one packet and waits until the worker has fully handled it (the
// level is its last effect; each packet here has a distinct level).
bool pushAndSettle(FakeInput& input, const Microphone& mic, float value, std::uint32_t frames, int level)
{
    input.pushConstant(value, frames);
    // The expected level must differ from the previous packet's, or the loop returns at once
    // without waiting for this packet.
    for (int i = 0; i < 5000; ++i) {
        if (mic.snapshot().levelDb == level)
            return true;
        QTest::qSleep(1);
    }
    return false;
}

}  // namespace

class TestMicrophone : public QObject {
    Q_OBJECT

private slots:
    void gateOpensAndCloses()
    {
        FakeInput input;
        Microphone mic(input.factory());
        QVERIFY(mic.start(L"mic-1"));
        QVERIFY(waitRunning(mic));
        // The device name passed to start reaches the fake source unchanged.
        QCOMPARE(input.openedDevice(), std::wstring(L"mic-1"));
        QCOMPARE(mic.snapshot().sampleRate, 48000u);
        QCOMPARE(mic.snapshot().channels, 1u);
        QVERIFY(!mic.start(L"mic-1"));  // a run is active

        // 0.12 gives 20·log10(0.12) ≈ -18.4 dB, truncated to -18. At the default -40 threshold
        // this first loud block still leaves activity None.
        QVERIFY(pushAndSettle(input, mic, 0.12f, kBlock, -18));
        QCOMPARE(mic.snapshot().activity, InputActivity::None);
        // The second loud block opens the gate; 0.2 gives about -13.98 dB, reported as -13, and
        // counts as one transition.
        QVERIFY(pushAndSettle(input, mic, 0.2f, kBlock, -13));
        QCOMPARE(mic.snapshot().activity, InputActivity::Voice);
        QCOMPARE(mic.snapshot().transitions, std::uint64_t(1));

        // 29 quiet blocks keep the voice; the 30th closes the gate.
        QVERIFY(pushAndSettle(input, mic, 0.0011f, 29 * kBlock, -59));
        QCOMPARE(mic.snapshot().activity, InputActivity::Voice);
        // 0.0011 (about -59.2 dB) and 0.002 (about -53.98 dB) both lie below the close level. The
        // quiet run therefore continues across the two packets although their levels differ.
        QVERIFY(pushAndSettle(input, mic, 0.002f, kBlock, -53));
        QCOMPARE(mic.snapshot().activity, InputActivity::Silence);
        const auto s = mic.snapshot();
        // 1 + 1 + 29 + 1 = 32 blocks of 480 frames were counted.
        QCOMPARE(s.frames, std::uint64_t(32 * kBlock));
        QCOMPARE(s.transitions, std::uint64_t(2));
        QCOMPARE(s.state, InputState::Running);

        // Stopping is only a request: the worker reads the flag, releases the source and then sets
        // idle.
        mic.stop.store(true);
        QVERIFY(waitIdle(mic));
        QCOMPARE(mic.snapshot().state, InputState::Stopped);
        QCOMPARE(mic.snapshot().error, 0);
        QCOMPARE(mic.snapshot().levelDb, -100);
        QCOMPARE(input.sourcesAlive(), 0);
        // The closing stamp is fresh for 250 ms and reads as no activity.
        const std::uint64_t now = monotonicMilliseconds();
        QVERIFY(mic.feed.running(now));
        QCOMPARE(mic.feed.read(now), InputActivity::None);
        QVERIFY(!mic.feed.running(now + 251));
    }

    void stalePacketsAreCountedNotFed_data()
    {
        QTest::addColumn<bool>("timestampInvalid");
        QTest::addColumn<uint>("delayMs");
        QTest::addColumn<bool>("stale");
        // A packet up to 250 ms late is still fed to the gate. One 251 ms late, or without a valid
        // timestamp, is only counted as stale.
        QTest::newRow("250 ms late") << false << 250u << false;
        QTest::newRow("251 ms late") << false << 251u << true;
        QTest::newRow("unknown time") << true << 0u << true;
    }
    void stalePacketsAreCountedNotFed()
    {
        QFETCH(bool, timestampInvalid);
        QFETCH(uint, delayMs);
        QFETCH(bool, stale);
        FakeInput input;
        Microphone mic(input.factory());
        mic.start(L"");
        QVERIFY(waitRunning(mic));
        QVERIFY(pushAndSettle(input, mic, 0.5f, 2 * kBlock, -6));
        QCOMPARE(mic.snapshot().activity, InputActivity::Voice);

        FakePacket late;
        late.samples.assign(2 * kBlock, 0.25f);
        late.timestampInvalid = timestampInvalid;
        late.delayMs = delayMs;
        const std::uint64_t before = monotonicMilliseconds();
        input.push(late);
        // Stale packets still add their frames: two blocks of voice plus the two blocks of this
        // packet make four.
        QTRY_COMPARE_WITH_TIMEOUT(mic.snapshot().frames, std::uint64_t(4 * kBlock), quillora::test::kDeadlineMs);
        // 0.25 gives about -12.04 dB, shown as -12. A stale packet instead leaves the level at
        // -100 and drops activity to None.
        QTRY_COMPARE_WITH_TIMEOUT(mic.snapshot().levelDb, stale ? -100 : -12, quillora::test::kDeadlineMs);
        const auto s = mic.snapshot();
        QCOMPARE(s.stalePackets, std::uint64_t(stale ? 1 : 0));
        QCOMPARE(s.state, InputState::Running);
        if (stale) {
            QCOMPARE(s.activity, InputActivity::None);
        } else {
            // Stamped with its capture time: `delayMs` before it was handled.
            const std::uint64_t stamped = mic.feed.word() >> 2;
            // The shift drops the feed word's two low bits; the rest is a millisecond stamp, which
            // must lie between the push time minus the delay and the current time minus the delay.
            QVERIFY(stamped + delayMs >= before);
            QVERIFY(stamped + delayMs <= monotonicMilliseconds());
        }
    }

    void discontinuityResetsTheGate()
    {
        FakeInput input;
        Microphone mic(input.factory());
        mic.start(L"");
        QVERIFY(waitRunning(mic));
        QVERIFY(pushAndSettle(input, mic, 0.5f, kBlock, -6));
        FakePacket gap;
        gap.samples.assign(kBlock, 0.25f);
        gap.discontinuity = true;
        // A discontinuity restarts the gate's counts, so the loud block before it no longer counts
        // toward Voice.
        input.push(gap);
        QTRY_COMPARE_WITH_TIMEOUT(mic.snapshot().levelDb, -12, quillora::test::kDeadlineMs);
        QCOMPARE(mic.snapshot().discontinuities, std::uint64_t(1));
        QCOMPARE(mic.snapshot().activity, InputActivity::None);  // the loud count restarted
        // One more loud block (0.4, about -7.96 dB, shown as -7) opens the gate. So the
        // discontinuous packet itself counted as the first loud block after the restart.
        QVERIFY(pushAndSettle(input, mic, 0.4f, kBlock, -7));
        QCOMPARE(mic.snapshot().activity, InputActivity::Voice);
    }

    void silentPacketWithoutData()
    {
        FakeInput input;
        Microphone mic(input.factory());
        mic.start(L"");
        QVERIFY(waitRunning(mic));
        FakePacket silent;
        silent.frames = kBlock;
        silent.nullData = true;
        silent.silent = true;
        // A null data pointer passes only with the silent flag; its frames are counted and the run
        // goes on.
        input.push(silent);
        QTRY_COMPARE_WITH_TIMEOUT(mic.snapshot().frames, std::uint64_t(kBlock), quillora::test::kDeadlineMs);
        QCOMPARE(mic.snapshot().state, InputState::Running);
    }

    void badPacketsFail_data()
    {
        QTest::addColumn<int>("scenario");
        QTest::newRow("oversize") << 0;
        QTest::newRow("nan") << 1;
        QTest::newRow("16.5") << 2;
        QTest::newRow("no data, not silent") << 3;
        QTest::newRow("oversize and stale") << 4;
    }
    void badPacketsFail()
    {
        QFETCH(int, scenario);
        FakeInput input;
        Microphone mic(input.factory());
        mic.start(L"");
        QVERIFY(waitRunning(mic));
        FakePacket p;
        p.samples.assign(kBlock, 0.1f);
        switch (scenario) {
        case 0:
            // A 48001-frame packet is larger than the worker accepts and ends the run.
            p.samples.assign(48001, 0.1f);
            break;
        case 1:
            p.samples[7] = std::numeric_limits<float>::quiet_NaN();
            break;
        case 2:
            p.samples[7] = 16.5f;
            break;
        case 3:
            p.frames = kBlock;
            p.nullData = true;
            break;
        case 4:
            p.samples.assign(48001, 0.1f);
            // Although 300 ms late, the oversize packet still fails as InvalidSamples, so the
            // sample checks come before the staleness check.
            p.delayMs = 300;
            break;
        }
        input.push(p);
        QVERIFY(waitIdle(mic));
        const auto s = mic.snapshot();
        QCOMPARE(s.state, InputState::Failed);
        // Each bad packet ends the run with InvalidSamples and adds none of its frames, and the
        // level goes back to -100.
        QCOMPARE(s.error, int(Error::InvalidSamples));
        QCOMPARE(s.frames, std::uint64_t(0));
        QCOMPARE(s.levelDb, -100);
        QCOMPARE(input.calls("release"), 1);  // the packet went back to the device first
    }

    void stallFailsAfterThreeSeconds()
    {
        FakeInput input;
        Microphone mic(input.factory());
        mic.start(L"");
        QVERIFY(waitRunning(mic));
        // No packet follows this one, so the worker waits for data until it gives up with Stalled.
        // The test passes only if waitIdle's deadline outlasts that wait.
        input.pushConstant(0.1f, kBlock);
        QVERIFY(waitIdle(mic));
        const auto s = mic.snapshot();
        QCOMPARE(s.state, InputState::Failed);
        QCOMPARE(s.error, int(Error::Stalled));
        // A stall carries no native error code and keeps the frames counted before it.
        QCOMPARE(s.nativeError, 0);
        QCOMPARE(s.frames, std::uint64_t(kBlock));
    }

    void thresholdChangeResetsTheGate()
    {
        FakeInput input;
        Microphone mic(input.factory());
        QCOMPARE(mic.threshold(), -40);
        for (int refused : {-71, -9}) {
            try {
                // A refused threshold throws Failure with Internal and leaves the setting
                // unchanged; the setter works before any run.
                mic.threshold(refused);
                QFAIL("threshold accepted");
            } catch (const Failure& f) {
                QCOMPARE(f.kind, Error::Internal);
            }
        }
        QCOMPARE(mic.threshold(), -40);
        mic.start(L"");
        QVERIFY(waitRunning(mic));
        QVERIFY(pushAndSettle(input, mic, 0.5f, 2 * kBlock, -6));
        QCOMPARE(mic.snapshot().activity, InputActivity::Voice);
        // The new threshold reaches the running worker and resets the gate, so activity drops to
        // None without any new packet.
        mic.threshold(-10);
        QTRY_COMPARE_WITH_TIMEOUT(mic.snapshot().activity, InputActivity::None, quillora::test::kDeadlineMs);
        QVERIFY(pushAndSettle(input, mic, 0.25f, 2 * kBlock, -12));  // below -10: not voice
        QCOMPARE(mic.snapshot().activity, InputActivity::None);
        // At -70 the same two-block rule applies: both 0.2 blocks in this one packet are loud, so
        // the gate opens.
        mic.threshold(-70);
        QVERIFY(pushAndSettle(input, mic, 0.2f, 2 * kBlock, -13));
        QCOMPARE(mic.snapshot().activity, InputActivity::Voice);
    }

    void failures_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<Error>("kind");
        QTest::addColumn<int>("hresult");
        QTest::addColumn<uint>("rate");
        QTest::addColumn<uint>("channels");
        QTest::addColumn<Error>("reported");
        const int inUse = int(0x8889000Au);  // "device in use", kept unchanged for the pages
        // operation names a FakeInput call that should fail with kind and hresult. An empty
        // operation leaves the device working and lets the format columns cause the failure.
        QTest::newRow("device in use") << "open" << Error::DeviceSetup << inUse << 48000u << 1u << Error::DeviceSetup;
        QTest::newRow("start fails") << "start" << Error::DeviceCall << -5 << 48000u << 1u << Error::DeviceCall;
        QTest::newRow("next fails") << "next" << Error::DeviceCall << -32 << 48000u << 1u << Error::DeviceCall;
        QTest::newRow("wait fails") << "wait" << Error::DeviceCall << -4 << 48000u << 1u << Error::DeviceCall;
        QTest::newRow("rate 7999") << QString() << Error::None << 0 << 7999u << 1u << Error::UnsupportedFormat;
        QTest::newRow("rate 192001") << QString() << Error::None << 0 << 192001u << 2u << Error::UnsupportedFormat;
        QTest::newRow("4 channels") << QString() << Error::None << 0 << 48000u << 4u << Error::UnsupportedFormat;
        QTest::newRow("cancel while opening") << "open" << Error::Cancelled << 0 << 48000u << 1u << Error::None;
    }
    void failures()
    {
        QFETCH(QString, operation);
        QFETCH(Error, kind);
        QFETCH(int, hresult);
        QFETCH(uint, rate);
        QFETCH(uint, channels);
        QFETCH(Error, reported);
        FakeInput input({{rate, channels}, std::chrono::milliseconds(5)});
        if (!operation.isEmpty())
            input.failOn(operation.toLatin1().constData(), kind, hresult);
        Microphone mic(input.factory());
        // start() returns true because the failures happen afterwards on the worker; the test
        // waits for idle to observe them.
        QVERIFY(mic.start(L"dev"));
        QVERIFY(waitIdle(mic));
        const auto s = mic.snapshot();
        // A cancellation while opening ends as Stopped with no error; every other row ends as
        // Failed.
        QCOMPARE(s.state, reported == Error::None ? InputState::Stopped : InputState::Failed);
        QCOMPARE(s.error, int(reported));
        // The native code is kept only when the reported kind is the one the device raised; format
        // failures report 0.
        QCOMPARE(s.nativeError, reported == kind ? hresult : 0);
        QCOMPARE(s.levelDb, -100);
        QCOMPARE(input.sourcesAlive(), 0);
        // However the run ends, the feed is stamped fresh and reads as None.
        QVERIFY(mic.feed.running(monotonicMilliseconds()));
        QCOMPARE(mic.feed.read(monotonicMilliseconds()), InputActivity::None);
    }

    void factoryProblemsAreInternal_data()
    {
        QTest::addColumn<int>("scenario");
        QTest::newRow("empty factory") << 0;
        QTest::newRow("null source") << 1;
        QTest::newRow("factory throws") << 2;
    }
    void factoryProblemsAreInternal()
    {
        QFETCH(int, scenario);
        // A default-constructed SourceFactory is empty. An empty factory, a factory returning a
        // null source and a throwing factory all end as Internal failures.
        quillora::audio::SourceFactory factory;
        if (scenario == 1)
            factory = [] { return std::unique_ptr<quillora::audio::InputSource>(); };
        if (scenario == 2)
            factory = []() -> std::unique_ptr<quillora::audio::InputSource> { throw std::runtime_error("no"); };
        Microphone mic(factory);
        mic.start(L"");
        QVERIFY(waitIdle(mic));
        QCOMPARE(mic.snapshot().state, InputState::Failed);
        QCOMPARE(mic.snapshot().error, int(Error::Internal));
    }

    void restartClearsThePreviousRun()
    {
        // The packet is queued before the start: the first read takes it, the
        // second fails, and only lasting state is checked after the stop.
        FakeInput input;
        input.failOn("next", Error::DeviceCall, -19, 2);
        input.pushConstant(0.5f, kBlock);
        Microphone mic(input.factory());
        mic.start(L"");
        QVERIFY(waitIdle(mic));
        QCOMPARE(mic.snapshot().error, int(Error::DeviceCall));
        QCOMPARE(mic.snapshot().frames, std::uint64_t(kBlock));
        // A new start is accepted once the previous run is idle, and its snapshot begins with no
        // error and no frames.
        QVERIFY(mic.start(L""));
        QVERIFY(waitRunning(mic));
        const auto s = mic.snapshot();
        QCOMPARE(s.error, 0);
        QCOMPARE(s.nativeError, 0);
        QCOMPARE(s.frames, std::uint64_t(0));
    }

    // Once capturing, the worker allocates nothing per packet.
    void captureDoesNotAllocate()
    {
        FakeInput input({{48000, 2}, std::chrono::milliseconds(1)});
        std::atomic<std::uint64_t> first{0};
        std::atomic<std::uint64_t> latest{0};
        std::atomic<int> packets{0};
        // The hook runs on each device call. At every release it records the allocation count of
        // the thread releasing the packet.
        input.onCall([&](const char* op) {
            if (std::string_view(op) != "release")
                return;
            const std::uint64_t now = quillora::testing::allocationsOnThisThread();
            if (packets.fetch_add(1) == 0)
                first.store(now);
            latest.store(now);
        });
        Microphone mic(input.factory());
        mic.start(L"");
        QVERIFY(waitRunning(mic));
        // Packets switch between loud and silent every 20 and include discontinuities and 400 ms
        // late packets, and the threshold changes midway. The gate, the stale path and the
        // threshold reset all run under the allocation check.
        for (int i = 0; i < 200; ++i) {
            FakePacket p;
            p.samples.assign(2 * 441, i % 40 < 20 ? 0.3f : 0.0f);
            p.discontinuity = i % 50 == 7;
            p.delayMs = i % 30 == 3 ? 400 : 5;
            input.push(std::move(p));
            if (i == 100)
                mic.threshold(-30);
        }
        QVERIFY(input.waitUntilDrained());
        // Each of the 200 packets holds 441 stereo frames, and stale packets are counted too,
        // giving 88200 frames.
        QTRY_COMPARE_WITH_TIMEOUT(mic.snapshot().frames, std::uint64_t(200 * 441), quillora::test::kDeadlineMs);
        QCOMPARE(packets.load(), 200);
        // Equal counts at the first and last release mean that thread allocated nothing between
        // them.
        QCOMPARE(latest.load(), first.load());
        QVERIFY(mic.snapshot().transitions > 2);
    }

    void destructorStopsTheWorker()
    {
        FakeInput input;
        {
            Microphone mic(input.factory());
            mic.start(L"");
            QVERIFY(waitRunning(mic));
        }
        // The closing brace destroyed the running Microphone, and its destructor had to stop the
        // worker so the source was released.
        QCOMPARE(input.sourcesAlive(), 0);
    }
};

QTEST_GUILESS_MAIN(TestMicrophone)
#include "tst_microphone.moc"
