/*
 * Tests for StreamingPreview, which reads a vocal stem and an instrumental stem, runs them through
 * the project's stages on a producer, and feeds the mix to an output device on another thread. A
 * FakeOutput stands in for the device: it paces consumption like real hardware, records every
 * frame played and lets a test hook, hold or fail device calls. The main signal is a ramp in the
 * instrumental's left channel, whose value shows which source frame each played frame came from,
 * so `rampBreaks` exposes any skip, repeat or restart. The typical run is configure, then
 * configureProject, then start, then waiting on `busy` or on the snapshot state, with seek, pause,
 * audition and project changes applied in between. The last case drives two FileProcessors
 * directly, without a device, to compare a warm start with reading from the top.
 */
#include "mix/streaming_preview.h"

#include "mix/file_processor.h"
#include "support/count_allocations.h"
#include "support/fake_audio_devices.h"
#include "support/mix_fixtures.h"
#include "support/signal_measure.h"
#include "support/song_stems.h"

#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <numbers>
#include <string_view>

using namespace quillora::mix;
using quillora::audio::Error;
using quillora::audio::fake::FakeOutput;
using quillora::test::pitchEngineStage;
using quillora::test::reverbStage;
using quillora::test::waitUntil;
using State = StreamingPreview::State;

namespace {

constexpr std::uint32_t kRate = 44100;
constexpr std::uint32_t kTenMs = kRate / 100;  // frames of a full gain or crossfade move
// Block size of the preview, used as the read step when the warm-start test skips ahead.
constexpr std::uint32_t kBlockFrames = StreamingPreview::kBlockFrames;

// Real-time pacing: the device takes 10 ms every 10 ms.
FakeOutput::Options paced()
{
    FakeOutput::Options options;
    // The device buffer holds 4410 frames, which is 100 ms.
    options.capacity = kRate / 10;
    options.framesPerWait = kTenMs;
    options.waitSleep = std::chrono::milliseconds(10);
    return options;
}

// Stereo stems in one call: each channel from its own function of the frame.
std::vector<float> stereo(std::uint64_t frames, const std::function<float(std::uint64_t)>& left,
                          const std::function<float(std::uint64_t)>& right)
{
    // Interleaved layout: frame i is at 2i (left) and 2i + 1 (right).
    std::vector<float> samples(2 * frames);
    for (std::uint64_t i = 0; i < frames; ++i) {
        samples[2 * i] = left(i);
        samples[2 * i + 1] = right(i);
    }
    return samples;
}

float silence(std::uint64_t)
{
    return 0.0f;
}

std::vector<float> constant(std::uint64_t frames, float value)
{
    return std::vector<float>(2 * frames, value);
}

// The percent of a "分析人声 N%" status, else -1.
int analysisPercent(const std::string& status)
{
    const std::string label = "分析人声 ";
    // The `rfind` with position 0 is a prefix test. `std::stoi` reads the leading digits and stops
    // at the percent sign.
    return status.rfind(label, 0) == 0 ? std::stoi(status.substr(label.size())) : -1;
}

// A sung-like line: harmonic notes that change every 300 ms, a little off pitch.
std::vector<float> voice(std::uint64_t frames)
{
    std::vector<float> samples(2 * frames);
    double phase = 0.0;
    for (std::uint64_t i = 0; i < frames; ++i) {
        // The note changes every 13230 frames, stepping by 5 semitones mod 12: 57, 62, 67, 60 and
        // on.
        const int note = 57 + static_cast<int>((i / (kRate * 3 / 10)) * 5 % 12);
        // MIDI note 69 is 440 Hz. The added 0.3 semitone puts every note 30 cents sharp.
        const double hz = 440.0 * std::exp2((note - 69 + 0.3) / 12.0);
        phase += 2.0 * std::numbers::pi * hz / kRate;
        const float v = static_cast<float>(0.3 * std::sin(phase) + 0.1 * std::sin(2 * phase));
        samples[2 * i] = v;
        // Right is 0.8 times left, so the two channels differ in level but share the pitch.
        samples[2 * i + 1] = 0.8f * v;
    }
    return samples;
}

// 1 kHz bursts on both channels, one in the middle of every `every` frames.
std::vector<float> burstTrain(std::uint64_t frames, std::uint64_t every)
{
    std::vector<float> samples(2 * frames, 0.0f);
    // With every = 8820, bursts are centred at 4410, 13230 and so on.
    for (std::uint64_t at = every / 2; at < frames; at += every)
        quillora::test::addBurst(samples, at, kRate, 2);
    return samples;
}

struct Song {
    std::filesystem::path vocal;
    std::filesystem::path instrumental;
    // Frame count of the vocal stem; `writeSong` gives both stems the same length.
    std::uint64_t frames = 0;
};

// Left-channel value of the instrumental ramp at `frame`: every played frame
// tells where in the song it comes from.
float ramp(std::uint64_t frame, std::uint64_t frames)
{
    // The value lies in [0, 1). Near 1, one float step equals about 0.008 frames of a 132300-frame
    // song, well within the 0.5 tolerance.
    return static_cast<float>(static_cast<double>(frame) / static_cast<double>(frames));
}

// The source frame a played ramp value stands for.
double rampFrame(float value, std::uint64_t frames)
{
    // Reverses `ramp`, but only for the left channel of played audio and only where the gain has
    // reached 1.
    return static_cast<double>(value) * static_cast<double>(frames);
}

// Indices of played frames where the left-channel ramp does not continue by
// `step` frames (within `tolerance` frames), after the first `from` frames
// (the gain's fade-in at the start of a run).
std::vector<std::size_t> rampBreaks(const std::vector<float>& played, std::uint64_t frames, double step = 1.0,
                                    double tolerance = 0.5, std::size_t from = kTenMs)
{
    std::vector<std::size_t> breaks;
    // Starts at from + 1, so the first difference compared is between frames `from` and `from +
    // 1`. Frames scaled by the rising gain would otherwise count as breaks.
    for (std::size_t i = from + 1; i < played.size() / 2; ++i) {
        // The difference is measured in source frames. At normal speed each played frame moves the
        // ramp by 1.
        const double delta = rampFrame(played[2 * i], frames) - rampFrame(played[2 * i - 2], frames);
        if (std::abs(delta - step) > tolerance)
            breaks.push_back(i);
    }
    return breaks;
}

// A preview at full volume on a paced in-memory device.
struct Rig {
    // The preview gets its sinks from the fake's factory. Each start of a run makes a new sink,
    // which is what the tests count with `sinksMade`.
    explicit Rig(FakeOutput::Options options = paced())
        : out(options)
        , preview(out.factory())
    {
        preview.configure(quillora::test::mixConfig(100, 100, 100));
    }
    FakeOutput out;
    StreamingPreview preview;
};

bool waitIdle(const StreamingPreview& preview, int ms = 20000)
{
    // `busy` turns false once a run has ended, whether it finished, stopped or failed.
    return waitUntil([&] { return !preview.busy(); }, ms);
}

}  // namespace

