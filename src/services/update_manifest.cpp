#include "services/update_manifest.h"

namespace quillora::update {
namespace {

constexpr char kReleasePublicKey[] = QUILLORA_RELEASE_PUBLIC_KEY;

int nibble(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

}  // namespace

TrustedKeys releaseKeys()
{
    const QByteArray hex(kReleasePublicKey);
    if (hex.size() != 64)
        return {};
    QByteArray key;
    for (qsizetype i = 0; i < hex.size(); i += 2) {
        const int high = nibble(hex[i]);
        const int low = nibble(hex[i + 1]);
        if (high < 0 || low < 0)
            return {};
        key.append(static_cast<char>(high << 4 | low));
    }
    return {{QByteArray(kReleaseKeyId), key}};
}

}  // namespace quillora::update
