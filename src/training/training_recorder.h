#pragma once

// Records one training take from a capture input into a 16-bit WAV in the
// recordings folder, on a thread of its own. Each packet is converted to PCM
// and handed to a RecordingWriter (which owns the disk); progress goes to the
// owner by queued calls about four times per second of audio; anomalies are
// tracked, and a usable take with anomalies is published as "待确认-<id>.wav"
// with a review sidecar. The outcome is `result`, read after `finished`.
//
// Threads: the owner (GUI thread) constructs, starts, sets `stopRequested`
// and reads `result` after the thread finished. run() and every input call
// happen on the recorder thread. Per packet nothing is allocated and no file
// is touched. The destructor neither stops nor waits: an owner deleting a
// running recorder sets `stopRequested` and waits first.

#include "audio/device.h"
#include "training/recording_writer.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace quillora::desktop {

// Review sidecar of a take: the WAV's path + ".review.json", one compact JSON
// object of at most 65536 bytes. None of these throws; GUI thread or any
// thread for a file nobody else uses.

// The sidecar's object; empty when missing, unreadable, too large or not an object.
QJsonObject recordingReview(const QString& wavPath);
// Whether the WAV still awaits the user's review: a "待确认-" file or one with
// a sidecar, unless its schema-1 sidecar says "accepted": true.
bool recordingNeedsReview(const QString& wavPath);
// Marks a schema-1 sidecar accepted; false when the WAV is gone or on any failure.
bool acceptRecordingReview(const QString& wavPath);
// Sets "dismissed" in a schema-1 sidecar that is not accepted.
bool dismissRecordingReview(const QString& wavPath, bool dismissed);

class TrainingRecorder : public QThread {
public:
    // Whole seconds recorded, peak since the last report in dBFS (-60..0),
    // whether the take clipped so far. Runs in the receiver's thread.
    using Progress = std::function<void(int seconds, int peakDb, bool clipped)>;
    // Nanoseconds of a monotonic clock; only differences are used.
    using Clock = std::function<std::int64_t()>;

    struct Result {
        QString path;                         // published take; empty on failure
        QString message;                      // user-facing failure text; empty: published
        QString stage = QStringLiteral("open");  // "open", "prepare", "capture", "finalize", "publish"
        std::uint32_t rate = 0;
        std::uint32_t channels = 0;
        double seconds = 0;
        bool clipped = false;
        bool needsReview = false;
        QString warning;                      // why a published take needs review
        QJsonObject details;                  // diagnostic record for the event log
    };

    static constexpr int kMaxSeconds = 600;
    static constexpr int kMaxAnomalies = 256;
    static constexpr int kPacketsPerWait = 32;

    // `clock` defaults to the steady clock.
    TrainingRecorder(QString directory, std::wstring deviceId, QObject* receiver, Progress progress,
                     audio::SourceFactory inputFactory, RecordingWriter::WriteHook write, Clock clock = {});
    ~TrainingRecorder() override;

    // Set by the owner to end the take; never cleared here.
    std::atomic<bool> stopRequested{false};
    // Valid once the thread has finished.
    Result result;

protected:
    void run() override;

private:
    QString m_directory;
    std::wstring m_deviceId;
    QObject* m_receiver;
    Progress m_progress;
    audio::SourceFactory m_inputFactory;
    RecordingWriter::WriteHook m_write;
    Clock m_clock;
};

}  // namespace quillora::desktop
