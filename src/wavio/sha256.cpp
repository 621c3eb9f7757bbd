#include "wavio/sha256.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace quillora::edit {

Sha256::Sha256()
    : m_hash(QCryptographicHash::Sha256)
{
}

void Sha256::update(const void* data, std::uint64_t length)
{
    // QByteArrayView takes qsizetype lengths; feed very large spans in parts.
    constexpr std::uint64_t kPart = std::uint64_t(1) << 30;
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        const std::uint64_t n = length < kPart ? length : kPart;
        m_hash.addData(QByteArrayView(p, static_cast<qsizetype>(n)));
        p += n;
        length -= n;
    }
}

Sha256::Digest Sha256::finish()
{
    Digest digest{};
    const QByteArrayView result = m_hash.resultView();
    std::memcpy(digest.data(), result.data(), digest.size());
    m_hash.reset();
    return digest;
}

std::string Sha256::hex(const Digest& digest)
{
    static constexpr char kAlphabet[] = "0123456789abcdef";
    std::string text(64, '0');
    for (std::size_t i = 0; i < digest.size(); ++i) {
        text[2 * i] = kAlphabet[digest[i] >> 4];
        text[2 * i + 1] = kAlphabet[digest[i] & 0xF];
    }
    return text;
}

std::string Sha256::digestOf(std::string_view bytes)
{
    Sha256 sha;
    sha.update(bytes.data(), bytes.size());
    return hex(sha.finish());
}

bool Sha256::fileDigest(const std::filesystem::path& path, std::string* result)
{
    if (!result)
        return false;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file)
        return false;
    constexpr std::size_t kBlock = 65536;
    const auto buffer = std::make_unique<char[]>(kBlock);
    Sha256 sha;
    for (;;) {
        const std::size_t n = std::fread(buffer.get(), 1, kBlock, file.get());
        sha.update(buffer.get(), n);
        if (n < kBlock)
            break;
    }
    // A directory opens but fails its first read; that is an error, not empty.
    if (std::ferror(file.get()))
        return false;
    *result = hex(sha.finish());
    return true;
}

}  // namespace quillora::edit
