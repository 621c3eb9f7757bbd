#pragma once

// Songs of the stems registry for the mixing page tests: separated pairs,
// registered edits and imported stems with short float stereo WAV stems.

#include "core/storage_locations.h"
#include "library/stems_repository.h"
#include "support/mix_fixtures.h"
#include "support/song_stems.h"
#include "tasks/task_fixture.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>

#include <cstdint>

namespace quillora::test {

inline constexpr std::uint32_t kStemRate = 44100;

// `seconds` of quiet stereo noise, different per seed.
inline void writeShortStem(const QString& path, std::uint32_t seed, double seconds = 0.5)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    writeStem(std::filesystem::path(QFile::encodeName(path).toStdString()), kStemRate,
              stereoNoise(std::size_t(seconds * kStemRate), seed, 0.05f));
}

// A 64-digit hex key made from `seed`.
inline QString stemsKey(const QString& seed)
{
    return sha256Text(seed.toUtf8());
}

// A separated pair whose complete.json says `frames` at `rate`; with `stems`
// false no WAV files are written.
inline QString addPair(const QString& root, const QString& key, const QString& name, double frames,
                       std::uint32_t rate = kStemRate, bool stems = true, double stemSeconds = 0.5)
{
    const QString folder = desktop::storagePath(root, QStringLiteral("separation/pairs/") + key);
    QDir().mkpath(folder);
    writeJson(folder + QStringLiteral("/complete.json"),
              QJsonObject{{QStringLiteral("schema"), 1},
                          {QStringLiteral("artifacts"), QJsonArray{QJsonObject{{QStringLiteral("file"), QStringLiteral("vocals.wav")}},
                                                                   QJsonObject{{QStringLiteral("file"), QStringLiteral("instrumental.wav")}}}},
                          {QStringLiteral("cache_key"), key},
                          {QStringLiteral("source_name"), name},
                          {QStringLiteral("frames"), frames},
                          {QStringLiteral("rate"), double(rate)}});
    if (stems) {
        writeShortStem(folder + QStringLiteral("/vocals.wav"), 1, stemSeconds);
        writeShortStem(folder + QStringLiteral("/instrumental.wav"), 2, stemSeconds);
    }
    return folder;
}

// A registered edit of the pair `stemsKey` with its own vocal.
inline bool addEdited(const QString& root, const QString& key, const QString& name, const QString& pairKey,
                      std::uint64_t frames)
{
    writeShortStem(QDir(root).filePath(QStringLiteral("edit/exports/") + key + QStringLiteral("/vocal.wav")), 3);
    desktop::EditedRegistration registration{key, name, pairKey, frames, std::int32_t(kStemRate)};
    return desktop::StemsRepository::registerEdited(root, registration, nullptr);
}

// Imported stems outside the data root.
inline bool addImported(const QString& root, const QString& folder, const QString& key, const QString& name,
                        std::uint64_t frames)
{
    const QString vocal = folder + QStringLiteral("/") + key + QStringLiteral("-v.wav");
    const QString instrumental = folder + QStringLiteral("/") + key + QStringLiteral("-i.wav");
    writeShortStem(vocal, 4);
    writeShortStem(instrumental, 5);
    desktop::ImportedRegistration registration{key, name, vocal, instrumental, frames, frames, std::int32_t(kStemRate)};
    return desktop::StemsRepository::registerImported(root, registration, nullptr);
}

}  // namespace quillora::test
