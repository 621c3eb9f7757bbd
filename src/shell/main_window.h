#pragma once

#include <QMainWindow>

namespace quillora::desktop {

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
};

}  // namespace quillora::desktop
