#pragma once

#include <QMessageBox>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>

class QWidget;

// The one way the application core asks the user something in a modal
// message box. Tests install a handler that answers instead of a dialog.
namespace quillora::desktop {

struct MessageBoxRequest {
    QWidget* parent = nullptr;
    QMessageBox::Icon icon = QMessageBox::Information;
    QString title;
    QString text;
    QMessageBox::StandardButtons buttons = QMessageBox::Ok;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
    // Optional: the dialog's object name, its escape button, labels for some
    // of its buttons, and plain text for texts that carry file names.
    QString objectName;
    QMessageBox::StandardButton escapeButton = QMessageBox::NoButton;
    QList<QPair<QMessageBox::StandardButton, QString>> buttonTexts;
    bool plainText = false;
    // Optional check box under the text: it starts as *checkBoxChecked and
    // its final state is written back there (a handler sets it directly).
    QString checkBoxText;
    bool* checkBoxChecked = nullptr;
};

// Returns the button the user chose.
using MessageBoxHandler = std::function<QMessageBox::StandardButton(const MessageBoxRequest&)>;

// Shows the request through the installed handler, else as a real modal
// QMessageBox. User-interface thread only.
QMessageBox::StandardButton showMessageBox(const MessageBoxRequest& request);

// Boxes with one OK button.
void showInformation(QWidget* parent, const QString& title, const QString& text);
void showWarning(QWidget* parent, const QString& title, const QString& text);
void showCritical(QWidget* parent, const QString& title, const QString& text);

// A question box; returns the chosen button.
QMessageBox::StandardButton askQuestion(QWidget* parent, const QString& title, const QString& text,
                                        QMessageBox::StandardButtons buttons,
                                        QMessageBox::StandardButton defaultButton);

// Installs `handler` (empty: real dialogs again) and returns the previous one.
MessageBoxHandler setMessageBoxHandler(MessageBoxHandler handler);

// Installs a handler for its lifetime, then restores the previous one.
class ScopedMessageBoxHandler {
public:
    explicit ScopedMessageBoxHandler(MessageBoxHandler handler);
    ~ScopedMessageBoxHandler();
    ScopedMessageBoxHandler(const ScopedMessageBoxHandler&) = delete;
    ScopedMessageBoxHandler& operator=(const ScopedMessageBoxHandler&) = delete;

private:
    MessageBoxHandler m_previous;
};

}  // namespace quillora::desktop
