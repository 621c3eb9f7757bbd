/*
 * Builds the four built-in voice presets from fixed values, recognises user presets by their id
 * prefix, and compares the settings of two presets for one scope while ignoring id and name.
 */
#include "core/voice_preset.h"

namespace quillora::desktop {
namespace {

// The pitch block keeps its PitchConfig defaults here; presets that need other pitch values set
// them after this returns.
VoicePreset builtIn(const char* id, const QString& name, audio::VoiceParams liveFx,
                    VoicePreset::OfflineFx offlineFx)
{
    VoicePreset preset;
    preset.id = QString::fromLatin1(id);
    preset.name = name;
    preset.liveFx = liveFx;
    preset.offlineFx = offlineFx;
    return preset;
}

}  // namespace

QList<VoicePreset> systemVoicePresets()
{
    VoicePreset space = builtIn("system.space", QStringLiteral("空间回响"), {65, 12, 0, 25, 5, 0},
                                {true, 28, 2400, 30});

    // Hard snapping: full strength, instant retune, no tolerance.
    VoicePreset electric = builtIn("system.electric", QStringLiteral("电音人声"), {12, 4, 0, 65, 5, 0},
                                   {true, 8, 800, 15});
    electric.pitch.enabled = true;
    electric.pitch.strength = 100;
    electric.pitch.retuneMs = 0;
    electric.pitch.toleranceCents = 0;

    VoicePreset clear = builtIn("system.clear", QStringLiteral("清澈人声"), {6, 0, 0, 80, 5, 0},
                                {true, 6, 500, 20});

    // The formant shift is kept for when the user turns correction on.
    VoicePreset magnetic = builtIn("system.magnetic", QStringLiteral("磁性人声"), {12, 3, 12, 70, 5, 0},
                                   {true, 8, 700, 15});
    magnetic.pitch.formantCents = -100;

    // Each call builds fresh copies in this fixed order.
    return {space, electric, clear, magnetic};
}

bool isUserPresetId(const QString& id)
{
    // The match is exact and untrimmed, so "User.x" or " user.x" is not a user id.
    return id.startsWith(QLatin1String("user."), Qt::CaseSensitive);
}

bool sameSettings(const VoicePreset& a, const VoicePreset& b, bool offline)
{
    // Pitch counts in both scopes, so it is checked before the scope is chosen.
    if (a.pitch != b.pitch)
        return false;
    if (offline)
        return a.offlineFx == b.offlineFx;
    // The live amounts are compared in packed form, so values that pack alike count as equal.
    return audio::packVoiceParams(a.liveFx) == audio::packVoiceParams(b.liveFx);
}

}  // namespace quillora::desktop
