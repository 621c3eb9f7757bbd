/*
 * Converts a dsp::PitchConfig to and from a JSON object using two tables that pair each key with a
 * pointer to an int32 member, so writing and reading walk the same key list. pitchJson writes
 * every field with no checks. readPitchJson checks the two required booleans, the five required
 * numbers (0..10000) and the eight optional numbers (-1200..16000, with PitchConfig{} defaults for
 * missing keys). The config's own valid() then decides the result. isWholeNumber and wholeNumber
 * hold the number checks both loops share.
 */
#include "core/pitch_config_json.h"

#include <QLatin1String>

#include <array>
#include <cmath>

namespace quillora::desktop {
namespace {

using Field = std::int32_t dsp::PitchConfig::*;

// One table entry: the JSON key, plus the member read and written through config.*field.
struct NumberKey {
    QLatin1String key;
    Field field;
};

// Required numbers, read first, sieve 0..10000.
const std::array<NumberKey, 5> kRequired{{
    {QLatin1String("strength"), &dsp::PitchConfig::strength},
    {QLatin1String("retuneMs"), &dsp::PitchConfig::retuneMs},
    {QLatin1String("toleranceCents"), &dsp::PitchConfig::toleranceCents},
    {QLatin1String("scale"), &dsp::PitchConfig::scale},
    {QLatin1String("tonic"), &dsp::PitchConfig::tonic},
}};

// Optional numbers, sieve -1200..16000, default from PitchConfig{}.
const std::array<NumberKey, 8> kOptional{{
    {QLatin1String("transposeCents"), &dsp::PitchConfig::transposeCents},
    {QLatin1String("formantCents"), &dsp::PitchConfig::formantCents},
    {QLatin1String("mappingCents"), &dsp::PitchConfig::mappingCents},
    {QLatin1String("tonalityHz"), &dsp::PitchConfig::tonalityHz},
    {QLatin1String("formantBaseHz"), &dsp::PitchConfig::formantBaseHz},
    {QLatin1String("tempoPercent"), &dsp::PitchConfig::tempoPercent},
    {QLatin1String("windowMs"), &dsp::PitchConfig::windowMs},
    {QLatin1String("hopDivisor"), &dsp::PitchConfig::hopDivisor},
}};

const QLatin1String kEnabled("enabled");
const QLatin1String kPreserveFormants("preserveFormants");
const QLatin1String kSplitComputation("splitComputation");

}  // namespace

bool isWholeNumber(const QJsonValue& value)
{
    const double number = value.toDouble();
    return value.isDouble() && std::isfinite(number) && std::floor(number) == number;
}

std::optional<int> wholeNumber(const QJsonValue& value, double low, double high)
{
    // The range test keeps the cast below defined.
    const double number = value.toDouble();
    if (!isWholeNumber(value) || number < low || number > high)
        return std::nullopt;
    // Example: 440.0 with range 0..10000 gives 440; 10001.0 or -1.0 gives nothing.
    return static_cast<int>(number);
}

QJsonObject pitchJson(const dsp::PitchConfig& config)
{
    QJsonObject object;
    object.insert(kEnabled, config.enabled);
    for (const NumberKey& number : kRequired)
        object.insert(number.key, config.*number.field);
    object.insert(kPreserveFormants, config.preserveFormants);
    for (const NumberKey& number : kOptional)
        object.insert(number.key, config.*number.field);
    object.insert(kSplitComputation, config.splitComputation);
    return object;
}

bool readPitchJson(const QJsonObject& object, dsp::PitchConfig& config)
{
    const QJsonValue enabled = object.value(kEnabled);
    const QJsonValue preserveFormants = object.value(kPreserveFormants);
    if (!enabled.isBool() || !preserveFormants.isBool())
        return false;

    // An absent required key reads as undefined, which is not a double, so it fails here like a
    // wrong type.
    for (const NumberKey& number : kRequired) {
        const std::optional<int> value = wholeNumber(object.value(number.key), 0, 10000);
        if (!value)
            return false;
        config.*number.field = *value;
    }

    const dsp::PitchConfig defaults;
    // Optional values are collected in a scratch array and copied only after all eight pass, so a
    // bad optional number leaves those eight fields as they were.
    std::array<int, kOptional.size()> optional{};
    for (std::size_t i = 0; i < kOptional.size(); ++i) {
        const QJsonValue value = object.value(kOptional[i].key);
        // Only a missing key takes the default; an explicit null is not undefined and fails in
        // wholeNumber.
        if (value.isUndefined()) {
            optional[i] = defaults.*kOptional[i].field;
            continue;
        }
        const std::optional<int> number = wholeNumber(value, -1200, 16000);
        if (!number)
            return false;
        optional[i] = *number;
    }
    for (std::size_t i = 0; i < kOptional.size(); ++i)
        config.*kOptional[i].field = optional[i];

    const QJsonValue split = object.value(kSplitComputation);
    // A missing splitComputation means false; one that is present but not a boolean rejects the
    // whole object.
    if (!split.isUndefined() && !split.isBool())
        return false;
    config.splitComputation = split.toBool(false);

    // The booleans are assigned only after every number check has passed.
    config.enabled = enabled.toBool();
    config.preserveFormants = preserveFormants.toBool();
    return config.valid();
}

}  // namespace quillora::desktop
