#pragma once

#include "support/fake_audio_devices.h"

#include <atomic>
#include <cstdint>

namespace quillora::test {

// An in-memory capture device that keeps delivering packets of one constant
// sample value, one per wait of the engine, paced by a short sleep, so a run
// stays alive however slowly a test proceeds. The engine's worker can be
// parked inside its wait, starved of packets, or failed once a flag is set.
class PacedInput {
public:
    explicit PacedInput(audio::fake::FakeInput::Options options = {}, float value = 0.001f,
                        std::uint32_t framesPerPacket = 480);
    PacedInput(const PacedInput&) = delete;
    PacedInput& operator=(const PacedInput&) = delete;

    audio::fake::FakeInput& input() { return m_input; }
    audio::SourceFactory factory() const { return m_input.factory(); }

    void setValue(float value) { m_value.store(value); }
    // No more packets while off: the engine sees no input.
    void setFeeding(bool on) { m_feeding.store(on); }
    // While held the worker stays parked inside its wait.
    void hold(bool on) { m_hold.store(on); }
    bool parked() const { return m_parked.load(); }
    // Once `flag` is set, the next wait throws a non-audio error.
    void failWhenSet(const std::atomic<bool>* flag) { m_failFlag.store(flag); }

private:
    audio::fake::FakeInput m_input;
    std::atomic<float> m_value;
    std::uint32_t m_frames;
    std::atomic<bool> m_feeding{true};
    std::atomic<bool> m_hold{false};
    std::atomic<bool> m_parked{false};
    std::atomic<const std::atomic<bool>*> m_failFlag{nullptr};
};

}  // namespace quillora::test
