/*
 * Checks the WAV decoding and header code against byte-exact files built in memory. Little-endian
 * helpers assemble chunks, format blocks and RIFF wrappers, and each fixture is written into a
 * temporary directory before the code under test opens it by path. Data-driven rows pair a fixture
 * with either the expected rate and interleaved float samples or the error expected. Failures from
 * readWave and readStems are classified by the kind carried in a thrown Failure, and WavReader
 * failures by the code string in std::runtime_error's message. wavHeader reports through an ok
 * flag, and writeWavHeader through the stream's state.
 */
#include "wavio/wav_io.h"

#include "audio/device.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

using quillora::audio::Error;
using quillora::audio::Failure;

// Registers Error with Qt's meta-type system so it can serve as a QTest data column type and be
// fetched with QFETCH.
Q_DECLARE_METATYPE(Error)

namespace {

// Low byte first, then the next byte, which gives little-endian order; only the low 16 bits
// survive, so u16(0x1234) yields the bytes 34 12.
QByteArray u16(quint32 v) { return QByteArray(1, char(v & 0xFF)) + char((v >> 8) & 0xFF); }
// Two u16 halves with the low half first: u32(44) is 2C 00 00 00.
QByteArray u32(quint32 v) { return u16(v & 0xFFFF) + u16(v >> 16); }
// Copies the four bytes of the float exactly as they sit in memory.
QByteArray f32(float v)
{
    QByteArray b(4, 0);
    std::memcpy(b.data(), &v, 4);
    return b;
}

// Builds id, 32-bit content size (the unpadded length), then content. An odd-sized content gets
// one zero pad byte unless pad is false, so chunk("LIST", "abc") is 12 bytes with a size field of
// 3.
QByteArray chunk(const char* id, const QByteArray& content, bool pad = true)
{
    QByteArray c = QByteArray(id, 4) + u32(quint32(content.size())) + content;
    if (pad && content.size() % 2)
        c += '\0';
    return c;
}

// "fmt " content; block align and byte rate follow from the rest unless given.
QByteArray fmt(int tag, int channels, quint32 rate, int bits, int align = -1, qint64 byteRate = -1)
{
    // Defaults to whole bytes per frame: stereo 16-bit gives 4, mono 24-bit gives 3.
    if (align < 0)
        align = channels * bits / 8;
    // Byte rate defaults to align times rate, e.g. 4 * 48000 = 192000; computed in 64 bits before
    // being cast to the 32-bit field.
    if (byteRate < 0)
        byteRate = qint64(align) * rate;
    // Produces the 16-byte basic layout: tag, channels, rate, byte rate, block align, bits.
    // Callers slice it shorter or append a cbSize to get other lengths.
    return u16(tag) + u16(channels) + u32(rate) + u32(quint32(byteRate)) + u16(align) + u16(bits);
}

// Fourteen bytes appended after the two-byte sub tag so that together they fill the 16-byte
// sub-format field.
const QByteArray kGuidTail = QByteArray::fromHex("000000001000800000aa00389b71");

// Extends a 0xFFFE format block with cbSize, valid bits, channel mask, sub tag and GUID tail, 40
// bytes in all. The default extSize of 22 equals the 2 + 4 + 2 + 14 bytes that follow it; the
// defaults can be overridden to build malformed variants.
QByteArray extensible(int subTag, int channels, quint32 rate, int bits, quint32 mask, int validBits = -1,
                      int extSize = 22, QByteArray guidTail = kGuidTail)
{
    if (validBits < 0)
        validBits = bits;
    return fmt(0xFFFE, channels, rate, bits) + u16(extSize) + u16(validBits) + u32(mask) + u16(subTag) + guidTail;
}

// The RIFF size counts "WAVE" plus the body; sizeDelta of +1 or -1 makes the declared size
// disagree with the real file length.
QByteArray riff(const QByteArray& body, qint64 sizeDelta = 0)
{
    return "RIFF" + u32(quint32(4 + body.size() + sizeDelta)) + "WAVE" + body;
}

// fmt chunk first, then data, each padded if odd.
QByteArray wav(const QByteArray& format, const QByteArray& data) { return riff(chunk("fmt ", format) + chunk("data", data)); }

QByteArray floats(std::initializer_list<float> values)
{
    QByteArray b;
    for (float v : values)
        b += f32(v);
    return b;
}

// Masking to 16 bits turns negatives into two's complement, so -32768 becomes the bytes 00 80 and
// 16384 becomes 00 40.
QByteArray shorts(std::initializer_list<int> values)
{
    QByteArray b;
    for (int v : values)
        b += u16(quint32(v) & 0xFFFF);
    return b;
}

}  // namespace

