#pragma once

#include <QJsonObject>
#include <QLabel>
#include <QTimer>

#include <concepts>
#include <functional>

// The waiting line of long-running work: how long the user has waited and,
// once nothing changed for a while, for how long there was no progress.
// User-interface thread only.
namespace quillora::desktop::ui {

// Milliseconds of a monotonic clock; only differences are used.
using MonotonicClock = std::function<qint64()>;

// The line after `waitedMs` of waiting, `unchangedMs` of them without a new
// progress key: "已等待 mm:ss · 等待任务反馈", plus the seconds without progress
// once that exceeds 14999 ms. Minutes grow past two digits.
QString waitingLine(qint64 waitedMs, qint64 unchangedMs);

// The progress key of a running task snapshot: its "stage", "progress" and
// the work counters of its "detail", as compact JSON.
QString progressKey(const QJsonObject& snapshot);

namespace detail {
// A task bridge's busy flag, read as a function or as a data member.
template <class Bridge>
bool bridgeBusy(const Bridge* bridge)
{
    if constexpr (requires { { bridge->busy() } -> std::convertible_to<bool>; })
        return bridge->busy();
    else
        return bool(bridge->busy);
}
}  // namespace detail

// A hidden, muted label ("waitingProgress") that shows the waiting line while
// a text source reports non-empty progress keys or a task bridge is busy.
class WaitingLabel : public QLabel {
    Q_OBJECT
public:
    static constexpr int kTickMs = 250;

    // With a source the timer starts at once and polls it every tick.
    explicit WaitingLabel(QWidget* parent = nullptr, std::function<QString()> source = {});

    void setClock(MonotonicClock clock);

    // Follows a task bridge: any QObject with the signals busyChanged(bool),
    // snapshotChanged(QJsonObject) and completed(QJsonObject, QJsonObject) and a
    // readable busy flag. The connections end with this label.
    template <class Bridge>
    void follow(Bridge* bridge)
    {
        connect(bridge, &Bridge::busyChanged, this, [this](bool busy) { onBusyChanged(busy); });
        connect(bridge, &Bridge::snapshotChanged, this, [this, bridge](const QJsonObject& snapshot) {
            onSnapshot(snapshot, detail::bridgeBusy(bridge));
        });
        connect(bridge, &Bridge::completed, this, [this] { reset(); });
    }

    // One timer step: poll the source, or refresh the line without one.
    void tick();

    // Back to hidden and idle; the timer keeps polling when there is a source.
    void reset();
    // A progress report; a changed key restarts the seconds without progress.
    void progress(const QString& key);

    void onBusyChanged(bool busy);
    // Snapshots of a bridge that is not busy are ignored.
    void onSnapshot(const QJsonObject& snapshot, bool bridgeBusy);

    bool timerActive() const { return m_timer.isActive(); }

private:
    void refreshText();

    std::function<QString()> m_source;
    MonotonicClock m_clock;
    QTimer m_timer;
    qint64 m_waitStartMs = -1;    // -1: no wait in progress
    qint64 m_changeStartMs = -1;
    QString m_lastKey;
};

// A waiting label driven by `source` (an empty text hides it).
WaitingLabel* waitingText(QWidget* parent, std::function<QString()> source);

// A waiting label that follows a task bridge.
template <class Bridge>
WaitingLabel* taskWaitingText(Bridge* bridge, QWidget* parent)
{
    auto* label = new WaitingLabel(parent);
    label->follow(bridge);
    return label;
}

}  // namespace quillora::desktop::ui
