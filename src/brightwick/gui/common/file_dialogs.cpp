#include "brightwick/gui/common/file_dialogs.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QStandardPaths>
#include <QTreeView>

namespace brightwick::gui {
namespace {

// The folder of the last choice in this run; empty until the first.
QString& last_folder() {
    static QString folder;
    return folder;
}

// Runs `dialog` with its columns fitted once it shows; the chosen path, or empty when cancelled.
QString run(QFileDialog& dialog) {
    // Sizes and dates in view, not names alone.
    dialog.setViewMode(QFileDialog::Detail);
    fit_dialog_columns(dialog);
    // The toolkit may build its widgets only as the dialog shows: fitted again from its own loop.
    QMetaObject::invokeMethod(&dialog, [&dialog] { fit_dialog_columns(dialog); }, Qt::QueuedConnection);
    if (dialog.exec() != QDialog::Accepted) return {};
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty()) return {};
    remember_dialog_choice(chosen.first());
    return chosen.first();
}

}  // namespace

QString dialog_start_folder() {
    if (!last_folder().isEmpty() && QFileInfo(last_folder()).isDir()) return last_folder();
    return QDir::homePath();
}

void remember_dialog_choice(const QString& chosen) {
    if (chosen.isEmpty()) return;
    const QFileInfo info(chosen);
    last_folder() = info.isDir() ? info.absoluteFilePath() : info.absolutePath();
}

void fit_dialog_columns(QFileDialog& dialog) {
    // The detail view of the toolkit's dialog: name, size, type, date modified. Its default widths
    // cut sizes and dates short ("1.2 K…"); the name takes what the others leave.
    auto* view = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
    if (!view) return;
    QHeaderView* header = view->header();
    if (header->count() < 2) return;
    header->setStretchLastSection(false);
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    for (int column = 1; column < header->count(); ++column)
        header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
}

QString choose_open_file(QWidget* parent, const QString& title, const QString& filter) {
    QFileDialog dialog(parent, title, dialog_start_folder(), filter);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    return run(dialog);
}

QString choose_folder(QWidget* parent, const QString& title) {
    QFileDialog dialog(parent, title, dialog_start_folder());
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    return run(dialog);
}

QString choose_save_file(QWidget* parent, const QString& title, const QString& suggested_name, const QString& filter) {
    QString folder = last_folder();
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (folder.isEmpty()) folder = QDir::homePath();
    QFileDialog dialog(parent, title, QDir(folder).filePath(suggested_name), filter);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    return run(dialog);
}

}  // namespace brightwick::gui
