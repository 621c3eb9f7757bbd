/*
 * Checks the LRC lyric parser, its active-line lookup and its plain-text timing synthesizer
 * through data-driven Qt tests. Each parse case sends bytes through the local parse helper to
 * parseLrc, then compares ok, error, the four metadata tags, offsetMs and the sorted timed lines,
 * which describe flattens to "timeMs|text" strings. activeLineIndex is checked against a fixed
 * four-line list that contains two equal times. synthesizeTimedLrc output is compared byte for
 * byte, and it is also parsed back through parseLrc to confirm its schedule.
 */
#include "lyric/lrc_parser.h"

#include <QSet>
#include <QStringEncoder>
#include <QTest>

#include <limits>

using namespace quillora::lyric;

namespace {

// "timeMs|text" per line, in result order.
QStringList describe(const std::vector<LyricLine>& lines)
{
    QStringList out;
    // The text is kept raw, so a trailing carriage return, a tab or a blank shows up in the
    // expected strings; for example, time 12300 with text "a" gives "12300|a".
    for (const LyricLine& line : lines)
        out << QStringLiteral("%1|%2").arg(line.timeMs).arg(line.text);
    return out;
}

ParseResult parse(const QByteArray& bytes)
{
    // The QByteArray size is passed as the byte count; an empty array gives 0, which the decoding
    // rows expect to produce the empty-file error.
    return parseLrc(bytes.constData(), static_cast<std::uint64_t>(bytes.size()));
}

QByteArray utf16(const QString& text, bool bigEndian)
{
    QStringEncoder encoder(bigEndian ? QStringConverter::Utf16BE : QStringConverter::Utf16LE);
    // The two-byte order mark is written by hand in the chosen byte order, in front of the encoded
    // text, so the parser must detect UTF-16 from the mark alone.
    return QByteArray(bigEndian ? "\xFE\xFF" : "\xFF\xFE", 2) + QByteArray(encoder.encode(text));
}

}  // namespace

class TestLrcParser : public QObject {
    Q_OBJECT

private slots:
    void lines_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QStringList>("lines");

