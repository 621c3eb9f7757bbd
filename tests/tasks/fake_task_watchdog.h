#pragma once

// A task bridge's time limit that runs out only when the test says so, and
// remembers every limit the bridge armed it with.

#include "tasks/task_bridge.h"
#include "tasks/task_watchdog.h"

#include <QList>

#include <memory>

namespace quillora::test {

class FakeTaskWatchdog : public desktop::TaskWatchdog {
public:
    void arm(int limitMs) override
    {
        arms.append(limitMs);
        m_armed = true;
    }
    void stop() override { m_armed = false; }
    bool armed() const override { return m_armed; }

    // The armed limit runs out now; false (nothing happens) when not armed.
    bool expire()
    {
        if (!m_armed)
            return false;
        m_armed = false;
        emit expired();
        return true;
    }

    QList<int> arms;  // every limit armed, in order

private:
    bool m_armed = false;
};

// Puts a fake watchdog into `bridge` and returns it (the bridge owns it).
inline FakeTaskWatchdog* fakeWatchdog(desktop::TaskBridge& bridge)
{
    auto watchdog = std::make_unique<FakeTaskWatchdog>();
    FakeTaskWatchdog* raw = watchdog.get();
    bridge.setWatchdog(std::move(watchdog));
    return raw;
}

}  // namespace quillora::test
