#pragma once

#include <QJsonObject>
#include <QString>

namespace quillora::desktop {

// What counts as progress of a training host: a new stage, or a larger
// counter within the stage. Held by the train kind's task bridge, which
// re-arms its no-progress watchdog whenever `observe` says yes.
struct TrainingProgress {
    QString stage;     // stage of the last progress; empty after reset
    int counter = -1;  // its counter within the stage; -1 when it has none

    void reset();
    // True when the running snapshot is progress; then it is recorded.
    bool observe(const QJsonObject& snapshot);

    // Counter of a snapshot in its stage ("detail" member), -1 when none.
    static int counterOf(const QString& stage, const QJsonObject& snapshot);
};

}  // namespace quillora::desktop
