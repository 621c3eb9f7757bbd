/*
 * Follows long-running work with two timestamps: when the current wait began and when the progress
 * key last changed. Keys arrive either from a source polled on each tick or from progress,
 * onBusyChanged and onSnapshot driven by a bridge. Each tick redraws the line from waitingLine.
 * reset hides the label and clears both timestamps. The clock can be replaced, so time can be
 * controlled.
 */
#include "uikit/waiting_label.h"

#include <QJsonDocument>

#include <chrono>

using namespace Qt::StringLiterals;

namespace quillora::desktop::ui {

namespace {

// The no-progress note appears from 15000 ms of unchanged key.
constexpr qint64 kSilenceMs = 14999;

qint64 steadyMilliseconds()
{
    using namespace std::chrono;
    // A steady clock is not moved by wall-clock changes, so the waited time never jumps.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

QString waitingLine(qint64 waitedMs, qint64 unchangedMs)
{
    const qint64 minutes = waitedMs / 60000;
    // For 125000 ms, minutes is 2 and seconds is 125 - 120 = 5, giving 02:05; 3725000 ms gives
    // 62:05.
    const qint64 seconds = waitedMs / 1000 - 60 * minutes;
    QString line = u"已等待 %1:%2 · 等待任务反馈"_s.arg(minutes, 2, 10, QLatin1Char('0'))
                       .arg(seconds, 2, 10, QLatin1Char('0'));
    if (unchangedMs > kSilenceMs)
        line += u"（%1 秒无新进度）"_s.arg(unchangedMs / 1000);
    return line;
}

QString progressKey(const QJsonObject& snapshot)
{
    QJsonObject key{{u"stage"_s, snapshot.value("stage"_L1)},
                    {u"progress"_s, snapshot.value("progress"_L1)}};
    const QJsonObject detail = snapshot.value("detail"_L1).toObject();
    // Only these nine counters are copied, so any other detail field changing does not count as
    // progress.
    for (QLatin1StringView name : {"step"_L1, "file_index"_L1, "clip"_L1, "segment_index"_L1, "chunk"_L1,
                                   "index"_L1, "completed"_L1, "received"_L1, "asset"_L1}) {
        const auto found = detail.constFind(name);
        if (found != detail.constEnd())
            key.insert(name, found.value());
    }
    return QString::fromUtf8(QJsonDocument(key).toJson(QJsonDocument::Compact));
}

WaitingLabel::WaitingLabel(QWidget* parent, std::function<QString()> source)
    : QLabel(parent)
    , m_source(std::move(source))
    , m_clock(steadyMilliseconds)
{
    setObjectName(u"waitingProgress"_s);
    setWordWrap(true);
    setTextFormat(Qt::PlainText);
    hide();
    m_timer.setInterval(kTickMs);
    connect(&m_timer, &QTimer::timeout, this, &WaitingLabel::tick);
    if (m_source)
        m_timer.start();
}

void WaitingLabel::setClock(MonotonicClock clock)
{
    // A null clock falls back to the steady clock rather than leaving an empty function to call.
    m_clock = clock ? std::move(clock) : MonotonicClock(steadyMilliseconds);
}

void WaitingLabel::tick()
{
    // Without a source there is nothing to poll; the tick only advances the shown times.
    if (!m_source) {
        refreshText();
        return;
    }
    const QString key = m_source();
    // An empty key from the source ends the wait.
    if (key.isEmpty())
        reset();
    else
        progress(key);
}

void WaitingLabel::reset()
{
    m_lastKey.clear();
    m_waitStartMs = -1;
    m_changeStartMs = -1;
    hide();
    clear();
    // With a source, the timer keeps polling so a new key can show the label again. Without one,
    // it stops until the next progress.
    if (!m_source)
        m_timer.stop();
}

void WaitingLabel::progress(const QString& key)
{
    if (key.isEmpty()) {
        reset();
        return;
    }
    const qint64 now = m_clock();
    // The wait start is set only by the first key after a reset, so later keys do not restart the
    // total.
    if (m_waitStartMs < 0)
        m_waitStartMs = now;
    // A repeated key keeps its change time, so the seconds without progress keep growing.
    if (key != m_lastKey) {
        m_lastKey = key;
        m_changeStartMs = now;
    }
    // Restarts the timer that reset stopped in the sourceless case.
    if (!m_timer.isActive())
        m_timer.start();
    refreshText();
    show();
}

void WaitingLabel::onBusyChanged(bool busy)
{
    if (busy)
        progress(u"starting"_s);
    else
        reset();
}

void WaitingLabel::onSnapshot(const QJsonObject& snapshot, bool bridgeBusy)
{
    // Snapshots arriving while the bridge is not busy cannot reopen a finished wait.
    if (!bridgeBusy)
        return;
    const QString state = snapshot.value("state"_L1).toString();
    if (state == u"succeeded" || state == u"failed" || state == u"cancelled") {
        reset();
        return;
    }
    progress(progressKey(snapshot));
}

void WaitingLabel::refreshText()
{
    if (m_waitStartMs < 0)
        return;
    const qint64 now = m_clock();
    const QString line = waitingLine(now - m_waitStartMs, now - m_changeStartMs);
    // The line changes about once a second while ticks come every 250 ms, so unchanged text is not
    // set again.
    if (line != text())
        setText(line);
}

WaitingLabel* waitingText(QWidget* parent, std::function<QString()> source)
{
    return new WaitingLabel(parent, std::move(source));
}

}  // namespace quillora::desktop::ui
