/*
 * Drives a playback Session against a scripted fake output device and checks what it reports and
 * what reaches the device. Each test writes two stereo WAV stems into a shared temporary
 * directory, builds a FakeOutput whose factory the Session uses to create its sink, and then
 * starts the session. From the GUI side it then steers the run through configure, seek, setLoop
 * and the pause and stop atomics, while device callbacks (onCall, hold and resume, failOn) inject
 * timing, activity reports and failures. Results are read back through snapshot(), diagnostics()
 * and the fake's record of played samples and call counts.
 */
#include "audio/session.h"

#include "support/count_allocations.h"
#include "support/deadline.h"
#include "support/fake_audio_devices.h"
#include "support/song_stems.h"
#include "wavio/wav_io.h"

#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <fstream>

using quillora::audio::ActivityFeed;
using quillora::audio::Error;
using quillora::audio::Failure;
using quillora::audio::InputActivity;
using quillora::audio::MixConfig;
using quillora::audio::monotonicMilliseconds;
using quillora::audio::Session;
using quillora::audio::fake::FakeOutput;
using quillora::test::mixConfig;
using quillora::test::waitUntil;

// Registers Error with the Qt meta-type system so data-driven rows can carry it in a column and
// QFETCH can read it back.
Q_DECLARE_METATYPE(Error)

namespace {

// Stem sample rate, in frames per second; 480 frames at this rate is the 10 ms fade the tests rely
// on.
constexpr std::uint32_t kRate = 48000;

// Stem paths on disk plus the interleaved stereo samples written to them, kept so tests can
// compute the expected mix.
struct Song {
    std::filesystem::path vocal;
    std::filesystem::path instrumental;
    std::vector<float> vocalSamples;
    std::vector<float> instrumentalSamples;
    // Frame count per stem; each sample vector holds twice this many floats.
    std::uint64_t frames = 0;
};

std::filesystem::path writeStem(const QTemporaryDir& dir, const char* name, std::uint32_t rate,
                                const std::vector<float>& samples)
{
    // Places the stem under the temporary directory; every song reuses the names vocal.wav and
    // instrumental.wav, so a new song overwrites the previous one's files.
    return quillora::test::writeStem(dir.filePath(QString::fromLatin1(name)).toStdString(), rate, samples);
}

// Two stems of `frames` frames; both channels differ so channel mix-ups show.
Song makeSong(const QTemporaryDir& dir, std::uint64_t frames, float vocalLevel = 0.4f, float instrumentalLevel = 0.3f)
{
    Song song;
    song.frames = frames;
    // Interleaved stereo: frame f occupies samples 2f and 2f+1.
    song.vocalSamples.resize(frames * 2);
    song.instrumentalSamples.resize(frames * 2);
    for (std::size_t i = 0; i < frames * 2; ++i) {
        song.vocalSamples[i] = vocalLevel * float(std::sin(0.01 * double(i)));
        // The (i % 2) phase offset makes the right channel differ from the left, so a swapped
        // channel shows as a mismatch.
        song.instrumentalSamples[i] = instrumentalLevel * float(std::cos(0.007 * double(i) + (i % 2)));
    }
    song.vocal = writeStem(dir, "vocal.wav", kRate, song.vocalSamples);
    song.instrumental = writeStem(dir, "instrumental.wav", kRate, song.instrumentalSamples);
    return song;
}

// Stems where every sample holds one value, so the last played sample shows the steady mix
// directly; for example 0.5 and 0.25 at 100 % each give 0.75.
Song constantSong(const QTemporaryDir& dir, std::uint64_t frames, float vocal, float instrumental)
{
    Song song;
    song.frames = frames;
    song.vocalSamples.assign(frames * 2, vocal);
    song.instrumentalSamples.assign(frames * 2, instrumental);
    song.vocal = writeStem(dir, "vocal.wav", kRate, song.vocalSamples);
    song.instrumental = writeStem(dir, "instrumental.wav", kRate, song.instrumentalSamples);
    return song;
}

// Polls the idle flag once per millisecond for at most ms polls, then returns the flag's final
// value, so a run that never goes idle yields false rather than hanging.
bool waitIdle(const Session& session, int ms = quillora::test::kDeadlineMs)
{
    for (int i = 0; i < ms && !session.idle.load(); ++i)
        QTest::qSleep(1);
    return session.idle.load();
}

// Every run targets the fake device id "out-1", which playsToTheEnd checks the fake was opened
// with.
bool start(Session& session, const Song& song, std::uint64_t startFrame = 0)
{
    return session.start(song.vocal, song.instrumental, L"out-1", startFrame);
}

// Starts with the device held in its first wait, so the test can steer the
// session at a known point: one block of `capacity` frames written.
bool startHeld(Session& session, FakeOutput& out, const Song& song)
{
    // The hold must come before start so the worker stops at its first wait and not at some later
    // one.
    out.hold();
    return start(session, song) && out.waitUntilHeld();
}

}  // namespace

class TestSession : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

