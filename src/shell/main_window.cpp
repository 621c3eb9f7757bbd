#include "shell/main_window.h"

namespace quillora::desktop {

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent)
{
    setWindowTitle(QStringLiteral("Quillora"));
}

}  // namespace quillora::desktop
