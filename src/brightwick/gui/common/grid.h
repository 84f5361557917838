// The layout language of the client's design, mapped onto Qt layouts: a widget sits in a cell
// (row, column) of a grid, *sticks* to some sides of its cell (stretching between opposite ones,
// aligned to a single one, centred otherwise), keeps outer margins, and rows or columns that grow
// take the spare space (QGridLayout stretch factors). UI thread only.
#pragma once

#include <Qt>

class QBoxLayout;
class QFont;
class QGridLayout;
class QPushButton;
class QString;
class QWidget;

namespace brightwick::gui {

enum class Sticky { None, N, S, E, W, EW, NS, NSEW };

// Outer spacing in pixels: x for left and right, y for top and bottom; `a/b` forms give the
// space before and after separately.
struct Margins {
    int left = 0, top = 0, right = 0, bottom = 0;

    static Margins xy(int x, int y) { return {x, y, x, y}; }
    static Margins xy(int x, int y_before, int y_after) { return {x, y_before, x, y_after}; }
    static Margins y(int before, int after) { return {0, before, 0, after}; }
    bool empty() const { return left == 0 && top == 0 && right == 0 && bottom == 0; }
};

// The alignment Qt needs for a widget that sticks to `sticky` (no flag on an axis: it stretches
// along that axis).
Qt::Alignment alignment_for(Sticky sticky);

// Puts `widget` into cell (row, column) of `grid`, spanning the given rows and columns.
void place(QGridLayout* grid, QWidget* widget, int row, int column, Sticky sticky = Sticky::None,
           Margins margins = {}, int row_span = 1, int column_span = 1);

// A grid layout on `owner` without margins or spacing: every gap comes from the cells' margins.
QGridLayout* bare_grid(QWidget* owner);

// A button named `name` (for the style sheets' selectors) in `font`, with the pointing-hand cursor.
QPushButton* named_button(const QString& text, const QString& name, const QFont& font, QWidget* parent);

// Appends `widget` to a top-to-bottom stack with its margins, horizontally centred. A label
// given `full_width` spans the stack and centres its text itself, so a longer text never waits
// for the layout to widen it.
void stack(QBoxLayout* box, QWidget* widget, Margins margins = {}, bool full_width = false);

}  // namespace brightwick::gui
