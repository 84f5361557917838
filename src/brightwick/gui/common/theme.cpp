/*
 * Resolves the theme's colours, sizes and font families into what Qt takes: a palette, a style
 * sheet and QFonts. Style sheets are written with @names, which sheet() looks up in one table, for
 * the application-wide sheet as for other text passed to it. Font families are matched against the
 * installed ones on first use and then kept for the life of the process, as is the finished
 * application style sheet.
 */
#include "brightwick/gui/common/theme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QPalette>
#include <QStyleFactory>
#include <QWidget>

#include <stdexcept>

namespace brightwick::gui::theme {
namespace {

struct Named {
    const char* name;
    const char* value;
};

// Names match exactly, case included: @alertHover is found and @alerthover is not, while the
// accent's entry is @accenthover. A colour constant works in a style sheet only once it has a row
// here; kShadow has none and goes into the palette alone.
const Named kNamed[] = {
    {"window", kWindowBackground}, {"frame", kFrameBackground}, {"raised", kFrameBackgroundRaised},
    {"text", kText}, {"muted", kTextMuted}, {"accent", kAccent}, {"accenthover", kAccentHover},
    {"accentpressed", kAccentPressed}, {"buttontext", kButtonText}, {"entry", kEntryBackground},
    {"border", kEntryBorder}, {"scroll", kScrollHandle}, {"scrollhover", kScrollHandleHover},
    {"trough", kProgressTrough}, {"brand", kBrand}, {"alert", kAlert}, {"alertHover", kAlertHover},
    {"assistant", kAssistant}, {"assistantHover", kAssistantHover}, {"warning", kWarning},
    {"warningHover", kWarningHover}, {"bar", kBar}, {"chatBackground", kChatBackground},
    {"userBubble", kUserBubble}, {"assistantBubble", kAssistantBubble}, {"tagline", kTagline},
    {"secondaryText", kSecondaryText}, {"faintText", kFaintText}, {"listText", kListText},
    {"labelText", kLabelText}, {"darkText", kDarkText}, {"rowActive", kRowActive},
    {"quietButton", kQuietButton}, {"quietButtonHover", kQuietButtonHover}, {"quietHover", kQuietHover},
    {"dangerButton", kDangerButton}, {"dangerButtonHover", kDangerButtonHover},
    {"codeBackground", kCodeBackground}, {"codeHeader", kCodeHeader}, {"codeLanguage", kCodeLanguage},
    {"copyButton", kCopyButton}, {"copyButtonHover", kCopyButtonHover},
};

// The two sizes are integers in the header, so they get their unit here: @radiuspx gives 6px and
// @buttonpx gives 28px.
QString named_value(const QString& name) {
    if (name == QLatin1String("radiuspx")) return QString::number(kCornerRadius) + "px";
    if (name == QLatin1String("buttonpx")) return QString::number(kButtonHeight) + "px";
    for (const Named& n : kNamed)
        if (name == QLatin1String(n.name)) return QString::fromLatin1(n.value);
    throw std::logic_error("The theme has no value named @" + name.toStdString());
}

// Closest installed stand-ins first: Selawik is drawn to Segoe UI's metrics, Open Sans shares its
// humanist shapes; Inconsolata was drawn after Consolas.
const QStringList kSansCandidates = {"Segoe UI", "Selawik", "Open Sans", "Noto Sans", "DejaVu Sans", "Liberation Sans"};
const QStringList kMonoCandidates = {"Consolas", "Inconsolata", "DejaVu Sans Mono", "Noto Sans Mono", "Liberation Mono"};
#if defined(_WIN32)
// Windows draws text through GDI, which has no colour bitmap glyphs: a bitmap-only colour font
// (Noto Color Emoji) gives nothing there, and under Wine it brings the program down.
const QStringList kEmojiCandidates = {"Segoe UI Emoji"};
#else
const QStringList kEmojiCandidates = {"Segoe UI Emoji", "Noto Color Emoji", "Apple Color Emoji"};
#endif

QString resolve(const QStringList& candidates, const QFont& fallback) {
    QString found = first_installed(candidates, QFontDatabase::families());
    return found.isEmpty() ? fallback.family() : found;
}

// The static is filled on the first call, so a font registered with QFontDatabase later is not
// picked up. The monospace and emoji lookups below keep their answers the same way.
const QString& sans_family() {
    static const QString family = resolve(kSansCandidates, QFontDatabase::systemFont(QFontDatabase::GeneralFont));
    return family;
}

const QString& mono_family() {
    static const QString family = resolve(kMonoCandidates, QFontDatabase::systemFont(QFontDatabase::FixedFont));
    return family;
}

// There is no system fallback here: an empty string means no emoji font, and font() then leaves it
// out of its list.
const QString& emoji_family() {
    static const QString family = first_installed(kEmojiCandidates, QFontDatabase::families());
    return family;
}

// The quillonFrame rule matches a dynamic property, so it colours a QFrame only while that
// property is true; after a change on a widget already styled, Qt needs it re-polished to notice.
// The two QWidget steps under QScrollArea reach the viewport and the content widget.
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
    return sheet(css);
}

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
    p.setColor(QPalette::Link, QColor(kBrand));
    p.setColor(QPalette::Light, QColor(kFrameBackgroundRaised));
    p.setColor(QPalette::Midlight, QColor(kFrameBackgroundRaised));
    p.setColor(QPalette::Mid, QColor(kEntryBorder));
    // darker(130) divides the brightness by 1.3: the window colour's value of 44 drops to about
    // 34.
    p.setColor(QPalette::Dark, QColor(kWindowBackground).darker(130));
    p.setColor(QPalette::Shadow, QColor(kShadow));
    // setColor() without a group writes every colour group, so the disabled colours have to come
    // after the lines above or they would be overwritten.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, muted);
    return p;
}

}  // namespace

