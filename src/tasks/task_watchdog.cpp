#include "tasks/task_watchdog.h"

namespace quillora::desktop {

TaskWatchdog::TaskWatchdog(QObject* parent) : QObject(parent)
{
    // A child, so the timer follows the watchdog to another thread.
    m_timer.setParent(this);
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &TaskWatchdog::expired);
}

void TaskWatchdog::arm(int limitMs)
{
    m_timer.start(limitMs);
}

void TaskWatchdog::stop()
{
    m_timer.stop();
}

bool TaskWatchdog::armed() const
{
    return m_timer.isActive();
}

}  // namespace quillora::desktop
