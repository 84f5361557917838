// The desktop client's look, defined once: a dark appearance with a blue accent (palette and style
// sheet), the default font, and the font families the design names with their fallbacks.
//
// Units: sizes, margins and font sizes are device-independent pixels throughout the client, so a
// font of size 11 is 11 pixels high, as a widget of height 16 is 16 pixels high.
//
// UI thread only (fonts and the style need a QApplication).
#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <QStringList>

class QApplication;
class QWidget;

namespace brightwick::gui::theme {

// The theme's own colours; the design's explicit colours are given where they are used.
inline constexpr const char* kWindowBackground = "#1d1f2c";
inline constexpr const char* kFrameBackground = "#252838";
inline constexpr const char* kFrameBackgroundRaised = "#2e3246";
inline constexpr const char* kText = "#dfe4f2";
inline constexpr const char* kTextMuted = "#7c8299";
inline constexpr const char* kAccent = "#2f6fd1";
inline constexpr const char* kAccentHover = "#22539f";
inline constexpr const char* kAccentPressed = "#1a4283";
inline constexpr const char* kButtonText = "#ffffff";
inline constexpr const char* kEntryBackground = "#282b3c";
inline constexpr const char* kEntryBorder = "#474d66";
inline constexpr const char* kScrollHandle = "#4a4f68";
inline constexpr const char* kScrollHandleHover = "#62688a";
inline constexpr const char* kProgressTrough = "#3a3e55";

inline constexpr int kCornerRadius = 6;
inline constexpr int kButtonHeight = 28;
inline constexpr int kDefaultFontSize = 13;

enum class Family {
    Default,   // the theme's default family (a humanist sans)
    SegoeUI,   // "Segoe UI", or the closest installed sans
    Consolas,  // "Consolas", or the closest installed monospace family
};

// The first installed family of `candidates`, or an empty string when none is installed.
QString first_installed(const QStringList& candidates, const QStringList& installed);

// The installed family used for `family`.
QString family_name(Family family);

// A font of `pixel_size` pixels in `family`, bold when asked. Signs that the family lacks (the
// emoji in tab names and headings) fall back to the colour emoji font when one is installed.
QFont font(Family family, int pixel_size, bool bold = false);

// Installs the style, palette, style sheet and default font on the application. Calling it again
// changes nothing.
void apply(QApplication& app);

// The style sheet of the theme (exposed so a test can check that it is in force).
const QString& style_sheet();

// Sets the text colour of one widget, over the theme's.
void set_text_color(QWidget* widget, const QString& color);

}  // namespace brightwick::gui::theme
