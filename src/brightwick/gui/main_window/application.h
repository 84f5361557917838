// The desktop client's QApplication: the theme installed once, and a failure inside any event
// handler or timer callback written to standard error instead of ending the event loop.
// UI thread only.
#pragma once

#include <QApplication>

namespace brightwick::gui {

class Application : public QApplication {
    Q_OBJECT

public:
    Application(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace brightwick::gui
