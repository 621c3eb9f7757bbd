/*
 * Reads and writes the stem catalogue under a data root. The catalogue has three sources:
 * separation pair folders with complete.json, edited registrations, and imported registrations. A
 * JSON list of hidden keys filters them. list walks the three folders in name order and turns each
 * valid description into a StemsEntry. Entries whose key is on the hidden list are dropped, and
 * find, hide and reveal build on this. The register functions check their input, write the
 * description with an atomic save, and then reveal the key. ownedResources decides which files of
 * one song may be deleted.
 */
#include "library/stems_repository.h"

#include "core/json_file.h"
#include "core/storage_locations.h"
#include "library/small_file.h"
#include "platform/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillora::desktop {
namespace {

// Upper bound on the size of any description JSON file read here.
constexpr qint64 kDescriptionMaxBytes = 65536;

// Both paths are relative to the data root and are resolved through storagePath.
const QString kPairsFolder = QStringLiteral("separation/pairs");
const QString kHiddenList = QStringLiteral("edit/hidden_songs.json");

// Keys that name files and folders: one path component, nothing that walks.
bool isPlainKey(const QString& key)
{
    // For example "ab/cd", "..", or a name containing a backslash or NUL is refused.
    return !key.isEmpty() && key != QLatin1String(".") && key != QLatin1String("..") &&
           !key.contains(QLatin1Char('/')) && !key.contains(QLatin1Char('\\')) && !key.contains(QChar(0));
}

bool isDeletableKey(const QString& key)
{
    // Stricter than isPlainKey: only 16 to 64 hex digits, the form that pair and export folders
    // must have before deletion.
    static const QRegularExpression pattern(QStringLiteral("^[a-fA-F0-9]{16,64}$"));
    return pattern.match(key).hasMatch();
}

bool isSchema1(const QJsonObject& object)
{
    const QJsonValue schema = object.value(QStringLiteral("schema"));
    // The schema must be the JSON number 1; the string "1" is refused.
    return schema.isDouble() && schema.toDouble() == 1.0;
}

// A JSON number truncated to unsigned 64 bits; anything that does not fit
// (negative, too large, not a number) reads as 0.
std::uint64_t frameCount(const QJsonValue& value)
{
    if (!value.isDouble())
        return 0;
    const double d = value.toDouble();
    // The upper bound is 2^64, so the cast never overflows. Negative values and NaN fail the first
    // test, so -1 reads as 0.
    if (!(d >= 0.0) || d >= 18446744073709551616.0)
        return 0;
    return static_cast<std::uint64_t>(d);
}

// An integral JSON number within unsigned 32 bits; anything else reads as 0.
std::uint32_t sampleRate(const QJsonValue& value)
{
    if (!value.isDouble())
        return 0;
    const double d = value.toDouble();
    // A fractional rate such as 44100.5 reads as 0, which the registry readers treat as invalid.
    if (!(d >= 0.0) || d > double(std::numeric_limits<std::uint32_t>::max()) || std::floor(d) != d)
        return 0;
    return static_cast<std::uint32_t>(d);
}

double duration(std::uint64_t frames, std::uint32_t rate)
{
    // A zero rate gives a zero duration instead of dividing by zero.
    return rate == 0 ? 0.0 : double(frames) / double(rate);
}

// Entry names of `folder` in code-unit order, independent of locale.
QStringList sortedEntries(const QString& folder, QDir::Filters filters, const QStringList& nameFilters = {})
{
    // On case-sensitive platforms, name filters such as "*.json" also match with case.
    if (platform::kPathCase == Qt::CaseSensitive)
        filters |= QDir::CaseSensitive;
    // Symlinks are left out and hidden names are kept. Sorting afterwards by QString's operator<
    // gives code-unit order.
    QStringList names = QDir(folder).entryList(nameFilters, filters | QDir::NoSymLinks | QDir::Hidden, QDir::NoSort);
    std::sort(names.begin(), names.end());
    return names;
}

QString exportPath(const QString& key, const QString& file)
{
    return QStringLiteral("edit/exports/") + key + u'/' + file;
}

QString pairPath(const QString& key, const QString& file)
{
    return kPairsFolder + u'/' + key + u'/' + file;
}

std::optional<StemsEntry> fromSeparation(const QString& folder, const QString& folderName)
{
    const QJsonObject description =
        readJsonObject(folder + QStringLiteral("/complete.json"), kDescriptionMaxBytes);
    // A pair folder counts only when its description is schema 1 and lists both vocals.wav and
    // instrumental.wav among its artifacts.
    if (!isSchema1(description))
        return std::nullopt;
    bool hasVocal = false;
    bool hasInstrumental = false;
    for (const QJsonValue& artifact : description.value(QStringLiteral("artifacts")).toArray()) {
        const QString file = artifact.toObject().value(QStringLiteral("file")).toString();
        hasVocal = hasVocal || file == QLatin1String("vocals.wav");
        hasInstrumental = hasInstrumental || file == QLatin1String("instrumental.wav");
    }
    if (!hasVocal || !hasInstrumental)
        return std::nullopt;

    StemsEntry entry;
    entry.key = description.value(QStringLiteral("cache_key")).toString();
    // The key comes from cache_key, not from the folder name.
    if (entry.key.isEmpty())
        return std::nullopt;
    entry.name = description.value(QStringLiteral("source_name")).toString();
    if (entry.name.trimmed().isEmpty())
        entry.name = QStringLiteral("未命名歌曲（重新导入原曲可恢复名称） · ") + folderName.left(8);
    entry.frames = frameCount(description.value(QStringLiteral("frames")));
    entry.rate = sampleRate(description.value(QStringLiteral("rate")));
    // A missing rate does not reject a pair; its duration is simply 0.
    entry.durationSec = duration(entry.frames, entry.rate);
    // The stem paths are built from the folder, not taken from the artifact entries.
    entry.vocal = folder + QStringLiteral("/vocals.wav");
    entry.instrumental = folder + QStringLiteral("/instrumental.wav");
    return entry;
}

// One edit/registered file. Relative paths stay inside the data root.
std::optional<StemsEntry> fromRegistry(const QString& root, const QString& path)
{
    const QJsonObject object = readJsonObject(path, kDescriptionMaxBytes);
    if (!isSchema1(object))
        return std::nullopt;
    StemsEntry entry;
    entry.key = object.value(QStringLiteral("key")).toString();
    entry.name = object.value(QStringLiteral("name")).toString();
    const QString stemsKey = object.value(QStringLiteral("stems_key")).toString();
    entry.frames = frameCount(object.value(QStringLiteral("frames")));
    entry.rate = sampleRate(object.value(QStringLiteral("rate")));
    // Key, name, stems_key and a valid rate are all required.
    if (entry.key.isEmpty() || entry.name.isEmpty() || stemsKey.isEmpty() || entry.rate == 0)
        return std::nullopt;

    const QString vocal = object.value(QStringLiteral("vocal")).toString();
    // Paths that start with ".." or contain "/../" are refused before checkedStoragePath resolves
    // them. An empty result from it is rejected at the existence check below.
    if (vocal.startsWith(QLatin1String("..")) || vocal.contains(QLatin1String("/../")))
        return std::nullopt;
    entry.vocal = QDir::cleanPath(checkedStoragePath(root, vocal));

    const QJsonValue instrumental = object.value(QStringLiteral("instrumental"));
    // The instrumental field must be a string, absent or null; a number or an object rejects the
    // file.
    if (!instrumental.isString() && !instrumental.isUndefined() && !instrumental.isNull())
        return std::nullopt;
    const QString ownInstrumental = exportPath(entry.key, QStringLiteral("instrumental.wav"));
    // An empty value means the pair's accompaniment, the edit's own export path means that file,
    // and any other value is refused.
    if (instrumental.toString().isEmpty())
        entry.instrumental = checkedStoragePath(root, pairPath(stemsKey, QStringLiteral("instrumental.wav")));
    else if (instrumental.toString() == ownInstrumental)
        entry.instrumental = checkedStoragePath(root, ownInstrumental);
    else
        return std::nullopt;

    // Both stems must exist on disk for the registration to appear.
    if (entry.vocal.isEmpty() || entry.instrumental.isEmpty() || !QFileInfo::exists(entry.vocal) ||
        !QFileInfo::exists(entry.instrumental))
        return std::nullopt;
    entry.durationSec = duration(entry.frames, entry.rate);
    entry.edited = true;
    return entry;
}

// One edit/imported file; accepted also when its WAV files are gone.
std::optional<StemsEntry> parseImported(const QString& path)
{
    const QJsonObject object = readJsonObject(path, kDescriptionMaxBytes);
    if (!isSchema1(object))
        return std::nullopt;
    StemsEntry entry;
    entry.key = object.value(QStringLiteral("key")).toString();
    entry.name = object.value(QStringLiteral("name")).toString();
    entry.vocal = object.value(QStringLiteral("vocal")).toString();
    entry.instrumental = object.value(QStringLiteral("instrumental")).toString();
    entry.vocalFrames = frameCount(object.value(QStringLiteral("vocal_frames")));
    entry.instrumentalFrames = frameCount(object.value(QStringLiteral("instrumental_frames")));
    entry.rate = sampleRate(object.value(QStringLiteral("rate")));
    // The writer stores absolute paths; a relative one would depend on the
    // working folder.
    if (entry.key.isEmpty() || entry.name.isEmpty() || !QDir::isAbsolutePath(entry.vocal) ||
        !QDir::isAbsolutePath(entry.instrumental) || entry.vocalFrames == 0 || entry.instrumentalFrames == 0 ||
        entry.rate == 0)
        return std::nullopt;
    // The longer stem sets the length: 1000 vocal frames and 1200 instrumental frames give 1200.
    entry.frames = std::max(entry.vocalFrames, entry.instrumentalFrames);
    entry.durationSec = duration(entry.frames, entry.rate);
    entry.imported = true;
    // Missing WAV files only mark the entry; they do not drop it.
    entry.missing = !QFileInfo::exists(entry.vocal) || !QFileInfo::exists(entry.instrumental);
    return entry;
}

struct HiddenKeys {
    QSet<QString> keys;
    // ok tells a readable or absent list apart from a broken one. list uses keys either way, so a
    // broken list hides nothing.
    bool ok = false;
};

HiddenKeys hiddenKeys(const QString& root)
{
    HiddenKeys result;
    const QString path = storagePath(root, kHiddenList);
    // No file means nothing is hidden, and that counts as a valid list.
    if (!QFileInfo::exists(path)) {
        result.ok = true;
        return result;
    }
    const std::optional<QByteArray> bytes = detail::readSmallFile(path, StemsRepository::kHiddenListMaxBytes);
    // An oversized file, bad JSON, a non-array, too many keys, or any non-string, empty or
    // over-long key leaves ok false with no keys.
    if (!bytes)
        return result;
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(*bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isArray())
        return result;
    const QJsonArray array = document.array();
    if (array.size() > StemsRepository::kHiddenListMaxKeys)
        return result;
    QSet<QString> keys;
    for (const QJsonValue& value : array) {
        const QString key = value.toString();
        // toString yields an empty string for a non-string value, but isString is still checked so
        // a non-string key rejects the list.
        if (!value.isString() || key.isEmpty() || key.size() > StemsRepository::kHiddenKeyMaxLength)
            return result;
        keys.insert(key);
    }
    result.keys = std::move(keys);
    result.ok = true;
    return result;
}

// Writes only what the reader accepts again: a list it would reject would
// unhide every song.
bool saveHiddenKeys(const QString& root, const QSet<QString>& keys)
{
    // Both caps that the reader enforces are checked before anything is written.
    if (keys.size() > StemsRepository::kHiddenListMaxKeys)
        return false;
    QStringList sorted(keys.cbegin(), keys.cend());
    // Sorting makes the file's content independent of the set's iteration order.
    std::sort(sorted.begin(), sorted.end());
    const QByteArray bytes = QJsonDocument(QJsonArray::fromStringList(sorted)).toJson(QJsonDocument::Compact);
    if (bytes.size() > StemsRepository::kHiddenListMaxBytes)
        return false;
    return writeFileAtomic(storagePath(root, kHiddenList), bytes);
}

enum class SaveResult { Saved, OpenFailed, WriteFailed };

// Atomic save that tells an unopenable target from a failed write or commit.
SaveResult saveAtomically(const QString& path, const QJsonObject& object)
{
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
    // save leaves the old file in place.
    QSaveFile file(path);
    // Unbuffered, so a short write shows in write()'s count instead of being
    // lost in a flush before the commit.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return SaveResult::OpenFailed;
    const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Compact);
    // A short write cancels the save, so the temporary file is discarded.
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return SaveResult::WriteFailed;
    }
    return file.commit() ? SaveResult::Saved : SaveResult::WriteFailed;
}

