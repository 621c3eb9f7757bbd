#pragma once

#include <QString>

class QWidget;

// Help for every voice parameter: one table of 25 topics read by the tool
// tips of the controls and by the non-modal help window. GUI thread only.
namespace quillora::desktop {

// The topic's sound, adjust and notes texts joined by "\n"; empty for a null,
// empty or unknown key (keys compare exactly, case-sensitive).
QString retouchParameterTip(const char* key);

// Opens the help window of `parent` ("retouchParameterHelp"), or shows and
// raises the one it already has without changing its topic. A new window
// starts at the first topic when `startAtRules` is set, else at "reverbEffect".
void showRetouchHelp(QWidget* parent, bool startAtRules);

namespace detail {
// The rich text of a topic's detail page; the three texts are HTML-escaped.
QString retouchHelpDetail(const QString& sound, const QString& adjust, const QString& notes);
}  // namespace detail

}  // namespace quillora::desktop
