// quillon: the desktop application. The window runs the local service inside this process.
#include "brightwick/gui/main_window/entry.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    const int code = brightwick::gui::run_desktop(argc, argv);
    // The service thread and any reply still being generated are background threads that end with
    // the process: nothing waits for them, and no static object is torn down while they run.
    std::fflush(nullptr);
    std::_Exit(code);
}
