#pragma once

#include "tasks/task_kind.h"

#include <QJsonObject>

namespace quillora::desktop {

// Whether the report of a host that exited 0 with "succeeded" delivers what
// the kind must deliver. `options` are the options the run was started with.
bool taskReportAccepted(TaskKind kind, const QJsonObject& report, const QJsonObject& options);

// The convert kind's check of its artifacts against the requested outputs.
bool convertOutputsAccepted(const QJsonObject& report, const QJsonObject& options);

}  // namespace quillora::desktop
