#include "brightwick/gui/main_window/application.h"

#include "brightwick/gui/common/theme.h"

#include <cstdio>
#include <exception>
#include <iostream>

namespace brightwick::gui {

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {
    // The windows end the loops themselves (the first-launch window its own loop, the main window
    // the application's); closing the first-launch window must not end the loop that comes next.
    setQuitOnLastWindowClosed(false);
    theme::apply(*this);
}

bool Application::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        std::cerr << "Exception in event handler: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "Exception in event handler: unknown error" << std::endl;
    }
    return false;
}

}  // namespace brightwick::gui
