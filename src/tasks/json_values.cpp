/*
 * Small JSON value tests used by the report checks: reading a JSON number as a whole 64-bit
 * integer, comparing a JSON number with a given value, and matching a lowercase 64-character
 * hexadecimal text.
 */
#include "tasks/json_values.h"

#include <QString>

#include <cmath>

namespace quillora::desktop::detail {

std::optional<qint64> jsonInteger(const QJsonValue& value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // 2^63 is the first double past the range of qint64.
    if (!std::isfinite(number) || std::trunc(number) != number || number < -9223372036854775808.0
        || number >= 9223372036854775808.0)
        return std::nullopt;
    // The range check above keeps the truncated value strictly inside qint64, so this cast is
    // defined. For example, 3.0 gives 3, while 3.5 and 1e19 give nothing.
    return static_cast<qint64>(number);
}

bool isJsonNumber(const QJsonValue& value, double number)
{
    return value.isDouble() && value.toDouble() == number;
}

bool isLowerHexDigest(const QString& text)
{
    if (text.size() != 64)
        return false;
    for (const QChar c : text) {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    }
    return true;
}

}  // namespace quillora::desktop::detail
