/*
 * Tests the SHA-256 class through four paths. digestOf hashes a whole string. The update and
 * finish pair hashes in pieces. hex formats a 32-byte Digest. fileDigest hashes a file into an
 * output string and returns false on failure. Expected values are lowercase hex.
 */
#include "wavio/sha256.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using quillora::edit::Sha256;

namespace {

const std::string kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kMillionA = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

// finish returns the raw digest and, as finishResetsTheObject shows, leaves the object ready for a
// new message.
std::string hexOf(Sha256& sha) { return Sha256::hex(sha.finish()); }

}  // namespace

class TestSha256 : public QObject {
    Q_OBJECT

private slots:
    void fipsVectors()
    {
        QCOMPARE(Sha256::digestOf(""), kEmpty);
        QCOMPARE(Sha256::digestOf("abc"), kAbc);
        QCOMPARE(Sha256::digestOf("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
                 std::string("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"));
        QCOMPARE(Sha256::digestOf(std::string(1000000, 'a')), kMillionA);
    }

    void chunkingDoesNotMatter_data()
    {
        QTest::addColumn<int>("piece");
        // The sizes straddle the 64-byte block and the 55/56-byte point where the length field
        // stops fitting in the last block. The largest size holds the whole message in one piece.
        for (int piece : {1, 55, 56, 63, 64, 65, 4096, 1000000})
            QTest::newRow(QByteArray::number(piece).constData()) << piece;
    }
    void chunkingDoesNotMatter()
    {
        QFETCH(int, piece);
        const std::string message(1000000, 'a');
        Sha256 sha;
        // A zero-length update before any data must change nothing.
        sha.update(message.data(), 0);
        for (std::size_t at = 0; at < message.size(); at += std::size_t(piece))
            sha.update(message.data() + at, std::min<std::size_t>(std::size_t(piece), message.size() - at));
        QCOMPARE(hexOf(sha), kMillionA);
    }

    void paddingBoundaries_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<QString>("digest");
        // sha256sum of 55, 56 and 64 'a' characters.
        QTest::newRow("55: one block") << 55 << "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318";
        QTest::newRow("56: two blocks") << 56 << "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a";
        QTest::newRow("64") << 64 << "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb";
    }
    void paddingBoundaries()
    {
        QFETCH(int, length);
        QFETCH(QString, digest);
        QCOMPARE(QString::fromStdString(Sha256::digestOf(std::string(std::size_t(length), 'a'))), digest);
    }

    void finishResetsTheObject()
    {
        Sha256 sha;
        sha.update("abc", 3);
        QCOMPARE(hexOf(sha), kAbc);
        // Because finish resets the state, hashing "abc" again gives the same digest. Finishing
        // with no update in between gives the empty-message digest.
        sha.update("abc", 3);
        QCOMPARE(hexOf(sha), kAbc);
        QCOMPARE(hexOf(sha), kEmpty);
    }

    void hexIsLowerCaseHighNibbleFirst()
    {
        // Only the first and last bytes are set. This checks order and case: 0xAB must become
        // "ab", and 0x0F must keep its leading 0 as "0f".
        Sha256::Digest d{};
        d[0] = 0xAB;
        d[31] = 0x0F;
        const std::string text = Sha256::hex(d);
        QCOMPARE(text.size(), std::size_t(64));
        QCOMPARE(text.substr(0, 2), std::string("ab"));
        QCOMPARE(text.substr(62), std::string("0f"));
    }

    void fileDigest()
    {
        QTemporaryDir dir;
        const QString emptyPath = dir.filePath("empty");
        const QString bigPath = dir.filePath("big");
        QFile empty(emptyPath);
        QVERIFY(empty.open(QIODevice::WriteOnly));
        empty.close();
        QFile big(bigPath);
        QVERIFY(big.open(QIODevice::WriteOnly));
        QCOMPARE(big.write(QByteArray(1000000, 'a')), qint64(1000000));  // spans several 64 KiB reads
        big.close();

        // result is preset so the failing calls below can be seen to leave it untouched.
        std::string result = "unchanged";
        QVERIFY(Sha256::fileDigest(emptyPath.toStdString(), &result));
        QCOMPARE(result, kEmpty);
        QVERIFY(Sha256::fileDigest(bigPath.toStdString(), &result));
        QCOMPARE(result, kMillionA);

        result = "unchanged";
        QVERIFY(!Sha256::fileDigest(dir.filePath("absent").toStdString(), &result));
        QVERIFY(!Sha256::fileDigest(dir.path().toStdString(), &result));  // a folder cannot be read
        QCOMPARE(result, std::string("unchanged"));
    }
};

QTEST_GUILESS_MAIN(TestSha256)
#include "tst_sha256.moc"
