/*
 * Table-driven checks of the recording review sidecar. Each row of sidecarRules may create a WAV
 * and a `<wav>.review.json`, asks recordingNeedsReview, runs a comma-separated list of accept,
 * dismiss and undismiss calls, and then compares the sidecar bytes and the review state
 * afterwards. reviewReadsTheObject reads a sidecar through recordingReview and counts its keys,
 * covering the 65536-byte read limit, non-object JSON and an empty file. The rows show three
 * things: without a sidecar only names with the review prefix need review, a valid schema-1
 * sidecar decides the answer for any name, and a refused action leaves the file byte for byte as
 * it was.
 */
#include "training/training_recorder.h"

#include "support/fixture_files.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

using namespace quillora::desktop;
using quillora::test::paddedJson;
using quillora::test::readFile;
using quillora::test::writeFile;

namespace {

// Marker for the after column meaning the sidecar must still hold exactly its input bytes.
const QByteArray kUnchanged("=");
// Empty after value meaning the sidecar file must not exist once the actions have run.
const QByteArray kAbsent;

// Sidecars written by a successful action are compared byte for byte, so these literals fix the
// written form: compact, with keys sorted. For example, the input order zeta, dismissed, accepted,
// schema is saved as accepted, dismissed, schema, zeta.
QByteArray compact(const char* json)
{
    return QByteArray(json);
}

}  // namespace

class TestRecordingReview : public QObject {
    Q_OBJECT

private slots:
    void sidecarRules_data()
    {
        QTest::addColumn<QString>("wavName");
        QTest::addColumn<bool>("wavExists");
        QTest::addColumn<QByteArray>("sidecar");  // empty: none
        QTest::addColumn<bool>("needsBefore");
        QTest::addColumn<QString>("actions");     // comma-separated: accept, dismiss, undismiss
        QTest::addColumn<bool>("actionResult");   // of the last action
        QTest::addColumn<QByteArray>("after");    // "=" unchanged, empty absent
        QTest::addColumn<bool>("needsAfter");

        // File name with the review prefix. Rows with this name and no sidecar need review; the
        // plain name 0b7c.wav does not.
        const QString review = QStringLiteral("待确认-0b7c.wav");
        // A schema-1 sidecar that is not yet accepted. It is the starting state for the accept,
        // dismiss and undismiss rows.
        const QByteArray open = compact(R"({"accepted":false,"recording_id":"0b7c","schema":1})");

        QTest::newRow("plain take without sidecar")
            << "0b7c.wav" << true << QByteArray() << false << "accept" << false << kAbsent << false;
        QTest::newRow("review take without sidecar: accept")
            << review << true << QByteArray() << true << "accept" << false << kAbsent << true;
        QTest::newRow("review take without sidecar: dismiss")
            << review << true << QByteArray() << true << "dismiss" << false << kAbsent << true;
        // The read limit includes 65536 bytes. A padded 65536-byte sidecar with accepted true is
        // parsed, so the take needs no review. At 65537 bytes the content counts as empty, the
        // take needs review again, and accept fails without touching the file.
        QTest::newRow("65536 bytes are read")
            << review << true << paddedJson({{"schema", 1}, {"accepted", true}}, 65536) << false << "" << false
            << kUnchanged << false;
        QTest::newRow("65537 bytes read as empty")
            << review << true << paddedJson({{"schema", 1}, {"accepted", true}}, 65537) << true << "accept" << false
            << kUnchanged << true;
        QTest::newRow("plain take with an open sidecar")
            << "0b7c.wav" << true << open << true << "" << false << kUnchanged << true;
        QTest::newRow("plain take with an accepted sidecar")
            << "0b7c.wav" << true << compact(R"({"accepted":true,"schema":1})") << false << "" << false
            << kUnchanged << false;
        // Only schema 1 is honoured. A schema-2 sidecar leaves the take needing review, and both
        // actions fail without rewriting it.
        QTest::newRow("schema 2 refuses accept")
            << review << true << compact(R"({"accepted":false,"schema":2})") << true << "accept" << false
            << kUnchanged << true;
        QTest::newRow("schema 2 refuses dismiss")
            << review << true << compact(R"({"accepted":false,"schema":2})") << true << "dismiss" << false
            << kUnchanged << true;
        // accepted must be a JSON bool. The string "true" leaves the take awaiting review.
        QTest::newRow("accepted as a string counts false")
            << review << true << compact(R"({"accepted":"true","schema":1})") << true << "" << false << kUnchanged
            << true;
        QTest::newRow("not an object")
            << review << true << compact("[1,2]") << true << "dismiss" << false << kUnchanged << true;
        QTest::newRow("not JSON") << review << true << compact("{\"schema\":1,") << true << "accept" << false
                                  << kUnchanged << true;
        // Accept rewrites the whole object and flips only accepted, keeping dismissed and the
        // unknown key. needsAfter is false although dismissed stays true, so accepted outranks
        // dismissed.
        QTest::newRow("accept keeps dismissed and unknown keys")
            << review << true << compact(R"({"zeta":[1],"dismissed":true,"accepted":false,"schema":1})") << true
            << "accept" << true << compact(R"({"accepted":true,"dismissed":true,"schema":1,"zeta":[1]})") << false;
        // Accept fails when the WAV is missing. The dismiss row further down shows that dismiss
        // does not need the WAV.
        QTest::newRow("accept with the WAV gone")
            << review << false << open << true << "accept" << false << kUnchanged << true;
        // After a successful accept, dismiss returns false. The sidecar keeps the form accept
        // wrote.
        QTest::newRow("dismiss after accept fails")
            << review << true << open << true << "accept,dismiss" << false
            << compact(R"({"accepted":true,"recording_id":"0b7c","schema":1})") << false;
        // Dismiss adds dismissed:true but leaves accepted false, so recordingNeedsReview still
        // answers true.
        QTest::newRow("dismiss keeps the take awaiting review")
            << review << true << open << true << "dismiss" << true
            << compact(R"({"accepted":false,"dismissed":true,"recording_id":"0b7c","schema":1})") << true;
        QTest::newRow("dismiss needs no WAV")
            << review << false << open << true << "dismiss" << true
            << compact(R"({"accepted":false,"dismissed":true,"recording_id":"0b7c","schema":1})") << true;
        // Undismiss writes dismissed:false instead of removing the key.
        QTest::newRow("undismiss keeps the key")
            << review << true << open << true << "dismiss,undismiss" << true
            << compact(R"({"accepted":false,"dismissed":false,"recording_id":"0b7c","schema":1})") << true;
    }

