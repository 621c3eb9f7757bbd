#pragma once

#include <QJsonObject>
#include <QSignalSpy>
#include <QStringList>

namespace quillora::test {

// Reading a spy on an `eventRecorded(QString event, QJsonObject fields)` signal.

// The event names in the order they were recorded.
QStringList eventNames(const QSignalSpy& spy);

// The fields of the first record of `event`; empty when there is none.
QJsonObject eventFields(const QSignalSpy& spy, const QString& event);

}  // namespace quillora::test
