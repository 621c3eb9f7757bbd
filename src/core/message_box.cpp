/*
 * Routes every modal message box through one function-local handler slot: showMessageBox passes
 * the request to the installed handler when one is set, and otherwise builds and runs a real
 * QMessageBox. showInformation, showWarning, showCritical and askQuestion only fill a
 * MessageBoxRequest and hand it on, so an installed handler sees each of them.
 * ScopedMessageBoxHandler swaps a handler in through setMessageBoxHandler and puts the previous
 * one back in its destructor, so nested scopes restore in reverse order.
 */
#include "core/message_box.h"

#include <QAbstractButton>
#include <QCheckBox>

#include <utility>

namespace quillora::desktop {
namespace {

MessageBoxHandler& installedHandler()
{
    // Function-local static, built on first use and empty until a handler is installed; while it
    // is empty, showMessageBox falls back to runDialog.
    static MessageBoxHandler handler;
    return handler;
}

QMessageBox::StandardButton runDialog(const MessageBoxRequest& request)
{
    QMessageBox box(request.icon, request.title, request.text, request.buttons, request.parent);
    if (request.defaultButton != QMessageBox::NoButton)
        box.setDefaultButton(request.defaultButton);
    if (request.escapeButton != QMessageBox::NoButton)
        box.setEscapeButton(request.escapeButton);
    if (!request.objectName.isEmpty())
        box.setObjectName(request.objectName);
    if (request.plainText)
        box.setTextFormat(Qt::PlainText);
    for (const auto& [button, text] : request.buttonTexts) {
        if (QAbstractButton* shown = box.button(button))
            shown->setText(text);
    }
    // The check box is parented to the box, so it dies with it; its state is read back after
    // exec() returns, while the box still exists.
    QCheckBox* check = nullptr;
    if (!request.checkBoxText.isEmpty()) {
        check = new QCheckBox(request.checkBoxText, &box);
        // With a null checkBoxChecked the box starts unchecked and nothing is written back
        // afterwards.
        check->setChecked(request.checkBoxChecked && *request.checkBoxChecked);
        box.setCheckBox(check);
    }
    // exec() returns the StandardButton value of the clicked standard button as an int, hence the
    // cast.
    const auto chosen = static_cast<QMessageBox::StandardButton>(box.exec());
    if (check && request.checkBoxChecked)
        *request.checkBoxChecked = check->isChecked();
    return chosen;
}

void showOk(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text)
{
    MessageBoxRequest request;
    request.parent = parent;
    request.icon = icon;
    request.title = title;
    request.text = text;
    request.defaultButton = QMessageBox::Ok;
    showMessageBox(request);
}

}  // namespace

QMessageBox::StandardButton showMessageBox(const MessageBoxRequest& request)
{
    // Copy first: a handler may replace itself while it runs.
    const MessageBoxHandler handler = installedHandler();
    return handler ? handler(request) : runDialog(request);
}

void showInformation(QWidget* parent, const QString& title, const QString& text)
{
    showOk(parent, QMessageBox::Information, title, text);
}

void showWarning(QWidget* parent, const QString& title, const QString& text)
{
    showOk(parent, QMessageBox::Warning, title, text);
}

void showCritical(QWidget* parent, const QString& title, const QString& text)
{
    showOk(parent, QMessageBox::Critical, title, text);
}

QMessageBox::StandardButton askQuestion(QWidget* parent, const QString& title, const QString& text,
                                        QMessageBox::StandardButtons buttons,
                                        QMessageBox::StandardButton defaultButton)
{
    MessageBoxRequest request;
    request.parent = parent;
    request.icon = QMessageBox::Question;
    request.title = title;
    request.text = text;
    request.buttons = buttons;
    request.defaultButton = defaultButton;
    return showMessageBox(request);
}

MessageBoxHandler setMessageBoxHandler(MessageBoxHandler handler)
{
    // Returning the old handler lets callers, and ScopedMessageBoxHandler, reinstall it later.
    return std::exchange(installedHandler(), std::move(handler));
}

ScopedMessageBoxHandler::ScopedMessageBoxHandler(MessageBoxHandler handler)
    : m_previous(setMessageBoxHandler(std::move(handler)))
{
}

ScopedMessageBoxHandler::~ScopedMessageBoxHandler()
{
    setMessageBoxHandler(std::move(m_previous));
}

}  // namespace quillora::desktop
