#pragma once

#include <QByteArray>

#include <map>

namespace quillora::update {

// Key id -> 32-byte Ed25519 public key, ordered by id.
using TrustedKeys = std::map<QByteArray, QByteArray>;

inline constexpr const char* kReleaseKeyId = "release-2026";

// The keys this build trusts: kReleaseKeyId with the build's release key, or
// no entry when the build's key is not 64 lower-case hex digits.
TrustedKeys releaseKeys();

}  // namespace quillora::update
