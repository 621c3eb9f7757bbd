/*
 * Holds back each key press and release that reaches the menu. Both key handlers go through defer,
 * which accepts the event at once, copies the fields it needs, and starts a precise single-shot
 * timer. When the timer fires, it rebuilds the event and passes it to the base handlers.
 */
#include "library/deferred_key_menu.h"

#include <QKeyEvent>
#include <QTimer>

namespace quillora::desktop {
namespace {

// What is kept of a key event until it is handed on.
struct DeferredKey {
    QEvent::Type type;
    int key;
    Qt::KeyboardModifiers modifiers;
    QString text;
    bool autoRepeat;
    quint16 count;  // 15 bits
};

}  // namespace

DeferredKeyMenu::DeferredKeyMenu(QWidget* parent) : QMenu(parent) {}

DeferredKeyMenu::~DeferredKeyMenu() = default;

void DeferredKeyMenu::keyPressEvent(QKeyEvent* event)
{
    defer(event);
}

void DeferredKeyMenu::keyReleaseEvent(QKeyEvent* event)
{
    defer(event);
}

void DeferredKeyMenu::defer(QKeyEvent* event)
{
    // The repeat count is masked to its low 15 bits so it fits the quint16 field and converts back
    // to a non-negative int for the rebuilt event.
    const DeferredKey key{event->type(),       event->key(),        event->modifiers(),
                          event->text(),       event->isAutoRepeat(), quint16(event->count() & 0x7FFF)};
    event->accept();
    // The timer is bound to this menu as its context object, so Qt drops the callback if the menu
    // is destroyed first.
    QTimer::singleShot(kKeyDelayMs, Qt::PreciseTimer, this, [this, key] {
        // A key that arrives after the menu has been hidden is discarded rather than replayed.
        if (!isVisible())
            return;
        QKeyEvent copy(key.type, key.key, key.modifiers, key.text, key.autoRepeat, key.count);
        if (key.type == QEvent::KeyPress)
            QMenu::keyPressEvent(&copy);
        else
            QWidget::keyReleaseEvent(&copy);
    });
}

}  // namespace quillora::desktop
