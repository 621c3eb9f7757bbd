/*
 * Drives update::parseManifest and its helpers (number, versionParts, validVersion,
 * compareVersions, decodeHex, releaseKeys) with manifests built and signed while the tests run.
 * initTestCase makes two libsodium key pairs and registers them in m_keys under the release id and
 * a spare id. Manifest tests start from validFields, edit entries with setField, and sign the
 * newline-joined span with a detached signature before appending the signature line. parseError
 * wraps the parser, checks that its boolean agrees with an empty error code, and returns that code
 * so data rows compare a single string. The rows pin which error code wins: target fields are
 * judged before the signature, and numeric fields only after it.
 */
#include "services/update_manifest.h"

#include <QTest>

#include <sodium.h>

using namespace quillora;

namespace {

// Fixed clock passed as "now" to the parser. issued and expires in validFields are offsets from
// it, an hour before and thirty days after, so the time rules pass unless a row changes them.
constexpr qint64 kNow = 1700000000;

// Public and secret halves of one libsodium signing key, sized by crypto_sign_PUBLICKEYBYTES and
// crypto_sign_SECRETKEYBYTES.
struct KeyPair {
    QByteArray publicKey;
    QByteArray secretKey;
};

// Makes a new random key pair. The buffers are resized first because crypto_sign_keypair writes
// straight into them. It needs sodium_init to have run, which initTestCase does before any call.
KeyPair newKeyPair()
{
    KeyPair pair;
    pair.publicKey.resize(crypto_sign_PUBLICKEYBYTES);
    pair.secretKey.resize(crypto_sign_SECRETKEYBYTES);
    crypto_sign_keypair(reinterpret_cast<unsigned char*>(pair.publicKey.data()),
                        reinterpret_cast<unsigned char*>(pair.secretKey.data()));
    return pair;
}

// The fifteen signed lines of a manifest, in order.
using Fields = QList<QPair<QByteArray, QByteArray>>;

// Returns a manifest that passes every rule at kNow when signed by the release key. The order
// matters because the parser rejects lines out of order, and key_id matches the release id
// registered in m_keys. The url is built from update::updateHost so it stays on the accepted host.
// sha256 is 64 lowercase hex digits, and notes_hex is the hex of non-ASCII UTF-8 text, compared
// after decoding in validManifestFillsEveryField.
Fields validFields()
{
    return {{"schema", "1"},
            {"product", "Quillora"},
            {"channel", "publish"},
            {"platform", "windows-x86_64"},
            {"key_id", "release-2026"},
            {"sequence", "42"},
            {"version", "3.9.0"},
            {"build_id", "20260301_rc-1"},
            {"issued", QByteArray::number(kNow - 3600)},
            {"expires", QByteArray::number(kNow + 30 * 86400)},
            {"enabled", "1"},
            {"url", "https://" + update::updateHost() + "/downloads/Quillora-3.9.0-setup.exe"},
            {"bytes", "123456789"},
            {"sha256", QByteArray(32, '\xab').toHex()},
            {"notes_hex", QByteArray("修复了若干问题").toHex()}};
}

// Replaces the value of every entry whose key matches. An unknown key changes nothing, so a
// misspelt key in a data row would silently test the unmodified manifest.
void setField(Fields& fields, const QByteArray& key, const QByteArray& value)
{
    for (auto& field : fields) {
        if (field.first == key)
            field.second = value;
    }
}

// Joins the fields as "key=value\n" lines, each ending in a line feed including the last. These
// exact bytes are what gets signed and what the parser must verify.
QByteArray signedSpan(const Fields& fields)
{
    QByteArray span;
    for (const auto& [key, value] : fields)
        span += key + '=' + value + '\n';
    return span;
}

// Signs the span with a detached signature of crypto_sign_BYTES bytes and returns it as lowercase
// hex, 128 digits, the form the parser accepts.
QByteArray signatureHex(const QByteArray& span, const QByteArray& secretKey)
{
    QByteArray signature(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(span.constData()),
                         static_cast<unsigned long long>(span.size()),
                         reinterpret_cast<const unsigned char*>(secretKey.constData()));
    return signature.toHex();
}

// Complete signed manifest: the span followed by one "signature=" line, so the signature covers
// every byte before that line.
QByteArray manifestText(const Fields& fields, const QByteArray& secretKey)
{
    const QByteArray span = signedSpan(fields);
    return span + "signature=" + signatureHex(span, secretKey) + '\n';
}

}  // namespace

