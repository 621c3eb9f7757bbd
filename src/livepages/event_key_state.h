#pragma once

#include "platform/key_state.h"

#include <QObject>
#include <QSet>

namespace quillora::desktop {

// Key state taken from the key events this application receives, for
// platforms without a global keyboard query: an application-wide event filter
// follows presses and releases of bindable keys (auto-repeat ignored) and
// forgets every key when the application loses the focus, since the release
// would go to another program. GUI thread only.
class EventKeyState : public QObject, public platform::KeyStateSource {
    Q_OBJECT
public:
    explicit EventKeyState(QObject* parent = nullptr);
    ~EventKeyState() override;

    bool isDown(unsigned vk) override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QSet<unsigned> m_down;
};

}  // namespace quillora::desktop
