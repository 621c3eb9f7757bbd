#pragma once

#include <QString>
#include <QStringList>

// Colour themes, metrics and the application style sheet. Everything here runs
// on the user-interface thread.
namespace quillora::desktop::theme {

// Also the index of the theme selector and the stored theme setting. Wherever
// a palette is chosen, 2 selects celadon, 1 dark and any other value light.
enum class Mode : int { Light = 0, Dark = 1, Celadon = 2 };

// Colours as "#rrggbb"; the three instances live in palette(). Slots 0..24 and onPrimary feed the style sheet; the
// wave and playhead slots are read only by drawing code.
struct Palette {
    const char* bg;
    const char* surface;
    const char* surfaceMuted;
    const char* surfaceSunken;
    const char* border;
    const char* borderStrong;
    const char* disabledFill;
    const char* disabledBorder;
    const char* text;
    const char* textBody;
    const char* textMuted;
    const char* textDisabled;
    const char* textOnDark;
    const char* textOnDarkMuted;
    const char* textOnDarkFaint;
    const char* primary;
    const char* primaryHover;
    const char* primaryPressed;
    const char* primarySoft;
    const char* primarySoftBorder;
    const char* primaryText;
    const char* ink;
    const char* inkRaised;
    const char* inkSelected;
    const char* inkSelectedText;
    const char* waveVocal;
    const char* waveInstrumental;
    const char* waveVocalSoft;
    const char* waveInstrumentalSoft;
    const char* waveClipVocal;
    const char* waveClipVocalBorder;
    const char* waveClipInstrumental;
    const char* waveClipInstrumentalBorder;
    const char* waveClipMuted;
    const char* playhead;
    const char* onPrimary;
};

// The light palette's values under their slot names.
namespace color {
inline constexpr const char* bg = "#f4f6f8";
inline constexpr const char* surface = "#ffffff";
inline constexpr const char* surfaceMuted = "#f7f9fb";
inline constexpr const char* surfaceSunken = "#eef1f5";
inline constexpr const char* border = "#e2e7ed";
inline constexpr const char* borderStrong = "#ccd4dd";
inline constexpr const char* disabledFill = "#f1f3f6";
inline constexpr const char* disabledBorder = "#e3e7ed";
inline constexpr const char* text = "#101d2b";
inline constexpr const char* textBody = "#37475a";
inline constexpr const char* textMuted = "#657788";
inline constexpr const char* textDisabled = "#a9b3bf";
inline constexpr const char* textOnDark = "#f2f6fa";
inline constexpr const char* textOnDarkMuted = "#9fb0c2";
inline constexpr const char* textOnDarkFaint = "#7b8fa3";
inline constexpr const char* primary = "#0f766e";
inline constexpr const char* primaryHover = "#0d6a63";
inline constexpr const char* primaryPressed = "#0a574f";
inline constexpr const char* primarySoft = "#e6f2f0";
inline constexpr const char* primarySoftBorder = "#b9ddd8";
inline constexpr const char* primaryText = "#0b5f59";
inline constexpr const char* ink = "#10202f";
inline constexpr const char* inkRaised = "#1a3040";
inline constexpr const char* inkSelected = "#173d3b";
inline constexpr const char* inkSelectedText = "#7fd8cd";
inline constexpr const char* waveVocal = "#0f766e";
inline constexpr const char* waveInstrumental = "#4a6b8a";
inline constexpr const char* waveVocalSoft = "#8dc4bd";
inline constexpr const char* waveInstrumentalSoft = "#9fb2c6";
inline constexpr const char* waveClipVocal = "#0f766e";
inline constexpr const char* waveClipVocalBorder = "#0a574f";
inline constexpr const char* waveClipInstrumental = "#3f6b8f";
inline constexpr const char* waveClipInstrumentalBorder = "#2d5573";
inline constexpr const char* waveClipMuted = "#94a3b1";
inline constexpr const char* playhead = "#d98324";
}  // namespace color

namespace font {
inline constexpr const char* family =
    "'Segoe UI', 'Microsoft YaHei UI', 'Microsoft YaHei', 'PingFang SC', sans-serif";
inline constexpr const char* familyMono = "Consolas, 'Cascadia Mono', 'Courier New', monospace";
}  // namespace font

// Pixel metrics; the sheet receives them as bare integers.
namespace metric {
inline constexpr int sizeBody = 14;
inline constexpr int sizeSmall = 13;
inline constexpr int sizeCaption = 12;
inline constexpr int sizeSection = 16;
inline constexpr int sizeTitle = 24;
inline constexpr int sizeDisplay = 30;
inline constexpr int radiusSmall = 6;
inline constexpr int radiusMedium = 8;
inline constexpr int radiusLarge = 12;
inline constexpr int controlHeight = 36;
inline constexpr int fieldContentHeight = 22;
// The text line height divided by the golden ratio step: one step lower than
// the drop-downs and inputs beside a button.
inline constexpr int buttonHeight = 23;
inline constexpr int navHeight = 42;
}  // namespace metric

// The constant palette of a mode (2 celadon, 1 dark, otherwise light).
const Palette& palette(Mode mode);

// The process-wide mode (Light until first set). Setting it changes nothing
// else: callers re-render the sheet and refresh icons themselves.
Mode activeMode();
void setActiveMode(Mode mode);

// The rendered application style sheet, rendered once per folder and mode
// (GUI thread). `iconFolder` is inserted unchanged; an empty folder yields a
// sheet without the indicator image declarations.
QString styleSheet(const QString& iconFolder, Mode mode);

// Writes the eight indicator images at scales 1..3 for the active mode into
// `folder` (created when missing); images already there are kept. Returns the
// absolute folder path with forward slashes, or an empty string on any
// failure. A folder that is, or lies directly in, a symbolic link is refused.
QString prepareIndicatorIcons(const QString& folder);

// The first non-empty result of prepareIndicatorIcons over `folders`
// (entries that are blank after trimming are skipped), or an empty string.
QString prepareIndicatorIconsIn(const QStringList& folders);

// Per-user candidate image folders in the order they are tried, each ending
// in the mode folder ("light", "dark" or "celadon"): "cache/ui-icons" under
// the task root (left out when the root is empty), "quillora-ui-icons" in
// $XDG_RUNTIME_DIR (when set), and "ui-icons" in the per-user cache location.
QStringList indicatorIconFolders(const QString& taskRoot, Mode mode);

namespace detail {
// The template text from the resource.
QString templateText();
// Replaces every token of `text`, appends the celadon rules for the celadon
// palette and warns about tokens left over.
QString render(QString text, const QString& iconFolder, const Palette& palette);
}  // namespace detail

}  // namespace quillora::desktop::theme
