/*
 * Qt tests for buildPeaks and PeakStore. buildPeaks is called directly on stereo float stems and
 * on a hand-built mono 16-bit file. These check 256-frame buckets, per-bucket minima and maxima
 * taken across channels, and the values reported for constant out-of-range input. PeakStore is
 * driven with a callback that records each envelope and its TaskContext through WorkerResults.
 * Blocking that callback holds the worker, so the tests can queue requests behind it, check that
 * only the newest queued request is built, that cancelPending yields one empty delivery, and that
 * the destructor returns during a long build.
 */
#include "edit/peaks.h"
#include "support/fixture_files.h"
#include "support/song_stems.h"
#include "support/stereo_wav_file.h"
#include "support/worker_results.h"

#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <thread>

using namespace quillora::edit;
namespace fs = std::filesystem;

namespace {

// Records one callback call: the envelope, which is empty when the file is missing, too long or
// cancelled, and the context it arrived with.
struct Delivery {
    PeakEnvelopePtr envelope;
    TaskContext context;
};

// A mono 16-bit WAV of the given samples.
QByteArray monoPcm16(const std::vector<std::int16_t>& samples, std::uint32_t rate)
{
    // These helpers copy values in host byte order. WAV fields are little-endian, so the builder
    // assumes a little-endian host.
    const auto u32 = [](std::uint32_t v) { return QByteArray(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [](std::uint16_t v) { return QByteArray(reinterpret_cast<const char*>(&v), 2); };
    // Two bytes per 16-bit mono sample.
    const std::uint32_t data = std::uint32_t(samples.size() * 2);
    // A 44-byte header: RIFF size 36 + data, a 16-byte fmt chunk with PCM format 1, one channel,
    // byte rate rate × 2 and block align 2.
    QByteArray bytes = "RIFF" + u32(36 + data) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(rate) + u32(rate * 2)
                       + u16(2) + u16(16) + "data" + u32(data);
    bytes.append(reinterpret_cast<const char*>(samples.data()), qsizetype(data));
    return bytes;
}

}  // namespace

class TestPeaks : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

    fs::path path(const char* name) const { return fs::path(m_dir.filePath(QLatin1String(name)).toStdString()); }

private slots:
    // Buckets hold 256 frames and round up: 256 frames give 1 bucket, 257 and 512 give 2, and a
    // single frame still makes one bucket.
    void buckets_data()
    {
        QTest::addColumn<int>("frames");
        QTest::addColumn<int>("buckets");
        QTest::newRow("256 frames") << 256 << 1;
        QTest::newRow("257 frames") << 257 << 2;
        QTest::newRow("one frame") << 1 << 1;
        QTest::newRow("512 frames") << 512 << 2;
    }

    void buckets()
    {
        QFETCH(int, frames);
        QFETCH(int, buckets);
        std::vector<float> samples(2 * std::size_t(frames), 0.25f);
        samples.back() = -0.5f;  // the last frame's right channel
        const fs::path file = quillora::test::writeStem(path("b.wav"), 44100, samples);
        const std::atomic<bool> cancel{false};
        const PeakEnvelopePtr envelope = buildPeaks(file, cancel);
        QVERIFY(envelope);
        QCOMPARE(envelope->rate, 44100u);
        QCOMPARE(envelope->frames, std::uint64_t(frames));
        QCOMPARE(envelope->framesPerBucket, 256u);
        QCOMPARE(int(envelope->minima.size()), buckets);
        QCOMPARE(int(envelope->maxima.size()), buckets);
        // The -0.5 on the right channel of the last frame sets the last bucket's minimum, so both
        // channels feed one minimum and maximum per bucket.
        QCOMPARE(envelope->minima.back(), -0.5f);
        QCOMPARE(envelope->maxima.back(), 0.25f);
        // With more than one bucket, the first bucket sees only 0.25 and its minimum stays there.
        if (buckets > 1)
            QCOMPARE(envelope->minima.front(), 0.25f);
    }

    void values_data()
    {
        QTest::addColumn<float>("sample");
        QTest::addColumn<float>("minimum");
        QTest::addColumn<float>("maximum");
        QTest::newRow("silence") << 0.0f << 0.0f << 0.0f;
        QTest::newRow("all 1.5") << 1.5f << 1.0f << 1.5f;
        QTest::newRow("all -1.5") << -1.5f << -1.5f << -1.0f;
    }

    // 300 frames give two buckets. A constant 1.5 is expected as minimum 1.0 and maximum 1.5,
    // mirrored for -1.5, while silence gives zero for both.
    void values()
    {
        QFETCH(float, sample);
        QFETCH(float, minimum);
        QFETCH(float, maximum);
        const fs::path file =
            quillora::test::writeStem(path("v.wav"), 48000, std::vector<float>(2 * 300, sample));
        const std::atomic<bool> cancel{false};
        const PeakEnvelopePtr envelope = buildPeaks(file, cancel);
        QCOMPARE(envelope->minima, std::vector<float>(2, minimum));
        QCOMPARE(envelope->maxima, std::vector<float>(2, maximum));
    }

    // Samples are scaled by 1/32768. Frames 10 and 20 fall in bucket 0 and frame 290 in bucket 1.
    // Bucket 1 has no positive sample, so its maximum is 0.
    void monoFileUsesItsOneChannel()
    {
        std::vector<std::int16_t> samples(300, 0);
        samples[10] = 16384;   // 0.5
        samples[20] = -8192;   // -0.25
        samples[290] = -32768; // -1.0
        QVERIFY(quillora::test::writeFile(m_dir.filePath("mono.wav"), monoPcm16(samples, 22050)));
        const std::atomic<bool> cancel{false};
        const PeakEnvelopePtr envelope = buildPeaks(path("mono.wav"), cancel);
        QCOMPARE(envelope->frames, std::uint64_t(300));
        QCOMPARE(envelope->minima, std::vector<float>({-0.25f, -1.0f}));
        QCOMPARE(envelope->maxima, std::vector<float>({0.5f, 0.0f}));
    }

    // The long row writes (1 << 24) + 1 frames and expects no envelope, so the reader's limit is
    // at or below 1 << 24 frames.
    void storeDeliversWithContext_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("found");
        QTest::newRow("readable") << "ok" << true;
        QTest::newRow("missing") << "missing" << false;
        QTest::newRow("past the reader's frame limit") << "long" << false;
    }

