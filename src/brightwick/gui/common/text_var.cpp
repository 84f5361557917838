/*
 * Keeps one string in step with its bound widgets through Qt signals, with equality checks that
 * stop an edit from circling back.
 */
#include "brightwick/gui/common/text_var.h"

#include <QLabel>
#include <QLineEdit>

namespace brightwick::gui {

TextVar::TextVar(QString initial, QObject* parent) : QObject(parent), _value(std::move(initial)) {}

void TextVar::set(const QString& value) {
    if (value == _value) return;
    _value = value;
    Q_EMIT changed(_value);
}

void TextVar::bind(QLabel* label) {
    label->setText(_value);
    connect(this, &TextVar::changed, label, &QLabel::setText);
}

void TextVar::bind(QLineEdit* entry) {
    entry->setText(_value);
    connect(this, &TextVar::changed, entry, [entry](const QString& value) {
        // Setting the same text again would move the cursor to the end while the user types.
        if (entry->text() != value) entry->setText(value);
    });
    connect(entry, &QLineEdit::textChanged, this, &TextVar::set);
}

}  // namespace brightwick::gui
