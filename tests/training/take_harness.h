#pragma once

// Runs one TrainingRecorder take over the in-memory capture input.
//
// The run clock is the capture position: a packet "arrives" at the audio time
// where it starts, so scripted event times need no real waiting. A paced take
// lets the recorder fetch the next packet only once the writer has written
// everything pushed so far, so a loaded machine never fills the ring.

#include "training/training_recorder.h"

#include "support/fake_audio_devices.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace quillora::test {

// `count` equal packets.
struct PacketRun {
    int count = 1;
    quint32 frames = 800;
    float value = 0.1f;
    bool discontinuity = false;
    bool timestampError = false;
    bool nullData = false;
    bool silent = false;
};
using TakeScript = QList<PacketRun>;

inline PacketRun packets(int count, quint32 frames = 800, float value = 0.1f)
{
    return {count, frames, value};
}
inline PacketRun discontinuity()
{
    PacketRun run;
    run.discontinuity = true;
    return run;
}

class TakeHarness {
public:
    struct Report {
        int seconds;
        int peakDb;
        bool clipped;
    };

    explicit TakeHarness(unsigned rate = 8000, unsigned channels = 1)
        : input(audio::fake::FakeInput::Options{{rate, channels}, std::chrono::milliseconds(2)})
        , m_rate(rate)
        , m_bytesPerFrame(2 * channels)
        , m_channels(channels)
        , m_pace(std::make_shared<Pace>())
    {
    }

    ~TakeHarness()
    {
        if (recorder && recorder->isRunning()) {
            recorder->stopRequested = true;
            recorder->wait();
        }
    }

    QString folder() const { return m_dir.filePath("studio/recordings"); }

    void push(const TakeScript& script)
    {
        for (const PacketRun& run : script)
            for (int i = 0; i < run.count; ++i) {
                audio::fake::FakePacket packet;
                packet.samples.assign(std::size_t(run.frames) * m_channels, run.value);
                packet.frames = run.frames;
                packet.discontinuity = run.discontinuity;
                packet.timestampInvalid = run.timestampError;
                packet.nullData = run.nullData;
                packet.silent = run.silent;
                input.push(std::move(packet));
            }
    }

    // Paced takes write through a counting hook; `write` replaces it.
    void start(bool paced = true, desktop::RecordingWriter::WriteHook write = {})
    {
        auto pace = m_pace;
        if (paced) {
            write = [pace](QFile& file, const char* data, qint64 bytes) {
                const qint64 n = file.write(data, bytes);
                {
                    std::lock_guard lock(pace->mutex);
                    pace->written += std::max<qint64>(n, 0);
                }
                pace->changed.notify_all();
                return n;
            };
            input.onCall([pace, in = input, bytesPerFrame = m_bytesPerFrame, extra = m_onCall](const char* op) {
                if (extra)
                    extra(op);
                if (std::string_view(op) != "next")
                    return;
                const qint64 target = qint64(in.releasedFrames()) * bytesPerFrame;
                std::unique_lock lock(pace->mutex);
                if (!pace->changed.wait_for(lock, std::chrono::seconds(60), [&] { return pace->written >= target; }))
                    pace->stalled = true;
            });
        } else if (m_onCall) {
            input.onCall(m_onCall);
        }
        const auto in = input;
        const unsigned rate = m_rate;
        recorder = std::make_unique<desktop::TrainingRecorder>(
            folder(), L"mic-1", &receiver,
            [this](int seconds, int peakDb, bool clipped) { reports.push_back({seconds, peakDb, clipped}); },
            factory ? *factory : input.factory(), write,
            [in, rate] { return std::int64_t(in.releasedFrames()) * 1'000'000'000 / std::int64_t(rate); });
        recorder->start();
    }

    // Runs on the recorder thread after each device call (before pacing).
    void onCall(std::function<void(const char*)> hook) { m_onCall = std::move(hook); }

    // Stops once every packet was taken (when `stop`), waits for the end of
    // the take and delivers the queued progress reports.
    bool finish(bool stop)
    {
        if (stop) {
            if (!input.waitUntilDrained(std::chrono::seconds(60)))
                return false;
            recorder->stopRequested = true;
        }
        if (!recorder->wait(QDeadlineTimer(120000)))
            return false;
        QCoreApplication::sendPostedEvents(&receiver, QEvent::MetaCall);
        return !m_pace->stalled;
    }

    const desktop::TrainingRecorder::Result& result() const { return recorder->result; }

    QStringList files() const
    {
        return QDir(folder()).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    }

    audio::fake::FakeInput input;
    // Replaces the input's factory when set (an empty one included).
    std::optional<audio::SourceFactory> factory;
    QObject receiver;
    std::vector<Report> reports;
    std::unique_ptr<desktop::TrainingRecorder> recorder;

private:
    struct Pace {
        std::mutex mutex;
        std::condition_variable changed;
        qint64 written = 0;
        bool stalled = false;
    };

    QTemporaryDir m_dir;
    unsigned m_rate;
    unsigned m_bytesPerFrame;
    unsigned m_channels;
    std::shared_ptr<Pace> m_pace;
    std::function<void(const char*)> m_onCall;
};

// The id of the take whose pending file lies in `folder` (empty when none).
inline QString pendingTakeId(const QString& folder)
{
    const QStringList pending = QDir(folder).entryList({"*.wav.pending"}, QDir::Files);
    return pending.isEmpty() ? QString() : pending.first().chopped(int(qstrlen(".wav.pending")));
}

}  // namespace quillora::test

Q_DECLARE_METATYPE(quillora::test::TakeScript)
