#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

// The registry of songs that have a vocal and an accompaniment stem on disk:
// separated pairs, registered edits and imported stems, plus the keys the user
// hid. Stateless: every call reads its folders and small JSON files again.
// GUI thread of the caller; deletes nothing itself.
namespace quillora::desktop {

struct StemsEntry {
    QString key;
    QString name;
    QString vocal;         // absolute
    QString instrumental;  // absolute
    std::uint64_t frames = 0;
    std::uint64_t vocalFrames = 0;         // imported songs only
    std::uint64_t instrumentalFrames = 0;  // imported songs only
    std::uint32_t rate = 0;                // Hz
    double durationSec = 0.0;              // frames / rate, 0 without a rate
    bool edited = false;
    bool imported = false;
    bool missing = false;  // imported entry whose WAV files were not both there
};

struct EditedRegistration {
    QString key;       // export key: edit/exports/<key>/
    QString name;
    QString stemsKey;  // separation pair whose accompaniment the edit may reuse
    std::uint64_t frames = 0;
    std::int32_t rate = 0;
};

struct ImportedRegistration {
    QString key;
    QString name;
    QString vocal;         // external WAV
    QString instrumental;  // external WAV
    std::uint64_t vocalFrames = 0;
    std::uint64_t instrumentalFrames = 0;
    std::int32_t rate = 0;
};

class StemsRepository {
public:
    // Limits of edit/hidden_songs.json that the reader enforces.
    static constexpr qint64 kHiddenListMaxBytes = 2097152;
    static constexpr int kHiddenListMaxKeys = 10000;
    static constexpr int kHiddenKeyMaxLength = 128;

    // Separated pairs in folder-name order, then registered edits, then
    // imports (file-name order each); neither sorted further nor de-duplicated.
    static std::vector<StemsEntry> list(const QString& root, bool includeHidden);
    // First visible entry with exactly this key.
    static std::optional<StemsEntry> find(const QString& root, const QString& key);

    // True when the key is in the saved hidden list afterwards.
    static bool hide(const QString& root, const QString& key);
    // True when the list was read and the key is not in it afterwards.
    static bool reveal(const QString& root, const QString& key);

    // Write edit/registered/<key>.json or edit/imported/<key>.json atomically
    // and reveal the key. `error` (may be null) gets a REGISTRY_ / IMPORT_ code
    // on failure only.
    static bool registerEdited(const QString& root, const EditedRegistration& registration, QString* error);
    static bool registerImported(const QString& root, const ImportedRegistration& registration, QString* error);
    // Removes edit/imported/<key>.json; the external WAV files stay.
    static bool removeImported(const QString& root, const QString& key);

    // The files (one to three, absolute) that belong to this separated or
    // edited song alone and may go to the recycle bin. Empty with a reason in
    // `error` on refusal; a non-empty `error` is cleared on success.
    static QStringList ownedResources(const QString& root, const QString& key, QString* error);
};

}  // namespace quillora::desktop
