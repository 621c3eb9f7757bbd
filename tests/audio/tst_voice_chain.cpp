// The live voice chain over in-memory devices: format handling, the prefill
// gate, the parameter queue, muting, packet checks, failures, the ring's
// drops, denormal flushing and no allocation on the audio path.
#include "audio/activity_feed.h"
#include "audio/voice_chain.h"

#include "audio/wasapi.h"

#include "support/alsa_fixture.h"
#include "support/deadline.h"
#include "support/fake_audio_devices.h"
#include "support/heap_counter.h"
#include "support/recording_sink.h"

#include <QTest>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

using namespace quillora::audio;
using quillora::audio::fake::FakeInput;
using quillora::audio::fake::FakeOutput;
using quillora::audio::fake::FakePacket;
using quillora::test::paced;
using quillora::test::Written;

namespace {

// Builds fake device options with no sleep in waits, so runs go as fast as the worker loops. With
// framesPerWait 0 the device takes nothing, which fullRingCountsDrops relies on; with capacity 960
// it accepts 960 frames there.
FakeOutput::Options outputOptions(std::uint32_t capacity, std::uint32_t framesPerWait = 480)
{
    FakeOutput::Options options;
    options.capacity = capacity;
    options.framesPerWait = framesPerWait;
    options.waitSleep = std::chrono::microseconds(0);
    return options;
}

// The 2 ms wait timeout makes the worker return from empty input waits often, so parked-wait and
// pass-counting tests see many waits.
FakeInput::Options inputOptions(std::uint32_t rate, std::uint32_t channels)
{
    FakeInput::Options options;
    options.format = {rate, channels};
    options.waitTimeout = std::chrono::milliseconds(2);
    return options;
}

// Polls every 1 ms until done() is true. It returns false if `ms` elapses first, so callers can
// wrap it in QVERIFY.
bool waitFor(const std::function<bool()>& done, int ms = 30000)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool waitIdle(const VoiceChain& chain, int ms = quillora::test::kDeadlineMs)
{
    // The chain sets idle once its worker has ended.
    return waitFor([&] { return chain.idle.load(); }, ms);
}

bool waitRunning(const VoiceChain& chain)
{
    // Compares the snapshot state against the Running value of InputState.
    return waitFor([&] { return chain.snapshot().state == int(InputState::Running); });
}

// Interleaved packet whose samples count up from `first` in steps of 1e-4.
FakePacket ramp(std::uint32_t frames, std::uint32_t channels, float first)
{
    FakePacket packet;
    // The size is computed in size_t before multiplying. Sample c of frame f sits at f * channels
    // + c.
    packet.samples.resize(std::size_t(frames) * channels);
    for (std::size_t i = 0; i < packet.samples.size(); ++i)
        packet.samples[i] = first + 1e-4f * float(i);
    return packet;
}

// Puts the same number in gain and transposeCents, so each published record is distinguishable.
// Tests compare appliedVoice with withGain(k).voice to tell which record the worker applied.
VoiceChainParams withGain(std::int32_t gain)
{
    VoiceChainParams params;
    params.voice.gain = gain;
    params.pitch.transposeCents = gain;
    return params;
}

// Parks the worker inside its input wait while `hold` is set.
struct Parking {
    std::atomic<bool> hold{false};
    std::atomic<bool> parked{false};

    // Hooks every input call but acts only on "wait". While hold is set it spins there and raises
    // parked, so the test knows the worker is inside the wait. It lowers parked when released.
    void install(FakeInput& input)
    {
        input.onCall([this](const char* op) {
            if (std::strcmp(op, "wait") != 0)
                return;
            while (hold.load()) {
                parked.store(true);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            parked.store(false);
        });
    }
};

// Fake devices and a chain over them; `written` keeps what reached the device.
struct Rig {
    // Members initialise in declaration order: in, out, written, then chain. So the fakes and the
    // written buffer exist before the chain's factories take them. Destruction runs in reverse, so
    // the chain and its run end before the fakes go.
    Rig(std::uint32_t rate, std::uint32_t channels, FakeOutput::Options output)
        : in(inputOptions(rate, channels))
        , out(output)
        , chain(in.factory(), paced(out, written))
    {
    }
    // Stops the run and waits until the worker has ended.
    bool finish()
    {
        chain.stop.store(true);
        return waitIdle(chain);
    }
    // Frames released to the device when it was started; -1 until then.
    std::shared_ptr<std::atomic<std::int64_t>> watchStart()
    {
        auto frames = std::make_shared<std::atomic<std::int64_t>>(-1);
        // Stores the output's released frame count at the moment Start is called. The prefill
        // tests compare it to the amount of voice written before starting.
        out.onCall([this, frames](const char* op) {
            if (std::strcmp(op, "Start") == 0)
                frames->store(std::int64_t(out.releasedFrames()));
        });
        return frames;
    }

