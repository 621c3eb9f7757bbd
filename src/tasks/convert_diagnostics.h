#pragma once

#include "core/runtime_config.h"
#include "core/storage_locations.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// Start-up diagnostics of the convert kind: which runtime was chosen and
// which of its parts are present, carried into the run's final snapshot so a
// failing conversion environment can be explained.
namespace quillora::desktop {

// The diagnostics object at start for the interpreter `python`.
QJsonObject convertDiagnostics(const RuntimeConfig& config, const QString& python);

// The trimmed "home" value of a virtual-environment configuration; empty
// when it has none.
QString venvHome(const QByteArray& venvConfig);

// Mirrors the event's "diagnostic_step" (removed when the snapshot has none).
void updateDiagnosticStep(QJsonObject& diagnostics, const QJsonObject& snapshot);

// Merges the diagnostics into the final snapshot (host values win) and adds
// the exit code and crash flag the run ended with.
void mergeConvertDiagnostics(QJsonObject& snapshot, const QJsonObject& diagnostics, int exitCode, bool crashed);

}  // namespace quillora::desktop
