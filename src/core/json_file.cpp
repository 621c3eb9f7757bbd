#include "core/json_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>

namespace quillora::desktop {
namespace {

constexpr qint64 kReadPiece = 65536;

}  // namespace

QJsonObject readJsonObject(const QString& path, qint64 maxBytes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Read one byte past the limit so an oversized file is recognised even
    // when its reported size is wrong (pipes, growing files). In pieces: a
    // single read would reserve the whole limit however small the file.
    QByteArray bytes;
    while (bytes.size() <= maxBytes) {
        const QByteArray piece = file.read(std::min<qint64>(kReadPiece, maxBytes + 1 - bytes.size()));
        if (piece.isEmpty())
            break;
        bytes += piece;
    }
    if (bytes.size() > maxBytes)
        return {};
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return {};
    return document.object();
}

bool writeFileAtomic(const QString& path, const QByteArray& bytes)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QSaveFile file(path);
    // Unbuffered: a short write (full disk, size limit) shows in write()'s
    // count; a buffered flush loses it and the commit would keep a cut file.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return false;
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

bool writeJsonObject(const QString& path, const QJsonObject& object, QJsonDocument::JsonFormat format)
{
    return writeFileAtomic(path, QJsonDocument(object).toJson(format));
}

}  // namespace quillora::desktop
