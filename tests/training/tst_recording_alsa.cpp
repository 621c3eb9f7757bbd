/*
 * Records one whole take from a prepared ALSA test device through the training page, then compares
 * the saved WAV with the signal that fed the device. initTestCase registers a device named
 * training_mic that carries the generated source. One test keeps the page's default input and
 * expects an unknown device to fail. The other wraps the real input in RealTimeInput, so capture
 * runs at the source rate and never ahead of the take's writer; every saved sample is then checked
 * against the source.
 */
#include "page_fixture.h"

#include "audio/wasapi.h"
#include "support/alsa_fixture.h"

#include <QDir>
#include <QFile>
#include <QtEndian>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

using namespace quillora::desktop;
using namespace quillora::test;

namespace {

constexpr unsigned kRate = 48000;
constexpr int kSourceSeconds = 60;  // far more than a take reads: past the end ALSA repeats stale data

// A voice-like test signal: two partials and a little deterministic noise.
std::vector<float> source()
{
    // Sixty seconds at 48 kHz is 2,880,000 mono samples.
    std::vector<float> samples(std::size_t(kRate) * kSourceSeconds);
    std::uint32_t noise = 12345;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // A fixed seed and a linear congruential step make the noise, and so the whole source,
        // identical on every run. The top 24 bits, scaled to [-0.5, 0.5) and weighted by 0.05, add
        // at most ±0.025.
        noise = noise * 1664525u + 1013904223u;
        const double t = double(i) / kRate;
        // The magnitude stays under 0.5 + 0.2 + 0.025 = 0.725, so no sample reaches full scale and
        // clipping cannot mark the take.
        samples[i] = float(0.5 * std::sin(2 * M_PI * 220 * t) + 0.2 * std::sin(2 * M_PI * 660 * t)
                           + 0.05 * (double(noise >> 8) / double(1 << 24) - 0.5));
    }
    return samples;
}

// The ALSA recording input, read no faster than real time and than the
// take's writer keeps up with: the test devices hand out their prepared file
// as fast as they are read.
class RealTimeInput final : public quillora::audio::InputSource {
public:
    RealTimeInput(std::unique_ptr<quillora::audio::InputSource> input, QString recordings)
        : m_input(std::move(input))
        , m_recordings(std::move(recordings))
    {
    }

    quillora::audio::InputFormat open(const std::wstring& deviceId) override
    {
        m_format = m_input->open(deviceId);
        return m_format;
    }
    void start() override
    {
        m_input->start();
        m_start = Clock::now();
    }
    quillora::audio::Packet next() override
    {
        // When a read comes ahead of schedule, an empty packet is returned and nothing is taken
        // from the device.
        if (Clock::now() < due())
            return {};
        // waitForPendingFile is given the bytes the take should already hold for the frames
        // delivered so far: frames × channels × 2 bytes per 16-bit sample. For example, 48000 mono
        // frames come to 96000 bytes.
        waitForPendingFile(m_recordings, qint64(m_frames) * m_format.channels * 2);
        const quillora::audio::Packet packet = m_input->next();
        // Counting the delivered frames moves due() forward, and the pacing depends on it.
        m_frames += packet.frames;
        return packet;
    }
    void release(std::uint32_t frames) override { m_input->release(frames); }
    bool wait() override
    {
        m_input->wait();
        // Sleeping until the next due time, capped at 20 ms, keeps the loop from spinning while it
        // still wakes often. The method always reports true.
        std::this_thread::sleep_until(std::min(due(), Clock::now() + std::chrono::milliseconds(20)));
        return true;
    }
    quillora::audio::InputDiagnostics diagnostics() const override { return m_input->diagnostics(); }

private:
    using Clock = std::chrono::steady_clock;
    Clock::time_point due() const
    {
        // The due time is the start plus frames/rate seconds: 24000 frames at 48000 Hz fall due
        // 500000 µs after start. A rate of 0, as before open(), makes every read due at once.
        return m_start + std::chrono::microseconds(m_format.rate ? m_frames * 1000000 / m_format.rate : 0);
    }

    std::unique_ptr<quillora::audio::InputSource> m_input;
    QString m_recordings;
    quillora::audio::InputFormat m_format;
    Clock::time_point m_start;
    // Frames handed out since start(); together with m_start this fixes when the next packet may
    // be read.
    std::uint64_t m_frames = 0;
};

}  // namespace