    FakeInput in;
    FakeOutput out;
    std::shared_ptr<Written> written = std::make_shared<Written>();
    VoiceChain chain;
};

// Each value selects one failure set up in failuresEndTheRun.
enum class Scenario {
    Oversize,
    NotANumber,
    InfiniteRight,
    NoInput,
    SinkOpenFails,
    InputOpenFails,
    RateTooLow,
    ThreeChannels,
    NoSinkFactory,
    NoInputFactory,
    WriteFails,
    InputCancelled,
};

}  // namespace

// Registers Scenario so QTest can use it as a data column type.
Q_DECLARE_METATYPE(Scenario)

class TestVoiceChain : public QObject {
    Q_OBJECT

    quillora::test::AlsaFixture m_alsa;
    // Name of the ALSA output registered in initTestCase, read back after the run.
    QString m_alsaOutput;
    // The samples the fixture's ALSA microphone plays.
    std::vector<float> m_alsaVoice;

private slots:
    // The sample value is (i % 2000 - 1000) / 1024, ranging from -1000/1024 at i = 0 to 999/1024
    // at i = 1999. A power-of-two denominator lets exact float comparisons work after a round
    // trip. Both devices must be registered and installed before any test uses them.
    void initTestCase()
    {
        // Distinct, exactly representable samples: 2 s of 44.1 kHz mono.
        m_alsaVoice.resize(2 * 44100);
        for (std::size_t i = 0; i < m_alsaVoice.size(); ++i)
            m_alsaVoice[i] = float(std::int32_t(i % 2000) - 1000) / 1024.0f;
        QVERIFY(m_alsa.isValid());
        m_alsa.addInput(QStringLiteral("quillora_voice_mic"), QStringLiteral("Voice microphone"), m_alsaVoice, 44100, 1);
        m_alsaOutput = m_alsa.addOutput(QStringLiteral("quillora_voice_out"), QStringLiteral("Voice speakers"));
        QVERIFY(m_alsa.install());
    }

    // The default devices (ALSA, over files): the mono voice reaches the
    // output in order on both channels at the capture rate.
    void runsOverAlsaDevices()
    {
        // Uses the real WASAPI factories, which reach the ALSA devices set up by the fixture.
        VoiceChain chain(makeWasapiInput, makeWasapiSink);
        QVERIFY(chain.start(L"quillora_voice_mic", L"quillora_voice_out"));
        // Waits for half a second of captured frames, or for the chain to end on its own.
        QVERIFY(waitFor([&] { return chain.snapshot().frames >= 44100 / 2 || chain.idle.load(); }));
        chain.stop.store(true);
        QVERIFY(waitIdle(chain));
        const VoiceChainSnapshot s = chain.snapshot();
        QCOMPARE(s.state, int(InputState::Stopped));
        QCOMPARE(s.error, 0);
        QCOMPARE(s.sampleRate, 44100u);
        QCOMPARE(s.channels, 1u);
        QCOMPARE(s.stalePackets, std::uint64_t(0));
        QCOMPARE(s.dropped, std::uint64_t(0));

        const std::vector<float> out = quillora::test::AlsaFixture::readSamples(m_alsaOutput);
        const std::size_t frames = out.size() / 2;
        // At least 44100 / 25 = 1764 frames must reach the output file.
        QVERIFY2(frames >= 44100 / 25, qPrintable(QString::number(frames)));
        // The output can never hold more frames than were captured.
        QVERIFY(frames <= s.frames);
        // The unpaced devices can run past the prepared voice, which the
        // input then repeats: compare what was prepared.
        const std::size_t compared = std::min(frames, m_alsaVoice.size());
        for (std::size_t i = 0; i < compared; ++i) {
            // The mono voice must appear unchanged on both the left and the right channel.
            if (out[2 * i] != m_alsaVoice[i] || out[2 * i + 1] != m_alsaVoice[i])
                QFAIL(qPrintable(QStringLiteral("frame %1 differs").arg(i)));
        }
    }

