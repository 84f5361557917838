/*
 * Translates cells, sticky sides and outer margins into Qt layout calls. QGridLayout has no
 * margins per cell, so a widget that needs them gets a small layout of its own, nested in the
 * target.
 */
#include "brightwick/gui/common/grid.h"

#include <QBoxLayout>
#include <QGridLayout>
#include <QPushButton>
#include <QWidget>

namespace brightwick::gui {

// Opposite sides leave their axis without a flag: EW returns just AlignVCenter, so the widget
// takes the cell's width at its own height. NSEW returns no flag and fills both ways.
Qt::Alignment alignment_for(Sticky sticky) {
    switch (sticky) {
        case Sticky::None: return Qt::AlignCenter;
        case Sticky::N: return Qt::AlignTop | Qt::AlignHCenter;
        case Sticky::S: return Qt::AlignBottom | Qt::AlignHCenter;
        case Sticky::E: return Qt::AlignRight | Qt::AlignVCenter;
        case Sticky::W: return Qt::AlignLeft | Qt::AlignVCenter;
        case Sticky::EW: return Qt::AlignVCenter;
        case Sticky::NS: return Qt::AlignHCenter;
        case Sticky::NSEW: break;
    }
    return {};
}

void place(QGridLayout* grid, QWidget* widget, int row, int column, Sticky sticky, Margins margins, int row_span,
           int column_span) {
    if (margins.empty()) {
        grid->addWidget(widget, row, column, row_span, column_span, alignment_for(sticky));
        return;
    }
    // The margins become the contents margins of a one-cell layout that fills the cell.
    auto* cell = new QGridLayout;
    cell->setContentsMargins(margins.left, margins.top, margins.right, margins.bottom);
    cell->setSpacing(0);
    // The alignment goes to the widget inside: on the nested layout it would shrink that layout,
    // and the margins would no longer count from the cell's edges.
    cell->addWidget(widget, 0, 0, alignment_for(sticky));
    grid->addLayout(cell, row, column, row_span, column_span);
}

// The constructor installs the grid as the owner's layout, so `owner` must not have one yet.
QGridLayout* bare_grid(QWidget* owner) {
    auto* grid = new QGridLayout(owner);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    return grid;
}

QPushButton* named_button(const QString& text, const QString& name, const QFont& font, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(name);
    b->setFont(font);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

void stack(QBoxLayout* box, QWidget* widget, Margins margins, bool full_width) {
    auto* cell = new QVBoxLayout;
    cell->setContentsMargins(margins.left, margins.top, margins.right, margins.bottom);
    cell->setSpacing(0);
    cell->addWidget(widget, 0, full_width ? Qt::Alignment() : Qt::AlignHCenter);
    box->addLayout(cell);
}

}  // namespace brightwick::gui