// A whole take through the real ALSA recording input, capturing from a
// prepared file: the published WAV holds the source within one step.
class TestRecordingAlsa : public QObject {
    Q_OBJECT

    AlsaFixture m_alsa;
    // These samples live for the whole run: they feed the device in initTestCase and are the
    // reference the saved take is compared against.
    std::vector<float> m_source = source();

private slots:
    void initTestCase()
    {
        // The device must be registered and installed before any test opens it, so a failure here
        // stops every test function.
        QVERIFY(m_alsa.isValid());
        m_alsa.addInput(QStringLiteral("training_mic"), QStringLiteral("Training microphone"), m_source, kRate, 1);
        QVERIFY(m_alsa.install());
    }

    // Without a seam the page records from the audio engine's recording input.
    void unknownDeviceFailsToOpen()
    {
        PageFixture f;
        f.settings->data.input = {QStringLiteral("no_such_microphone"), QStringLiteral("Gone")};
        f.button("startRecording")->click();
        QVERIFY(QTest::qWaitFor([&] { return !f.page->busy(); }, kHostRunMs));
        QCOMPARE(eventFields(*f.events, "training.record.failed").value("error_code").toString(),
                 QStringLiteral("RECORD_AUDIO_FAILURE"));
        QCOMPARE(f.label("recordingStatus"),
                 QStringLiteral("录音失败 · 打开麦克风 · 麦克风打开或采集失败；请检查设备是否可用、是否被其他程序占用"));
    }

    void takeMatchesTheSource()
    {
        PageFixture f;
        // The factory builds a freshly wrapped input for each take, pacing it against this
        // fixture's recordings folder.
        f.page->setRecordingInputFactory([folder = f.recordings()] {
            return std::make_unique<RealTimeInput>(quillora::audio::makeWasapiRecordingInput(), folder);
        });
        f.settings->data.input = {QStringLiteral("training_mic"), QStringLiteral("Training microphone")};
        f.button("startRecording")->click();
        // The wait ends on either the first recorded second or the page going idle, so a failed
        // open ends it early and its status is printed.
        const bool running = QTest::qWaitFor(
            [&] { return f.label("recordingStatus").startsWith(QStringLiteral("录音中 1 / 600 秒")) || !f.page->busy(); },
            kHostRunMs);
        QVERIFY2(running && f.page->busy(), qPrintable(f.label("recordingStatus")));
        f.button("startRecording")->click();
        QVERIFY(QTest::qWaitFor([&] { return !f.page->busy(); }, kHostRunMs));
        const QJsonObject saved = eventFields(*f.events, "training.record.saved");
        QVERIFY2(!saved.isEmpty(), qPrintable(f.label("recordingStatus")));
        QCOMPARE(saved.value("rate").toInt(), int(kRate));
        QCOMPARE(saved.value("channels").toInt(), 1);
        QCOMPARE(saved.value("needs_review"), QJsonValue(false));

        const QString take = QDir(f.project->config.taskRoot)
                                 .filePath("studio/recordings/" + saved.value("recording_id").toString() + ".wav");
        QFile file(take);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        const qint64 frames = saved.value("frames").toInteger();
        // At least one second of audio must have been captured before the stop.
        QVERIFY(frames >= kRate);
        // The file is a 44-byte header followed by one 16-bit mono sample per frame.
        QCOMPARE(bytes.size(), 44 + frames * 2);
        // Bytes 24 to 27 of the WAV header hold the sample rate.
        QCOMPARE(qFromLittleEndian<quint32>(bytes.constData() + 24), quint32(kRate));
        // A test machine too slow to stop within the prepared minute gets stale samples after it.
        int worst = 0;
        for (qint64 i = 0; i < std::min<qint64>(frames, qint64(m_source.size())); ++i) {
            const float x = m_source[std::size_t(i)];
            // The expected 16-bit value scales negatives by 32768 and positives by 32767, so -1.0
            // maps to -32768 and 1.0 to 32767. For example, 0.5 gives 16383.5, which rounds to
            // 16384.
            const long expected = lroundf(x < 0 ? x * 32768.0f : x * 32767.0f);
            const qint16 got = qFromLittleEndian<qint16>(bytes.constData() + 44 + 2 * i);
            worst = std::max(worst, int(std::labs(long(got) - expected)));
        }
        QVERIFY2(worst <= 1, qPrintable(QString::number(worst)));
    }
};

QTEST_MAIN(TestRecordingAlsa)
#include "tst_recording_alsa.moc"
