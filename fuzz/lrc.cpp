// LRC bytes from anywhere: decoding, tags, offsets; the result is sorted and
// its size stays proportional to the input.
#include "lyric/lrc_parser.h"

#include "fuzz_support.h"

#include <QSet>

#include <algorithm>

using namespace quillora::lyric;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const ParseResult result = parseLrc(reinterpret_cast<const char*>(data), size);
    if (!result.ok)
        return 0;
    FUZZ_CHECK(std::is_sorted(result.lines.begin(), result.lines.end(),
                              [](const LyricLine& a, const LyricLine& b) { return a.timeMs < b.timeMs; }));
    // Each distinct text buffer is counted once: shared texts cost nothing more.
    QSet<const QChar*> buffers;
    qsizetype units = 0;
    for (const LyricLine& line : result.lines) {
        FUZZ_CHECK(!line.text.isEmpty());
        if (!buffers.contains(line.text.constData()))
            units += line.text.size();
        buffers.insert(line.text.constData());
    }
    FUZZ_CHECK(std::size_t(units) <= size);
    if (!result.lines.empty()) {
        const std::int64_t first = result.lines.front().timeMs;
        FUZZ_CHECK(activeLineIndex(result.lines, first - 1) == -1);
        FUZZ_CHECK(activeLineIndex(result.lines, result.lines.back().timeMs)
                   == std::int64_t(result.lines.size()) - 1);
    }
    return 0;
}
