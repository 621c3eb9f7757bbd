#pragma once

#include "core/runtime_config.h"

#include <QJsonObject>
#include <QString>
#include <QWidget>

namespace quillora::desktop {

// The settings-page card that sends a support report of sanitized logs.
// GUI thread only.
class SupportReportPanel : public QWidget {
    Q_OBJECT
public:
    explicit SupportReportPanel(const RuntimeConfig& config, QWidget* parent = nullptr);

signals:
    void eventRecorded(const QString& event, const QJsonObject& fields);
};

}  // namespace quillora::desktop
