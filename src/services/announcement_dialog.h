#pragma once

#include "services/announcement_client.h"

#include <QDialog>

namespace quillora::desktop {

// The large modal window that shows one server announcement. "确认" emits
// confirmed(id) and closes it; closing it any other way confirms nothing.
// Server HTML never loads files or follows links out of the dialog. GUI thread only.
class AnnouncementDialog : public QDialog {
    Q_OBJECT
public:
    explicit AnnouncementDialog(const announcement::Announcement& announcement, QWidget* parent = nullptr);

    int announcementId() const { return m_id; }

signals:
    void confirmed(int announcementId);

private:
    qint32 m_id;
};

}  // namespace quillora::desktop