        // A fraction is scaled by its digit count: one digit ×100, two ×10, three ×1, so 12.3
        // becomes 12000 + 300 = 12300.
        QTest::newRow("tenths") << QByteArray("[00:12.3]a") << QStringList{"12300|a"};
        QTest::newRow("hundredths") << QByteArray("[00:12.34]a") << QStringList{"12340|a"};
        QTest::newRow("milliseconds") << QByteArray("[00:12.345]a") << QStringList{"12345|a"};
        QTest::newRow("short fields") << QByteArray("[0:5]a") << QStringList{"5000|a"};
        // 100 minutes × 60000 = 6000000 ms; minutes may have up to three digits, while the
        // four-digit row is rejected.
        QTest::newRow("three-digit minutes") << QByteArray("[100:00]a") << QStringList{"6000000|a"};
        QTest::newRow("two times") << QByteArray("[00:01.00][00:05.00]Hello") << QStringList{"1000|Hello", "5000|Hello"};
        // After the time tags, a bracketed word that is not a time stays in the text.
        QTest::newRow("bracket text after time") << QByteArray("[00:01.00][Chorus]Hi") << QStringList{"1000|[Chorus]Hi"};
        // The rejected rows still parse with ok set, because the lines test requires it; they
        // simply produce no line. Seconds stop at 59, fractions at three digits, and signs and
        // blanks inside or before the tag are refused.
        QTest::newRow("sixty seconds") << QByteArray("[00:60.00]x") << QStringList{};
        QTest::newRow("four fraction digits") << QByteArray("[00:01.5000]x") << QStringList{};
        QTest::newRow("dot without fraction") << QByteArray("[00:01.]x") << QStringList{};
        QTest::newRow("colon for dot") << QByteArray("[00:01:00]x") << QStringList{};
        QTest::newRow("four-digit minutes") << QByteArray("[1000:00]x") << QStringList{};
        QTest::newRow("three-digit seconds") << QByteArray("[00:001]x") << QStringList{};
        QTest::newRow("signed time") << QByteArray("[-0:01]x") << QStringList{};
        QTest::newRow("blank inside tag") << QByteArray("[00:01 ]x") << QStringList{};
        QTest::newRow("blank before tag") << QByteArray(" [00:01.00]x") << QStringList{};
        // Only tags at the very start of a line count; a later time tag is part of the text.
        QTest::newRow("tag after text") << QByteArray("[00:01.00]a [00:02.00]b") << QStringList{"1000|a [00:02.00]b"};
        // A time with no text, or with only blanks and tabs, yields no line.
        QTest::newRow("time alone") << QByteArray("[00:01.00]") << QStringList{};
        QTest::newRow("time and blanks") << QByteArray("[00:01.00] \t ") << QStringList{};
        // The final "\r\n" ends the line, leaving "\t a\tb \r". The leading tab and blank are
        // trimmed, but the last character is a carriage return, which is not trimmed, so the blank
        // before it survives too.
        QTest::newRow("only blanks and tabs trimmed") << QByteArray("[00:01]\t a\tb \r\r\n")
                                                      << QStringList{"1000|a\tb \r"};
        // The unclosed "[00:02" is text, and the two blanks before it are trimmed away.
        QTest::newRow("unclosed tag is text") << QByteArray("[00:01]  [00:02") << QStringList{"1000|[00:02"};
        // A key that starts with a colon or contains a digit ends the tag run, so the time tag
        // that follows is never read and the line yields nothing.
        QTest::newRow("colon first ends tags") << QByteArray("[:x][00:01]y") << QStringList{};
        QTest::newRow("digit in key ends tags") << QByteArray("[t1:x][00:01]y") << QStringList{};
        QTest::newRow("metadata then time") << QByteArray("[ar:A][00:02.00]z") << QStringList{"2000|z"};
        QTest::newRow("key of any script") << QByteArray("[标题:x][00:01]歌") << QStringList{"1000|歌"};
        // A lone carriage return does not break the line, so the second time tag stays inside the
        // first line's text.
        QTest::newRow("lone carriage return") << QByteArray("[00:01]a\r[00:02]b") << QStringList{"1000|a\r[00:02]b"};
        QTest::newRow("sorted") << QByteArray("[00:05.00]b\n[00:01.00]a") << QStringList{"1000|a", "5000|b"};
        // Lines are sorted by time and stably: equal times keep file order, and the first line's
        // second tag (3000) places a second "x" last.
        QTest::newRow("equal times keep file order")
            << QByteArray("[00:03][00:01]x\n[00:01]y\n[00:01]z") << QStringList{"1000|x", "1000|y", "1000|z", "3000|x"};
        // Lines that are plain text or metadata only add no timed entries.
        QTest::newRow("plain and metadata lines") << QByteArray("[ti:T]\nplain\n\n[00:01]a\n")
                                                  << QStringList{"1000|a"};
    }

    void lines()
    {
        QFETCH(QByteArray, file);
        QFETCH(QStringList, lines);
        const ParseResult result = parse(file);
        // Every row, including the ones whose tags are rejected, must parse without an error.
        QVERIFY(result.ok);
        QVERIFY(result.error.empty());
        QCOMPARE(describe(result.lines), lines);
    }

    void metadata_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QStringList>("tags");  // title, artist, album, by

        QTest::newRow("title") << QByteArray("[ti:Song][00:01.00]x") << QStringList{"Song", "", "", ""};
        // Keys match in any case. The value runs from the first colon to the closing bracket with
        // blanks kept, a repeated key keeps its last value, and keys other than the four (such as
        // length and re) are ignored.
        QTest::newRow("upper-case key") << QByteArray("[TI:Song]") << QStringList{"Song", "", "", ""};
        QTest::newRow("colon in value") << QByteArray("[ti:a:b]") << QStringList{"a:b", "", "", ""};
        QTest::newRow("blanks kept") << QByteArray("[ti: Song ]") << QStringList{" Song ", "", "", ""};
        QTest::newRow("last wins") << QByteArray("[ti:A]\n[ti:B]") << QStringList{"B", "", "", ""};
        QTest::newRow("all four, others ignored")
            << QByteArray("[ar:Singer]\n[al:Album]\n[by:Me]\n[length:03:00]\n[re:x]\n[ti:歌]")
            << QStringList{"歌", "Singer", "Album", "Me"};
    }

    void metadata()
    {
        QFETCH(QByteArray, file);
        QFETCH(QStringList, tags);
        const ParseResult result = parse(file);
        QVERIFY(result.ok);
        QCOMPARE((QStringList{result.title, result.artist, result.album, result.by}), tags);
    }

    void offset_data()
    {
        QTest::addColumn<QByteArray>("tag");
        QTest::addColumn<qint64>("offsetMs");

        // Each case is checked through the timed line that offset() appends, so offsets must shift
        // line times: +500 moves 1000 to 1500.
        QTest::newRow("plus") << QByteArray("[offset:+500]") << qint64(500);
        QTest::newRow("minus") << QByteArray("[offset:-1500]") << qint64(-1500);
        QTest::newRow("unsigned") << QByteArray("[offset:250]") << qint64(250);
        // Rejected forms leave the offset at 0: a blank, a bare sign, an empty value, a unit
        // suffix, more than 86400000 (one day in milliseconds), or digits too long to hold.
        // Exactly 86400000 is accepted.
        QTest::newRow("blank") << QByteArray("[offset: 500]") << qint64(0);
        QTest::newRow("sign alone") << QByteArray("[offset:+]") << qint64(0);
        QTest::newRow("empty") << QByteArray("[offset:]") << qint64(0);
        QTest::newRow("unit") << QByteArray("[offset:500ms]") << qint64(0);
        QTest::newRow("over a day") << QByteArray("[offset:86400001]") << qint64(0);
        QTest::newRow("huge") << QByteArray("[offset:99999999999999999999999]") << qint64(0);
        QTest::newRow("one day") << QByteArray("[offset:86400000]") << qint64(86400000);
        QTest::newRow("upper-case key") << QByteArray("[OFFSET:20]") << qint64(20);
        // A later invalid offset does not reset an earlier valid one, and a valid offset after the
        // lines still applies to them: x lands at 1000 − 200 = 800.
        QTest::newRow("last valid wins") << QByteArray("[offset:100]\n[offset:bad]") << qint64(100);
        QTest::newRow("after the lines") << QByteArray("[offset:1]\n[00:09]y\n[offset:-200]") << qint64(-200);
    }

    void offset()
    {
        QFETCH(QByteArray, tag);
        QFETCH(qint64, offsetMs);
        // The appended line "x" at 1000 ms shows the shift; for -1500 it must sit at -500, so
        // negative line times are kept.
        const ParseResult result = parse(tag + "\n[00:01.00]x");
        QVERIFY(result.ok);
        QCOMPARE(result.offsetMs, offsetMs);
        // The line is found by text because some tags add their own timed line (such as "y").
        const auto x = std::find_if(result.lines.begin(), result.lines.end(),
                                    [](const LyricLine& line) { return line.text == u"x"; });
        QVERIFY(x != result.lines.end());
        QCOMPARE(x->timeMs, 1000 + offsetMs);
    }

    void decoding_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QStringList>("lines");

        // The parser's two error strings, read as Latin-1 for comparison with result.error.
        const QString empty = QString::fromLatin1(kEmptyLyricFile);
        const QString undecodable = QString::fromLatin1(kUndecodableLyric);
        const QByteArray bom("\xEF\xBB\xBF");
        const QByteArray line = QByteArray("[00:01]") + "晴空";

        // Empty input is an error, but a bare UTF-8 mark is not. UTF-8 parses with or without the
        // mark, and a noncharacter counts as valid.
        QTest::newRow("empty") << QByteArray() << empty << QStringList{};
        QTest::newRow("mark only") << bom << QString() << QStringList{};
        QTest::newRow("mark and UTF-8") << bom + line << QString() << QStringList{"1000|晴空"};
        QTest::newRow("UTF-8 without mark") << line << QString() << QStringList{"1000|晴空"};
        QTest::newRow("noncharacter is valid") << bom + "[00:01]\xEF\xBF\xBF" << QString() << QStringList{"1000|\uFFFF"};
        // A second mark is kept as text, so "[00:01]" no longer opens the line and nothing is
        // timed.
        QTest::newRow("second mark is kept") << bom + bom + "[00:01]x" << QString() << QStringList{};
        // After a UTF-8 mark the content must be strict UTF-8: the same bytes that the unmarked
        // GBK row accepts become an error here, as do the overlong, surrogate, out-of-range and
        // cut sequences.
        QTest::newRow("mark and GBK") << bom + "[00:01]\xC4\xE3\xBA\xC3" << undecodable << QStringList{};
        QTest::newRow("mark and overlong") << bom + "[00:01]\xC0\xAF" << undecodable << QStringList{};
        QTest::newRow("mark and surrogate") << bom + "[00:01]\xED\xA0\x80" << undecodable << QStringList{};
        QTest::newRow("mark and beyond U+10FFFF") << bom + "[00:01]\xF4\x90\x80\x80" << undecodable << QStringList{};
        QTest::newRow("mark and cut sequence") << bom + "[00:01]\xE6\x99" << undecodable << QStringList{};
        QTest::newRow("UTF-16LE") << utf16(QStringLiteral("[00:01]晴空\r\n"), false) << QString()
                                  << QStringList{"1000|晴空"};
        QTest::newRow("UTF-16BE") << utf16(QStringLiteral("[00:01]晴空"), true) << QString()
                                  << QStringList{"1000|晴空"};
        QTest::newRow("UTF-16 mark only") << QByteArray("\xFF\xFE") << QString() << QStringList{};
        // An odd byte count after a UTF-16 mark is undecodable in either byte order. A lone
        // surrogate, by contrast, is kept in UTF-16, unlike the UTF-8 surrogate row.
        QTest::newRow("UTF-16 odd size") << QByteArray("\xFF\xFE" "a") << undecodable << QStringList{};
        QTest::newRow("UTF-16 odd size BE") << utf16(QStringLiteral("[00:01]x"), true) + 'x' << undecodable
                                            << QStringList{};
        QTest::newRow("UTF-16 lone surrogate kept") << utf16(QString(QChar(0xD800)).prepend("[00:01]"), false)
                                                    << QString() << QStringList{QStringLiteral("1000|") + QChar(0xD800)};
        // Unmarked bytes that are not valid UTF-8 are decoded as GBK, metadata included.
        QTest::newRow("GBK") << QByteArray("[ti:\xC7\xE7\xBF\xD5]\n[00:01.00]\xC4\xE3\xBA\xC3") << QString()
                             << QStringList{"1000|你好"};
        // A trailing lead byte with nothing after it becomes U+FFFD instead of failing the file.
        QTest::newRow("GBK with cut lead byte") << QByteArray("[00:01]\xC4\xE3\x81") << QString()
                                                << QStringList{"1000|你\uFFFD"};
        // A single byte is too short for any mark; neither one-byte file is an error, and neither
        // yields a line.
        QTest::newRow("one byte skips mark tests") << QByteArray("\xFF") << QString() << QStringList{};
        QTest::newRow("one lead byte") << QByteArray("\x81") << QString() << QStringList{};
    }

    void decoding()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, error);
        QFETCH(QStringList, lines);
        const ParseResult result = parse(file);
        QCOMPARE(QString::fromStdString(result.error), error);
        // An empty error string and ok must agree. On failure every tag is cleared and the offset
        // is 0, so a rejected file leaves no partial metadata.
        QCOMPARE(result.ok, error.isEmpty());
        QCOMPARE(describe(result.lines), lines);
        if (!result.ok) {
            QVERIFY(result.title.isEmpty() && result.artist.isEmpty() && result.album.isEmpty() && result.by.isEmpty());
            QCOMPARE(result.offsetMs, qint64(0));
        }
    }

    void gbkTitle()
    {
        // GBK decoding also covers the metadata value, and the offset in the same file is still
        // read.
        const ParseResult result = parse(QByteArray("[ti:\xC7\xE7\xBF\xD5]\n[offset:-5]"));
        QVERIFY(result.ok);
        QCOMPARE(result.title, QStringLiteral("晴空"));
        QCOMPARE(result.offsetMs, qint64(-5));
    }

    void nullPointer()
    {
        // A null pointer with a nonzero size is reported as the empty-file error rather than read.
        const ParseResult result = parseLrc(nullptr, 10);
        QVERIFY(!result.ok);
        QCOMPARE(result.error, std::string(kEmptyLyricFile));
    }

    // 4000 tags before one long text once asked for a copy of the text per tag.
    void manyTagsShareOneText()
    {
        QByteArray file;
        for (int i = 0; i < 4000; ++i)
            file += "[0:0]";
        // 4000 tags × 5 bytes = 20000 bytes, so 1048576 − 20000 − 1 = 1028575 'a's make the file
        // exactly 1 MiB including the newline.
        file += QByteArray(1024 * 1024 - file.size() - 1, 'a') + '\n';
        const ParseResult result = parse(file);
        QVERIFY(result.ok);
        QCOMPARE(result.lines.size(), std::size_t(4000));
        QSet<const QChar*> buffers;
        qsizetype textBytes = 0;
        for (const LyricLine& line : result.lines) {
            // Bytes are counted once per distinct buffer. The one shared text is 1028575 QChars =
            // 2057150 bytes, under the 2 × 1048576 = 2097152 limit, while a second separate copy
            // would exceed it.
            if (!buffers.contains(line.text.constData()))
                textBytes += line.text.size() * qsizetype(sizeof(QChar));
            buffers.insert(line.text.constData());
        }
        QVERIFY2(textBytes <= 2 * file.size(), qPrintable(QString::number(textBytes)));
        QCOMPARE(result.lines.front().text.size(), qsizetype(1024 * 1024 - 4000 * 5 - 1));
    }

    void crlfParsesLikeLf()
    {
        const QByteArray lf("[ti:Song]\n[offset:+10]\n[00:02.00]second\n[00:01.00][00:03.00]first \n\n");
        QByteArray crlf = lf;
        crlf.replace("\n", "\r\n");
        const ParseResult a = parse(lf);
        const ParseResult b = parse(crlf);
        QVERIFY(a.ok && b.ok);
        QCOMPARE(describe(b.lines), describe(a.lines));
        // The +10 offset applies to every line (1000 → 1010), the blank after "first" is trimmed,
        // and CRLF input must match the LF parse field for field.
        QCOMPARE(describe(a.lines), (QStringList{"1010|first", "2010|second", "3010|first"}));
        QCOMPARE(b.title, a.title);
        QCOMPARE(b.offsetMs, a.offsetMs);
    }

    void activeLine_data()
    {
        QTest::addColumn<qint64>("positionMs");
        QTest::addColumn<qint64>("index");

        // activeLineIndex returns the index of the last line whose time is at most the position,
        // or -1 before the first line; at 2000 the later of the two equal lines (index 2) wins.
        QTest::newRow("before first") << qint64(999) << qint64(-1);
        QTest::newRow("at first") << qint64(1000) << qint64(0);
        QTest::newRow("equal times give the last") << qint64(2000) << qint64(2);
        QTest::newRow("between") << qint64(2500) << qint64(2);
        QTest::newRow("after last") << qint64(99999) << qint64(3);
        // The smallest qint64 still gives -1.
        QTest::newRow("most negative") << std::numeric_limits<qint64>::min() << qint64(-1);
    }

    void activeLine()
    {
        QFETCH(qint64, positionMs);
        QFETCH(qint64, index);
        const std::vector<LyricLine> lines{{1000, "a"}, {2000, "b"}, {2000, "c"}, {3000, "d"}};
        QCOMPARE(activeLineIndex(lines, positionMs), index);
    }

    void activeLineOfEmptyList()
    {
        // An empty list gives -1 at any position, including the largest one.
        QCOMPARE(activeLineIndex({}, 0), qint64(-1));
        QCOMPARE(activeLineIndex({}, std::numeric_limits<qint64>::max()), qint64(-1));
    }

    void synthesize_data()
    {
        QTest::addColumn<QByteArray>("plain");
        QTest::addColumn<qint64>("durationMs");
        QTest::addColumn<QByteArray>("lrc");

        // The schedule is d/20 + i·(d − d/20)/n: with d = 60000 and n = 4, 3000 + i·57000/4 gives
        // 3000, 17250, 31500 and 45750 ms, written as hundredths.
        QTest::newRow("four lines") << QByteArray("a\nb\nc\nd") << qint64(60000)
                                    << QByteArray("[00:03.00]a\n[00:17.25]b\n[00:31.50]c\n[00:45.75]d\n");
        // Fewer than two non-blank lines, or a duration of zero or less, gives empty output.
        QTest::newRow("one line") << QByteArray("only\n\n") << qint64(60000) << QByteArray();
        QTest::newRow("zero duration") << QByteArray("a\nb") << qint64(0) << QByteArray();
        QTest::newRow("negative duration") << QByteArray("a\nb") << qint64(-5) << QByteArray();
        // With d = 1, d/20 = 0 and i·1/2 = 0, so both lines get time 0.
        QTest::newRow("one millisecond") << QByteArray("a\nb") << qint64(1) << QByteArray("[00:00.00]a\n[00:00.00]b\n");
        // Blank and whitespace-only lines are skipped before counting, so the two real lines get
        // the two-line schedule: 3000 and 31500.
        QTest::newRow("blank lines skipped") << QByteArray("a\n\n  \r\nb") << qint64(60000)
                                             << QByteArray("[00:03.00]a\n[00:31.50]b\n");
        QTest::newRow("carriage returns split") << QByteArray("a\rb") << qint64(60000)
                                                << QByteArray("[00:03.00]a\n[00:31.50]b\n");
        // Vertical tab, form feed, blank and tab are trimmed at both ends, and a lone carriage
        // return splits lines.
        QTest::newRow("ASCII whitespace trimmed") << QByteArray(" \ta \v\n\fb\f ") << qint64(60000)
                                                  << QByteArray("[00:03.00]a\n[00:31.50]b\n");
        QTest::newRow("inner blanks kept") << QByteArray("晴 空\nb") << qint64(60000)
                                           << QByteArray("[00:03.00]晴 空\n[00:31.50]b\n");
        // Minutes are not capped at two digits: d = 12000000 gives 600000 ms (10:00) and 600000 +
        // 11400000/2 = 6300000 ms (105:00).
        QTest::newRow("minutes past 99") << QByteArray("a\nb") << qint64(12000000)
                                         << QByteArray("[10:00.00]a\n[105:00.00]b\n");
    }

    void synthesize()
    {
        QFETCH(QByteArray, plain);
        QFETCH(qint64, durationMs);
        QFETCH(QByteArray, lrc);
        QCOMPARE(QByteArray::fromStdString(synthesizeTimedLrc(plain.toStdString(), durationMs)), lrc);
    }

    void synthesizedScheduleParsesBack()
    {
        const std::int64_t duration = 12345;
        const int count = 7;
        QByteArray plain;
        for (int i = 0; i < count; ++i)
            plain += "line " + QByteArray::number(i) + "\n";
        const std::string lrc = synthesizeTimedLrc(plain.toStdString(), duration);
        const ParseResult result = parseLrc(lrc.data(), lrc.size());
        QVERIFY(result.ok);
        QCOMPARE(result.lines.size(), std::size_t(count));
        for (int i = 0; i < count; ++i) {
            const std::int64_t scheduled = duration / 20 + i * (duration - duration / 20) / count;
            QCOMPARE(result.lines[i].timeMs, scheduled / 10 * 10);
            QCOMPARE(result.lines[i].text, QStringLiteral("line %1").arg(i));
        }
    }

    void synthesizeLongestDuration()
    {
        // The schedule of the longest duration must not overflow.
        const std::int64_t duration = std::numeric_limits<std::int64_t>::max();
        // The expected times are computed in __int128 so this test's own arithmetic cannot
        // overflow at the largest duration.
        const std::string lrc = synthesizeTimedLrc("a\nb\nc", duration);
        const QList<QByteArray> lines = QByteArray::fromStdString(lrc).split('\n');
        // Three lines each ending in a newline split into four pieces, the last one empty.
        QCOMPARE(lines.size(), 4);
        for (int i = 0; i < 3; ++i) {
            const __int128 span = duration - duration / 20;
            const auto time = static_cast<std::int64_t>(duration / 20 + (__int128(i) * span) / 3);
            const QByteArray tag = "[" + QByteArray::number(qint64(time / 60000)).rightJustified(2, '0') + ":" +
                                   QByteArray::number(qint64((time / 1000) % 60)).rightJustified(2, '0') + ".";
            // Only the minutes and seconds prefix is compared for each line.
            QVERIFY2(lines[i].startsWith(tag), lines[i].constData());
        }
    }
};

QTEST_GUILESS_MAIN(TestLrcParser)
#include "tst_lrc_parser.moc"
