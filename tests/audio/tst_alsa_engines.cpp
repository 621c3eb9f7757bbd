// The playback session and the microphone monitor end to end over real ALSA
// devices: a private .asoundrc with `file` PCMs plays into raw files and
// captures from prepared ones, with no sound card. The `null` PCM below them
// is not paced, so a run goes as fast as the engines can write or read.

#include "audio/microphone.h"
#include "audio/session.h"
#include "audio/wasapi.h"
#include "support/alsa_fixture.h"
#include "support/song_stems.h"

#include <QFileInfo>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <vector>

using namespace quillora::audio;
using quillora::test::AlsaFixture;
using quillora::test::mixConfig;
using quillora::test::waitUntil;
using quillora::test::writeStem;

Q_DECLARE_METATYPE(InputActivity)
Q_DECLARE_METATYPE(MixConfig)

namespace {

const QString kSpeakers = QStringLiteral("quillora_e2e_speakers");
// Converts any rate to 48 kHz; its file holds the stream as the client wrote it.
const QString kSpeakers48k = QStringLiteral("quillora_e2e_speakers_48k");

// Capture devices over prepared files: {name, rate (0: 48 kHz), channels (0: stereo), left and right peak}.
struct PreparedInput {
    const char* name;
    unsigned rate;
    unsigned channels;
    float left;
    float right;
};
constexpr PreparedInput kInputs[] = {
    {"quillora_e2e_loud", 0, 0, 0.5f, 0.5f},
    {"quillora_e2e_quiet", 0, 0, 0.001f, 0.001f},
    {"quillora_e2e_between", 0, 0, 0.00946f, 0.00946f},  // -43.5 dBFS RMS: between close and open level
    {"quillora_e2e_left_only", 0, 0, 0.5f, 0.0f},
    {"quillora_e2e_loud_8k", 8000, 0, 0.5f, 0.5f},
    {"quillora_e2e_quiet_8k", 8000, 0, 0.001f, 0.001f},
    {"quillora_e2e_loud_mono", 0, 1, 0.5f, 0.5f},  // silence after its samples, not stale data
};
constexpr double kToneHz = 1000.0;  // whole cycles in every 10 ms block at 8 and 48 kHz
constexpr double kPreparedSeconds = 2.0;

std::vector<float> tone(unsigned rate, unsigned channels, float left, float right)
{
    const std::size_t frames = std::size_t(rate * kPreparedSeconds);
    std::vector<float> samples(frames * channels);
    for (std::size_t f = 0; f < frames; ++f) {
        const double s = std::sin(2.0 * std::numbers::pi * kToneHz * double(f) / rate);
        samples[f * channels] = float(left * s);
        if (channels == 2)
            samples[f * channels + 1] = float(right * s);
    }
    return samples;
}

struct Song {
    std::filesystem::path vocal;
    std::filesystem::path instrumental;
    std::vector<float> vocalSamples;
    std::vector<float> instrumentalSamples;
    std::uint32_t rate = 0;
};

// About half a second of two stems whose channels differ, so mix-ups show;
// the length is no whole number of device periods.
Song writeSong(const QString& folder, std::uint32_t rate)
{
    Song song;
    song.rate = rate;
    const std::size_t frames = rate / 2 + 123;
    song.vocalSamples.resize(frames * 2);
    song.instrumentalSamples.resize(frames * 2);
    for (std::size_t f = 0; f < frames; ++f) {
        const double t = double(f) / rate;
        song.vocalSamples[2 * f] = float(0.4 * std::sin(2.0 * std::numbers::pi * 440.0 * t));
        song.vocalSamples[2 * f + 1] = float(0.35 * std::sin(2.0 * std::numbers::pi * 660.0 * t));
        song.instrumentalSamples[2 * f] = float(0.3 * std::cos(2.0 * std::numbers::pi * 110.0 * t));
        song.instrumentalSamples[2 * f + 1] = float(-0.25 * std::sin(2.0 * std::numbers::pi * 220.0 * t));
    }
    song.vocal = writeStem((folder + QStringLiteral("/vocal.wav")).toStdString(), rate, song.vocalSamples);
    song.instrumental =
        writeStem((folder + QStringLiteral("/instrumental.wav")).toStdString(), rate, song.instrumentalSamples);
    return song;
}

struct Expected {
    std::vector<float> samples;
    std::uint64_t limited = 0;
};

// What the listener should hear from `first` on: every level rises from 0
// toward its target by 1/(rate x 10 ms) per frame, the original vocal fades in
// over 10 ms when it is wanted, and the mix is limited to -1..1.
Expected expectedMix(const Song& song, const MixConfig& config, bool vocalHeard, std::size_t first = 0)
{
    Expected e;
    const std::size_t frames = song.vocalSamples.size() / 2 - first;
    e.samples.resize(frames * 2);
    const double step = 1.0 / (song.rate * 0.01);
    auto ramp = [step](std::size_t frame, double target) { return std::min(double(frame + 1) * step, target); };
    for (std::size_t f = 0; f < frames; ++f) {
        const double vocal = ramp(f, config.vocalPercent / 100.0);
        const double instrumental = ramp(f, config.instrumentalPercent / 100.0);
        const double output = ramp(f, config.outputPercent / 100.0);
        const double fade = vocalHeard ? ramp(f, 1.0) : 0.0;
        for (std::size_t c = 0; c < 2; ++c) {
            const std::size_t i = 2 * (first + f) + c;
            double s = (song.vocalSamples[i] * vocal * fade + song.instrumentalSamples[i] * instrumental) * output;
            if (s > 1.0 || s < -1.0) {
                s = std::clamp(s, -1.0, 1.0);
                ++e.limited;
            }
            e.samples[2 * f + c] = float(s);
        }
    }
    return e;
}

// The device may put silence before the stream, and after it when it rounds
// the end up to a whole period; in between the file holds the mix exactly as
// rendered (within float rounding of the gain steps).
void verifyPlayed(const std::vector<float>& played, const std::vector<float>& expected)
{
    QVERIFY2(played.size() >= expected.size(),
             qPrintable(QStringLiteral("%1 samples played, %2 expected").arg(played.size()).arg(expected.size())));
    auto audible = [](float s) { return s != 0.0f; };
    const auto firstPlayed = std::size_t(std::find_if(played.begin(), played.end(), audible) - played.begin());
    const auto firstExpected = std::size_t(std::find_if(expected.begin(), expected.end(), audible) - expected.begin());
    QVERIFY(firstExpected < expected.size());
    QVERIFY(firstPlayed >= firstExpected);
    const std::size_t lead = (firstPlayed - firstExpected) / 2 * 2;
    QVERIFY(lead + expected.size() <= played.size());
    QVERIFY(std::all_of(played.begin() + std::ptrdiff_t(lead + expected.size()), played.end(),
                        [](float s) { return s == 0.0f; }));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (std::abs(played[lead + i] - expected[i]) > 1e-4f)
            QFAIL(qPrintable(QStringLiteral("frame %1 channel %2: played %3, expected %4")
                                 .arg(i / 2).arg(i % 2).arg(played[lead + i]).arg(expected[i])));
    }
}

}  // namespace

