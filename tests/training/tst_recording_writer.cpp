/*
 * Exercises RecordingWriter, which takes PCM bytes through push into a ring buffer and has them
 * written to a pending WAV file off the caller's thread, behind a 44-byte header. The tests feed
 * data from pattern through pushAll and decode the result with parseHeader. Some tests replace the
 * file write with a ChunkLog hook to record the size of each write and count written bytes across
 * threads. The expected order is construct, push any number of times, then finish. Push answers
 * kClosed after a failed create, a failed write or a finish.
 */
#include "training/recording_writer.h"

#include "support/deadline.h"
#include "support/fixture_files.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using quillora::desktop::RecordingWriter;

namespace {

// Fields of a canonical 44-byte PCM WAV header, kept in file order.
struct Header {
    QByteArray riff, wave, fmt, data;
    quint32 riffSize = 0, fmtSize = 0, byteRate = 0, rate = 0, dataSize = 0;
    quint16 format = 0, channels = 0, blockAlign = 0, bits = 0;
};

// Reads each field little-endian from its fixed offset. Input shorter than 44 bytes returns a
// default Header with zero numbers and empty tags.
Header parseHeader(const QByteArray& bytes)
{
    Header h;
    if (bytes.size() < 44)
        return h;
    const auto* p = reinterpret_cast<const uchar*>(bytes.constData());
    h.riff = bytes.mid(0, 4);
    h.riffSize = qFromLittleEndian<quint32>(p + 4);
    h.wave = bytes.mid(8, 4);
    h.fmt = bytes.mid(12, 4);
    h.fmtSize = qFromLittleEndian<quint32>(p + 16);
    h.format = qFromLittleEndian<quint16>(p + 20);
    h.channels = qFromLittleEndian<quint16>(p + 22);
    h.rate = qFromLittleEndian<quint32>(p + 24);
    h.byteRate = qFromLittleEndian<quint32>(p + 28);
    h.blockAlign = qFromLittleEndian<quint16>(p + 32);
    h.bits = qFromLittleEndian<quint16>(p + 34);
    h.data = bytes.mid(36, 4);
    h.dataSize = qFromLittleEndian<quint32>(p + 40);
    return h;
}

// Deterministic bytes that depend on index and seed. The i / 251 term stops the 256-byte period of
// i * 7, so dropped or reordered bytes show up in a compare. With seed 0, byte 0 is 0 but byte 256
// is (1792 + 1) & 0xff = 1.
QByteArray pattern(qsizetype size, int seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + seed * 13 + i / 251) & 0xff);
    return bytes;
}

// Pushes all of `bytes` in pieces, waiting for room while the ring is full.
bool pushAll(RecordingWriter& writer, const QByteArray& bytes, qsizetype piece)
{
    // On kRingFull, `at` stays put, so the same piece is retried after a yield. On kClosed the
    // function stops and returns false. The last piece is shorter when the size is not a multiple
    // of piece.
    for (qsizetype at = 0; at < bytes.size();) {
        const qsizetype n = std::min(piece, bytes.size() - at);
        const int r = writer.push(bytes.constData() + at, std::size_t(n));
        if (r == RecordingWriter::kClosed)
            return false;
        if (r == RecordingWriter::kRingFull) {
            std::this_thread::yield();
            continue;
        }
        at += n;
    }
    return true;
}

// A write hook that records chunk sizes and can hold the writer thread.
struct ChunkLog {
    std::mutex mutex;
    std::vector<qint64> chunks;
    // Atomic because the hook adds to it on the writer thread while the test thread polls it.
    std::atomic<qint64> written{0};

    RecordingWriter::WriteHook hook()
    {
        // Logs the requested size, not the count actually written, so a short write still shows
        // the size that was asked for. `written` adds up what QFile accepted, and the writer
        // receives that same count.
        return [this](QFile& file, const char* data, qint64 bytes) {
            const qint64 n = file.write(data, bytes);
            {
                std::lock_guard lock(mutex);
                chunks.push_back(bytes);
            }
            written += n;
            return n;
        };
    }
    // Returns a copy taken under the lock, so the caller can compare it while the writer thread
    // may still append.
    std::vector<qint64> sizes()
    {
        std::lock_guard lock(mutex);
        return chunks;
    }
};

}  // namespace