    void captureBecomesStereoAtTheCaptureRate_data()
    {
        QTest::addColumn<quint32>("rate");
        QTest::addColumn<quint32>("channels");
        QTest::newRow("mono 44100") << 44100u << 1u;
        QTest::newRow("stereo 48000") << 48000u << 2u;
    }
    // Default settings pass the voice through unchanged and undelayed.
    void captureBecomesStereoAtTheCaptureRate()
    {
        QFETCH(quint32, rate);
        QFETCH(quint32, channels);
        // The device buffer holds rate / 10 frames, i.e. 100 ms.
        Rig rig(rate, channels, outputOptions(rate / 10));
        // One packet is 10 ms: 441 frames at 44.1 kHz, 480 at 48 kHz.
        const std::uint32_t packet = rate / 100;
        for (std::uint32_t i = 0; i < 10; ++i)
            rig.in.push(ramp(packet, channels, -0.4f + 0.07f * float(i)));

        QVERIFY(rig.chain.start(L"mic-1", L"speakers-2"));
        // A second start while a run is active is refused.
        QVERIFY(!rig.chain.start(L"mic-1", L"speakers-2"));
        QVERIFY(waitFor([&] { return rig.written->frames() >= 10 * packet; }));
        QVERIFY(waitRunning(rig.chain));
        QCOMPARE(rig.in.openedDevice(), std::wstring(L"mic-1"));
        QCOMPARE(rig.out.openedDevice(), std::wstring(L"speakers-2"));
        QCOMPARE(rig.out.openedRate(), rate);

        const std::vector<float> played = rig.written->copy();
        // Ten packets × packet frames × 2 output channels.
        QCOMPARE(played.size(), std::size_t(20 * packet));
        for (std::uint32_t i = 0; i < 10; ++i) {
            const FakePacket expected = ramp(packet, channels, -0.4f + 0.07f * float(i));
            for (std::uint32_t f = 0; f < packet; ++f) {
                const std::size_t at = 2 * (std::size_t(i) * packet + f);
                // Left takes the first capture channel and right the last. For mono both take the
                // same sample.
                QCOMPARE(played[at], expected.samples[f * channels]);
                QCOMPARE(played[at + 1], expected.samples[f * channels + channels - 1]);
            }
        }

        QVERIFY(rig.finish());
        const VoiceChainSnapshot s = rig.chain.snapshot();
        QCOMPARE(s.state, int(InputState::Stopped));
        QCOMPARE(s.error, 0);
        QCOMPARE(s.sampleRate, rate);
        QCOMPARE(s.channels, channels);
        QCOMPARE(s.frames, std::uint64_t(10 * packet));
        QCOMPARE(s.dropped, std::uint64_t(0));
        // After the run ends, the level reads the -100 floor.
        QCOMPARE(s.levelDb, -100);
        QCOMPARE(rig.out.sinksAlive(), 0);
        QCOMPARE(rig.in.sourcesAlive(), 0);
    }

    void levelIsMeasuredOnTheProcessedVoice_data()
    {
        QTest::addColumn<bool>("effects");
        QTest::addColumn<int>("level");
        QTest::addColumn<float>("heard");
        // The 0.05 input heard at 0.5 is ten times louder, i.e. +20 dB, and measures about -6 dB.
        // Without effects it stays at 0.05, about -26 dB, showing the level follows the processed
        // signal.
        QTest::newRow("effects on, +20 dB") << true << -6 << 0.5f;
        QTest::newRow("effects off") << false << -26 << 0.05f;
    }
    void levelIsMeasuredOnTheProcessedVoice()
    {
        QFETCH(bool, effects);
        QFETCH(int, level);
        QFETCH(float, heard);
        Rig rig(48000, 1, outputOptions(4800));
        VoiceChainParams loud;
        loud.voice.gain = 100;
        // Published before start, so these settings are staged and taken up when the run begins.
        rig.chain.publish(loud);
        rig.chain.effectsOn.store(effects);
        QVERIFY(rig.chain.start(L"", L""));
        for (int i = 0; i < 20; ++i)
            rig.in.pushConstant(0.05f, 480);
        // 20 packets × 480 frames = 9600 frames.
        QVERIFY(waitFor([&] { return rig.written->frames() >= 9600; }));
        QCOMPARE(rig.chain.snapshot().levelDb, level);
        const std::vector<float> played = rig.written->copy();
        // The last two samples are the right and left channels of the final frame.
        QVERIFY(std::abs(played[played.size() - 1] - heard) < 1e-5f);
        QVERIFY(std::abs(played[played.size() - 2] - heard) < 1e-5f);
        QVERIFY(rig.finish());
        QCOMPARE(rig.chain.snapshot().levelDb, -100);
    }

