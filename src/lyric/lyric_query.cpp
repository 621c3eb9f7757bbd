/*
 * Turns a song's file name into a SearchPlan of title "sides" and prioritised lyric queries, and
 * scores a returned record against that plan. buildSearchPlan strips the path and any known audio
 * extension, maps the wide punctuation in kMap to ASCII and removes a leading track number. It
 * then tries to split the name once on a separator. Each half, its cleaned titleBase and the whole
 * name become sides and queries. Duplicates are found through strictKey, which lower-cases ASCII
 * letters, keeps digits and non-ASCII sequences and drops all other ASCII, so "Song-Name" and
 * "song name" share the key "songname". matchScore accepts a record only when its track's key
 * equals some side's key, then grades the record's artist against the other sides.
 */
#include "lyric/lyric_query.h"

#include <algorithm>
#include <array>
#include <utility>

namespace quillora::lyric {
namespace {

// Pairs a byte sequence with the text that replaces it. Both views refer to string literals with
// static storage.
struct Replacement {
    std::string_view from;
    std::string_view to;
};

// Each entry turns one multi-byte UTF-8 sequence into a single ASCII character. normalizeFullWidth
// tests the entries in this order at every byte position.
constexpr std::array<Replacement, 18> kMap{{
    {"\xEF\xBC\x88", "("},  // U+FF08
    {"\xEF\xBC\x89", ")"},  // U+FF09
    {"\xEF\xBC\xBB", "["},  // U+FF3B
    {"\xEF\xBC\xBD", "]"},  // U+FF3D
    {"\xE3\x80\x90", "["},  // U+3010
    {"\xE3\x80\x91", "]"},  // U+3011
    {"\xEF\xBC\x8D", "-"},  // U+FF0D
    {"\xE2\x80\x93", "-"},  // U+2013
    {"\xE2\x80\x94", "-"},  // U+2014
    {"\xEF\xBD\x9C", "|"},  // U+FF5C
    {"\xE3\x80\x81", ","},  // U+3001
    {"\xEF\xBC\x8C", ","},  // U+FF0C
    {"\xEF\xBC\x9A", ":"},  // U+FF1A
    {"\xEF\xBC\x9F", "?"},  // U+FF1F
    {"\xEF\xBC\x81", "!"},  // U+FF01
    {"\xEF\xBC\x8E", "."},  // U+FF0E
    {"\xE3\x80\x80", " "},  // U+3000
    {"\xEF\xBC\x8F", "/"},  // U+FF0F
}};

// Order matters: splitOnce takes the first separator that leaves two non-empty halves, so " - "
// wins over a bare "-". For example, "A-ha - Take" splits at the spaced dash into "A-ha" and
// "Take".
constexpr std::array<std::string_view, 5> kSeparators{" - ", " _ ", "|", "/", "-"};

// stripNoiseBrackets pairs the first opening bracket with the first matching closer after it;
// nesting is not tracked.
constexpr std::array<std::pair<char, char>, 3> kBrackets{{{'(', ')'}, {'[', ']'}, {'{', '}'}}};

// titleBase cuts these from the end of the lowered title even with no separator in front; the
// longest match wins.
constexpr std::array<std::string_view, 13> kTrailingJunk{
    "320k", "128k", "flac", "mp3", "wav", "高音质", "无损", "超清", "官录", "完整版", "字幕版", "歌词版", "正版"};

// Matched by plain substring search on lowered text, so a keyword counts anywhere inside a bracket
// or final word, not only as a whole word.
constexpr std::array<std::string_view, 43> kNoiseKeywords{
    "official", "m/v",    "mv",     "demo",  "remix", "instrumental", "inst",   "cover",  "karaoke",
    "live",     "audio",  "video",  "lyric", "lyrics", "hq",          "sq",     "hi-res", "hires",
    "hd",       "sd",     "1080p",  "720p",  "4k",    "flac",         "wav",    "ape",    "dsd",
    "翻唱",     "伴奏",   "纯音乐", "高音质", "无损",  "完整版",      "现场",   "演唱会", "修复",
    "字幕版",   "歌词版", "官录",   "超清",  "首发",  "原版",         "新版"};

// Compared after ASCII lower-casing, so ".MP3" is stripped as well.
constexpr std::array<std::string_view, 10> kAudioExtensions{"mp3", "wav", "m4a", "aac",  "ogg",
                                                            "wma", "aif", "flac", "opus", "aiff"};

// The allowed remainders after "track <digits>" in isPlaceholder. The empty entry covers a bare
// "track 7".
constexpr std::array<std::string_view, 6> kPlaceholderTrackTails{
    "", "artist", "unknown", "untitled", "no artist", "unknown artist"};

bool isAsciiSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isAsciiDigit(char c)
{
    return c >= '0' && c <= '9';
}

std::string asciiLower(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Byte length of a UTF-8 sequence judged by its lead byte: below 0xC0 (ASCII and stray
// continuation bytes) 1, 0xC0–0xDF 2, 0xE0–0xEF 3, above that 4. Callers clamp the result to the
// bytes left, so a truncated sequence at the end cannot overrun.
std::size_t sequenceLength(unsigned char lead)
{
    if (lead > 0xEF)
        return 4;
    if (lead > 0xDF)
        return 3;
    if (lead < 0xC0)
        return 1;
    return 2;
}

std::size_t leadingDigits(std::string_view text)
{
    std::size_t count = 0;
    while (count < text.size() && isAsciiDigit(text[count]))
        ++count;
    return count;
}

// Expects text that is already lowered.
bool containsNoiseKeyword(std::string_view lowered)
{
    return std::any_of(kNoiseKeywords.begin(), kNoiseKeywords.end(),
                       [lowered](std::string_view keyword) { return lowered.find(keyword) != std::string_view::npos; });
}

// Runs of ASCII whitespace become one blank; none at either end.
std::string collapseWhitespace(std::string_view text)
{
    std::string out;
    bool pendingBlank = false;
    for (const char c : text) {
        if (isAsciiSpace(c)) {
            // A blank is owed only after some output, so leading whitespace is dropped. Trailing
            // whitespace sets the flag, but nothing follows to emit it, so "  a \t b " becomes "a
            // b".
            pendingBlank = !out.empty();
            continue;
        }
        if (pendingBlank)
            out += ' ';
        pendingBlank = false;
        out += c;
    }
    return out;
}

// Default-constructed means no split. splitOnce returns split true only with both trimmed halves
// non-empty.
struct SplitName {
    bool split = false;
    std::string left;
    std::string right;
};

// Only the first occurrence of each separator is tried. If that leaves an empty half, the next
// separator is tried instead: "- Song" finds "-" at the start, gets an empty left half, and stays
// unsplit.
SplitName splitOnce(std::string_view text)
{
    for (const std::string_view separator : kSeparators) {
        const std::size_t at = text.find(separator);
        if (at == std::string_view::npos)
            continue;
        SplitName result{true, detail::trim(text.substr(0, at)), detail::trim(text.substr(at + separator.size()))};
        if (!result.left.empty() && !result.right.empty())
            return result;
    }
    return {};
}

// Drops a side whose strict key is shorter than two bytes or that looks like a placeholder; one
// ASCII letter is dropped, but a single three-byte CJK character is kept. Also drops a side whose
// key equals an existing side's key, so the first spelling added wins.
void addSide(std::vector<std::string>& sides, const std::string& side)
{
    const std::string key = detail::strictKey(side);
    if (key.size() < 2 || detail::isPlaceholder(side))
        return;
    const bool known = std::any_of(sides.begin(), sides.end(),
                                   [&key](const std::string& other) { return detail::strictKey(other) == key; });
    if (!known)
        sides.push_back(side);
}

// Applies the same minimum to the track. A repeated track+artist pair, compared by strict key,
// adds no row; it only lowers the existing row's priority to the smaller value and keeps that
// row's source. Title-only queries all have the empty artist key, so they dedupe against each
// other.
void addQuery(std::vector<QueryCandidate>& candidates, const std::string& track, const std::string& artist,
              QuerySource source, std::int32_t priority)
{
    const std::string trackKey = detail::strictKey(track);
    if (trackKey.size() < 2 || detail::isPlaceholder(track))
        return;
    const std::string artistKey = detail::strictKey(artist);
    for (QueryCandidate& other : candidates) {
        if (detail::strictKey(other.track) == trackKey && detail::strictKey(other.artist) == artistKey) {
            other.priority = std::min(other.priority, priority);
            return;
        }
    }
    candidates.push_back({track, artist, source, priority});
}

}  // namespace

namespace detail {

// Only ASCII whitespace is trimmed; other blanks stay.
std::string trim(std::string_view text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isAsciiSpace(text[begin]))
        ++begin;
    while (end > begin && isAsciiSpace(text[end - 1]))
        --end;
    return std::string(text.substr(begin, end - begin));
}

// A non-ASCII lead byte copies its whole sequence unchanged, so folding and dropping apply only to
// ASCII. For example, "AB-c 1" gives "abc1".
std::string strictKey(std::string_view text)
{
    std::string key;
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x80) {
            const std::size_t length = std::min(sequenceLength(byte), text.size() - i);
            key.append(text.substr(i, length));
            i += length;
            continue;
        }
        if (byte >= 'A' && byte <= 'Z')
            key += static_cast<char>(byte - 'A' + 'a');
        else if ((byte >= 'a' && byte <= 'z') || isAsciiDigit(static_cast<char>(byte)))
            key += static_cast<char>(byte);
        ++i;
    }
    return key;
}

// One string per UTF-8 sequence, judged by the lead byte, with the last one clamped to the bytes
// left.
std::vector<std::string> codePoints(std::string_view text)
{
    std::vector<std::string> points;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = std::min(sequenceLength(static_cast<unsigned char>(text[i])), text.size() - i);
        points.emplace_back(text.substr(i, length));
        i += length;
    }
    return points;
}

