#pragma once

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

namespace quillora::desktop {

inline constexpr qint64 kSmallJsonLimit = 65536;

// The JSON object stored in `path`, or an empty object when the file cannot be
// opened, is larger than `maxBytes`, is not valid JSON or holds no object.
QJsonObject readJsonObject(const QString& path, qint64 maxBytes = kSmallJsonLimit);

// Creates the folder with missing parents and writes `object` through an
// atomic save file. True only when every byte was written and committed; a
// failed write leaves the old file untouched.
bool writeJsonObject(const QString& path, const QJsonObject& object,
                     QJsonDocument::JsonFormat format = QJsonDocument::Compact);

// Writes `bytes` to `path` through an atomic save file (folder created).
bool writeFileAtomic(const QString& path, const QByteArray& bytes);

}  // namespace quillora::desktop
