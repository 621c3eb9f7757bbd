#include "uikit/elided_label.h"

#include <algorithm>

namespace quillora::desktop {

ElidedLabel::ElidedLabel(QWidget* parent)
    : QLabel(parent)
{
    // File names and host texts are never rich text.
    setTextFormat(Qt::PlainText);
}

void ElidedLabel::showText(const QString& text)
{
    m_fullText = text;
    setToolTip(text);
    elide();
}

void ElidedLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    elide();
}

void ElidedLabel::elide()
{
    setText(fontMetrics().elidedText(m_fullText, Qt::ElideMiddle, std::max(0, width() - 8)));
}

}  // namespace quillora::desktop
