#pragma once

#include "audio/voice_params.h"
#include "dsp/pitch_config.h"

#include <QList>
#include <QString>

namespace quillora::desktop {

inline constexpr int kMaxUserPresets = 100;       // over both scopes together
inline constexpr int kMaxPresetNameLength = 40;   // before trimming
inline constexpr int kMaxPresetIdLength = 80;

// A named set of voice-processing values. The live scope (real-time retouch
// page) uses `liveFx` and `pitch`; the offline scope (mixing page) uses
// `pitch` and `offlineFx`; the unused block keeps its default.
struct VoicePreset {
    // The offline reverb of a mix.
    struct OfflineFx {
        bool enabled = false;
        std::int32_t wet = 20;          // percent, 0..100
        std::int32_t decayMs = 1500;    // 0..30000
        std::int32_t preDelayMs = 0;    // 0..500

        friend bool operator==(const OfflineFx&, const OfflineFx&) = default;
    };

    QString id;     // "system.<word>" built in, "user.<uuid>" made by the user
    QString name;
    audio::VoiceParams liveFx;
    dsp::PitchConfig pitch;
    OfflineFx offlineFx;

    friend bool operator==(const VoicePreset&, const VoicePreset&) = default;
};

// The four built-in presets, always in the same order; never stored.
QList<VoicePreset> systemVoicePresets();

// Only ids beginning with "user." (case-sensitive) belong to user presets,
// which alone can be stored and removed.
bool isUserPresetId(const QString& id);

// Whether two presets hold the same settings for the scope: all pitch fields
// and, live, the six amounts compared after clamping to 100, or, offline, the
// reverb block. Id and name do not count.
bool sameSettings(const VoicePreset& a, const VoicePreset& b, bool offline);

}  // namespace quillora::desktop
