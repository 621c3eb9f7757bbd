#pragma once

#include <QWidget>

namespace quillora::desktop {

// The lyric side of the song panel. GUI thread only.
class LyricPanel : public QWidget {
    Q_OBJECT
public:
    explicit LyricPanel(QWidget* parent = nullptr);

    // Gives the lyric view the colours of the active theme; cannot fail.
    void applyThemeStyle();
};

}  // namespace quillora::desktop
