#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <array>
#include <map>

// The signed release manifest of the update feed and its field readers. Pure
// functions on byte strings (no character-set conversion, byte-wise
// comparisons); no file, network or clock access.
namespace quillora::update {

// Key id -> 32-byte Ed25519 public key, ordered by id.
using TrustedKeys = std::map<QByteArray, QByteArray>;

inline constexpr const char* kReleaseKeyId = "release-2026";

inline constexpr qsizetype kManifestMaxBytes = 65536;
inline constexpr quint64 kManifestMaxNumber = (quint64(1) << 53) - 1;
inline constexpr quint64 kPackageMaxBytes = 268435456;        // 256 MiB
inline constexpr qint64 kManifestMaxValiditySeconds = 7776000;  // 90 days
inline constexpr qint64 kManifestClockSkewSeconds = 300;
inline constexpr qsizetype kManifestMaxNotesHex = 16000;

// One verified release. A default record is "enabled".
struct Manifest {
    quint64 sequence = 0;
    quint64 bytes = 0;
    quint64 issued = 0;   // seconds since 1970, UTC
    quint64 expires = 0;  // seconds since 1970, UTC
    QByteArray version;   // X.Y.Z as written
    QByteArray buildId;
    QByteArray url;
    QByteArray sha256;    // 64 lower-case hex digits
    QByteArray notes;     // decoded UTF-8 release notes
    QByteArray keyId;
    bool enabled = true;
};

// Verifies `text` (the whole feed answer) with the key its "key_id" names and
// then applies the field rules, with `now` in seconds since 1970. True: every
// field of `manifest` is assigned and `error` cleared. False: `error` holds one
// code ("manifest_format", "manifest_fields", "manifest_extra_fields",
// "manifest_target", "manifest_signature", "manifest_numbers",
// "manifest_expired", "manifest_version", "manifest_enabled", "manifest_url",
// "manifest_hash_or_notes", "manifest_notes") and `manifest` is untouched.
// `allowLoopback` also admits package addresses on http://127.0.0.1 (tests).
bool parseManifest(const QByteArray& text, const TrustedKeys& keys, qint64 now, Manifest& manifest,
                   QByteArray& error, bool allowLoopback = false);

// 1 to 16 decimal digits, no leading zero, at most 2^53 - 1. `value` is
// meaningful only when true.
bool number(const QByteArray& text, quint64& value);

// "X.Y.Z", each part without leading zero and at most 65535. `parts` is
// meaningful only when true.
bool versionParts(const QByteArray& text, std::array<quint32, 3>& parts);
bool validVersion(const QByteArray& text);

// -1 when a is older than b, 1 when newer, 0 when equal or either is invalid.
int compareVersions(const QByteArray& a, const QByteArray& b);

// Lower-case hex only ("A"-"F" fail), even length; empty text gives no bytes.
// On failure `out` may hold the bytes decoded before the bad pair.
bool decodeHex(const QByteArray& text, QByteArray& out);

// The keys this build trusts: kReleaseKeyId with the build's release key, or
// no entry when the build's key is not 64 lower-case hex digits.
TrustedKeys releaseKeys();

// The vendor's update host that package addresses must name (the host of the
// built-in update server).
QByteArray updateHost();

}  // namespace quillora::update