class TestStreamingPreview : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Shared across the cases so a pitch analysis can be reused. Cases that need an analysis to
    // actually run use a cache of their own.
    std::shared_ptr<PitchAnalysisCache> m_cache = std::make_shared<PitchAnalysisCache>();

    Song writeSong(const QString& name, const std::vector<float>& vocal, const std::vector<float>& instrumental,
                   std::uint32_t rate = kRate)
    {
        Song song;
        song.vocal = quillora::test::writeStem(m_dir.filePath(name + "-vocal.wav").toStdString(), rate, vocal);
        song.instrumental =
            quillora::test::writeStem(m_dir.filePath(name + "-instrumental.wav").toStdString(), rate, instrumental);
        // The length comes from the vocal alone; callers pass stems of equal length.
        song.frames = vocal.size() / 2;
        return song;
    }

    // Silent vocal, instrumental ramp on the left channel.
    Song rampSong(const QString& name, std::uint64_t frames)
    {
        // A silent vocal means the mix is the instrumental ramp on its own.
        return writeSong(name, stereo(frames, silence, silence),
                         stereo(frames, [frames](std::uint64_t i) { return ramp(i, frames); }, silence));
    }

    static MixProject project(const Song& song, std::vector<StageParams> stages, std::uint32_t rate = kRate)
    {
        // Starts from `makeProject` for the two stems at the given rate and puts the test's stages
        // in place of its own.
        MixProject p = makeProject(song.vocal.string(), song.instrumental.string(), rate);
        p.stages = std::move(stages);
        return p;
    }

    static bool start(StreamingPreview& preview, const Song& song, std::uint64_t startFrame = 0)
    {
        // Uses a fixed device id. The return value tells whether the start was accepted.
        return preview.start(song.vocal, song.instrumental, L"out-1", startFrame);
    }

    bool play(StreamingPreview& preview, const Song& song, std::vector<StageParams> stages,
              std::uint64_t startFrame = 0)
    {
        // The project must be in place before `start`, which reads it for the new run.
        preview.configureProject(project(song, std::move(stages)), m_cache);
        return start(preview, song, startFrame);
    }

