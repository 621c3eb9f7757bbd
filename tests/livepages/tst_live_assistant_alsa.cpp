// The retouch page end to end with its default chain: a tone captured from an
// ALSA `file` input, processed, and played into an ALSA `file` output.
#include "livepages/live_assistant_page.h"

#include "core/user_settings.h"

#include "support/alsa_fixture.h"
#include "support/deadline.h"
#include "support/signal_measure.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>

using namespace quillora;
using desktop::LiveAssistantPage;
using desktop::UserSettings;

namespace {

constexpr double kRate = 48000.0;
constexpr std::size_t kLeadFrames = 24000;  // 0.5 s of silence before the tone
constexpr std::size_t kToneFrames = 8 * 48000;

// The first frame whose left sample reaches `level`; the size when none does.
std::size_t onset(const std::vector<float>& stereo, float level)
{
    for (std::size_t i = 0; 2 * i < stereo.size(); ++i)
        if (std::fabs(stereo[2 * i]) >= level)
            return i;
    return stereo.size() / 2;
}

}  // namespace

class TestLiveAssistantAlsa : public QObject {
    Q_OBJECT

    test::AlsaFixture m_alsa;
    QString m_outputs[2];
    std::size_t m_inputOnset = 0;

private slots:
    void initTestCase()
    {
        std::vector<float> voice(2 * kLeadFrames, 0.0f);
        const std::vector<float> tone = test::sineWave(430.0, kRate, kToneFrames, 2, 0.5f);
        voice.insert(voice.end(), tone.begin(), tone.end());
        m_inputOnset = onset(voice, 0.1f);
        QVERIFY(m_alsa.isValid());
        m_alsa.addInput(QStringLiteral("quillora_tone_in0"), QStringLiteral("Tone 0"), voice);
        m_alsa.addInput(QStringLiteral("quillora_tone_in1"), QStringLiteral("Tone 1"), voice);
        m_outputs[0] = m_alsa.addOutput(QStringLiteral("quillora_tone_out0"), QStringLiteral("Out 0"));
        m_outputs[1] = m_alsa.addOutput(QStringLiteral("quillora_tone_out1"), QStringLiteral("Out 1"));
        QVERIFY(m_alsa.install());
    }

    void toneIsCorrectedOrPassedThrough_data()
    {
        QTest::addColumn<int>("device");
        QTest::addColumn<bool>("master");
        QTest::addColumn<double>("expectedHz");
        QTest::newRow("correction on, C major") << 0 << true << 440.0;
        QTest::newRow("master off") << 1 << false << 430.0;
    }

    void toneIsCorrectedOrPassedThrough()
    {
        QFETCH(int, device);
        QFETCH(bool, master);
        QFETCH(double, expectedHz);

        QTemporaryDir dir;
        UserSettings settings(dir.filePath(QStringLiteral("settings.json")));
        settings.data.masterOn = master;
        settings.data.chat = {0, 0, 0, 100, 0, 0};  // effects neutral: only the pitch acts
        settings.data.chatPitch.enabled = true;
        settings.data.chatPitch.scale = 1;  // major
        settings.data.chatPitch.tonic = 0;  // C
        settings.data.chatPitch.strength = 100;

        LiveAssistantPage page(settings, {});
        page.setDeviceSelection(QStringLiteral("quillora_tone_in%1").arg(device), QStringLiteral("Tone"),
                                QStringLiteral("quillora_tone_out%1").arg(device), QStringLiteral("Out"));
        page.setPushToTalk(false);
        page.setSinging(false);
        page.activateAudio();
        QVERIFY(page.busy());

        const std::size_t wanted = kLeadFrames + 4 * 48000;
        // The file devices are not paced: stop as soon as enough has been played.
        const qint64 wantedBytes = qint64(wanted * 2 * sizeof(float));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(m_outputs[device]).size() >= wantedBytes || !page.busy(), 30000);
        page.stopActivities();
        QTRY_VERIFY_WITH_TIMEOUT(!page.busy(), quillora::test::kDeadlineMs);

        const std::vector<float> out = test::AlsaFixture::readSamples(m_outputs[device]);
        const std::size_t start = onset(out, 0.1f);
        QVERIFY2(start < out.size() / 2, "no tone reached the output");
        // The same detector on both sides: the difference is the chain's delay.
        const long delay = long(start) - long(m_inputOnset);
        qInfo("input-to-output delay: %ld frames (%.1f ms at 48 kHz)", delay, delay * 1000.0 / kRate);
        QVERIFY(delay >= 0 && delay < 48000 / 2);

        // Two seconds of the steady part, one second after the onset.
        const std::size_t from = start + 48000;
        QVERIFY(out.size() / 2 >= from + 2 * 48000);
        const double hz = test::toneFrequency(out.data() + 2 * from, 2 * 48000, kRate, 2);
        qInfo("output tone: %.2f Hz", hz);
        QVERIFY2(std::fabs(hz - expectedHz) <= 3.0, qPrintable(QString::number(hz)));
        if (!master)
            QCOMPARE(delay, 0L);
    }
};

QTEST_MAIN(TestLiveAssistantAlsa)
#include "tst_live_assistant_alsa.moc"
