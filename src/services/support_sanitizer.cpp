/*
 * Rebuilds one log record for a support report so that it keeps only values named by a whitelist.
 * The schema JSON is read once from a resource, and schemaIndex turns its arrays into lists,
 * lookup sets and two compiled patterns, all cached in function-local statics.
 * sanitizeSupportEvent checks the record time, copies listed fields, replaces the task id with a
 * keyed hash and gathers bounded metrics. It returns an empty object when nothing worth keeping is
 * left.
 */
#include "services/support_sanitizer.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QSet>

#include <cmath>

// The schema lives in a static library, so its resource is registered by hand.
static void registerSupportSchemaResource()
{
    // Q_INIT_RESOURCE has to be used from the global namespace, which is why this helper sits
    // outside the project namespace.
    Q_INIT_RESOURCE(support_schema);
}

namespace quillora::desktop {
namespace {

// Latest accepted record time: 2100-01-01T00:00:00.000Z.
constexpr double kLatestTimeMs = 4'102'444'800'000.0;
// Metrics must lie between the signed 32-bit minimum and the unsigned 32-bit maximum.
constexpr double kMetricMin = -2'147'483'648.0;
constexpr double kMetricMax = 4'294'967'295.0;
// The pseudonym keeps the first 32 hex digits, 128 of the digest's 256 bits.
constexpr qsizetype kPseudonymDigits = 32;

// The lists with a set each for membership tests.
struct SchemaIndex {
    SupportSchemaLists lists;
    QSet<QString> stages;
    QSet<QString> events;
    QSet<QString> exceptions;
    QSet<QString> errorCodes;
    QSet<QString> errorCauses;
    QRegularExpression version;
    QRegularExpression error;
};

const SchemaIndex& schemaIndex()
{
    // Built in one function-local static, which is initialised once even under concurrent first
    // calls.
    static const SchemaIndex index = [] {
        SchemaIndex built;
        built.lists.stages = schemaList(QStringLiteral("stages"));
        built.lists.events = schemaList(QStringLiteral("events"));
        built.lists.metricNames = schemaList(QStringLiteral("metrics"));
        built.lists.exceptions = schemaList(QStringLiteral("exceptions"));
        built.lists.errorCodes = schemaList(QStringLiteral("errors"));
        built.lists.errorCauses = schemaList(QStringLiteral("causes"));
        built.stages = QSet<QString>(built.lists.stages.begin(), built.lists.stages.end());
        built.events = QSet<QString>(built.lists.events.begin(), built.lists.events.end());
        built.exceptions = QSet<QString>(built.lists.exceptions.begin(), built.lists.exceptions.end());
        built.errorCodes = QSet<QString>(built.lists.errorCodes.begin(), built.lists.errorCodes.end());
        built.errorCauses = QSet<QString>(built.lists.errorCauses.begin(), built.lists.errorCauses.end());
        built.version = QRegularExpression(
            QStringLiteral(R"(\A[0-9]{1,4}\.[0-9]{1,4}\.[0-9]{1,4}(?:-[a-z]{1,10}(?:\.[0-9]{1,4})?)?\z)"));
        // Error codes are an upper-case name of 2 to 81 characters, optionally followed by either
        // ":cause" or "@stage", never both.
        built.error = QRegularExpression(
            QStringLiteral(R"(\A([A-Z][A-Z0-9_]{1,80})(?::([A-Za-z_]{1,40})|@([a-z_]{1,24}))?\z)"));
        built.version.optimize();
        built.error.optimize();
        return built;
    }();
    return index;
}

// Milliseconds since the epoch of the record's "time"; 0 when absent or unparsable.
double recordTimeMs(const QJsonValue& time)
{
    // A numeric time is taken as seconds, so 1.5 becomes 1500 ms; a text is parsed as ISO 8601
    // with optional milliseconds.
    if (time.isDouble())
        return time.toDouble() * 1000.0;
    const QString text = time.toString();
    if (text.isEmpty())
        return 0.0;
    // A text without a zone is local time; "Z" and offsets are honoured.
    const QDateTime parsed = QDateTime::fromString(text, Qt::ISODateWithMs);
    return parsed.isValid() ? static_cast<double>(parsed.toMSecsSinceEpoch()) : 0.0;
}

bool allowedErrorCode(const QString& text, const SchemaIndex& index)
{
    const QRegularExpressionMatch match = index.error.match(text);
    // For "ABC:xyz", "ABC" must be a listed error code and "xyz" a listed cause; an "@" suffix
    // must be a listed stage instead.
    if (!match.hasMatch() || !index.errorCodes.contains(match.captured(1)))
        return false;
    if (match.hasCaptured(2) && !index.errorCauses.contains(match.captured(2)))
        return false;
    if (match.hasCaptured(3) && !index.stages.contains(match.captured(3)))
        return false;
    return true;
}

bool allowedMetric(const QJsonValue& value)
{
    // Booleans pass as they are; numbers must be finite and inside the metric range; strings,
    // arrays and objects are refused.
    if (value.isBool())
        return true;
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    return std::isfinite(number) && number >= kMetricMin && number <= kMetricMax;
}

}  // namespace

const QJsonObject& supportSchema()
{
    static const QJsonObject schema = [] {
        registerSupportSchemaResource();
        QFile file(QStringLiteral(":/support/schema.json"));
        // A missing resource yields an empty schema. Then every set is empty, and records from any
        // source other than "studio" keep nothing and are dropped.
        if (!file.open(QIODevice::ReadOnly))
            return QJsonObject();
        return QJsonDocument::fromJson(file.readAll()).object();
    }();
    return schema;
}

QStringList schemaList(const QString& name)
{
    QStringList names;
    for (const QJsonValue& value : supportSchema().value(name).toArray())
        names.append(value.toString());
    return names;
}

const SupportSchemaLists& supportSchemaLists()
{
    return schemaIndex().lists;
}

const QRegularExpression& versionPattern()
{
    return schemaIndex().version;
}

const QRegularExpression& errorPattern()
{
    return schemaIndex().error;
}

QJsonObject sanitizeSupportEvent(const QJsonObject& record, const QString& source, const QByteArray& key)
{
    const SchemaIndex& index = schemaIndex();

    const double timeMs = recordTimeMs(record.value(QLatin1String("time")));
    // Records with no parsable time, a time at or before the epoch, or a time past the latest
    // accepted time are dropped.
    if (!std::isfinite(timeMs) || timeMs <= 0.0 || timeMs > kLatestTimeMs)
        return {};

    QJsonObject result{{QStringLiteral("source"), source},
                       {QStringLiteral("time_ms"), static_cast<qint64>(std::trunc(timeMs))}};

    const auto copyListed = [&](const QString& field, const QSet<QString>& allowed) {
        const QString value = record.value(field).toString();
        if (allowed.contains(value))
            result.insert(field, value);
    };
    static const QSet<QString> kStates{QStringLiteral("running"), QStringLiteral("succeeded"),
                                       QStringLiteral("failed"), QStringLiteral("cancelled")};
    static const QSet<QString> kLevels{QStringLiteral("INFO"), QStringLiteral("WARN"), QStringLiteral("ERROR"),
                                       QStringLiteral("DEBUG")};
    copyListed(QStringLiteral("event"), index.events);
    copyListed(QStringLiteral("stage"), index.stages);
    copyListed(QStringLiteral("state"), kStates);
    copyListed(QStringLiteral("level"), kLevels);

    // QJsonObject iterates in ascending key order.
    const QJsonObject enumFields = supportSchema().value(QLatin1String("enum_fields")).toObject();
    for (auto it = enumFields.begin(); it != enumFields.end(); ++it) {
        const QJsonValue value = record.value(it.key());
        // Each schema key names a field whose string value must appear in the array under that
        // key.
        if (value.isString() && it.value().toArray().contains(value))
            result.insert(it.key(), value);
    }

    if (source == QLatin1String("studio")) {
        // Studio records get a fixed event from their state, replacing any copied event, so a
        // studio record with a valid time always passes the final check.
        const bool running = record.value(QLatin1String("state")) == QJsonValue(QStringLiteral("running"));
        result.insert(QStringLiteral("event"), running ? QStringLiteral("studio.snapshot")
                                                       : QStringLiteral("studio.finished"));
    }

    const QString errorCode = record.value(QLatin1String("error_code")).toString();
    if (allowedErrorCode(errorCode, index))
        result.insert(QStringLiteral("error_code"), errorCode);

    const QString exceptionType = record.value(QLatin1String("exception_type")).toString();
    if (!exceptionType.isEmpty())
        result.insert(QStringLiteral("exception_type"),
                      index.exceptions.contains(exceptionType) ? exceptionType : QStringLiteral("other"));

    const QString backend = record.value(QLatin1String("actual_backend")).toString();
    if (backend == QLatin1String("cpu") || backend == QLatin1String("cuda"))
        result.insert(QStringLiteral("backend"), backend);

    const QString taskId = record.value(QLatin1String("task_id")).toString();
    if (!taskId.isEmpty()) {
        // The digest is SHA-256 over the key bytes followed by the task id in UTF-8, so the same
        // id and key always give the same 32 hex digits.
        const QByteArray digest = QCryptographicHash::hash(key + taskId.toUtf8(), QCryptographicHash::Sha256);
        result.insert(QStringLiteral("task"), QString::fromLatin1(digest.toHex().left(kPseudonymDigits)));
    }

    QJsonObject metrics;
    // The top level is read first, then "detail", then "diagnostics". A later valid value replaces
    // an earlier one with the same name.
    for (const QJsonObject& from : {record, record.value(QLatin1String("detail")).toObject(),
                                    record.value(QLatin1String("diagnostics")).toObject()}) {
        for (const QString& name : index.lists.metricNames) {
            const auto found = from.constFind(name);
            if (found != from.constEnd() && allowedMetric(found.value()))
                metrics.insert(name, found.value());
        }
    }
    if (!metrics.isEmpty())
        result.insert(QStringLiteral("metrics"), metrics);

    // Source and time alone are not enough: the record is kept only when one of these fields made
    // it through.
    for (const char* kept : {"event", "stage", "error_code", "metrics"}) {
        if (result.contains(QLatin1String(kept)))
            return result;
    }
    return {};
}

}  // namespace quillora::desktop