    void sidecarRules()
    {
        QFETCH(QString, wavName);
        QFETCH(bool, wavExists);
        QFETCH(QByteArray, sidecar);
        QFETCH(bool, needsBefore);
        QFETCH(QString, actions);
        QFETCH(bool, actionResult);
        QFETCH(QByteArray, after);
        QFETCH(bool, needsAfter);

        QTemporaryDir dir;
        const QString wav = dir.filePath(wavName);
        // The sidecar sits next to the WAV under the same full name plus .review.json.
        const QString sidecarPath = wav + ".review.json";
        // The WAV only has to exist, so a four-byte placeholder is enough.
        if (wavExists)
            QVERIFY(writeFile(wav, "RIFF"));
        if (!sidecar.isEmpty())
            QVERIFY(writeFile(sidecarPath, sidecar));

        QCOMPARE(recordingNeedsReview(wav), needsBefore);
        bool result = false;
        // An empty actions string splits into no items, so result stays false, which the rows
        // without actions expect. Any name other than accept or dismiss runs an undismiss.
        for (const QString& action : actions.split(',', Qt::SkipEmptyParts)) {
            if (action == "accept")
                result = acceptRecordingReview(wav);
            else if (action == "dismiss")
                result = dismissRecordingReview(wav, true);
            else
                result = dismissRecordingReview(wav, false);
        }
        QCOMPARE(result, actionResult);

        // Three outcomes are checked: the input bytes are unchanged, the file is absent, or the
        // file holds exactly the expected new bytes.
        if (after == kUnchanged)
            QCOMPARE(readFile(sidecarPath), sidecar);
        else if (after.isEmpty())
            QVERIFY(!QFile::exists(sidecarPath));
        else
            QCOMPARE(readFile(sidecarPath), after);
        QCOMPARE(recordingNeedsReview(wav), needsAfter);
        // Nothing but the two files: saves leave no temporary behind.
        QVERIFY(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size() <= 2);
    }

    void reviewReadsTheObject_data()
    {
        QTest::addColumn<QByteArray>("sidecar");
        QTest::addColumn<int>("keys");
        QTest::newRow("object") << QByteArray(R"({"schema":1,"seconds":3.25})") << 2;
        // 65536 padded bytes still yield the single schema key, and one byte more yields an empty
        // object. An array or an empty file also yields no keys.
        QTest::newRow("exactly the cap") << paddedJson({{"schema", 1}}, 65536) << 1;
        QTest::newRow("over the cap") << paddedJson({{"schema", 1}}, 65537) << 0;
        QTest::newRow("array") << QByteArray("[]") << 0;
        QTest::newRow("empty file") << QByteArray() << 0;
    }

    void reviewReadsTheObject()
    {
        QFETCH(QByteArray, sidecar);
        QFETCH(int, keys);
        QTemporaryDir dir;
        const QString wav = dir.filePath("待确认-a.wav");
        // The file is opened and written directly so that the empty row still creates a
        // zero-length file rather than no file.
        QFile file(wav + ".review.json");
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(sidecar);
        file.close();
        QCOMPARE(recordingReview(wav).size(), keys);
        // A WAV with no sidecar gives an empty object.
        QCOMPARE(recordingReview(dir.filePath("missing.wav")), QJsonObject());
    }
};

// No widgets are involved, so the test runs without a GUI application.
QTEST_GUILESS_MAIN(TestRecordingReview)
#include "tst_recording_review.moc"