// The order of `candidates` decides, not that of `installed`: with Open Sans and Selawik both
// present, the sans list gives Selawik. The result keeps the candidate's spelling where the
// installed name differs in case.
QString first_installed(const QStringList& candidates, const QStringList& installed) {
    for (const QString& candidate : candidates)
        if (installed.contains(candidate, Qt::CaseInsensitive)) return candidate;
    return {};
}

QString family_name(Family family) {
    switch (family) {
        case Family::Consolas: return mono_family();
        case Family::Default:
        case Family::SegoeUI: break;
    }
    return sans_family();
}

QFont font(Family family, int pixel_size, bool bold) {
    QFont f;
    // The text family has to stay first: emoji fonts can carry digits too and would otherwise draw
    // them.
    QStringList families{family_name(family)};
    if (!emoji_family().isEmpty()) families << emoji_family();
    f.setFamilies(families);
    // The hint steers Qt's substitution towards a fixed-width font should the named family not
    // match.
    if (family == Family::Consolas) f.setStyleHint(QFont::Monospace);
    f.setPixelSize(pixel_size);
    f.setBold(bold);
    return f;
}

// If sheet() throws during the first build, the static stays uninitialised and the next call
// builds again. The exception leaves through apply(), which has set the style, palette and font by
// then.
const QString& style_sheet() {
    static const QString css = build_style_sheet();
    return css;
}

// The application takes ownership of the style. When Qt cannot create Fusion, the current style
// stays and the rest is still applied.
void apply(QApplication& app) {
    // Fusion draws every control from the palette, so the dark colours reach the widgets the
    // style sheet leaves alone (check boxes, combo boxes, dialogs of the platform's kind).
    if (QStyle* fusion = QStyleFactory::create("Fusion")) app.setStyle(fusion);
    app.setPalette(build_palette());
    app.setFont(font(Family::Default, kDefaultFontSize));
    app.setStyleSheet(style_sheet());
}

// One pass copies text up to an @, then takes the longest run of letters, digits and underscores
// as the name: `color: @brand;` stops at the semicolon and becomes `color: #89b4fa;`. Inserted
// values are not scanned again. A lone @ gives an empty name, which throws, so the text can hold
// no literal @.
QString sheet(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size();) {
        if (text[i] != u'@') {
            out += text[i++];
            continue;
        }
        qsizetype end = i + 1;
        while (end < text.size() && (text[end].isLetterOrNumber() || text[end] == u'_')) ++end;
        out += named_value(text.mid(i + 1, end - i - 1));
        i = end;
    }
    return out;
}

// Replaces the widget's whole own style sheet, so one set on it earlier is lost. Without a
// selector, the rule also reaches child widgets. The colour goes in as it stands: pass a value
// such as kAlert, not an @name.
void set_text_color(QWidget* widget, const char* color) {
    widget->setStyleSheet(QStringLiteral("color: %1;").arg(QString::fromLatin1(color)));
}

}  // namespace brightwick::gui::theme
