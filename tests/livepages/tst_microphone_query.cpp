/*
 * Tests queryMicrophonePrograms, which walks the audio sessions of one capture endpoint and turns
 * them into display lines. A scripted FakeSessionSource supplies the open result, per-index
 * session codes and process images, and moves a fake clock on at every session() call. run()
 * passes that clock to the query, so time budgets are tested without waiting. The cases cover line
 * wording, folding of duplicates, name cleanup, the count and time limits that mark a result
 * partial, per-session and setup failures, and the ALSA source reading a fixture /proc tree.
 */
#include "audio/audio_sessions.h"
#include "livepages/microphone_diagnostics.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <map>

using namespace quillora;
using audio::AudioSession;
using audio::ProcessImage;
using audio::SessionListFailure;
using audio::SessionState;
using desktop::MicrophoneClues;
using desktop::queryMicrophonePrograms;

namespace {

// A scripted session list; every session() call moves the clock on by `msPerSession`.
class FakeSessionSource : public audio::AudioSessionSource {
public:
    struct Entry {
        std::int32_t code = 0;
        AudioSession session;
    };

    // Fails with openFailure when its stage text has a first character. Otherwise count is
    // sessionCount if set, else the number of scripted entries, so a test can ask for more
    // sessions than it scripts.
    bool open(const std::wstring&, std::uint32_t& count, SessionListFailure& failure) override
    {
        if (openFailure.stage[0]) {
            failure = openFailure;
            return false;
        }
        count = sessionCount ? sessionCount : std::uint32_t(entries.size());
        return true;
    }

    // Each call counts towards examined and advances now before returning, so the query's clock
    // reads the time after the latest session.
    std::int32_t session(std::uint32_t index, AudioSession& session) override
    {
        ++examined;
        now += msPerSession;
        // Indexes past the script yield a successful active session with pid 1000 + index; index
        // 130 gives pid 1130, so large counts need no entries.
        if (index >= entries.size()) {
            session = {SessionState::Active, 1000 + index, false};
            return 0;
        }
        session = entries[index].session;
        return entries[index].code;
    }

    // Unlisted pids resolve to Found with the name "prog" plus the pid.
    ProcessImage processImage(std::uint32_t pid, std::string& image) override
    {
        const auto it = images.find(pid);
        if (it == images.end()) {
            image = "prog" + std::to_string(pid);
            return ProcessImage::Found;
        }
        image = it->second.second;
        return it->second.first;
    }

    std::vector<Entry> entries;
    std::map<std::uint32_t, std::pair<ProcessImage, std::string>> images;
    SessionListFailure openFailure;
    std::uint32_t sessionCount = 0;
    // Milliseconds added to now per session() call; zero keeps the clock still.
    std::int64_t msPerSession = 0;
    std::int64_t now = 0;
    int examined = 0;
};

MicrophoneClues run(FakeSessionSource& source)
{
    // The clock lambda reads source.now by reference, so it sees every advance made by session().
    return queryMicrophonePrograms(source, QStringLiteral("hw:CARD=Mic,DEV=0"), [&source] { return source.now; });
}

AudioSession active(std::uint32_t pid)
{
    return {SessionState::Active, pid, false};
}

AudioSession inactive(std::uint32_t pid)
{
    return {SessionState::Inactive, pid, false};
}

std::uint32_t ownPid()
{
    return static_cast<std::uint32_t>(QCoreApplication::applicationPid());
}

bool writeFile(const QString& path, const QByteArray& content)
{
    // Creates the parent folders first, since the fixture tree is several levels deep.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    // True only when the file opened and every byte was written.
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

}  // namespace

class TestMicrophoneQuery : public QObject {
    Q_OBJECT

private slots:
    void linesNameProgramAndState()
    {
        FakeSessionSource source;
        // Eight sessions give seven lines. The expired pid 9 is left out, while pid 0, this
        // process and the flagged pid 31 each get their own wording.
        source.entries = {{0, active(4242)},         {0, inactive(77)},
                          {0, {SessionState::Expired, 9, false}},
                          {0, active(ownPid())},     {0, active(0)},
                          {0, {SessionState::Active, 31, true}},
                          {0, active(404)},          {0, active(405)}};
        source.images[4242] = {ProcessImage::Found, "/usr/bin/arecord"};
        // A backslash path is cut to its last component just like a slash path.
        source.images[77] = {ProcessImage::Found, "C:\\Program Files\\Rec\\rec.exe"};
        source.images[ownPid()] = {ProcessImage::Found, "/opt/quillora/quillora"};
        source.images[31] = {ProcessImage::Found, "pipewire"};
        // NotOpened and NotRead map to two different texts for an unreadable name.
        source.images[404] = {ProcessImage::NotOpened, ""};
        source.images[405] = {ProcessImage::NotRead, ""};

        const MicrophoneClues clues = run(source);
        QVERIFY(!clues.failed);
        QVERIFY(!clues.partial);
        QCOMPARE(clues.stage, QStringLiteral("sessions"));
        QCOMPARE(clues.hresult, 0);
        const QString self = QString::number(ownPid());
        QCOMPARE(clues.programs,
                 QStringList({QStringLiteral("arecord（PID 4242） · 会话正在运行"),
                              QStringLiteral("rec.exe（PID 77） · 会话已停止，不代表当前占用"),
                              QStringLiteral("quillora（PID %1） · 会话正在运行 · Quillora自身").arg(self),
                              QStringLiteral("系统或未提供进程（PID 0） · 会话正在运行"),
                              QStringLiteral("pipewire（PID 31） · 会话正在运行 · 跨进程会话，仅显示初始进程"),
                              QStringLiteral("程序名称不可读取（可能已退出或权限受限）（PID 404） · 会话正在运行"),
                              QStringLiteral("程序名称不可读取（PID 405） · 会话正在运行")}));
    }