    void storeDeliversWithContext()
    {
        QFETCH(QString, file);
        QFETCH(bool, found);
        // Defaults to a path that is never written, which the missing row uses.
        fs::path target = path("missing.wav");
        if (file == "ok")
            target = quillora::test::writeStem(path("ok.wav"), 44100, std::vector<float>(2 * 1000, 0.1f));
        else if (file == "long")
            QVERIFY(quillora::test::writeSilentPcm16Wav(m_dir.filePath("long.wav"), 44100, (1u << 24) + 1));
        if (file == "long")
            target = path("long.wav");
        quillora::test::WorkerResults<Delivery> results;
        PeakStore store([&](PeakEnvelopePtr envelope, const TaskContext& context) {
            results.add({std::move(envelope), context});
        });
        const TaskContext context{"song", 3, 4, 5};
        store.request(target, context);
        QVERIFY(results.waitFor(1));
        // The context is echoed back unchanged whether or not an envelope was built.
        QCOMPARE(bool(results.all().front().envelope), found);
        QCOMPARE(results.all().front().context, context);
    }

    // Task 1's delivery blocks the worker while tasks 2 and 3 are queued. Only 3 is built, so the
    // release gives two deliveries. A later request for a missing file then brings the total to
    // three, which shows task 2 was dropped rather than merely late.
    void newerRequestReplacesQueuedOne()
    {
        const fs::path file = quillora::test::writeStem(path("q.wav"), 44100, std::vector<float>(2 * 1000, 0.1f));
        quillora::test::WorkerResults<Delivery> results;
        std::atomic<bool> held{false};
        std::atomic<bool> release{false};
        PeakStore store([&](PeakEnvelopePtr envelope, const TaskContext& context) {
            if (context.task == 1) {
                held = true;
                while (!release)
                    std::this_thread::yield();
            }
            results.add({std::move(envelope), context});
        });
        store.request(file, TaskContext{"a", 1, 0, 1});
        QVERIFY(quillora::test::waitUntil([&] { return held.load(); }));
        store.request(file, TaskContext{"a", 1, 0, 2});
        store.request(file, TaskContext{"a", 1, 0, 3});
        release = true;
        QVERIFY(results.waitFor(2));
        store.request(path("none.wav"), TaskContext{"a", 1, 0, 4});
        QVERIFY(results.waitFor(3));
        const std::vector<Delivery> all = results.all();
        QCOMPARE(all.size(), std::size_t(3));
        // The second delivery is task 3 with a real envelope.
        QCOMPARE(all[1].context.task, std::uint64_t(3));
        QVERIFY(all[1].envelope);
    }

    // cancelPending right after a request for a large file must produce one callback with no
    // envelope and a default context. The later request on a missing file must make exactly the
    // second callback, so the cancel produced no extra delivery.
    void cancelPendingGivesOneEmptyCallback()
    {
        QVERIFY(quillora::test::writeSilentPcm16Wav(m_dir.filePath("big.wav"), 44100, 1u << 23));
        quillora::test::WorkerResults<Delivery> results;
        PeakStore store([&](PeakEnvelopePtr envelope, const TaskContext& context) {
            results.add({std::move(envelope), context});
        });
        store.request(path("big.wav"), TaskContext{"a", 1, 0, 1});
        store.cancelPending();
        QVERIFY(results.waitFor(1));
        const Delivery last = results.all().back();
        QVERIFY(!last.envelope);
        QCOMPARE(last.context, TaskContext{});
        store.request(path("none.wav"), TaskContext{"a", 1, 0, 9});
        QVERIFY(results.waitFor(2));
        QCOMPARE(results.size(), std::size_t(2));
    }

    void destructorJoinsDuringABuild()
    {
        QVERIFY(quillora::test::writeSilentPcm16Wav(m_dir.filePath("join.wav"), 44100, 1u << 23));
        quillora::test::WorkerResults<Delivery> results;
        {
            // Uses the envelope-only callback form, so the test fills in a default context itself.
            PeakStore store(PeakStore::EnvelopeCallback(
                [&](PeakEnvelopePtr envelope) { results.add({std::move(envelope), TaskContext{}}); }));
            store.request(path("join.wav"), TaskContext{"a", 1, 0, 1});
            // Lets the worker start on the large file before the store is destroyed at the end of
            // the scope.
            QTest::qWait(1);
        }
        // The destructor must return during the build and deliver at most one callback.
        QVERIFY(results.size() <= 1);
    }
};

QTEST_GUILESS_MAIN(TestPeaks)
#include "tst_peaks.moc"
