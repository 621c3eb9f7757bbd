/*
 * File helpers for tests that report failure as false or an empty value: writeFile creates parent
 * folders before writing, readJson parses readFile's bytes, and paddedJson pads compact JSON with
 * trailing spaces.
 */
#include "support/fixture_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

namespace quillora::test {

bool writeFile(const QString& path, const QByteArray& bytes)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size() &&
           file.flush();
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QJsonObject readJson(const QString& path)
{
    return QJsonDocument::fromJson(readFile(path)).object();
}

QByteArray paddedJson(const QJsonObject& object, qsizetype size)
{
    QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Compact);
    // Example: 10 bytes of JSON with size 16 gain 6 spaces, while JSON already at or past size is
    // returned unchanged.
    if (bytes.size() < size)
        bytes.append(QByteArray(size - bytes.size(), ' '));
    return bytes;
}

}  // namespace quillora::test
