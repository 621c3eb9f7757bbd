#pragma once

#include "audio/device.h"

#include "support/fake_audio_devices.h"

#include <memory>
#include <mutex>
#include <vector>

namespace quillora::test {

// What an engine handed to its output device, in order.
struct Written {
    mutable std::mutex mutex;
    std::vector<float> samples;  // interleaved stereo
    bool keep = true;

    std::size_t frames() const;
    std::vector<float> copy() const;
};

// A fake sink whose device plays as time passes (every padding query lets the
// virtual device play, for engines that only wait on their input), and which
// keeps a copy of every frame released to it.
class PacedSink final : public audio::OutputSink {
public:
    PacedSink(std::unique_ptr<audio::OutputSink> inner, std::shared_ptr<Written> written);
    void open(std::uint32_t rate, const std::wstring& id) override;
    std::uint32_t capacity() const override;
    std::uint32_t padding() override;
    float* acquire(std::uint32_t frames) override;
    void release(std::uint32_t frames) override;
    void start() override;
    void pause() override;
    void flush() override;
    bool wait() override;
    const char* operation() const override;

private:
    std::unique_ptr<audio::OutputSink> m_inner;
    std::shared_ptr<Written> m_written;
    float* m_acquired = nullptr;
};

// Paced sinks over `output`'s devices, all recording into `written`.
audio::SinkFactory paced(const audio::fake::FakeOutput& output,
                         std::shared_ptr<Written> written = std::make_shared<Written>());

}  // namespace quillora::test
