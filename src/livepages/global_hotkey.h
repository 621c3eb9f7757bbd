#pragma once

#include "platform/key_state.h"

#include <QObject>

#include <cstdint>
#include <memory>

class QTimer;

namespace quillora::desktop {

// Watches one key without grabbing it: polls its physical state every 25 ms
// and turns the edges into pressed()/released(). Other programs still get
// the key. GUI thread only; the main window owns one for the whole run.
class GlobalHotkey : public QObject {
    Q_OBJECT
public:
    static constexpr int kPollIntervalMs = 25;

    // Reads the key state from defaultKeyStateSource().
    explicit GlobalHotkey(QObject* parent = nullptr);
    explicit GlobalHotkey(std::shared_ptr<platform::KeyStateSource> source, QObject* parent = nullptr);
    ~GlobalHotkey() override;

    // Watches `vk` from now on; 0 watches nothing and returns false. Any key
    // watched before is dropped without a released() signal.
    bool registerKey(unsigned vk);
    // Stops watching; emits nothing even when the key is held.
    void unregister();

    // Replaces the key-state source; the down state is kept.
    void setKeyStateSource(std::shared_ptr<platform::KeyStateSource> source);

    unsigned virtualKey() const { return m_virtualKey; }
    bool active() const { return m_active; }

public slots:
    // One timer tick: compares the key state with the previous tick.
    void poll();

signals:
    void pressed();
    void released();

private:
    std::uint32_t m_virtualKey = 0;
    bool m_active = false;
    bool m_down = false;
    QTimer* m_pollTimer = nullptr;
    std::shared_ptr<platform::KeyStateSource> m_source;
};

// The virtual-key code of a Qt key: space, digits and upper-case letters keep
// their code, F1..F12 become 0x70..0x7B; every other key gives 0 (not bindable).
unsigned qtKeyToVk(int qtKey);

// The X11 key state when the application runs on an X11 display, otherwise the
// key events the application itself receives.
std::shared_ptr<platform::KeyStateSource> defaultKeyStateSource();

}  // namespace quillora::desktop