// Writes the registration file and reveals the key; codes are prefix + suffix.
bool writeRegistration(const QString& root, const QString& folder, const QString& key, const QJsonObject& object,
                       const QString& codePrefix, QString* error)
{
    // Builds codes such as REGISTRY_OPEN or IMPORT_WRITE from the caller's prefix.
    const auto fail = [&](const char* suffix) {
        if (error)
            *error = codePrefix + QLatin1String(suffix);
        return false;
    };
    const QString dir = QDir(root).filePath(folder);
    // The target folder is created on demand.
    if (!QFileInfo(dir).isDir() && !QDir().mkpath(dir))
        return fail("_MKDIR");
    switch (saveAtomically(dir + u'/' + key + QStringLiteral(".json"), object)) {
    case SaveResult::OpenFailed:
        return fail("_OPEN");
    case SaveResult::WriteFailed:
        return fail("_WRITE");
    case SaveResult::Saved:
        break;
    }
    // Runs after the save, so a key hidden earlier shows up again. If reveal fails, the
    // description stays written but the call still reports an error.
    if (!StemsRepository::reveal(root, key))
        return fail("_VISIBILITY_WRITE");
    return true;
}

// Same file for sharing decisions: canonical when it exists, else absolute;
// cleaned and under the platform's case rule.
QString normalisedPath(const QString& path)
{
    // A file that does not exist has no canonical path, so its absolute path is used instead.
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    return platform::pathKey(canonical.isEmpty() ? info.absoluteFilePath() : canonical);
}

