#pragma once

#include <QJsonValue>

#include <optional>

namespace quillora::desktop::detail {

// The value of a JSON number that is a whole number within 64 bits; nothing
// for other numbers and other types.
std::optional<qint64> jsonInteger(const QJsonValue& value);

// A JSON number equal to `number` (1 and 1.0 both match 1).
bool isJsonNumber(const QJsonValue& value, double number);

// "^[a-f0-9]{64}$"
bool isLowerHexDigest(const QString& text);

}  // namespace quillora::desktop::detail
