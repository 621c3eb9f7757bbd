/*
 * Computes SHA-256 digests through OpenSSL's EVP interface. A Sha256 object owns one digest
 * context, which ContextDeleter frees. The constructor and finish both call start, so the object
 * is always ready for update, and finish also resets it. digestOf and fileDigest are one-shot
 * wrappers. hashFile streams a file through one 1 MiB heap buffer and writes the hex text only
 * after every read has succeeded.
 */
#include "wavio/sha256.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <stdexcept>

namespace quillora::edit {
namespace {

// 1 MiB per read, allocated once per hashFile call on the heap rather than the stack.
constexpr std::size_t kFileBlock = std::size_t(1) << 20;

void start(EVP_MD_CTX* context)
{
    if (EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA256_INIT");
}

class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

}  // namespace

// Defined here so the header needs only a forward declaration of the OpenSSL struct.
void Sha256::ContextDeleter::operator()(evp_md_ctx_st* context) const noexcept
{
    EVP_MD_CTX_free(context);
}

Sha256::Sha256()
    : m_context(EVP_MD_CTX_new())
{
    if (!m_context)
        throw std::bad_alloc();
    start(m_context.get());
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::uint64_t length)
{
    // size_t lengths; feed very large spans in parts.
    constexpr std::uint64_t kPart = std::uint64_t(1) << 30;
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        // Each part is at most 2^30 bytes, so the cast to size_t cannot truncate even where size_t
        // is 32 bits; a 3 GiB span becomes three 1 GiB calls.
        const std::uint64_t n = length < kPart ? length : kPart;
        EVP_DigestUpdate(m_context.get(), p, static_cast<std::size_t>(n));
        p += n;
        length -= n;
    }
}

Sha256::Digest Sha256::finish()
{
    Digest digest{};
    unsigned int size = 0;
    EVP_DigestFinal_ex(m_context.get(), digest.data(), &size);
    // Re-initialising here means the next update starts a fresh digest instead of continuing the
    // finished one.
    start(m_context.get());
    return digest;
}

std::string Sha256::hex(const Digest& digest)
{
    static constexpr char kAlphabet[] = "0123456789abcdef";
    // 32 digest bytes give 64 characters, high nibble first, so the byte 0x3A becomes "3a".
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
    // A null result returns false before the file is even opened.
    return result && hashFile(path, *result) == FileDigestStatus::Ok;
}

FileDigestStatus hashFile(const std::filesystem::path& path, std::string& hex, const std::function<void()>& beforeRead)
{
    // O_CLOEXEC keeps the descriptor out of any child process started while hashing.
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0)
        return FileDigestStatus::OpenFailed;
    struct stat info {};
    // A folder opens but cannot be read; that is an error, not empty.
    if (::fstat(file.get(), &info) != 0 || S_ISDIR(info.st_mode))
        return FileDigestStatus::ReadFailed;
    ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    const std::unique_ptr<char[]> buffer(new char[kFileBlock]);
    Sha256 sha;
    for (;;) {
        // The callback also runs before the final read that returns 0. If it throws, the exception
        // propagates, Descriptor closes the file and hex stays untouched.
        if (beforeRead)
            beforeRead();
        const ssize_t n = ::read(file.get(), buffer.get(), kFileBlock);
        // A read interrupted by a signal is simply retried.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return FileDigestStatus::ReadFailed;
        if (n == 0)
            break;
        sha.update(buffer.get(), static_cast<std::uint64_t>(n));
    }
    hex = Sha256::hex(sha.finish());
    return FileDigestStatus::Ok;
}

}  // namespace quillora::edit