bool samePathText(const QString& a, const QString& b)
{
    // Both paths are cleaned first, so "a//b/./c" equals "a/b/c"; case follows the platform rule.
    return QDir::cleanPath(a).compare(QDir::cleanPath(b), platform::kPathCase) == 0;
}

}  // namespace

std::vector<StemsEntry> StemsRepository::list(const QString& root, bool includeHidden)
{
    // With includeHidden the hidden list is not read at all.
    const QSet<QString> hidden = includeHidden ? QSet<QString>() : hiddenKeys(root).keys;
    std::vector<StemsEntry> entries;

    const QString pairs = storagePath(root, kPairsFolder);
    for (const QString& name : sortedEntries(pairs, QDir::Dirs | QDir::NoDotAndDotDot)) {
        // Folders whose names contain ".pending-" or ".invalid-" are skipped.
        if (name.contains(QLatin1String(".pending-")) || name.contains(QLatin1String(".invalid-")))
            continue;
        // Entries come in source order (pairs, then registered, then imported), each source sorted
        // by name.
        std::optional<StemsEntry> entry = fromSeparation(pairs + u'/' + name, name);
        if (entry && !hidden.contains(entry->key))
            entries.push_back(std::move(*entry));
    }

    const QStringList json{QStringLiteral("*.json")};
    const QString registered = QDir(root).filePath(QStringLiteral("edit/registered"));
    for (const QString& name : sortedEntries(registered, QDir::Files, json)) {
        std::optional<StemsEntry> entry = fromRegistry(root, registered + u'/' + name);
        if (entry && !hidden.contains(entry->key))
            entries.push_back(std::move(*entry));
    }

    const QString imported = QDir(root).filePath(QStringLiteral("edit/imported"));
    for (const QString& name : sortedEntries(imported, QDir::Files, json)) {
        std::optional<StemsEntry> entry = parseImported(imported + u'/' + name);
        if (entry && !hidden.contains(entry->key))
            entries.push_back(std::move(*entry));
    }
    return entries;
}