class TestRecordingWriter : public QObject {
    Q_OBJECT

private slots:
    void finishKeepsEveryByte_data()
    {
        QTest::addColumn<unsigned>("rate");
        QTest::addColumn<unsigned>("channels");
        QTest::addColumn<int>("bytes");
        QTest::addColumn<int>("piece");
        // At 8 kHz mono the ring is 32000 bytes, so 100002 bytes in 1600-byte (0.1 s) pieces wrap
        // it three times with a partial fourth pass. The zero-byte row checks an empty take.
        QTest::newRow("8 kHz mono, nothing") << 8000u << 1u << 0 << 2;
        QTest::newRow("8 kHz mono, wraps several times") << 8000u << 1u << 100002 << 1600;
        QTest::newRow("44.1 kHz stereo") << 44100u << 2u << 400000 << 17640;
        // At 192 kHz stereo one second is 192000 * 2 * 2 = 768000 bytes, half of the 1536000-byte
        // ring. Three pieces give 2304000 bytes.
        QTest::newRow("192 kHz stereo, one-second pieces") << 192000u << 2u << 2304000 << 768000;
    }

    void finishKeepsEveryByte()
    {
        QFETCH(unsigned, rate);
        QFETCH(unsigned, channels);
        QFETCH(int, bytes);
        QFETCH(int, piece);
        QTemporaryDir dir;
        const QString path = dir.filePath("take.wav.pending");
        const QByteArray data = pattern(bytes, int(rate));
        RecordingWriter writer(path, rate, channels);
        QVERIFY(!writer.failed());
        // The ring holds rate * channels * 4 bytes, which is two seconds of 16-bit audio; 8000 Hz
        // mono gives 32000.
        QCOMPARE(writer.ringBytes(), std::size_t(rate) * channels * 4);
        // The file exists as soon as the constructor returns, before any push.
        QVERIFY(QFile::exists(path));
        QVERIFY(pushAll(writer, data, piece));
        writer.finish(true);
        QVERIFY(!writer.failed());
        // An empty code means success, and after finish(true) the stage reads finalize.
        QCOMPARE(writer.result().code, QString());
        QCOMPARE(writer.result().writtenBytes, qint64(bytes));
        QCOMPARE(writer.result().stage, QStringLiteral("finalize"));
        // peakBytes never goes above the ring size.
        QVERIFY(writer.peakBytes() <= writer.ringBytes());

        const QByteArray file = quillora::test::readFile(path);
        QCOMPARE(file.size(), qsizetype(44 + bytes));
        const Header h = parseHeader(file);
        QCOMPARE(h.riff, QByteArray("RIFF"));
        // riffSize is the file size minus the 8-byte RIFF preamble, which is the data plus 36
        // header bytes; 400000 data bytes give 400036.
        QCOMPARE(h.riffSize, quint32(bytes + 36));
        QCOMPARE(h.wave, QByteArray("WAVE"));
        QCOMPARE(h.fmt, QByteArray("fmt "));
        QCOMPARE(h.fmtSize, 16u);
        QCOMPARE(h.format, quint16(1));
        QCOMPARE(h.channels, quint16(channels));
        QCOMPARE(h.rate, quint32(rate));
        // byteRate and blockAlign follow from 16-bit samples: 44100 Hz stereo gives 176400 bytes
        // per second and 4-byte frames.
        QCOMPARE(h.byteRate, quint32(rate * channels * 2));
        QCOMPARE(h.blockAlign, quint16(channels * 2));
        QCOMPARE(h.bits, quint16(16));
        QCOMPARE(h.data, QByteArray("data"));
        QCOMPARE(h.dataSize, quint32(bytes));
        QVERIFY(file.mid(44) == data);
    }

    void outOfRangeFormatThrows_data()
    {
        QTest::addColumn<unsigned>("rate");
        QTest::addColumn<unsigned>("channels");
        // The accepted range is 8000 to 192000 Hz with one or two channels. Each row steps one
        // value past an edge.
        QTest::newRow("7999 Hz") << 7999u << 1u;
        QTest::newRow("192001 Hz") << 192001u << 2u;
        QTest::newRow("3 channels") << 48000u << 3u;
        QTest::newRow("no channels") << 48000u << 0u;
    }