// Each data-driven slot pairs a _data method that adds named rows with a run method that fetches
// them through QFETCH.
class TestManifest : public QObject {
    Q_OBJECT

    KeyPair m_release;
    // Second key pair, registered under the spare id. It shows that a signature must come from the
    // key named by key_id, not merely from some trusted key.
    KeyPair m_other;
    // Key map handed to parseManifest: the release id maps to m_release.publicKey and the spare id
    // to m_other.publicKey.
    update::TrustedKeys m_keys;

    // Parses text with m_keys and returns the error code, empty on success. error starts as
    // "unset", so a success that fails to clear it, or a failure that leaves it empty, becomes a
    // distinct "inconsistent result" message instead of passing.
    QByteArray parseError(const QByteArray& text, qint64 now = kNow, bool loopback = false)
    {
        update::Manifest manifest;
        QByteArray error = "unset";
        const bool ok = update::parseManifest(text, m_keys, now, manifest, error, loopback);
        if (ok != error.isEmpty())
            return "inconsistent result " + error;
        return error;
    }

private slots:
    void initTestCase()
    {
        // sodium_init returns a negative value on failure, and the key generation and signing
        // below need it to have succeeded.
        QVERIFY(sodium_init() >= 0);
        m_release = newKeyPair();
        m_other = newKeyPair();
        // Built after both pairs exist. The release entry uses update::kReleaseKeyId, so the
        // key_id in validFields resolves to m_release.
        m_keys = {{QByteArray(update::kReleaseKeyId), m_release.publicKey},
                  {QByteArray("spare-2025"), m_other.publicKey}};
    }

    void validManifestFillsEveryField()
    {
        Fields fields = validFields();
        update::Manifest manifest;
        // Starts non-empty to prove that a successful parse clears the error code.
        QByteArray error = "stale";
        QVERIFY(update::parseManifest(manifestText(fields, m_release.secretKey), m_keys, kNow, manifest, error));
        QVERIFY(error.isEmpty());
        QCOMPARE(manifest.sequence, quint64(42));
        QCOMPARE(manifest.bytes, quint64(123456789));
        QCOMPARE(manifest.issued, quint64(kNow - 3600));
        QCOMPARE(manifest.expires, quint64(kNow + 30 * 86400));
        QCOMPARE(manifest.version, QByteArray("3.9.0"));
        QCOMPARE(manifest.buildId, QByteArray("20260301_rc-1"));
        QCOMPARE(manifest.url, "https://" + update::updateHost() + "/downloads/Quillora-3.9.0-setup.exe");
        QCOMPARE(manifest.sha256, QByteArray(32, '\xab').toHex());
        QCOMPARE(QString::fromUtf8(manifest.notes), QStringLiteral("修复了若干问题"));
        QCOMPARE(manifest.keyId, QByteArray("release-2026"));
        QVERIFY(manifest.enabled);

        // Reuses the same record and error code. A second valid parse must overwrite enabled,
        // showing that "0" maps to false.
        setField(fields, "enabled", "0");
        QVERIFY(update::parseManifest(manifestText(fields, m_release.secretKey), m_keys, kNow, manifest, error));
        QVERIFY(!manifest.enabled);
    }

    // A manifest that fails only the version rule must not be partly written: the record keeps its
    // earlier version and sequence.
    void rejectedManifestLeavesRecordUnchanged()
    {
        Fields fields = validFields();
        setField(fields, "version", "1.2");
        update::Manifest manifest;
        manifest.version = "sentinel";
        manifest.sequence = 7;
        QByteArray error;
        QVERIFY(!update::parseManifest(manifestText(fields, m_release.secretKey), m_keys, kNow, manifest, error));
        QCOMPARE(error, QByteArray("manifest_version"));
        QCOMPARE(manifest.version, QByteArray("sentinel"));
        QCOMPARE(manifest.sequence, quint64(7));
    }