std::optional<StemsEntry> StemsRepository::find(const QString& root, const QString& key)
{
    if (key.isEmpty())
        return std::nullopt;
    // Builds the full visible list and returns the first entry with this key; hidden keys are
    // never found.
    for (StemsEntry& entry : list(root, false)) {
        if (entry.key == key)
            return std::move(entry);
    }
    return std::nullopt;
}

bool StemsRepository::hide(const QString& root, const QString& key)
{
    // A longer key would make the reader reject the whole list.
    if (key.isEmpty() || key.size() > kHiddenKeyMaxLength)
        return false;
    HiddenKeys hidden = hiddenKeys(root);
    // A broken list is never overwritten, so the keys it holds are not lost.
    if (!hidden.ok)
        return false;
    hidden.keys.insert(key);
    return saveHiddenKeys(root, hidden.keys);
}

bool StemsRepository::reveal(const QString& root, const QString& key)
{
    if (key.isEmpty())
        return false;
    HiddenKeys hidden = hiddenKeys(root);
    if (!hidden.ok)
        return false;
    // A key that was not hidden succeeds without writing anything.
    if (!hidden.keys.remove(key))
        return true;
    return saveHiddenKeys(root, hidden.keys);
}

bool StemsRepository::registerEdited(const QString& root, const EditedRegistration& r, QString* error)
{
    const auto fail = [error](const char* code) {
        if (error)
            *error = QLatin1String(code);
        return false;
    };
    // Both keys must be single path components, and the rate must be positive.
    if (!isPlainKey(r.key) || r.name.isEmpty() || !isPlainKey(r.stemsKey) || r.rate <= 0)
        return fail("REGISTRY_FIELDS");
    const QDir base(root);
    const QString vocal = exportPath(r.key, QStringLiteral("vocal.wav"));
    const QString instrumental = exportPath(r.key, QStringLiteral("instrumental.wav"));
    if (!QFileInfo::exists(base.filePath(vocal)))
        return fail("REGISTRY_VOCAL_MISSING");
    // The edit's own instrumental is preferred; otherwise the pair's accompaniment must exist.
    const bool ownInstrumental = QFileInfo::exists(base.filePath(instrumental));
    if (!ownInstrumental && !QFileInfo::exists(storagePath(root, pairPath(r.stemsKey, QStringLiteral("instrumental.wav")))))
        return fail("REGISTRY_STEMS_MISSING");

    const QJsonObject object{
        {QStringLiteral("schema"), 1},
        {QStringLiteral("key"), r.key},
        {QStringLiteral("name"), r.name},
        {QStringLiteral("stems_key"), r.stemsKey},
        {QStringLiteral("vocal"), vocal},
        {QStringLiteral("instrumental"), ownInstrumental ? instrumental : QString()},
        {QStringLiteral("frames"), double(r.frames)},
        {QStringLiteral("rate"), r.rate},
    };
    return writeRegistration(root, QStringLiteral("edit/registered"), r.key, object, QStringLiteral("REGISTRY"),
                             error);
}

