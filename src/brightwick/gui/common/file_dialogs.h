// The window's file and folder dialogs. The first one of a run opens in the user's home folder
// (a save dialog in the documents folder), never in the program's own folder or the working
// directory; each later one opens where the user last chose something in this run. In the
// toolkit's own dialog (where the system offers none) the size, type and date columns are as wide
// as what they show. UI thread only.
#pragma once

#include <QString>

class QFileDialog;
class QWidget;

namespace brightwick::gui {

// A file to open; empty when cancelled.
QString choose_open_file(QWidget* parent, const QString& title, const QString& filter);
// A folder; empty when cancelled.
QString choose_folder(QWidget* parent, const QString& title);
// Where to save, starting with `suggested_name`; empty when cancelled.
QString choose_save_file(QWidget* parent, const QString& title, const QString& suggested_name, const QString& filter);

// The folder the next open or folder dialog starts in: the last one used in this run, or home.
QString dialog_start_folder();
// Remembers the folder of a choice: the folder itself, or the one holding the chosen file.
void remember_dialog_choice(const QString& chosen);

// Widens the columns of the toolkit's own dialog to their contents (nothing for a system dialog).
void fit_dialog_columns(QFileDialog& dialog);

}  // namespace brightwick::gui
