/*
 * Turns LRC bytes into timed lyric lines. decode picks an encoding, the text is split at line
 * feeds, and parseLine strips each line's leading bracket tags, storing metadata in the result and
 * pairing every time tag with the line's remaining text. Afterwards the last offset is added to
 * every time and the lines are stably sorted, as activeLineIndex's binary search needs.
 * synthesizeTimedLrc goes the other way, giving plain lines evenly spaced tags that parseTimeTag
 * reads back.
 */
#include "lyric/lrc_parser.h"

#include <QStringDecoder>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>

namespace quillora::lyric {
namespace {

// Checked before a view is built on the UTF-8 and GBK paths; larger inputs are refused as
// undecodable.
constexpr std::uint64_t kMaxDecodedBytes = std::numeric_limits<std::int32_t>::max();
// 24 hours in milliseconds; parseOffset refuses magnitudes above it.
constexpr std::int64_t kMaxOffsetMs = 86400000;

bool isDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

int digitValue(QChar c)
{
    return c.unicode() - u'0';
}

// Strict: overlong forms, surrogates, code points above U+10FFFF and a sequence cut
// short at the end all fail. A second byte-order mark is kept as U+FEFF.
std::optional<QString> decodeStrictUtf8(QByteArrayView bytes)
{
    QStringDecoder decoder(QStringConverter::Utf8,
                           QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    // Any malformed sequence rejects the whole text, so the caller falls back to GBK instead of
    // keeping replacement characters.
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// Code page 936 through Qt's ICU codec; undecodable bytes become replacement
// characters. A lead byte left at the very end is flushed by a trailing line feed,
// which ICU cannot take as a trail byte, so it too turns into a replacement.
std::optional<QString> decodeGbk(QByteArrayView bytes)
{
    QStringDecoder decoder("GBK");
    if (!decoder.isValid())
        return std::nullopt;  // Qt built without ICU: no honest way to read the bytes
    QString text = decoder.decode(bytes);
    text += decoder.decode(QByteArrayView("\n", 1));
    // The added line feed normally decodes as itself and is removed here; when a dangling lead
    // byte consumed it, the text ends in a replacement character and nothing is chopped.
    if (text.endsWith(u'\n'))
        text.chop(1);
    return text;
}

QString decodeUtf16(const char* data, std::uint64_t size, bool bigEndian)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    QString text(static_cast<qsizetype>(size / 2), Qt::Uninitialized);
    auto* units = reinterpret_cast<char16_t*>(text.data());
    for (std::uint64_t i = 0; i < size / 2; ++i) {
        const unsigned hi = bytes[2 * i + (bigEndian ? 0 : 1)];
        const unsigned lo = bytes[2 * i + (bigEndian ? 1 : 0)];
        units[i] = static_cast<char16_t>((hi << 8) | lo);
    }
    return text;
}

std::optional<QString> decode(const char* data, std::uint64_t size)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    if (size >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
        // After a UTF-8 mark only strict UTF-8 is tried; a failure is final, with no GBK fallback.
        if (size - 3 > kMaxDecodedBytes)
            return std::nullopt;
        return decodeStrictUtf8(QByteArrayView(data + 3, static_cast<qsizetype>(size - 3)));
    }
    if (size >= 2 && ((bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] == 0xFE && bytes[1] == 0xFF))) {
        // The mark takes two bytes, so an odd total leaves half a code unit and is refused; a
        // leading 0xFE selects big-endian.
        if (size % 2 != 0)
            return std::nullopt;
        return decodeUtf16(data + 2, size - 2, bytes[0] == 0xFE);
    }
    if (size > kMaxDecodedBytes)
        return std::nullopt;
    const QByteArrayView view(data, static_cast<qsizetype>(size));
    // Without a mark, valid UTF-8, plain ASCII included, is taken as UTF-8; only otherwise is GBK
    // tried, and an empty GBK result also counts as undecodable.
    if (auto text = decodeStrictUtf8(view))
        return text;
    auto text = decodeGbk(view);
    if (!text || text->isEmpty())
        return std::nullopt;
    return text;
}

// Reads up to `maxDigits` decimal digits at `i`; returns how many were read.
qsizetype readDigits(QStringView text, qsizetype& i, qsizetype maxDigits, std::int64_t& value)
{
    const qsizetype start = i;
    value = 0;
    // Stops after maxDigits, so in "1234:00" only 123 is read, and the next character, 4, then
    // fails the colon test.
    while (i < text.size() && i - start < maxDigits && isDigit(text[i]))
        value = value * 10 + digitValue(text[i++]);
    return i - start;
}

// m{1,3} ":" s{1,2} ("." f{1,3})?, seconds at most 59.
std::optional<std::int64_t> parseTimeTag(QStringView content)
{
    qsizetype i = 0;
    std::int64_t minutes = 0;
    if (readDigits(content, i, 3, minutes) == 0 || i >= content.size() || content[i] != u':')
        return std::nullopt;
    ++i;
    std::int64_t seconds = 0;
    if (readDigits(content, i, 2, seconds) == 0 || seconds > 59)
        return std::nullopt;
    std::int64_t fractionMs = 0;
    if (i < content.size()) {
        if (content[i] != u'.')
            return std::nullopt;
        ++i;
        std::int64_t fraction = 0;
        const qsizetype digits = readDigits(content, i, 3, fraction);
        if (digits == 0 || i != content.size())
            return std::nullopt;
        // Scales the fraction to milliseconds: "01:02.5" gives 1 × 60000 + 2 × 1000 + 500 = 62500,
        // ".05" gives 50 and ".123" gives 123. Nothing may follow the fraction.
        fractionMs = digits == 1 ? fraction * 100 : digits == 2 ? fraction * 10 : fraction;
    }
    return minutes * 60000 + seconds * 1000 + fractionMs;
}

// Optional sign, then at least one digit; refused above 24 hours.
std::optional<std::int64_t> parseOffset(QStringView value)
{
    qsizetype i = 0;
    bool negative = false;
    if (!value.isEmpty() && (value[0] == u'+' || value[0] == u'-')) {
        negative = value[0] == u'-';
        i = 1;
    }
    if (i >= value.size())
        return std::nullopt;
    std::int64_t magnitude = 0;
    for (; i < value.size(); ++i) {
        if (!isDigit(value[i]))
            return std::nullopt;
        magnitude = magnitude * 10 + digitValue(value[i]);
        // Checked after each digit, so the magnitude stays near 24 hours and cannot overflow on a
        // long run of digits.
        if (magnitude > kMaxOffsetMs)
            return std::nullopt;
    }
    return negative ? -magnitude : magnitude;
}

// A metadata key is one or more letters (any script) before the first colon.
bool isMetadataKey(QStringView key)
{
    if (key.isEmpty())
        return false;
    return std::all_of(key.begin(), key.end(), [](QChar c) { return c.isLetter(); });
}

QStringView trimBlanksAndTabs(QStringView text)
{
    const auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && blank(text[begin]))
        ++begin;
    while (end > begin && blank(text[end - 1]))
        --end;
    return text.sliced(begin, end - begin);
}

