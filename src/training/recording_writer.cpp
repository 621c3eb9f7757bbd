/*
 * Records one take into a 16-bit PCM WAV file. The constructor checks the format, sizes a byte
 * ring to two seconds of audio, starts the writer thread and waits until the file exists or has
 * failed. push copies PCM into the ring and advances the write position; run and drain, on the
 * writer thread, copy it to the file in chunks and advance the read position. Both positions are
 * 64-bit counters that only grow and each is stored by one thread only; their difference is the
 * fill. finish or the destructor set the flags that end the loop, then join the thread.
 */
#include "training/recording_writer.h"

#include <QDataStream>
#include <QElapsedTimer>
#include <QFile>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <stdexcept>

namespace quillora::desktop {
namespace {

constexpr unsigned kMinRate = 8000;
constexpr unsigned kMaxRate = 192000;
// header checks that the file position ends exactly here.
constexpr qint64 kHeaderBytes = 44;

// The 44-byte 16-bit PCM header at the start of the file.
bool header(QFile& file, unsigned rate, unsigned channels, std::uint32_t dataBytes)
{
    // Seeking to 0 lets one function write both the first header and the final one that replaces
    // it.
    if (!file.seek(0))
        return false;
    QDataStream out(&file);
    out.setByteOrder(QDataStream::LittleEndian);
    // Tags go straight to the file as four raw bytes; numbers go through the little-endian stream
    // at the same position.
    const auto tag = [&file](const char* text) { return file.write(text, 4) == 4; };
    if (!tag("RIFF"))
        return false;
    // The RIFF size counts the remaining 36 header bytes plus the data: 1000 data bytes give 1036.
    out << quint32(dataBytes + 36);
    if (!tag("WAVE") || !tag("fmt "))
        return false;
    // A 16-byte fmt body with format 1. For 48000 Hz stereo the byte rate is 48000 × 2 × 2 =
    // 192000 and the block align is 4.
    out << quint32(16) << quint16(1) << quint16(channels) << quint32(rate)
        << quint32(rate * channels * 2) << quint16(channels * 2) << quint16(16);
    if (!tag("data"))
        return false;
    out << quint32(dataBytes);
    // Fails if any number write failed or the header did not end at byte 44.
    return out.status() == QDataStream::Ok && file.pos() == kHeaderBytes;
}

}  // namespace

RecordingWriter::RecordingWriter(QString path, unsigned rate, unsigned channels, WriteHook write)
{
    if (rate < kMinRate || rate > kMaxRate || (channels != 1 && channels != 2))
        throw std::invalid_argument("recording format");
    // Four bytes per frame and channel is two seconds of 16-bit audio: 48000 Hz stereo gives
    // 384000 bytes.
    m_ring.assign(std::size_t(rate) * channels * 4, 0);
    m_thread = std::thread(&RecordingWriter::run, this, std::move(path), rate, channels, std::move(write));
    std::unique_lock lock(m_mutex);
    // A timed wait, because m_ready is set and notified without the mutex. A missed notify then
    // costs at most kSleepMs before the flag is checked again.
    while (!m_ready.load(std::memory_order_acquire))
        m_wake.wait_for(lock, std::chrono::milliseconds(kSleepMs));
}

RecordingWriter::~RecordingWriter()
{
    if (m_thread.joinable()) {
        // Abort makes drain return without the final header, so the file keeps data size 0.
        m_abort.store(true);
        m_finishing.store(true, std::memory_order_release);
        wake();
        m_thread.join();
    }
}

int RecordingWriter::push(const char* data, std::size_t bytes) noexcept
{
    // Once failed or finishing, nothing more enters the ring.
    if (m_failed.load(std::memory_order_acquire) || m_finishing.load(std::memory_order_acquire))
        return kClosed;
    const std::uint64_t read = m_readPosition.load(std::memory_order_acquire);
    const std::uint64_t write = m_writePosition.load(std::memory_order_relaxed);
    const std::size_t size = m_ring.size();
    // Free space is the ring size minus the fill. With 384000 bytes and a fill of 380000, pushing
    // 8000 returns kRingFull and copies nothing.
    if (size - (write - read) < bytes)
        return kRingFull;
    const std::size_t index = write % size;
    // Copies up to the ring's end, then wraps the rest to its start. For example, with size
    // 384000, index 383000 and 4000 bytes, 1000 go at the end and 3000 at the start.
    const std::size_t first = std::min(bytes, size - index);
    std::memcpy(m_ring.data() + index, data, first);
    if (first < bytes)
        std::memcpy(m_ring.data(), data + first, bytes - first);
    const std::uint64_t fill = write + bytes - read;
    // m_peakBytes is touched only on the producer thread, so it needs no atomic.
    m_peakBytes = std::max(m_peakBytes, fill);
    // The release store publishes the copied bytes before the writer can see the new position.
    m_writePosition.store(write + bytes, std::memory_order_release);
    // A wake-up can hand this thread's processor to the writer: it is sent
    // once a chunk or a quarter of the ring waits; less waits for the
    // writer's next check, at most kSleepMs away.
    if (fill >= std::min<std::uint64_t>(kChunkBytes, size / 4))
        wake();
    return kPushed;
}

void RecordingWriter::finish(bool keep)
{
    // After the first call the thread is joined, so this returns at once.
    if (!m_thread.joinable())
        return;
    m_abort.store(!keep);
    m_finishing.store(true, std::memory_order_release);
    wake();
    m_thread.join();
}

void RecordingWriter::wake() noexcept
{
    m_wake.notify_all();
}

void RecordingWriter::fail(const char* code, const char* message, int fileError)
{
    // The result fields are written before the release store of m_failed; result() is meant to be
    // read only after the join.
    m_result.code = QString::fromUtf8(code);
    m_result.message = QString::fromUtf8(message);
    m_result.fileError = fileError;
    m_failed.store(true, std::memory_order_release);
}

void RecordingWriter::run(QString path, unsigned rate, unsigned channels, WriteHook write)
{
    QFile file(path);
    try {
        m_result.stage = QStringLiteral("prepare");
        m_result.operation = QStringLiteral("create_file");
        // NewOnly makes opening fail on an existing file, so a take never overwrites one.
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) || !header(file, rate, channels, 0))
            fail("RECORD_FILE_CREATE", "无法创建录音文件，请检查空间和权限", file.error());
        // Set even after a failed create, so the constructor returns; the caller learns of the
        // failure through failed().
        m_ready.store(true, std::memory_order_release);
        wake();
        if (!failed())
            drain(file, rate, channels, write);
    } catch (const std::exception&) {
        fail("RECORD_WRITER_EXCEPTION", "录音文件写入发生异常，请检查磁盘后重试", file.error());
    }
    // Stored again after the try, so an exception thrown before the first store cannot leave the
    // constructor waiting.
    m_ready.store(true, std::memory_order_release);
    wake();
    file.close();
}

