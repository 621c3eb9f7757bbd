#pragma once

#include <QObject>
#include <QPointer>

namespace quillora::desktop {

// Application-wide wheel filter: a wheel over a drop-down, slider, spin box or
// tab bar scrolls the enclosing scroll area instead of changing the control.
// Made with the application object as parent, which it then watches; the main
// window owns it. User-interface thread only.
class WheelGuard : public QObject {
    Q_OBJECT
public:
    explicit WheelGuard(QObject* parent = nullptr);
    ~WheelGuard() override;

    static bool isWheelSensitive(const QObject* object);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QObject> m_watched;
    bool m_forwarding = false;  // true only while re-sending a wheel event
};

}  // namespace quillora::desktop
