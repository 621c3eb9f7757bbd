/*
 * Packs the activity into the low two bits of one atomic word and the millisecond stamp into the
 * bits above, so publish is a single exchange and read a single load. A word counts as fresh only
 * when its stamp is not later than now and at most kFreshMs old.
 */
#include "audio/activity_feed.h"

#include <chrono>

namespace quillora::audio {

std::uint64_t monotonicMilliseconds() noexcept
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    return static_cast<std::uint64_t>(ns.count()) / 1000000u;
}

namespace {

bool fresh(std::uint64_t stamped, std::uint64_t now)
{
    return stamped <= now && now - stamped <= ActivityFeed::kFreshMs;
}

}  // namespace

void ActivityFeed::publish(InputActivity activity, std::uint64_t milliseconds) noexcept
{
    // The shift drops the stamp's top two bits, and the mask keeps only the two activity bits.
    m_word.exchange(milliseconds << 2 | (static_cast<std::uint64_t>(activity) & 3u));
}

InputActivity ActivityFeed::read(std::uint64_t now) const noexcept
{
    const std::uint64_t word = m_word.load();
    return fresh(word >> 2, now) ? static_cast<InputActivity>(word & 3u) : InputActivity::None;
}

bool ActivityFeed::running(std::uint64_t now) const noexcept
{
    const std::uint64_t word = m_word.load();
    // A zero word reads as never published; publishing None at time 0 also stores zero.
    return word != 0 && fresh(word >> 2, now);
}

}  // namespace quillora::audio
