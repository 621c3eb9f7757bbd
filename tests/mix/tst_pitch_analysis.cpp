/*
 * Checks the pitch analysis. analysePitch reads a stereo WAV at a given rate and returns a shared
 * curve with one value per hop, reporting ANALYSE progress and checking for cancellation through a
 * RenderContext. With a PitchAnalysisCache in the context, the file's SHA-256 digest and rate form
 * the key: a hit returns the stored curve, and a miss replaces the single entry. FileDigests lets
 * one job reuse a digest while a file's size and modification time stay the same. Further tests
 * cover the 30-minute limit, rejected sources, cancellation points that must leave the cache
 * alone, and repairOctaves on its own.
 */
#include "dsp/detector.h"
#include "mix/pitch_analysis.h"
#include "support/error_code.h"
#include "support/signal_measure.h"
#include "support/stereo_wav_file.h"
#include "wavio/sha256.h"

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <limits>
#include <stdexcept>

using namespace quillora::mix;
using quillora::dsp::PitchCurve;

namespace {

using Events = QList<QPair<QString, quint32>>;

// A context that records progress and cancels at its `cancelAt`-th check.
struct Recorder {
    // Every progress call in order, as stage name and percent.
    Events events;
    // The number of cancel checks made so far; tests compare it with expected counts.
    int checks = 0;
    int cancelAt = 0;  // 0: never

    // The callbacks capture this, so the Recorder must outlive every use of the returned context.
    // checks is incremented before the comparison, so cancelAt 0 never matches and cancelAt n
    // fires on exactly the nth check.
    RenderContext context(std::shared_ptr<PitchAnalysisCache> cache)
    {
        RenderContext result;
        result.cancel = [this] { return ++checks == cancelAt; };
        result.progress = [this](const char* stage, std::uint32_t percent) { events.append({QString(stage), percent}); };
        result.cache = std::move(cache);
        return result;
    }
};

// A voice-like tone: 220 Hz with a louder right channel from the middle on.
std::vector<float> voice(std::uint32_t rate, std::size_t frames)
{
    std::vector<float> samples = quillora::test::sineWave(220.0, rate, frames, 2, 0.3f);
    // samples[2 * i] is the left channel of frame i in interleaved order; scaling it to 0.2 from
    // the middle on makes the two channels unequal for the second half.
    for (std::size_t i = frames / 2; i < frames; ++i)
        samples[2 * i] *= 0.2f;
    return samples;
}

}  // namespace

class TestPitchAnalysis : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

    // pcm16 asks for 16-bit samples instead of the default format; qFatal stops the run if the
    // file cannot be written.
    QString write(const QString& name, std::uint32_t rate, const std::vector<float>& samples, bool pcm16 = false)
    {
        const QString path = m_dir.filePath(name);
        if (!quillora::test::writeStereoWav(path, rate, samples, pcm16))
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }

private slots:
    void curveOfATone()
    {
        const QString path = write("tone.wav", 44100, voice(44100, 44100));
        Recorder recorder;
        const auto curve = analysePitch(path.toStdString(), 44100, recorder.context(nullptr));
        QCOMPARE(curve->sampleRate, 44100u);
        // Every hop expected here and in hopAndWindowFollowTheRate equals the rate divided by 125
        // and rounded down: 44100 gives 352, and 22050 gives 176.
        QCOMPARE(curve->hop, 352u);
        QCOMPARE(curve->frames, std::uint64_t(44100));
        QCOMPARE(curve->values.size(), std::size_t(126));  // ceil(44100 / 352)
        // The windows at the edges are half silence; inside, the tone is found.
        for (std::size_t j = 3; j + 3 < curve->values.size(); ++j)
            QVERIFY2(std::abs(curve->values[j] - 220.0f) < 1.0f, qPrintable(QString::number(curve->values[j])));

        // Progress: the opening 0, then each new percent up to 100.
        QCOMPARE(recorder.events.first(), qMakePair(QStringLiteral("ANALYSE"), 0u));
        QCOMPARE(recorder.events.last(), qMakePair(QStringLiteral("ANALYSE"), 100u));
        // One event at 0 and at most one per percent afterwards keeps the count bounded, and each
        // later event must carry a strictly higher percent.
        QVERIFY(recorder.events.size() <= 102);
        for (int i = 1; i < recorder.events.size(); ++i)
            QVERIFY(recorder.events[i].second > recorder.events[i - 1].second);
    }

    void hopAndWindowFollowTheRate_data()
    {
        QTest::addColumn<quint32>("rate");
        QTest::addColumn<quint32>("hop");
        QTest::newRow("8000") << 8000u << 64u;
        QTest::newRow("48000") << 48000u << 384u;
        QTest::newRow("22050") << 22050u << 176u;
    }
    void hopAndWindowFollowTheRate()
    {
        QFETCH(quint32, rate);
        QFETCH(quint32, hop);
        const QString path = write(QString("rate%1.wav").arg(rate), rate, voice(rate, rate / 2), true);
        const auto curve = analysePitch(path.toStdString(), rate, RenderContext{});
        QCOMPARE(curve->hop, hop);
        // The value count is frames divided by hop, rounded up: at 22050 Hz, 11025 frames over 176
        // gives 63.
        QCOMPARE(curve->values.size(), std::size_t((rate / 2 + hop - 1) / hop));
        // Only the middle value is held to 220 Hz, within 1.5 Hz.
        QVERIFY(std::abs(curve->values[curve->values.size() / 2] - 220.0f) < 1.5f);
    }

    void silenceIsUnvoiced()
    {
        const QString path = write("silence.wav", 44100, std::vector<float>(2 * 20000, 0.0f));
        const auto curve = analysePitch(path.toStdString(), 44100, RenderContext{});
        // 20000 frames over hop 352, rounded up, gives 57. Silent input must yield 0, meaning
        // unvoiced, for every value.
        QCOMPARE(curve->values.size(), std::size_t(57));
        for (float value : curve->values)
            QCOMPARE(value, 0.0f);
    }

    void keyHasTheDigestAndRate()
    {
        const QString path = write("keyed.wav", 44100, voice(44100, 8000));
        std::string digest;
        QVERIFY(quillora::edit::Sha256::fileDigest(path.toStdString(), &digest));
        // The key is the 64-character hex digest, the rate and a fixed method tag, joined by
        // colons.
        QCOMPARE(pitchCacheKey(digest, 44100), digest + ":44100:yin-centred-stereo-1");
        QCOMPARE(digest.size(), std::size_t(64));

        auto cache = std::make_shared<PitchAnalysisCache>();
        // Only the cache is set in this context. After the analysis it holds this key and the very
        // curve pointer that was returned.
        const auto curve = analysePitch(path.toStdString(), 44100, RenderContext{{}, {}, cache, {}});
        QCOMPARE(cache->key, digest + ":44100:yin-centred-stereo-1");
        QCOMPARE(cache->curve, curve);
    }

    void cacheHitsAndMisses()
    {
        const std::vector<float> samples = voice(44100, 30000);
        const QString path = write("cached.wav", 44100, samples);
        auto cache = std::make_shared<PitchAnalysisCache>();

        Recorder first;
        const auto curve = analysePitch(path.toStdString(), 44100, first.context(cache));
        // A real analysis reports more than the opening 0 and the final 100.
        QVERIFY(first.events.size() > 2);

        // Same bytes: only the opening 0 and the cached 100, the very same curve.
        Recorder second;
        QCOMPARE(analysePitch(path.toStdString(), 44100, second.context(cache)), curve);
        QCOMPARE(second.events, (Events{{"ANALYSE", 0}, {"ANALYSE_CACHED", 100}}));

        // The path is not part of the key.
        const QString copy = write("copy of cached.wav", 44100, samples);
        Recorder renamed;
        // A copy under another name has the same bytes, hence the same digest and key, and hits.
        QCOMPARE(analysePitch(copy.toStdString(), 44100, renamed.context(cache)), curve);
        QCOMPARE(renamed.events.last().first, QStringLiteral("ANALYSE_CACHED"));

        // One changed sample misses and replaces the entry.
        std::vector<float> edited = samples;
        // Nudges the right channel of frame 12345, which changes the digest.
        edited[2 * 12345 + 1] += 0.001f;
        const QString changed = write("changed.wav", 44100, edited);
        Recorder third;
        const auto other = analysePitch(changed.toStdString(), 44100, third.context(cache));
        QVERIFY(other != curve);
        QCOMPARE(third.events.last(), qMakePair(QStringLiteral("ANALYSE"), 100u));
        // The cache keeps one entry, so the miss overwrote it with the new curve.
        QCOMPARE(cache->curve, other);

        // The same samples at another rate miss as well.
        const QString faster = write("cached48.wav", 48000, samples);
        Recorder fourth;
        const auto at48 = analysePitch(faster.toStdString(), 48000, fourth.context(cache));
        QVERIFY(at48 != other);
        QCOMPARE(at48->sampleRate, 48000u);
        // The rate is part of the key, so identical samples written at 48000 Hz miss.
        QVERIFY(cache->key.ends_with(":48000:yin-centred-stereo-1"));

        // Without a cache every call analyses.
        QVERIFY(analysePitch(path.toStdString(), 44100, RenderContext{}) != curve);
    }

    // A job's digests are taken once: an analysis after the exporter hashed
    // the vocal reads no byte of it for its key, and a rewritten file (other
    // size or time) is hashed again.
    void digestsAreTakenOncePerJob()
    {
        const QString path = write("digested.wav", 44100, voice(44100, 8000));
        // Whole seconds: Qt sets times to the millisecond only.
        const QDateTime modified(QDate(2026, 1, 1), QTime(12, 0), Qt::UTC);
        // Opens the file read-write, then sets its modification time on the open handle.
        const auto setTime = [&path](const QDateTime& time) {
            QFile file(path);
            return file.open(QIODevice::ReadWrite) && file.setFileTime(time, QFileDevice::FileModificationTime);
        };
        QVERIFY(setTime(modified));
        std::string first;
        auto digests = std::make_shared<FileDigests>();
        QCOMPARE(digests->digest(path.toStdString(), first), FileDigests::Status::Ok);
        std::string expected;
        QVERIFY(quillora::edit::Sha256::fileDigest(path.toStdString(), &expected));
        QCOMPARE(first, expected);

        // Same size and time, other bytes: the job keeps the digest it took.
        {
            // Overwrites 8 bytes at offset 100, keeping the size; the time is then restored, so
            // size and time both look unchanged to FileDigests.
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.seek(100));
            QVERIFY(file.write("changed!") == 8);
        }
        QVERIFY(setTime(modified));
        RenderContext context;
        context.digests = digests;
        context.cache = std::make_shared<PitchAnalysisCache>();
        // With digests in the context, the key comes from the stored digest, so it matches the
        // first one taken rather than the edited bytes.
        analysePitch(path.toStdString(), 44100, context);
        QCOMPARE(context.cache->key, pitchCacheKey(first, 44100));

        // A new time: hashed again.
        QVERIFY(setTime(modified.addSecs(5)));
        std::string again;
        QCOMPARE(digests->digest(path.toStdString(), again), FileDigests::Status::Ok);
        // The new time forces a rehash, which now sees the edited bytes.
        QVERIFY(again != first);
        QVERIFY(quillora::edit::Sha256::fileDigest(path.toStdString(), &expected));
        QCOMPARE(again, expected);

        std::string missing;
        // A path that does not exist gives OpenFailed; the temporary folder itself, a directory,
        // must give ReadFailed. Neither call fills the output string.
        QCOMPARE(digests->digest(m_dir.filePath("absent.wav").toStdString(), missing), FileDigests::Status::OpenFailed);
        QCOMPARE(digests->digest(m_dir.path().toStdString(), missing), FileDigests::Status::ReadFailed);
        QVERIFY(missing.empty());
    }

    void durationLimit_data()
    {
        QTest::addColumn<quint64>("frames");
        QTest::addColumn<QString>("code");
        QTest::addColumn<int>("checks");
        // Exactly 30 minutes passes the limit and reaches the hashing, where
        // the test cancels; one frame more fails before any hashing.
        QTest::newRow("exactly 30 minutes") << quint64(1800) * 8000 << "RENDER_CANCELLED" << 2;
        // 1800 s at 8000 Hz is 14,400,000 frames, the largest count that passes.
        QTest::newRow("one frame more") << quint64(1800) * 8000 + 1 << "PITCH_DURATION_LIMIT" << 1;
    }
    void durationLimit()
    {
        QFETCH(quint64, frames);
        QFETCH(QString, code);
        QFETCH(int, checks);
        const QString path = m_dir.filePath("long.wav");
        QVERIFY(quillora::test::writeSilentPcm16Wav(path, 8000, frames));
        Recorder recorder;
        // Cancelling at the second check stops the passing row as soon as hashing begins, so it
        // ends in RENDER_CANCELLED instead of a full analysis.
        recorder.cancelAt = 2;
        // errorCodeOf runs the call and returns the code of the error it throws.
        QCOMPARE(QString::fromStdString(quillora::test::errorCodeOf([&] { analysePitch(path.toStdString(), 8000, recorder.context(nullptr)); })), code);
        QCOMPARE(recorder.checks, checks);
    }

    void cancelLeavesTheCache()
    {
        const QString kept = write("kept.wav", 44100, voice(44100, 10000));
        // Hashing checks before each read, the last one finding the end.
        const QString path = write("cancelled.wav", 44100, voice(44100, 20000));
        auto cache = std::make_shared<PitchAnalysisCache>();

        // Count the checks of a full analysis into a cache.
        Recorder counting;
        analysePitch(path.toStdString(), 44100, counting.context(std::make_shared<PitchAnalysisCache>()));
        const int total = counting.checks;
        // Hops for 20000 frames at 44100 Hz: (20000 + 351) / 352 = 57.
        const int hops = int((20000 + 351) / 352);
        // Hash reads, assuming a 44-byte header and 8 bytes per stereo float frame: 160044 bytes
        // fill one 1 MiB block, plus the read that finds the end, making 2.
        const int blocks = int((44 + 20000 * 8 + (1 << 20) - 1) / (1 << 20) + 1);
        // Total 62: one check at the start, two hash reads, 57 hops and two checks at the end.
        QCOMPARE(total, 1 + blocks + hops + 2);

        // Fills the shared cache with another file's curve, which every cancelled analysis below
        // must leave in place.
        const auto keptCurve = analysePitch(kept.toStdString(), 44100, RenderContext{{}, {}, cache, {}});
        const std::string keptKey = cache->key;
        // The cancel points span the start, the hashing, the hops and the final check before the
        // result would be stored.
        const QList<QPair<QString, int>> phases = {
            {"at the start", 1},
            {"first hash read", 2},
            {"later hash read", 1 + blocks},
            {"first hop", 2 + blocks},
            {"middle hop", 1 + blocks + hops / 2},
            {"after the hops", total - 1},
            {"just before storing", total},
        };
        for (const auto& [phase, at] : phases) {
            Recorder recorder;
            recorder.cancelAt = at;
            QCOMPARE(QString::fromStdString(quillora::test::errorCodeOf([&] { analysePitch(path.toStdString(), 44100, recorder.context(cache)); })),
                     QStringLiteral("RENDER_CANCELLED"));
            QVERIFY2(cache->key == keptKey && cache->curve == keptCurve, qPrintable(phase));
        }
    }

    void badSources_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<float>("sample");
        QTest::addColumn<quint32>("rate");
        QTest::addColumn<QString>("code");
        QTest::newRow("NaN") << "nan.wav" << std::numeric_limits<float>::quiet_NaN() << 44100u << "PITCH_NON_FINITE";
        QTest::newRow("infinity") << "inf.wav" << std::numeric_limits<float>::infinity() << 44100u << "PITCH_NON_FINITE";
        // The file is always written at 44100 Hz, so analysing it as 48000 Hz fails the format
        // check.
        QTest::newRow("other rate") << "rate.wav" << 0.0f << 48000u << "SOURCE_FORMAT";
        QTest::newRow("missing") << "" << 0.0f << 44100u << "SOURCE_OPEN";
    }
    void badSources()
    {
        QFETCH(QString, name);
        QFETCH(float, sample);
        QFETCH(quint32, rate);
        QFETCH(QString, code);
        // With no name, nothing is written and the path stays missing.
        QString path = m_dir.filePath("missing.wav");
        if (!name.isEmpty()) {
            std::vector<float> samples = voice(44100, 5000);
            // The bad value replaces the left channel of frame 4000.
            samples[2 * 4000] = sample;
            path = write(name, 44100, samples);
        }
        auto cache = std::make_shared<PitchAnalysisCache>();
        QCOMPARE(QString::fromStdString(quillora::test::errorCodeOf([&] { analysePitch(path.toStdString(), rate, RenderContext{{}, {}, cache, {}}); })), code);
        // A failed analysis leaves the cache without a key or curve.
        QVERIFY(cache->key.empty() && !cache->curve);
    }

    // Each row gives a curve and the expected output of repairOctaves. An inner value near twice
    // or half its closely agreeing voiced neighbours becomes their geometric mean, e.g. 218 and
    // 222 give sqrt(48396) ≈ 219.99; a fifth, an unvoiced neighbour or neighbours that differ
    // leave it alone.
    void octaveRepair_data()
    {
        QTest::addColumn<QList<float>>("values");
        QTest::addColumn<QList<float>>("repaired");
        QTest::newRow("octave up") << QList<float>{220, 440, 220} << QList<float>{220, 220, 220};
        QTest::newRow("octave down") << QList<float>{220, 110, 220} << QList<float>{220, 220, 220};
        QTest::newRow("outer values differ") << QList<float>{220, 430, 230} << QList<float>{220, 430, 230};
        QTest::newRow("geometric mean") << QList<float>{218, 442, 222}
                                        << QList<float>{218, float(std::sqrt(218.0 * 222.0)), 222};
        QTest::newRow("unvoiced neighbour") << QList<float>{0, 440, 220} << QList<float>{0, 440, 220};
        QTest::newRow("fifth is no octave") << QList<float>{220, 330, 220} << QList<float>{220, 330, 220};
        QTest::newRow("two values") << QList<float>{220, 440} << QList<float>{220, 440};
        // Decisions use the values as they came in.
        QTest::newRow("alternating") << QList<float>{220, 440, 220, 440, 220} << QList<float>{220, 220, 440, 220, 220};
    }
    void octaveRepair()
    {
        QFETCH(QList<float>, values);
        QFETCH(QList<float>, repaired);
        std::vector<float> curve(values.begin(), values.end());
        // Alternating row traced: index 1 (440, neighbours 220) becomes 220; index 2 (220,
        // original neighbours 440) becomes 440; index 3 becomes 220. The result is 220, 220, 440,
        // 220, 220.
        repairOctaves(curve);
        QCOMPARE(QList<float>(curve.begin(), curve.end()), repaired);
    }

    // A default context has no callbacks. Analysis still runs, and check and report must return
    // without doing anything or throwing.
    void emptyContextNeverCancelsOrReports()
    {
        const QString path = write("plain.wav", 44100, voice(44100, 3000));
        RenderContext context;
        QVERIFY(analysePitch(path.toStdString(), 44100, context));
        context.check();
        context.report("ANALYSE", 5);
    }
};

QTEST_GUILESS_MAIN(TestPitchAnalysis)
#include "tst_pitch_analysis.moc"
