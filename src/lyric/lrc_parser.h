#pragma once

#include <QString>

#include <cstdint>
#include <string>
#include <vector>

// LRC lyric files: bytes to timed lines, the line at a playback position, and an
// evenly timed LRC text for plain lyrics. Pure functions; any thread.
namespace quillora::lyric {

struct LyricLine {
    std::int64_t timeMs = 0;  // offset already applied; may be negative
    QString text;             // blanks and tabs trimmed; never empty from the parser
};

struct ParseResult {
    bool ok = false;  // true also when no timed line was found
    QString title;    // last "ti" tag
    QString artist;   // last "ar" tag
    QString album;    // last "al" tag
    QString by;       // last "by" tag
    std::int64_t offsetMs = 0;     // last valid "offset" tag, already added to every line
    std::vector<LyricLine> lines;  // stably sorted by timeMs
    std::string error;             // "empty lyric file" or "undecodable lyric encoding"
};

inline constexpr const char* kEmptyLyricFile = "empty lyric file";
inline constexpr const char* kUndecodableLyric = "undecodable lyric encoding";

// Decodes (UTF-8 / UTF-16 by byte-order mark, strict UTF-8, else GBK) and parses.
// `data` may be null. Never throws on bad input.
ParseResult parseLrc(const char* data, std::uint64_t size);

// Index of the last line with timeMs <= positionMs; -1 when none. `lines` must be sorted.
std::int64_t activeLineIndex(const std::vector<LyricLine>& lines, std::int64_t positionMs);

// Spreads the non-empty lines of plain UTF-8 lyrics over 5 %..100 % of the duration
// as "[mm:ss.xx]text\n" lines. Empty for fewer than 2 lines or a duration below 1 ms.
std::string synthesizeTimedLrc(const std::string& plainUtf8, std::int64_t durationMs);

}  // namespace quillora::lyric
