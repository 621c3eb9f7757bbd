#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

// Rebuilding one log record for a support report from whitelisted names only.
// The whitelist is the schema resource ":/support/schema.json". The schema,
// its lists and the patterns are built once (thread-safe) and only read
// afterwards, so the sanitizer may run on the collection's worker thread.
namespace quillora::desktop {

// The schema object; empty when the resource is missing or not a JSON object.
const QJsonObject& supportSchema();

// The texts of the array under `name` in the schema, in array order; empty
// for a missing key or another type.
QStringList schemaList(const QString& name);

// The six name lists of the schema.
struct SupportSchemaLists {
    QStringList stages;       // "stages"
    QStringList events;       // "events"
    QStringList metricNames;  // "metrics"
    QStringList exceptions;   // "exceptions"
    QStringList errorCodes;   // "errors"
    QStringList errorCauses;  // "causes"
};
const SupportSchemaLists& supportSchemaLists();

// Application versions: "1.2.3" with an optional "-beta" or "-rc.1" suffix.
const QRegularExpression& versionPattern();

// Error codes: group 1 the code, then either ":" and group 2 (the cause) or
// "@" and group 3 (the stage).
const QRegularExpression& errorPattern();

// The record rebuilt from its time, `source` ("desktop" or "studio") and the
// values the schema allows; "task_id" becomes a pseudonym seeded by `key`.
// An empty object means the record is dropped.
QJsonObject sanitizeSupportEvent(const QJsonObject& record, const QString& source, const QByteArray& key);

}  // namespace quillora::desktop
