/*
 * Holds the JSON key spellings of settings.json as compile-time QLatin1String constants, so every
 * reader and writer spells each key the same way. The top block names top-level settings. The
 * later block names the voice-preset and retouch sections and the fields used inside their
 * objects. Spellings are stored data: changing one makes values saved under the old spelling
 * invisible to the code that reads them.
 */
#pragma once

#include <QLatin1String>

// Keys of settings.json.
namespace quillora::desktop::settings_keys {

// inline constexpr gives one definition shared by every file that includes this header, and the
// literal's length is fixed at compile time, so no string is built at run time.
inline constexpr QLatin1String kSchema{"schema"};
inline constexpr QLatin1String kInput{"input"};
inline constexpr QLatin1String kOutput{"output"};
// "id" and "name" are also the spellings of kPresetId and kPresetName; equal keys can coexist only
// in different JSON objects.
inline constexpr QLatin1String kDeviceId{"id"};
inline constexpr QLatin1String kDeviceName{"name"};
// kSing and kChat, like kInput and kOutput, are single plain words; anything else that uses the
// same word in the same object would collide with them.
inline constexpr QLatin1String kSing{"sing"};
inline constexpr QLatin1String kChat{"chat"};
inline constexpr QLatin1String kMode{"mode"};
inline constexpr QLatin1String kMasterOn{"masterOn"};
inline constexpr QLatin1String kRackAccompaniment{"rackAccompaniment"};
inline constexpr QLatin1String kKaraokeBoost{"karaokeBoost"};
inline constexpr QLatin1String kKaraokeBoostKeyed{"karaokeBoostKeyed"};
inline constexpr QLatin1String kKaraokePushToTalk{"karaokePushToTalk"};
inline constexpr QLatin1String kKaraokeMode{"karaokeMode"};
inline constexpr QLatin1String kKaraokeActivity{"karaokeActivity"};
inline constexpr QLatin1String kKaraokeControlSource{"karaokeControlSource"};
inline constexpr QLatin1String kKaraokeSongPlaying{"karaokeSongPlaying"};
inline constexpr QLatin1String kKaraokeSongsDir{"karaokeSongsDir"};
inline constexpr QLatin1String kKaraokeFolderDir{"karaokeFolderDir"};
inline constexpr QLatin1String kKaraokeSongFiles{"karaokeSongFiles"};
inline constexpr QLatin1String kKaraokeRemovedSongs{"karaokeRemovedSongs"};
inline constexpr QLatin1String kKaraokeSongFolders{"karaokeSongFolders"};
inline constexpr QLatin1String kKaraokeLibraryRemembered{"karaokeLibraryRemembered"};
inline constexpr QLatin1String kKaraokeOriginalVolume{"karaokeOriginalVolume"};
inline constexpr QLatin1String kKaraokeInstrumentalVolume{"karaokeInstrumentalVolume"};
inline constexpr QLatin1String kKaraokeLyricsVisible{"karaokeLyricsVisible"};
inline constexpr QLatin1String kMicThreshold{"micThreshold"};
inline constexpr QLatin1String kPushToTalkEnabled{"pushToTalkEnabled"};
inline constexpr QLatin1String kPushToTalkKey{"pushToTalkKey"};
inline constexpr QLatin1String kTrainingMaterialsDir{"trainingMaterialsDir"};
inline constexpr QLatin1String kTrainingModelName{"trainingModelName"};
inline constexpr QLatin1String kTrainingEpochs{"trainingEpochs"};
inline constexpr QLatin1String kConversionSongDir{"conversionSongDir"};
inline constexpr QLatin1String kConversionModelId{"conversionModelId"};
inline constexpr QLatin1String kConversionSeparator{"conversionSeparator"};
inline constexpr QLatin1String kConversionFormat{"conversionFormat"};
inline constexpr QLatin1String kConversionResultDir{"conversionResultDir"};
inline constexpr QLatin1String kMixingImportDir{"mixingImportDir"};
inline constexpr QLatin1String kMixingExportDir{"mixingExportDir"};
inline constexpr QLatin1String kEditorImportDir{"editorImportDir"};
inline constexpr QLatin1String kEditorExportDir{"editorExportDir"};
inline constexpr QLatin1String kTheme{"theme"};
inline constexpr QLatin1String kThemeChosen{"themeChosen"};
inline constexpr QLatin1String kLastPageIndex{"lastPageIndex"};
inline constexpr QLatin1String kWindowGeometry{"windowGeometry"};
// The window keys store geometry and the maximized flag separately, so a change to one leaves the
// other's stored value as it was.
inline constexpr QLatin1String kWindowMaximized{"windowMaximized"};

// Voice presets: the older flat live list and the current retouch section.
inline constexpr QLatin1String kVoicePresets{"voicePresets"};
// The section key's spelling is "retouchV2" itself; kRetouchVersion is a separate "version" field
// name, distinct from kPresetParamsVersion's "paramsVersion".
inline constexpr QLatin1String kRetouch{"retouchV2"};
inline constexpr QLatin1String kRetouchVersion{"version"};
inline constexpr QLatin1String kRetouchPresets{"presets"};
// Preset fields reuse the short words "id", "name" and "params", which is possible only because
// they are looked up inside a preset's own object.
inline constexpr QLatin1String kPresetId{"id"};
inline constexpr QLatin1String kPresetName{"name"};
inline constexpr QLatin1String kPresetParams{"params"};
inline constexpr QLatin1String kPresetScope{"scope"};
inline constexpr QLatin1String kPresetParamsVersion{"paramsVersion"};
inline constexpr QLatin1String kPresetPitch{"pitch"};
inline constexpr QLatin1String kPresetLiveFx{"liveFx"};
inline constexpr QLatin1String kPresetOfflineFx{"offlineFx"};
inline constexpr QLatin1String kScopeLive{"live"};
inline constexpr QLatin1String kScopeOffline{"offline"};
inline constexpr QLatin1String kFxReverb{"reverb"};
inline constexpr QLatin1String kFxDelay{"delay"};
inline constexpr QLatin1String kFxBass{"bass"};
inline constexpr QLatin1String kFxNatural{"natural"};
inline constexpr QLatin1String kFxLimit{"limit"};
inline constexpr QLatin1String kFxGain{"gain"};
// "enabled" is also the key pitch_config_json.cpp uses for PitchConfig::enabled, so an effect
// object and a pitch object cannot be merged into one without a clash.
inline constexpr QLatin1String kFxEnabled{"enabled"};
inline constexpr QLatin1String kFxWet{"wet"};
inline constexpr QLatin1String kFxDecayMs{"decayMs"};
inline constexpr QLatin1String kFxPreDelayMs{"preDelayMs"};

}  // namespace quillora::desktop::settings_keys