// At each position the first matching kMap entry is replaced. Otherwise a single byte is copied,
// so an unmatched multi-byte sequence passes through byte by byte.
std::string normalizeFullWidth(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto hit = std::find_if(kMap.begin(), kMap.end(), [text, i](const Replacement& entry) {
            return text.substr(i, entry.from.size()) == entry.from;
        });
        if (hit != kMap.end()) {
            out.append(hit->to);
            i += hit->from.size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

// Removes 1–3 leading digits. They may sit in brackets, "(01)" or "[01]", followed by an optional
// one of " -._". They may also stand bare, followed by one of " ),-._". For example, "03. Song"
// and "[12]-Song" both give "Song". "2024 Song" (four digits), "7Song" and a name made only of
// digits come back unchanged, apart from trimming.
std::string stripTrackNumber(std::string_view text)
{
    const std::string trimmed = trim(text);
    const std::string_view t = trimmed;
    if (t.empty())
        return {};
    if (t[0] == '(' || t[0] == '[') {
        const std::size_t digits = leadingDigits(t.substr(1));
        const std::size_t close = 1 + digits;
        if (digits < 1 || digits > 3 || close >= t.size() || (t[close] != ')' && t[close] != ']'))
            return trimmed;
        std::size_t rest = close + 1;
        if (rest < t.size() && (t[rest] == ' ' || t[rest] == '-' || t[rest] == '.' || t[rest] == '_'))
            ++rest;
        return trim(t.substr(rest));
    }
    const std::size_t digits = leadingDigits(t);
    if (digits < 1 || digits > 3 || digits >= t.size())
        return trimmed;
    const char mark = t[digits];
    if (mark != ' ' && mark != ')' && mark != ',' && mark != '-' && mark != '.' && mark != '_')
        return trimmed;
    return trim(t.substr(digits + 1));
}

// Repeats until a pass removes nothing. In each pass, only the first opening bracket of each kind
// and the first closer after it are examined. The pair is removed only if its inside holds a noise
// keyword. For example, "Song (Live) [2019]" becomes "Song [2019]", because "2019" holds no
// keyword.
std::string stripNoiseBrackets(std::string_view text)
{
    std::string t(text);
    bool again = true;
    while (again) {
        again = false;
        for (const auto& [open, close] : kBrackets) {
            const std::size_t begin = t.find(open);
            if (begin == std::string::npos)
                continue;
            const std::size_t end = t.find(close, begin + 1);
            if (end == std::string::npos)
                continue;
            if (!containsNoiseKeyword(asciiLower(std::string_view(t).substr(begin + 1, end - begin - 1))))
                continue;
            // The whole string's whitespace is collapsed, not just the gap left by the removal.
            t = collapseWhitespace(t.substr(0, begin) + ' ' + t.substr(end + 1));
            again = true;
            break;
        }
    }
    return t;
}

// After the track number and noise brackets go, loops until a pass changes nothing. Each pass cuts
// the longest trailing junk suffix, cuts a last word after one of " -_." if it holds a noise
// keyword, and pops ",-._" that follow a blank. Trace "01 Song - Live HQ": it becomes "Song - Live
// HQ", then "Song - Live", then "Song -", which pops and trims to "Song".
std::string titleBase(std::string_view text)
{
    std::string t = trim(stripNoiseBrackets(stripTrackNumber(text)));
    bool changed = true;
    while (!t.empty() && changed) {
        changed = false;

        const std::string lowered = asciiLower(t);
        std::size_t junk = 0;
        for (const std::string_view suffix : kTrailingJunk) {
            if (std::string_view(lowered).ends_with(suffix))
                junk = std::max(junk, suffix.size());
        }
        if (junk > 0) {
            t = trim(std::string_view(t).substr(0, t.size() - junk));
            changed = true;
        }

        const std::size_t mark = t.find_last_of(" -_.");
        if (mark != std::string::npos && mark + 1 < t.size() &&
            containsNoiseKeyword(asciiLower(std::string_view(t).substr(mark + 1)))) {
            t = trim(std::string_view(t).substr(0, mark));
            changed = true;
        }

        while (t.size() > 1 && std::string_view(",-._").find(t.back()) != std::string_view::npos &&
               isAsciiSpace(t[t.size() - 2])) {
            t.pop_back();
            changed = true;
        }
        t = trim(t);
    }
    return t;
}

// Works on lowered, trimmed text. Placeholders are: empty text; "new project…" longer than 10
// bytes; text starting with 未知 or 新建 (six bytes each); and names like "01. track 3" or "track 2
// unknown artist". The bytes before "track " must be at most four digits, blanks or dots, and only
// a listed tail may follow the number.
bool isPlaceholder(std::string_view text)
{
    const std::string t = asciiLower(trim(text));
    const std::string_view view = t;
    if (view.empty())
        return true;
    if (view.size() > 10 && view.starts_with("new project"))
        return true;
    if (view.size() >= 6 && (view.starts_with("未知") || view.starts_with("新建")))
        return true;
    const std::size_t at = view.find("track ");
    if (at == std::string_view::npos || at >= 5)
        return false;
    for (const char c : view.substr(0, at)) {
        if (!isAsciiDigit(c) && c != ' ' && c != '.')
            return false;
    }
    const std::string tail = trim(view.substr(at + 6));
    const std::size_t digits = leadingDigits(tail);
    if (digits == 0)
        return false;
    const std::string rest = trim(std::string_view(tail).substr(digits));
    return std::find(kPlaceholderTrackTails.begin(), kPlaceholderTrackTails.end(), rest) != kPlaceholderTrackTails.end();
}

// Equality and containment are checked on bytes; containment is skipped when either side is one
// byte long. Bigrams are taken on code points, with used[] keeping each bigram of b from matching
// twice. For example, "abcd" against "abce" shares ab and bc, giving 2·2/(3+3) ≈ 0.67.
double artistSimilarity(std::string_view a, std::string_view b)
{
    if (a.empty() || b.empty())
        return 0.0;
    if (a == b)
        return 1.0;
    if (a.size() != 1 && b.size() != 1 && (a.find(b) != std::string_view::npos || b.find(a) != std::string_view::npos))
        return 0.85;
    const std::vector<std::string> left = codePoints(a);
    const std::vector<std::string> right = codePoints(b);
    if (left.size() < 2 || right.size() < 2)
        return 0.0;
    std::vector<bool> used(right.size() - 1, false);
    int common = 0;
    for (std::size_t i = 0; i + 1 < left.size(); ++i) {
        for (std::size_t j = 0; j + 1 < right.size(); ++j) {
            if (!used[j] && left[i] == right[j] && left[i + 1] == right[j + 1]) {
                used[j] = true;
                ++common;
                break;
            }
        }
    }
    return 2.0 * common / static_cast<double>((left.size() - 1) + (right.size() - 1));
}

}  // namespace detail

// The extension is dropped only when it is a known audio one, so other dotted names keep their
// text. Sides go from most to least cleaned: the titles of both halves, the raw halves, the
// titleBase of the number-less name, that name itself, and the full name.
SearchPlan buildSearchPlan(std::string_view fileName, std::string_view artistHint)
{
    using detail::titleBase;

    const std::size_t slash = fileName.find_last_of("/\\");
    std::string_view base = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
    const std::size_t dot = base.rfind('.');
    if (dot != std::string_view::npos) {
        const std::string extension = asciiLower(base.substr(dot + 1));
        if (std::find(kAudioExtensions.begin(), kAudioExtensions.end(), extension) != kAudioExtensions.end())
            base = base.substr(0, dot);
    }
    const std::string name = detail::trim(detail::normalizeFullWidth(base));
    // A name that is empty after normalising gives an empty plan, with no sides and no queries.
    if (name.empty())
        return {};

    const std::string noTrack = detail::stripTrackNumber(name);
    const SplitName split = splitOnce(noTrack);

    SearchPlan plan;
    if (split.split) {
        addSide(plan.sides, titleBase(split.left));
        addSide(plan.sides, titleBase(split.right));
        addSide(plan.sides, split.left);
        addSide(plan.sides, split.right);
    }
    addSide(plan.sides, titleBase(noTrack));
    // The two differ only when stripTrackNumber removed something.
    if (noTrack != name)
        addSide(plan.sides, noTrack);
    addSide(plan.sides, name);

    const std::string artist = detail::trim(artistHint);
    auto& queries = plan.candidates;
    // With an artist hint, the right half (or the whole title when unsplit) is queried as the
    // track with the hint as artist, at the top priority 5.
    if (!artist.empty())
        addQuery(queries, titleBase(split.split ? split.right : noTrack), artist, QuerySource::TitleArtist, 5);
    if (split.split) {
        addQuery(queries, titleBase(split.left), {}, QuerySource::SplitHalf, 10);
        addQuery(queries, titleBase(split.right), {}, QuerySource::SplitHalf, 10);
        addQuery(queries, titleBase(split.left), split.right, QuerySource::TitleArtist, 20);
        addQuery(queries, titleBase(split.right), split.left, QuerySource::TitleArtist, 20);
    }
    // For "03 Artist - Song" the 40 entry for "Artist - Song" dedupes into this one at 30, because
    // titleBase leaves that text unchanged.
    addQuery(queries, titleBase(noTrack), {}, QuerySource::TitleBase, 30);
    if (noTrack != name)
        addQuery(queries, noTrack, {}, QuerySource::NoTrackNumber, 40);
    addQuery(queries, name, {}, QuerySource::WholeName, 50);

    // Ties in priority fall back to the QuerySource order. Rows equal in both keep their insertion
    // order, because the sort is stable.
    std::stable_sort(queries.begin(), queries.end(), [](const QueryCandidate& a, const QueryCandidate& b) {
        if (a.priority != b.priority)
            return a.priority < b.priority;
        return a.source < b.source;
    });
    return plan;
}

// Returns a zero score unless the record's track key equals some side's key. The artist is
// compared with every side whose text differs from the matched one, keeping the best similarity.
// Then: a plan with a single side scores 1.0, or 0.9 when requireArtist is set. An artist nearly
// equal (≥ 0.9) to the track itself scores 0.5. An artistScore of at least 0.6 scores 1.0.
// Anything else scores 0.9. For example, sides from "Artist - Song" with a record "Song" by
// "Artist" score 1.0.
MatchScore matchScore(const SearchPlan& plan, std::string_view track, std::string_view artist, bool requireArtist)
{
    if (plan.sides.empty() || track.empty())
        return {};
    const std::string trackKey = detail::strictKey(track);
    const auto matched = std::find_if(plan.sides.begin(), plan.sides.end(),
                                      [&trackKey](const std::string& side) { return detail::strictKey(side) == trackKey; });
    if (matched == plan.sides.end())
        return {};

    MatchScore result;
    result.titleMatched = true;
    const std::string artistKey = detail::strictKey(artist);
    for (const std::string& side : plan.sides) {
        if (side != *matched)
            result.artistScore = std::max(result.artistScore, detail::artistSimilarity(detail::strictKey(side), artistKey));
    }

    if (plan.sides.size() == 1)
        result.score = requireArtist ? 0.9 : 1.0;
    else if (detail::artistSimilarity(trackKey, artistKey) >= 0.9)
        result.score = 0.5;
    else if (result.artistScore >= 0.6)
        result.score = 1.0;
    else
        result.score = 0.9;
    return result;
}

}  // namespace quillora::lyric
