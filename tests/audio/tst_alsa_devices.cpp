/*
 * Tests the ALSA-backed output sinks and input sources returned by the makeWasapi factories, using
 * virtual devices that AlsaFixture installs. These are file-backed outputs whose samples can be
 * read back, inputs that play a prepared pattern, and PCMs that the device lists must leave out.
 * The process replaces malloc, calloc, realloc and free with counting wrappers, so a test can
 * prove a thread made no heap calls, ALSA's included. The play and capture helpers drive a sink or
 * source the way the engines do, and tests compare what reached the device with what was sent.
 * Other tests cover error-code mapping, Failure kinds, sink operations, diagnostics, restored
 * thread priority, disconnect-reason names and UTF-8 conversion.
 */
#include "audio/alsa_device.h"
#include "audio/wasapi.h"
#include "support/alsa_fixture.h"

#include <QTest>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/resource.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

// Every heap call of the thread that set t_heapCalls >= 0 is counted, also
// those made inside ALSA and its plugins.
extern "C" {
// These are glibc's underlying allocators. The replacements below forward to them, so the
// replacements never call themselves.
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
}

namespace {
// -1 means the thread is not counting. A test sets 0, runs the calls under scrutiny, reads the
// count and puts back -1. The variable is thread_local, so heap use on other threads never counts.
thread_local long t_heapCalls = -1;
}

// Replaces malloc for the whole process, so calls made inside ALSA and its plugins pass through
// here too.
extern "C" void* malloc(std::size_t size) noexcept
{
    if (t_heapCalls >= 0)
        ++t_heapCalls;
    return __libc_malloc(size);
}
extern "C" void* calloc(std::size_t count, std::size_t size) noexcept
{
    if (t_heapCalls >= 0)
        ++t_heapCalls;
    return __libc_calloc(count, size);
}
extern "C" void* realloc(void* block, std::size_t size) noexcept
{
    if (t_heapCalls >= 0)
        ++t_heapCalls;
    return __libc_realloc(block, size);
}
extern "C" void free(void* block) noexcept
{
    // Freeing a null pointer does nothing and is not counted.
    if (block && t_heapCalls >= 0)
        ++t_heapCalls;
    __libc_free(block);
}

using namespace quillora::audio;
using quillora::test::AlsaFixture;

