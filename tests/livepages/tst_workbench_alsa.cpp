// The workbench end to end with no fake between the page and ALSA: a song
// separated by the fake host is played by the real page into an ALSA `file`
// device, and smart assist follows a voice captured from an ALSA file device.

#include "audio/microphone.h"
#include "audio/wasapi.h"
#include "core/user_settings.h"
#include "livepages/live_page.h"

#include "support/alsa_fixture.h"
#include "support/recorded_events.h"
#include "support/signal_measure.h"
#include "tasks/task_fixture.h"

#include <QFile>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <cmath>

using namespace quillora::desktop;
using quillora::test::AlsaFixture;

namespace {

// ALSA device names registered in initTestCase; playOnPage points the page's output at kSpeakers
// and its input setting at kVoice.
const QString kSpeakers = QStringLiteral("quillora_workbench_speakers");
const QString kVoice = QStringLiteral("quillora_workbench_voice");
constexpr double kRate = 44100.0;       // the fake host's stems
// 3000 / 32768 ≈ 0.0916 of full scale; the checks accept a measured tone within 10% of this, about
// 0.0824 to 0.1007.
constexpr double kStemAmplitude = 3000.0 / 32768.0;
constexpr double kVocalHz = 330.0;      // the fake host's vocal tone
// Over the one-second window the tests use, both tones run whole cycles (330 and 110 cycles in
// 44100 frames), so each Goertzel measurement barely sees the other tone.
constexpr double kInstrumentalHz = 110.0;

// Amplitude of the `hz` component of the left channel over `frames` frames
// from `first` (Goertzel; the window holds whole periods closely enough).
double amplitude(const std::vector<float>& stereo, std::size_t first, std::size_t frames, double hz)
{
    // Angular step per sample; for 330 Hz at 44100 Hz it is about 0.0470 radians.
    const double w = 2.0 * M_PI * hz / kRate;
    const double coefficient = 2.0 * std::cos(w);
    double s1 = 0.0;
    double s2 = 0.0;
    for (std::size_t i = 0; i < frames; ++i) {
        // Only even indices are read, which is the left channel of interleaved L,R frames, so the
        // caller must supply at least 2 × (first + frames) samples.
        const double s0 = stereo[2 * (first + i)] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // Squared magnitude of the DFT bin at hz. A sine of amplitude A over N frames gives magnitude
    // A·N/2, so 2·sqrt(power)/N returns A: 0.0916 · 44100 / 2 ≈ 2019 maps back to 0.0916. The max
    // guards against a tiny negative power from rounding.
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    return 2.0 * std::sqrt(std::max(power, 0.0)) / double(frames);
}

// Returns the frame of the first sample in either channel above 1e-6: interleaved index 7 (the
// right channel of frame 3) gives frame 3. All-silent input gives the frame count, which makes the
// later window checks fail.
std::size_t firstSound(const std::vector<float>& stereo)
{
    for (std::size_t i = 0; i < stereo.size(); ++i) {
        if (std::abs(stereo[i]) > 1e-6f)
            return i / 2;
    }
    return stereo.size() / 2;
}

}  // namespace

// One ALSA fixture is installed in initTestCase and shared by both tests; each test plays a fresh
// song through playOnPage and measures the two stem tones that reached the speakers file.
class TestWorkbenchAlsa : public QObject {
    Q_OBJECT

    AlsaFixture m_alsa;
    QString m_speakersFile;

