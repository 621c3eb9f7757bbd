#pragma once

#include "dsp/pitch_config.h"

#include <QJsonObject>
#include <QJsonValue>

#include <optional>

namespace quillora::desktop {

// The sixteen-key object of a pitch configuration: booleans as JSON booleans,
// the thirteen integers as JSON numbers. Never fails and checks no range.
QJsonObject pitchJson(const dsp::PitchConfig& config);

// Fills `config` from `object`; true when every required key is present with
// the right type, every number is a whole number within its sieve range and
// the result passes PitchConfig::valid(). On false `config` may be partly
// overwritten, so callers pass a scratch copy.
bool readPitchJson(const QJsonObject& object, dsp::PitchConfig& config);

// True for a JSON number holding a whole number (12.0 counts, 12.5 not).
bool isWholeNumber(const QJsonValue& value);

// The value as an int when it is a JSON number holding a whole number within
// low..high (both within the int range); a string, a boolean or a fraction
// gives nothing.
std::optional<int> wholeNumber(const QJsonValue& value, double low, double high);

}  // namespace quillora::desktop