    // The sink is neither filled nor started until 40 ms of voice are in the
    // ring; it then starts with the prefill already written.
    void prefillHoldsTheSink()
    {
        Rig rig(48000, 1, outputOptions(4800));
        const auto writtenAtStart = rig.watchStart();
        const auto began = std::chrono::steady_clock::now();
        QVERIFY(rig.chain.start(L"", L""));
        QVERIFY(waitRunning(rig.chain));
        // Three 480-frame packets make 1440 frames, which is 30 ms at 48 kHz and short of the 40
        // ms (1920 frames) prefill.
        for (int i = 0; i < 3; ++i)
            rig.in.pushConstant(0.1f, 480);
        QVERIFY(rig.in.waitUntilDrained());
        const int waits = rig.in.calls("wait");
        // Three further waits after the input drains give the worker time to act on the 1440
        // frames. Reaching Start or GetBuffer here would mean the gate opened early.
        QVERIFY(waitFor([&] { return rig.in.calls("wait") >= waits + 3; }));
        // The gate opens anyway after 500 ms, so a slow machine cannot show the held state.
        if (std::chrono::steady_clock::now() - began > std::chrono::milliseconds(450))
            QSKIP("too slow to see the gate before its 500 ms cap");
        QCOMPARE(rig.chain.snapshot().frames, std::uint64_t(1440));
        QCOMPARE(rig.out.calls("Start"), 0);
        QCOMPARE(rig.out.calls("GetBuffer"), 0);

        // The fourth packet brings the ring to 1920 frames, exactly the prefill, so Start sees
        // 1920 frames released.
        rig.in.pushConstant(0.1f, 480);
        QVERIFY(waitFor([&] { return writtenAtStart->load() >= 0; }));
        QCOMPARE(writtenAtStart->load(), std::int64_t(1920));
        QVERIFY(rig.finish());
        QCOMPARE(rig.out.calls("Start"), 1);
    }

    // A trickle shorter than the prefill still starts the output after 500 ms.
    void prefillWaitIsCapped()
    {
        Rig rig(48000, 1, outputOptions(4800));
        const auto writtenAtStart = rig.watchStart();
        QVERIFY(rig.chain.start(L"", L""));
        // Only 100 frames ever arrive, so the cap starts the sink with those 100.
        rig.in.pushConstant(0.1f, 100);
        QVERIFY(waitFor([&] { return writtenAtStart->load() >= 0; }));
        QCOMPARE(writtenAtStart->load(), std::int64_t(100));
        QVERIFY(rig.finish());
    }

    // Without a run nothing drains: 32 records queue, the rest wait in
    // `staged`; a run starts with the newest.
    void runStartsWithTheNewestSettings()
    {
        Rig rig(48000, 1, outputOptions(960));
        for (int k = 1; k <= 40; ++k)
            QCOMPARE(rig.chain.publish(withGain(k)), k <= 32);
        QCOMPARE(rig.chain.queued(), 32u);
        QVERIFY(rig.chain.pending());
        QCOMPARE(rig.chain.staged().voice.gain, 40);
        // retryPublish fails while nothing drains the full queue.
        QVERIFY(!rig.chain.retryPublish());

        QVERIFY(rig.chain.start(L"", L""));
        QCOMPARE(rig.chain.queued(), 0u);
        QVERIFY(!rig.chain.pending());
        QVERIFY(waitRunning(rig.chain));
        // The run begins with staged record 40 without reading any queued record.
        QCOMPARE(rig.chain.appliedVoice(), withGain(40).voice);
        QCOMPARE(rig.chain.recordsRead(), std::uint64_t(0));
        QVERIFY(rig.finish());
    }