    // Plays a separated song on a real page in `boost` mode; the played samples.
    std::vector<float> playOnPage(int boost)
    {
        // Every call builds its own project, settings and page. An empty vector on any time-out
        // makes the caller's frame-count check fail with 0 frames.
        quillora::test::TaskProject project;
        project.setScenario(QStringLiteral("separate"), QJsonObject{{"seconds", 2.0}});
        UserSettings settings(project.path(QStringLiteral("settings.json")));
        settings.data.karaokeBoost = boost;
        settings.data.input = {kVoice, QStringLiteral("Voice")};
        auto microphone = std::make_shared<quillora::audio::Microphone>(&quillora::audio::makeWasapiInput);
        LivePage page(project.config, settings, microphone);
        QSignalSpy events(&page, &LivePage::eventRecorded);
        page.activateMicrophoneRouting();
        page.setOutputDevice(kSpeakers);
        // With boost 1, playback waits until the captured tone is classified as voice, so vocal
        // removal is already active when the first sample plays.
        if (boost == 1) {
            // The page's microphone check starts on the selected input by itself.
            const bool heard = QTest::qWaitFor(
                [&] { return microphone->snapshot().activity == quillora::audio::InputActivity::Voice; }, 20000);
            if (!heard)
                return {};
        }

        const QString song = project.path(QStringLiteral("songs/song.wav"));
        quillora::test::writeFile(song, "RIFF");
        page.addSongFile(song);
        const bool ready = QTest::qWaitFor(
            [&] {
                const SongLibrary& library = page.audioPanel()->library();
                // The first library entry must reach the page's finished-song state text before
                // play is pressed; any other text keeps the wait going until the 20 s limit.
                return !library.songs().isEmpty() && library.songs().first().state == QStringLiteral("就绪");
            },
            20000);
        if (!ready)
            return {};
        // Truncated right before play so the samples read back come only from this playback, not
        // from the other test's run on the same device.
        QFile(m_speakersFile).resize(0);
        page.audioPanel()->play();
        const bool finished = QTest::qWaitFor(
            [&] {
                // Every recorded call is rescanned on each poll; playback counts as done once any
                // audio.state event carries a state_code of 5 or more.
                for (const QList<QVariant>& call : events) {
                    if (call.at(0).toString() == QLatin1String("audio.state") &&
                        call.at(1).toJsonObject().value("state_code").toInt() >= 5)
                        return true;
                }
                return false;
            },
            30000);
        if (!finished)
            return {};
        const QJsonObject state = quillora::test::eventFields(events, QStringLiteral("audio.diagnostics"));
        // A nonzero diagnostic error only warns; the sample checks in the test decide pass or
        // fail.
        if (state.value("error_code").toInt() != 0)
            qWarning() << "playback failed" << state;
        page.stopActivities();
        // A time-out while stopping only warns, and the file is read either way.
        if (!QTest::qWaitFor([&] { return microphone->idle.load(); }, 20000))
            qWarning() << "the microphone did not go idle";
        return AlsaFixture::readSamples(m_speakersFile);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_alsa.isValid());
        // Devices are added before install; addOutput returns the file the speakers write to.
        m_speakersFile = m_alsa.addOutput(kSpeakers, QStringLiteral("Workbench speakers"));
        m_alsa.addInput(kVoice, QStringLiteral("Workbench voice"),
                        quillora::test::sineWave(440.0, 48000.0, 48000 * 2, 2, 0.5f));
        QVERIFY(m_alsa.install());
    }

    void theMixedStemsReachTheDevice()
    {
        const std::vector<float> played = playOnPage(0);
        const std::size_t frames = played.size() / 2;
        // 1.9 × 44100 = 83790 frames, a floor just below the two seconds the project scenario asks
        // for.
        QVERIFY2(frames >= std::size_t(1.9 * kRate), qPrintable(QString::number(frames)));
        const std::size_t start = firstSound(played) + 2048;  // past the level ramps
        const std::size_t window = std::size_t(kRate);
        // A one-second window (44100 frames) must fit after the start, which is 2048 frames (about
        // 46 ms) past the first sound.
        QVERIFY(start + window <= frames);
        const double vocal = amplitude(played, start, window, kVocalHz);
        const double instrumental = amplitude(played, start, window, kInstrumentalHz);
        QVERIFY2(std::abs(vocal - kStemAmplitude) < 0.1 * kStemAmplitude, qPrintable(QString::number(vocal)));
        QVERIFY2(std::abs(instrumental - kStemAmplitude) < 0.1 * kStemAmplitude,
                 qPrintable(QString::number(instrumental)));
    }

    void smartAssistRemovesTheVocalWhileTheMicrophoneHearsAVoice()
    {
        const std::vector<float> played = playOnPage(1);
        const std::size_t frames = played.size() / 2;
        QVERIFY2(frames >= std::size_t(1.9 * kRate), qPrintable(QString::number(frames)));
        // Within the 10 ms vocal ramp (and one render block) the vocal is gone.
        const std::size_t start = firstSound(played) + std::size_t(0.010 * kRate) + 256;
        // The start above sits 441 + 256 = 697 frames after the first sound, since 0.010 × 44100 =
        // 441.
        const std::size_t window = std::size_t(kRate);
        const double vocal = amplitude(played, start, window, kVocalHz);
        const double instrumental = amplitude(played, start, window, kInstrumentalHz);
        // The vocal must fall below 2% of the stem level (about 0.00183) while the instrumental
        // stays within 10% of it.
        QVERIFY2(vocal < 0.02 * kStemAmplitude, qPrintable(QString::number(vocal)));
        QVERIFY2(std::abs(instrumental - kStemAmplitude) < 0.1 * kStemAmplitude,
                 qPrintable(QString::number(instrumental)));
    }
};

QTEST_MAIN(TestWorkbenchAlsa)
#include "tst_workbench_alsa.moc"
