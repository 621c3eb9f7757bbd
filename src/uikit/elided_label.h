#pragma once

#include <QLabel>

namespace quillora::desktop {

// A plain-text label that shortens a long text in the middle to its width and
// keeps the full text as tooltip.
class ElidedLabel : public QLabel {
public:
    explicit ElidedLabel(QWidget* parent = nullptr);

    void showText(const QString& text);
    QString fullText() const { return m_fullText; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void elide();

    QString m_fullText;
};

}  // namespace quillora::desktop
