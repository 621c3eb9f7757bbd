#pragma once

#include <QMenu>

namespace quillora::desktop {

// A context menu that handles every key press and release 100 ms after it
// arrived, in arrival order; a key for a menu closed or deleted meanwhile is
// dropped. GUI thread only; owned by its Qt parent.
class DeferredKeyMenu : public QMenu {
public:
    static constexpr int kKeyDelayMs = 100;

    explicit DeferredKeyMenu(QWidget* parent = nullptr);
    ~DeferredKeyMenu() override;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;

private:
    void defer(QKeyEvent* event);
};

}  // namespace quillora::desktop
