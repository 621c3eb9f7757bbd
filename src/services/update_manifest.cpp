/*
 * Parses and verifies the signed update manifest, a fixed sequence of sixteen "key=value" lines.
 * parseManifest checks the byte framing and the line order first, then the target fields, then the
 * Ed25519 signature over everything before the signature line. Only after that does it check the
 * numbers, times, version, URL, hash and notes, and it assigns the manifest only when every check
 * passes. The readers number, versionParts and decodeHex are also exported, while releaseKeys and
 * updateHost supply the build's trusted key and the allowed download host.
 */
#include "services/update_manifest.h"

#include "core/runtime_config.h"

#include <QList>
#include <QRegularExpression>
#include <QUrl>

#include <sodium.h>

namespace quillora::update {
namespace {

constexpr char kReleasePublicKey[] = QUILLORA_RELEASE_PUBLIC_KEY;

// Line keys in the order the manifest must list them.
constexpr std::array<const char*, 16> kKeys = {
    "schema", "product", "channel", "platform", "key_id",  "sequence",  "version",  "build_id",
    "issued", "expires", "enabled", "url",      "bytes",   "sha256",    "notes_hex", "signature"};

enum Line {
    Schema, Product, Channel, Platform, KeyId, Sequence, Version, BuildId,
    Issued, Expires, Enabled, Url, Bytes, Sha256, NotesHex, Signature, LineCount
};

// Lower-case hex only; upper-case letters give -1, so decodeHex rejects them.
int nibble(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// 1 to 16 decimal digits without a leading zero (unless just "0"); 16 digits
// cannot overflow 64 bits.
bool digits(const QByteArray& text, quint64& value)
{
    // "0" is accepted but "07" is not, so each number has exactly one spelling.
    if (text.isEmpty() || text.size() > 16 || (text.size() > 1 && text.startsWith('0')))
        return false;
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<quint64>(c - '0');
    }
    return true;
}

bool fail(QByteArray& error, const char* code)
{
    error = code;
    return false;
}

// Whole-value match; every allowed byte is ASCII, so Latin-1 keeps the bytes as they are.
bool matches(const QRegularExpression& pattern, const QByteArray& value)
{
    return pattern.match(QString::fromLatin1(value)).hasMatch();
}

bool validBuildId(const QByteArray& value)
{
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_-]{1,96}")));
    return matches(pattern, value);
}

bool allowedUrl(const QByteArray& value, bool allowLoopback)
{
    // Built once from updateHost, with the host regex-escaped so its dots match only dots. The
    // path must end in ".exe" and use only letters, digits, "_", ".", "/" and "-".
    static const QRegularExpression vendor(QRegularExpression::anchoredPattern(
        QStringLiteral("https://(www\\.)?%1/downloads/[A-Za-z0-9_./-]+\\.exe")
            .arg(QRegularExpression::escape(QString::fromLatin1(updateHost())))));
    static const QRegularExpression loopback(QRegularExpression::anchoredPattern(
        QStringLiteral("http://127\\.0\\.0\\.1:[0-9]{1,5}/[A-Za-z0-9_./-]+\\.exe")));
    return matches(vendor, value) || (allowLoopback && matches(loopback, value));
}

bool verifySignature(const QByteArray& signedSpan, const QByteArray& signature, const QByteArray& publicKey)
{
    if (sodium_init() < 0)
        return false;
    if (signature.size() != crypto_sign_BYTES || publicKey.size() != crypto_sign_PUBLICKEYBYTES)
        return false;
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.constData()),
                                       reinterpret_cast<const unsigned char*>(signedSpan.constData()),
                                       static_cast<unsigned long long>(signedSpan.size()),
                                       reinterpret_cast<const unsigned char*>(publicKey.constData())) == 0;
}

}  // namespace

