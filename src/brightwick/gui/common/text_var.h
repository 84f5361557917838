// A text value that widgets show and edit: the window's status texts and the entries of the
// Settings tab bind to one. UI thread only.
#pragma once

#include <QObject>
#include <QString>

class QLabel;
class QLineEdit;

namespace brightwick::gui {

class TextVar : public QObject {
    Q_OBJECT

public:
    explicit TextVar(QString initial = {}, QObject* parent = nullptr);

    const QString& get() const { return _value; }
    // Emits changed() when the value differs from the current one.
    void set(const QString& value);

    // `label` shows the value from now on.
    void bind(QLabel* label);
    // `entry` shows the value, and what the user types becomes the value.
    void bind(QLineEdit* entry);

Q_SIGNALS:
    void changed(const QString& value);

private:
    QString _value;
};

}  // namespace brightwick::gui