    // 40 records while the worker drains none: 32 queued plus the newest
    // pending; the drain applies only the newest queued record at once.
    void fullQueueKeepsTheNewestPending()
    {
        Rig rig(48000, 1, outputOptions(960));
        Parking parking;
        // Keeps the worker parked inside its input wait, so it drains no records while the test
        // publishes.
        parking.install(rig.in);
        QVERIFY(rig.chain.start(L"", L""));
        QVERIFY(waitRunning(rig.chain));
        parking.hold.store(true);
        QVERIFY(waitFor([&] { return parking.parked.load(); }));
        // Counts batches applied before publishing, so the checks can count the drains that
        // follow.
        const std::uint64_t batches = rig.chain.batchesApplied();

        int queued = 0;
        for (int k = 1; k <= 40; ++k)
            queued += rig.chain.publish(withGain(k)) ? 1 : 0;
        QCOMPARE(queued, 32);
        QCOMPARE(rig.chain.queued(), 32u);
        QVERIFY(rig.chain.pending());
        QCOMPARE(rig.chain.staged().voice.gain, 40);
        QCOMPARE(rig.chain.recordsRead(), std::uint64_t(0));

        parking.hold.store(false);
        // One batch reads all 32 queued records but applies only the newest of them, gain 32.
        QVERIFY(waitFor([&] { return rig.chain.recordsRead() == 32; }));
        QCOMPARE(rig.chain.batchesApplied(), batches + 1);
        QCOMPARE(rig.chain.appliedVoice(), withGain(32).voice);
        QCOMPARE(rig.chain.queued(), 0u);

        // With room freed, the retry moves staged record 40 into the queue and clears pending. The
        // next batch reads it, making 33 records and a second batch.
        QVERIFY(rig.chain.retryPublish());
        QVERIFY(!rig.chain.pending());
        QVERIFY(waitFor([&] { return rig.chain.recordsRead() == 33; }));
        QCOMPARE(rig.chain.appliedVoice(), withGain(40).voice);
        QCOMPARE(rig.chain.batchesApplied(), batches + 2);
        QVERIFY(rig.finish());
    }

    // Muted output plays silence but consumes the ring: unmuting does not
    // replay what was said meanwhile.
    void mutedOutputDoesNotReplay()
    {
        Rig rig(48000, 1, outputOptions(4800));
        rig.chain.outputMuted.store(true);
        QVERIFY(rig.chain.start(L"", L""));
        for (int i = 0; i < 10; ++i)
            rig.in.pushConstant(0.25f, 480);
        QVERIFY(waitFor([&] { return rig.written->frames() >= 4800; }));
        QCOMPARE(rig.chain.snapshot().levelDb, -12);  // measured though muted

        rig.chain.outputMuted.store(false);
        for (int i = 0; i < 10; ++i)
            rig.in.pushConstant(0.5f, 480);
        QVERIFY(waitFor([&] { return rig.written->frames() >= 9600; }));
        QVERIFY(rig.finish());

        const std::vector<float> played = rig.written->copy();
        // Exactly 9600 frames were played: the muted half as silence and the unmuted half once,
        // with nothing replayed.
        QCOMPARE(played.size(), std::size_t(2 * 9600));
        for (std::size_t i = 0; i < played.size(); ++i)
            QCOMPARE(played[i], i < 2 * 4800 ? 0.0f : 0.5f);
        QCOMPARE(rig.chain.snapshot().frames, std::uint64_t(9600));
        QCOMPARE(rig.chain.snapshot().dropped, std::uint64_t(0));
    }

