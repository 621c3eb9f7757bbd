#pragma once

#include <QFrame>

class QGridLayout;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace quillora::update {
class Service;
}

namespace quillora::desktop {

// The user's view of the update service: shows its snapshot and offers its
// operations. `card` true: the home-page card (object names "updateCard...",
// shown only while the service wants attention); false: the settings-page
// section ("updateSettings..."). The service must outlive the panel. GUI
// thread only.
class UpdatePanel : public QFrame {
    Q_OBJECT
public:
    UpdatePanel(update::Service* service, bool card, QWidget* parent = nullptr);

    // Brings every widget in line with the service's snapshot.
    void refresh();

private:
    QPushButton* addButton(QGridLayout* grid, const char* role, const QString& text, int cardRow, int cardColumn,
                           int settingsRow, int settingsColumn);
    void toggleNotes();

    update::Service* m_service;
    bool m_card;
    QLabel* m_title = nullptr;
    QLabel* m_status = nullptr;
    QLabel* m_hint = nullptr;
    QPlainTextEdit* m_notes = nullptr;
    QProgressBar* m_progress = nullptr;
    QPushButton* m_check = nullptr;
    QPushButton* m_download = nullptr;
    QPushButton* m_install = nullptr;
    QPushButton* m_cancel = nullptr;
    QPushButton* m_details = nullptr;
    QPushButton* m_later = nullptr;
    QPushButton* m_ignore = nullptr;
    QPushButton* m_restore = nullptr;
};

}  // namespace quillora::desktop