    void outOfRangeFormatThrows()
    {
        QFETCH(unsigned, rate);
        QFETCH(unsigned, channels);
        QTemporaryDir dir;
        const QString path = dir.filePath("take.wav.pending");
        QString what;
        // If the constructor did not throw, `what` stays empty and the compare below fails.
        try {
            RecordingWriter writer(path, rate, channels);
        } catch (const std::invalid_argument& error) {
            what = QString::fromUtf8(error.what());
        }
        QCOMPARE(what, QStringLiteral("recording format"));
        // A rejected format leaves no file behind.
        QVERIFY(!QFile::exists(path));
    }

    void existingTargetIsLeftUntouched()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("take.wav.pending");
        // A file already at the path makes creation fail instead of being overwritten. The writer
        // reports failed() right away and refuses pushes.
        QVERIFY(quillora::test::writeFile(path, "someone else's file"));
        RecordingWriter writer(path, 48000, 1);
        QVERIFY(writer.failed());
        QCOMPARE(writer.push("ab", 2), RecordingWriter::kClosed);
        writer.finish(true);
        QCOMPARE(writer.result().code, QStringLiteral("RECORD_FILE_CREATE"));
        QCOMPARE(writer.result().message, QStringLiteral("无法创建录音文件，请检查空间和权限"));
        QCOMPARE(writer.result().stage, QStringLiteral("prepare"));
        QCOMPARE(writer.result().operation, QStringLiteral("create_file"));
        // fileError holds a nonzero value for the failed create.
        QVERIFY(writer.result().fileError != 0);
        QCOMPARE(quillora::test::readFile(path), QByteArray("someone else's file"));
    }

    void pushAnswersByFreeSpace_data()
    {
        QTest::addColumn<int>("bytes");
        QTest::addColumn<int>("expected");
        // Push is all or nothing. 32001 bytes do not fit a 32000-byte ring and none of them are
        // kept, while exactly 32000 bytes fit.
        QTest::newRow("one byte over two seconds") << 32001 << RecordingWriter::kRingFull;
        QTest::newRow("exactly two seconds") << 32000 << RecordingWriter::kPushed;
    }

    void pushAnswersByFreeSpace()
    {
        QFETCH(int, bytes);
        QFETCH(int, expected);
        QTemporaryDir dir;
        RecordingWriter writer(dir.filePath("take.wav.pending"), 8000, 1);
        QCOMPARE(writer.ringBytes(), std::size_t(32000));
        const QByteArray data = pattern(bytes, 1);
        QCOMPARE(writer.push(data.constData(), std::size_t(bytes)), expected);
        writer.finish(true);
        // Only an accepted push reaches the file, so the expected data is either the whole block
        // or nothing.
        const qsizetype kept = expected == RecordingWriter::kPushed ? bytes : 0;
        QCOMPARE(writer.result().writtenBytes, qint64(kept));
        QVERIFY(quillora::test::readFile(dir.filePath("take.wav.pending")).mid(44) == data.left(kept));
    }

    // A push that reaches the end of the ring continues at its start; the file
    // gets the bytes in push order, and no write crosses the end.
    void pushAcrossTheRingEndKeepsOrder()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("take.wav.pending");
        ChunkLog log;
        RecordingWriter writer(path, 8000, 1, log.hook());
        const QByteArray first = pattern(20000, 2);
        const QByteArray second = pattern(20000, 3);
        QCOMPARE(writer.push(first.constData(), 20000), RecordingWriter::kPushed);
        // Waits until all of the first block has been written, so the start of the ring is free
        // again while the write position sits at 20000.
        QTRY_COMPARE_WITH_TIMEOUT(log.written.load(), qint64(20000), quillora::test::kDeadlineMs);
        // The read position moves right after the write returned.
        int pushed = RecordingWriter::kRingFull;
        // Keeps retrying push until it is accepted, because the ring can still report full just
        // after the hook's counter moves. Once pushed is kPushed, the short-circuit stops further
        // pushes, so the second block goes in exactly once.
        QTRY_VERIFY_WITH_TIMEOUT(pushed == RecordingWriter::kPushed
                                     || (pushed = writer.push(second.constData(), 20000)) == RecordingWriter::kPushed, quillora::test::kDeadlineMs);
        writer.finish(true);
        // The second block starts at offset 20000 of the 32000-byte ring, so it is written as
        // 12000 bytes up to the end and 8000 bytes from the start.
        QCOMPARE(log.sizes(), (std::vector<qint64>{20000, 12000, 8000}));
        QVERIFY(quillora::test::readFile(path).mid(44) == first + second);
    }

    void writesAreAtMost64KiB()
    {
        QTemporaryDir dir;
        ChunkLog log;
        RecordingWriter writer(dir.filePath("take.wav.pending"), 192000, 2, log.hook());
        const QByteArray data = pattern(200000, 4);
        QCOMPARE(writer.push(data.constData(), 200000), RecordingWriter::kPushed);
        writer.finish(true);
        // 200000 = 3 * 65536 + 3392. The whole block sits in the 1536000-byte ring, yet it still
        // reaches the file in writes of at most 64 KiB.
        QCOMPARE(log.sizes(), (std::vector<qint64>{65536, 65536, 65536, 3392}));
        QVERIFY(writer.result().maxWriteMs >= 0);
    }

    void shortWriteFails()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("take.wav.pending");
        // The hook writes one byte less than asked, which the writer treats as a failed write.
        RecordingWriter writer(path, 8000, 1, [](QFile& file, const char* data, qint64 bytes) {
            return file.write(data, bytes - 1);
        });
        const QByteArray data = pattern(1000, 5);
        QCOMPARE(writer.push(data.constData(), 1000), RecordingWriter::kPushed);
        // The failure is found on the writer thread, so the test polls for it.
        QTRY_VERIFY_WITH_TIMEOUT(writer.failed(), quillora::test::kDeadlineMs);
        QCOMPARE(writer.push(data.constData(), 10), RecordingWriter::kClosed);
        writer.finish(true);
        QCOMPARE(writer.result().code, QStringLiteral("RECORD_WRITE"));
        QCOMPARE(writer.result().message, QStringLiteral("写入录音失败，请检查磁盘空间"));
        QCOMPARE(writer.result().stage, QStringLiteral("capture"));
        QCOMPARE(writer.result().operation, QStringLiteral("write_pcm"));
        // After a short write no bytes count as written, and the header keeps data size 0 with
        // riffSize 36.
        QCOMPARE(writer.result().writtenBytes, qint64(0));
        const Header h = parseHeader(quillora::test::readFile(path));
        QCOMPARE(h.dataSize, 0u);
        QCOMPARE(h.riffSize, 36u);
    }

    void unfinishedWriterLeavesDataSizeZero_data()
    {
        QTest::addColumn<bool>("finishWithoutKeep");
        QTest::newRow("destroyed") << false;
        QTest::newRow("finish(false)") << true;
    }

    void unfinishedWriterLeavesDataSizeZero()
    {
        QFETCH(bool, finishWithoutKeep);
        QTemporaryDir dir;
        const QString path = dir.filePath("take.wav.pending");
        {
            RecordingWriter writer(path, 8000, 2);
            const QByteArray data = pattern(6400, 6);
            // 6400 bytes is 0.2 s of 8 kHz stereo 16-bit audio (32000 bytes per second).
            QCOMPARE(writer.push(data.constData(), 6400), RecordingWriter::kPushed);
            if (finishWithoutKeep) {
                writer.finish(false);
                QCOMPARE(writer.push(data.constData(), 4), RecordingWriter::kClosed);
                writer.finish(true);  // a second call does nothing
                // finish(false) records no error code.
                QCOMPARE(writer.result().code, QString());
            }
        }
        // In both cases the header keeps data size 0 and riffSize 36 but still records the channel
        // count.
        const Header h = parseHeader(quillora::test::readFile(path));
        QCOMPARE(h.riff, QByteArray("RIFF"));
        QCOMPARE(h.dataSize, 0u);
        QCOMPARE(h.riffSize, 36u);
        QCOMPARE(h.channels, quint16(2));
    }

    void pushAfterFinishIsRefused()
    {
        QTemporaryDir dir;
        RecordingWriter writer(dir.filePath("take.wav.pending"), 8000, 1);
        // A finish with no data pushed still closes the writer.
        writer.finish(true);
        QCOMPARE(writer.push("ab", 2), RecordingWriter::kClosed);
    }
};

QTEST_GUILESS_MAIN(TestRecordingWriter)
#include "tst_recording_writer.moc"
