/*
 * Keeps the set of bindable keys currently held, as seen by an event filter on the application
 * instance. The constructor installs the filter and the destructor removes it. A press adds the
 * mapped code, a release removes it, and losing activation empties the set.
 */
#include "livepages/event_key_state.h"

#include "livepages/global_hotkey.h"

#include <QCoreApplication>
#include <QKeyEvent>

namespace quillora::desktop {

EventKeyState::EventKeyState(QObject* parent) : QObject(parent)
{
    if (auto* app = QCoreApplication::instance())
        app->installEventFilter(this);
}

EventKeyState::~EventKeyState()
{
    if (auto* app = QCoreApplication::instance())
        app->removeEventFilter(this);
}

bool EventKeyState::isDown(unsigned vk)
{
    // Code 0 marks an unbindable key and is never reported as down.
    return vk != 0 && m_down.contains(vk);
}

bool EventKeyState::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
        // A key event travels up the widget parents; every copy gives the same answer.
        const auto* key = static_cast<QKeyEvent*>(event);
        const unsigned vk = qtKeyToVk(key->key());
        // Auto-repeat presses and releases are skipped, so a held key stays in the set until its
        // real release.
        if (vk == 0 || key->isAutoRepeat())
            break;
        if (event->type() == QEvent::KeyPress)
            m_down.insert(vk);
        else
            m_down.remove(vk);
        break;
    }
    case QEvent::ApplicationDeactivate:
        m_down.clear();
        break;
    case QEvent::ApplicationStateChange:
        if (static_cast<QApplicationStateChangeEvent*>(event)->applicationState() != Qt::ApplicationActive)
            m_down.clear();
        break;
    default:
        break;
    }
    // The event is not consumed here and continues to its target.
    return QObject::eventFilter(watched, event);
}

}  // namespace quillora::desktop