    // One field changed before signing: the field rules decide.
    void signedFieldRules_data()
    {
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<qint64>("now");
        QTest::addColumn<bool>("loopback");
        QTest::addColumn<QByteArray>("error");

        // The host is read once and spliced into the url rows so they follow update::updateHost.
        const QByteArray host = update::updateHost();
        // now defaults to kNow and loopback to false. An empty error string means the row must
        // parse.
        auto row = [](const char* name, const QByteArray& key, const QByteArray& value, const char* error,
                      qint64 now = kNow, bool loopback = false) {
            QTest::newRow(name) << key << value << now << loopback << QByteArray(error);
        };
        // Uses small now values such as 1000 so the time limits can be read directly, without
        // reference to kNow.
        auto times = [](const char* name, qint64 now, qint64 issued, qint64 expires, const char* error) {
            // Two fields change; "issued" goes in the key column, "expires" is folded in by the test.
            QTest::newRow(name) << QByteArray("issued+expires")
                                << QByteArray::number(issued) + ',' + QByteArray::number(expires) << now << false
                                << QByteArray(error);
        };

        // Target fields must match exactly, case included: "quillora" fails where "Quillora"
        // passes.
        row("schema 2", "schema", "2", "manifest_target");
        row("product lower case", "product", "quillora", "manifest_target");
        row("channel beta", "channel", "beta", "manifest_target");
        row("platform linux", "platform", "linux-x86_64", "manifest_target");

        // sequence must be positive even though update::number accepts "0" (see numbers_data), and
        // bytes rejects 0 the same way. Both also reject leading zeros, signs and values above
        // 2^53-1.
        row("sequence 0", "sequence", "0", "manifest_numbers");
        row("sequence 00", "sequence", "00", "manifest_numbers");
        row("sequence 2^53", "sequence", "9007199254740992", "manifest_numbers");
        row("sequence 2^53-1", "sequence", "9007199254740991", "");
        row("sequence with sign", "sequence", "+5", "manifest_numbers");
        row("sequence 17 digits", "sequence", "10000000000000000", "manifest_numbers");
        // The upper bound for bytes is 256 MiB inclusive: 268435456 passes and one more fails.
        row("bytes 256 MiB", "bytes", "268435456", "");
        row("bytes 256 MiB + 1", "bytes", "268435457", "manifest_numbers");
        row("bytes 0", "bytes", "0", "manifest_numbers");
        row("bytes empty", "bytes", "", "manifest_numbers");
        row("issued not a number", "issued", "soon", "manifest_numbers");
        row("expires leading zero", "expires", "0" + QByteArray::number(kNow + 10), "manifest_numbers");

        // Worked limits with now = 1000. issued may be up to 300 s ahead, so 1300 passes and 1301
        // fails. expires must be later than now and than issued. expires - issued may be at most
        // 90 days, 7776000 s, so 1000 to 7777000 passes and 7777001 fails.
        times("issued at the skew limit", 1000, 1300, 2000, "");
        times("issued past the skew limit", 1000, 1301, 2000, "manifest_expired");
        times("expires now", 1000, 900, 1000, "manifest_expired");
        times("validity 90 days", 1000, 1000, 7777000, "");
        times("validity 90 days + 1 s", 1000, 1000, 7777001, "manifest_expired");
        times("expires before issued", 1000, 990, 980, "manifest_expired");
        times("expires equals issued", 1000, 1200, 1200, "manifest_expired");
        // Extreme now values at either end of qint64 must be rejected, so the time arithmetic must
        // not wrap.
        times("now far past", std::numeric_limits<qint64>::max(), 1000, 2000, "manifest_expired");
        times("now far before", std::numeric_limits<qint64>::min(), 1000, 2000, "manifest_expired");

        // Values are not trimmed, so a space on either side is part of the version. A version
        // needs three parts, each 0..65535, digits only and without leading zeros.
        row("space after =", "version", " 3.9.0", "manifest_version");
        row("trailing space", "version", "3.9.0 ", "manifest_version");
        row("two parts", "version", "1.2", "manifest_version");
        row("four parts", "version", "1.2.3.4", "manifest_version");
        row("trailing dot", "version", "1.2.3.", "manifest_version");
        row("leading zero", "version", "01.2.3", "manifest_version");
        row("part over 65535", "version", "1.70000.0", "manifest_version");
        row("letter part", "version", "1.2.x", "manifest_version");
        // build_id must be 1 to 96 bytes and is rejected when it contains a dot. Its failures
        // share the manifest_version code.
        row("build id 96", "build_id", QByteArray(96, 'b'), "");
        row("build id 97", "build_id", QByteArray(97, 'b'), "manifest_version");
        row("build id empty", "build_id", "", "manifest_version");
        row("build id dot", "build_id", "1.0", "manifest_version");

        // enabled accepts only "0" and "1".
        row("enabled 2", "enabled", "2", "manifest_enabled");
        row("enabled empty", "enabled", "", "manifest_enabled");

        row("www host", "url", "https://www." + host + "/downloads/a/b_c-1.0.exe", "");
        row("upper-case EXE", "url", "https://" + host + "/downloads/setup.EXE", "manifest_url");
        row("plain http", "url", "http://" + host + "/downloads/setup.exe", "manifest_url");
        row("query string", "url", "https://" + host + "/downloads/setup.exe?x=1", "manifest_url");
        row("dot dot", "url", "https://" + host + "/downloads/../setup.exe", "manifest_url");
        row("dot dot in name", "url", "https://" + host + "/downloads/a..b.exe", "manifest_url");
        row("other host", "url", "https://downloads.example.org/downloads/setup.exe", "manifest_url");
        row("host as prefix", "url", "https://" + host + ".example.org/downloads/setup.exe", "manifest_url");
        row("user info", "url", "https://x@" + host + "/downloads/setup.exe", "manifest_url");
        row("other path", "url", "https://" + host + "/files/setup.exe", "manifest_url");
        row("no file name", "url", "https://" + host + "/downloads/.exe", "manifest_url");
        row("loopback refused", "url", "http://127.0.0.1:8080/pkg/setup.exe", "manifest_url");
        row("loopback allowed", "url", "http://127.0.0.1:8080/pkg/setup.exe", "", kNow, true);
        row("loopback without port", "url", "http://127.0.0.1/pkg/setup.exe", "manifest_url", kNow, true);
        row("loopback dot dot", "url", "http://127.0.0.1:80/../setup.exe", "manifest_url", kNow, true);
        row("loopback https", "url", "https://127.0.0.1:8080/setup.exe", "manifest_url", kNow, true);

        // sha256 must be exactly 64 lowercase hex digits. notes_hex may be empty and holds at most
        // 16000 hex digits (8000 bytes) of even-length lowercase hex. Decoded notes may not
        // contain NUL, which has its own code.
        row("sha256 upper case", "sha256", QByteArray(32, '\xab').toHex().toUpper(), "manifest_hash_or_notes");
        row("sha256 31 bytes", "sha256", QByteArray(31, '\x01').toHex(), "manifest_hash_or_notes");
        row("sha256 33 bytes", "sha256", QByteArray(33, '\x01').toHex(), "manifest_hash_or_notes");
        row("notes empty", "notes_hex", "", "");
        row("notes 16000 digits", "notes_hex", QByteArray(8000, 'a').toHex(), "");
        row("notes 16002 digits", "notes_hex", QByteArray(8001, 'a').toHex(), "manifest_hash_or_notes");
        row("notes odd", "notes_hex", "616", "manifest_hash_or_notes");
        row("notes not hex", "notes_hex", "zz", "manifest_hash_or_notes");
        row("notes with NUL", "notes_hex", "610062", "manifest_notes");
    }