    void duplicatesFoldIntoOneLine()
    {
        FakeSessionSource source;
        // Lines fold by pid and state: two active and two inactive entries for pid 5 give one
        // running line, then one stopped line.
        source.entries = {{0, active(5)}, {0, active(5)}, {0, inactive(5)}, {0, inactive(5)}};
        const MicrophoneClues clues = run(source);
        QCOMPARE(clues.programs.size(), 2);
        QVERIFY(clues.programs.at(0).endsWith(QStringLiteral("会话正在运行")));
        QVERIFY(clues.programs.at(1).endsWith(QStringLiteral("会话已停止，不代表当前占用")));
    }

    void namesBecomeOneLine()
    {
        FakeSessionSource source;
        source.entries = {{0, active(1)}, {0, active(2)}, {0, active(3)}};
        // A line break, U+200B and a tab each become one space, so the name stays on one line.
        source.images[1] = {ProcessImage::Found, "/bin/a\nb\xE2\x80\x8B" "c\td"};  // line break, U+200B, tab
        source.images[2] = {ProcessImage::Found, "/bin/" + std::string(300, 'x')};
        source.images[3] = {ProcessImage::Found, "/bin/\xF0\x9F\x8E\xA4mic"};  // a surrogate pair stays
        const MicrophoneClues clues = run(source);
        QCOMPARE(clues.programs.at(0), QStringLiteral("a b c d（PID 1） · 会话正在运行"));
        // A 300-character name is cut to 240 characters.
        QCOMPARE(clues.programs.at(1), QString(240, QLatin1Char('x')) + QStringLiteral("（PID 2） · 会话正在运行"));
        // The four-byte character survives cleanup whole, as one surrogate pair.
        QCOMPARE(clues.programs.at(2), QStringLiteral("\U0001F3A4mic（PID 3） · 会话正在运行"));
    }

    void limitsMakeThePictureIncomplete_data()
    {
        QTest::addColumn<int>("sessions");
        QTest::addColumn<int>("msPerSession");
        QTest::addColumn<int>("examined");
        QTest::addColumn<bool>("partial");

        // 128 sessions are all read. With 200, the query stops at 128 and marks the result
        // partial.
        QTest::newRow("128 sessions") << 128 << 0 << 128 << false;
        QTest::newRow("200 sessions") << 200 << 0 << 128 << true;
        // The budget is looked at before each session: 0, 1000, 2000, 3000 pass.
        QTest::newRow("slow source") << 10 << 1000 << 4 << true;
        // Three calls 1500 ms apart are checked at 0, 1500 and 3000, all passing, so every session
        // is read and nothing is partial.
        QTest::newRow("just within budget") << 3 << 1500 << 3 << false;
    }

    void limitsMakeThePictureIncomplete()
    {
        QFETCH(int, sessions);
        QFETCH(int, msPerSession);
        QFETCH(int, examined);
        QFETCH(bool, partial);
        FakeSessionSource source;
        // With no entries, every session comes from the index fallback, so examined counts exactly
        // the sessions the query asked for.
        source.sessionCount = std::uint32_t(sessions);
        source.msPerSession = msPerSession;
        const MicrophoneClues clues = run(source);
        QCOMPARE(source.examined, examined);
        // One line per examined session, since each fallback pid is distinct.
        QCOMPARE(clues.programs.size(), examined);
        QCOMPARE(clues.partial, partial);
        QVERIFY(!clues.failed);
        QCOMPARE(clues.stage, QStringLiteral("sessions"));
    }

