#pragma once

#include <QSet>
#include <QString>

namespace quillora::announcement {

// Seen-store files above this size read as empty (a real one holds a few ids).
inline constexpr qint64 kSeenStoreMaxBytes = 1024 * 1024;

// The ids of the announcements the user confirmed, kept in
// "announcements_seen.json" as {"seen":[12,7]}. Loaded once at construction;
// an empty path keeps the set in memory only. GUI thread only.
class AnnouncementStore {
public:
    // Loads at once; a missing, oversized or malformed file reads as no ids.
    explicit AnnouncementStore(QString path);

    bool seen(int id) const;
    // Records the id (kept for this run even when the save fails) and saves;
    // false for an id <= 0, without saving.
    bool markSeen(int id);
    // Atomic replace of the file; true with an empty path.
    bool save() const;

private:
    QString m_path;
    QSet<qint32> m_seen;
};

}  // namespace quillora::announcement