private slots:
    // The arguments read as vocal percent, instrumental percent, output percent, activity, follow
    // flag and mode, matching the other tests' use of mixConfig.
    void packedMixWord()
    {
        MixConfig c = mixConfig(150, 7, 200, 2, true, 1);
        c.control.key_held = true;
        const std::uint64_t word = quillora::audio::packConfig(c);
        // Matching the arguments against the word: mode 1 sits in the lowest bits, activity 2 at
        // bit 2, follow at bit 4, the three percents in bytes 1 to 3, and key_held at bit 32.
        QCOMPARE(word, std::uint64_t(1) | 2u << 2 | 1u << 4 | 150u << 8 | 7u << 16 | std::uint64_t(200) << 24
                           | std::uint64_t(1) << 32);
        // song_playing is not among the packed bits checked above, yet unpacking yields true, so
        // the expected config is set to match before comparing.
        c.control.song_playing = true;
        QCOMPARE(quillora::audio::unpackConfig(word), c);
        // Round-tripping a default MixConfig shows the defaults that unpacking produces: activity
        // 3, output 20 % and song_playing set.
        const MixConfig d = quillora::audio::unpackConfig(quillora::audio::packConfig(MixConfig{}));
        QCOMPARE(d.control.activity, 3);
        QCOMPARE(d.outputPercent, 20u);
        QVERIFY(d.control.song_playing);
    }

    void outOfRangeMixIsRefused_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("activity");
        QTest::addColumn<uint>("percent");
        // Each row has one field just outside its accepted range; the other two are valid.
        QTest::newRow("mode 3") << 3 << 0 << 100u;
        QTest::newRow("mode -1") << -1 << 0 << 100u;
        QTest::newRow("activity 4") << 0 << 4 << 100u;
        QTest::newRow("activity -1") << 0 << -1 << 100u;
        QTest::newRow("percent 201") << 0 << 0 << 201u;
    }
    void outOfRangeMixIsRefused()
    {
        QFETCH(int, mode);
        QFETCH(int, activity);
        QFETCH(uint, percent);
        const Song song = constantSong(m_dir, 4800, 0.0f, 0.5f);
        FakeOutput out;
        Session session(out.factory(), nullptr, false);
        // A known mix set first, so the test can prove the refused one left it untouched.
        session.configure(mixConfig(100, 100, 100));
        try {
            session.configure(mixConfig(100, 100, percent, activity, false, mode));
            QFAIL("accepted");
        } catch (const Failure& f) {
            // An out-of-range mix is refused with an Internal failure rather than being clamped.
            QCOMPARE(f.kind, Error::Internal);
        }
        QVERIFY(start(session, song));
        QVERIFY(waitIdle(session));
        // With vocal 0 and instrumental 0.5 at 100 %, 0.5 as the last sample means the 100/100/100
        // mix is still in force.
        QCOMPARE(out.played().back(), 0.5f);  // still the mix set before
    }

    void playsToTheEnd()
    {
        const Song song = makeSong(m_dir, kRate);
        FakeOutput out;
        Session session(out.factory(), nullptr, false);
        // Vocal at 80 % and instrumental at 60 %, output at 100 %, which gives the 0.8 and 0.6
        // factors checked below.
        session.configure(mixConfig(80, 60, 100));
        QVERIFY(start(session, song));
        QVERIFY(waitIdle(session));
        const auto s = session.snapshot();
        QCOMPARE(s.state, int(Session::Finished));
        QCOMPARE(s.error, 0);
        QCOMPARE(s.playedFrames, song.frames);
        QCOMPARE(s.totalFrames, song.frames);
        QCOMPARE(s.sampleRate, kRate);
        QCOMPARE(s.flags, 3u);
        QCOMPARE(s.stage, 2);
        QCOMPARE(s.starvations, std::uint64_t(0));
        QCOMPARE(s.limitedSamples, std::uint64_t(0));
        QCOMPARE(QString(session.diagnostics().failureOperation), QStringLiteral("none"));
        QCOMPARE(out.openedRate(), kRate);
        QCOMPARE(out.openedDevice(), std::wstring(L"out-1"));
        // The sink is destroyed once the run finishes.
        QCOMPARE(out.sinksAlive(), 0);
        QCOMPARE(out.playedFrames(), song.frames);

        const std::vector<float> played = out.played();
        QCOMPARE(played.size(), song.vocalSamples.size());
        // The first 480 frames (10 ms) ramp up, so only a bound is checked: no sample exceeds the
        // sum of the two source magnitudes.
        for (std::size_t i = 0; i < 2 * 480; ++i)  // fading in from silence
            QVERIFY(std::fabs(played[i]) <= std::fabs(song.vocalSamples[i]) + std::fabs(song.instrumentalSamples[i]));
        for (std::size_t i = 2 * 480; i < played.size(); ++i) {
            const float expected = song.vocalSamples[i] * 0.8f + song.instrumentalSamples[i] * 0.6f;
            // Past the fade each sample must equal the plain weighted sum; the index is printed to
            // locate a mismatch.
            QVERIFY2(std::fabs(played[i] - expected) < 1e-6f, qPrintable(QString::number(i)));
        }
    }

    void startIsRefusedWhileActiveAndClearsOnRestart()
    {
        const Song song = makeSong(m_dir, kRate / 4);
        FakeOutput out;
        // The third GetBuffer call fails with native code -77, so the first run ends in Failed.
        out.failOn("GetBuffer", Error::DeviceCall, -77, 3);
        Session session(out.factory(), nullptr, false);
        QVERIFY(start(session, song));
        QVERIFY(waitIdle(session));
        QCOMPARE(session.snapshot().state, int(Session::Failed));
        QCOMPARE(session.snapshot().nativeError, -77);

        // A new start is accepted after a failed run.
        QVERIFY(start(session, song));
        session.pause.store(true);
        QVERIFY(waitUntil([&] { return session.snapshot().state == Session::Paused; }));
        // A start while the run is paused is refused and returns false.
        QVERIFY(!start(session, song));
        auto s = session.snapshot();
        // The refused start leaves the error fields as the accepted restart cleared them, with no
        // trace of the earlier -77 failure.
        QCOMPARE(s.error, 0);
        QCOMPARE(s.nativeError, 0);
        QCOMPARE(QString(session.diagnostics().failureOperation), QStringLiteral("none"));
        session.stop.store(true);
        QVERIFY(waitIdle(session));
        QCOMPARE(session.snapshot().state, int(Session::Stopped));
        QCOMPARE(session.snapshot().error, 0);
    }

    void startPastTheEndEndsAtOnce_data()
    {
        QTest::addColumn<quint64>("startFrame");
        // 12000 is exactly the song length; 2^40 checks that a huge start frame is handled with no
        // overflow in the position arithmetic.
        QTest::newRow("at the end") << quint64(12000);
        QTest::newRow("far beyond") << (quint64(1) << 40);
    }
    void startPastTheEndEndsAtOnce()
    {
        QFETCH(quint64, startFrame);
        const Song song = makeSong(m_dir, 12000);
        FakeOutput out;
        Session session(out.factory(), nullptr, false);
        QVERIFY(start(session, song, startFrame));
        QVERIFY(waitIdle(session));
        QCOMPARE(session.snapshot().state, int(Session::Finished));
        // The position is reported as the song's end, not as the requested start frame.
        QCOMPARE(session.snapshot().playedFrames, song.frames);
        QCOMPARE(out.releasedFrames(), std::uint64_t(0));
        // Nothing is written and the device is never started.
        QCOMPARE(out.calls("Start"), 0);
    }

    void seekToTheCurrentPositionDoesNotFlushButClearsTheLoop()
    {
        const Song song = makeSong(m_dir, kRate);
        FakeOutput out;
        Session session(out.factory(), nullptr, false);
        QVERIFY(startHeld(session, out, song));
        // The loop is set while the worker is held after its first block, so the loop is in place
        // before any more frames are written.
        session.setLoop(0, 4800);
        out.resume();
        // Over three loop lengths released proves the loop wrapped; the reported position then
        // stays inside it.
        QVERIFY(waitUntil([&] { return out.releasedFrames() > 3 * 4800; }));  // wrapped
        QVERIFY(session.snapshot().playedFrames < 4800);

        out.hold();
        QVERIFY(out.waitUntilHeld());
        // The next frame to be written: after a write it lies in (0, 4800].
        const std::uint64_t position = (out.releasedFrames() - 1) % 4800 + 1;
        // Seeking to the frame that would be written next anyway keeps the queued audio, yet still
        // drops the loop.
        session.seek(position);
        out.resume();
        QVERIFY(waitIdle(session));  // the loop is gone: the song plays out
        QCOMPARE(session.snapshot().state, int(Session::Finished));
        // No Reset call means the queued audio was never flushed.
        QCOMPARE(out.calls("Reset"), 0);
    }

    void seekElsewhereFlushes()
    {
        const Song song = makeSong(m_dir, kRate);
        FakeOutput out;
        Session session(out.factory(), nullptr, false);
        session.configure(mixConfig(100, 100, 100));
        QVERIFY(startHeld(session, out, song));
        // Seeking while held after the first block, far from the current position, forces a flush.
        session.seek(40000);
        out.resume();
        QVERIFY(waitIdle(session));
        QCOMPARE(session.snapshot().state, int(Session::Finished));
        // One Reset for the flush, and a second Start to restart the device after it.
        QCOMPARE(out.calls("Reset"), 1);
        QCOMPARE(out.calls("Start"), 2);
        // The held wait plays 480 frames; the rest queued before the seek is
        // discarded, then the song goes on from 40000.
        const std::vector<float> played = out.played();
        // 480 frames from the held wait, plus the 48000 - 40000 = 8000 frames left after the seek.
        QCOMPARE(played.size(), std::size_t(2 * (480 + 8000)));
        const std::size_t i = played.size() - 1;
        // At 100/100/100 the final sample is the plain sum of both stems' last samples, which
        // shows the output really ran to the song's end.
        QVERIFY(std::fabs(played[i] - (song.vocalSamples.back() + song.instrumentalSamples.back())) < 1e-6f);
    }

    void loopRepeatsItsFrames()
    {
        const Song song = makeSong(m_dir, kRate);
        FakeOutput out;
        Session session(out.factory(), nullptr, false);
        session.configure(mixConfig(100, 100, 100));
        QVERIFY(startHeld(session, out, song));
        // A 2000-frame loop over frames 1000 to 3000.
        session.setLoop(1000, 3000);
        out.resume();
        // 9000 frames is far past the loop end, so several wraps have been played.
        QVERIFY(waitUntil([&] { return out.playedFrames() > 9000; }));
        // A looping run never reaches Finished by itself, so it is stopped explicitly.
        QCOMPARE(session.snapshot().state, int(Session::Playing));
        session.stop.store(true);
        QVERIFY(waitIdle(session));
        QCOMPARE(session.snapshot().state, int(Session::Stopped));
        const std::vector<float> played = out.played();
        for (std::size_t f = 3000; f < 7000; ++f) {
            // Frame f maps back into the loop; for example f = 3500 gives 1000 + 2500 % 2000 =
            // 1500.
            const std::size_t source = 1000 + (f - 1000) % 2000;
            QCOMPARE(played[2 * f], played[2 * source]);
            QCOMPARE(played[2 * f + 1], played[2 * source + 1]);
        }
        QCOMPARE(out.calls("Reset"), 0);  // wrapping never flushes
    }

    void loops_data()
    {
        QTest::addColumn<quint64>("begin");
        QTest::addColumn<quint64>("end");
        QTest::addColumn<bool>("loops");
        // Empty, reversed or wholly out-of-range loops are ignored; an end past the song is cut to
        // the song's 48000 frames and the loop still applies.
        QTest::newRow("empty 5..5") << quint64(5) << quint64(5) << false;
        QTest::newRow("reversed 9..3") << quint64(9) << quint64(3) << false;
        QTest::newRow("beyond the song") << quint64(50000) << quint64(60000) << false;
        QTest::newRow("end cut to the song") << quint64(40000) << quint64(99999) << true;
    }
    void loops()
    {
        QFETCH(quint64, begin);
        QFETCH(quint64, end);
        QFETCH(bool, loops);
        const Song song = makeSong(m_dir, kRate);
        FakeOutput out;
        Session session(out.factory(), nullptr, false);
        QVERIFY(startHeld(session, out, song));
        session.setLoop(begin, end);
        out.resume();
        if (!loops) {
            QVERIFY(waitIdle(session));
            QCOMPARE(session.snapshot().state, int(Session::Finished));
            // An ignored loop leaves the song to play exactly once.
            QCOMPARE(out.playedFrames(), song.frames);
            return;
        }
        // 70000 frames exceeds the 48000-frame song, which is only possible if the cut loop is
        // repeating.
        QVERIFY(waitUntil([&] { return out.playedFrames() > 70000; }));
        // Right after a wrap the queued tail counts back from the new position.
        QVERIFY(session.snapshot().playedFrames + 960 >= begin);
        QCOMPARE(session.snapshot().state, int(Session::Playing));
    }

    void longPauseDoesNotTimeOut()
    {
        const Song song = makeSong(m_dir, kRate / 2);
        FakeOutput out;
        Session session(out.factory(), nullptr, false);
        QVERIFY(start(session, song));
        // Pausing after the third wait puts the pause in the middle of playback rather than before
        // the first write.
        QVERIFY(out.waitForCalls("WaitForSingleObject", 3));
        session.pause.store(true);
        QVERIFY(waitUntil([&] { return session.snapshot().state == Session::Paused; }));
        const std::uint64_t pausedAt = session.snapshot().playedFrames;
        // The sleep of 3.3 s is longer than the no-progress timeout that noProgressTimesOut trips,
        // so a paused run must not count as stalled.
        QTest::qSleep(3300);
        QCOMPARE(session.snapshot().state, int(Session::Paused));
        QCOMPARE(session.snapshot().playedFrames, pausedAt);
        // Pausing stops the device once; resuming starts it again, hence two Start calls.
        QCOMPARE(out.calls("Stop"), 1);
        session.pause.store(false);
        QVERIFY(waitIdle(session));
        QCOMPARE(session.snapshot().state, int(Session::Finished));
        QCOMPARE(out.calls("Start"), 2);
        // Pause loses no frames: the whole song still reaches the device.
        QCOMPARE(out.playedFrames(), song.frames);
    }

    void noProgressTimesOut()
    {
        const Song song = makeSong(m_dir, kRate);
        // Capacity 960 frames with nothing drained per wait, so the buffer stays full and the
        // position never advances.
        FakeOutput out({960, 0});  // the device never plays
        Session session(out.factory(), nullptr, false);
        QVERIFY(start(session, song));
        QVERIFY(waitIdle(session));
        const auto s = session.snapshot();
        QCOMPARE(s.state, int(Session::Failed));
        QCOMPARE(s.error, int(Error::Stalled));
        QCOMPARE(s.nativeError, 0);
        // The stall is attributed to the session's own progress check, not to a device call, so
        // nativeError stays 0.
        QCOMPARE(QString(session.diagnostics().failureOperation), QStringLiteral("progress_timeout"));
    }

    void deviceFailures_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<int>("call");
        QTest::addColumn<Error>("kind");
        QTest::addColumn<int>("hresult");
        QTest::addColumn<uint>("capacity");
        // The row's hresult is also the expected nativeError; rows without a failing call use 0.
        QTest::addColumn<int>("padding");  // reported padding, -1 the true one
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("failureOperation");
        QTest::addColumn<uint>("flags");

        // A device-in-use code passed through unchanged to nativeError.
        const int inUse = int(0x8889000Au);  // "device in use", kept unchanged for the pages
        const auto setup = Error::DeviceSetup;
        const auto call = Error::DeviceCall;
        // Each call row makes the named fake operation fail on its call-th invocation with that
        // kind and native code; error, flags and stage give the expected snapshot.
        QTest::newRow("enumerator") << "CoCreateInstance" << 1 << setup << -5 << 960u << -1 << 7 << "CoCreateInstance" << 1u;
        QTest::newRow("device in use") << "Initialize" << 1 << setup << inUse << 960u << -1 << 7 << "Initialize" << 1u;
        QTest::newRow("padding") << "GetCurrentPadding" << 4 << call << -32 << 960u << -1 << 8 << "GetCurrentPadding" << 3u;
        QTest::newRow("acquire") << "GetBuffer" << 1 << call << -11 << 960u << -1 << 8 << "GetBuffer" << 3u;
        QTest::newRow("release") << "ReleaseBuffer" << 2 << call << -5 << 960u << -1 << 8 << "ReleaseBuffer" << 3u;
        QTest::newRow("start") << "Start" << 1 << call << -77 << 960u << -1 << 8 << "Start" << 3u;
        QTest::newRow("wait") << "WaitForSingleObject" << 5 << call << -4 << 960u << -1 << 8 << "WaitForSingleObject" << 3u;
        // Capacity rows inject no failing call; the session itself rejects a capacity of 0 or
        // above 2 s (96000 frames at 48 kHz), and accepts exactly 96000.
        QTest::newRow("capacity 0") << QString() << 0 << Error::None << 0 << 0u << -1 << 8 << "validate_capacity" << 1u;
        QTest::newRow("capacity above 2 s") << QString() << 0 << Error::None << 0 << 96001u << -1 << 8 << "validate_capacity" << 1u;
        QTest::newRow("capacity of 2 s") << QString() << 0 << Error::None << 0 << 96000u << -1 << 0 << "none" << 3u;
        // Padding rows fake what the device reports: 961 exceeds the 960-frame capacity, and 10
        // queued frames at the first check is more than the session has written.
        QTest::newRow("padding above capacity") << QString() << 0 << Error::None << 0 << 960u << 961 << 8 << "validate_padding" << 3u;
        QTest::newRow("padding never written") << QString() << 0 << Error::None << 0 << 960u << 10 << 8 << "validate_padding" << 3u;
    }
    void deviceFailures()
    {
        QFETCH(QString, operation);
        QFETCH(int, call);
        QFETCH(Error, kind);
        QFETCH(int, hresult);
        QFETCH(uint, capacity);
        QFETCH(int, padding);
        QFETCH(int, error);
        QFETCH(QString, failureOperation);
        QFETCH(uint, flags);
        const Song song = makeSong(m_dir, kRate / 4);
        // The options give the capacity under test and 480 frames drained per wait.
        FakeOutput out({capacity, 480});
        if (!operation.isEmpty())
            out.failOn(operation.toLatin1().constData(), kind, hresult, call);
        if (padding >= 0)
            out.setReportedPadding(std::uint32_t(padding));
        Session session(out.factory(), nullptr, false);
        QVERIFY(start(session, song));
        QVERIFY(waitIdle(session));
        const auto s = session.snapshot();
        // A zero error code means the row should play through to Finished.
        QCOMPARE(s.state, int(error ? Session::Failed : Session::Finished));
        QCOMPARE(s.error, error);
        QCOMPARE(s.nativeError, hresult);
        QCOMPARE(QString(session.diagnostics().failureOperation), failureOperation);
        QCOMPARE(s.flags, flags);
        // flags 3 goes with stage 2; any other flags value goes with stage 1.
        QCOMPARE(s.stage, flags == 3u ? 2 : 1);
        // Even a failed run destroys its sink.
        QCOMPARE(out.sinksAlive(), 0);
    }

    void factoryFailures_data()
    {
        QTest::addColumn<int>("scenario");
        QTest::addColumn<int>("error");
        QTest::addColumn<int>("nativeError");
        // Scenario 0 leaves the factory an empty std::function; scenario 1 returns a null sink;
        // scenario 2 throws a plain exception.
        QTest::newRow("empty factory") << 0 << 10 << 0;
        QTest::newRow("null sink") << 1 << 10 << 0;
        QTest::newRow("factory throws") << 2 << 10 << 0;
        // Only a thrown Failure brings its own error kind and native code into the snapshot; the
        // other scenarios share one generic error code with native 0.
        QTest::newRow("factory fails") << 3 << 7 << int(0x800401F0u);
    }
    void factoryFailures()
    {
        QFETCH(int, scenario);
        QFETCH(int, error);
        QFETCH(int, nativeError);
        using quillora::audio::OutputSink;
        quillora::audio::SinkFactory factory;
        if (scenario == 1)
            factory = [] { return std::unique_ptr<OutputSink>(); };
        if (scenario == 2)
            factory = []() -> std::unique_ptr<OutputSink> { throw std::runtime_error("no"); };
        if (scenario == 3)
            factory = []() -> std::unique_ptr<OutputSink> { throw Failure(Error::DeviceSetup, int(0x800401F0u)); };
        const Song song = makeSong(m_dir, 1000);
        Session session(factory, nullptr, false);
        QVERIFY(start(session, song));
        QVERIFY(waitIdle(session));
        const auto s = session.snapshot();
        QCOMPARE(s.state, int(Session::Failed));
        QCOMPARE(s.error, error);
        QCOMPARE(s.nativeError, nativeError);
        QCOMPARE(s.stage, 1);
        QCOMPARE(s.flags, 1u);
        // Every factory problem is attributed to sink creation, before any device call.
        QCOMPARE(QString(session.diagnostics().failureOperation), QStringLiteral("create_sink"));
    }

    void openFailureBeforeAnyDeviceCallIsOutput()
    {
        // A minimal sink whose open throws while operation() still says "none", as no device call
        // has failed yet.
        struct Unnamed final : quillora::audio::OutputSink {
            void open(std::uint32_t, const std::wstring&) override { throw Failure(Error::DeviceSetup, -2); }
            std::uint32_t capacity() const override { return 0; }
            std::uint32_t padding() override { return 0; }
            float* acquire(std::uint32_t) override { return nullptr; }
            void release(std::uint32_t) override {}
            void start() override {}
            void pause() override {}
            void flush() override {}
            bool wait() override { return false; }
            const char* operation() const override { return "none"; }
        };
        const Song song = makeSong(m_dir, 1000);
        Session session([] { return std::make_unique<Unnamed>(); }, nullptr, false);
        QVERIFY(start(session, song));
        QVERIFY(waitIdle(session));
        QCOMPARE(session.snapshot().error, int(Error::DeviceSetup));
        // With no device operation to name, the session attributes the failure to "output" rather
        // than copying the sink's "none".
        QCOMPARE(QString(session.diagnostics().failureOperation), QStringLiteral("output"));
    }

    void stemFailures_data()
    {
        QTest::addColumn<int>("scenario");
        QTest::addColumn<int>("error");
        // A missing vocal file gives one error code; the same path for both stems or mismatched
        // sample rates give another.
        QTest::newRow("missing vocal") << 0 << 2;
        QTest::newRow("same file twice") << 1 << 6;
        QTest::newRow("rates differ") << 2 << 6;
    }
    void stemFailures()
    {
        QFETCH(int, scenario);
        QFETCH(int, error);
        Song song = makeSong(m_dir, 1000);
        if (scenario == 0)
            song.vocal = m_dir.filePath("absent.wav").toStdString();
        if (scenario == 1)
            song.instrumental = song.vocal;
        if (scenario == 2)
            song.instrumental = writeStem(m_dir, "other.wav", 44100, song.instrumentalSamples);
        FakeOutput out;
        // The third argument turns diagnostics publishing on, as the diagnostics test shows; it
        // does not change where the stems fail.
        Session session(out.factory(), nullptr, true);
        QVERIFY(start(session, song));
        QVERIFY(waitIdle(session));
        const auto s = session.snapshot();
        QCOMPARE(s.state, int(Session::Failed));
        QCOMPARE(s.error, error);
        QCOMPARE(s.stage, 0);
        QCOMPARE(s.flags, 0u);
        QCOMPARE(QString(session.diagnostics().failureOperation), QStringLiteral("read_stems"));
        // Stem reading fails before any sink is made, so stage and flags stay 0.
        QCOMPARE(out.sinksMade(), 0);
    }

    void failuresWhileStopping_data()
    {
        QTest::addColumn<bool>("audioFailure");
        QTest::addColumn<int>("state");
        QTest::addColumn<int>("error");
        // An audio Failure raised while stop is requested ends the run as a normal stop; any other
        // exception still fails it.
        QTest::newRow("audio failure") << true << int(Session::Stopped) << 0;
        QTest::newRow("other exception") << false << int(Session::Failed) << 10;
    }
    void failuresWhileStopping()
    {
        QFETCH(bool, audioFailure);
        QFETCH(int, state);
        QFETCH(int, error);
        const Song song = makeSong(m_dir, kRate);
        FakeOutput out;
        Session session(out.factory(), nullptr, false);
        int waits = 0;
        out.onCall([&](const char* op) {
            // Acts only on the third wait, so the device is running and playback is under way.
            if (std::string_view(op) != "WaitForSingleObject" || ++waits != 3)
                return;
            // Stop is requested before throwing, so the session sees the exception during a stop.
            session.stop.store(true);
            if (audioFailure)
                throw Failure(Error::DeviceCall, -1);
            throw std::runtime_error("broken");
        });
        QVERIFY(start(session, song));
        QVERIFY(waitIdle(session));
        QCOMPARE(session.snapshot().state, state);
        QCOMPARE(session.snapshot().error, error);
        QCOMPARE(QString(session.diagnostics().failureOperation),
                 QString::fromLatin1(audioFailure ? "none" : "WaitForSingleObject"));
    }

    void followsTheMicrophone_data()
    {
        QTest::addColumn<bool>("follow");
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("controlActivity");
        // Feed values are cast straight to InputActivity; -1 means the fake never publishes.
        QTest::addColumn<int>("feed");    // -1 never published
        QTest::addColumn<bool>("stale");
        QTest::addColumn<bool>("muted");
        QTest::newRow("voice mutes") << true << 0 << 0 << 2 << false << true;
        QTest::newRow("silence restores") << true << 0 << 3 << 1 << false << false;
        QTest::newRow("no report restores") << true << 0 << 3 << 0 << false << false;
        // Backdating a Voice report by 1000 ms makes it stale, so it is ignored and the control's
        // activity 0 leaves the vocal on.
        QTest::newRow("stale feed: control decides") << true << 0 << 0 << 2 << true << false;
        // With no report ever published the control's activity 3 applies and mutes, whereas a
        // fresh report of either value overrides it.
        QTest::newRow("silent feed never published") << true << 0 << 3 << -1 << false << true;
        QTest::newRow("not following") << false << 0 << 0 << 2 << false << false;
        // Mode 1 follows the key, not the microphone; key_held is false here, so the vocal plays.
        QTest::newRow("key mode ignores the feed") << true << 1 << 0 << 2 << false << false;
        // Mode 2 mutes the vocal whatever the feed says.
        QTest::newRow("always off") << true << 2 << 0 << 1 << false << true;
    }
    void followsTheMicrophone()
    {
        QFETCH(bool, follow);
        QFETCH(int, mode);
        QFETCH(int, controlActivity);
        QFETCH(int, feed);
        QFETCH(bool, stale);
        QFETCH(bool, muted);
        const Song song = constantSong(m_dir, kRate / 4, 0.5f, 0.25f);
        ActivityFeed activity;
        FakeOutput out;
        out.onCall([&](const char* op) {
            // A fresh report is published at every device wait, keeping the feed current
            // throughout the run.
            if (feed >= 0 && std::string_view(op) == "WaitForSingleObject")
                activity.publish(InputActivity(feed), monotonicMilliseconds() - (stale ? 1000 : 0));
        });
        Session session(out.factory(), &activity, false);
        session.configure(mixConfig(100, 100, 100, controlActivity, follow, mode));
        QVERIFY(start(session, song));
        QVERIFY(waitIdle(session));
        QCOMPARE(session.snapshot().state, int(Session::Finished));
        // Vocal 0.5 plus instrumental 0.25 at 100 % gives 0.75; with the vocal muted only 0.25
        // remains.
        QCOMPARE(out.played().back(), muted ? 0.25f : 0.75f);
    }

    void voiceMutesTheVocalWithinTheFade()
    {
        // Vocal only, so every played sample is the vocal gain times 0.5.
        const Song song = constantSong(m_dir, kRate, 0.5f, 0.0f);
        ActivityFeed activity;
        FakeOutput out;
        std::atomic<std::uint64_t> switchedAt{0};
        out.onCall([&](const char* op) {
            if (std::string_view(op) != "WaitForSingleObject")
                return;
            // Records the released frame count at the first wait with at least 4800 frames
            // released; from then on Voice is published.
            if (switchedAt.load() == 0 && out.releasedFrames() >= 4800)
                switchedAt.store(out.releasedFrames());
            const bool voice = switchedAt.load() != 0;
            activity.publish(voice ? InputActivity::Voice : InputActivity::Silence, monotonicMilliseconds());
        });
        Session session(out.factory(), &activity, false);
        // Activity 3 with follow on, the combination followsTheMicrophone shows to be muted by
        // Voice and not by Silence.
        session.configure(mixConfig(100, 100, 100, 3, true));
        QVERIFY(start(session, song));
        QVERIFY(waitIdle(session));
        const std::vector<float> played = out.played();
        const std::size_t from = switchedAt.load();
        QVERIFY(from >= 4800);
        // The frame just before the switch is still at full level; the next starts fading down.
        QCOMPARE(played[2 * (from - 1)], 0.5f);
        QVERIFY(played[2 * from] < 0.5f && played[2 * from] > 0.49f);
        // The fade reaches silence within 480 frames.
        QVERIFY(std::fabs(played[2 * (from + 479)]) < 1e-6f);  // 10 ms at 48 kHz
        // The vocal stays muted to the end of the song.
        QCOMPARE(played[2 * song.frames - 1], 0.0f);
    }

    void starvationsAreCounted()
    {
        const Song song = makeSong(m_dir, kRate);
        // Each wait drains 2000 frames, more than the 960-frame buffer holds.
        FakeOutput out({960, 2000});  // the device drains everything on each wait
        Session session(out.factory(), nullptr, true);
        QVERIFY(start(session, song));
        QVERIFY(waitIdle(session));
        QCOMPARE(session.snapshot().state, int(Session::Finished));
        // 50 writes of 960 frames; every pass after the first finds the device empty.
        QCOMPARE(session.snapshot().starvations, std::uint64_t(49));
        // The last starvation was seen before the final write, at 49 * 960 = 47040 frames.
        QCOMPARE(session.diagnostics().lastStarvationFrame, std::uint64_t(47040));
        QCOMPARE(session.diagnostics().minimumPaddingFrames, 0u);
    }

    void clippedSamplesAreCounted()
    {
        // 1.0 + 0.5 = 1.5 at 100 % exceeds full scale in every frame after the fade.
        const Song song = constantSong(m_dir, 4800, 1.0f, 0.5f);
        FakeOutput out;
        Session session(out.factory(), nullptr, false);
        session.configure(mixConfig(100, 100, 100));
        QVERIFY(start(session, song));
        QVERIFY(waitIdle(session));
        // After the 480-frame fade, 4320 frames times 2 channels = 8640 limited samples, above the
        // 8000 bound.
        QVERIFY(session.snapshot().limitedSamples > 2 * 4000);
        // The limited output is held at 1.0.
        QCOMPARE(out.played().back(), 1.0f);
    }

    void diagnostics_data()
    {
        QTest::addColumn<bool>("publish");
        QTest::newRow("published") << true;
        QTest::newRow("not published") << false;
    }
    void diagnostics()
    {
        QFETCH(bool, publish);
        const Song song = makeSong(m_dir, kRate / 2);
        FakeOutput::Options options;
        // The fake reports these as its device facts; the asserts below show which fields come
        // back as the requested and registered flags, the device mix rate of 44100 and 2 channels.
        options.diagnostics = {true, true, 0, 44100, 2, 0};
        FakeOutput out(options);
        Session session(out.factory(), nullptr, publish);
        QVERIFY(start(session, song));
        QVERIFY(waitIdle(session));
        const auto d = session.diagnostics();
        QCOMPARE(d.mmcssRequested, publish);
        QCOMPARE(d.mmcssRegistered, publish);
        // Without publishing, every device fact reads as 0 even though the fake supplied them.
        QCOMPARE(d.deviceMixRate, publish ? 44100u : 0u);
        QCOMPARE(d.deviceMixChannels, publish ? 2u : 0u);
        QCOMPARE(d.bufferFrames, publish ? 960u : 0u);
        // 960 and 480 are the buffer and padding figures the fake reports with its default
        // options.
        QCOMPARE(d.minimumPaddingFrames, publish ? 480u : 0u);
        QCOMPARE(d.paddingObservations > 0, publish);
        QCOMPARE(QString(d.failureOperation), QStringLiteral("none"));
    }

    // Real-time rule: once the device has started, the worker allocates
    // nothing, whatever the GUI does meanwhile.
    void playbackDoesNotAllocate()
    {
        const Song song = makeSong(m_dir, 2 * kRate);
        ActivityFeed activity;
        FakeOutput::Options options;
        // Recording played samples would allocate inside device calls, so it is switched off here.
        options.record = false;
        FakeOutput out(options);
        std::atomic<std::uint64_t> atStart{0};
        std::atomic<std::uint64_t> latest{0};
        std::atomic<int> waits{0};
        out.onCall([&](const char* op) {
            const std::string_view name(op);
            // Counts allocations on the thread that runs the device calls, i.e. the session's
            // worker.
            const std::uint64_t now = quillora::testing::allocationsOnThisThread();
            // Only the first Start is captured; the Start after the pause must not replace the
            // baseline.
            if (name == "Start" && atStart.load() == 0)
                atStart.store(now);
            if (name == "WaitForSingleObject" && atStart.load() != 0) {
                latest.store(now);
                waits.fetch_add(1);
                // Voice for ten waits, then Silence for ten, so the vocal fade keeps switching
                // direction during the run.
                activity.publish(waits.load() % 20 < 10 ? InputActivity::Voice : InputActivity::Silence,
                                 monotonicMilliseconds());
            }
        });
        Session session(out.factory(), &activity, true);
        session.configure(mixConfig(100, 100, 100, 0, true));
        QVERIFY(start(session, song));
        QVERIFY(out.waitForCalls("WaitForSingleObject", 20));
        // New gains, output level, activity and loop are set mid-run, so the worker takes in
        // changed settings while under the allocation check.
        session.configure(mixConfig(50, 150, 80, 3, true));
        session.setLoop(20000, 30000);
        QVERIFY(waitUntil([&] { return out.playedFrames() > 40000; }));
        session.pause.store(true);
        QVERIFY(waitUntil([&] { return session.snapshot().state == Session::Paused; }));
        session.pause.store(false);
        // The seek goes to a frame other than the current one, so it also exercises a flush and
        // restart.
        session.seek(60000);
        QVERIFY(waitIdle(session));
        QCOMPARE(session.snapshot().state, int(Session::Finished));
        QVERIFY(waits.load() > 100);
        // A non-zero baseline shows the count was taken, since setup before Start allocates.
        QVERIFY(atStart.load() > 0);
        // The count at the last wait equals the count at Start, so no allocation happened on the
        // worker in between.
        QCOMPARE(latest.load(), atStart.load());
    }

    void destructorStopsAPausedRun()
    {
        const Song song = makeSong(m_dir, kRate);
        FakeOutput out;
        {
            Session session(out.factory(), nullptr, false);
            QVERIFY(start(session, song));
            session.pause.store(true);
            QVERIFY(waitUntil([&] { return session.snapshot().state == Session::Paused; }));
        }
        // Destruction ends the paused run and releases its sink.
        QCOMPARE(out.sinksAlive(), 0);
    }
};

// Runs the tests without a GUI application; the moc include provides the meta-object code for
// TestSession.
QTEST_GUILESS_MAIN(TestSession)
#include "tst_session.moc"
