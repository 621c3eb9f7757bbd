#pragma once

#include <QHash>
#include <QJsonObject>
#include <QString>

// User texts for error codes, failed task results and task stages. Codes come
// from the task hosts, the audio and mix engines, the song registry and the
// storage jobs, optionally followed by ":" and details. The functions hold no
// state besides two constant tables and may be called from any thread.
//
// Texts that come from hosts or servers (a task's "user_hint") are returned
// unchanged: show them only in plain-text widgets, never as rich text.
namespace quillora::desktop::ui {

// The message for a code; the part before the first ":" is the key. Unknown
// and empty codes end in a family or the generic message.
QString errorReason(const QString& code);

// The message for a failed task result: reads "error_code", "user_hint" and
// "stage" (missing or non-string members count as empty).
QString taskError(const QJsonObject& result);

// The step label of a task stage, "处理任务" for an unknown stage.
QString studioStage(const QString& stage);

QString logReferenceHint();

// errorReason of a non-empty code, logReferenceHint for an empty one.
QString logReferenceSuffix(const QString& code);

namespace detail {
// The code table itself, exposed for checks of its completeness.
const QHash<QString, QString>& errorReasons();
}  // namespace detail

}  // namespace quillora::desktop::ui
