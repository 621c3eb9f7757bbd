/*
 * Saves and loads one EditProject as indented JSON. save validates the project, builds the text
 * through documentOf and writeClips, refuses a text above kMaxProjectFileBytes and writes it
 * through QSaveFile, so the old file is replaced only by a committed write. load caps the bytes it
 * reads, parses them and checks the schema number. It then reads fields through readCount,
 * readWhole, readGain and readClip into a fresh EditProject and upgrades schema 1 by adding one
 * accompaniment clip. Only after validate succeeds does it move the result into the caller's
 * project; no state is kept between calls.
 */
#include "editor/project_io.h"

#include "edit/path_key.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <cfloat>
#include <cmath>
#include <string>

namespace quillora::desktop::project_io {

namespace {

using edit::Clip;
using edit::EditProject;

Outcome failed(const char* code) { return Outcome{false, QString::fromLatin1(code)}; }

// A JSON number as an unsigned 64-bit count, truncated toward zero. Anything
// that has no such value (negative, 2^64 or more) reads as `outOfRange`, which
// the caller picks so that validation refuses it.
std::uint64_t readCount(const QJsonValue& value, std::uint64_t outOfRange = UINT64_MAX)
{
    // A missing key or a non-number such as a string, bool or null reads as 0, not as outOfRange.
    if (!value.isDouble())
        return 0;
    // Whole numbers written as integers read exactly, beyond 2^53 too.
    if (const qint64 whole = value.toInteger(-1); whole >= 0)
        return std::uint64_t(whole);
    // Reached for negatives and for numbers that toInteger cannot read as a whole qint64, such as
    // 1e19 or 2.5.
    const double number = value.toDouble();
    // The negated comparison also catches NaN; 2^64 is the first double the cast below cannot
    // hold.
    if (!(number >= 0.0) || number >= 18446744073709551616.0)
        return outOfRange;
    // Truncates toward zero, so 2.9 reads as 2.
    return std::uint64_t(number);
}

// A whole number within the signed 32-bit range, else 0; negative values wrap
// to counts that validation refuses.
std::uint32_t readWhole(const QJsonValue& value) { return std::uint32_t(value.toInt(0)); }

// Pins doubles beyond float's range to ±infinity, because converting such a double to float is
// undefined; a missing or non-number value reads as 0 dB.
float readGain(const QJsonValue& value)
{
    const double number = value.toDouble(0.0);
    if (number > double(FLT_MAX))
        return INFINITY;
    if (number < -double(FLT_MAX))
        return -INFINITY;
    return float(number);
}

// A non-object element yields a default Clip, which the validate call in load then judges like any
// other clip.
Clip readClip(const QJsonValue& value)
{
    Clip clip;
    if (!value.isObject())
        return clip;
    const QJsonObject object = value.toObject();
    clip.id = readCount(object.value(QLatin1String("id")));
    clip.source_start = readCount(object.value(QLatin1String("source_start")));
    clip.source_end = readCount(object.value(QLatin1String("source_end")));
    clip.place = readCount(object.value(QLatin1String("place")));
    clip.gain_db = readGain(object.value(QLatin1String("gain_db")));
    clip.fade_in_ms = readWhole(object.value(QLatin1String("fade_in_ms")));
    clip.fade_out_ms = readWhole(object.value(QLatin1String("fade_out_ms")));
    clip.muted = object.value(QLatin1String("muted")).toBool(false);
    return clip;
}

// A missing key or non-array value gives an empty list, since toArray returns an empty array then.
std::vector<Clip> readClips(const QJsonValue& value)
{
    std::vector<Clip> clips;
    const QJsonArray array = value.toArray();
    clips.reserve(std::size_t(array.size()));
    for (const QJsonValue& element : array)
        clips.push_back(readClip(element));
    return clips;
}

// Counts are at most 2^62 once validated: written as integers, they load
// back exactly.
qint64 exact(std::uint64_t count) { return qint64(count); }

// Writes every field that readClip reads, under the same keys, so a saved clip loads back field
// for field.
QJsonArray writeClips(const std::vector<Clip>& clips)
{
    QJsonArray array;
    for (const Clip& clip : clips) {
        QJsonObject object;
        object.insert(QLatin1String("id"), exact(clip.id));
        object.insert(QLatin1String("source_start"), exact(clip.source_start));
        object.insert(QLatin1String("source_end"), exact(clip.source_end));
        object.insert(QLatin1String("place"), exact(clip.place));
        // Widening float to double is exact, so readGain narrows it back to the same value.
        object.insert(QLatin1String("gain_db"), double(clip.gain_db));
        object.insert(QLatin1String("fade_in_ms"), qint64(clip.fade_in_ms));
        object.insert(QLatin1String("fade_out_ms"), qint64(clip.fade_out_ms));
        object.insert(QLatin1String("muted"), clip.muted);
        array.append(object);
    }
    return array;
}

// Always writes schema 2, whatever project.schema holds, so the instrumental fields that load
// reads only for schema 2 are present.
QByteArray documentOf(const EditProject& project)
{
    QJsonObject root;
    root.insert(QLatin1String("schema"), 2);
    root.insert(QLatin1String("stems_key"), QString::fromStdString(project.stems_key));
    root.insert(QLatin1String("source_name"), QString::fromStdString(project.source_name));
    root.insert(QLatin1String("timeline_frames"), exact(project.timeline_frames));
    root.insert(QLatin1String("source_frames"), exact(project.source_frames));
    root.insert(QLatin1String("instrumental_source_frames"), exact(project.instrumental_source_frames));
    root.insert(QLatin1String("rate"), qint64(project.rate));
    root.insert(QLatin1String("next_clip_id"), exact(project.next_clip_id));
    root.insert(QLatin1String("clips"), writeClips(project.clips));
    root.insert(QLatin1String("instrumental_clips"), writeClips(project.instrumental_clips));
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

}  // namespace

// An unsafe key gives an empty path, which save and load both refuse with PROJECT_OPEN.
QString defaultPath(const QString& root, const QString& key)
{
    if (!edit::isSafePathKey(key.toStdString()))
        return {};
    return QDir(root).filePath(QLatin1String("edit/projects/") + key + QLatin1String(".json"));
}

Outcome save(const QString& path, const EditProject& project)
{
    // Validation runs before anything touches disk; the project's own code is replaced by
    // PROJECT_INVALID here, unlike in load.
    if (!project.validate())
        return failed("PROJECT_INVALID");
    const QByteArray text = documentOf(project);
    // A text the loader would refuse must not replace a readable file.
    if (text.size() > kMaxProjectFileBytes)
        return failed("PROJECT_LIMIT");
    if (path.isEmpty())
        return failed("PROJECT_OPEN");
    // The result is not checked; if the folder is still missing, the open below fails instead.
    QDir().mkpath(QFileInfo(path).absolutePath());
    // QSaveFile writes to a temporary file and renames it over path only on commit, so each early
    // return leaves the old file in place.
    QSaveFile file(path);
    // Unbuffered: a short write (full disk, size limit) shows in write()'s
    // count; a buffered flush loses it and the commit would keep a cut file.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return failed("PROJECT_OPEN");
    // cancelWriting marks the write as failed, so the temporary file is discarded rather than
    // committed.
    if (file.write(text) != text.size()) {
        file.cancelWriting();
        return failed("PROJECT_WRITE");
    }
    if (!file.commit())
        return failed("PROJECT_WRITE");
    return Outcome{true, {}};
}

Outcome load(const QString& path, EditProject& project)
{
    QFile file(path);
    // An empty path is refused here, so it is never opened.
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly))
        return failed("PROJECT_OPEN");
    // Refuses early from the reported size, before reading anything.
    if (file.size() > kMaxProjectFileBytes)
        return failed("PROJECT_LIMIT");
    // One byte past the limit catches a file that grew after the size check.
    const QByteArray bytes = file.read(kMaxProjectFileBytes + 1);
    if (bytes.size() > kMaxProjectFileBytes)
        return failed("PROJECT_LIMIT");
    // Without this check, a read error that returned fewer bytes would parse as a cut-off
    // document.
    if (file.error() != QFileDevice::NoError)
        return failed("PROJECT_OPEN");

    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    // A well-formed array or scalar document is refused too, since only an object carries the
    // fields.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return failed("PROJECT_PARSE");
    const QJsonObject root = document.object();