void parseLine(QStringView rest, ParseResult& result)
{
    std::vector<std::int64_t> times;
    // Tags must stand back to back at the start: "[00:01.00][00:05.00]Hi" yields two lines, at
    // 1000 and 5000 ms, both reading "Hi".
    while (rest.size() >= 2 && rest[0] == u'[') {
        const qsizetype close = rest.indexOf(u']', 1);
        if (close < 0)
            break;
        const QStringView content = rest.sliced(1, close - 1);
        if (const auto time = parseTimeTag(content)) {
            times.push_back(*time);
        } else {
            const qsizetype colon = content.indexOf(u':');
            // A bracket that is neither a time nor a letter key before a colon ends the tag scan
            // and stays part of the text.
            if (colon <= 0 || !isMetadataKey(content.first(colon)))
                break;
            // Keys match case-insensitively; the value is kept as written, untrimmed, and a later
            // tag with the same key replaces the earlier one.
            const QString key = content.first(colon).toString().toLower();
            const QStringView value = content.sliced(colon + 1);
            if (key == u"ti")
                result.title = value.toString();
            else if (key == u"ar")
                result.artist = value.toString();
            else if (key == u"al")
                result.album = value.toString();
            else if (key == u"by")
                result.by = value.toString();
            else if (key == u"offset")
                result.offsetMs = parseOffset(value).value_or(result.offsetMs);
        }
        rest = rest.sliced(close + 1);
    }
    const QStringView text = trimBlanksAndTabs(rest);
    // A line with tags but no text adds nothing, and text without time tags adds nothing because
    // times is empty.
    if (text.isEmpty())
        return;
    // One shared copy of the text for all of the line's tags: memory stays
    // proportional to the file however many tags stand before it.
    const QString shared = text.toString();
    for (const std::int64_t time : times)
        result.lines.push_back({time, shared});
}

