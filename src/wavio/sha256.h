#pragma once

// SHA-256 (FIPS 180-4) with lower-case hex output, for content digests of
// files and configuration texts. One object per thread; the static helpers
// keep no state.

#include <QCryptographicHash>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillora::edit {

class Sha256 {
public:
    using Digest = std::array<std::uint8_t, 32>;

    Sha256();

    // Any length, any number of calls.
    void update(const void* data, std::uint64_t length);
    // The digest of everything fed since the last finish; resets the object.
    Digest finish();

    static std::string hex(const Digest& digest);
    static std::string digestOf(std::string_view bytes);
    // True after writing the file's hex digest into *result; false (result
    // untouched) when the file cannot be opened or read.
    static bool fileDigest(const std::filesystem::path& path, std::string* result);

private:
    QCryptographicHash m_hash;
};

}  // namespace quillora::edit
