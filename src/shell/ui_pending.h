/*
 * Small widget builders for the pages: a word-wrapped plain-text label with an optional object
 * name, a card frame appended to a layout, and a vertical layout with fixed margins and spacing
 * installed on a widget.
 */
#pragma once
// TEMPORARY stand-in until the widget helpers land on main; removed at merge.
#include <QFrame>
#include <QLabel>
#include <QVBoxLayout>

namespace quillora::desktop::ui {
inline QLabel* text(const QString& text, const char* objectName, QWidget* parent = nullptr)
{
    auto* label = new QLabel(text, parent);
    // A null objectName gives the label an empty object name instead of leaving it unset.
    label->setObjectName(objectName ? QString::fromUtf8(objectName) : QString());
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    return label;
}
inline QFrame* card(QVBoxLayout* layout)
{
    auto* frame = new QFrame;
    frame->setObjectName(QStringLiteral("card"));
    layout->addWidget(frame);
    return frame;
}
inline QVBoxLayout* contents(QWidget* widget)
{
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(26, 22, 26, 22);
    layout->setSpacing(16);
    return layout;
}
}  // namespace quillora::desktop::ui
