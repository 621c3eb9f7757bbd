#pragma once

#include "core/runtime_config.h"

#include <QJsonObject>
#include <QString>
#include <QWidget>

#include <functional>

namespace quillora::desktop {

// The settings-page card that sends a support report of sanitized logs after
// the user's consent, shows progress and outcome, offers retry and cancel and
// copies the report id. Owns its SupportReportService (a child). GUI thread only.
class SupportReportPanel : public QWidget {
    Q_OBJECT
public:
    // This machine's 16-hex-digit device code; anything else gives no machine key.
    using DeviceCode = std::function<QString()>;

    explicit SupportReportPanel(const RuntimeConfig& config, QWidget* parent = nullptr);
    SupportReportPanel(const RuntimeConfig& config, const DeviceCode& deviceCode, QWidget* parent = nullptr);

signals:
    // The service's event records, unchanged.
    void eventRecorded(const QString& event, const QJsonObject& fields);
};

}  // namespace quillora::desktop
