/*
 * Checks AlsaSessionSource against a fake process and sound-card tree built in a temporary
 * directory. initTestCase writes card id files, per-substream status files and process entries,
 * and source() points a fresh source at that root with fixed capture and output device lists.
 * open() resolves a device id to a card and capture device, then counts its substreams or reports
 * a failure stage and code. session() turns each status file into a state and owner process, and
 * processImage() names a process from its exe link or its comm file. Every test builds its own
 * source but shares the one tree, so initTestCase must run first.
 */
#include "audio/audio_sessions.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using quillora::audio::AlsaSessionSource;
using quillora::audio::AudioSession;
using quillora::audio::OutputDevice;
using quillora::audio::ProcessImage;
using quillora::audio::SessionListFailure;
using quillora::audio::SessionState;

namespace {

// Creates the parent folders first; returns true only when the file opens and the whole content is
// written.
bool writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Gives every id the same placeholder name, in the shape the source's device callbacks return.
std::vector<OutputDevice> devices(std::initializer_list<const wchar_t*> ids)
{
    std::vector<OutputDevice> list;
    for (const wchar_t* id : ids)
        list.push_back({id, L"name"});
    return list;
}

}  // namespace

class TestAudioSessions : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_root;

    // The capture list holds ids whose cards exist, one card with no folder (Gone) and one device
    // number with no capture folder (3). The output list lets an output-only card be told apart
    // from one that is not listed at all.
    AlsaSessionSource source() const
    {
        return AlsaSessionSource(m_root.path().toStdString(),
                                 [] {
                                     return devices({L"hw:CARD=Mic,DEV=0", L"default", L"plughw:1,2",
                                                     L"sysdefault:CARD=Mic", L"hw:CARD=Gone,DEV=0",
                                                     L"dsnoop:CARD=Mic,DEV=3"});
                                 },
                                 [] { return devices({L"hw:CARD=Out,DEV=0", L"default"}); });
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        // card1 has id Mic, so hw:CARD=Mic and the positional plughw:1,2 both reach it; card0
        // holds the output-only card Out.
        const QString card = m_root.filePath(QStringLiteral("asound/card1"));
        QVERIFY(writeFile(card + QStringLiteral("/id"), "Mic\n"));
        QVERIFY(writeFile(card + QStringLiteral("/pcm0c/sub0/status"),
                          "state: RUNNING\nowner_pid   : 4242\ntrigger_time: 1.0\n"));
        QVERIFY(writeFile(card + QStringLiteral("/pcm0c/sub1/status"), "closed\n"));
        QVERIFY(writeFile(card + QStringLiteral("/pcm0c/sub2/status"), "state: PREPARED\nowner_pid   : 77\n"));
        // sub10 sorts after sub4 only when substreams are ordered numerically, which the session
        // order check relies on.
        QVERIFY(writeFile(card + QStringLiteral("/pcm0c/sub10/status"), "no setup\n"));
        QVERIFY(writeFile(card + QStringLiteral("/pcm0c/sub3/status"), "garbage\n"));
        QVERIFY(QDir().mkpath(card + QStringLiteral("/pcm0c/sub4")));  // no status file
        QVERIFY(writeFile(card + QStringLiteral("/pcm2c/sub0/status"), "state: XRUN\nowner_pid   : 5\n"));
        QVERIFY(writeFile(m_root.filePath(QStringLiteral("asound/card0/id")), "Out\n"));

        // 4242 has an exe link and no comm, 77 has only comm, and 5 has neither, so each branch of
        // the image lookup is reached.
        QVERIFY(QDir().mkpath(m_root.filePath(QStringLiteral("4242"))));
        QVERIFY(QFile::link(QStringLiteral("/usr/bin/arecord"), m_root.filePath(QStringLiteral("4242/exe"))));
        QVERIFY(writeFile(m_root.filePath(QStringLiteral("77/comm")), "pw-record\n"));
        QVERIFY(QDir().mkpath(m_root.filePath(QStringLiteral("5"))));
    }

    void openFindsTheSessionList_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("stage");
        QTest::addColumn<int>("hresult");
        QTest::addColumn<int>("count");

        QTest::newRow("card id and device") << "hw:CARD=Mic,DEV=0" << true << "" << 0 << 6;
        QTest::newRow("card without device is device 0") << "sysdefault:CARD=Mic" << true << "" << 0 << 6;
        // plughw:1,2 is card 1, device 2, whose capture folder pcm2c holds the single XRUN
        // substream.
        QTest::newRow("positional card and device") << "plughw:1,2" << true << "" << 0 << 1;
        QTest::newRow("not listed") << "hw:CARD=Other,DEV=0" << false << "endpoint" << int(0x80070490u) << 0;
        QTest::newRow("output only") << "hw:CARD=Out,DEV=0" << false << "not_capture" << int(0x80070057u) << 0;
        // default names no card, so it fails at the session manager stage with a code of its own,
        // not the one for a card that is gone.
        QTest::newRow("no card") << "default" << false << "session_manager" << int(0x80004001u) << 0;
        QTest::newRow("card gone") << "hw:CARD=Gone,DEV=0" << false << "session_manager" << int(0x80070490u) << 0;
        QTest::newRow("device without capture") << "dsnoop:CARD=Mic,DEV=3" << false << "sessions" << int(0x80070002u)
                                                << 0;
    }

    void openFindsTheSessionList()
    {
        QFETCH(QString, id);
        QFETCH(bool, ok);
        QFETCH(QString, stage);
        QFETCH(int, hresult);
        QFETCH(int, count);
        AlsaSessionSource alsa = source();
        // Starts at 99 so the comparison proves open writes the count, including 0 on failure.
        std::uint32_t found = 99;
        SessionListFailure failure;
        QCOMPARE(alsa.open(id.toStdWString(), found, failure), ok);
        QCOMPARE(int(found), count);
        if (!ok) {
            QCOMPARE(QString::fromLatin1(failure.stage), stage);
            QCOMPARE(failure.hresult, hresult);
        }
    }

    void sessionsFollowTheStatusFiles()
    {
        AlsaSessionSource alsa = source();
        std::uint32_t count = 0;
        SessionListFailure failure;
        QVERIFY(alsa.open(L"hw:CARD=Mic,DEV=0", count, failure));
        QCOMPARE(count, 6u);

        struct Expected {
            std::int32_t code;
            SessionState state;
            std::uint32_t pid;
        };
        // Substreams in numeric order: 0, 1, 2, 3, 4, 10.
        const Expected expected[] = {
            {0, SessionState::Active, 4242},   {0, SessionState::Expired, 0}, {0, SessionState::Inactive, 77},
            {int(0x80070005u), SessionState::Inactive, 0},  // unreadable content: EIO
            {int(0x80070002u), SessionState::Inactive, 0},  // no status file: ENOENT
            {0, SessionState::Inactive, 0},                 // open, not configured
        };
        for (std::uint32_t i = 0; i < count; ++i) {
            AudioSession session;
            const std::int32_t code = alsa.session(i, session);
            // Only whether a read fails is compared, not which code it returns.
            QCOMPARE(code != 0, expected[i].code != 0);
            if (code != 0)
                continue;
            QCOMPARE(int(session.state), int(expected[i].state));
            QCOMPARE(session.processId, expected[i].pid);
            QVERIFY(!session.crossProcess);
        }
    }

    void processImagesComeFromExeThenComm()
    {
        AlsaSessionSource alsa = source();
        std::string image;
        // The exe link target is returned as it stands, while the comm file's trailing newline is
        // dropped.
        QCOMPARE(alsa.processImage(4242, image), ProcessImage::Found);
        QCOMPARE(image, std::string("/usr/bin/arecord"));
        QCOMPARE(alsa.processImage(77, image), ProcessImage::Found);
        QCOMPARE(image, std::string("pw-record"));
        // An existing process folder with neither entry gives NotRead; a folder that does not
        // exist gives NotOpened.
        QCOMPARE(alsa.processImage(5, image), ProcessImage::NotRead);
        QCOMPARE(alsa.processImage(123456, image), ProcessImage::NotOpened);
    }
};

QTEST_GUILESS_MAIN(TestAudioSessions)
#include "tst_audio_sessions.moc"
