#pragma once

#include <QString>

class QWidget;

namespace quillora::desktop {

// The modal warning that asks before files go to the trash: buttons
// "删除并移至回收站" and "取消" (the default and escape button), plain text.
// True when the user chose to delete. GUI thread only; tests answer it
// through the message-box handler.
bool confirmMoveToTrash(QWidget* parent, const QString& title, const QString& text, const QString& objectName);

}  // namespace quillora::desktop
