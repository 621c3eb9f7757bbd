// The update feed's manifest. The target signs what it is given with a key of
// its own, so the field rules behind the signature check are reached too.
#include "services/update_manifest.h"

#include "fuzz_support.h"

#include <sodium.h>

using namespace quillora::update;

namespace {

struct Signer {
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
    Signer()
    {
        if (sodium_init() < 0)
            std::abort();
        crypto_sign_keypair(publicKey, secretKey);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const Signer signer;
    static const TrustedKeys keys{
        {QByteArray(kReleaseKeyId), QByteArray(reinterpret_cast<const char*>(signer.publicKey), crypto_sign_PUBLICKEYBYTES)}};
    const QByteArray body = quillora::fuzz::bytesOf(data, size);
    Manifest manifest;
    QByteArray error;
    (void)parseManifest(body, keys, 1800000000, manifest, error);

    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(body.constData()),
                         std::uint64_t(body.size()), signer.secretKey);
    const QByteArray signedText =
        body + "signature=" + QByteArray(reinterpret_cast<const char*>(signature), crypto_sign_BYTES).toHex() + '\n';
    if (parseManifest(signedText, keys, 1800000000, manifest, error)) {
        FUZZ_CHECK(validVersion(manifest.version));
        FUZZ_CHECK(manifest.bytes <= kPackageMaxBytes);
    }
    return 0;
}
