/*
 * Decides whether a training host's running snapshot counts as progress. It compares the
 * snapshot's stage and a per-stage counter, read from its "detail" object, with the last accepted
 * pair. observe stores each pair it accepts, and reset forgets it so the next non-empty stage
 * counts.
 */
#include "tasks/training_progress.h"

#include "tasks/json_values.h"

#include <limits>

namespace quillora::desktop {

void TrainingProgress::reset()
{
    stage.clear();
    counter = -1;
}

int TrainingProgress::counterOf(const QString& stage, const QJsonObject& snapshot)
{
    // Only these three stages carry a counter; any other stage gets -1 without reading "detail".
    QString member;
    if (stage == QLatin1String("preprocess"))
        member = QStringLiteral("file_index");
    else if (stage == QLatin1String("features"))
        member = QStringLiteral("clip");
    else if (stage == QLatin1String("train"))
        member = QStringLiteral("step");
    else
        return -1;
    const auto value = detail::jsonInteger(snapshot.value(QStringLiteral("detail")).toObject().value(member));
    // An absent, non-integer or out-of-int-range member gives -1 instead of a truncated count.
    if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max())
        return -1;
    return static_cast<int>(*value);
}

bool TrainingProgress::observe(const QJsonObject& snapshot)
{
    const QString next = snapshot.value(QStringLiteral("stage")).toString();
    if (next.isEmpty())
        return false;
    const int nextCounter = counterOf(next, snapshot);
    // Within one stage only a strictly larger counter counts: step 41 after step 40 is progress,
    // step 40 again is not. A new stage counts even when its counter is -1.
    if (next == stage && counter >= nextCounter)
        return false;
    stage = next;
    counter = nextCounter;
    return true;
}

}  // namespace quillora::desktop