    void sessionFailuresKeepTheRest()
    {
        FakeSessionSource source;
        // The failing codes at indexes 0 and 2 are skipped, and the two good sessions still give
        // lines.
        source.entries = {{int(0x88890004u), {}}, {0, active(8)}, {int(0x80070005u), {}}, {0, inactive(9)}};
        const MicrophoneClues clues = run(source);
        QVERIFY(clues.partial);
        QVERIFY(!clues.failed);
        QCOMPARE(clues.hresult, int(0x80070005u));  // the last failure
        QCOMPARE(clues.programs.size(), 2);
    }

    void setupFailuresEndTheQuery_data()
    {
        QTest::addColumn<QString>("stage");
        QTest::addColumn<int>("hresult");
        QTest::newRow("endpoint") << "endpoint" << int(0x80070490u);
        QTest::newRow("not capture") << "not_capture" << int(0x80070057u);
        QTest::newRow("session manager") << "session_manager" << int(0x80004001u);
    }

    void setupFailuresEndTheQuery()
    {
        QFETCH(QString, stage);
        QFETCH(int, hresult);
        FakeSessionSource source;
        const QByteArray stageBytes = stage.toLatin1();
        // The stage text comes from stageBytes, which stays alive until the test ends, past the
        // query.
        source.openFailure = {stageBytes.constData(), hresult};
        source.entries = {{0, active(1)}};
        const MicrophoneClues clues = run(source);
        QVERIFY(clues.failed);
        QVERIFY(!clues.partial);
        QCOMPARE(clues.stage, stage);
        QCOMPARE(clues.hresult, hresult);
        QVERIFY(clues.programs.isEmpty());
        // A setup failure ends the query before any session() call.
        QCOMPARE(source.examined, 0);
    }

    void emptyEndpointIsRefused()
    {
        FakeSessionSource source;
        // An empty endpoint is refused at stage "endpoint" even though the source itself would
        // open.
        const MicrophoneClues clues = queryMicrophonePrograms(source, QString(), [] { return std::int64_t(0); });
        QVERIFY(clues.failed);
        QCOMPARE(clues.stage, QStringLiteral("endpoint"));
        QCOMPARE(clues.hresult, int(0x80070057u));
        // The one-argument overload refuses an empty endpoint at the same stage.
        QCOMPARE(queryMicrophonePrograms(QString()).stage, QStringLiteral("endpoint"));
    }

    // The ALSA source over a fixture /proc tree, through the query.
    void alsaSourceListsOwnCapture()
    {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QString self = QString::number(ownPid());
        // Card 2 carries the id USB, matching CARD=USB in the endpoint. Capture device 0's first
        // substream is running and owned by this process; the second is closed.
        QVERIFY(writeFile(root.filePath(QStringLiteral("asound/card2/id")), "USB\n"));
        QVERIFY(writeFile(root.filePath(QStringLiteral("asound/card2/pcm0c/sub0/status")),
                          "state: RUNNING\nowner_pid   : " + self.toLatin1() + "\n"));
        QVERIFY(writeFile(root.filePath(QStringLiteral("asound/card2/pcm0c/sub1/status")), "closed\n"));
        // The comm file supplies the program name shown in the line.
        QVERIFY(writeFile(root.filePath(self + QStringLiteral("/comm")), "quillora\n"));

        const auto inputs = [] {
            return std::vector<audio::OutputDevice>{{L"hw:CARD=USB,DEV=0", L"USB"}, {L"default", L"Default"}};
        };
        // The source reads the fixture root in place of /proc and gets the input devices from the
        // callback.
        audio::AlsaSessionSource alsa(root.path().toStdString(), inputs, {});
        // A clock fixed at 0 never uses up the time budget.
        const auto clock = [] { return std::int64_t(0); };

        const MicrophoneClues clues = queryMicrophonePrograms(alsa, QStringLiteral("hw:CARD=USB,DEV=0"), clock);
        QVERIFY(!clues.failed);
        QCOMPARE(clues.programs,
                 QStringList{QStringLiteral("quillora（PID %1） · 会话正在运行 · Quillora自身").arg(self)});

        // The default endpoint has no CARD= part, and the query fails at session_manager with this
        // code.
        const MicrophoneClues fallback = queryMicrophonePrograms(alsa, QStringLiteral("default"), clock);
        QVERIFY(fallback.failed);
        QCOMPARE(fallback.stage, QStringLiteral("session_manager"));
        QCOMPARE(fallback.hresult, int(0x80004001u));
    }
};

QTEST_GUILESS_MAIN(TestMicrophoneQuery)
#include "tst_microphone_query.moc"