class TestAlsaEngines : public QObject {
    Q_OBJECT

    AlsaFixture m_fixture;
    QString m_speakersFile;
    QString m_speakers48kFile;

    QString outputFile(const QString& device) const
    {
        return device == kSpeakers ? m_speakersFile : m_speakers48kFile;
    }

    // Plays the whole song and checks the run's record.
    void playSong(Session& session, const Song& song, const QString& device)
    {
        QFile(outputFile(device)).resize(0);
        QVERIFY(session.start(song.vocal, song.instrumental, device.toStdWString(), 0));
        QVERIFY(waitUntil([&] { return session.idle.load(); }));

        const Snapshot s = session.snapshot();
        const PlaybackDiagnostics d = session.diagnostics();
        QCOMPARE(d.failureOperation, "none");
        QCOMPARE(s.error, 0);
        QCOMPARE(s.nativeError, 0);
        QCOMPARE(s.state, std::int32_t(Session::Finished));
        QCOMPARE(s.stage, 2);
        QCOMPARE(s.flags, 3u);
        QCOMPARE(s.sampleRate, song.rate);
        QCOMPARE(s.totalFrames, std::uint64_t(song.vocalSamples.size() / 2));
        QCOMPARE(s.playedFrames, s.totalFrames);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_fixture.isValid());
        m_speakersFile = m_fixture.addOutput(kSpeakers, QStringLiteral("End-to-end speakers"));
        m_speakers48kFile = m_fixture.addOutput(kSpeakers48k, QStringLiteral("End-to-end 48 kHz speakers"), 48000);
        for (const PreparedInput& in : kInputs) {
            m_fixture.addInput(QString::fromLatin1(in.name), QString::fromLatin1(in.name),
                               tone(in.rate ? in.rate : 48000, in.channels ? in.channels : 2, in.left, in.right),
                               in.rate, in.channels);
        }
        QVERIFY(m_fixture.install());
    }

    void sessionPlaysSongIntoDevice_data()
    {
        QTest::addColumn<QString>("device");
        QTest::addColumn<quint32>("rate");
        QTest::addColumn<MixConfig>("config");
        QTest::addColumn<bool>("vocalHeard");
        QTest::newRow("defaults: vocal muted, output 20%") << kSpeakers << 48000u << MixConfig{} << false;
        QTest::newRow("vocal wanted, full levels") << kSpeakers << 48000u << mixConfig(100, 100, 100) << true;
        QTest::newRow("set volumes") << kSpeakers << 48000u << mixConfig(50, 150, 80, 3, false, 1) << true;
        QTest::newRow("vocal always off") << kSpeakers << 48000u << mixConfig(100, 100, 100, 0, false, 2) << false;
        QTest::newRow("limited to full scale") << kSpeakers << 48000u << mixConfig(200, 200, 150) << true;
        QTest::newRow("44.1 kHz song on a 48 kHz device") << kSpeakers48k << 44100u << mixConfig(120, 60, 90) << true;
    }
    void sessionPlaysSongIntoDevice()
    {
        QFETCH(QString, device);
        QFETCH(quint32, rate);
        QFETCH(MixConfig, config);
        QFETCH(bool, vocalHeard);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const Song song = writeSong(dir.path(), rate);
        const Expected expected = expectedMix(song, config, vocalHeard);

        Session session(&makeWasapiSongSink, nullptr, true);
        session.configure(config);
        playSong(session, song, device);
        if (QTest::currentTestFailed())
            return;

        verifyPlayed(AlsaFixture::readSamples(outputFile(device)), expected.samples);
        if (QTest::currentTestFailed())
            return;
        // Samples right at full scale may round either way.
        const Snapshot s = session.snapshot();
        QVERIFY(s.limitedSamples + 4 >= expected.limited && s.limitedSamples <= expected.limited + 4);
        QCOMPARE(s.limitedSamples > 0, expected.limited > 0);

        const PlaybackDiagnostics d = session.diagnostics();
        QVERIFY(d.mmcssRequested);
        QCOMPARE(d.mmcssError == 0, d.mmcssRegistered);
        QCOMPARE(d.deviceMixRate, device == kSpeakers48k ? 48000u : rate);
        QCOMPARE(d.deviceMixChannels, 2u);
        QCOMPARE(d.mixFormatError, 0);
        QVERIFY(d.bufferFrames >= rate / 20 && d.bufferFrames <= rate / 5);  // 100 ms, as the device rounds it
        QVERIFY(d.minimumPaddingFrames <= d.bufferFrames);
    }

    // The editor starts paused; a seek made while paused moves the start, and
    // the song plays from there once resumed.
    void sessionStartsPausedAndSeeks()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const Song song = writeSong(dir.path(), 48000);
        const std::uint64_t total = song.vocalSamples.size() / 2;
        const MixConfig config = mixConfig(100, 100, 100);
        QFile(m_speakersFile).resize(0);

        Session session(&makeWasapiSink, nullptr, false);
        session.configure(config);
        QVERIFY(session.start(song.vocal, song.instrumental, kSpeakers.toStdWString(), 0));
        session.pause.store(true);
        QVERIFY(waitUntil([&] { return session.snapshot().state == Session::Paused || session.idle.load(); }));
        if (session.idle.load())
            QSKIP("the song ended before the pause was seen");
        session.seek(total / 3);  // taken on the first pass after the pause
        QTest::qWait(100);
        QCOMPARE(session.snapshot().state, std::int32_t(Session::Paused));
        QCOMPARE(QFileInfo(m_speakersFile).size(), 0);

        session.pause.store(false);
        QVERIFY(waitUntil([&] { return session.idle.load(); }));
        const Snapshot s = session.snapshot();
        QCOMPARE(session.diagnostics().failureOperation, "none");
        QCOMPARE(s.state, std::int32_t(Session::Finished));
        QCOMPARE(s.playedFrames, total);
        verifyPlayed(AlsaFixture::readSamples(m_speakersFile), expectedMix(song, config, true, total / 3).samples);
    }

    void microphoneReportsLevelAndVoice_data()
    {
        QTest::addColumn<QString>("device");
        QTest::addColumn<quint32>("rate");
        QTest::addColumn<quint32>("channels");
        QTest::addColumn<bool>("pastEnd");  // read on past the prepared samples
        QTest::addColumn<int>("levelDb");
        QTest::addColumn<InputActivity>("activity");
        QTest::addColumn<quint64>("transitions");
        // A sine of peak p has an RMS of p / sqrt(2): 0.5 -> -9.03 dBFS, 0.001 -> -63.01 dBFS.
        QTest::newRow("loud: voice") << "quillora_e2e_loud" << 48000u << 2u << false << -9 << InputActivity::Voice
                                     << 1ull;
        QTest::newRow("quiet: silence") << "quillora_e2e_quiet" << 48000u << 2u << false << -63
                                        << InputActivity::Silence << 1ull;
        QTest::newRow("between the levels: undecided")
            << "quillora_e2e_between" << 48000u << 2u << false << -43 << InputActivity::None << 0ull;
        QTest::newRow("loud on one channel") << "quillora_e2e_left_only" << 48000u << 2u << false << -9
                                             << InputActivity::Voice << 1ull;
        QTest::newRow("loud, 8 kHz") << "quillora_e2e_loud_8k" << 8000u << 2u << false << -9 << InputActivity::Voice
                                     << 1ull;
        QTest::newRow("quiet, 8 kHz") << "quillora_e2e_quiet_8k" << 8000u << 2u << false << -63
                                      << InputActivity::Silence << 1ull;
        // The silence after a mono device's samples closes the gate they opened.
        QTest::newRow("loud mono, past its end") << "quillora_e2e_loud_mono" << 48000u << 1u << true << -100
                                                 << InputActivity::Silence << 2ull;
    }
    void microphoneReportsLevelAndVoice()
    {
        QFETCH(QString, device);
        QFETCH(quint32, rate);
        QFETCH(quint32, channels);
        QFETCH(bool, pastEnd);
        QFETCH(int, levelDb);
        QFETCH(InputActivity, activity);
        QFETCH(quint64, transitions);

        Microphone mic(&makeWasapiInput);
        QVERIFY(mic.start(device.toStdWString()));
        // Half a second of input decides both the level and the gate (voice
        // after 20 ms, silence after 300 ms). The device is not paced, so the
        // monitor may read ahead: what follows the prepared samples is the
        // same tone, except on a device with a fixed channel count (silence).
        const std::uint64_t wanted = rate / 2 + (pastEnd ? std::uint64_t(rate * kPreparedSeconds) : 0);
        QVERIFY(waitUntil([&] { return mic.snapshot().frames >= wanted || mic.idle.load(); }));
        MicrophoneSnapshot s = mic.snapshot();
        QCOMPARE(s.state, InputState::Running);
        QCOMPARE(s.error, 0);
        QCOMPARE(s.sampleRate, rate);
        QCOMPARE(s.channels, channels);
        QCOMPARE(s.discontinuities, 0ull);
        QCOMPARE(s.stalePackets, 0ull);
        QCOMPARE(s.levelDb, levelDb);
        QCOMPARE(s.activity, activity);
        QCOMPARE(s.transitions, transitions);
        QVERIFY(mic.feed.running(monotonicMilliseconds()));

        mic.stop.store(true);
        QVERIFY(waitUntil([&] { return mic.idle.load(); }));
        s = mic.snapshot();
        QCOMPARE(s.state, InputState::Stopped);
        QCOMPARE(s.error, 0);
        QCOMPARE(s.levelDb, -100);
        QCOMPARE(s.activity, InputActivity::None);
    }

    // Both engines on real devices: the session follows what the microphone hears.
    void sessionFollowsMicrophone_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<bool>("vocalHeard");
        QTest::newRow("singing mutes the vocal") << "quillora_e2e_loud" << false;
        QTest::newRow("silence brings it back") << "quillora_e2e_quiet" << true;
    }
    void sessionFollowsMicrophone()
    {
        QFETCH(QString, input);
        QFETCH(bool, vocalHeard);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const Song song = writeSong(dir.path(), 48000);
        // The configured activity alone would do the opposite of what is expected.
        const MixConfig config = mixConfig(100, 100, 100, vocalHeard ? 3 : 0, true);

        Microphone mic(&makeWasapiInput);
        QVERIFY(mic.start(input.toStdWString()));
        const InputActivity decided = vocalHeard ? InputActivity::Silence : InputActivity::Voice;
        QVERIFY(waitUntil([&] { return mic.snapshot().activity == decided; }));

        Session session(&makeWasapiSongSink, &mic.feed, false);
        session.configure(config);
        playSong(session, song, kSpeakers);
        QCOMPARE(mic.snapshot().state, InputState::Running);
        if (QTest::currentTestFailed())
            return;
        verifyPlayed(AlsaFixture::readSamples(m_speakersFile), expectedMix(song, config, vocalHeard).samples);
    }
};

QTEST_GUILESS_MAIN(TestAlsaEngines)
#include "tst_alsa_engines.moc"
