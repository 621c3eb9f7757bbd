#include "lyric/lyric_panel.h"

#include <QVBoxLayout>

namespace quillora::desktop {

LyricPanel::LyricPanel(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    applyThemeStyle();
}

void LyricPanel::applyThemeStyle() {}

}  // namespace quillora::desktop
