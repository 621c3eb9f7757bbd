#pragma once

// Writes one take as a 16-bit PCM WAV file on a thread of its own. The take
// recorder's capture thread pushes converted PCM into a lock-free ring of two
// seconds; the writer thread drains it into the file in chunks of at most
// 64 KiB and rewrites the 44-byte header with the final size at the end.
//
// Threads: one producer calls push(); the writer thread owns the file. The
// owner (the producer's thread) calls finish() and reads result() afterwards.
// push() never blocks, locks or allocates. The writer never deletes or
// renames its file.

#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class QFile;

namespace quillora::desktop {

class RecordingWriter {
public:
    // Writes `bytes` from `data` to the file; returns the bytes written. An
    // empty hook writes through QIODevice::write.
    using WriteHook = std::function<qint64(QFile& file, const char* data, qint64 bytes)>;

    struct Result {
        QString code;                            // empty while healthy
        QString message;                         // user-facing failure text
        QString stage = QStringLiteral("capture");  // "prepare", "capture", "finalize"
        QString operation;                       // "create_file", "write_pcm", "finalize"
        int fileError = 0;                       // QFileDevice::FileError at the failure
        qint64 writtenBytes = 0;                 // PCM bytes in the file, header excluded
        double maxWriteMs = 0;                   // slowest single chunk write
    };

    // Push results.
    static constexpr int kPushed = 0;
    static constexpr int kRingFull = 1;
    static constexpr int kClosed = 2;  // failed or finishing

    static constexpr qint64 kChunkBytes = 65536;
    static constexpr int kSleepMs = 5;

    // Throws std::invalid_argument("recording format") for a rate outside
    // 8000..192000 Hz or a channel count other than 1 or 2, before anything
    // is allocated. Returns once the file exists with its first header (new
    // files only) or failed() is set.
    RecordingWriter(QString path, unsigned rate, unsigned channels, WriteHook write = {});
    // Aborts a writer that was not finished: the header keeps data size 0.
    ~RecordingWriter();
    RecordingWriter(const RecordingWriter&) = delete;
    RecordingWriter& operator=(const RecordingWriter&) = delete;

    // Producer thread only. kClosed when failed or finishing, kRingFull when
    // the free space is smaller than `bytes` (nothing copied), else kPushed.
    int push(const char* data, std::size_t bytes) noexcept;

    // keep: writes what is left in the ring, then completes the header.
    // !keep: stops at once, the header keeps data size 0. Joins the thread;
    // a second call does nothing.
    void finish(bool keep);

    bool failed() const noexcept { return m_failed.load(std::memory_order_acquire); }
    // Final once finish() or the destructor has joined the writer thread.
    const Result& result() const noexcept { return m_result; }
    std::size_t ringBytes() const noexcept { return m_ring.size(); }
    // Highest ring fill seen right after a push (producer thread).
    std::uint64_t peakBytes() const noexcept { return m_peakBytes; }

private:
    void run(QString path, unsigned rate, unsigned channels, WriteHook write);
    void drain(QFile& file, unsigned rate, unsigned channels, const WriteHook& write);
    void fail(const char* code, const char* message, int fileError);
    void wake() noexcept;

    std::vector<char> m_ring;
    std::atomic<std::uint64_t> m_readPosition{0};
    std::atomic<std::uint64_t> m_writePosition{0};
    std::atomic<bool> m_ready{false};
    std::atomic<bool> m_failed{false};
    std::atomic<bool> m_finishing{false};
    std::atomic<bool> m_abort{false};
    std::uint64_t m_peakBytes = 0;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    Result m_result;
    std::thread m_thread;
};

}  // namespace quillora::desktop