namespace {

// Device ids that initTestCase registers with the fixture; kUnnamedOutput is given no description.
const std::wstring kOutput = L"quillora_speakers";
const std::wstring kUnnamedOutput = L"quillora_unnamed";
const std::wstring kInput = L"quillora_microphone";
constexpr std::uint32_t kCaptureRate = 48000;  // what a capture PCM over `null` negotiates

// Distinct, exactly representable samples in -1..1.
std::vector<float> pattern(std::size_t frames, std::uint32_t seed)
{
    // Two samples per frame, for interleaved stereo.
    std::vector<float> samples(frames * 2);
    std::uint32_t state = seed;
    for (float& s : samples) {
        // A linear congruential step whose product wraps modulo 2^32, so the same seed always
        // gives the same pattern.
        state = state * 1664525u + 1013904223u;
        // The top 24 bits of state, minus 2^23, give an integer from -2^23 to 2^23-1; dividing by
        // 2^23 maps it into [-1, 1). For example, 0 becomes -1.0 and 2^23 becomes 0. A 24-bit
        // integer is exact in a float, so samples read back from a device file compare equal.
        s = float(std::int32_t(state >> 8) - (1 << 23)) / float(1 << 23);
    }
    return samples;
}

// Feeds stereo samples to a sink the way the playback engines do: fill what
// the device has room for, start after the first fill, wait between passes.
void play(OutputSink& sink, const float* samples, std::uint32_t frames, bool& started)
{
    std::uint32_t position = 0;
    while (position < frames) {
        // padding is the number of frames already queued on the device.
        const std::uint32_t queued = sink.padding();
        QVERIFY(queued <= sink.capacity());
        // Writes only what fits. With capacity 4410, 1000 frames queued and 3000 left, it writes
        // 3000.
        const std::uint32_t n = std::min(frames - position, sink.capacity() - queued);
        if (n > 0) {
            float* out = sink.acquire(n);
            QVERIFY(out);
            std::memcpy(out, samples + std::size_t(position) * 2, std::size_t(n) * 2 * sizeof(float));
            sink.release(n);
            position += n;
        }
        // The sink is started once, after the first fill, so the device does not begin with an
        // empty buffer. Because started is passed by reference, a second play on the same sink
        // does not start it again.
        if (!started) {
            sink.start();
            started = true;
        }
        // Blocks until the device can take more, so the loop does not spin.
        sink.wait();
    }
}

// Captures `frames` frames the way the capture engines do: wait, then drain
// up to 32 packets, releasing each.
std::vector<float> capture(InputSource& source, const InputFormat& format, std::uint32_t frames)
{
    std::vector<float> got;
    // The reserved capacity becomes the target count: the loops stop once got is that full.
    got.reserve(std::size_t(frames) * format.channels);
    // At most 10000 waits, so a stalled device ends the capture with a short result, which the
    // callers' size checks catch.
    for (int pass = 0; pass < 10000 && got.size() < got.capacity(); ++pass) {
        source.wait();
        for (int i = 0; i < 32 && got.size() < got.capacity(); ++i) {
            const Packet packet = source.next();
            // A packet with zero frames means nothing is ready yet; the loop goes back to waiting.
            if (packet.frames == 0)
                break;
            // A packet longer than one second of audio, without data, with an invalid timestamp or
            // delayed over 250 ms aborts the capture with an empty result.
            if (packet.frames > format.rate || !packet.data || packet.timestampInvalid || packet.delayMs > 250) {
                qWarning("implausible packet: %u frames, delay %u ms", packet.frames, packet.delayMs);
                return {};
            }
            // Keeps only what still fits in the reserved space, but releases the whole packet.
            const std::size_t take = std::min(std::size_t(packet.frames) * format.channels, got.capacity() - got.size());
            got.insert(got.end(), packet.data, packet.data + take);
            source.release(packet.frames);
        }
    }
    return got;
}

// True only when one entry matches both id and name exactly.
bool hasDevice(const std::vector<OutputDevice>& devices, const std::wstring& id, const std::wstring& name)
{
    return std::any_of(devices.begin(), devices.end(), [&](const OutputDevice& d) { return d.id == id && d.name == name; });
}

bool hasId(const std::vector<OutputDevice>& devices, const std::wstring& id)
{
    return std::any_of(devices.begin(), devices.end(), [&](const OutputDevice& d) { return d.id == id; });
}

}  // namespace

class TestAlsaDevices : public QObject {
    Q_OBJECT

    AlsaFixture m_fixture;
    // Path of the file the kOutput device writes into; sink tests read their samples back from it.
    QString m_outputFile;
    // One second of stereo at 48000 Hz, which every fixture input plays back, so captured data can
    // be compared with its prefix.
    std::vector<float> m_prepared = pattern(kCaptureRate, 7);
    // Path of a pipe that no one writes to, backing the hanging microphone.
    QString m_fifo;

    // The song variant is the one whose diagnostics report a device mix format and mmcssRequested.
    std::unique_ptr<OutputSink> makeSink(bool song) { return song ? makeWasapiSongSink() : makeWasapiSink(); }
    std::unique_ptr<InputSource> makeSource(bool recording)
    {
        return recording ? makeWasapiRecordingInput() : makeWasapiInput();
    }

