/*
 * Gives the whole application its look: fonts chosen from the installed families, a palette and a
 * style sheet, all set on the QApplication by apply. The font families and the finished sheet are
 * worked out on first use and kept in function statics, so fonts installed later go unnoticed
 * until the next start. Because they query QFontDatabase, the font functions need the application
 * object to exist first. The palette and the sheet draw on the same colour constants, which keeps
 * controls styled by either one alike.
 */
#include "brightwick/gui/theme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QPalette>
#include <QStyleFactory>
#include <QWidget>

namespace brightwick::gui::theme {
namespace {

// Closest installed stand-ins first: Selawik is drawn to Segoe UI's metrics, Open Sans shares its
// humanist shapes; Inconsolata was drawn after Consolas.
const QStringList kSansCandidates = {"Segoe UI", "Selawik", "Open Sans", "Noto Sans", "DejaVu Sans", "Liberation Sans"};
const QStringList kMonoCandidates = {"Consolas", "Inconsolata", "DejaVu Sans Mono", "Noto Sans Mono", "Liberation Mono"};
// Unlike the text fonts, these have no system fallback: with none installed the family stays empty
// and font() leaves it out.
const QStringList kEmojiCandidates = {"Segoe UI Emoji", "Noto Color Emoji", "Apple Color Emoji"};

// The system font's family is the last resort, used only when no candidate is installed.
QString resolve(const QStringList& candidates, const QFont& fallback) {
    QString found = first_installed(candidates, QFontDatabase::families());
    return found.isEmpty() ? fallback.family() : found;
}

const QString& sans_family() {
    static const QString family = resolve(kSansCandidates, QFontDatabase::systemFont(QFontDatabase::GeneralFont));
    return family;
}

const QString& mono_family() {
    static const QString family = resolve(kMonoCandidates, QFontDatabase::systemFont(QFontDatabase::FixedFont));
    return family;
}

const QString& emoji_family() {
    static const QString family = first_installed(kEmojiCandidates, QFontDatabase::families());
    return family;
}

// The sheet is a template: each @ name stands for a colour or a length and is filled in below,
// before Qt parses the text.
QString build_style_sheet() {
    QString css = QStringLiteral(R"(
QToolTip { background-color: @raised; color: @text; border: 1px solid @border; padding: 4px; }

QPushButton {
    background-color: @accent; color: @buttontext; border: none; border-radius: @radiuspx;
    min-height: @buttonpx; padding: 0 14px;
}
QPushButton:hover { background-color: @accenthover; }
QPushButton:pressed { background-color: @accentpressed; }
QPushButton:disabled { background-color: @raised; color: @muted; }

QLineEdit {
    background-color: @entry; color: @text; border: 2px solid @border; border-radius: @radiuspx;
    min-height: 24px; padding: 0 6px; selection-background-color: @accent;
}
QLineEdit:focus { border-color: @accent; }

QTextEdit, QPlainTextEdit {
    background-color: @entry; color: @text; border: 2px solid @border; border-radius: @radiuspx;
    padding: 2px; selection-background-color: @accent;
}
QTextEdit:focus, QPlainTextEdit:focus { border-color: @accent; }

QScrollArea { background: transparent; border: none; }
QScrollArea > QWidget > QWidget { background: transparent; }

QScrollBar:vertical { background: transparent; width: 14px; margin: 2px; }
QScrollBar:horizontal { background: transparent; height: 14px; margin: 2px; }
QScrollBar::handle:vertical { background: @scroll; border-radius: 5px; min-height: 28px; }
QScrollBar::handle:horizontal { background: @scroll; border-radius: 5px; min-width: 28px; }
QScrollBar::handle:hover { background: @scrollhover; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; background: none; }
QScrollBar::add-page, QScrollBar::sub-page { background: none; }

QTabWidget::pane { background-color: @frame; border: none; border-radius: 8px; }
QTabWidget::tab-bar { alignment: right; }
QTabBar::tab {
    background-color: @raised; color: @text; padding: 5px 16px; margin-left: 2px; margin-bottom: 4px;
    border-radius: @radiuspx;
}
QTabBar::tab:selected { background-color: @accent; color: @buttontext; }
QTabBar::tab:hover:!selected { background-color: @accenthover; color: @buttontext; }

QProgressBar {
    background-color: @trough; border: none; border-radius: 8px; text-align: center; color: transparent;
}
QProgressBar::chunk { background-color: @accent; border-radius: 8px; }

QMenu { background-color: @raised; color: @text; border: 1px solid @border; padding: 4px; }
QMenu::item { padding: 5px 18px; border-radius: 4px; }
QMenu::item:selected { background-color: @accent; color: @buttontext; }

QFrame[quillonFrame="true"] { background-color: @frame; border-radius: @radiuspx; }
)");
    // Order matters, since names are replaced as plain text from top to bottom. If "@accent" came
    // before "@accenthover", the latter would become the accent colour followed by "hover", which
    // is no colour. "@scrollhover" stands before "@scroll" for the same reason. A new name that
    // begins with an existing one goes above it.
    const std::pair<const char*, QString> values[] = {
        {"@accenthover", kAccentHover},
        {"@accentpressed", kAccentPressed},
        {"@accent", kAccent},
        {"@buttontext", kButtonText},
        {"@buttonpx", QString::number(kButtonHeight) + "px"},
        {"@radiuspx", QString::number(kCornerRadius) + "px"},
        {"@raised", kFrameBackgroundRaised},
        {"@frame", kFrameBackground},
        {"@text", kText},
        {"@muted", kTextMuted},
        {"@entry", kEntryBackground},
        {"@border", kEntryBorder},
        {"@scrollhover", kScrollHandleHover},
        {"@scroll", kScrollHandle},
        {"@trough", kProgressTrough},
    };
    for (const auto& [name, value] : values) css.replace(QLatin1String(name), value);
    return css;
}

// setColor without a group sets the colour for the active, inactive and disabled states alike.
QPalette build_palette() {
    QPalette p;
    const QColor window(kWindowBackground), text(kText), muted(kTextMuted), accent(kAccent);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, QColor(kEntryBackground));
    p.setColor(QPalette::AlternateBase, QColor(kFrameBackground));
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, QColor(kFrameBackgroundRaised));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, QColor(kButtonText));
    p.setColor(QPalette::Highlight, accent);
    p.setColor(QPalette::HighlightedText, QColor(kButtonText));
    p.setColor(QPalette::ToolTipBase, QColor(kFrameBackgroundRaised));
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, muted);
    p.setColor(QPalette::Link, QColor("#89b4fa"));
    p.setColor(QPalette::Light, QColor(kFrameBackgroundRaised));
    p.setColor(QPalette::Midlight, QColor(kFrameBackgroundRaised));
    p.setColor(QPalette::Mid, QColor(kEntryBorder));
    // A factor of 130 divides the colour's brightness by 1.3, so a brightness of 65 becomes 50.
    p.setColor(QPalette::Dark, QColor(kWindowBackground).darker(130));
    p.setColor(QPalette::Shadow, QColor("#000000"));
    // Must follow the calls above, which also fill the disabled group and would overwrite the
    // muted colour.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, muted);
    return p;
}

}  // namespace

