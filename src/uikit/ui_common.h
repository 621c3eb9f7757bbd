#pragma once

#include "uikit/waiting_label.h"

class QFrame;
class QLabel;
class QScrollArea;
class QVBoxLayout;
class QWidget;

// Building blocks every page is made of. Their look comes from the style
// sheet through the object names; user-interface thread only.
namespace quillora::desktop::ui {

// A word-wrapped plain-text label (host and server texts are never rich text).
// A null object name gives an empty one.
QLabel* text(const QString& text, const char* objectName, QWidget* parent = nullptr);

// Adds a frame named "card" to `layout` and returns it; the caller gives it
// its own layout and content.
QFrame* card(QVBoxLayout* layout);

// The standard page layout: margins 26, 22, 26, 22 and spacing 16.
QVBoxLayout* contents(QWidget* widget);

// A frameless scroll area without parent, with resizable contents, over `page`.
QScrollArea* scrollPage(QWidget* page);

// The same area without a page yet, placed in `parent`. A page built with the
// area's viewport as parent and then set with setWidget is styled and
// polished once, in its final place, instead of again at every move.
QScrollArea* scrollArea(QWidget* parent);

}  // namespace quillora::desktop::ui