    void signedFieldRules()
    {
        QFETCH(QByteArray, key);
        QFETCH(QByteArray, value);
        QFETCH(qint64, now);
        QFETCH(bool, loopback);
        QFETCH(QByteArray, error);

        Fields fields = validFields();
        // The pseudo key from times() splits into its two values; every other row sets one field.
        if (key == "issued+expires") {
            const QList<QByteArray> pair = value.split(',');
            setField(fields, "issued", pair[0]);
            setField(fields, "expires", pair[1]);
        } else {
            setField(fields, key, value);
        }
        // Signs after editing, so the signature always matches and only the field rules can
        // reject.
        QCOMPARE(parseError(manifestText(fields, m_release.secretKey), now, loopback), error);
    }

    // The text changed after signing.
    void tamperedAfterSigning_data()
    {
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QByteArray>("error");

        // Edits to schema and platform report manifest_target rather than manifest_signature, so
        // target fields are judged before the signature is checked.
        QTest::newRow("schema") << QByteArray("schema") << QByteArray("2") << QByteArray("manifest_target");
        QTest::newRow("platform") << QByteArray("platform") << QByteArray("windows-arm64")
                                  << QByteArray("manifest_target");
        // Naming the spare key does not help. The text was signed by the release key, so verifying
        // it against the named spare key fails.
        QTest::newRow("key id of another trusted key")
            << QByteArray("key_id") << QByteArray("spare-2025") << QByteArray("manifest_signature");
        QTest::newRow("sequence") << QByteArray("sequence") << QByteArray("43") << QByteArray("manifest_signature");
        QTest::newRow("version") << QByteArray("version") << QByteArray("9.9.9") << QByteArray("manifest_signature");
        QTest::newRow("build id") << QByteArray("build_id") << QByteArray("x") << QByteArray("manifest_signature");
        QTest::newRow("issued") << QByteArray("issued") << QByteArray::number(kNow - 3601)
                                << QByteArray("manifest_signature");
        QTest::newRow("expires") << QByteArray("expires") << QByteArray::number(kNow + 86400)
                                 << QByteArray("manifest_signature");
        QTest::newRow("enabled") << QByteArray("enabled") << QByteArray("0") << QByteArray("manifest_signature");
        QTest::newRow("url") << QByteArray("url")
                             << "https://" + update::updateHost() + "/downloads/evil.exe"
                             << QByteArray("manifest_signature");
        QTest::newRow("bytes") << QByteArray("bytes") << QByteArray("123456788") << QByteArray("manifest_signature");
        QTest::newRow("sha256") << QByteArray("sha256") << QByteArray(32, '\xac').toHex()
                                << QByteArray("manifest_signature");
        QTest::newRow("notes") << QByteArray("notes_hex") << QByteArray("41") << QByteArray("manifest_signature");
        // Invalid numbers are never read when the signature fails.
        QTest::newRow("sequence invalid") << QByteArray("sequence") << QByteArray("x")
                                          << QByteArray("manifest_signature");
    }

