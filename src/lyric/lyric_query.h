#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Lyric queries made from a song's file name, and the score of a service record
// against them. All strings are UTF-8 bytes; nothing depends on the locale.
// Pure functions; any thread.
namespace quillora::lyric {

enum class QuerySource : std::uint8_t {
    SplitHalf = 0,      // one half of a split name, as a title alone
    TitleArtist = 1,    // a title with an artist (the hint, or the other half)
    TitleBase = 2,      // the bare title of the name without track number
    NoTrackNumber = 3,  // the name without its track number
    WholeName = 4,      // the whole normalised name
};

struct QueryCandidate {
    std::string track;
    std::string artist;  // empty for a title-only query
    QuerySource source = QuerySource::WholeName;
    std::int32_t priority = 0;  // lower is tried first

    bool operator==(const QueryCandidate&) const = default;
};

struct SearchPlan {
    std::vector<std::string> sides;             // titles a matching record may carry
    std::vector<QueryCandidate> candidates;     // by priority, then source

    bool empty() const { return sides.empty() && candidates.empty(); }
};

struct MatchScore {
    double score = 0.0;  // 0 unmatched, else 0.5, 0.9 or 1.0
    bool titleMatched = false;
    double artistScore = 0.0;  // best artist similarity to the other sides
};

// `fileName` may be a full path (either slash); `artistHint` may be empty.
SearchPlan buildSearchPlan(std::string_view fileName, std::string_view artistHint);

MatchScore matchScore(const SearchPlan& plan, std::string_view track, std::string_view artist, bool requireArtist);

namespace detail {

std::string trim(std::string_view text);
// ASCII letters lower-cased and digits kept, other ASCII dropped, UTF-8 sequences kept.
std::string strictKey(std::string_view text);
std::string normalizeFullWidth(std::string_view text);
std::string stripTrackNumber(std::string_view text);
std::string stripNoiseBrackets(std::string_view text);
std::string titleBase(std::string_view text);
bool isPlaceholder(std::string_view text);
std::vector<std::string> codePoints(std::string_view text);
// Of two strict keys: 1 equal, 0.85 containment, else bigram Dice coefficient.
double artistSimilarity(std::string_view a, std::string_view b);

}  // namespace detail
}  // namespace quillora::lyric