void RecordingWriter::drain(QFile& file, unsigned rate, unsigned channels, const WriteHook& write)
{
    m_result.stage = QStringLiteral("capture");
    m_result.operation = QStringLiteral("write_pcm");
    const std::size_t size = m_ring.size();
    for (;;) {
        if (m_abort.load())
            return;
        const std::uint64_t read = m_readPosition.load(std::memory_order_relaxed);
        const std::uint64_t end = m_writePosition.load(std::memory_order_acquire);
        if (read != end) {
            const std::size_t index = read % size;
            // The chunk is the smallest of the pending bytes, 64 KiB and the bytes before the
            // wrap. With ring 384000, index 380000 and 10000 pending, it writes 4000 now and the
            // rest next pass.
            const qint64 chunk = qint64(std::min<std::uint64_t>({end - read, std::uint64_t(kChunkBytes), size - index}));
            QElapsedTimer timer;
            timer.start();
            const char* data = m_ring.data() + index;
            // The hook, when set, replaces the direct write; its time is measured the same way.
            const qint64 written = write ? write(file, data, chunk) : file.write(data, chunk);
            m_result.maxWriteMs = std::max(m_result.maxWriteMs, double(timer.nsecsElapsed()) / 1e6);
            // A short write fails the take at once. The header keeps data size 0, and the unread
            // bytes stay in the ring.
            if (written != chunk) {
                fail("RECORD_WRITE", "写入录音失败，请检查磁盘空间", file.error());
                return;
            }
            m_result.writtenBytes += chunk;
            // Released only after the write, so push cannot reuse bytes the writer is still
            // reading.
            m_readPosition.store(read + std::uint64_t(chunk), std::memory_order_release);
            continue;
        }
        if (!m_finishing.load(std::memory_order_acquire)) {
            std::unique_lock lock(m_mutex);
            // Sleeps until push or finish wakes it, or for kSleepMs at most.
            m_wake.wait_for(lock, std::chrono::milliseconds(kSleepMs));
            continue;
        }
        // With finishing seen, the write position is read again, so bytes pushed just before the
        // flag was set are still written.
        if (m_writePosition.load(std::memory_order_acquire) != read)
            continue;
        // An abort or failure ends the run without rewriting the header.
        if (m_abort.load() || failed())
            return;
        break;
    }
    m_result.stage = QStringLiteral("finalize");
    m_result.operation = QStringLiteral("finalize");
    // The final header carries the written PCM byte count, and flush sends the buffered bytes to
    // the file before run closes it.
    if (!header(file, rate, channels, std::uint32_t(m_result.writtenBytes)) || !file.flush())
        fail("RECORD_FINALIZE", "录音文件封装失败", file.error());
}

}  // namespace quillora::desktop
