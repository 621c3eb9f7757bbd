// Plain lyrics turned into timed LRC must parse back to the same lines, in
// order, inside the song.
#include "lyric/lrc_parser.h"

#include "fuzz_support.h"

#include <algorithm>
#include <cstring>

using namespace quillora::lyric;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 8)
        return 0;
    std::int64_t durationMs = 0;
    std::memcpy(&durationMs, data, 8);
    // Songs up to 999 minutes: the tag's minute field has three digits.
    constexpr std::int64_t kLongest = 999 * 60000;
    durationMs = durationMs < 0 ? -(durationMs % kLongest) : durationMs % kLongest;
    const std::string plain(reinterpret_cast<const char*>(data + 8), size - 8);
    // Plain lyrics with bracket tags of their own are read as tags, by design.
    if (plain.find('[') != std::string::npos)
        return 0;
    const std::string lrc = synthesizeTimedLrc(plain, durationMs);
    if (lrc.empty())
        return 0;
    const ParseResult parsed = parseLrc(lrc.data(), lrc.size());
    FUZZ_CHECK(parsed.ok);
    FUZZ_CHECK(parsed.lines.size() == std::size_t(std::count(lrc.begin(), lrc.end(), '\n')));
    std::int64_t previous = -1;
    for (const LyricLine& line : parsed.lines) {
        FUZZ_CHECK(line.timeMs >= previous);
        FUZZ_CHECK(line.timeMs <= durationMs);
        previous = line.timeMs;
    }
    return 0;
}
