#pragma once

#include "library/deferred_key_menu.h"

#include <QLabel>
#include <QListWidget>
#include <QWidget>

// The small widgets the song panel draws its list with. GUI thread only;
// owned by their Qt parents.
namespace quillora::desktop {

// A plain label that shows its full text elided at the right to its width.
class SongTitleLabel : public QLabel {
public:
    explicit SongTitleLabel(const QString& fullText, QWidget* parent = nullptr);
    ~SongTitleLabel() override;

    void setFullText(const QString& text);
    const QString& fullText() const { return m_fullText; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void elide();

    QString m_fullText;
};

// The song list; a right press only opens the context menu, it never moves
// the current row or the selection.
class SongListWidget : public QListWidget {
public:
    explicit SongListWidget(QWidget* parent = nullptr);
    ~SongListWidget() override;

protected:
    void mousePressEvent(QMouseEvent* event) override;
};

// The 36 x 36 tile at the left of a song row: accent colour and level bars for
// the current song, the muted surface and a note for the others.
class SongArt : public QWidget {
public:
    static constexpr int kSize = 36;

    SongArt(bool current, QWidget* parent = nullptr);
    ~SongArt() override;

    bool current() const { return m_current; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    const bool m_current;
};

// The menu of one right click on a song row; deletes itself once hidden.
class SongContextMenu : public DeferredKeyMenu {
public:
    explicit SongContextMenu(QWidget* parent = nullptr);
    ~SongContextMenu() override;
};

}  // namespace quillora::desktop