    // Empties the output file so that each test reads back only its own samples.
    void truncateOutput() { QFile(m_outputFile).resize(0); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_fixture.isValid());
        // The description holds a line break, which the device list shows as ", ".
        m_outputFile = m_fixture.addOutput(QString::fromStdWString(kOutput), QStringLiteral("Test speakers\nFront output"));
        m_fixture.addOutput(QString::fromStdWString(kUnnamedOutput), {});
        // A device fixed at 48000 Hz; the song sink opened there at 44100 must report the device's
        // rate.
        m_fixture.addOutput(QStringLiteral("quillora_48k_speakers"), {}, 48000);
        m_fixture.addInput(QString::fromStdWString(kInput), QStringLiteral("Test microphone"), m_prepared);
        // Devices whose own format is fixed, as a sound card's is.
        m_fixture.addInput(QStringLiteral("quillora_8000_mono"), {}, m_prepared, 8000, 1);
        // 192000 Hz and 8000 Hz are the accepted bounds; 7999 and 192001 lie just outside them.
        m_fixture.addInput(QStringLiteral("quillora_192000"), {}, m_prepared, 192000, 0);
        m_fixture.addInput(QStringLiteral("quillora_7999"), {}, m_prepared, 7999, 0);
        m_fixture.addInput(QStringLiteral("quillora_192001"), {}, m_prepared, 192001, 0);
        m_fixture.addInput(QStringLiteral("quillora_4_channels"), {}, m_prepared, 0, 4);
        // A null device with a name is a device; converters over it are not,
        // and neither is a card that is not there.
        m_fixture.addPcm(QStringLiteral("quillora_silence"), "  type null\n", QStringLiteral("Silent device"));
        m_fixture.addPcm(QStringLiteral("quillora_resampler"), "  type rate\n  slave { pcm \"null\"\n rate 48000 }\n",
                         QStringLiteral("Rate converter"));
        m_fixture.addPcm(QStringLiteral("quillora_plug"), "  type plug\n  slave.pcm \"null\"\n",
                         QStringLiteral("Format converter"));
        m_fixture.addPcm(QStringLiteral("quillora_missing_card"), "  type hw\n  card 31\n",
                         QStringLiteral("Absent card"));
        // Opening a capture file that is a pipe with no writer blocks.
        m_fifo = m_fixture.folder() + QStringLiteral("/blocking.fifo");
        QCOMPARE(::mkfifo(QFile::encodeName(m_fifo).constData(), 0600), 0);
        // A file PCM whose capture side reads the pipe, so probing it as an input blocks.
        m_fixture.addPcm(QStringLiteral("quillora_hanging"),
                         "  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n  infile \"" + QFile::encodeName(m_fifo)
                             + "\"\n  format \"raw\"\n",
                         QStringLiteral("Hanging microphone"));
        // The devices exist only after install, so every add has to come before it.
        QVERIFY(m_fixture.install());
    }

    // Opening a pipe write-only without blocking succeeds only while a reader has it open, and
    // that open releases a probe blocked on the pipe; with no reader it fails, and nothing is
    // closed.
    void cleanupTestCase()
    {
        // Lets a probe still blocked on the pipe finish.
        const int writer = ::open(QFile::encodeName(m_fifo).constData(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0)
            ::close(writer);
    }

    void nativeCodes_data()
    {
        // Each negative errno from ALSA maps to one fixed 32-bit code, and 0 maps to 0.
        QTest::addColumn<int>("alsaError");
        QTest::addColumn<quint32>("code");
        QTest::newRow("busy device") << -EBUSY << 0x8889000Au;
        QTest::newRow("no such device") << -ENOENT << 0x80070002u;
        QTest::newRow("invalid") << -EINVAL << 0x80070016u;
        QTest::newRow("gone") << -ENODEV << 0x80070013u;
        QTest::newRow("success") << 0 << 0u;
    }
    void nativeCodes()
    {
        QFETCH(int, alsaError);
        QFETCH(quint32, code);
        // The result is compared as unsigned, so codes with the top bit set match the table's hex
        // values.
        QCOMPARE(quint32(detail::nativeCode(alsaError)), code);
    }

    void deviceLists()
    {
        const std::vector<OutputDevice> outputs = outputDevices();
        const std::vector<OutputDevice> inputs = inputDevices();
        // The device list joins the description's two lines with ", ".
        QVERIFY(hasDevice(outputs, kOutput, L"Test speakers, Front output"));
        // An output with no description is listed under the generic name "Audio output".
        QVERIFY(hasDevice(outputs, kUnnamedOutput, L"Audio output"));
        QVERIFY(hasDevice(inputs, kInput, L"Test microphone"));
        // A named null-type PCM appears in both lists; the plain "null" PCM appears in neither.
        QVERIFY(hasDevice(outputs, L"quillora_silence", L"Silent device"));
        QVERIFY(hasDevice(inputs, L"quillora_silence", L"Silent device"));
        // Left out: a capture format the engines cannot take, rates outside
        // 8..192 kHz, converters, an absent card and a device that never answers.
        for (const wchar_t* id : {L"quillora_4_channels", L"quillora_7999", L"quillora_192001", L"quillora_hanging"})
            QVERIFY2(!hasId(inputs, id), qPrintable(QString::fromWCharArray(id)));
        // The exact bounds 8000 and 192000 Hz are still listed.
        QVERIFY(hasId(inputs, L"quillora_8000_mono"));
        QVERIFY(hasId(inputs, L"quillora_192000"));
        for (const auto* list : {&outputs, &inputs}) {
            // Neither list is allowed more than 128 entries.
            QVERIFY(list->size() <= 128);
            QVERIFY(!hasId(*list, L"null"));
            for (const wchar_t* id : {L"quillora_resampler", L"quillora_plug", L"quillora_missing_card"})
                QVERIFY2(!hasId(*list, id), qPrintable(QString::fromWCharArray(id)));
            // Every entry carries a non-empty id and name.
            for (const OutputDevice& device : *list) {
                QVERIFY(!device.id.empty());
                QVERIFY(!device.name.empty());
            }
        }
    }

    // Whatever the lists offer opens in the engines (or is busy).
    void everyListedDeviceOpens()
    {
        for (const OutputDevice& device : outputDevices()) {
            try {
                // The temporary sink is destroyed at the end of the statement, closing the device
                // before the next one opens. Any Failure other than kDeviceInUse fails the test.
                makeWasapiSink()->open(48000, device.id);
            } catch (const Failure& failure) {
                QVERIFY2(failure.hresult == detail::kDeviceInUse, qPrintable(QString::fromStdWString(device.id)));
            }
        }
        for (const OutputDevice& device : inputDevices()) {
            try {
                makeWasapiInput()->open(device.id);
            } catch (const Failure& failure) {
                QVERIFY2(failure.hresult == detail::kDeviceInUse, qPrintable(QString::fromStdWString(device.id)));
            }
        }
    }

    void sinkPlaysIntoDevice_data()
    {
        QTest::addColumn<bool>("song");
        QTest::addColumn<quint32>("rate");
        // The plain sink is tried at 44100 Hz and the song sink at 48000 Hz, each with half a
        // second of pattern seeded by the rate.
        QTest::newRow("plain sink") << false << 44100u;
        QTest::newRow("song sink") << true << 48000u;
    }
    void sinkPlaysIntoDevice()
    {
        QFETCH(bool, song);
        QFETCH(quint32, rate);
        truncateOutput();
        const std::vector<float> samples = pattern(rate / 2, rate);
        {
            auto sink = makeSink(song);
            // operation() names the last device step: "none" before open and "GetService" once
            // open has finished.
            QCOMPARE(sink->operation(), "none");
            sink->open(rate, kOutput);
            QCOMPARE(sink->operation(), "GetService");
            // 100 ms of buffer, whatever rounding the device applies.
            QVERIFY(sink->capacity() >= rate / 20);
            QVERIFY(sink->capacity() <= rate / 5);
            QCOMPARE(sink->padding(), 0u);
            bool started = false;
            play(*sink, samples.data(), std::uint32_t(samples.size() / 2), started);

            const OutputDiagnostics d = sink->diagnostics();
            // Only the song sink requests priority and reports the device mix format; the plain
            // sink leaves both at 0.
            QCOMPARE(d.mmcssRequested, song);
            QCOMPARE(d.deviceMixRate, song ? rate : 0u);
            QCOMPARE(d.deviceMixChannels, song ? 2u : 0u);
            QCOMPARE(d.mixFormatError, 0);
            if (!song) {
                QVERIFY(!d.mmcssRegistered);
                QCOMPARE(d.mmcssError, 0u);
            } else {
                // The song sink counts as registered exactly when no error was recorded.
                QCOMPARE(d.mmcssError == 0, d.mmcssRegistered);
            }
        }
        // The sink has been destroyed, so everything queued has reached the file, which must hold
        // exactly the samples played.
        QCOMPARE(AlsaFixture::readSamples(m_outputFile), samples);
    }

    void sinkPausesFlushesAndResumes()
    {
        truncateOutput();
        // 9000 frames are 18000 floats. The three plays below start at floats 0, 6000 and 12000,
        // which are frames 0, 3000 and 6000, so together they cover the whole pattern in order.
        const std::vector<float> samples = pattern(9000, 3);
        {
            auto sink = makeWasapiSongSink();
            sink->open(44100, kOutput);
            bool started = false;
            play(*sink, samples.data(), 3000, started);
            sink->pause();
            QCOMPARE(sink->operation(), "Stop");
            // wait must return even while the stream is stopped.
            sink->wait();
            sink->start();
            // A second start on a running stream is accepted, and the last operation stays
            // "Start".
            sink->start();
            QCOMPARE(sink->operation(), "Start");
            QVERIFY(sink->diagnostics().mmcssRequested);
            play(*sink, samples.data() + 6000, 3000, started);
            // flush empties the queue and reports "Reset"; started is cleared so the next play
            // starts the stream again.
            sink->flush();
            QCOMPARE(sink->operation(), "Reset");
            QCOMPARE(sink->padding(), 0u);
            started = false;
            play(*sink, samples.data() + 12000, 3000, started);
        }
        // Frames reach this device as soon as they are written, so nothing was flushed away.
        QCOMPARE(AlsaFixture::readSamples(m_outputFile), samples);
    }

    // The song sink reports the device's own rate; the stream itself keeps
    // the rate it asked for and the device converts.
    void songSinkReportsDeviceFormat()
    {
        auto sink = makeWasapiSongSink();
        sink->open(44100, L"quillora_48k_speakers");
        const OutputDiagnostics d = sink->diagnostics();
        QCOMPARE(d.deviceMixRate, 48000u);
        QCOMPARE(d.deviceMixChannels, 2u);
        QCOMPARE(d.mixFormatError, 0);
        // 44100 Hz allows 2205 to 8820 frames, the stream's own rate and not the device's.
        QVERIFY(sink->capacity() >= 44100 / 20 && sink->capacity() <= 44100 / 5);
        const std::vector<float> samples = pattern(4410, 1);
        bool started = false;
        play(*sink, samples.data(), 4410, started);
    }

    // A rate converter in the chain passes on whole periods only: the end of
    // a stream that stops short of a period boundary must still play out.
    void sinkPlaysOutPartialPeriod_data()
    {
        QTest::addColumn<quint32>("frames");
        // The row names give a 441-frame period, so 478 frames is one period plus 37, and 100 is
        // less than one period.
        QTest::newRow("whole periods") << 4410u;
        QTest::newRow("a period and a bit") << 441u + 37u;
        QTest::newRow("less than a period") << 100u;
    }
    void sinkPlaysOutPartialPeriod()
    {
        QFETCH(quint32, frames);
        auto sink = makeWasapiSink();
        sink->open(44100, L"quillora_48k_speakers");
        const std::vector<float> samples = pattern(frames, frames);
        bool started = false;
        play(*sink, samples.data(), frames, started);
        // Counting starts only after play, so only the draining waits and padding reads are
        // measured.
        t_heapCalls = 0;
        std::uint32_t padding = sink->padding();
        // Up to 50 waits for the queued tail, including a partial period, to play out completely.
        for (int pass = 0; pass < 50 && padding > 0; ++pass) {
            sink->wait();
            padding = sink->padding();
        }
        const long heapCalls = t_heapCalls;
        t_heapCalls = -1;
        QCOMPARE(padding, 0u);
        QCOMPARE(heapCalls, 0L);
    }

    // The raised priority lasts as long as the sink; the thread gets its own back.
    void songSinkGivesPriorityBack()
    {
        int policyBefore = 0;
        sched_param paramBefore{};
        QCOMPARE(pthread_getschedparam(pthread_self(), &policyBefore, &paramBefore), 0);
        // Both the scheduling policy and the nice value are recorded, because a raised priority
        // can show in either.
        const int niceBefore = getpriority(PRIO_PROCESS, 0);
        {
            auto sink = makeWasapiSongSink();
            sink->open(48000, kOutput);
            const std::vector<float> samples = pattern(480, 2);
            bool started = false;
            play(*sink, samples.data(), 480, started);
            if (sink->diagnostics().mmcssRegistered) {
                int policy = 0;
                sched_param param{};
                pthread_getschedparam(pthread_self(), &policy, &param);
                // While registered, the thread has either another policy or a lower nice value,
                // which means higher priority.
                QVERIFY(policy != policyBefore || getpriority(PRIO_PROCESS, 0) < niceBefore);
            }
        }
        int policyAfter = 0;
        sched_param paramAfter{};
        QCOMPARE(pthread_getschedparam(pthread_self(), &policyAfter, &paramAfter), 0);
        // After the sink is destroyed, policy, priority and nice value must all match what they
        // were before.
        QCOMPARE(policyAfter, policyBefore);
        QCOMPARE(paramAfter.sched_priority, paramBefore.sched_priority);
        QCOMPARE(getpriority(PRIO_PROCESS, 0), niceBefore);
    }

    void sinkRefusesMoreThanAcquired()
    {
        auto sink = makeWasapiSink();
        sink->open(48000, kOutput);
        try {
            // Asking for one frame beyond capacity fails as a DeviceCall carrying the code for
            // -EINVAL.
            sink->acquire(sink->capacity() + 1);
            QFAIL("acquired beyond the buffer");
        } catch (const Failure& f) {
            QCOMPARE(f.kind, Error::DeviceCall);
            QCOMPARE(f.hresult, detail::nativeCode(-EINVAL));
            QCOMPARE(sink->operation(), "GetBuffer");
        }
        sink->acquire(10);
        try {
            // Releasing 11 frames after acquiring 10 is refused, and the failure is attributed to
            // ReleaseBuffer.
            sink->release(11);
            QFAIL("released more than acquired");
        } catch (const Failure& f) {
            QCOMPARE(f.kind, Error::DeviceCall);
            QCOMPARE(sink->operation(), "ReleaseBuffer");
        }
    }

    void sourceCapturesDevice_data()
    {
        QTest::addColumn<bool>("recording");
        QTest::newRow("live input") << false;
        QTest::newRow("recording input") << true;
    }
    void sourceCapturesDevice()
    {
        QFETCH(bool, recording);
        auto source = makeSource(recording);
        const InputFormat format = source->open(kInput);
        QCOMPARE(format.rate, kCaptureRate);
        QCOMPARE(format.channels, 2u);
        // The existing comment covers this: before start, next gives zero frames.
        QCOMPARE(source->next().frames, 0u);  // not started: nothing, and no release needed
        source->start();
        // Half a second, 24000 frames, is compared with the start of the prepared pattern.
        const std::uint32_t frames = kCaptureRate / 2;
        const std::vector<float> got = capture(*source, format, frames);
        QCOMPARE(got.size(), std::size_t(frames) * 2);
        QVERIFY(std::equal(got.begin(), got.end(), m_prepared.begin()));

        const InputDiagnostics d = source->diagnostics();
        QVERIFY(d.sharedCapture);
        QCOMPARE(d.mmcssRequested, recording);
        QCOMPARE(d.sessionNotifications, recording);
        // -1 is the value named not_observed; no disconnect may be seen during a normal capture.
        QCOMPARE(d.sessionDisconnectReason, -1);
        QCOMPARE(d.sessionDisconnectCount, 0u);
        if (recording) {
            // 300 ms of buffer, whatever rounding the device applies.
            QVERIFY(d.captureBufferFrames >= kCaptureRate * 3 / 20);
            QVERIFY(d.captureBufferFrames <= kCaptureRate * 6 / 10);
            QCOMPARE(d.mmcssError == 0, d.mmcssActive);
        } else {
            // The live input reports no buffer size and no active priority.
            QCOMPARE(d.captureBufferFrames, 0u);
            QVERIFY(!d.mmcssActive);
        }
    }

    // The input takes the device's own rate and channel count; outside
    // 8000..192000 Hz or 1..2 channels it refuses the device.
    void sourceTakesDeviceFormat_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<quint32>("rate");
        QTest::addColumn<quint32>("channels");
        // Rows with rate 0 expect the device to be refused, not opened.
        QTest::newRow("8000 Hz mono") << "quillora_8000_mono" << 8000u << 1u;
        QTest::newRow("192000 Hz stereo") << "quillora_192000" << 192000u << 2u;
        QTest::newRow("7999 Hz") << "quillora_7999" << 0u << 0u;
        QTest::newRow("192001 Hz") << "quillora_192001" << 0u << 0u;
        QTest::newRow("4 channels") << "quillora_4_channels" << 0u << 0u;
    }
    void sourceTakesDeviceFormat()
    {
        QFETCH(QString, id);
        QFETCH(quint32, rate);
        QFETCH(quint32, channels);
        auto source = makeWasapiInput();
        try {
            const InputFormat format = source->open(id.toStdWString());
            QCOMPARE(format.rate, rate);
            QCOMPARE(format.channels, channels);
        } catch (const Failure& f) {
            QCOMPARE(rate, 0u);
            // A refused format is an UnsupportedFormat Failure with code 0, because no device call
            // failed.
            QCOMPARE(f.kind, Error::UnsupportedFormat);
            QCOMPARE(f.hresult, 0);
            return;
        }
        source->start();
        // Takes a quarter of a second, capped by the 96000 prepared floats. At 8000 Hz mono that
        // is min(2000, 96000) = 2000 frames; at 192000 Hz stereo it is min(48000, 48000) = 48000.
        const std::uint32_t frames = std::min<std::uint32_t>(rate / 4, std::uint32_t(m_prepared.size()) / channels);
        const std::vector<float> got = capture(*source, {rate, channels}, frames);
        QCOMPARE(got.size(), std::size_t(frames) * channels);
        // The interleaved data arrives exactly as it was prepared, whatever the channel count.
        QVERIFY(std::equal(got.begin(), got.end(), m_prepared.begin()));
    }

    void missingDeviceFailsToOpen_data()
    {
        QTest::addColumn<bool>("capture");
        QTest::addColumn<QString>("id");
        QTest::addColumn<qint32>("code");
        const qint32 missing = detail::nativeCode(-ENOENT);
        QTest::newRow("output") << false << "quillora_absent" << missing;
        QTest::newRow("input") << true << "quillora_absent" << missing;
        // An empty id fails like an absent one, with the code for -ENOENT.
        QTest::newRow("output, empty id") << false << "" << missing;
        QTest::newRow("input, empty id") << true << "" << missing;
        // Cut at the NUL, this id would name kOutput. The expected -EINVAL code shows the whole id
        // is checked, so it is never truncated into a device that exists.
        QTest::newRow("id with NUL") << false << QStringLiteral("quillora_speakers%1x").arg(QChar(0))
                                     << detail::nativeCode(-EINVAL);
    }
    void missingDeviceFailsToOpen()
    {
        QFETCH(bool, capture);
        QFETCH(QString, id);
        QFETCH(qint32, code);
        std::unique_ptr<OutputSink> sink = capture ? nullptr : makeWasapiSink();
        std::unique_ptr<InputSource> source = capture ? makeWasapiInput() : nullptr;
        try {
            if (capture)
                source->open(id.toStdWString());
            else
                sink->open(48000, id.toStdWString());
            QFAIL("opened a device that does not exist");
        } catch (const Failure& f) {
            QCOMPARE(f.kind, Error::DeviceSetup);
            QCOMPARE(f.hresult, code);
            // what() gives only a generic text; the kind and code carry the detail.
            QCOMPARE(f.what(), "audio failure");
        }
        // A sink that fails to open last tried "GetDevice"; a source that fails records no
        // disconnect.
        if (sink)
            QCOMPARE(sink->operation(), "GetDevice");
        else
            QCOMPARE(source->diagnostics().sessionDisconnectReason, -1);
    }

    // The streaming calls run on real-time threads: no heap use at all,
    // ALSA's own included, once the device is open.
    void streamingCallsUseNoHeap()
    {
        const std::vector<float> samples = pattern(4800, 11);
        auto sink = makeWasapiSongSink();
        auto source = makeWasapiRecordingInput();
        // Counting through open proves that the wrappers see ALSA's own heap calls.
        t_heapCalls = 0;  // opening allocates: proves the counter sees ALSA's calls
        sink->open(48000, kOutput);
        const InputFormat format = source->open(kInput);
        QVERIFY(t_heapCalls > 0);
        t_heapCalls = -1;
        std::vector<float> got;
        // Reserved before counting starts, so the inserts below never allocate.
        got.reserve(4800 * 2);

        t_heapCalls = 0;
        bool started = false;
        play(*sink, samples.data(), 2400, started);
        sink->pause();
        sink->start();
        // Resumes at float 4800, which is frame 2400, right after the first half.
        play(*sink, samples.data() + 4800, 2400, started);
        sink->flush();
        source->start();
        for (int pass = 0; pass < 1000 && got.size() < got.capacity(); ++pass) {
            source->wait();
            const Packet packet = source->next();
            const std::size_t take = std::min<std::size_t>(std::size_t(packet.frames) * format.channels,
                                                           got.capacity() - got.size());
            got.insert(got.end(), packet.data, packet.data + take);
            // Only a packet with frames is released, just as next before data is ready needs no
            // release.
            if (packet.frames > 0)
                source->release(packet.frames);
        }
        const long heapCalls = t_heapCalls;
        t_heapCalls = -1;
        QCOMPARE(heapCalls, 0L);
        // The capture must also have filled the reserved 9600 floats, so the loop did real work.
        QCOMPARE(got.size(), got.capacity());
    }

    void disconnectReasonNames_data()
    {
        QTest::addColumn<int>("reason");
        QTest::addColumn<QString>("name");
        // Reasons 0 to 5 have names, -1 means none was seen, and any other value is unknown.
        QTest::newRow("-1") << -1 << "not_observed";
        QTest::newRow("0") << 0 << "device_removal";
        QTest::newRow("1") << 1 << "audio_service_shutdown";
        QTest::newRow("2") << 2 << "format_changed";
        QTest::newRow("3") << 3 << "session_logoff";
        QTest::newRow("4") << 4 << "session_disconnected";
        QTest::newRow("5") << 5 << "exclusive_mode_override";
        QTest::newRow("6") << 6 << "unknown";
        QTest::newRow("-2") << -2 << "unknown";
    }
    void disconnectReasonNames()
    {
        QFETCH(int, reason);
        QFETCH(QString, name);
        QCOMPARE(QString::fromLatin1(inputDisconnectReasonName(reason)), name);
    }

    void utf8RoundTrip()
    {
        // Mixes ASCII with characters from beyond ASCII, one of them above U+FFFF.
        const std::wstring text = L"plughw:CARD=\u9EA6\u514B\u98CE,DEV=0 \U0001F3A4";
        QCOMPARE(detail::fromUtf8(detail::toUtf8(text).c_str()), text);
        // The literal is split so that b is not read as part of the \xFF escape. The invalid byte
        // 0xFF and the cut-off two-byte tail of a three-byte sequence each become one U+FFFD.
        QCOMPARE(detail::fromUtf8("a\xFF" "b\xE9\xBA"), std::wstring(L"a\uFFFDb\uFFFD"));
    }
};

QTEST_GUILESS_MAIN(TestAlsaDevices)
#include "tst_alsa_devices.moc"
