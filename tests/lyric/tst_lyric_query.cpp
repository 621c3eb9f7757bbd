/*
 * Tests the lyric search planner and the string helpers in detail:: that feed it. buildSearchPlan
 * turns a file path and an optional artist hint into "sides", the title and artist strings cut
 * from the file name, and into a list of QueryCandidate entries ordered by priority. The helpers
 * below flatten both into QStringLists so that rows compare as plain text. matchScore then rates a
 * found track and artist against a plan. The remaining rows pin down the individual pieces:
 * track-number stripping, title noise removal, placeholder names, strict keys, full-width
 * normalisation and bigram artist similarity, which is checked in both argument orders.
 */
#include "lyric/lyric_query.h"

#include <QTest>

using namespace quillora::lyric;

namespace {

// Converts UTF-8 std::string to QString, so the planner's byte strings can be compared with the Qt
// strings in the rows. s() goes the other way.
QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

std::string s(const QString& text)
{
    return text.toStdString();
}

QStringList sidesOf(const SearchPlan& plan)
{
    QStringList out;
    // Sides keep the plan's order, so the rows check ordering as well as content.
    for (const std::string& side : plan.sides)
        out << q(side);
    return out;
}

// "track|artist|source|priority" per candidate, in plan order.
QStringList candidatesOf(const SearchPlan& plan)
{
    QStringList out;
    for (const QueryCandidate& c : plan.candidates)
        out << QStringLiteral("%1|%2|%3|%4").arg(q(c.track), q(c.artist)).arg(int(c.source)).arg(c.priority);
    return out;
}

// A path with a drive letter, a track number, an artist–title dash and a bracketed suffix. Several
// rows share it, both in plan and in score.
const char* const kBlueSky = "D:/music/03. Some Artist - Blue Sky (Official Video).flac";

}  // namespace

class TestLyricQuery : public QObject {
    Q_OBJECT

private slots:
    void plan_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("hint");
        QTest::addColumn<QStringList>("sides");
        QTest::addColumn<QStringList>("candidates");

