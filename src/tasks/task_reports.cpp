/*
 * Decides whether a host's succeeded report can be accepted for the kind that ran.
 * taskReportAccepted first checks the common fields: the report kind from the table,
 * voice_training_verified exactly false, and, for most kinds, a cpu or cuda backend. It then
 * checks per-kind fields, and convertOutputsAccepted matches a conversion's artifacts against the
 * requested outputs. The bridge's finish calls it only for exit code 0 with a succeeded state.
 */
#include "tasks/task_reports.h"

#include "tasks/json_values.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QSet>

namespace quillora::desktop {

namespace {

bool isTrue(const QJsonObject& object, const QString& key)
{
    // Strict JSON comparison: only boolean true passes, not 1 or the text "true".
    return object.value(key) == QJsonValue(true);
}

bool isString(const QJsonObject& object, const QString& key, const QString& text)
{
    return object.value(key) == QJsonValue(text);
}

bool hasText(const QJsonObject& object, const QString& key)
{
    // Non-string values read as empty and so fail.
    return !object.value(key).toString().isEmpty();
}

qint64 integerOf(const QJsonObject& object, const QString& key)
{
    // Missing, fractional or non-numeric values read as 0, which the > 0 checks then reject.
    return detail::jsonInteger(object.value(key)).value_or(0);
}

// A bare file name with the given suffix: no folder, no drive, no backslash.
bool isOutputFileName(const QString& name, const QString& format)
{
    // Backslashes and colons are refused directly, and any folder part through the fileName
    // comparison; for example, "sub/cover.wav" fails.
    if (name.isEmpty() || name.contains(QLatin1Char('\\')) || name.contains(QLatin1Char(':'))
        || QFileInfo(name).fileName() != name)
        return false;
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // The suffix after the last dot must equal the format exactly, so "cover.WAV" fails against
    // wav.
    return dot >= 0 && name.mid(dot + 1) == format;
}

}  // namespace

bool convertOutputsAccepted(const QJsonObject& report, const QJsonObject& options)
{
    const QJsonArray artifacts = report.value(QStringLiteral("artifacts")).toArray();
    // Without an outputs option, the report must list exactly four artifacts and nothing else is
    // checked.
    if (!options.contains(QStringLiteral("outputs")))
        return artifacts.size() == 4;
    const QJsonArray outputs = options.value(QStringLiteral("outputs")).toArray();
    // One to three requested outputs, with exactly one artifact for each.
    if (outputs.isEmpty() || outputs.size() > 3 || artifacts.size() != outputs.size())
        return false;
    const QString format = report.value(QStringLiteral("format")).toString();
    // The report's format must equal the requested one and be wav or mp3.
    if (format != options.value(QStringLiteral("format")).toString()
        || (format != QLatin1String("wav") && format != QLatin1String("mp3")))
        return false;

    static const QSet<QString> kAllowed{QStringLiteral("cover"), QStringLiteral("instrumental"),
                                        QStringLiteral("converted_vocals")};
    QSet<QString> names;
    QSet<QString> expectedFiles;
    for (const QJsonValue& value : outputs) {
        const QString output = value.toString();
        if (names.contains(output) || !kAllowed.contains(output))
            return false;
        names.insert(output);
        // The cover's file name comes from the report's cover_file; the other outputs have fixed
        // names, so instrumental with mp3 must be instrumental.mp3.
        const QString file = output == QLatin1String("cover") ? report.value(QStringLiteral("cover_file")).toString()
                                                              : output + QLatin1Char('.') + format;
        if (!isOutputFileName(file, format))
            return false;
        expectedFiles.insert(file);
    }
    // When cover was not requested, a cover_file other than an empty string fails the report.
    if (!names.contains(QStringLiteral("cover")) && report.contains(QStringLiteral("cover_file"))
        && report.value(QStringLiteral("cover_file")) != QJsonValue(QString()))
        return false;

    const QJsonArray selected = report.value(QStringLiteral("selected_outputs")).toArray();
    QSet<QString> selectedNames;
    for (const QJsonValue& value : selected)
        selectedNames.insert(value.toString());
    // selected_outputs must hold the same names with the same count, so a duplicated or missing
    // entry fails.
    if (selected.size() != outputs.size() || selectedNames != names)
        return false;

    QSet<QString> files;
    for (const QJsonValue& value : artifacts)
        files.insert(value.toObject().value(QStringLiteral("file")).toString());
    // Artifact file names must be distinct and exactly the expected set; for example, two
    // artifacts both named cover.wav fail the size check.
    return files.size() == artifacts.size() && files == expectedFiles;
}

bool taskReportAccepted(TaskKind kind, const QJsonObject& report, const QJsonObject& options)
{
    if (!isString(report, QStringLiteral("kind"), QString::fromLatin1(taskKindInfo(kind).reportKind)))
        return false;
    // The key must be present and false; a missing key fails.
    if (report.value(QStringLiteral("voice_training_verified")) != QJsonValue(false))
        return false;
    // Scan and component install need no backend or result fields.
    if (kind == TaskKind::Scan || kind == TaskKind::ComponentInstall)
        return true;
    if (!isString(report, QStringLiteral("actual_backend"), QStringLiteral("cpu"))
        && !isString(report, QStringLiteral("actual_backend"), QStringLiteral("cuda")))
        return false;

    const QString resultDir = QStringLiteral("result_dir");
    switch (kind) {
    case TaskKind::Train:
        // Train needs a true reload_verified, a positive whole step count and a non-empty
        // result_dir.
        return isTrue(report, QStringLiteral("reload_verified")) && integerOf(report, QStringLiteral("steps")) > 0
               && hasText(report, resultDir);
    case TaskKind::HighNotes:
        return hasText(report, resultDir)
               && isString(report.value(QStringLiteral("artifact")).toObject(), QStringLiteral("file"),
                           QStringLiteral("generated-high-notes.wav"))
               && isTrue(report, QStringLiteral("requires_listening"));
    case TaskKind::Convert:
        return hasText(report, resultDir) && convertOutputsAccepted(report, options);
    case TaskKind::Experiment:
        return isTrue(report, QStringLiteral("requires_listening"))
               && isString(report, QStringLiteral("cover_file"), QStringLiteral("cover.wav"))
               && detail::jsonInteger(report.value(QStringLiteral("rate"))) == 44100 && hasText(report, resultDir);
    case TaskKind::Analyze:
        return hasText(report, resultDir) && integerOf(report, QStringLiteral("sample_rate")) > 0;
    default:
        // The remaining kinds, inspect, separate and download, pass on the common checks alone.
        return true;
    }
}

}  // namespace quillora::desktop
