#pragma once

// Voice activity published by the microphone monitor and read lock-free by
// other threads (the playback worker, the GUI). One 64-bit word carries the
// capture time and the activity, so a single load gives a consistent pair.

#include <atomic>
#include <cstdint>

namespace quillora::audio {

enum class InputActivity : std::uint32_t { None = 0, Silence = 1, Voice = 2 };

// Also the numbering of the voice chain's states.
enum class InputState : std::int32_t { Off = 0, Opening = 1, Running = 2, Stopped = 3, Failed = 4 };

// Steady clock in whole milliseconds; the only time base of feed words.
std::uint64_t monotonicMilliseconds() noexcept;

class ActivityFeed {
public:
    // A report older than this reads as no report.
    static constexpr std::uint64_t kFreshMs = 250;

    void publish(InputActivity activity, std::uint64_t milliseconds) noexcept;
    // The stored activity when stamped within [now - 250 ms, now]; else None.
    InputActivity read(std::uint64_t now) const noexcept;
    // A report was stored and is fresh.
    bool running(std::uint64_t now) const noexcept;

    std::uint64_t word() const noexcept { return m_word.load(); }

private:
    std::atomic<std::uint64_t> m_word{0};
};

}  // namespace quillora::audio