    void staleAndDiscontinuousPackets()
    {
        Rig rig(48000, 1, outputOptions(4800));
        // Builds a 480-frame mono packet with a constant value and the given timestamp, delay and
        // gap flags.
        auto packet = [](float value, bool invalidTime, std::uint32_t delayMs, bool gap) {
            FakePacket p;
            p.samples.assign(480, value);
            p.timestampInvalid = invalidTime;
            p.delayMs = delayMs;
            p.discontinuity = gap;
            return p;
        };
        rig.in.push(packet(0.1f, false, 0, false));
        rig.in.push(packet(0.2f, true, 0, false));     // stale: unknown time
        // 251 ms is stale while 250 ms is kept, so a packet exactly at 250 ms still plays.
        rig.in.push(packet(0.3f, false, 251, false));  // stale: too old
        rig.in.push(packet(0.4f, false, 250, false));
        rig.in.push(packet(0.5f, false, 0, true));     // a gap before it, kept
        FakePacket silent;
        silent.frames = 480;
        silent.nullData = true;
        silent.silent = true;
        // A packet with null data and the silent flag still supplies 480 frames, played as zeros.
        rig.in.push(silent);
        QVERIFY(rig.chain.start(L"", L""));
        QVERIFY(waitFor([&] { return rig.written->frames() >= 4 * 480; }));
        QVERIFY(rig.finish());

        const VoiceChainSnapshot s = rig.chain.snapshot();
        QCOMPARE(s.stalePackets, std::uint64_t(2));
        QCOMPARE(s.discontinuities, std::uint64_t(1));
        // The two stale packets are neither counted nor played, leaving four packets of 480
        // frames.
        QCOMPARE(s.frames, std::uint64_t(4 * 480));
        const std::vector<float> played = rig.written->copy();
        QCOMPARE(played.size(), std::size_t(2 * 4 * 480));
        const float heard[] = {0.1f, 0.4f, 0.5f, 0.0f};
        for (std::size_t i = 0; i < played.size(); ++i)
            QCOMPARE(played[i], heard[i / 960]);
    }

    // A device that takes nothing: the ring keeps the newest second and
    // counts what it had to drop.
    void fullRingCountsDrops()
    {
        // 8000 Hz makes the ring's one second 8000 frames. A device of 960 frames that takes
        // nothing per wait can accept only its first 960.
        Rig rig(8000, 1, outputOptions(960, 0));
        for (int i = 0; i < 20; ++i)
            rig.in.pushConstant(0.1f, 1000);
        QVERIFY(rig.chain.start(L"", L""));
        // frames counts every captured frame, including those the ring later drops: 20 × 1000.
        QVERIFY(waitFor([&] { return rig.chain.snapshot().frames == 20000; }));
        QVERIFY(rig.out.waitForCalls("Start", 1));
        QVERIFY(rig.finish());
        // All twenty packets arrive in the first pass: the 1 s ring keeps
        // 8000 frames, then 960 go to the device.
        QCOMPARE(rig.chain.snapshot().dropped, std::uint64_t(12000));
        QCOMPARE(rig.out.releasedFrames(), std::uint64_t(960));
        QCOMPARE(rig.chain.snapshot().state, int(InputState::Stopped));
    }