    // A missing or non-number schema reads as 0 and is refused.
    const int schema = root.value(QLatin1String("schema")).toInt(0);
    if (schema != 1 && schema != 2)
        return failed("PROJECT_SCHEMA");

    EditProject loaded;
    // Always upgraded to 2 in memory, matching what documentOf writes on the next save.
    loaded.schema = 2;
    const QJsonValue key = root.value(QLatin1String("stems_key"));
    // A non-string key reads as empty and is refused just below as PROJECT_FIELDS.
    loaded.stems_key = key.isString() ? key.toString().toStdString() : std::string();
    loaded.source_name = root.value(QLatin1String("source_name")).toString().toStdString();
    loaded.timeline_frames = readCount(root.value(QLatin1String("timeline_frames")));
    loaded.source_frames = readCount(root.value(QLatin1String("source_frames")));
    loaded.rate = readWhole(root.value(QLatin1String("rate")));
    // 0 is the one id counter that validation refuses.
    loaded.next_clip_id = readCount(root.value(QLatin1String("next_clip_id")), 0);
    // These checks need only root fields, so they run before any clip is read.
    if (loaded.stems_key.empty() || loaded.timeline_frames == 0 || loaded.rate == 0)
        return failed("PROJECT_FIELDS");

    loaded.clips = readClips(root.value(QLatin1String("clips")));
    if (schema == 2) {
        loaded.instrumental_source_frames = readCount(root.value(QLatin1String("instrumental_source_frames")));
        loaded.instrumental_clips = readClips(root.value(QLatin1String("instrumental_clips")));
    } else {
        // Schema 1 had no accompaniment fields: the whole accompaniment plays as one clip.
        loaded.instrumental_source_frames = loaded.timeline_frames;
        // Example: timeline_frames 441000 and next_clip_id 5 give one clip with id 5 and
        // source_end 441000; the counter moves to 6 so no later clip reuses that id.
        Clip whole;
        whole.id = loaded.next_clip_id;
        whole.source_end = loaded.timeline_frames;
        loaded.instrumental_clips.push_back(whole);
        loaded.next_clip_id += 1;
    }

    std::string code;
    // The project's own validation code is passed through unchanged.
    if (!loaded.validate(&code))
        return Outcome{false, QString::fromStdString(code)};
    // Moved only after every check passed, so the caller's project is untouched on any failure.
    project = std::move(loaded);
    return Outcome{true, {}};
}

}  // namespace quillora::desktop::project_io