bool StemsRepository::registerImported(const QString& root, const ImportedRegistration& r, QString* error)
{
    const auto fail = [error](const char* code) {
        if (error)
            *error = QLatin1String(code);
        return false;
    };
    // Both frame counts must be non-zero, matching what parseImported accepts.
    if (!isPlainKey(r.key) || r.name.isEmpty() || r.vocal.isEmpty() || r.instrumental.isEmpty() || r.rate <= 0 ||
        r.vocalFrames == 0 || r.instrumentalFrames == 0)
        return fail("IMPORT_FIELDS");
    if (!QFileInfo::exists(r.vocal) || !QFileInfo::exists(r.instrumental))
        return fail("IMPORT_SOURCE_MISSING");

    const QJsonObject object{
        {QStringLiteral("schema"), 1},
        {QStringLiteral("key"), r.key},
        {QStringLiteral("name"), r.name},
        {QStringLiteral("vocal"), QFileInfo(r.vocal).absoluteFilePath()},
        {QStringLiteral("instrumental"), QFileInfo(r.instrumental).absoluteFilePath()},
        {QStringLiteral("vocal_frames"), double(r.vocalFrames)},
        {QStringLiteral("instrumental_frames"), double(r.instrumentalFrames)},
        {QStringLiteral("rate"), r.rate},
    };
    return writeRegistration(root, QStringLiteral("edit/imported"), r.key, object, QStringLiteral("IMPORT"), error);
}

bool StemsRepository::removeImported(const QString& root, const QString& key)
{
    if (!isPlainKey(key))
        return false;
    // Removes only the description; the external WAV files stay where they are.
    return QFile::remove(QDir(root).filePath(QStringLiteral("edit/imported/") + key + QStringLiteral(".json")));
}