    void failuresEndTheRun_data()
    {
        QTest::addColumn<Scenario>("scenario");
        QTest::addColumn<int>("state");
        QTest::addColumn<int>("error");
        QTest::addColumn<int>("nativeError");
        const int failed = int(InputState::Failed);
        // The second packet holds rate + 1 frames, one past a full second.
        QTest::newRow("packet over one second") << Scenario::Oversize << failed << 5 << 0;
        QTest::newRow("NaN sample") << Scenario::NotANumber << failed << 5 << 0;
        QTest::newRow("infinite right sample") << Scenario::InfiniteRight << failed << 5 << 0;
        // No packet is pushed, so the run ends after three seconds without input.
        QTest::newRow("3 s without input") << Scenario::NoInput << failed << 9 << 0;
        // Native errors here are the codes the fakes are told to report, passed through unchanged.
        QTest::newRow("sink open fails") << Scenario::SinkOpenFails << failed << 7 << -2147024891;
        QTest::newRow("input open fails") << Scenario::InputOpenFails << failed << 7 << -19;
        QTest::newRow("capture at 4000 Hz") << Scenario::RateTooLow << failed << 3 << 0;
        QTest::newRow("three capture channels") << Scenario::ThreeChannels << failed << 3 << 0;
        QTest::newRow("no sink factory") << Scenario::NoSinkFactory << failed << 10 << 0;
        QTest::newRow("no input factory") << Scenario::NoInputFactory << failed << 10 << 0;
        QTest::newRow("device write fails") << Scenario::WriteFails << failed << 8 << -5;
        // A cancelled open ends the run as stopped with error 0 rather than failed.
        QTest::newRow("input cancelled") << Scenario::InputCancelled << int(InputState::Stopped) << 0 << 0;
    }
    void failuresEndTheRun()
    {
        QFETCH(Scenario, scenario);
        QFETCH(int, state);
        QFETCH(int, error);
        QFETCH(int, nativeError);
        std::uint32_t rate = 48000;
        // InfiniteRight captures stereo so that index 11, an odd index, is a right-channel sample.
        std::uint32_t channels = scenario == Scenario::InfiniteRight ? 2 : 1;
        if (scenario == Scenario::RateTooLow)
            rate = 4000;
        if (scenario == Scenario::ThreeChannels)
            channels = 3;
        FakeInput in(inputOptions(rate, channels));
        FakeOutput out(outputOptions(960));
        FakePacket bad;
        switch (scenario) {
        case Scenario::Oversize:
            in.pushConstant(0.1f, 480);
            in.pushConstant(0.1f, rate + 1);
            break;
        case Scenario::NotANumber:
            bad.samples.assign(480, 0.1f);
            bad.samples[100] = std::numeric_limits<float>::quiet_NaN();
            in.push(bad);
            break;
        case Scenario::InfiniteRight:
            bad.samples.assign(960, 0.1f);
            bad.samples[11] = std::numeric_limits<float>::infinity();
            in.push(bad);
            break;
        case Scenario::SinkOpenFails:
            out.failOn("Initialize", Error::DeviceSetup, -2147024891);
            break;
        case Scenario::InputOpenFails:
            in.failOn("open", Error::DeviceSetup, -19);
            break;
        case Scenario::WriteFails:
            // GetBuffer fails, and five packets give the chain enough voice to pass the prefill
            // and try writing.
            out.failOn("GetBuffer", Error::DeviceCall, -5);
            for (int i = 0; i < 5; ++i)
                in.pushConstant(0.1f, 480);
            break;
        case Scenario::InputCancelled:
            in.failOn("open", Error::Cancelled);
            break;
        default:
            break;
        }
        // An empty std::function stands for a missing factory.
        SourceFactory source = scenario == Scenario::NoInputFactory ? SourceFactory{} : in.factory();
        SinkFactory sink = scenario == Scenario::NoSinkFactory ? SinkFactory{} : paced(out);
        VoiceChain chain(source, sink);
        QVERIFY(chain.start(L"", L""));
        // The 10 s deadline leaves room for the three-second no-input failure.
        QVERIFY(waitIdle(chain, 10000));
        const VoiceChainSnapshot s = chain.snapshot();
        QCOMPARE(s.state, state);
        QCOMPARE(s.error, error);
        QCOMPARE(s.nativeError, nativeError);
        QCOMPARE(s.levelDb, -100);
        // Every sink and source the run created must be destroyed after it ends.
        QCOMPARE(out.sinksAlive(), 0);
        QCOMPARE(in.sourcesAlive(), 0);
        if (scenario == Scenario::Oversize || scenario == Scenario::NotANumber)
            QCOMPARE(in.releasedFrames(), scenario == Scenario::Oversize ? std::uint64_t(rate + 481) : 480u);

        // The chain can run again after a failure.
        if (scenario != Scenario::NoInputFactory && scenario != Scenario::NoSinkFactory) {
            // The missing-factory scenarios are skipped in this restart check.
            QVERIFY(chain.start(L"", L""));
            chain.stop.store(true);
            QVERIFY(waitIdle(chain));
        }
    }

    // A stop raised while the devices open ends the run stopped, not failed.
    void stopWhileOpeningCancels()
    {
        Rig rig(48000, 1, outputOptions(960));
        // Raising stop from the output's GetService call places it inside device setup, before the
        // input is started.
        rig.out.onCall([&](const char* op) {
            if (std::strcmp(op, "GetService") == 0)
                rig.chain.stop.store(true);
        });
        QVERIFY(rig.chain.start(L"", L""));
        QVERIFY(waitIdle(rig.chain));
        QCOMPARE(rig.chain.snapshot().state, int(InputState::Stopped));
        QCOMPARE(rig.chain.snapshot().error, 0);
        QCOMPARE(rig.in.calls("start"), 0);
    }

