// The files the window offers to open: those the service reads, from the one list of them.
#pragma once

#include <QString>

namespace brightwick::gui {

// The file dialogs' filter: "Supported (*.pdf *.png …);;All (*.*)".
QString supported_files_filter();

}  // namespace brightwick::gui