QStringList StemsRepository::ownedResources(const QString& root, const QString& key, QString* error)
{
    const auto refuse = [error](const QString& reason) {
        if (error)
            *error = reason;
        return QStringList();
    };
    // Only hex keys of 16 to 64 digits can name deletable folders.
    if (!isDeletableKey(key))
        return refuse(QStringLiteral("歌曲资源标识无效"));
    // Hidden entries are included, so a hidden song can still be deleted.
    const std::vector<StemsEntry> entries = list(root, true);
    const auto found = std::find_if(entries.cbegin(), entries.cend(), [&](const StemsEntry& e) { return e.key == key; });
    if (found == entries.cend())
        return refuse(QStringLiteral("歌曲已不存在"));
    const StemsEntry& entry = *found;
    // Imported stems point at outside files, so ownership of them cannot be shown.
    if (entry.imported)
        return refuse(QStringLiteral("该分轨引用外部 WAV，无法确认独占；可从列表移除，原文件保留"));

    const QString pairFolder = storagePath(root, kPairsFolder + u'/' + key);
    const QString exportFolder = storagePath(root, QStringLiteral("edit/exports/") + key);
    // Edits own their export folder; pairs own their separation folder.
    const QString owned = entry.edited ? exportFolder : pairFolder;
    const QStringList candidates =
        entry.edited ? QStringList{exportFolder + QStringLiteral("/vocal.wav"),
                                   exportFolder + QStringLiteral("/instrumental.wav"),
                                   storagePath(root, QStringLiteral("edit/registered/") + key + QStringLiteral(".json"))}
                     : QStringList{pairFolder + QStringLiteral("/vocals.wav"),
                                   pairFolder + QStringLiteral("/instrumental.wav"),
                                   pairFolder + QStringLiteral("/complete.json")};

    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    const QFileInfo ownedInfo(owned);
    const QString canonicalOwned = ownedInfo.canonicalFilePath();
    static const QRegularExpression editedFolder(QStringLiteral("^edit/exports/[a-fA-F0-9]{16,64}$"));
    static const QRegularExpression pairFolderPattern(
        QStringLiteral("^(separation/pairs|cache/separation/pairs)/[a-fA-F0-9]{16,64}$"));
    // The root must resolve, and the owned folder must exist, not be a symlink, and equal its
    // canonical path (no linked parent). Its path relative to the canonical root must match the
    // pattern, for example "edit/exports/0123456789abcdef".
    if (canonicalRoot.isEmpty() || ownedInfo.isSymLink() || canonicalOwned.isEmpty() ||
        !samePathText(canonicalOwned, owned) ||
        !(entry.edited ? editedFolder : pairFolderPattern)
             .match(QDir(canonicalRoot).relativeFilePath(canonicalOwned))
             .hasMatch())
        return refuse(QStringLiteral("受管资源目录校验失败"));

    // The entry's vocal must be the first candidate, so the files about to be listed are really
    // this song's.
    if (!samePathText(entry.vocal, candidates.at(0)))
        return refuse(QStringLiteral("分轨路径与受管资源不一致"));
    // An edit may reuse the pair's accompaniment, which is never its own.
    if (!entry.edited && !samePathText(entry.instrumental, candidates.at(1)))
        return refuse(QStringLiteral("伴奏路径与受管资源不一致"));

    // Every other entry's stems are gathered. If any candidate is shared, for example a pair whose
    // accompaniment an edit reuses, nothing is returned.
    QSet<QString> usedElsewhere;
    for (const StemsEntry& other : entries) {
        if (other.key == key)
            continue;
        usedElsewhere.insert(normalisedPath(other.vocal));
        usedElsewhere.insert(normalisedPath(other.instrumental));
    }
    for (const QString& candidate : candidates) {
        if (usedElsewhere.contains(normalisedPath(candidate)))
            return refuse(QStringLiteral("分轨仍被其他歌曲或编辑成品引用"));
    }

    QStringList result;
    for (const QString& candidate : candidates) {
        const QFileInfo info(candidate);
        // Candidates that are already gone are skipped; the others must be regular files, not
        // symlinks, whose canonical path equals their absolute path.
        if (!info.exists())
            continue;
        if (!info.isFile() || info.isSymLink() || !samePathText(info.canonicalFilePath(), info.absoluteFilePath()))
            return refuse(QStringLiteral("资源不是受管的普通文件"));
        result.append(candidate);
    }
    // A song with none of its files left gets an error instead of an empty list.
    if (result.isEmpty())
        return refuse(QStringLiteral("没有可删除的受管资源"));
    // On success any earlier error text is cleared.
    if (error && !error->isEmpty())
        error->clear();
    return result;
}

}  // namespace quillora::desktop