bool parseManifest(const QByteArray& text, const TrustedKeys& keys, qint64 now, Manifest& manifest,
                   QByteArray& error, bool allowLoopback)
{
    if (text.isEmpty() || text.size() > kManifestMaxBytes || !text.endsWith('\n') || text.contains('\r')
        || text.contains('\0'))
        return fail(error, "manifest_format");

    // Split at line feeds; the final line feed ends the last line.
    std::array<QByteArray, LineCount> values;
    qsizetype position = 0;
    qsizetype signatureLineStart = 0;
    for (int line = 0; line < LineCount; ++line) {
        // Running out of text before all sixteen lines are read means a line is missing.
        if (position >= text.size())
            return fail(error, "manifest_fields");
        const qsizetype end = text.indexOf('\n', position);
        const QByteArray prefix = QByteArray(kKeys[line]) + '=';
        // Each line must start with its own key and "=". For example, a "build_id=" line where
        // "version=" is due fails, so the order is enforced.
        if (end - position < prefix.size() || text.mid(position, prefix.size()) != prefix)
            return fail(error, "manifest_fields");
        values[line] = text.mid(position + prefix.size(), end - position - prefix.size());
        if (line == Signature)
            signatureLineStart = position;
        position = end + 1;
    }
    // After the sixteenth line only the end of the text may follow; anything more is rejected
    // rather than ignored.
    if (position != text.size())
        return fail(error, "manifest_extra_fields");

    if (values[Schema] != "1" || values[Product] != "Quillora" || values[Channel] != "publish"
        || values[Platform] != "windows-x86_64")
        return fail(error, "manifest_target");

    // The signed span ends before the last "signature=", which is the start of
    // the signature line: no earlier line can hold it after the checks above.
    const auto key = keys.find(values[KeyId]);
    if (key == keys.end())
        return fail(error, "manifest_signature");
    QByteArray signature;
    if (!decodeHex(values[Signature], signature) || signature.size() != crypto_sign_BYTES)
        return fail(error, "manifest_signature");
    // The signed bytes run from the start of the text up to, but not including, the "signature="
    // line, so every other field is covered.
    if (!verifySignature(text.left(signatureLineStart), signature, key->second))
        return fail(error, "manifest_signature");

    quint64 sequence = 0;
    quint64 bytes = 0;
    quint64 issued = 0;
    quint64 expires = 0;
    // Each number is at most 2^53 - 1; sequence and bytes must also be non-zero, and bytes at most
    // kPackageMaxBytes.
    if (!number(values[Sequence], sequence) || sequence == 0 || !number(values[Bytes], bytes) || bytes == 0
        || bytes > kPackageMaxBytes || !number(values[Issued], issued) || !number(values[Expires], expires))
        return fail(error, "manifest_numbers");

    // Both times are below 2^53, so the signed arithmetic cannot overflow;
    // "issued <= now + skew" is tested as "issued - skew <= now" for any now.
    const qint64 issuedAt = static_cast<qint64>(issued);
    const qint64 expiresAt = static_cast<qint64>(expires);
    // E.g. with issued 1000 and a skew of 300, now 699 fails and now 700 passes. The manifest is
    // expired from expiresAt on, must be issued before it expires, and may span at most
    // kManifestMaxValiditySeconds.
    if (issuedAt - kManifestClockSkewSeconds > now || now >= expiresAt || issuedAt >= expiresAt
        || expiresAt - issuedAt > kManifestMaxValiditySeconds)
        return fail(error, "manifest_expired");

    // The version must be X.Y.Z with each part from 0 to 65535 and no leading zeros; the build id
    // is 1 to 96 letters, digits, "_" or "-".
    if (!validVersion(values[Version]) || !validBuildId(values[BuildId]))
        return fail(error, "manifest_version");
    if (values[Enabled] != "0" && values[Enabled] != "1")
        return fail(error, "manifest_enabled");
    // The ".." test refuses any address with two dots in a row, even when the pattern admits it.
    if (!allowedUrl(values[Url], allowLoopback) || values[Url].contains(".."))
        return fail(error, "manifest_url");

    QByteArray hash;
    // The hash must be exactly 64 lower-case hex digits, i.e. 32 bytes. The decoded bytes are only
    // checked; the manifest stores the hex text.
    if (!decodeHex(values[Sha256], hash) || hash.size() != 32)
        return fail(error, "manifest_hash_or_notes");
    QByteArray notes;
    if (values[NotesHex].size() > kManifestMaxNotesHex || !decodeHex(values[NotesHex], notes))
        return fail(error, "manifest_hash_or_notes");
    if (notes.contains('\0'))
        return fail(error, "manifest_notes");

    // Assignments happen only after every check, so a failure never leaves a half-filled manifest.
    manifest.sequence = sequence;
    manifest.bytes = bytes;
    manifest.issued = issued;
    manifest.expires = expires;
    manifest.version = values[Version];
    manifest.buildId = values[BuildId];
    manifest.url = values[Url];
    manifest.sha256 = values[Sha256];
    manifest.notes = notes;
    manifest.keyId = values[KeyId];
    manifest.enabled = values[Enabled] == "1";
    error.clear();
    return true;
}

bool number(const QByteArray& text, quint64& value)
{
    quint64 result = 0;
    if (!digits(text, result) || result > kManifestMaxNumber)
        return false;
    value = result;
    return true;
}

bool versionParts(const QByteArray& text, std::array<quint32, 3>& parts)
{
    // Exactly two dots are required; an empty piece such as in "1..2" then fails in digits().
    const QList<QByteArray> pieces = text.split('.');
    if (pieces.size() != 3)
        return false;
    for (int i = 0; i < 3; ++i) {
        quint64 value = 0;
        if (!digits(pieces[i], value) || value > 65535)
            return false;
        parts[i] = static_cast<quint32>(value);
    }
    return true;
}

bool validVersion(const QByteArray& text)
{
    std::array<quint32, 3> scratch{};
    return versionParts(text, scratch);
}

// Parts are compared as numbers, e.g. "1.10.0" against "1.9.0" gives 1 at the second part.
int compareVersions(const QByteArray& a, const QByteArray& b)
{
    std::array<quint32, 3> left{};
    std::array<quint32, 3> right{};
    if (!versionParts(a, left) || !versionParts(b, right))
        return 0;
    for (int i = 0; i < 3; ++i) {
        if (left[i] != right[i])
            return left[i] < right[i] ? -1 : 1;
    }
    return 0;
}

bool decodeHex(const QByteArray& text, QByteArray& out)
{
    out.clear();
    if (text.size() % 2 != 0)
        return false;
    out.reserve(text.size() / 2);
    for (qsizetype i = 0; i < text.size(); i += 2) {
        const int high = nibble(text[i]);
        const int low = nibble(text[i + 1]);
        if (high < 0 || low < 0)
            return false;
        // E.g. "a7" gives high 10 and low 7, so the byte is 0xa7.
        out.append(static_cast<char>(high << 4 | low));
    }
    return true;
}

TrustedKeys releaseKeys()
{
    QByteArray key;
    // A malformed build key leaves the map empty, so parseManifest fails every manifest with
    // "manifest_signature".
    if (!decodeHex(QByteArray(kReleasePublicKey), key) || key.size() != crypto_sign_PUBLICKEYBYTES)
        return {};
    return {{QByteArray(kReleaseKeyId), key}};
}

QByteArray updateHost()
{
    const QUrl server(QString::fromLatin1(desktop::kDefaultUpdateServer));
    QByteArray host = server.host(QUrl::FullyEncoded).toLatin1();
    if (server.port() != -1)
        host += ':' + QByteArray::number(server.port());
    return host;
}

}  // namespace quillora::update
