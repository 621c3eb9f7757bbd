#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace quillora::test {

// Writes `bytes` to `path`, creating missing folders. False on any failure.
bool writeFile(const QString& path, const QByteArray& bytes);

// The whole file, or an empty array when it cannot be read.
QByteArray readFile(const QString& path);

// The JSON object stored in `path` (no size cap), empty when unreadable.
QJsonObject readJson(const QString& path);

// Compact JSON of `object` padded with trailing blanks to exactly `size`
// bytes (still valid JSON); shorter objects only.
QByteArray paddedJson(const QJsonObject& object, qsizetype size);

}  // namespace quillora::test
