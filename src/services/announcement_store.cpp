/*
 * Keeps confirmed announcement ids in a QSet that is loaded from and saved to a JSON object with a
 * "seen" array. Only positive ids enter the set.
 */
#include "services/announcement_store.h"

#include "core/json_file.h"

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>

namespace quillora::announcement {

AnnouncementStore::AnnouncementStore(QString path) : m_path(std::move(path))
{
    if (m_path.isEmpty())
        return;
    const QJsonArray ids = desktop::readJsonObject(m_path, kSeenStoreMaxBytes).value(QStringLiteral("seen")).toArray();
    for (const QJsonValue& value : ids) {
        // Strings, fractions and numbers outside the int range read as 0.
        const int id = value.toInt(0);
        // Zero and negative ids, including every value read as 0, are discarded.
        if (id > 0)
            m_seen.insert(id);
    }
}

bool AnnouncementStore::seen(int id) const
{
    return id > 0 && m_seen.contains(id);
}

bool AnnouncementStore::markSeen(int id)
{
    if (id <= 0)
        return false;
    m_seen.insert(id);
    return save();
}

bool AnnouncementStore::save() const
{
    if (m_path.isEmpty())
        return true;
    // Sorting makes the file independent of hash order: the set {12, 7} is written as [7, 12].
    QList<qint32> ids(m_seen.begin(), m_seen.end());
    std::sort(ids.begin(), ids.end());
    QJsonArray array;
    for (const qint32 id : ids)
        array.append(id);
    return desktop::writeJsonObject(m_path, QJsonObject{{QStringLiteral("seen"), array}});
}

}  // namespace quillora::announcement