// Every fixture lives in one temporary directory owned by the test object, so files written by
// earlier rows stay on disk until the run ends.
class TestWavIo : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Incremented before each write so every fixture gets its own name (f1.wav, f2.wav, …); tests
    // holding several paths at once rely on names never being reused.
    int m_files = 0;

    // Any open failure or short write aborts the whole run, because a missing fixture would make
    // every later assertion meaningless.
    std::filesystem::path write(const QByteArray& bytes)
    {
        const QString path = m_dir.filePath(QStringLiteral("f%1.wav").arg(++m_files));
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
            qFatal("cannot write fixture");
        return path.toStdString();
    }

    // A header for `frames` frames of the given layout; the data is a sparse hole of zeros.
    std::filesystem::path writeSized(const QByteArray& format, int blockAlign, quint64 frames)
    {
        // Header fields are written for a data chunk of this size even though no data bytes are
        // appended here.
        const quint64 dataBytes = frames * blockAlign;
        // RIFF size is "WAVE" + fmt chunk header + fmt + data header + data, matching what the
        // resize below produces.
        const QByteArray head = "RIFF" + u32(quint32(4 + 8 + format.size() + 8 + dataBytes)) + "WAVE"
                              + chunk("fmt ", format) + "data" + u32(quint32(dataBytes));
        const auto path = write(head);
        QFile f(QString::fromStdString(path.string()));
        // Growing the file to header plus dataBytes makes the declared data length really present,
        // so size checks pass without building a huge buffer.
        if (!f.resize(head.size() + qint64(dataBytes)))
            qFatal("cannot size fixture");
        return path;
    }

    // Returns the kind of a thrown Failure, or Error::None when the call completes; any other
    // exception escapes and fails the test.
    static Error kindOf(const std::function<void()>& call)
    {
        try {
            call();
        } catch (const Failure& f) {
            return f.kind;
        }
        return Error::None;
    }

    // Returns the exception text of a std::runtime_error, or an empty string when nothing is
    // thrown, so an empty expected code means "must succeed".
    static QString codeOf(const std::function<void()>& call)
    {
        try {
            call();
        } catch (const std::runtime_error& e) {
            return QString::fromLatin1(e.what());
        }
        return {};
    }

    // Stays false for the whole run; passed wherever a call must not be cancelled.
    std::atomic<bool> m_noCancel{false};

