#include "livepages/microphone_probe_dialog.h"

#include <QDialogButtonBox>
#include <QVBoxLayout>

namespace quillora::desktop {

MicrophoneProbeDialog::MicrophoneProbeDialog(const QString& endpointId, const QString& deviceName,
                                             std::function<bool()> captureReleased, QWidget* parent)
    : QDialog(parent), m_endpointId(endpointId), m_deviceName(deviceName), m_captureReleased(std::move(captureReleased))
{
    setObjectName(QStringLiteral("microphoneProbeDialog"));
    setWindowTitle(QStringLiteral("麦克风定向诊断"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::WindowModal);
    resize(720, 520);
    auto* layout = new QVBoxLayout(this);
    layout->addStretch(1);
    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton(QStringLiteral("关闭"), QDialogButtonBox::RejectRole);
    connect(buttons, &QDialogButtonBox::rejected, this, &MicrophoneProbeDialog::reject);
    layout->addWidget(buttons);
}

MicrophoneProbeDialog::~MicrophoneProbeDialog() = default;

bool MicrophoneProbeDialog::running() const
{
    return m_running;
}

void MicrophoneProbeDialog::reject()
{
    // A running probe is cancelled; the dialog closes once it has ended.
    if (m_running) {
        m_closeWhenEnded = true;
        return;
    }
    QDialog::reject();
}

void MicrophoneProbeDialog::setRunningForTest(bool running)
{
    if (running == m_running)
        return;
    m_running = running;
    emit capturePauseChanged(running);
    if (!running && m_closeWhenEnded) {
        m_closeWhenEnded = false;
        QDialog::reject();
    }
}

}  // namespace quillora::desktop
