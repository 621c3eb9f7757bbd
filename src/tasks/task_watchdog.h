#pragma once

#include <QObject>
#include <QTimer>

namespace quillora::desktop {

// Single-shot time limit of a task run, on the bridge's thread: armed at
// start, re-armed on training progress and by an inspect cancel, stopped at
// the end of the run. Runs on a QTimer; tests hand the bridge a subclass
// that runs out when they say (`TaskBridge::setWatchdog`).
class TaskWatchdog : public QObject {
    Q_OBJECT

public:
    explicit TaskWatchdog(QObject* parent = nullptr);

    // Counts `limitMs` afresh, replacing a count in progress.
    virtual void arm(int limitMs);
    virtual void stop();
    virtual bool armed() const;

signals:
    // The armed limit ran out; the watchdog is no longer armed.
    void expired();

private:
    QTimer m_timer;
};

}  // namespace quillora::desktop
