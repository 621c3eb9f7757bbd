/*
 * Loads and saves the user settings JSON file and keeps the user voice presets in it. load parses
 * into a scratch Data and commits only on full success, recording a LoadStatus on every path. Flat
 * keys go through tables of member pointers that both readFlatKeys and settingsJson walk, so each
 * key is read and written the same way. Presets exist in a legacy flat live list and in the
 * "retouch" section; save writes both, and load prefers the retouch section when it is present. A
 * file from a newer format blocks every save, and a damaged or unknown file is kept aside before
 * the first save overwrites it. addPreset and removePreset save at once and roll back their change
 * when saving fails.
 */
#include "core/user_settings.h"

#include "core/json_file.h"
#include "core/pitch_config_json.h"
#include "core/settings_keys.h"
#include "platform/paths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QSet>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

namespace quillora::desktop {
namespace {

namespace keys = settings_keys;
using Data = UserSettings::Data;

// The file has no size limit of its own; this only stops a runaway read.
// The largest file the caps allow (11064 paths of 4096 characters) fits.
constexpr qint64 kSettingsReadLimit = qint64(256) * 1024 * 1024;

// load accepts only exactly this schema; a higher whole number blocks saving, anything else is
// treated as unknown.
constexpr int kSchemaVersion = 1;
// Written into the retouch section and into each preset. Presets are read only when their version
// lies in kOldestRetouchVersion..kRetouchVersion.
constexpr int kRetouchVersion = 4;
constexpr int kOldestRetouchVersion = 2;

const QString kPresetLimitMessage = QStringLiteral("最多可创建 100 套模板，请先删除不需要的模板。");
const QString kPresetInvalidMessage = QStringLiteral("请输入有效的模板名称与参数。");
const QString kPresetDuplicateNameMessage = QStringLiteral("已有同名模板，请换一个名称。");
const QString kPresetDuplicateIdMessage = QStringLiteral("模板标识重复。");
const QString kPresetRangeMessage = QStringLiteral("模板效果参数超出范围。");
const QString kPresetSaveMessage = QStringLiteral("模板保存失败，请检查数据目录权限或磁盘空间。");

// ---- flat keys -----------------------------------------------------------

struct IntKey {
    QLatin1String key;
    // A member pointer into Data, so one table entry drives both reading and writing of the key.
    int Data::*field;
    // Inclusive bounds passed to std::clamp.
    int low;
    int high;
};

// Clamped integers read unconditionally; "mode", "karaokeBoost" and "theme"
// have rules of their own.
const std::array<IntKey, 9> kClampedInts{{
    {keys::kKaraokeMode, &Data::karaokeMode, 0, 1},
    {keys::kKaraokeActivity, &Data::karaokeActivity, 0, 3},
    {keys::kKaraokeControlSource, &Data::karaokeControlSource, 0, 1},
    {keys::kKaraokeOriginalVolume, &Data::karaokeOriginalVolume, 0, 200},
    {keys::kKaraokeInstrumentalVolume, &Data::karaokeInstrumentalVolume, 0, 200},
    {keys::kMicThreshold, &Data::micThreshold, -70, -10},
    {keys::kPushToTalkKey, &Data::pushToTalkKey, 0, 67108948},
    {keys::kTrainingEpochs, &Data::trainingEpochs, 1, 2000},
    {keys::kLastPageIndex, &Data::lastPageIndex, 0, 4},
}};

// A flag is taken only when the JSON holds a real boolean; any other value keeps the current
// default.
struct BoolKey {
    QLatin1String key;
    bool Data::*field;
};

const std::array<BoolKey, 7> kBools{{
    {keys::kMasterOn, &Data::masterOn},
    {keys::kRackAccompaniment, &Data::rackAccompaniment},
    {keys::kKaraokeSongPlaying, &Data::karaokeSongPlaying},
    {keys::kKaraokeLibraryRemembered, &Data::karaokeLibraryRemembered},
    {keys::kPushToTalkEnabled, &Data::pushToTalkEnabled},
    {keys::kThemeChosen, &Data::themeChosen},
    {keys::kWindowMaximized, &Data::windowMaximized},
}};

struct StringKey {
    QLatin1String key;
    QString Data::*field;
};

// Only string values are taken; other types leave the field unchanged.
const std::array<StringKey, 14> kStrings{{
    {keys::kKaraokeSongsDir, &Data::karaokeSongsDir},
    {keys::kKaraokeFolderDir, &Data::karaokeFolderDir},
    {keys::kTrainingMaterialsDir, &Data::trainingMaterialsDir},
    {keys::kTrainingModelName, &Data::trainingModelName},
    {keys::kConversionSongDir, &Data::conversionSongDir},
    {keys::kConversionModelId, &Data::conversionModelId},
    {keys::kConversionSeparator, &Data::conversionSeparator},
    {keys::kConversionFormat, &Data::conversionFormat},
    {keys::kConversionResultDir, &Data::conversionResultDir},
    {keys::kMixingImportDir, &Data::mixingImportDir},
    {keys::kMixingExportDir, &Data::mixingExportDir},
    {keys::kEditorImportDir, &Data::editorImportDir},
    {keys::kEditorExportDir, &Data::editorExportDir},
    {keys::kWindowGeometry, &Data::windowGeometry},
}};

// `cap` limits the entries kept on reading and the entries written on saving.
struct PathListKey {
    QLatin1String key;
    QStringList Data::*field;
    int cap;
};

const std::array<PathListKey, 3> kPathLists{{
    {keys::kKaraokeSongFiles, &Data::karaokeSongFiles, kMaxSongFiles},
    {keys::kKaraokeRemovedSongs, &Data::karaokeRemovedSongs, kMaxRemovedSongs},
    {keys::kKaraokeSongFolders, &Data::karaokeSongFolders, kMaxSongFolders},
}};

// Not a number, a fraction or outside the 32-bit range: the fallback;
// otherwise clamped into low..high.
int clampedInt(const QJsonValue& value, int fallback, int low, int high)
{
    // Example: karaokeOriginalVolume 350 becomes 200, -5 becomes 0, and 2.5 keeps the current
    // value.
    const std::optional<int> number =
        wholeNumber(value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
    return number ? std::clamp(*number, low, high) : fallback;
}

QString stringOf(const QJsonValue& value)
{
    return value.isString() ? value.toString() : QString();
}

UserSettings::DeviceChoice readDevice(const QJsonValue& value)
{
    // A non-object value reads as an empty object, so both id and name come back empty.
    const QJsonObject object = value.toObject();
    return {stringOf(object.value(keys::kDeviceId)), stringOf(object.value(keys::kDeviceName))};
}

QJsonObject deviceJson(const UserSettings::DeviceChoice& device)
{
    return {{keys::kDeviceId, device.id}, {keys::kDeviceName, device.name}};
}

// Keeps the first entry for each platform::pathKey, in file order. Example with cap 2: ["rel",
// "/a", "/a", "/b", "/c"] gives ["/a", "/b"].
QStringList readPathList(const QJsonValue& value, int cap)
{
    QStringList paths;
    QSet<QString> taken;
    const QJsonArray array = value.toArray();
    for (const QJsonValue& element : array) {
        // Tested before each element, so the cap counts only accepted paths; skipped entries do
        // not use it up.
        if (paths.size() >= cap)
            break;
        if (!element.isString())
            continue;
        const QString path = element.toString();
        if (path.size() > kMaxSettingsPathLength || !QDir::isAbsolutePath(path))
            continue;
        const QString key = platform::pathKey(path);
        if (taken.contains(key))
            continue;
        taken.insert(key);
        paths.append(path);
    }
    return paths;
}

// ---- voice amounts -------------------------------------------------------

using Amount = std::int32_t audio::VoiceParams::*;

struct AmountKey {
    QLatin1String key;
    Amount field;
};

// The order of the arrays in the file and the keys of "liveFx".
const std::array<AmountKey, 6> kAmounts{{
    {keys::kFxReverb, &audio::VoiceParams::reverb},
    {keys::kFxDelay, &audio::VoiceParams::delay},
    {keys::kFxBass, &audio::VoiceParams::bass},
    {keys::kFxNatural, &audio::VoiceParams::natural},
    {keys::kFxLimit, &audio::VoiceParams::limit},
    {keys::kFxGain, &audio::VoiceParams::gain},
}};

// Element i sets amount i, clamped to 0..100; a non-whole element reads as
// 0; missing elements keep what `params` holds.
void readAmountArray(const QJsonValue& value, audio::VoiceParams& params)
{
    // Example: [30, 2.5, 150] sets reverb 30, delay 0 and bass 100, and leaves natural, limit and
    // gain as they were.
    const QJsonArray array = value.toArray();
    const qsizetype count = std::min<qsizetype>(array.size(), qsizetype(kAmounts.size()));
    for (qsizetype i = 0; i < count; ++i) {
        const QJsonValue element = array.at(i);
        // Clamping the double before the cast keeps the conversion in range.
        params.*kAmounts[i].field =
            isWholeNumber(element) ? static_cast<std::int32_t>(std::clamp(element.toDouble(), 0.0, 100.0)) : 0;
    }
}

QJsonArray amountArray(const audio::VoiceParams& params)
{
    QJsonArray array;
    for (const AmountKey& amount : kAmounts)
        array.append(params.*amount.field);
    return array;
}

// ---- presets -------------------------------------------------------------

QString nameKey(const QString& name)
{
    // Case folding makes "Echo" and "ECHO" the same name.
    return name.toCaseFolded();
}

// Names are unique per scope: "live:<folded name>" or "offline:<folded name>".
QString scopedNameKey(bool offline, const QString& name)
{
    // Example: "live:echo". The same name may therefore exist once in each scope.
    return QString(offline ? keys::kScopeOffline : keys::kScopeLive) + QLatin1Char(':') + nameKey(name);
}

bool presetIdUsable(const QString& id)
{
    return isUserPresetId(id) && id.size() <= kMaxPresetIdLength;
}

bool presetNameUsable(const QString& trimmed)
{
    // Callers pass the trimmed name, so a name of spaces only is rejected as empty.
    return !trimmed.isEmpty() && trimmed.size() <= kMaxPresetNameLength;
}

// Six whole numbers 0..100, from an array (legacy list) or from "liveFx".
bool readStrictAmounts(const QJsonArray& array, audio::VoiceParams& params)
{
    // Exactly six elements are required; five or seven reject the whole preset. params may already
    // be partly written when a later element fails.
    if (array.size() != qsizetype(kAmounts.size()))
        return false;
    for (std::size_t i = 0; i < kAmounts.size(); ++i) {
        const std::optional<int> amount = wholeNumber(array.at(qsizetype(i)), 0, 100);
        if (!amount)
            return false;
        params.*kAmounts[i].field = *amount;
    }
    return true;
}

// Every amount key must be present, or the preset is rejected; extra keys are ignored.
bool readStrictAmounts(const QJsonObject& object, audio::VoiceParams& params)
{
    QJsonArray array;
    for (const AmountKey& amount : kAmounts) {
        if (!object.contains(amount.key))
            return false;
        array.append(object.value(amount.key));
    }
    return readStrictAmounts(array, params);
}

QJsonObject liveFxJson(const audio::VoiceParams& params)
{
    QJsonObject object;
    for (const AmountKey& amount : kAmounts)
        object.insert(amount.key, params.*amount.field);
    return object;
}

// All four fields must be valid and "enabled" must be a real boolean; on any failure `fx` is left
// untouched.
bool readOfflineFx(const QJsonObject& object, VoicePreset::OfflineFx& fx)
{
    const QJsonValue enabled = object.value(keys::kFxEnabled);
    const std::optional<int> wet = wholeNumber(object.value(keys::kFxWet), 0, 100);
    const std::optional<int> decayMs = wholeNumber(object.value(keys::kFxDecayMs), 0, 30000);
    const std::optional<int> preDelayMs = wholeNumber(object.value(keys::kFxPreDelayMs), 0, 500);
    if (!enabled.isBool() || !wet || !decayMs || !preDelayMs)
        return false;
    fx = {enabled.toBool(), *wet, *decayMs, *preDelayMs};
    return true;
}

QJsonObject offlineFxJson(const VoicePreset::OfflineFx& fx)
{
    return {{keys::kFxEnabled, fx.enabled},
            {keys::kFxWet, fx.wet},
            {keys::kFxDecayMs, fx.decayMs},
            {keys::kFxPreDelayMs, fx.preDelayMs}};
}

// Each preset is stamped with the current kRetouchVersion. Offline presets carry only the offline
// block and live presets only the live block.
QJsonObject presetJson(const VoicePreset& preset, bool offline)
{
    QJsonObject object{{keys::kPresetId, preset.id},
                       {keys::kPresetName, preset.name},
                       {keys::kPresetScope, offline ? keys::kScopeOffline : keys::kScopeLive},
                       {keys::kPresetParamsVersion, kRetouchVersion},
                       {keys::kPresetPitch, pitchJson(preset.pitch)}};
    if (offline)
        object.insert(keys::kPresetOfflineFx, offlineFxJson(preset.offlineFx));
    else
        object.insert(keys::kPresetLiveFx, liveFxJson(preset.liveFx));
    return object;
}

// Ids and case-folded names taken so far while reading one list.
struct PresetRegistry {
    QSet<QString> ids;
    QSet<QString> names;
};

// The older flat list of live presets.
void readLegacyPresets(const QJsonArray& array, QList<VoicePreset>& live)
{
    // Built-in names are reserved, so a stored preset cannot shadow a system preset.
    PresetRegistry taken;
    for (const VoicePreset& builtIn : systemVoicePresets())
        taken.names.insert(nameKey(builtIn.name));
    for (const QJsonValue& element : array) {
        // The cap counts accepted presets only.
        if (live.size() >= kMaxUserPresets)
            break;
        const QJsonObject object = element.toObject();
        VoicePreset preset;
        preset.id = stringOf(object.value(keys::kPresetId));
        preset.name = stringOf(object.value(keys::kPresetName)).trimmed();
        // For a duplicate id or name the first occurrence in the file wins; later ones are
        // dropped.
        if (!presetIdUsable(preset.id) || taken.ids.contains(preset.id) || !presetNameUsable(preset.name)
            || taken.names.contains(nameKey(preset.name))
            || !readStrictAmounts(object.value(keys::kPresetParams).toArray(), preset.liveFx))
            continue;
        taken.ids.insert(preset.id);
        taken.names.insert(nameKey(preset.name));
        live.append(preset);
    }
}

// True when the section or one of its presets comes from a newer format.
bool retouchIsNewer(const QJsonObject& section)
{
    // A section version outside kOldestRetouchVersion..kRetouchVersion, including a missing one,
    // counts as newer here, and that blocks every save.
    if (!wholeNumber(section.value(keys::kRetouchVersion), kOldestRetouchVersion, kRetouchVersion))
        return true;
    const QJsonArray presets = section.value(keys::kRetouchPresets).toArray();
    return std::any_of(presets.begin(), presets.end(), [](const QJsonValue& element) {
        const QJsonValue version = element.toObject().value(keys::kPresetParamsVersion);
        // Only a whole preset version above kRetouchVersion counts. Lower or malformed versions
        // are simply skipped by readRetouchPresets.
        return isWholeNumber(version) && version.toDouble() > kRetouchVersion;
    });
}

void readRetouchPresets(const QJsonArray& array, Data& data)
{
    PresetRegistry taken;
    // Built-in names are reserved in both scopes.
    for (const VoicePreset& builtIn : systemVoicePresets()) {
        taken.names.insert(scopedNameKey(false, builtIn.name));
        taken.names.insert(scopedNameKey(true, builtIn.name));
    }
    for (const QJsonValue& element : array) {
        // The cap covers both scopes together, as addPreset does.
        if (data.livePresets.size() + data.offlinePresets.size() >= kMaxUserPresets)
            break;
        const QJsonObject object = element.toObject();
        const QString scope = stringOf(object.value(keys::kPresetScope));
        const bool offline = scope == keys::kScopeOffline;
        // A preset with a missing or unknown scope is skipped.
        if (!offline && scope != keys::kScopeLive)
            continue;
        if (!wholeNumber(object.value(keys::kPresetParamsVersion), kOldestRetouchVersion, kRetouchVersion))
            continue;
        VoicePreset preset;
        preset.id = stringOf(object.value(keys::kPresetId));
        preset.name = stringOf(object.value(keys::kPresetName)).trimmed();
        const QString scopedName = scopedNameKey(offline, preset.name);
        if (!presetIdUsable(preset.id) || taken.ids.contains(preset.id) || !presetNameUsable(preset.name)
            || taken.names.contains(scopedName))
            continue;
        // A preset rejected here or below reserves neither its id nor its name, so a later valid
        // entry may still use them.
        if (!readPitchJson(object.value(keys::kPresetPitch).toObject(), preset.pitch))
            continue;
        const bool blockRead = offline
            ? readOfflineFx(object.value(keys::kPresetOfflineFx).toObject(), preset.offlineFx)
            : readStrictAmounts(object.value(keys::kPresetLiveFx).toObject(), preset.liveFx);
        if (!blockRead)
            continue;
        taken.ids.insert(preset.id);
        taken.names.insert(scopedName);
        (offline ? data.offlinePresets : data.livePresets).append(preset);
    }
}

// Reads into a scratch value so a half-read pitch set never reaches `target`; an invalid set keeps
// the value already there.
void readPitchSet(const QJsonValue& value, dsp::PitchConfig& target)
{
    dsp::PitchConfig scratch;
    if (readPitchJson(value.toObject(), scratch))
        target = scratch;
}

void readFlatKeys(const QJsonObject& root, Data& data)
{
    // The current value of each field is the fallback, so missing keys keep the Data defaults.
    for (const IntKey& number : kClampedInts)
        data.*number.field = clampedInt(root.value(number.key), data.*number.field, number.low, number.high);
    for (const BoolKey& flag : kBools) {
        const QJsonValue value = root.value(flag.key);
        if (value.isBool())
            data.*flag.field = value.toBool();
    }
    for (const StringKey& text : kStrings) {
        const QJsonValue value = root.value(text.key);
        if (value.isString())
            data.*text.field = value.toString();
    }
    // Path lists are replaced outright; a missing or non-array key gives an empty list.
    for (const PathListKey& list : kPathLists)
        data.*list.field = readPathList(root.value(list.key), list.cap);

    const QJsonValue mode = root.value(keys::kMode);
    // Only the number 1 selects mode 1. Example: 2 or "1" reads as 0.
    data.mode = mode.isDouble() && mode.toDouble() == 1 ? 1 : 0;

    // Files without the marker predate karaokeBoost: push-to-talk came from
    // karaokeMode then.
    if (root.contains(keys::kKaraokeBoostKeyed)) {
        // Boost is clamped to 0..2 with fallback 0, and push-to-talk counts only when it is a real
        // true.
        data.karaokeBoost = clampedInt(root.value(keys::kKaraokeBoost), 0, 0, 2);
        data.karaokePushToTalk = root.value(keys::kKaraokePushToTalk).toBool(false);
    } else {
        data.karaokeBoost = 0;
        data.karaokePushToTalk = data.karaokeMode == 1;
    }

    // The stored theme counts only once the user picked one.
    data.theme = data.themeChosen ? clampedInt(root.value(keys::kTheme), 2, 0, 2) : 2;
    data.themeDefaulted = !data.themeChosen;
    // Always reset to true on load, although save writes the current value.
    data.karaokeLyricsVisible = true;
}

// Both preset formats are written, so a reader of only the legacy list still finds the live
// presets. Offline presets go only into the retouch section.
QJsonObject settingsJson(const Data& data)
{
    QJsonObject root;
    root.insert(keys::kSchema, kSchemaVersion);
    root.insert(keys::kInput, deviceJson(data.input));
    root.insert(keys::kOutput, deviceJson(data.output));
    root.insert(keys::kSing, amountArray(data.sing));
    root.insert(keys::kChat, amountArray(data.chat));

    QJsonArray legacy;
    QJsonArray presets;
    for (const VoicePreset& preset : data.livePresets) {
        legacy.append(QJsonObject{{keys::kPresetId, preset.id},
                                  {keys::kPresetName, preset.name},
                                  {keys::kPresetParams, amountArray(preset.liveFx)}});
        presets.append(presetJson(preset, false));
    }
    for (const VoicePreset& preset : data.offlinePresets)
        presets.append(presetJson(preset, true));
    root.insert(keys::kVoicePresets, legacy);
    root.insert(keys::kRetouch, QJsonObject{{keys::kRetouchVersion, kRetouchVersion},
                                            {keys::kSing, pitchJson(data.singPitch)},
                                            {keys::kChat, pitchJson(data.chatPitch)},
                                            {keys::kRetouchPresets, presets}});

    for (const IntKey& number : kClampedInts)
        root.insert(number.key, data.*number.field);
    for (const BoolKey& flag : kBools)
        root.insert(flag.key, data.*flag.field);
    for (const StringKey& text : kStrings)
        root.insert(text.key, data.*text.field);
    for (const PathListKey& list : kPathLists)
        root.insert(list.key, QJsonArray::fromStringList((data.*list.field).mid(0, list.cap)));
    root.insert(keys::kMode, data.mode);
    root.insert(keys::kKaraokeBoost, data.karaokeBoost);
    root.insert(keys::kKaraokePushToTalk, data.karaokePushToTalk);
    // Written always, so the next load takes boost and push-to-talk from their own keys.
    root.insert(keys::kKaraokeBoostKeyed, true);
    root.insert(keys::kKaraokeLyricsVisible, data.karaokeLyricsVisible);
    root.insert(keys::kTheme, data.theme);
    return root;
}

// A free name beside `path`: <base>-kept-<local time>[-n].<suffix>.
QString keptAsideName(const QString& path, int attempt)
{
    // Example: "settings.json" becomes "settings-kept-<time>.json", or
    // "settings-kept-<time>-1.json" on attempt 1.
    const QFileInfo info(path);
    QString name = info.completeBaseName() + QLatin1String("-kept-")
        + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    // Attempt 0 has no counter; later attempts add "-n" for files kept aside within the same
    // second.
    if (attempt > 0)
        name += QLatin1Char('-') + QString::number(attempt);
    if (!info.suffix().isEmpty())
        name += QLatin1Char('.') + info.suffix();
    return info.dir().filePath(name);
}

}  // namespace

UserSettings::UserSettings(const QString& path) : m_path(path) {}

bool UserSettings::load()
{
    const QFileInfo info(m_path);
    // A dangling symlink counts as present. It then fails to open and is reported as unreadable
    // rather than missing.
    if (!info.exists() && !info.isSymLink()) {
        m_loadStatus = LoadStatus::Missing;
        m_keepAsidePending = false;
        return false;
    }
    {
        // The probe is opened and closed in its own scope, only to tell an unreadable file from a
        // damaged one.
        QFile probe(m_path);
        if (!probe.open(QIODevice::ReadOnly)) {
            m_loadStatus = LoadStatus::Unreadable;
            m_keepAsidePending = true;
            return false;
        }
    }
    const QJsonObject root = readJsonObject(m_path, kSettingsReadLimit);
    // An empty object from readJsonObject counts as damaged, and the file is kept aside before the
    // next save.
    if (root.isEmpty()) {
        m_loadStatus = LoadStatus::Damaged;
        m_keepAsidePending = true;
        return false;
    }
    const QJsonValue schema = root.value(keys::kSchema);
    if (!wholeNumber(schema, kSchemaVersion, kSchemaVersion)) {
        // A whole number above ours comes from a newer build: keep it intact
        // by refusing every save, as for a newer retouch section.
        if (isWholeNumber(schema) && schema.toDouble() > kSchemaVersion) {
            m_loadStatus = LoadStatus::NewerSchema;
            m_newerFile = true;
            m_keepAsidePending = false;
        } else {
            // A missing, fractional or lower schema lands here.
            m_loadStatus = LoadStatus::UnknownSchema;
            m_keepAsidePending = true;
        }
        return false;
    }

    // Everything is parsed into scratch, so `data` is unchanged on every failure path.
    Data scratch;
    scratch.input = readDevice(root.value(keys::kInput));
    scratch.output = readDevice(root.value(keys::kOutput));
    readAmountArray(root.value(keys::kSing), scratch.sing);
    readAmountArray(root.value(keys::kChat), scratch.chat);

    // The legacy list is read first and then discarded below when a retouch section exists.
    readLegacyPresets(root.value(keys::kVoicePresets).toArray(), scratch.livePresets);
    const bool hasRetouch = root.contains(keys::kRetouch);
    const QJsonObject retouch = root.value(keys::kRetouch).toObject();
    m_newerFile = hasRetouch && retouchIsNewer(retouch);
    // The file came from a known schema, so nothing needs keeping aside.
    m_keepAsidePending = false;
    if (m_newerFile) {
        m_loadStatus = LoadStatus::NewerRetouch;
        return false;
    }
    if (hasRetouch) {
        readPitchSet(retouch.value(keys::kSing), scratch.singPitch);
        readPitchSet(retouch.value(keys::kChat), scratch.chatPitch);
        scratch.livePresets.clear();
        readRetouchPresets(retouch.value(keys::kRetouchPresets).toArray(), scratch);
    }

    readFlatKeys(root, scratch);
    // Only a complete load replaces `data`.
    data = std::move(scratch);
    m_loadStatus = LoadStatus::Loaded;
    return true;
}

// Runs at most once per pending file: it copies the odd file aside so the following save never
// destroys it.
bool UserSettings::keepAside() const
{
    if (!m_keepAsidePending)
        return true;
    const QFileInfo info(m_path);
    // A file that has vanished since load leaves nothing to keep.
    if (!info.exists() && !info.isSymLink()) {
        m_keepAsidePending = false;
        return true;
    }
    // Copy while the file can be read; an unreadable one is moved instead.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString target = keptAsideName(m_path, attempt);
        // Names already taken are skipped, with up to 100 candidate names.
        if (QFileInfo::exists(target))
            continue;
        // Copying leaves the original in place, and renaming is the fallback for a file that
        // cannot be read. If both fail on a free name, no further names are tried.
        if (QFile::copy(m_path, target) || QFile::rename(m_path, target)) {
            m_keptAsidePath = target;
            m_keepAsidePending = false;
            m_keepAsideFailed = false;
            return true;
        }
        break;
    }
    // Recorded for loadReport; save then refuses to write.
    m_keepAsideFailed = true;
    return false;
}

bool UserSettings::save() const
{
    // Checked first, so a newer-format file is neither kept aside nor overwritten.
    if (m_newerFile)
        return false;
    // The folder may be missing; writeJsonObject creates it.
    if (!keepAside())
        return false;
    return writeJsonObject(m_path, settingsJson(data), QJsonDocument::Indented);
}

QJsonObject UserSettings::loadReport() const
{
    // "kept_aside" holds only the file name, and is empty when nothing was kept aside.
    QJsonObject fields{{QStringLiteral("load_status"), loadStatusName(m_loadStatus)},
                       {QStringLiteral("save_blocked"), m_newerFile},
                       {QStringLiteral("kept_aside"), QFileInfo(m_keptAsidePath).fileName()}};
    // The key appears only when keeping aside failed.
    if (m_keepAsideFailed)
        fields.insert(QStringLiteral("kept_aside_failed"), true);
    return fields;
}

QString UserSettings::loadStatusName(LoadStatus status)
{
    switch (status) {
    case LoadStatus::NotLoaded: return QStringLiteral("not_loaded");
    case LoadStatus::Loaded: return QStringLiteral("loaded");
    case LoadStatus::Missing: return QStringLiteral("missing");
    case LoadStatus::Unreadable: return QStringLiteral("unreadable");
    case LoadStatus::Damaged: return QStringLiteral("damaged");
    case LoadStatus::UnknownSchema: return QStringLiteral("schema_unknown");
    case LoadStatus::NewerSchema: return QStringLiteral("schema_newer");
    case LoadStatus::NewerRetouch: return QStringLiteral("retouch_newer");
    }
    // Reached only for a value outside the listed enumerators.
    return {};
}

// ---- preset store --------------------------------------------------------

QList<VoicePreset> UserSettings::presets(bool offline) const
{
    // Built-in presets come first, followed by the user presets of that scope.
    QList<VoicePreset> list = systemVoicePresets();
    list += offline ? data.offlinePresets : data.livePresets;
    return list;
}

bool UserSettings::addPreset(bool offline, const VoicePreset& preset, QString* error)
{
    const auto refuse = [error](const QString& message) {
        if (error)
            *error = message;
        return false;
    };
    // The limit covers both scopes together.
    if (data.livePresets.size() + data.offlinePresets.size() >= kMaxUserPresets)
        return refuse(kPresetLimitMessage);

    const QString name = preset.name.trimmed();
    // The length limit applies to the untrimmed name, while the trimmed one is stored. Example: "
    // Echo  " counts 8 characters and is stored as "Echo".
    if (name.isEmpty() || preset.name.size() > kMaxPresetNameLength || preset.id.size() > kMaxPresetIdLength
        || !isUserPresetId(preset.id) || !preset.pitch.valid())
        return refuse(kPresetInvalidMessage);

    const QList<VoicePreset> scope = presets(offline);
    const QString key = nameKey(name);
    // The name is compared case-folded against built-ins and user presets of the same scope only.
    if (std::any_of(scope.begin(), scope.end(), [&](const VoicePreset& p) { return nameKey(p.name) == key; }))
        return refuse(kPresetDuplicateNameMessage);

    // Ids must be unique across built-ins, live and offline presets.
    const QList<VoicePreset> every = presets(false) + data.offlinePresets;
    if (std::any_of(every.begin(), every.end(), [&](const VoicePreset& p) { return p.id == preset.id; }))
        return refuse(kPresetDuplicateIdMessage);

    // Unsigned comparison: a negative value fails as well.
    const auto above = [](std::int32_t value, std::uint32_t high) { return static_cast<std::uint32_t>(value) > high; };
    // Both effect blocks are range-checked, whichever scope the preset goes to.
    const audio::VoiceParams& fx = preset.liveFx;
    if (above(preset.offlineFx.wet, 100) || above(preset.offlineFx.decayMs, 30000)
        || above(preset.offlineFx.preDelayMs, 500) || above(fx.reverb, 100) || above(fx.delay, 100)
        || above(fx.bass, 100) || above(fx.natural, 100) || above(fx.limit, 100) || above(fx.gain, 100))
        return refuse(kPresetRangeMessage);

    QList<VoicePreset>& list = offline ? data.offlinePresets : data.livePresets;
    list.append(preset);
    // The trimmed name is stored.
    list.last().name = name;
    // Saving also fails for a newer-format file; the append is then undone so memory matches the
    // file.
    if (!save()) {
        list.removeLast();
        return refuse(kPresetSaveMessage);
    }
    // The signal is sent only after the change has been saved.
    emit presetsChanged();
    return true;
}

bool UserSettings::removePreset(bool offline, const QString& id)
{
    // Ids rejected by isUserPresetId are refused before any search.
    if (!isUserPresetId(id))
        return false;
    QList<VoicePreset>& list = offline ? data.offlinePresets : data.livePresets;
    const auto found = std::find_if(list.begin(), list.end(), [&](const VoicePreset& p) { return p.id == id; });
    if (found == list.end())
        return false;
    // The position is kept so a failed save puts the preset back at the same place.
    const qsizetype position = found - list.begin();
    const VoicePreset removed = list.takeAt(position);
    if (!save()) {
        list.insert(position, removed);
        return false;
    }
    emit presetsChanged();
    return true;
}

}  // namespace quillora::desktop