// The order of `candidates` decides, not that of `installed`. Whole names are compared without
// regard to case, and the candidate's own spelling is returned: with "open sans" and "Segoe Print"
// installed, {"Segoe UI", "Open Sans"} gives "Open Sans". No match gives an empty string, which
// callers test for.
QString first_installed(const QStringList& candidates, const QStringList& installed) {
    for (const QString& candidate : candidates)
        if (installed.contains(candidate, Qt::CaseInsensitive)) return candidate;
    return {};
}

// Default and SegoeUI share the sans family. Leaving out a default case lets a compiler with that
// warning enabled point out a newly added Family.
QString family_name(Family family) {
    switch (family) {
        case Family::Consolas: return mono_family();
        case Family::Default:
        case Family::SegoeUI: break;
    }
    return sans_family();
}

// The size is in pixels, not points, and must be above zero, as Qt ignores other values.
QFont font(Family family, int pixel_size, bool bold) {
    QFont f;
    QStringList families{family_name(family)};
    // The emoji family goes second so that it supplies only glyphs the text font lacks; emoji
    // fonts can carry digits of their own, which would otherwise show up in ordinary text.
    if (!emoji_family().isEmpty()) families << emoji_family();
    f.setFamilies(families);
    if (family == Family::Consolas) f.setStyleHint(QFont::Monospace);
    f.setPixelSize(pixel_size);
    f.setBold(bold);
    return f;
}

const QString& style_sheet() {
    static const QString css = build_style_sheet();
    return css;
}

// create returns null when Fusion is not available, and the current style then stays. setStyle
// takes ownership of the style object.
void apply(QApplication& app) {
    // Fusion draws every control from the palette, so the dark colours reach the widgets the
    // style sheet leaves alone (check boxes, combo boxes, dialogs of the platform's kind).
    if (QStyle* fusion = QStyleFactory::create("Fusion")) app.setStyle(fusion);
    app.setPalette(build_palette());
    app.setFont(font(Family::Default, kDefaultFontSize));
    app.setStyleSheet(style_sheet());
}

// Replaces the widget's whole own style sheet, so anything set there before is lost. Having no
// selector, the rule also reaches the widget's children.
void set_text_color(QWidget* widget, const QString& color) {
    widget->setStyleSheet(QStringLiteral("color: %1;").arg(color));
}

}  // namespace brightwick::gui::theme