        // The bare artist and title come first, then the bracketed title, then longer and longer
        // joins, ending with the whole stem including its track number.
        const QStringList blueSkySides{"Some Artist",
                                       "Blue Sky",
                                       "Blue Sky (Official Video)",
                                       "Some Artist - Blue Sky",
                                       "Some Artist - Blue Sky (Official Video)",
                                       "03. Some Artist - Blue Sky (Official Video)"};
        // Without a hint, each source number goes with one priority: 0 with 10, 1 with 20, 2 with
        // 30, 3 with 40 and 4 with 50. Pairs with both fields are listed in both directions at
        // priority 20.
        QTest::newRow("split name") << kBlueSky << "" << blueSkySides
                                    << QStringList{"Some Artist||0|10",
                                                   "Blue Sky||0|10",
                                                   "Some Artist|Blue Sky (Official Video)|1|20",
                                                   "Blue Sky|Some Artist|1|20",
                                                   "Some Artist - Blue Sky||2|30",
                                                   "Some Artist - Blue Sky (Official Video)||3|40",
                                                   "03. Some Artist - Blue Sky (Official Video)||4|50"};
        // The hint is trimmed and matches the "Some Artist" side. The pair that uses it as artist
        // moves to the front at priority 5, and its priority-20 copy is no longer listed.
        QTest::newRow("split name and hint")
            << kBlueSky << " Some Artist " << blueSkySides
            << QStringList{"Blue Sky|Some Artist|1|5",
                           "Some Artist||0|10",
                           "Blue Sky||0|10",
                           "Some Artist|Blue Sky (Official Video)|1|20",
                           "Some Artist - Blue Sky||2|30",
                           "Some Artist - Blue Sky (Official Video)||3|40",
                           "03. Some Artist - Blue Sky (Official Video)||4|50"};
        // Backslashes count as folder separators, and the extension is removed regardless of case.
        QTest::newRow("backslash path and upper-case extension")
            << "C:\\songs\\song.MP3" << "" << QStringList{"song"} << QStringList{"song||2|30"};
        QTest::newRow("hint without split") << "Blue Sky.mp3" << "Singer" << QStringList{"Blue Sky"}
                                            << QStringList{"Blue Sky|Singer|1|5", "Blue Sky||2|30"};
        // .mp4 is not one of the extensions that get removed, so it stays part of the name.
        QTest::newRow("other extension stays") << "Song.mp4" << "" << QStringList{"Song.mp4"}
                                               << QStringList{"Song.mp4||2|30"};
        // Only the final ".mp3" is removed. The title base of "Song.mp3" then drops the junk
        // suffix but keeps the dot, which gives the extra side "Song.".
        QTest::newRow("only the last extension goes") << "Song.mp3.mp3" << "" << QStringList{"Song.", "Song.mp3"}
                                                      << QStringList{"Song.||2|30", "Song.mp3||4|50"};
        QTest::newRow("name ending in a dot") << "Song." << "" << QStringList{"Song."} << QStringList{"Song.||2|30"};
        // Only "01" counts as a track number here. The blank acts as its separator and the dash
        // stays, as in the stripTrackNumber row "dash stays after blank".
        QTest::newRow("dash of a track number stays")
            << "01 - Song.ogg" << "" << QStringList{"- Song", "01 - Song"}
            << QStringList{"- Song||2|30", "01 - Song||4|50"};
        // Full-width brackets and the long dash are normalised before splitting, so the sides come
        // out with ASCII brackets and " - ".
        QTest::newRow("full-width forms") << "（Live）歌手 — 晴空.wav" << ""
                                          << QStringList{"歌手", "晴空", "(Live)歌手", "歌手 - 晴空", "(Live)歌手 - 晴空"}
                                          << QStringList{"歌手||0|10", "晴空||0|10", "歌手|晴空|1|20",
                                                         "晴空|(Live)歌手|1|20", "歌手 - 晴空||2|30",
                                                         "(Live)歌手 - 晴空||4|50"};
        // The empty right side of the dash is dropped, leaving the left side as the only side.
        QTest::newRow("empty side of a separator") << "Song -.mp3" << "" << QStringList{"Song"}
                                                   << QStringList{"Song||2|30"};
        // Placeholder names, and names whose key is one byte or nothing, give an empty plan even
        // when a hint is given.
        QTest::newRow("track placeholder") << "Track 01.mp3" << "Singer" << QStringList{} << QStringList{};
        QTest::newRow("unknown song") << "未知歌曲.mp3" << "" << QStringList{} << QStringList{};
        QTest::newRow("new project, Chinese") << "新建项目.wav" << "" << QStringList{} << QStringList{};
        QTest::newRow("new project") << "New Project 2.wav" << "" << QStringList{} << QStringList{};
        QTest::newRow("one-byte key") << "a.mp3" << "" << QStringList{} << QStringList{};
        QTest::newRow("extension only") << ".flac" << "" << QStringList{} << QStringList{};
        QTest::newRow("empty") << "" << "" << QStringList{} << QStringList{};
        QTest::newRow("folder only") << "music/" << "" << QStringList{} << QStringList{};
    }

    void plan()
    {
        QFETCH(QString, fileName);
        QFETCH(QString, hint);
        QFETCH(QStringList, sides);
        QFETCH(QStringList, candidates);
        const SearchPlan plan = buildSearchPlan(s(fileName), s(hint));
        QCOMPARE(sidesOf(plan), sides);
        QCOMPARE(candidatesOf(plan), candidates);
        // empty() must be true exactly when both the sides and the candidates are empty.
        QCOMPARE(plan.empty(), sides.isEmpty() && candidates.isEmpty());
    }

    void score_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("track");
        QTest::addColumn<QString>("artist");
        QTest::addColumn<bool>("requireArtist");
        QTest::addColumn<double>("score");
        QTest::addColumn<bool>("matched");
        QTest::addColumn<double>("artistScore");

        // "blue-sky" still counts as a full title match with the right artist, so a difference
        // only in case and punctuation costs nothing.
        QTest::newRow("title and artist") << kBlueSky << "blue-sky" << "Some Artist" << false << 1.0 << true << 1.0;
        // Right title but unrelated artist: the score drops to 0.9, and artistScore is 0.
        QTest::newRow("other artist") << kBlueSky << "Blue Sky" << "Other Band" << false << 0.9 << true << 0.0;
        // The title given as the artist makes artistScore 0.85, because the artist side is
        // contained in the title side. The score still falls to 0.5.
        QTest::newRow("title as artist") << kBlueSky << "Blue Sky" << "Blue Sky" << false << 0.5 << true << 0.85;
        QTest::newRow("artist contained") << kBlueSky << "BLUE SKY" << "Some Artist feat. X" << false << 1.0 << true
                                          << 0.85;
        // A title that is only part of a side does not match, which gives score 0.
        QTest::newRow("part of a title") << kBlueSky << "Sky" << "Some Artist" << false << 0.0 << false << 0.0;
        QTest::newRow("empty title") << kBlueSky << "" << "Some Artist" << false << 0.0 << false << 0.0;
        // A name with only one side has no artist to check, so the score is 1.0. Requiring an
        // artist lowers it to 0.9, and artistScore stays 0 in both cases.
        QTest::newRow("single side") << "song.MP3" << "Song" << "anyone" << false << 1.0 << true << 0.0;
        QTest::newRow("single side, artist required") << "song.MP3" << "Song" << "anyone" << true << 0.9 << true << 0.0;
        // An empty plan matches nothing, even when the track text equals the file's stem.
        QTest::newRow("empty plan") << "Track 01.mp3" << "Track 01" << "x" << false << 0.0 << false << 0.0;
    }

    void score()
    {
        QFETCH(QString, fileName);
        QFETCH(QString, track);
        QFETCH(QString, artist);
        QFETCH(bool, requireArtist);
        QFETCH(double, score);
        QFETCH(bool, matched);
        QFETCH(double, artistScore);
        // These plans are built with no hint, so only the file name shapes them.
        const SearchPlan plan = buildSearchPlan(s(fileName), {});
        const MatchScore result = matchScore(plan, s(track), s(artist), requireArtist);
        QCOMPARE(result.score, score);
        QCOMPARE(result.titleMatched, matched);
        QCOMPARE(result.artistScore, artistScore);
    }

    void stripTrackNumber_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("output");

        // A leading number of at most three digits is removed, together with one separator after
        // it. Brackets of either kind may enclose the number and need not match, and outer blanks
        // are trimmed.
        QTest::newRow("dot") << "01. Song" << "Song";
        QTest::newRow("parentheses") << "(03) Song" << "Song";
        QTest::newRow("brackets and dash") << "[03]-Song" << "Song";
        QTest::newRow("mixed brackets") << "(3] Song" << "Song";
        QTest::newRow("underscore") << "  07_Song " << "Song";
        QTest::newRow("dash stays after blank") << "01 - Song" << "- Song";
        // Four digits, digits with nothing after them, and digits followed by a letter are all
        // kept as they are.
        QTest::newRow("four digits") << "2024 Song" << "2024 Song";
        QTest::newRow("digits to the end") << "123" << "123";
        // A number with its separator and nothing else leaves an empty string.
        QTest::newRow("number alone") << "01." << "";
        QTest::newRow("lone bracket") << "(" << "(";
        QTest::newRow("bracket without digits") << "(a) Song" << "(a) Song";
        QTest::newRow("four bracketed digits") << "(1234) Song" << "(1234) Song";
        QTest::newRow("unclosed bracket") << "(12" << "(12";
        QTest::newRow("letter after digits") << "12a Song" << "12a Song";
        QTest::newRow("blank") << "  " << "";
    }

    void stripTrackNumber()
    {
        QFETCH(QString, input);
        QFETCH(QString, output);
        QCOMPARE(q(detail::stripTrackNumber(s(input))), output);
    }

    void titleBase_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("output");

        // Only the first bracketed group of each kind is examined. It is removed when it holds a
        // noise word. Here the first group is "(Remastered)", which is kept, so "(Live)" after it
        // is never looked at.
        QTest::newRow("first group of a kind only") << "Song (Remastered) (Live) 2020" << "Song (Remastered) (Live) 2020";
        QTest::newRow("noisy first group") << "Song (Live) (Remastered) 2020" << "Song (Remastered) 2020";
        QTest::newRow("every bracket kind") << "Song [MV] {HD} (Official Audio)" << "Song";
        // A noise word inside the last word removes that word too: "Alive" contains "live".
        QTest::newRow("keyword inside a last word") << "Stayin Alive" << "Stayin";
        QTest::newRow("plain title") << "Blue Sky" << "Blue Sky";
        // Junk suffix words are removed repeatedly from the end, together with a dangling dash. A
        // dot before the suffix stays.
        QTest::newRow("junk suffix, dot stays") << "Song.mp3" << "Song.";
        QTest::newRow("noisy word and dangling dash") << "Song - Live" << "Song";
        QTest::newRow("repeated junk") << "Song 320k flac" << "Song";
        QTest::newRow("Chinese junk") << "晴空 高音质" << "晴空";
        QTest::newRow("track number and group") << "01. Song (Official Video)" << "Song";
        // A name that is only junk becomes empty.
        QTest::newRow("junk only") << "mp3" << "";
    }

    void titleBase()
    {
        QFETCH(QString, input);
        QFETCH(QString, output);
        QCOMPARE(q(detail::titleBase(s(input))), output);
    }

    void placeholder_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("placeholder");

        // A name is a placeholder when it is blank, a track word with a number (optionally after a
        // track number, and with words such as "unknown", "untitled" or "artist" after it), "New
        // Project", or one of the Chinese placeholder words.
        QTest::newRow("empty") << "  " << true;
        QTest::newRow("track number") << "Track 01" << true;
        QTest::newRow("numbered track") << "01. Track 3 unknown artist" << true;
        QTest::newRow("untitled") << "track 12  untitled" << true;
        // A real title after the number, a missing number, text before "track", or a word that is
        // only a prefix of "project" makes the name real.
        QTest::newRow("track with title") << "Track 01 Remix" << false;
        QTest::newRow("track without number") << "Track" << false;
        QTest::newRow("track too far in") << "12345track 1" << false;
        QTest::newRow("word before track") << "My track 1" << false;
        QTest::newRow("new project") << "New Project" << true;
        QTest::newRow("new project, short") << "new proj" << false;
        QTest::newRow("unknown") << "未知" << true;
        QTest::newRow("new") << "新建项目" << true;
        QTest::newRow("song") << "晴空" << false;
    }

    void placeholder()
    {
        QFETCH(QString, name);
        QFETCH(bool, placeholder);
        QCOMPARE(detail::isPlaceholder(s(name)), placeholder);
    }

    void strictKey_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("key");

        // Strict keys keep ASCII letters and digits in lower case and drop punctuation, blanks and
        // control bytes. Bytes of 0x80 and above are copied unchanged, even when they do not form
        // a complete character.
        QTest::newRow("punctuation and case") << QByteArray("Blue-Sky! 2") << QByteArray("bluesky2");
        QTest::newRow("control characters") << QByteArray("a\tb\x01") << QByteArray("ab");
        QTest::newRow("Chinese kept") << QByteArray("歌手 A") << QByteArray("歌手a");
        QTest::newRow("cut sequence kept") << QByteArray("x\xE6\x99") << QByteArray("x\xE6\x99");
        QTest::newRow("stray continuation byte") << QByteArray("\x80x") << QByteArray("\x80x");
    }

    void strictKey()
    {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, key);
        QCOMPARE(QByteArray::fromStdString(detail::strictKey(input.toStdString())), key);
    }

    void normalizeFullWidth()
    {
        QCOMPARE(q(detail::normalizeFullWidth("（Live）歌手 — 晴空")), QStringLiteral("(Live)歌手 - 晴空"));
        // Each full-width or CJK punctuation mark maps to its single ASCII counterpart, the
        // ideographic space included.
        QCOMPARE(q(detail::normalizeFullWidth("［】【］－–｜、，：？！．\u3000／")), QStringLiteral("[][]--|,,:?!. /"));
    }

    void artistSimilarity_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<double>("similarity");

        // Dice coefficient over code-point bigrams: "abcd" and "abce" have three bigrams each and
        // share ab and bc, which gives 2·2/6 ≈ 0.667.
        QTest::newRow("bigrams") << "abcd" << "abce" << 2.0 * 2 / 6;
        // When one key contains the other and the shorter one has at least two code points, the
        // result is a fixed 0.85. A single code point gives 0 unless the keys are equal.
        QTest::newRow("contained") << "ab" << "abc" << 0.85;
        QTest::newRow("single code point") << "a" << "ab" << 0.0;
        QTest::newRow("one-byte key not contained") << "ab" << "b" << 0.0;
        QTest::newRow("equal") << "a" << "a" << 1.0;
        QTest::newRow("empty") << "" << "ab" << 0.0;
        QTest::newRow("Chinese contained") << "歌手" << "歌手们" << 0.85;
        // 晴空万里 and 晴空千里 share only their first bigram out of three each, which gives 2·1/6.
        QTest::newRow("Chinese bigrams") << "晴空万里" << "晴空千里" << 2.0 * 1 / 6;
        // Each bigram is matched at most once. abab has ab, ba, ab and baba has ba, ab, ba, so
        // only one ab and one ba pair up, which gives 2·2/6.
        QTest::newRow("bigram used once") << "abab" << "baba" << 2.0 * 2 / 6;
    }

    void artistSimilarity()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(double, similarity);
        QCOMPARE(detail::artistSimilarity(s(a), s(b)), similarity);
        // The similarity must not depend on argument order.
        QCOMPARE(detail::artistSimilarity(s(b), s(a)), similarity);
    }
};

// The query code needs no widgets, so a GUI-less application is enough.
QTEST_GUILESS_MAIN(TestLyricQuery)
#include "tst_lyric_query.moc"