    void tamperedAfterSigning()
    {
        QFETCH(QByteArray, key);
        QFETCH(QByteArray, value);
        QFETCH(QByteArray, error);

        Fields fields = validFields();
        // The signature is taken over the unedited fields, then one value is changed, so the text
        // no longer matches it.
        const QByteArray signature = signatureHex(signedSpan(fields), m_release.secretKey);
        setField(fields, key, value);
        QCOMPARE(parseError(signedSpan(fields) + "signature=" + signature + '\n'), error);
    }

    void signatureAndKeys_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("error");

        Fields fields = validFields();
        const QByteArray span = signedSpan(fields);
        const QByteArray signature = signatureHex(span, m_release.secretKey);

        // The signature hex must be lowercase and exactly 128 digits: 126 digits, 130 digits and
        // an empty value all fail.
        QTest::newRow("upper-case signature") << span + "signature=" + signature.toUpper() + '\n'
                                              << QByteArray("manifest_signature");
        QTest::newRow("short signature") << span + "signature=" + signature.left(126) + '\n'
                                         << QByteArray("manifest_signature");
        QTest::newRow("long signature") << span + "signature=" + signature + "00\n"
                                        << QByteArray("manifest_signature");
        QTest::newRow("empty signature") << span + "signature=\n" << QByteArray("manifest_signature");
        // A key that is trusted but not named by key_id does not verify the text.
        QTest::newRow("signed by another trusted key")
            << manifestText(fields, m_other.secretKey) << QByteArray("manifest_signature");

