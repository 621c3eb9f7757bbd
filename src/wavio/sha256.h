#pragma once

// SHA-256 (FIPS 180-4) with lower-case hex output, for content digests of
// files and configuration texts. One object per thread; the static helpers
// keep no state. Backed by OpenSSL's libcrypto, which uses the processor's
// SHA instructions where it has them.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace quillora::edit {

class Sha256 {
public:
    using Digest = std::array<std::uint8_t, 32>;

    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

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
    struct ContextDeleter {
        void operator()(evp_md_ctx_st* context) const noexcept;
    };
    std::unique_ptr<evp_md_ctx_st, ContextDeleter> m_context;
};

enum class FileDigestStatus { Ok, OpenFailed, ReadFailed };

// The file's hex digest into `hex` (untouched on failure), read in large
// blocks; `beforeRead` (may be empty) runs before each read and may throw.
// A folder fails as ReadFailed.
FileDigestStatus hashFile(const std::filesystem::path& path, std::string& hex,
                          const std::function<void()>& beforeRead = {});

}  // namespace quillora::edit
