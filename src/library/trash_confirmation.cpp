/*
 * Asks with a modal warning before files go to the trash, built from a MessageBoxRequest with
 * plain text and a custom button text for Yes and for Cancel; only an explicit Yes counts as
 * consent.
 */
#include "library/trash_confirmation.h"

#include "core/message_box.h"

namespace quillora::desktop {

bool confirmMoveToTrash(QWidget* parent, const QString& title, const QString& text, const QString& objectName)
{
    MessageBoxRequest request;
    request.parent = parent;
    request.icon = QMessageBox::Warning;
    request.title = title;
    request.text = text;
    request.buttons = QMessageBox::Yes | QMessageBox::Cancel;
    // Enter and Escape both choose Cancel, so nothing is deleted without a deliberate click.
    request.defaultButton = QMessageBox::Cancel;
    request.escapeButton = QMessageBox::Cancel;
    request.objectName = objectName;
    request.buttonTexts = {{QMessageBox::Yes, QStringLiteral("删除并移至回收站")},
                           {QMessageBox::Cancel, QStringLiteral("取消")}};
    request.plainText = true;
    return showMessageBox(request) == QMessageBox::Yes;
}

}  // namespace quillora::desktop
