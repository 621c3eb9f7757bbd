/*
 * Turns polled key state into pressed and released signals. registerKey arms a timer that calls
 * poll every kPollIntervalMs, and poll asks the key-state source whether the watched code is down,
 * emitting only when the answer differs from the previous tick. qtKeyToVk maps Qt keys to the
 * codes that sources use, and defaultKeyStateSource prefers X11 state and falls back to the
 * application's own key events.
 */
#include "livepages/global_hotkey.h"

#include "livepages/event_key_state.h"
#include "livepages/x11_key_state.h"

#include <QTimer>

namespace quillora::desktop {

GlobalHotkey::GlobalHotkey(QObject* parent)
    : GlobalHotkey(defaultKeyStateSource(), parent)
{
}

GlobalHotkey::GlobalHotkey(std::shared_ptr<platform::KeyStateSource> source, QObject* parent)
    : QObject(parent), m_source(std::move(source))
{
}

GlobalHotkey::~GlobalHotkey()
{
    unregister();
}

bool GlobalHotkey::registerKey(unsigned vk)
{
    if (m_pollTimer)
        m_pollTimer->stop();
    m_active = false;
    m_down = false;
    m_virtualKey = vk;
    if (vk == 0)
        return false;
    m_active = true;
    // The timer is created on the first successful registration and reused afterwards.
    if (!m_pollTimer) {
        m_pollTimer = new QTimer(this);
        m_pollTimer->setInterval(kPollIntervalMs);
        connect(m_pollTimer, &QTimer::timeout, this, &GlobalHotkey::poll);
    }
    m_pollTimer->start();
    return true;
}

void GlobalHotkey::unregister()
{
    if (m_pollTimer)
        m_pollTimer->stop();
    m_virtualKey = 0;
    m_active = false;
    m_down = false;
}

void GlobalHotkey::setKeyStateSource(std::shared_ptr<platform::KeyStateSource> source)
{
    m_source = std::move(source);
}

void GlobalHotkey::poll()
{
    if (!m_active)
        return;
    // Without a source the key counts as up, so a held key then emits released() on this tick.
    const bool isDown = m_source && m_source->isDown(m_virtualKey);
    if (isDown && !m_down) {
        m_down = true;
        emit pressed();
    } else if (!isDown && m_down) {
        m_down = false;
        emit released();
    }
}

unsigned qtKeyToVk(int qtKey)
{
    if (qtKey == Qt::Key_Space)
        return platform::kVkSpace;
    if ((qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9) || (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z))
        return static_cast<unsigned>(qtKey);
    if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F12)
        return static_cast<unsigned>(qtKey - Qt::Key_F1) + platform::kVkF1;
    return 0;
}

std::shared_ptr<platform::KeyStateSource> defaultKeyStateSource()
{
    // X11 state is used only when fromApplication returns a source.
    if (auto x11 = X11KeyState::fromApplication())
        return x11;
    return std::make_shared<EventKeyState>();
}

}  // namespace quillora::desktop
