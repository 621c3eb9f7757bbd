#pragma once

#include <QCryptographicHash>
#include <QString>

namespace quillora::desktop::detail {

// The only form in which a device id may reach an event: the lower-case hex
// SHA-256 of its UTF-8 bytes.
inline QString hashDevice(const QString& id)
{
    return QString::fromLatin1(QCryptographicHash::hash(id.toUtf8(), QCryptographicHash::Sha256).toHex());
}

}  // namespace quillora::desktop::detail