        // Unknown key id plus a non-numeric sequence still gives manifest_signature. An unknown id
        // therefore fails at the signature step, before numbers are read.
        Fields unknown = validFields();
        setField(unknown, "key_id", "release-2099");
        setField(unknown, "sequence", "not a number");
        QTest::newRow("valid key, id not trusted")
            << manifestText(unknown, newKeyPair().secretKey) << QByteArray("manifest_signature");

        // The spare key is both named in key_id and used to sign. The parser looks the key up by
        // key_id, so this passes.
        Fields spare = validFields();
        setField(spare, "key_id", "spare-2025");
        QTest::newRow("other trusted key named and used") << manifestText(spare, m_other.secretKey) << QByteArray();
    }

    void signatureAndKeys()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, error);
        QCOMPARE(parseError(text), error);
    }

    void malformedKeyInMapIsRefused()
    {
        const QByteArray text = manifestText(validFields(), m_release.secretKey);
        update::Manifest manifest;
        QByteArray error;
        // Release-id entries of 31 and 33 bytes or empty, and then an empty map, must all give
        // manifest_signature. Only a key of the full crypto_sign_PUBLICKEYBYTES length can verify.
        for (const QByteArray& key : {m_release.publicKey.left(31), m_release.publicKey + 'x', QByteArray()}) {
            const update::TrustedKeys keys{{QByteArray(update::kReleaseKeyId), key}};
            QVERIFY(!update::parseManifest(text, keys, kNow, manifest, error));
            QCOMPARE(error, QByteArray("manifest_signature"));
        }
        QVERIFY(!update::parseManifest(text, {}, kNow, manifest, error));
        QCOMPARE(error, QByteArray("manifest_signature"));
    }

    // Whole-text shape, all correctly signed where a signature is possible.
    void textShape_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("error");

        const Fields fields = validFields();
        const QByteArray good = manifestText(fields, m_release.secretKey);

        // Same fields with CRLF line ends, signed over the CRLF span, so the signature is valid.
        // The format rule still rejects the text.
        QByteArray crlf;
        {
            QByteArray span;
            for (const auto& [key, value] : fields)
                span += key + '=' + value + "\r\n";
            crlf = span + "signature=" + signatureHex(span, m_release.secretKey) + "\r\n";
        }
        QTest::newRow("valid") << good << QByteArray();
        QTest::newRow("CRLF line ends") << crlf << QByteArray("manifest_format");
        // The last line must end with a line feed.
        QTest::newRow("no final line feed") << good.chopped(1) << QByteArray("manifest_format");
        QTest::newRow("empty") << QByteArray() << QByteArray("manifest_format");
        // A NUL byte anywhere, or text over 64 KiB, is refused as a format error.
        QTest::newRow("NUL byte") << QByteArray(good).insert(3, '\0') << QByteArray("manifest_format");
        QTest::newRow("over 64 KiB") << good + QByteArray(65536, 'x') + '\n' << QByteArray("manifest_format");
        // Anything after the signature line, even one empty line, gives manifest_extra_fields.
        QTest::newRow("extra empty line") << good + '\n' << QByteArray("manifest_extra_fields");
        QTest::newRow("extra field") << good + "mirror=x\n" << QByteArray("manifest_extra_fields");
        // A lone line feed passes the format check but has none of the expected lines.
        QTest::newRow("only a line feed") << QByteArray("\n") << QByteArray("manifest_fields");

        QByteArray spaced = good;
        // Key names must be followed directly by "=".
        spaced.replace("version=", "version =");
        QTest::newRow("space before =") << spaced << QByteArray("manifest_fields");

        QByteArray noSignature = signedSpan(fields);
        QTest::newRow("signature line missing") << noSignature << QByteArray("manifest_fields");

        Fields swapped = fields;
        // Swaps sequence and version (indexes 5 and 6) and re-signs, so only the order rule fails.
        swapped.swapItemsAt(5, 6);
        QTest::newRow("lines out of order") << manifestText(swapped, m_release.secretKey)
                                            << QByteArray("manifest_fields");

        QByteArray renamed = good;
        renamed.replace("key_id=", "keyid=");
        QTest::newRow("renamed key") << renamed << QByteArray("manifest_fields");

        // An empty first line shifts every field out of its expected position.
        QByteArray blankFirst = "\n" + good;
        QTest::newRow("leading empty line") << blankFirst << QByteArray("manifest_fields");
    }

    void textShape()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, error);
        QCOMPARE(parseError(text), error);
    }

    void numbers_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<quint64>("value");

        // update::number accepts plain decimal only. "0" is the only value that may start with
        // zero, there are at most 16 digits, and no sign, blank or hex digit is allowed. The value
        // may not exceed 2^53-1 (9007199254740991).
        QTest::newRow("0") << QByteArray("0") << true << quint64(0);
        QTest::newRow("1") << QByteArray("1") << true << quint64(1);
        QTest::newRow("2^53-1") << QByteArray("9007199254740991") << true << quint64(9007199254740991ULL);
        QTest::newRow("2^53") << QByteArray("9007199254740992") << false << quint64(0);
        QTest::newRow("16 nines") << QByteArray("9999999999999999") << false << quint64(0);
        QTest::newRow("17 digits") << QByteArray("00000000000000001") << false << quint64(0);
        QTest::newRow("empty") << QByteArray() << false << quint64(0);
        QTest::newRow("00") << QByteArray("00") << false << quint64(0);
        QTest::newRow("leading zero") << QByteArray("07") << false << quint64(0);
        QTest::newRow("minus") << QByteArray("-1") << false << quint64(0);
        QTest::newRow("blank") << QByteArray(" 1") << false << quint64(0);
        QTest::newRow("hex") << QByteArray("1f") << false << quint64(0);
    }

    void numbers()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, valid);
        QFETCH(quint64, value);
        // Starts at 12345 so a valid parse must visibly write the output. The output is not
        // checked for invalid rows.
        quint64 out = 12345;
        QCOMPARE(update::number(text, out), valid);
        if (valid)
            QCOMPARE(out, value);
    }

    void versions_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<quint32>("major");
        QTest::addColumn<quint32>("minor");
        QTest::addColumn<quint32>("patch");

        // A version is exactly three dot-separated decimal parts, each 0..65535 without leading
        // zeros. "65536" fails, and so does a zero-padded 17-digit part.
        QTest::newRow("1.2.3") << QByteArray("1.2.3") << true << 1u << 2u << 3u;
        QTest::newRow("0.0.0") << QByteArray("0.0.0") << true << 0u << 0u << 0u;
        QTest::newRow("65535") << QByteArray("65535.65535.65535") << true << 65535u << 65535u << 65535u;
        QTest::newRow("65536") << QByteArray("65536.0.0") << false << 0u << 0u << 0u;
        QTest::newRow("17 digits") << QByteArray("1.2.00000000000000001") << false << 0u << 0u << 0u;
        QTest::newRow("1.2") << QByteArray("1.2") << false << 0u << 0u << 0u;
        QTest::newRow("1.2.3.4") << QByteArray("1.2.3.4") << false << 0u << 0u << 0u;
        QTest::newRow("1.2.3.") << QByteArray("1.2.3.") << false << 0u << 0u << 0u;
        QTest::newRow(".1.2") << QByteArray(".1.2") << false << 0u << 0u << 0u;
        QTest::newRow("1..2") << QByteArray("1..2") << false << 0u << 0u << 0u;
        QTest::newRow("01.2.3") << QByteArray("01.2.3") << false << 0u << 0u << 0u;
        QTest::newRow("1.2.x") << QByteArray("1.2.x") << false << 0u << 0u << 0u;
        QTest::newRow("v1.2.3") << QByteArray("v1.2.3") << false << 0u << 0u << 0u;
        QTest::newRow("empty") << QByteArray() << false << 0u << 0u << 0u;
    }

    void versions()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, valid);
        std::array<quint32, 3> parts{};
        QCOMPARE(update::versionParts(text, parts), valid);
        // versionParts and validVersion must agree on every row.
        QCOMPARE(update::validVersion(text), valid);
        if (valid) {
            QFETCH(quint32, major);
            QFETCH(quint32, minor);
            QFETCH(quint32, patch);
            QCOMPARE(parts[0], major);
            QCOMPARE(parts[1], minor);
            QCOMPARE(parts[2], patch);
        }
    }

    void compareVersions_data()
    {
        QTest::addColumn<QByteArray>("a");
        QTest::addColumn<QByteArray>("b");
        QTest::addColumn<int>("result");

        // Parts compare as numbers, not as text, so 1.10.0 is newer than 1.9.9. The result is -1,
        // 0 or 1, and any invalid operand gives 0.
        QTest::newRow("numeric parts") << QByteArray("1.10.0") << QByteArray("1.9.9") << 1;
        QTest::newRow("equal") << QByteArray("2.0.0") << QByteArray("2.0.0") << 0;
        QTest::newRow("older patch") << QByteArray("3.8.0") << QByteArray("3.8.1") << -1;
        QTest::newRow("major decides") << QByteArray("10.0.0") << QByteArray("9.65535.65535") << 1;
        QTest::newRow("invalid left") << QByteArray("2.0") << QByteArray("1.0.0") << 0;
        QTest::newRow("invalid right") << QByteArray("1.0.0") << QByteArray("2.0.0.0") << 0;
    }

    void compareVersions()
    {
        QFETCH(QByteArray, a);
        QFETCH(QByteArray, b);
        QFETCH(int, result);
        QCOMPARE(update::compareVersions(a, b), result);
        // Swapping the operands must negate the result, which also holds for the 0 returned on
        // invalid input.
        QCOMPARE(update::compareVersions(b, a), -result);
    }

    void decodeHex_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QByteArray>("bytes");

        // Hex must be lowercase and of even length, and empty text decodes to empty bytes.
        QTest::newRow("empty") << QByteArray() << true << QByteArray();
        QTest::newRow("bytes") << QByteArray("00ff7a10") << true << QByteArray("\x00\xff\x7a\x10", 4);
        QTest::newRow("upper case") << QByteArray("FF") << false << QByteArray();
        QTest::newRow("odd") << QByteArray("abc") << false << QByteArray();
        QTest::newRow("not hex") << QByteArray("0g") << false << QByteArray();
        QTest::newRow("blank") << QByteArray("0 ") << false << QByteArray();
    }

    void decodeHex()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, valid);
        QFETCH(QByteArray, bytes);
        // Pre-filled so that a valid decode must replace the output rather than append to it; the
        // "empty" row checks this.
        QByteArray out = "leftover";
        QCOMPARE(update::decodeHex(text, out), valid);
        if (valid)
            QCOMPARE(out, bytes);
    }

    void buildKeyIsTheReleaseKey()
    {
        // releaseKeys must hold exactly one entry, under the release id, whose value is the
        // hex-decoded QUILLORA_RELEASE_PUBLIC_KEY build definition.
        const update::TrustedKeys keys = update::releaseKeys();
        QCOMPARE(keys.size(), std::size_t(1));
        QCOMPARE(keys.begin()->first, QByteArray("release-2026"));
        QByteArray expected;
        QVERIFY(update::decodeHex(QByteArray(QUILLORA_RELEASE_PUBLIC_KEY), expected));
        QCOMPARE(keys.begin()->second, expected);
    }
};

// QTEST_GUILESS_MAIN runs the slots without a GUI application, and the moc include supplies the
// Q_OBJECT code for a class declared in this .cpp.
QTEST_GUILESS_MAIN(TestManifest)
#include "tst_manifest.moc"