private slots:
    // Expected samples are always interleaved stereo: mono input comes back with each value
    // repeated for both channels. Integer PCM is divided by 2^(bits-1).
    void decodesSupportedLayouts_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<quint32>("rate");
        QTest::addColumn<QList<float>>("samples");

        // -32768 maps to exactly -1 and 32767 to 32767/32768 rather than 1, which pins the divisor
        // at 32768.
        QTest::newRow("pcm16 stereo") << wav(fmt(1, 2, 44100, 16), shorts({-32768, 32767, 16384, 0})) << 44100u
                                      << QList<float>{-1.0f, 32767 / 32768.0f, 0.5f, 0.0f};
        QTest::newRow("pcm16 mono") << wav(fmt(1, 1, 8000, 16), shorts({16384, -8192})) << 8000u
                                    << QList<float>{0.5f, 0.5f, -0.25f, -0.25f};
        // Little-endian 00 00 80 is 0x800000, the most negative 24-bit value, giving -1; ff ff 7f
        // is 0x7FFFFF, the largest positive one. Both are doubled because the file is mono.
        QTest::newRow("pcm24 mono sign") << wav(fmt(1, 1, 48000, 24), QByteArray::fromHex("000080ffff7f")) << 48000u
                                         << QList<float>{-1.0f, -1.0f, float(8388607 / 8388608.0),
                                                         float(8388607 / 8388608.0)};
        QTest::newRow("pcm24 stereo") << wav(fmt(1, 2, 96000, 24), QByteArray::fromHex("000040000000")) << 96000u
                                      << QList<float>{0.5f, 0.0f};
        // 0x80000000 is the most negative 32-bit value, giving -1.0; 0x40000000 is half of 2^31,
        // giving 0.5.
        QTest::newRow("pcm32 stereo") << wav(fmt(1, 2, 192000, 32), u32(0x80000000u) + u32(0x40000000u)) << 192000u
                                      << QList<float>{-1.0f, 0.5f};
        // Float samples pass through unchanged, and 16.0 sits inside the accepted range (16.5 is
        // rejected below).
        QTest::newRow("float mono") << wav(fmt(3, 1, 22050, 32), floats({0.25f, 16.0f})) << 22050u
                                    << QList<float>{0.25f, 0.25f, 16.0f, 16.0f};
        QTest::newRow("float stereo limits") << wav(fmt(3, 2, 48000, 32), floats({-16.0f, 1.5f})) << 48000u
                                             << QList<float>{-16.0f, 1.5f};
        // A zero channel mask is accepted for stereo.
        QTest::newRow("extensible pcm mask 0") << wav(extensible(1, 2, 48000, 16, 0), shorts({16384, -16384}))
                                               << 48000u << QList<float>{0.5f, -0.5f};
        // Mask 4 with one channel is accepted and duplicated like plain mono.
        QTest::newRow("extensible float mono centre") << wav(extensible(3, 1, 48000, 32, 4), floats({0.125f}))
                                                      << 48000u << QList<float>{0.125f, 0.125f};
        QTest::newRow("extensible stereo front") << wav(extensible(1, 2, 48000, 24, 3), QByteArray::fromHex("000040000040"))
                                                 << 48000u << QList<float>{0.5f, 0.5f};
        // Chunk order is free, and the reader must skip the pad byte after the three-byte LIST
        // content to land on the fmt chunk.
        QTest::newRow("data before fmt, odd chunk padded")
            << riff(chunk("data", shorts({16384})) + chunk("LIST", "abc") + chunk("fmt ", fmt(1, 1, 8000, 16)))
            << 8000u << QList<float>{0.5f, 0.5f};
        // An 18-byte fmt ending in a zero cbSize is accepted for a non-extensible format.
        QTest::newRow("fmt with cbSize") << wav(fmt(3, 2, 8000, 32) + u16(0), floats({0.5f, -0.5f})) << 8000u
                                         << QList<float>{0.5f, -0.5f};
    }
    // Comparison is exact, so every conversion must produce the precise float values listed.
    void decodesSupportedLayouts()
    {
        QFETCH(QByteArray, file);
        QFETCH(quint32, rate);
        QFETCH(QList<float>, samples);
        const auto wave = quillora::audio::readWave(write(file), m_noCancel);
        QCOMPARE(wave.rate, rate);
        QCOMPARE(QList<float>(wave.samples.begin(), wave.samples.end()), samples);
    }

    // Structural problems all map to UnsupportedFormat; only non-finite or out-of-range float
    // samples map to InvalidSamples.
    void rejectsWithKind_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<Error>("kind");
        const QByteArray stereo16 = fmt(1, 2, 48000, 16);
        const QByteArray good = wav(stereo16, shorts({1, 2}));
        const float nan = std::numeric_limits<float>::quiet_NaN();
        const float inf = std::numeric_limits<float>::infinity();

        // Eleven bytes cannot hold the 12-byte "RIFF", size, "WAVE" preamble.
        QTest::newRow("11 bytes") << good.left(11) << Error::UnsupportedFormat;
        QTest::newRow("12 bytes, no chunks") << QByteArray("RIFF") + u32(4) + "WAVE" << Error::UnsupportedFormat;
        // Preamble plus 5 bytes: too short for an 8-byte chunk header.
        QTest::newRow("truncated chunk header") << good.left(12 + 5) << Error::UnsupportedFormat;
        // The declared RIFF size must equal the file length minus 8 exactly; one byte either way
        // is refused.
        QTest::newRow("riff size one more") << riff(chunk("fmt ", stereo16) + chunk("data", shorts({1, 2})), 1)
                                            << Error::UnsupportedFormat;
        QTest::newRow("riff size one less") << riff(chunk("fmt ", stereo16) + chunk("data", shorts({1, 2})), -1)
                                            << Error::UnsupportedFormat;
        // The -1 offsets the extra byte, so the declared size still covers only the chunks and a
        // stray byte sits past it.
        QTest::newRow("trailing byte") << riff(chunk("fmt ", stereo16) + chunk("data", shorts({1, 2})) + '\0', -1)
                                       << Error::UnsupportedFormat;
        // The declared size matches the file, but the odd three-byte chunk lacks its pad byte, so
        // the chunk walk must still fail.
        QTest::newRow("odd last chunk without pad")
            << riff(chunk("fmt ", stereo16) + chunk("data", shorts({1, 2})) + chunk("junk", "abc", false))
            << Error::UnsupportedFormat;
        // The data chunk claims 100 bytes while only 4 follow.
        QTest::newRow("chunk past the end") << riff(chunk("fmt ", stereo16) + "data" + u32(100) + shorts({1, 2}))
                                            << Error::UnsupportedFormat;
        QTest::newRow("not RIFF") << "RIFX" + good.mid(4) << Error::UnsupportedFormat;
        QTest::newRow("not WAVE") << good.left(8) + "AVI " + good.mid(12) << Error::UnsupportedFormat;
        QTest::newRow("no fmt") << riff(chunk("data", shorts({1, 2}))) << Error::UnsupportedFormat;
        QTest::newRow("no data") << riff(chunk("fmt ", stereo16)) << Error::UnsupportedFormat;
        QTest::newRow("empty data") << wav(stereo16, {}) << Error::UnsupportedFormat;
        // Six bytes with a 4-byte block align is one and a half frames.
        QTest::newRow("partial frame") << wav(stereo16, shorts({1, 2, 3})) << Error::UnsupportedFormat;
        // Duplicate fmt or data chunks are refused here, whereas WavReader keeps the later data
        // chunk.
        QTest::newRow("two fmt") << riff(chunk("fmt ", stereo16) + chunk("fmt ", stereo16) + chunk("data", shorts({1, 2})))
                                 << Error::UnsupportedFormat;
        QTest::newRow("two data") << riff(chunk("fmt ", stereo16) + chunk("data", shorts({1, 2})) + chunk("data", shorts({1, 2})))
                                  << Error::UnsupportedFormat;
        // A 14-byte fmt is shorter than the 16-byte minimum.
        QTest::newRow("fmt below 16") << wav(stereo16.left(14), shorts({1, 2})) << Error::UnsupportedFormat;
        QTest::newRow("adpcm") << wav(fmt(2, 2, 48000, 16), shorts({1, 2})) << Error::UnsupportedFormat;
        QTest::newRow("three channels") << wav(fmt(1, 3, 48000, 16), shorts({1, 2, 3})) << Error::UnsupportedFormat;
        // readWave accepts rates from 8000 to 192000 Hz; one step outside either end is refused.
        QTest::newRow("rate 7999") << wav(fmt(1, 2, 7999, 16), shorts({1, 2})) << Error::UnsupportedFormat;
        QTest::newRow("rate 192001") << wav(fmt(1, 2, 192001, 16), shorts({1, 2})) << Error::UnsupportedFormat;
        QTest::newRow("pcm 8 bit") << wav(fmt(1, 2, 48000, 8), "ab") << Error::UnsupportedFormat;
        QTest::newRow("float 64") << wav(fmt(3, 1, 48000, 64), QByteArray(8, 0)) << Error::UnsupportedFormat;
        // Block align 2 and byte rate 1000 disagree with channels * bits / 8 = 4 and 4 * 48000 =
        // 192000, and the reader checks both fields.
        QTest::newRow("wrong block align") << wav(fmt(1, 2, 48000, 16, 2), shorts({1, 2})) << Error::UnsupportedFormat;
        QTest::newRow("wrong byte rate") << wav(fmt(1, 2, 48000, 16, 4, 1000), shorts({1, 2})) << Error::UnsupportedFormat;
        // Cut to 18 bytes, the extensible block ends right after cbSize.
        QTest::newRow("extensible short") << wav(extensible(1, 2, 48000, 16, 3).left(18), shorts({1, 2}))
                                          << Error::UnsupportedFormat;
        // cbSize 20 instead of 22.
        QTest::newRow("extensible size 20") << wav(extensible(1, 2, 48000, 16, 3, -1, 20), shorts({1, 2}))
                                            << Error::UnsupportedFormat;
        // Valid bits 20 in a 24-bit container.
        QTest::newRow("extensible valid bits") << wav(extensible(1, 2, 48000, 24, 3, 20), QByteArray(6, 0))
                                               << Error::UnsupportedFormat;
        QTest::newRow("extensible foreign guid")
            << wav(extensible(1, 2, 48000, 16, 3, -1, 22, QByteArray(14, 1)), shorts({1, 2})) << Error::UnsupportedFormat;
        // 0x33 has four mask bits set for a two-channel file; the mono row below has two bits for
        // one channel.
        QTest::newRow("extensible mask 0x33") << wav(extensible(1, 2, 48000, 16, 0x33), shorts({1, 2}))
                                              << Error::UnsupportedFormat;
        QTest::newRow("extensible mono mask 3") << wav(extensible(1, 1, 48000, 16, 3), shorts({1}))
                                                << Error::UnsupportedFormat;
        QTest::newRow("extensible adpcm") << wav(extensible(2, 2, 48000, 16, 3), shorts({1, 2}))
                                          << Error::UnsupportedFormat;
        // Any NaN, infinity, or magnitude above 16 is InvalidSamples.
        QTest::newRow("nan") << wav(fmt(3, 2, 48000, 32), floats({0.0f, nan})) << Error::InvalidSamples;
        QTest::newRow("infinity") << wav(fmt(3, 1, 48000, 32), floats({-inf})) << Error::InvalidSamples;
        QTest::newRow("16.5") << wav(fmt(3, 2, 48000, 32), floats({16.5f, 0.0f})) << Error::InvalidSamples;
        QTest::newRow("-16.5") << wav(fmt(3, 2, 48000, 32), floats({0.0f, -16.5f})) << Error::InvalidSamples;
    }
    void rejectsWithKind()
    {
        QFETCH(QByteArray, file);
        QFETCH(Error, kind);
        const auto path = write(file);
        QCOMPARE(kindOf([&] { quillora::audio::readWave(path, m_noCancel); }), kind);
    }

    // Both a missing path and a directory report OpenFailed.
    void missingOrUnreadableFileIsOpenFailed()
    {
        QCOMPARE(kindOf([&] { quillora::audio::readWave(m_dir.filePath("absent.wav").toStdString(), m_noCancel); }),
                 Error::OpenFailed);
        QCOMPARE(kindOf([&] { quillora::audio::readWave(m_dir.path().toStdString(), m_noCancel); }), Error::OpenFailed);
    }

    // With the flag already set, Cancelled wins even for a missing file, so cancellation is
    // checked before the file is opened, and readStems honours it too.
    void cancelBeforeTheCall()
    {
        std::atomic<bool> cancel{true};
        const auto path = write(wav(fmt(1, 2, 48000, 16), shorts({1, 2})));
        QCOMPARE(kindOf([&] { quillora::audio::readWave(path, cancel); }), Error::Cancelled);
        QCOMPARE(kindOf([&] { quillora::audio::readWave(m_dir.filePath("absent.wav").toStdString(), cancel); }),
                 Error::Cancelled);
        QCOMPARE(kindOf([&] { quillora::audio::readStems(path, write(wav(fmt(1, 2, 48000, 16), shorts({1, 2}))), cancel); }),
                 Error::Cancelled);
    }

    // Mono 16-bit means block align 2; reading exactly kMaxWaveFrames frames succeeds and yields
    // twice as many samples (mono duplicated), while one more frame is TooLarge.
    void frameCap()
    {
        const auto atCap = writeSized(fmt(1, 1, 48000, 16), 2, quillora::audio::kMaxWaveFrames);
        const auto wave = quillora::audio::readWave(atCap, m_noCancel);
        QCOMPARE(wave.samples.size(), std::size_t(2 * quillora::audio::kMaxWaveFrames));
        const auto over = writeSized(fmt(1, 1, 48000, 16), 2, quillora::audio::kMaxWaveFrames + 1);
        QCOMPARE(kindOf([&] { quillora::audio::readWave(over, m_noCancel); }), Error::TooLarge);
    }

    void byteCapBeforeAnyChunk()
    {
        // Garbage header: only the size check can answer TooLarge.
        const auto path = write(QByteArray(16, 'x'));
        // kMaxWaveBytes + 1 bytes gives TooLarge; exactly kMaxWaveBytes falls through to header
        // parsing. The byte limit is therefore inclusive and checked before any chunk is read.
        QVERIFY(QFile::resize(QString::fromStdString(path.string()), qint64(quillora::audio::kMaxWaveBytes) + 1));
        QCOMPARE(kindOf([&] { quillora::audio::readWave(path, m_noCancel); }), Error::TooLarge);
        QVERIFY(QFile::resize(QString::fromStdString(path.string()), qint64(quillora::audio::kMaxWaveBytes)));
        QCOMPARE(kindOf([&] { quillora::audio::readWave(path, m_noCancel); }), Error::UnsupportedFormat);
    }

    // Stems only need equal rate and frame count: a has 2 stereo PCM frames and the matching
    // instrumental has 2 mono float frames.
    void stems_data()
    {
        QTest::addColumn<QByteArray>("vocal");
        QTest::addColumn<QByteArray>("instrumental");
        QTest::addColumn<Error>("kind");
        const QByteArray a = wav(fmt(1, 2, 44100, 16), shorts({1, 2, 3, 4}));
        QTest::newRow("matching") << a << wav(fmt(3, 1, 44100, 32), floats({0.5f, 0.25f})) << Error::None;
        QTest::newRow("rates differ") << a << wav(fmt(1, 2, 48000, 16), shorts({1, 2, 3, 4})) << Error::StemsMismatch;
        // One frame against two is a length mismatch.
        QTest::newRow("lengths differ") << a << wav(fmt(1, 2, 44100, 16), shorts({1, 2})) << Error::StemsMismatch;
        // A decoding failure of either stem surfaces with its own kind rather than as a mismatch.
        QTest::newRow("instrumental broken") << a << QByteArray("RIFF") << Error::UnsupportedFormat;
        QTest::newRow("vocal broken") << wav(fmt(3, 2, 44100, 32), floats({0.0f, 20.0f})) << a << Error::InvalidSamples;
    }
    void stems()
    {
        QFETCH(QByteArray, vocal);
        QFETCH(QByteArray, instrumental);
        QFETCH(Error, kind);
        const auto v = write(vocal);
        const auto i = write(instrumental);
        // The inner comparisons run only when readStems returns, checking that a successful result
        // really has matching rates and lengths.
        QCOMPARE(kindOf([&] {
                     const auto s = quillora::audio::readStems(v, i, m_noCancel);
                     QCOMPARE(s.vocal.rate, s.instrumental.rate);
                     QCOMPARE(s.vocal.samples.size(), s.instrumental.samples.size());
                 }),
                 kind);
    }

    void stemsSameFileTwice()
    {
        const auto path = write(wav(fmt(1, 2, 44100, 16), shorts({1, 2})));
        // Naming one file for both stems is a mismatch, whether by the same path, a path through
        // ".", or a symbolic link.
        QCOMPARE(kindOf([&] { quillora::audio::readStems(path, path, m_noCancel); }), Error::StemsMismatch);
        // Another spelling and a link name the same file too.
        const auto spelled = path.parent_path() / "." / path.filename();
        QCOMPARE(kindOf([&] { quillora::audio::readStems(path, spelled, m_noCancel); }), Error::StemsMismatch);
        const QString link = m_dir.filePath(QStringLiteral("link.wav"));
        QVERIFY(QFile::link(QString::fromStdString(path.string()), link));
        QCOMPARE(kindOf([&] { quillora::audio::readStems(link.toStdString(), path, m_noCancel); }),
                 Error::StemsMismatch);
        // Before anything is read: a broken file named twice is still a mismatch.
        const auto broken = write("RIFF");
        // A file that would fail to decode still yields StemsMismatch, so the identity check
        // happens before either file is decoded.
        QCOMPARE(kindOf([&] { quillora::audio::readStems(broken, broken, m_noCancel); }), Error::StemsMismatch);
    }

    // Every file is stereo at 48000 Hz, the rate passed to WavReader.
    void readerReadsRanges_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QList<float>>("frames");  // all frames, interleaved
        const QList<float> values{0.5f, -0.5f, 0.25f, -0.25f, 1.0f, -1.0f};
        QTest::newRow("float") << wav(fmt(3, 2, 48000, 32), floats({0.5f, -0.5f, 0.25f, -0.25f, 1.0f, -1.0f}))
                               << values;
        QTest::newRow("pcm16") << wav(fmt(1, 2, 48000, 16), shorts({16384, -16384, 8192, -8192, 32767, -32768}))
                               << QList<float>{0.5f, -0.5f, 0.25f, -0.25f, 32767 / 32768.0f, -1.0f};
        QTest::newRow("pcm16 data before fmt")
            << riff(chunk("data", shorts({16384, -16384, 8192, -8192, 0, 0})) + chunk("fmt ", fmt(1, 2, 48000, 16)))
            << QList<float>{0.5f, -0.5f, 0.25f, -0.25f, 0.0f, 0.0f};
        // Two data chunks with a LIST in between: WavReader uses the last data chunk and skips the
        // pad after the one-byte LIST.
        QTest::newRow("later data replaces")
            << riff(chunk("fmt ", fmt(3, 2, 48000, 32)) + chunk("data", floats({9, 9})) + chunk("LIST", "x")
                    + chunk("data", floats({0.5f, -0.5f, 0.25f, -0.25f, 1.0f, -1.0f})))
            << values;
    }
    void readerReadsRanges()
    {
        QFETCH(QByteArray, file);
        QFETCH(QList<float>, frames);
        const quillora::edit::WavReader reader(write(file), 48000);
        // frames counts stereo frames, so six floats make 3.
        QCOMPARE(reader.frames, std::uint64_t(frames.size() / 2));
        float out[6] = {7, 7, 7, 7, 7, 7};
        // The range is half-open: read(1, 3, out) copies frames 1 and 2, i.e. floats 2–5, and
        // out[4] keeping its 7 shows nothing is written past them.
        reader.read(1, 3, out);
        QCOMPARE(QList<float>(out, out + 4), frames.mid(2, 4));
        QCOMPARE(out[4], 7.0f);
        reader.read(0, 1, out);
        QCOMPARE(QList<float>(out, out + 2), frames.mid(0, 2));
        reader.read(reader.frames, reader.frames, nullptr);  // empty range writes nothing
    }

    // Each row breaks one requirement: stereo, 16-bit PCM or 32-bit float, non-extensible, rate
    // equal to the one requested, a complete header, consistent sizes, a data chunk, and whole
    // frames.
    void readerRejects_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("code");
        const QByteArray data = floats({0, 0, 0, 0});
        QTest::newRow("mono") << wav(fmt(3, 1, 48000, 32), data) << "SOURCE_FORMAT";
        QTest::newRow("24 bit") << wav(fmt(1, 2, 48000, 24), QByteArray(12, 0)) << "SOURCE_FORMAT";
        QTest::newRow("other rate") << wav(fmt(3, 2, 44100, 32), data) << "SOURCE_FORMAT";
        QTest::newRow("extensible") << wav(extensible(3, 2, 48000, 32, 3), data) << "SOURCE_FORMAT";
        // The full file is 60 bytes; 43 cuts into the data chunk header, which spans bytes 36–43.
        QTest::newRow("43 bytes") << wav(fmt(3, 2, 48000, 32), data).left(43) << "SOURCE_FORMAT";
        QTest::newRow("riff size off") << riff(chunk("fmt ", fmt(3, 2, 48000, 32)) + chunk("data", data), 1)
                                       << "SOURCE_FORMAT";
        QTest::newRow("data past the end") << riff(chunk("fmt ", fmt(3, 2, 48000, 32)) + "data" + u32(64) + data)
                                           << "SOURCE_FORMAT";
        QTest::newRow("no data") << riff(chunk("fmt ", fmt(3, 2, 48000, 32)) + chunk("LIST", data)) << "SOURCE_FORMAT";
        QTest::newRow("partial frame") << wav(fmt(3, 2, 48000, 32), data + "abcd") << "SOURCE_FORMAT";
    }
    void readerRejects()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, code);
        const auto path = write(file);
        QCOMPARE(codeOf([&] { quillora::edit::WavReader reader(path, 48000); }), code);
    }

    // A rate no player opens is refused even when the caller asks for it.
    void readerRateRange_data()
    {
        // Reader, header probe and header writer share one range of 8000 to 768000 Hz inclusive,
        // wider than readWave's.
        QTest::addColumn<quint32>("rate");
        QTest::addColumn<QString>("code");
        QTest::newRow("0 Hz") << 0u << "SOURCE_FORMAT";
        QTest::newRow("1 Hz") << 1u << "SOURCE_FORMAT";
        QTest::newRow("7999 Hz") << 7999u << "SOURCE_FORMAT";
        QTest::newRow("8000 Hz") << 8000u << "";
        QTest::newRow("768000 Hz") << 768000u << "";
        QTest::newRow("768001 Hz") << 768001u << "SOURCE_FORMAT";
        QTest::newRow("4e9 Hz") << 4000000000u << "SOURCE_FORMAT";
    }
    void readerRateRange()
    {
        QFETCH(quint32, rate);
        QFETCH(QString, code);
        // The fixture's rate equals the requested one, so only the range decides the outcome.
        const auto path = write(wav(fmt(3, 2, rate, 32), floats({0, 0})));
        QCOMPARE(codeOf([&] { quillora::edit::WavReader reader(path, rate); }), code);
        const auto info = quillora::edit::wavHeader(path);
        QCOMPARE(info.ok, code.isEmpty());
        std::ostringstream out;
        // Outside the range the writer emits nothing and leaves the stream failed; inside it
        // writes the 44-byte header.
        quillora::edit::writeWavHeader(out, rate, 1);
        QCOMPARE(bool(out), code.isEmpty());
        QCOMPARE(out.str().size(), code.isEmpty() ? std::size_t(44) : std::size_t(0));
    }

    void readerOpenRangeAndReadErrors()
    {
        QCOMPARE(codeOf([&] { quillora::edit::WavReader reader(m_dir.filePath("absent.wav").toStdString(), 48000); }),
                 QStringLiteral("SOURCE_OPEN"));
        // 100 stereo float frames of 8 bytes each after the 44-byte header.
        const auto path = write(wav(fmt(3, 2, 48000, 32), QByteArray(8 * 100, 0)));
        const quillora::edit::WavReader reader(path, 48000);
        std::vector<float> out(400);
        // An end before the start and an end past the frame count are both SOURCE_RANGE.
        QCOMPARE(codeOf([&] { reader.read(10, 5, out.data()); }), QStringLiteral("SOURCE_RANGE"));
        QCOMPARE(codeOf([&] { reader.read(0, 101, out.data()); }), QStringLiteral("SOURCE_RANGE"));
        // The file shrinks under an open reader.
        QVERIFY(QFile::resize(QString::fromStdString(path.string()), 44 + 8 * 50));
        // The file now holds 50 frames, so frames 40–59 cannot be read. The next check shows the
        // reader stays usable for frames still present.
        QCOMPARE(codeOf([&] { reader.read(40, 60, out.data()); }), QStringLiteral("SOURCE_READ"));
        QCOMPARE(codeOf([&] { reader.read(0, 10, out.data()); }), QString());
    }

    void headerProbe_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<quint32>("rate");
        QTest::addColumn<quint64>("frames");
        // Four pcm16 samples are 2 stereo frames; two floats are 1.
        QTest::newRow("pcm16") << wav(fmt(1, 2, 44100, 16), shorts({1, 2, 3, 4})) << true << 44100u << quint64(2);
        QTest::newRow("float") << wav(fmt(3, 2, 48000, 32), floats({1, 2})) << true << 48000u << quint64(1);
        QTest::newRow("mono") << wav(fmt(1, 1, 44100, 16), shorts({1, 2})) << false << 0u << quint64(0);
        // Even when the probe fails, it reports the rate it parsed; the mono row expects 0 because
        // its rate is not checked.
        QTest::newRow("empty data") << wav(fmt(3, 2, 48000, 32), {}) << false << 48000u << quint64(0);
        QTest::newRow("not riff") << QByteArray("RIFX") + u32(40) + "WAVE" << false << 0u << quint64(0);
        // The probe trusts the header, not the file size.
        QTest::newRow("data cut short") << riff(chunk("fmt ", fmt(3, 2, 48000, 32)) + "data" + u32(800))
                                        << true << 48000u << quint64(100);
        // A data chunk appended after the extent declared by the RIFF size is not seen as part of
        // the file.
        QTest::newRow("data outside riff size") << riff(chunk("fmt ", fmt(3, 2, 48000, 32))) + chunk("data", floats({1, 2}))
                                                << false << 48000u << quint64(0);
    }
    // Rate is checked when the probe succeeds or a nonzero rate is expected; frames only on
    // success.
    void headerProbe()
    {
        QFETCH(QByteArray, file);
        QFETCH(bool, ok);
        QFETCH(quint32, rate);
        QFETCH(quint64, frames);
        const auto info = quillora::edit::wavHeader(write(file));
        QCOMPARE(info.ok, ok);
        if (ok || rate)
            QCOMPARE(info.rate, rate);
        if (ok)
            QCOMPARE(info.frames, frames);
    }

    // A missing file yields ok false instead of an exception.
    void headerProbeOfMissingFile() { QVERIFY(!quillora::edit::wavHeader(m_dir.filePath("absent").toStdString()).ok); }

    void writtenHeaderLayout()
    {
        std::ostringstream out;
        quillora::edit::writeWavHeader(out, 48000, 1);
        // Float tag 3, stereo, byte rate 48000 * 8 = 384000, align 8, 32 bits; RIFF size is 36
        // plus the 8 data bytes.
        const QByteArray expected = "RIFF" + u32(44) + "WAVEfmt " + u32(16) + u16(3) + u16(2) + u32(48000)
                                  + u32(384000) + u16(8) + u16(32) + "data" + u32(8);
        QCOMPARE(QByteArray::fromStdString(out.str()), expected);
        QCOMPARE(expected.size(), 44);

        std::ostringstream wrapped;
        // Data bytes are 8 * (2^29 + 1) = 2^32 + 8, which wraps to 8 in the 32-bit field, giving a
        // RIFF size of 36 + 8 = 44.
        quillora::edit::writeWavHeader(wrapped, 8000, (quint64(1) << 29) + 1);  // 8 x frames wraps past 2^32
        const QByteArray w = QByteArray::fromStdString(wrapped.str());
        QCOMPARE(w.mid(4, 4), u32(44));
        QCOMPARE(w.mid(40, 4), u32(8));
    }

    void writtenFileRoundTrips_data()
    {
        QTest::addColumn<int>("frames");
        QTest::addColumn<bool>("ok");
        // Zero frames still produces a header, but the probe reports it as not ok.
        QTest::newRow("no frames") << 0 << false;
        QTest::newRow("one frame") << 1 << true;
        QTest::newRow("several blocks") << 9000 << true;
    }
    void writtenFileRoundTrips()
    {
        QFETCH(int, frames);
        QFETCH(bool, ok);
        // Sine values stay within ±1 and vary per sample, so any reordering or offset would show.
        std::vector<float> samples(std::size_t(frames) * 2);
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = float(std::sin(0.01 * double(i)));
        const auto path = std::filesystem::path(m_dir.filePath("roundtrip.wav").toStdString());
        {
            std::ofstream out(path, std::ios::binary);
            quillora::edit::writeWavHeader(out, 32000, std::uint64_t(frames));
            // Samples are written as raw float bytes straight after the header.
            out.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * 4));
            QVERIFY(bool(out));
        }
        const auto info = quillora::edit::wavHeader(path);
        QCOMPARE(info.ok, ok);
        QCOMPARE(info.rate, 32000u);
        QCOMPARE(info.frames, std::uint64_t(frames));
        if (!ok)
            return;
        // Both readers must return the exact floats written, at 32000 Hz with every frame.
        QCOMPARE(quillora::audio::readWave(path, m_noCancel).samples, samples);
        const quillora::edit::WavReader reader(path, 32000);
        std::vector<float> back(samples.size());
        reader.read(0, reader.frames, back.data());
        QCOMPARE(back, samples);
    }
};

// Runs the tests under a core application without creating any GUI.
QTEST_GUILESS_MAIN(TestWavIo)
#include "tst_wav_io.moc"
