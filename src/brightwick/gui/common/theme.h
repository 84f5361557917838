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

// The theme's own colours: the palette and the application-wide style sheet.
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
inline constexpr const char* kShadow = "#000000";

// The design's colours, named by what they are for. The screens' style sheets refer to them as
// @name (the name without the k, first letter lower-case: @brand for kBrand); see sheet().
inline constexpr const char* kBrand = "#89b4fa";             // brand address, "You", section titles, links
inline constexpr const char* kAlert = "#f38ba8";             // status indicator, failures, destructive buttons
inline constexpr const char* kAlertHover = "#e07090";
inline constexpr const char* kAssistant = "#a6e3a1";         // "⚡ Vesper", flags that are on, the ingest button
inline constexpr const char* kAssistantHover = "#80c880";
inline constexpr const char* kWarning = "#fab387";           // the unload button
inline constexpr const char* kWarningHover = "#e09060";
inline constexpr const char* kBar = "#0f0f1a";               // the title bar and the history sidebar
inline constexpr const char* kChatBackground = "#13131f";
inline constexpr const char* kUserBubble = "#1e2a3a";
inline constexpr const char* kAssistantBubble = "#1a1a2a";
inline constexpr const char* kTagline = "#45475a";
inline constexpr const char* kSecondaryText = "#6c7086";     // status line, day headers, quiet buttons
inline constexpr const char* kFaintText = "#585b70";         // the empty history's note
inline constexpr const char* kListText = "#cdd6f4";          // history rows, menus, headings
inline constexpr const char* kLabelText = "#a6adc8";         // field labels, counts, subtitles
inline constexpr const char* kDarkText = "#1e1e2e";          // text on a coloured button; menu background
inline constexpr const char* kRowActive = "#1e1e3a";         // the open conversation's row, a row under the pointer
inline constexpr const char* kQuietButton = "#2a2a3d";       // "Attach", the row menu button under the pointer
inline constexpr const char* kQuietButtonHover = "#3a3a50";
inline constexpr const char* kQuietHover = "#313244";        // "Copy all" and menu entries under the pointer
inline constexpr const char* kDangerButton = "#2d1010";      // "Clear All", "Clear"
inline constexpr const char* kDangerButtonHover = "#4a1a1a";
inline constexpr const char* kCodeBackground = "#0d1117";
inline constexpr const char* kCodeHeader = "#161b22";
inline constexpr const char* kCodeLanguage = "#8b949e";
inline constexpr const char* kCopyButton = "#21262d";
inline constexpr const char* kCopyButtonHover = "#30363d";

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

// A style sheet with every @name replaced by the named value (the colours above, and @radiuspx and
// @buttonpx for the corner radius and button height). Throws std::logic_error on a name the theme
// does not have, so a misspelt colour fails at once instead of drawing nothing.
QString sheet(const QString& text);

// Sets the text colour of one widget, over the theme's.
void set_text_color(QWidget* widget, const char* color);

}  // namespace brightwick::gui::theme
