/*
 * Reads a spy's recorded calls, taking argument 0 as the event name and argument 1 as its JSON
 * fields; eventFields returns only the first match.
 */
#include "support/recorded_events.h"

namespace quillora::test {

QStringList eventNames(const QSignalSpy& spy)
{
    QStringList names;
    for (const QList<QVariant>& call : spy)
        names.append(call.at(0).toString());
    return names;
}

QJsonObject eventFields(const QSignalSpy& spy, const QString& event)
{
    for (const QList<QVariant>& call : spy) {
        if (call.at(0).toString() == event)
            return call.at(1).toJsonObject();
    }
    return {};
}

}  // namespace quillora::test