private slots:
    void slotCountPerRate_data()
    {
        QTest::addColumn<uint>("rate");
        QTest::addColumn<uint>("slotCount");
        QTest::newRow("8000") << 8000u << 3u;
        QTest::newRow("44100") << 44100u << 8u;
        QTest::newRow("48000") << 48000u << 9u;
        QTest::newRow("192000") << 192000u << 31u;
        // Rates 1 and 8000 both give 3 slots, so 3 is a floor.
        QTest::newRow("1") << 1u << 3u;
        QTest::newRow("400000") << 400000u << 33u;
    }

    void slotCountPerRate()
    {
        QFETCH(uint, rate);
        QFETCH(uint, slotCount);
        QCOMPARE(StreamingPreview::slotCountFor(rate), slotCount);
    }

    // 0 before the first start, 1 on start, 2 while the device opens, 3
    // playing, 4 paused, back to 3, 5 at the end; a second run ends in 6.
    void statePath()
    {
        const Song song = rampSong("path", kRate);
        Rig rig;
        auto& [out, preview] = rig;
        std::mutex mutex;
        std::vector<int> atDevice;  // states seen by device calls, repeats folded
        // The hook runs on the device thread, hence the mutex. Only the device-creation call and
        // the wait call are recorded, each with the state the preview reports at that moment.
        out.onCall([&](const char* op) {
            const std::string_view name(op);
            if (name != "CoCreateInstance" && name != "WaitForSingleObject")
                return;
            const int state = preview.snapshot().state;
            std::lock_guard lock(mutex);
            if (atDevice.empty() || atDevice.back() != state)
                atDevice.push_back(state);
        });
        QCOMPARE(preview.snapshot().state, int(State::NeverStarted));
        QVERIFY(!preview.busy());
        preview.configure(quillora::test::mixConfig(100, 100, 100));
        QVERIFY(play(preview, song, {pitchEngineStage(false)}));
        // `start` returns while the run is still Buffering and already busy.
        QCOMPARE(preview.snapshot().state, int(State::Buffering));
        QVERIFY(preview.busy());
        // A second start during a run is refused.
        QVERIFY(!start(preview, song));
        QVERIFY(waitUntil([&] { return preview.snapshot().state == State::Playing; }));
        QCOMPARE(preview.snapshot().stage, int(StreamingPreview::Streaming));
        QCOMPARE(preview.snapshot().sampleRate, kRate);
        QCOMPARE(preview.snapshot().totalFrames, song.frames);
        QCOMPARE(preview.detail(), std::string("流式试听"));

        preview.pause(true);
        QVERIFY(waitUntil([&] { return preview.snapshot().state == State::Paused; }));
        const std::uint64_t heard = out.playedFrames();
        QTest::qWait(100);
        // While paused, the device's played count does not move for 100 ms.
        QCOMPARE(out.playedFrames(), heard);
        preview.pause(false);
        QVERIFY(waitUntil([&] { return preview.snapshot().state == State::Playing; }));
        QVERIFY(waitIdle(preview));

        const auto snapshot = preview.snapshot();
        QCOMPARE(snapshot.state, int(State::Finished));
        QCOMPARE(snapshot.error, 0);
        QCOMPARE(snapshot.flags, 0u);
        QCOMPARE(snapshot.playedFrames, song.frames);
        {
            std::lock_guard lock(mutex);
            QVERIFY(atDevice.size() >= 2);
            // The first device call happens in the Opening state, and the next recorded state is
            // Playing.
            QCOMPARE(atDevice.front(), int(State::Opening));
            QCOMPARE(atDevice[1], int(State::Playing));
            QVERIFY(std::count(atDevice.begin(), atDevice.end(), int(State::Paused)) >= 1);
        }
        // Paused in between, yet every frame once and in order.
        const std::vector<float> played = out.played();
        QCOMPARE(played.size(), 2 * song.frames);
        // The pause did not drop or repeat any frame.
        QVERIFY(rampBreaks(played, song.frames).empty());

        // A second run on the same preview opens a second sink.
        QVERIFY(start(preview, song));
        QVERIFY(waitUntil([&] { return preview.snapshot().state == State::Playing; }));
        preview.stop();
        QVERIFY(waitIdle(preview));
        QCOMPARE(preview.snapshot().state, int(State::Stopped));
        QCOMPARE(preview.snapshot().error, 0);
        QCOMPARE(out.sinksAlive(), 0);
        // Two runs made two sinks, and stopping released both.
        QCOMPARE(out.sinksMade(), 2);
    }

    void fileProcessingFailureEndsTheRun_data()
    {
        QTest::addColumn<bool>("configured");
        QTest::addColumn<QList<int>>("kinds");
        QTest::addColumn<uint>("vocalRate");
        QTest::addColumn<QString>("detail");
        // No project was configured, so the run uses the default one. The detail string names the
        // failing step.
        QTest::newRow("default project") << false << QList<int>{} << kRate << "文件处理：STREAM_PROJECT";
        // The vocal rate differs from the instrumental's, which gives a different error name.
        QTest::newRow("default project, 48 kHz vocal")
            << false << QList<int>{} << 48000u << "文件处理：SOURCE_FORMAT";
        QTest::newRow("reverb before pitch") << true << QList<int>{1, 5} << kRate << "文件处理：STREAM_PROJECT";
    }

    void fileProcessingFailureEndsTheRun()
    {
        QFETCH(bool, configured);
        QFETCH(QList<int>, kinds);
        QFETCH(uint, vocalRate);
        QFETCH(QString, detail);
        const std::uint64_t frames = kRate / 2;
        Song song = rampSong("failing", frames);
        // Only the vocal is rewritten, at the row's rate; the instrumental stays at 44100 Hz.
        song.vocal = quillora::test::writeStem(m_dir.filePath("failing-vocal-rate.wav").toStdString(), vocalRate,
                                               stereo(frames, silence, silence));
        Rig rig;
        auto& [out, preview] = rig;
        if (configured) {
            std::vector<StageParams> stages;
            for (int kind : kinds)
                stages.push_back(kind == kPitchStage ? pitchEngineStage(false) : reverbStage(0.3f));
            preview.configureProject(project(song, stages), m_cache);
        }
        QVERIFY(start(preview, song));
        QVERIFY(waitIdle(preview));
        const auto snapshot = preview.snapshot();
        QCOMPARE(snapshot.state, int(State::Failed));
        // File processing failed before any device was opened, so no native device error is
        // reported and no sink is made.
        QCOMPARE(snapshot.error, int(Error::OpenFailed));
        QCOMPARE(snapshot.nativeError, 0);
        QCOMPARE(QString::fromStdString(preview.detail()), detail);
        QCOMPARE(out.sinksMade(), 0);
    }

    // The seek lands while the vocal is being analysed: the analysis starts
    // over and the first frame heard is the target's. (The lower percentage
    // of the restarted analysis shows only for a moment, so only the lasting
    // outcome is checked.)
    void seekDuringAnalysisRestartsAtTheTarget()
    {
        const std::uint64_t frames = 30 * kRate;
        const std::vector<float> sung = voice(frames);
        // The vocal uses the left channel of `voice` and puts it on its right channel; the left
        // stays silent.
        const Song song = writeSong("analysed", stereo(frames, silence, [&](std::uint64_t i) { return sung[2 * i]; }),
                                    stereo(frames, [frames](std::uint64_t i) { return ramp(i, frames); }, silence));
        // A fresh cache, so no earlier case has already analysed this vocal.
        const auto cache = std::make_shared<PitchAnalysisCache>();
        Rig rig;
        auto& [out, preview] = rig;
        preview.configureProject(project(song, {pitchEngineStage(false)}), cache);
        QVERIFY(start(preview, song));

        // Seek once the analysis is well under way.
        int percent = -1;
        // The seek waits until the analysis is between 5 % and 60 %, so it lands in the middle of
        // the work.
        QVERIFY(waitUntil([&] {
            percent = analysisPercent(preview.detail());
            return percent >= 5 && percent <= 60;
        }));
        // The target is one second before the end, so 44100 frames are left to play.
        const std::uint64_t target = frames - kRate;
        preview.seek(target);
        // The detail returns to the streaming label once playback starts after the restarted
        // analysis.
        QVERIFY(waitUntil([&] { return preview.detail() == "流式试听"; }));
        QVERIFY(waitIdle(preview));
        QCOMPARE(preview.snapshot().state, int(State::Finished));
        {
            std::lock_guard lock(cache->mutex);
            // The curve exists, so the restarted analysis ran to the end and stored its result.
            QVERIFY(cache->curve);
        }
        // Nothing from before the target: the gain fades in on the target's frames.
        const std::vector<float> played = out.played();
        // Exactly frames - target frames were played, so nothing from before the seek reached the
        // device.
        QCOMPARE(played.size() / 2, frames - target);
        for (std::size_t i = 0; i < kTenMs; ++i)
            QVERIFY(played[2 * i] <= ramp(target + i, frames) + 1e-6f);
        QVERIFY(rampBreaks(played, frames).empty());
        // The frame just after the fade is source frame target + 441.
        QVERIFY(std::abs(rampFrame(played[2 * kTenMs], frames) - double(target + kTenMs)) < 0.5);
    }

    // Seeking while playing drops the queued and rendered audio at once.
    void seekWhilePlayingDropsStaleBlocks()
    {
        const std::uint64_t frames = 3 * kRate;
        const Song song = rampSong("seek", frames);
        Rig rig;
        auto& [out, preview] = rig;
        QVERIFY(play(preview, song, {pitchEngineStage(false), reverbStage(0.3f)}));
        // Half a second has already played before the seek, so a break must appear later in the
        // output.
        QVERIFY(waitUntil([&] { return out.playedFrames() >= kRate / 2; }));
        const std::uint64_t target = 2 * kRate + 17;
        preview.seek(target);
        QVERIFY(waitIdle(preview));
        QCOMPARE(preview.snapshot().state, int(State::Finished));
        // The seek resets the device once, discarding audio already queued there.
        QCOMPARE(out.calls("Reset"), 1);

        const std::vector<float> played = out.played();
        const std::vector<std::size_t> breaks = rampBreaks(played, frames);
        // A single break: the jump to the seek target. There is no second one from stale blocks
        // played after it.
        QCOMPARE(breaks.size(), std::size_t(1));
        QVERIFY(std::abs(rampFrame(played[2 * breaks[0]], frames) - double(target)) < 0.5);
        // From the break on, exactly the rest of the song after the target is played.
        QCOMPARE(played.size() / 2 - breaks[0], frames - target);
        QVERIFY(breaks[0] >= kRate / 2);
    }

    // 100 % to 75 % while playing: production starts over at the frame that
    // continues the music being heard.
    void tempoChangeRestartsAtTheMappedPosition()
    {
        const std::uint64_t frames = 3 * kRate;
        const Song song = rampSong("tempo", frames);
        Rig rig;
        auto& [out, preview] = rig;
        // The second argument is the tempo in percent, as `outputFramesFor` also takes it.
        QVERIFY(play(preview, song, {pitchEngineStage(false, 100)}));
        QVERIFY(waitUntil([&] { return out.playedFrames() >= kRate; }));
        // Changing only the tempo from 100 to 75 restarts production and resets the device once.
        preview.configureProject(project(song, {pitchEngineStage(false, 75)}), m_cache);
        QVERIFY(waitUntil([&] { return out.calls("Reset") == 1; }));
        const std::uint64_t resetAt = out.playedFrames();
        QVERIFY(waitUntil([&] { return out.playedFrames() >= resetAt + kRate; }));
        preview.stop();
        QVERIFY(waitIdle(preview));
        const auto snapshot = preview.snapshot();
        // The length at 75 % is given by FileProcessor's own mapping.
        QCOMPARE(snapshot.totalFrames, FileProcessor::outputFramesFor(frames, 75));

        const std::vector<float> played = out.played();
        const std::vector<std::size_t> breaks = rampBreaks(played, frames);
        QVERIFY(!breaks.empty());
        const std::size_t at = breaks[0];
        QVERIFY(at >= kRate);
        // The music goes on where it was (the device may play a few waits
        // more before the restart reaches it) and from there at three
        // quarters of the speed.
        const double before = rampFrame(played[2 * at - 2], frames);
        const double after = rampFrame(played[2 * at], frames);
        // The jump across the restart is under 4410 source frames, which allows for the device
        // playing a few more waits before the restart reaches it.
        QVERIFY2(std::abs(after - before) < 10 * kTenMs, qPrintable(QString("%1 -> %2").arg(before).arg(after)));
        // Measurement starts 100 ms after the break, so any fade is past, and covers half a
        // second.
        const std::size_t from = at + kRate / 10;
        const std::size_t span = kRate / 2;
        QVERIFY(played.size() / 2 >= from + span);
        const double speed =
            (rampFrame(played[2 * (from + span)], frames) - rampFrame(played[2 * from], frames)) / span;
        // At 75 % each played frame moves the ramp by 0.75 source frames.
        QVERIFY2(std::abs(speed - 0.75) < 0.01, qPrintable(QString::number(speed)));
        // playedFrames is counted on the stretched timeline, so it exceeds the source position
        // divided by 0.75.
        QVERIFY(snapshot.playedFrames > std::uint64_t(after / 0.75));
    }

    // Reverb and pitch settings other than the tempo change in place.
    void inPlaceChangeKeepsPlaying_data()
    {
        QTest::addColumn<bool>("reverb");
        QTest::newRow("reverb wet 0 to 0.6") << true;
        QTest::newRow("transposed by 5 semitones") << false;
    }

    void inPlaceChangeKeepsPlaying()
    {
        QFETCH(bool, reverb);
        const std::uint64_t frames = 2 * kRate;
        // A burst every 8820 frames gives 10 bursts in 2 seconds.
        constexpr std::uint64_t kBurstEvery = kRate / 5;
        const std::vector<float> bursts = burstTrain(frames, kBurstEvery);
        // Instrumental ramp on the left, vocal bursts on the right.
        const Song song = writeSong("inplace", stereo(frames, silence, [&](std::uint64_t i) { return bursts[2 * i]; }),
                                    stereo(frames, [frames](std::uint64_t i) { return ramp(i, frames); }, silence));
        Rig rig;
        auto& [out, preview] = rig;
        // The reverb stage is present from the start with wet 0, so the later change only alters a
        // setting.
        QVERIFY(play(preview, song, {pitchEngineStage(false), reverbStage(0.0f)}));
        QVERIFY(waitUntil([&] { return out.playedFrames() >= kRate / 2; }));
        StageParams pitch = pitchEngineStage(false);
        if (!reverb)
            pitch.pitch.transposeCents = 500;
        preview.configureProject(project(song, {pitch, reverbStage(reverb ? 0.6f : 0.0f)}), m_cache);
        QVERIFY(waitIdle(preview));
        QCOMPARE(preview.snapshot().state, int(State::Finished));
        // No device reset: the change is applied in place.
        QCOMPARE(out.calls("Reset"), 0);

        const std::vector<float> played = out.played();
        // All frames played exactly once, with the ramp unbroken.
        QCOMPARE(played.size(), 2 * frames);
        QVERIFY(rampBreaks(played, frames).empty());
        // The first and the last burst: before and after the change.
        const auto right = [&](std::size_t from, std::size_t count) {
            std::vector<float> samples(count);
            for (std::size_t i = 0; i < count; ++i)
                samples[i] = played[2 * (from + i) + 1];
            return samples;
        };
        // Centre of the last burst: (10 - 1) * 8820 + 4410 = 83790.
        const std::size_t lastBurst = (frames / kBurstEvery - 1) * kBurstEvery + kBurstEvery / 2;
        if (reverb) {
            // Between two bursts: silent before, the reverb's tail after.
            const auto gapEnergy = [&](std::size_t burst) {
                double energy = 0.0;
                for (float v : right(burst + kBurstEvery / 4, kBurstEvery / 4))
                    energy += double(v) * v;
                return energy;
            };
            // Before the change the reverb is at wet 0, so this gap is exactly silent.
            QCOMPARE(gapEnergy(kBurstEvery / 2), 0.0);
            // The gap after the second-to-last burst, which comes after the change, holds the
            // reverb's tail.
            QVERIFY(gapEnergy(lastBurst - kBurstEvery) > 1e-3);
        } else {
            // 1 kHz before, about 1335 Hz after (the shifted burst is smeared a little).
            const std::vector<float> first = right(kBurstEvery / 2 - 400, 800);
            const std::vector<float> last = right(lastBurst - 400, 800);
            using quillora::test::toneFrequency;
            QVERIFY(std::abs(toneFrequency(first.data(), first.size(), kRate) - 1000.0) < 20.0);
            // Five semitones up is a ratio of 2^(5/12), about 1.335, so 1000 Hz becomes about 1335
            // Hz. The wider tolerance allows for the smeared burst.
            QVERIFY(std::abs(toneFrequency(last.data(), last.size(), kRate) - 1000.0 * std::exp2(5.0 / 12.0)) < 50.0);
        }
    }

    // The output fades between the processed and the unprocessed vocal over
    // 10 ms, and the gain rises from 0 to the volume (at most 100 %) over 10 ms.
    void auditionAndGainRamp_data()
    {
        QTest::addColumn<bool>("unprocessedAtStart");
        QTest::addColumn<bool>("switchWhilePlaying");
        QTest::addColumn<uint>("outputPercent");
        QTest::addColumn<float>("volume");
        QTest::newRow("switched while playing") << false << true << 100u << 1.0f;
        QTest::newRow("unprocessed from the start") << true << false << 100u << 1.0f;
        QTest::newRow("150 % plays at 100 %") << true << false << 150u << 1.0f;
        QTest::newRow("50 %") << true << false << 50u << 0.5f;
    }

    void auditionAndGainRamp()
    {
        QFETCH(bool, unprocessedAtStart);
        QFETCH(bool, switchWhilePlaying);
        QFETCH(uint, outputPercent);
        QFETCH(float, volume);
        // The processed vocal is a reverb with a 500 ms pre-delay and no dry
        // share: silent for half a second, while the unprocessed vocal is 0.5.
        const std::uint64_t frames = kRate;
        // The vocal is a constant 0.5 and the instrumental is silent, so the output is only the
        // vocal path.
        const Song song = writeSong("audition", constant(frames, 0.5f), constant(frames, 0.0f));
        Rig rig;
        auto& [out, preview] = rig;
        preview.configure(quillora::test::mixConfig(100, 100, outputPercent));
        preview.configureProject(project(song, {pitchEngineStage(false), reverbStage(1.0f, 0.0f, 500.0f)}), m_cache);
        // true selects the unprocessed vocal.
        preview.audition(unprocessedAtStart);
        // The fake stops after the first pass, so the audition switch can be made at a known
        // frame.
        out.hold();
        QVERIFY(start(preview, song));
        QVERIFY(out.waitUntilHeld());
        const std::uint64_t switchAt = out.releasedFrames();  // what the first pass queued
        // The first pass queued 1764 frames, which is 40 ms.
        QCOMPARE(switchAt, std::uint64_t(kRate / 25));
        if (switchWhilePlaying)
            preview.audition(true);
        out.resume();
        QVERIFY(waitUntil([&] { return out.playedFrames() >= kRate / 5; }));
        preview.stop();
        QVERIFY(waitIdle(preview));

        const std::vector<float> played = out.played();
        // 100 / 44100 equals 1/441 per frame, the step of both the gain ramp and the crossfade.
        const float step = 100.0f / kRate;
        for (std::size_t i = 0; i < kRate / 5; ++i) {
            // The gain rises to the volume and stops there. At 50 % it stops at 0.5 after 221
            // frames; at 150 % the row expects a cap of 1.
            const float g = std::min(volume, (i + 1) * step);
            float x = unprocessedAtStart ? 1.0f : 0.0f;
            if (switchWhilePlaying && i >= switchAt)
                x = std::min(1.0f, (i - switchAt + 1) * step);
            // The processed vocal is silent throughout the first 200 ms checked, so only the
            // unprocessed share is heard. Example at frame 100, unprocessed from the start at 100
            // %: g = 101/441, about 0.229, so the sample is about 0.1145.
            const float expected = 0.5f * x * g;
            QVERIFY2(std::abs(played[2 * i] - expected) < 1e-4f && std::abs(played[2 * i + 1] - expected) < 1e-4f,
                     qPrintable(QString("frame %1: %2, expected %3").arg(i).arg(played[2 * i]).arg(expected)));
        }
    }

    void clampedSamplesAreCounted()
    {
        const std::uint64_t frames = kRate / 2;
        const Song song = writeSong("loud", constant(frames, 1.0f), constant(frames, -1.0f));
        // The vocal and instrumental at 0.75 each sum to 1.5 on both channels.
        const Song louder = writeSong("louder", constant(frames, 0.75f), constant(frames, 0.75f));
        Rig rig;
        auto& [out, preview] = rig;
        QVERIFY(play(preview, louder, {pitchEngineStage(false)}));
        QVERIFY(waitIdle(preview));
        QCOMPARE(preview.snapshot().state, int(State::Finished));
        const std::vector<float> played = out.played();
        QCOMPARE(played.size(), 2 * frames);
        // The mix is clamped to 1.
        QCOMPARE(*std::max_element(played.begin(), played.end()), 1.0f);
        // 1.5 x g exceeds 1 once the gain passes 2/3.
        const auto clamped = std::count(played.begin(), played.end(), 1.0f);
        // The preview's own count of clamped samples is within 2 of the number found in the
        // output.
        QVERIFY(std::abs(qint64(preview.snapshot().limitedSamples) - qint64(clamped)) <= 2);
        // Every sample from the end of the fade onward is clamped.
        QVERIFY(clamped > qint64(2 * frames - 2 * kTenMs));

        // Vocal and instrumental cancel out: nothing to clamp.
        QVERIFY(play(preview, song, {pitchEngineStage(false)}));
        // A vocal of 1 and an instrumental of -1 cancel, leaving nothing to clamp.
        QVERIFY(waitIdle(preview));
        QCOMPARE(preview.snapshot().limitedSamples, 0u);
    }

    void startPastTheEndFinishes()
    {
        const Song song = rampSong("end", kRate / 2);
        Rig rig;
        auto& [out, preview] = rig;
        // A start frame ten times the length is past the end.
        QVERIFY(play(preview, song, {pitchEngineStage(false)}, 10 * song.frames));
        QVERIFY(waitIdle(preview));
        const auto snapshot = preview.snapshot();
        QCOMPARE(snapshot.state, int(State::Finished));
        QCOMPARE(snapshot.error, 0);
        // The run finishes with the played position at the end, yet no frame reaches the device.
        QCOMPARE(snapshot.playedFrames, song.frames);
        QCOMPARE(snapshot.totalFrames, song.frames);
        QVERIFY(out.played().empty());
    }

    // Paused before the device opens: state 4 while the producer gets ready;
    // the device opens, but nothing plays until the pause ends.
    void pauseBeforeTheDeviceOpens()
    {
        const Song song = rampSong("paused", kRate);
        Rig rig;
        auto& [out, preview] = rig;
        // Starts at source frame 1000 and pauses right away.
        QVERIFY(play(preview, song, {pitchEngineStage(false)}, 1000));
        preview.pause(true);
        QVERIFY(waitUntil([&] { return preview.snapshot().state == State::Paused; }));
        QVERIFY(waitUntil([&] {
            // The device opens and one sink exists while the state stays Paused.
            return preview.snapshot().stage == StreamingPreview::Streaming && out.sinksMade() == 1;
        }));
        QTest::qWait(50);
        QCOMPARE(preview.snapshot().state, int(State::Paused));
        // No frame has been handed to the device during the pause.
        QCOMPARE(out.releasedFrames(), 0u);
        preview.pause(false);
        QVERIFY(waitIdle(preview));
        QCOMPARE(preview.snapshot().state, int(State::Finished));
        const std::vector<float> played = out.played();
        // After resuming, the song plays from frame 1000 to the end.
        QCOMPARE(played.size() / 2, song.frames - 1000);
        // The last played frame is the song's last source frame.
        QVERIFY(std::abs(rampFrame(played[2 * (played.size() / 2 - 1)], song.frames) - double(song.frames - 1)) < 0.5);
        QVERIFY(rampBreaks(played, song.frames).empty());
    }

    void stopDuringAnalysisIsNoFailure()
    {
        const Song song = rampSong("stopped", kRate);
        const auto cache = std::make_shared<PitchAnalysisCache>();
        Rig rig;
        auto& [out, preview] = rig;
        preview.configureProject(project(song, {pitchEngineStage(false)}), cache);
        {
            // The analysis waits for the cache.
            std::lock_guard lock(cache->mutex);
            // The cache mutex is held in this scope, so the analysis stays at 0 % and cannot store
            // a curve.
            QVERIFY(start(preview, song));
            QVERIFY(waitUntil([&] { return preview.detail() == "分析人声 0%"; }));
            // `stop` is called while the lock is still held. The analysis sees the stop only after
            // the scope ends.
            preview.stop();
        }
        QVERIFY(waitIdle(preview));
        QCOMPARE(preview.snapshot().state, int(State::Stopped));
        QCOMPARE(preview.snapshot().error, 0);
        // A stop during analysis is not an error, and no sink was ever made.
        QCOMPARE(out.sinksMade(), 0);
        std::lock_guard lock(cache->mutex);
        // The stopped analysis stored no curve.
        QVERIFY(!cache->curve);
    }

    void deviceFailureEndsTheRun_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("error");
        QTest::addColumn<int>("nativeError");
        QTest::addColumn<QString>("detail");
        // framesPerWait set to 0 makes the device consume nothing. Per the row's name, 3 s of that
        // ends the run with error 9.
        QTest::newRow("sink stalls for 3 s") << "stall" << 9 << 0 << "输出设备失败";
        QTest::newRow("buffer call fails") << "GetBuffer" << 8 << -5 << "输出设备失败";
        QTest::newRow("open fails") << "Initialize" << 7 << -22 << "输出设备失败";
        QTest::newRow("padding above capacity") << "padding" << 8 << 0 << "输出设备失败";
        QTest::newRow("capacity 0") << "capacity" << 8 << 0 << "输出设备失败";
        // An empty factory fails before any device call, with an internal detail string.
        QTest::newRow("no factory") << "factory" << 10 << 0 << "输出：STREAM_INTERNAL";
    }

    void deviceFailureEndsTheRun()
    {
        QFETCH(QString, fault);
        QFETCH(int, error);
        QFETCH(int, nativeError);
        QFETCH(QString, detail);
        const Song song = rampSong("device", 6 * kRate);
        FakeOutput::Options options = paced();
        if (fault == "capacity")
            options.capacity = 0;
        Rig rig(options);
        auto& [out, preview] = rig;
        if (fault == "GetBuffer")
            out.failOn("GetBuffer", Error::DeviceCall, -5, 3);
        if (fault == "Initialize")
            out.failOn("Initialize", Error::DeviceSetup, -22);
        if (fault == "factory")
            preview.setFactory({});
        QVERIFY(play(preview, song, {pitchEngineStage(false)}));
        preview.setFactory(out.factory());  // ignored while running
        if (fault == "stall" || fault == "padding") {
            // These two faults are injected only once playback is running.
            QVERIFY(waitUntil([&] { return preview.snapshot().state == State::Playing; }));
            if (fault == "stall")
                out.setFramesPerWait(0);
            else
                out.setReportedPadding(options.capacity + 1);
        }
        QVERIFY(waitIdle(preview));
        const auto snapshot = preview.snapshot();
        QCOMPARE(snapshot.state, int(State::Failed));
        QCOMPARE(snapshot.error, error);
        QCOMPARE(snapshot.nativeError, nativeError);
        QCOMPARE(QString::fromStdString(preview.detail()), detail);
        // Whatever the failure, the sink is released.
        QCOMPARE(out.sinksAlive(), 0);
    }

    // New stems at another rate: the device is opened again at that rate.
    void rateChangeReopensTheDevice()
    {
        const std::uint64_t frames = 2 * kRate;
        const Song song = rampSong("rate", frames);
        Rig rig;
        auto& [out, preview] = rig;
        QVERIFY(play(preview, song, {pitchEngineStage(false)}));
        QVERIFY(waitUntil([&] { return out.playedFrames() >= kRate / 2; }));

        // Same song at half the rate, put in place as whole files.
        const std::uint32_t half = kRate / 2;
        // The ramp runs over the halved length. Read back with the original length, each new frame
        // moves the ramp by 2, so it keeps pace in seconds with the old file.
        const auto halfRamp = [&](std::uint64_t i) { return ramp(i, frames / 2); };
        const Song replaced =
            writeSong("rate-new", stereo(frames / 2, silence, silence), stereo(frames / 2, halfRamp, silence), half);
        // The new files replace the old ones under the same paths, so the project's paths stay
        // valid.
        std::filesystem::rename(replaced.vocal, song.vocal);
        std::filesystem::rename(replaced.instrumental, song.instrumental);
        // The project's rate changes, which reopens the device.
        preview.configureProject(project(song, {pitchEngineStage(false)}, half), m_cache);
        QVERIFY(waitIdle(preview));

        const auto snapshot = preview.snapshot();
        QCOMPARE(snapshot.state, int(State::Finished));
        QCOMPARE(snapshot.sampleRate, half);
        QCOMPARE(snapshot.totalFrames, frames / 2);
        QCOMPARE(out.sinksMade(), 2);
        // A second sink is made, opened at 22050 Hz.
        QCOMPARE(out.openedRate(), half);
        // The music goes on where it was.
        const std::vector<float> played = out.played();
        const std::vector<std::size_t> breaks = rampBreaks(played, frames);
        QVERIFY(!breaks.empty());
        const double before = rampFrame(played[2 * breaks[0] - 2], frames);
        const double after = rampFrame(played[2 * breaks[0]], frames);
        // Measured in units of the original frames, the jump is under 4410, so the music continues
        // where it was.
        QVERIFY2(std::abs(after - before) < 10 * kTenMs, qPrintable(QString("%1 -> %2").arg(before).arg(after)));
        // After the break each played frame moves 2 original frames, which means the new file
        // plays at its own rate.
        QVERIFY(rampBreaks(played, frames, 2.0, 0.5, breaks[0]).empty());
    }

    // Once playing, the output thread allocates nothing, through seeks,
    // in-place changes, audition and volume changes.
    void outputThreadAllocatesNothing()
    {
        const std::uint64_t frames = 3 * kRate;
        const Song song = rampSong("realtime", frames);
        Rig rig;
        auto& [out, preview] = rig;
        // Storage for the recorded frames is reserved in advance, so the fake's own recording does
        // not allocate on the output thread.
        out.reserve(2 * frames);
        std::atomic<std::uint64_t> atStart{0};
        std::atomic<std::uint64_t> latest{0};
        // The hook runs on the output thread, so allocationsOnThisThread counts that thread's
        // allocations. The count is recorded at the first Start and refreshed at every later wait.
        out.onCall([&](const char* op) {
            const std::string_view name(op);
            const std::uint64_t now = quillora::testing::allocationsOnThisThread();
            if (name == "Start" && atStart.load() == 0)
                atStart.store(now);
            if (name == "WaitForSingleObject" && atStart.load() != 0)
                latest.store(now);
        });
        QVERIFY(play(preview, song, {pitchEngineStage(false), reverbStage(0.2f)}));
        QVERIFY(waitUntil([&] { return out.playedFrames() >= kRate / 4; }));
        preview.seek(kRate);
        // Waits for the seek's device reset and for half a second of played frames.
        QVERIFY(waitUntil([&] { return out.calls("Reset") == 1 && out.playedFrames() >= kRate / 2; }));
        preview.configureProject(project(song, {pitchEngineStage(false), reverbStage(0.5f)}), m_cache);
        preview.audition(true);
        preview.configure(quillora::test::mixConfig(100, 100, 60));
        preview.pause(true);
        QVERIFY(waitUntil([&] { return preview.snapshot().state == State::Paused; }));
        preview.pause(false);
        const std::uint64_t resumedAt = out.playedFrames();
        QVERIFY(waitUntil([&] { return out.playedFrames() >= resumedAt + kRate / 4; }));
        // Read before `stop`, so anything the teardown allocates is not counted.
        const std::uint64_t allocated = latest.load();
        preview.stop();
        QVERIFY(waitIdle(preview));
        QVERIFY(atStart.load() != 0);
        // Equal counts mean no allocation on the output thread from Start to the last wait
        // observed.
        QCOMPARE(allocated, atStart.load());
    }

    // A warm start near a frame sounds like playing there from the top:
    // sample for sample where nothing is phase-vocoded, else with the same
    // timing and level.
    void warmStartMatchesPlayingFromTheTop_data()
    {
        QTest::addColumn<int>("tempo");
        QTest::addColumn<bool>("correct");
        QTest::addColumn<int>("transposeCents");
        QTest::addColumn<float>("wet");
        QTest::addColumn<bool>("exact");
        // Only the reverb row is expected to match exactly: no stage in it is phase-vocoded.
        QTest::newRow("100 %, reverb") << 100 << false << 0 << 0.4f << true;
        QTest::newRow("100 %, correction") << 100 << true << 0 << 0.0f << false;
        QTest::newRow("75 %, correction and reverb") << 75 << true << 0 << 0.4f << false;
        QTest::newRow("125 %, transposed") << 125 << false << 300 << 0.0f << false;
    }

    void warmStartMatchesPlayingFromTheTop()
    {
        QFETCH(int, tempo);
        QFETCH(bool, correct);
        QFETCH(int, transposeCents);
        QFETCH(float, wet);
        QFETCH(bool, exact);
        const std::uint64_t frames = 4 * kRate;
        constexpr std::uint64_t kBurstEvery = kRate / 10;
        const std::vector<float> bursts = burstTrain(frames, kBurstEvery);
        // `voice` is the vocal, and bursts every 100 ms form the instrumental.
        const Song song = writeSong("warm", voice(frames), bursts);
        StageParams pitch = pitchEngineStage(correct, tempo);
        pitch.pitch.transposeCents = transposeCents;
        MixProject p = project(song, {pitch, reverbStage(wet, 1.5f, 20.0f)});
        RenderContext context;
        context.cache = m_cache;

        // The target is 60 % into the output timeline, plus 123 frames so it does not fall on a
        // round position.
        const std::uint64_t target = FileProcessor::outputFramesFor(frames, tempo) * 6 / 10 + 123;
        const std::uint64_t length = kRate;
        // Two processors on the same project and cache, read directly with no device involved.
        FileProcessor top(p, song.vocal, song.instrumental, context);
        FileProcessor warm(p, song.vocal, song.instrumental, context);
        std::vector<float> a(2 * kBlockFrames), b(2 * kBlockFrames);
        // Reads and discards in blocks of at most kBlockFrames until the given frame; no
        // unprocessed stream is requested.
        const auto skipTo = [&](FileProcessor& processor, std::uint64_t frame) {
            while (processor.position() < frame)
                processor.read(a.data(), b.data(), nullptr,
                               std::min<std::uint64_t>(kBlockFrames, frame - processor.position()));
        };
        // `startNear` returns the frame the warm processor begins from, at or before the target.
        const std::uint64_t warmFrom = warm.startNear(target);
        QVERIFY(warmFrom <= target);
        QVERIFY2(target - warmFrom < 2 * kRate, "the warm-up is short");
        skipTo(top, target);
        skipTo(warm, target);
        // After skipping, both processors stand exactly at the target.
        QCOMPARE(warm.position(), target);

        struct Streams {
            std::vector<float> vocal, instrumental, unprocessed;
        };
        // Each stream holds one second of interleaved stereo, zeroed.
        Streams expected{constant(length, 0.0f), constant(length, 0.0f), constant(length, 0.0f)};
        Streams got = expected;
        QCOMPARE(top.read(expected.vocal.data(), expected.instrumental.data(), expected.unprocessed.data(), length),
                 length);
        QCOMPARE(warm.read(got.vocal.data(), got.instrumental.data(), got.unprocessed.data(), length), length);

        const std::pair<const std::vector<float>*, const std::vector<float>*> pairs[] = {
            {&expected.vocal, &got.vocal}, {&expected.instrumental, &got.instrumental},
            {&expected.unprocessed, &got.unprocessed}};
        for (const auto& [want, have] : pairs) {
            // Exact rows: the energy of the difference may be at most 1e-4 of the signal's energy,
            // that is -40 dB.
            if (exact) {
                double signal = 0.0, noise = 0.0;
                for (std::size_t i = 0; i < want->size(); ++i) {
                    signal += double((*want)[i]) * (*want)[i];
                    noise += double((*have)[i] - (*want)[i]) * ((*have)[i] - (*want)[i]);
                }
                QVERIFY2(noise <= signal * 1e-4, "within -40 dB of playing from the top");
                continue;
            }
            if (want == &expected.instrumental)
                continue;  // bursts: compared below
            // Level per 50 ms.
            constexpr std::size_t kWindow = kRate / 20;
            // Windows of 2205 frames, each within 2 dB of the reference level.
            for (std::size_t at = 0; at + kWindow <= length; at += kWindow) {
                double e1 = 0.0, e2 = 0.0;
                for (std::size_t i = 2 * at; i < 2 * (at + kWindow); ++i) {
                    e1 += double((*want)[i]) * (*want)[i];
                    e2 += double((*have)[i]) * (*have)[i];
                }
                QVERIFY2(std::abs(10.0 * std::log10(e2 / e1)) < 2.0, qPrintable(QString("window at %1").arg(at)));
            }
        }
        // The instrumental's bursts land where and as loud as they do when
        // playing from the top.
        const double spacing = double(kBurstEvery) * 100.0 / tempo;
        // Burst spacing on the output timeline is 4410 * 100 / tempo frames, for example 5880 at
        // 75 % and 3528 at 125 %. `first` is the first burst index whose centre lies near or after
        // the target.
        const auto first = static_cast<std::uint64_t>(std::ceil((double(target) - spacing / 2) / spacing));
        int compared = 0;
        double offsets = 0.0;
        for (std::uint64_t k = first;; ++k) {
            // The burst's centre relative to the start of the read. Bursts whose window would
            // start before the read are skipped.
            const double centre = (double(k) + 0.5) * spacing - double(target);
            if (centre < spacing / 2)
                continue;
            const auto from = static_cast<std::size_t>(centre - spacing / 2);
            const auto to = static_cast<std::size_t>(centre + spacing / 2);
            // Stops at the first burst whose window runs past the second that was read.
            if (to > length)
                break;
            const double c1 = quillora::test::energyCentre(expected.instrumental.data() + 2 * from, to - from, 2);
            const double c2 = quillora::test::energyCentre(got.instrumental.data() + 2 * from, to - from, 2);
            // The stretcher's grid moves single transients by up to a millisecond or so.
            QVERIFY2(std::abs(c2 - c1) < kRate / 500.0,
                     qPrintable(QString("burst %1: %2 against %3").arg(k).arg(c2).arg(c1)));
            // The signed offsets are summed to check the average; each burst may be off by up to
            // 88.2 frames, which is 2 ms.
            offsets += c2 - c1;
            double e1 = 0.0, e2 = 0.0;
            for (std::size_t i = 2 * from; i < 2 * to; ++i) {
                e1 += double(expected.instrumental[i]) * expected.instrumental[i];
                e2 += double(got.instrumental[i]) * got.instrumental[i];
            }
            // Each burst's energy is within 1 dB of the reference.
            QVERIFY2(std::abs(10.0 * std::log10(e2 / e1)) < 1.0, qPrintable(QString("burst %1").arg(k)));
            ++compared;
        }
        QVERIFY(compared >= 5);
        // The mean offset is under 22.05 frames.
        QVERIFY2(std::abs(offsets / compared) < kRate / 2000.0, "on average within half a millisecond");
    }
};

QTEST_GUILESS_MAIN(TestStreamingPreview)
#include "tst_streaming_preview.moc"
