/*
 * Shared builders for page widgets: labels, cards, page layouts and frameless scroll areas, each
 * styled through the object name it sets.
 */
#include "uikit/ui_common.h"

#include <QFrame>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

namespace quillora::desktop::ui {

QLabel* text(const QString& text, const char* objectName, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    // A null name becomes an empty object name, so no named style sheet rule matches the label.
    label->setObjectName(objectName ? QString::fromUtf8(objectName) : QString());
    label->setWordWrap(true);
    // Plain text makes markup in host or server text appear literally instead of being
    // interpreted.
    label->setTextFormat(Qt::PlainText);
    return label;
}

QFrame* card(QVBoxLayout* layout)
{
    auto* frame = new QFrame;
    frame->setObjectName(QStringLiteral("card"));
    layout->addWidget(frame);
    return frame;
}

QVBoxLayout* contents(QWidget* widget)
{
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(26, 22, 26, 22);
    layout->setSpacing(16);
    return layout;
}

QScrollArea* scrollPage(QWidget* page)
{
    // The area is created without a parent, so the caller must place or own it.
    QScrollArea* area = scrollArea(nullptr);
    area->setWidget(page);
    return area;
}

QScrollArea* scrollArea(QWidget* parent)
{
    auto* area = new QScrollArea(parent);
    // A resizable widget follows the viewport's width, so wrapped labels reflow instead of forcing
    // a horizontal scroll bar.
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    return area;
}

}  // namespace quillora::desktop::ui