    void destructorStopsARun()
    {
        FakeInput in(inputOptions(48000, 1));
        FakeOutput out(outputOptions(960));
        {
            // The chain leaves scope while Running, so its destructor must end the run and release
            // both devices.
            VoiceChain chain(in.factory(), paced(out));
            QVERIFY(chain.start(L"", L""));
            QVERIFY(waitRunning(chain));
        }
        QCOMPARE(out.sinksAlive(), 0);
        QCOMPARE(in.sourcesAlive(), 0);
    }

#if defined(__SSE__) || defined(__x86_64__)
    void workerFlushesDenormals()
    {
        Rig rig(48000, 1, outputOptions(960));
        std::atomic<unsigned> mode{0};
        // Records the worker thread's MXCSR flush-to-zero and denormals-are-zero bits when the
        // input starts.
        rig.in.onCall([&](const char* op) {
            if (std::strcmp(op, "start") == 0)
                mode.store(_mm_getcsr() & 0x8040u);
        });
        QVERIFY(rig.chain.start(L"", L""));
        QVERIFY(waitRunning(rig.chain));
        QVERIFY(rig.finish());
        QCOMPARE(mode.load(), 0x8040u);
    }
#endif

    // Real-time rule: once the input has started, the worker allocates
    // nothing, whatever the page changes meanwhile.
    void audioPathDoesNotAllocate()
    {
        FakeOutput::Options options = outputOptions(4800);
        // The fakes keep no played samples during this run, so the measurement covers only what
        // the chain itself does.
        options.record = false;
        Rig rig(48000, 1, options);
        rig.written->keep = false;
        std::atomic<std::uint64_t> atStart{0};
        std::atomic<std::uint64_t> latest{0};
        std::atomic<int> passes{0};
        // Reads the heap allocation count at input start and at every later wait. The final check
        // needs the latest reading to equal the one at start.
        rig.in.onCall([&](const char* op) {
            const std::uint64_t now = quillora::test::heap::allocations();
            if (std::strcmp(op, "start") == 0)
                atStart.store(now);
            if (std::strcmp(op, "wait") == 0) {
                latest.store(now);
                passes.fetch_add(1);
            }
        });
        QVERIFY(rig.chain.start(L"", L""));
        QVERIFY(waitRunning(rig.chain));

        VoiceChainParams all;
        all.voice = VoiceParams{60, 40, 50, 30, 25, 20};
        all.pitch.enabled = true;
        all.pitch.strength = 100;
        VoiceChainParams shifted = all;
        shifted.pitch.transposeCents = 700;
        shifted.pitch.formantCents = -300;
        VoiceChainParams off;
        // Sixty 10 ms packets of a 210 Hz sine. The phase follows the running sample index step *
        // 480 + i, so the tone is continuous across packets.
        for (int step = 0; step < 60; ++step) {
            FakePacket voice;
            voice.samples.resize(480);
            for (std::size_t i = 0; i < voice.samples.size(); ++i)
                voice.samples[i] = 0.3f * float(std::sin(2.0 * M_PI * 210.0 * double(step * 480 + int(i)) / 48000.0));
            voice.discontinuity = step == 30;
            // The invalid timestamp makes packet 31 stale, so only 59 × 480 frames count.
            voice.timestampInvalid = step == 31;
            rig.in.push(std::move(voice));
            // Publishes new settings every ten packets, alternating between the full set and the
            // pitch-shifted one.
            if (step % 10 == 0)
                rig.chain.publish(step % 20 == 0 ? all : shifted);
            if (step == 20)
                rig.chain.outputMuted.store(true);
            if (step == 25)
                rig.chain.outputMuted.store(false);
            if (step == 40)
                rig.chain.effectsOn.store(false);
            if (step == 45)
                rig.chain.effectsOn.store(true);
            if (step == 50)
                rig.chain.publish(off);
            // Waits for each packet to be taken, so every change lands between packets.
            QVERIFY(rig.in.waitUntilDrained());
        }
        const int after = passes.load();
        // A few more waits after the last packet ensure the latest reading follows all processing.
        QVERIFY(waitFor([&] { return passes.load() > after + 2; }));
        QVERIFY(rig.finish());
        QCOMPARE(rig.chain.snapshot().state, int(InputState::Stopped));
        QCOMPARE(rig.chain.snapshot().frames, std::uint64_t(59 * 480));
        QVERIFY(rig.chain.recordsRead() >= 1);
        QVERIFY(atStart.load() > 0);
        QCOMPARE(latest.load(), atStart.load());
    }
};

QTEST_GUILESS_MAIN(TestVoiceChain)
#include "tst_voice_chain.moc"
