#pragma once

#include <QWidget>

class QListWidget;
class QPushButton;

namespace quillora::desktop {

// The run-log page: the newest event lines of this session and buttons that
// open the data and log folders. The main window may attach one as the sink
// of its event lines. User-interface thread only.
class ActivityPage : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxLines = 200;

    explicit ActivityPage(QWidget* parent = nullptr);

    // Appends at the end, dropping the oldest line beyond kMaxLines.
    void appendLine(const QString& line);

    QListWidget* lines() const { return m_lines; }
    QPushButton* dataButton() const { return m_dataButton; }
    QPushButton* logsButton() const { return m_logsButton; }

private:
    QListWidget* m_lines = nullptr;
    QPushButton* m_dataButton = nullptr;
    QPushButton* m_logsButton = nullptr;
};

}  // namespace quillora::desktop
