/*
 * Stops mouse wheels from changing drop-downs, sliders, spin boxes and tab bars, and scrolls the
 * nearest enclosing scroll area instead. The guard filters events only when its parent is the
 * application object, and it removes that filter when destroyed. eventFilter swallows each
 * qualifying wheel event and re-sends it to the scroll area's viewport. m_forwarding lets the
 * event that the re-send produces pass through the same filter unchanged.
 */
#include "uikit/wheel_guard.h"

#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QTabBar>

namespace quillora::desktop {

WheelGuard::WheelGuard(QObject* parent)
    : QObject(parent)
{
    // With any other parent the guard stays inert, since it never installs a filter.
    if (parent && parent == QCoreApplication::instance()) {
        m_watched = parent;
        parent->installEventFilter(this);
    }
}

WheelGuard::~WheelGuard()
{
    if (m_watched)
        m_watched->removeEventFilter(this);
}

bool WheelGuard::isWheelSensitive(const QObject* object)
{
    return qobject_cast<const QComboBox*>(object) || qobject_cast<const QAbstractSlider*>(object)
        || qobject_cast<const QAbstractSpinBox*>(object) || qobject_cast<const QTabBar*>(object);
}

bool WheelGuard::eventFilter(QObject* watched, QEvent* event)
{
    // Scroll bars are sliders too, but they are let through so they still scroll with the wheel.
    if (event->type() != QEvent::Wheel || m_forwarding || qobject_cast<QScrollBar*>(watched)
        || !isWheelSensitive(watched) || !watched->isWidgetType())
        return QObject::eventFilter(watched, event);

    // The event is marked ignored before it is re-sent, so the viewport starts from a clean accept
    // state.
    event->ignore();
    QObject* ancestor = watched->parent();
    while (ancestor && !qobject_cast<QAbstractScrollArea*>(ancestor))
        ancestor = ancestor->parent();
    if (auto* area = qobject_cast<QAbstractScrollArea*>(ancestor)) {
        // The rollback clears the flag again when the scope ends, even if sending throws.
        const QScopedValueRollback forwarding(m_forwarding, true);
        QCoreApplication::sendEvent(area->viewport(), event);
    }
    // The control never sees the wheel, also when nothing encloses it.
    return true;
}

}  // namespace quillora::desktop