bool isAsciiSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

ParseResult parseLrc(const char* data, std::uint64_t size)
{
    ParseResult result;
    if (data == nullptr || size == 0) {
        result.error = kEmptyLyricFile;
        return result;
    }
    const std::optional<QString> decoded = decode(data, size);
    if (!decoded) {
        result.error = kUndecodableLyric;
        return result;
    }

    const QStringView text(*decoded);
    qsizetype start = 0;
    while (true) {
        const qsizetype feed = text.indexOf(u'\n', start);
        // Lines end at a line feed; one carriage return just before it is dropped, while a lone
        // carriage return stays in the line.
        QStringView line = text.sliced(start, (feed < 0 ? text.size() : feed) - start);
        if (line.endsWith(u'\r'))
            line.chop(1);
        parseLine(line, result);
        if (feed < 0)
            break;
        start = feed + 1;
    }

    // Done after the whole file, so an offset tag anywhere applies to all lines; an offset of 500
    // moves a line at 1000 ms to 1500 ms.
    for (LyricLine& line : result.lines)
        line.timeMs += result.offsetMs;
    std::stable_sort(result.lines.begin(), result.lines.end(),
                     [](const LyricLine& a, const LyricLine& b) { return a.timeMs < b.timeMs; });
    result.ok = true;
    return result;
}

std::int64_t activeLineIndex(const std::vector<LyricLine>& lines, std::int64_t positionMs)
{
    // For times 0, 1000 and 5000, a position of 1000 finds index 2 and returns 1; a position of -1
    // finds index 0 and returns -1.
    const auto after = std::upper_bound(lines.begin(), lines.end(), positionMs,
                                        [](std::int64_t position, const LyricLine& line) { return position < line.timeMs; });
    return static_cast<std::int64_t>(after - lines.begin()) - 1;
}

std::string synthesizeTimedLrc(const std::string& plainUtf8, std::int64_t durationMs)
{
    if (durationMs < 1)
        return {};
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Splits at each carriage return or line feed; the empty piece between CR and LF is dropped
    // with the other blank lines. Once no separator remains, start becomes size + 1 and the loop
    // ends.
    while (start <= plainUtf8.size()) {
        std::size_t end = plainUtf8.find_first_of("\r\n", start);
        if (end == std::string::npos)
            end = plainUtf8.size();
        std::size_t first = start;
        std::size_t last = end;
        while (first < last && isAsciiSpace(plainUtf8[first]))
            ++first;
        while (last > first && isAsciiSpace(plainUtf8[last - 1]))
            --last;
        if (last > first)
            lines.emplace_back(plainUtf8, first, last - first);
        start = end + 1;
    }
    if (lines.size() < 2)
        return {};

    const auto count = static_cast<std::int64_t>(lines.size());
    // The first line sits at 5 % of the duration and the rest share the remaining span: for 100000
    // ms and 4 lines, first is 5000, span 95000 and step 23750, giving 5000, 28750, 52500 and
    // 76250 ms.
    const std::int64_t first = durationMs / 20;
    const std::int64_t span = durationMs - durationMs / 20;
    // (i * span) / count without overflowing for long durations.
    const std::int64_t step = span / count;
    const std::int64_t remainder = span % count;
    std::string out;
    for (std::int64_t i = 0; i < count; ++i) {
        // i × step + (i × remainder) / count equals (i × span) / count rounded down, because
        // remainder is smaller than count.
        const std::int64_t time = first + i * step + (i * remainder) / count;
        char tag[64];
        // Centiseconds are truncated, so 76250 ms prints as "[01:16.25]"; 100 minutes or more
        // print three minute digits, which parseTimeTag still accepts.
        std::snprintf(tag, sizeof tag, "[%02lld:%02lld.%02lld]", static_cast<long long>(time / 60000),
                      static_cast<long long>((time / 1000) % 60), static_cast<long long>((time % 1000) / 10));
        out += tag;
        out += lines[static_cast<std::size_t>(i)];
        out += '\n';
    }
    return out;
}

}  // namespace quillora::lyric
