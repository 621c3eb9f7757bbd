/*
 * Builds the support-report card and creates its own SupportReportService from the log folders,
 * the studio event folder, the app version and the machine key. The buttons drive the service, and
 * submit does so only after the consent dialog. The service's changed, stageChanged and finished
 * signals set the button states and the status line. A successful finish stores the report id on
 * the copy button, and the copy handler reads it from there.
 */
#include "services/support_report_panel.h"

#include "core/message_box.h"
#include "services/support_report.h"
#include "uikit/data_folders.h"
#include "uikit/ui_common.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillora::desktop {
namespace {

// Shared by the consent dialog and the card text, so both list the same exclusions.
const QString kNeverUploaded = QStringLiteral("不会上传音频、模型、完整路径或手机号。");

QPushButton* addButton(QHBoxLayout* row, const QString& text, const QString& objectName, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(objectName);
    row->addWidget(button);
    return button;
}

// The consent question; true only for "确认上报" (No is the default and the escape button).
bool askConsent(QWidget* parent)
{
    MessageBoxRequest request;
    request.parent = parent;
    request.icon = QMessageBox::Question;
    request.title = QStringLiteral("上报问题日志");
    request.text = QStringLiteral("将向Quillora服务器上传最近的脱敏运行日志、版本、任务错误和机器码摘要，最多 2 MiB；"
                                  "客服可通过你提供的机器码查找报告。\n")
                   + kNeverUploaded + QStringLiteral("服务器私有保存，仅用于协助排查，首版不自动删除。\n是否确认上报？");
    request.buttons = QMessageBox::Yes | QMessageBox::No;
    request.defaultButton = QMessageBox::No;
    request.escapeButton = QMessageBox::No;
    request.objectName = QStringLiteral("supportReportConsent");
    request.buttonTexts = {{QMessageBox::Yes, QStringLiteral("确认上报")}, {QMessageBox::No, QStringLiteral("暂不上报")}};
    // The buttons are relabelled, but the answer is still compared with QMessageBox::Yes, and
    // Enter and Escape both give No.
    return showMessageBox(request) == QMessageBox::Yes;
}

}  // namespace

// The callback calls supportDeviceCode when invoked, and the constructor invokes it once while
// building the machine key.
SupportReportPanel::SupportReportPanel(const RuntimeConfig& config, QWidget* parent)
    : SupportReportPanel(config, [] { return supportDeviceCode(); }, parent)
{
}

SupportReportPanel::SupportReportPanel(const RuntimeConfig& config, const DeviceCode& deviceCode, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("supportReportPanel"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    QFrame* card = ui::card(outer);
    QVBoxLayout* layout = ui::contents(card);

    layout->addWidget(ui::text(QStringLiteral("问题日志上报"), "sectionTitle", card));
    layout->addWidget(ui::text(QStringLiteral("遇到问题需要协助时，可主动上报脱敏运行日志及机器码摘要，供客服按机器码查找。")
                                   + kNeverUploaded,
                               "muted", card));
    auto* row = new QHBoxLayout;
    QPushButton* submit = addButton(row, QStringLiteral("上报问题日志"), QStringLiteral("supportReportSubmit"), card);
    QPushButton* retry = addButton(row, QStringLiteral("重试上次上报"), QStringLiteral("supportReportRetry"), card);
    QPushButton* cancel = addButton(row, QStringLiteral("取消"), QStringLiteral("supportReportCancel"), card);
    QPushButton* copy = addButton(row, QStringLiteral("复制反馈编号"), QStringLiteral("supportReportCopy"), card);
    row->addStretch(1);
    layout->addLayout(row);
    QLabel* status = ui::text(QStringLiteral("上报成功后，将反馈编号发给客服即可协助定位。"), "supportReportStatus", card);
    layout->addWidget(status);

    SupportSources sources;
    sources.logDirectories = ui::desktopLogDirectories();
    // No task root means no studio folder, not "/studio/events" at the file-system root.
    if (!config.taskRoot.isEmpty())
        sources.studioEvents = config.taskRoot + QStringLiteral("/studio/events");
    sources.appVersion = QCoreApplication::applicationVersion();
    // An empty callback passes an empty string, which the header says gives no machine key.
    sources.machineKey = supportMachineKey(deviceCode ? deviceCode() : QString());
    sources.taskRoot = config.taskRoot;
    // The service is a child of the panel and is deleted with it. The lambdas below use the panel
    // as context, so they are disconnected by then.
    auto* service = new SupportReportService(std::move(sources), config.supportServer, config.supportPin, this);
    connect(service, &SupportReportService::eventRecorded, this, &SupportReportPanel::eventRecorded);

    layout->addWidget(
        ui::waitingText(card, [service] { return service->busy() ? QStringLiteral("support") : QString(); }));

    // At start only submit is enabled; the changed and finished handlers set the states from here
    // on.
    retry->setEnabled(false);
    cancel->setEnabled(false);
    copy->setEnabled(false);

    // Copy is only ever disabled here. After a busy phase it stays off until a finish with an
    // empty error code enables it again. Retry also needs an earlier report.
    connect(service, &SupportReportService::changed, this, [service, submit, retry, cancel, copy] {
        const bool busy = service->busy();
        submit->setEnabled(!busy);
        retry->setEnabled(!busy && service->hasReport());
        cancel->setEnabled(busy);
        if (busy)
            copy->setEnabled(false);
    });
    connect(service, &SupportReportService::stageChanged, this, [status](const QString& stage) {
        // Any stage other than "collect" shows the upload message.
        status->setText(stage == QLatin1String("collect") ? QStringLiteral("正在收集并脱敏最近的运行日志…")
                                                          : QStringLiteral("正在上传日志，请稍候…"));
    });
    connect(service, &SupportReportService::finished, this,
            [status, copy](const QString& code, const QString& reportId, int records, bool truncated) {
                // A non-empty code is a failure: its text replaces the status, and the stored
                // report id and the copy button are left as they were.
                if (!code.isEmpty()) {
                    status->setText(supportErrorText(code));
                    return;
                }
                // Kept as a dynamic property so the copy handler always reads the last successful
                // id.
                copy->setProperty("reportId", reportId);
                copy->setEnabled(true);
                // %3 stays empty unless the report was truncated; e.g. id "r1" with 40 records
                // gives the success line with 40 and no extra note.
                status->setText(QStringLiteral("上报成功 · 反馈编号：%1\n已接收 %2 条脱敏记录%3。请将编号发给客服。")
                                    .arg(reportId, QString::number(records),
                                         truncated ? QStringLiteral("（日志较多或部分无法读取，仅上报了可用的最近记录）")
                                                   : QString()));
            });
    connect(submit, &QPushButton::clicked, this, [this, service] {
        if (askConsent(this))
            service->submit();
    });
    connect(retry, &QPushButton::clicked, service, &SupportReportService::retry);
    connect(cancel, &QPushButton::clicked, service, &SupportReportService::cancel);
    connect(copy, &QPushButton::clicked, this, [copy] {
        QGuiApplication::clipboard()->setText(copy->property("reportId").toString());
    });
}

}  // namespace quillora::desktop
