/*
 * Puts a panel of buttons, lists and messages in front of a KnowledgeBase, turning clicks and
 * drops into calls on it. Answers come back as signals: log lines, a new document list, import
 * progress and an import's summary each reach a slot here, while the status text goes straight to
 * its label. build() creates the widgets, and the handlers use them without creating them, so it
 * has to run before the user or an import can reach this object. Files go to ingest() one by one;
 * folders go to add_folder(), whose progress row is shown by _on_drop() and hidden by
 * _on_import_finished().
 */
#include "brightwick/gui/knowledge_base/knowledge_base_tab.h"

#include "brightwick/gui/common/file_dialogs.h"
#include "brightwick/gui/common/file_types.h"
#include "brightwick/gui/common/grid.h"
#include "brightwick/gui/common/text_var.h"
#include "brightwick/gui/common/theme.h"
#include "brightwick/gui/knowledge_base/knowledge_base.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QTreeWidget>
#include <QUrl>

#include <algorithm>

namespace brightwick::gui {
namespace {

// Made on the first call and kept, so theme::sheet() runs once. The selectors match object names
// set in the _build methods below: renaming a widget there without changing it here silently loses
// its colours.
const QString& tab_sheet() {
    static const QString sheet = theme::sheet(QStringLiteral(R"(
QLabel#ragTitle { color: @listText; }
QPushButton#ragIngest { background-color: @assistant; color: @darkText; }
QPushButton#ragIngest:hover { background-color: @assistantHover; }
QPushButton#ragFolder { background-color: @assistant; color: @darkText; }
QPushButton#ragFolder:hover { background-color: @assistantHover; }
QPushButton#ragClear { background-color: @alert; color: @darkText; }
QPushButton#ragClear:hover { background-color: @alertHover; }
QLabel#ragImport { color: @labelText; }
QTreeWidget#ragDocuments { border-radius: 8px; }
QLabel#ragStatus { color: @labelText; }
QPlainTextEdit#ragLog { border-radius: 8px; }
)"));
    return sheet;
}

}  // namespace

KnowledgeBaseTab::KnowledgeBaseTab(KnowledgeBase& knowledge_base, QObject* parent)
    : QObject(parent), _knowledge_base(knowledge_base) {
    // Qt drops these connections when either object goes. The status text is not among them:
    // _build_status_line() connects it directly to its label.
    connect(&_knowledge_base, &KnowledgeBase::log_line, this, &KnowledgeBaseTab::_rag_log_append);
    connect(&_knowledge_base, &KnowledgeBase::documents_changed, this, &KnowledgeBaseTab::_show_documents);
    connect(&_knowledge_base, &KnowledgeBase::import_progress, this, &KnowledgeBaseTab::_show_import_progress);
    connect(&_knowledge_base, &KnowledgeBase::import_finished, this, &KnowledgeBaseTab::_on_import_finished);
    // Reads _tab when the dialog is asked for, not now, as it stays null until build(). The file
    // chooser has no such default: set_file_chooser() must have been called before the ingest
    // button is clicked, because calling an empty std::function throws.
    _choose_folder = [this](const QString& title) {
        return choose_folder(_tab ? _tab->window() : nullptr, title);
    };
}

void KnowledgeBaseTab::_show_import_progress(int done, int total, const QString& current) {
    // A range of 0 to 0 would turn the bar into a moving busy indicator, so a total of 0 becomes a
    // range of 0 to 1. The range is set before the value because QProgressBar ignores a value
    // outside its current range.
    _import_bar->setRange(0, std::max(total, 1));
    _import_bar->setValue(done);
    // With done 3 and total 10 this reads "3 of 10 files — adding" and the file; at 10 of 10 no
    // file is left to name. The file name is filled in last, so a "%1" inside it is not taken for
    // a placeholder.
    _import_label->setText(done < total ? QStringLiteral("%1 of %2 files — adding %3").arg(done).arg(total).arg(current)
                                        : QStringLiteral("%1 of %2 files").arg(done).arg(total));
}

// Undoes what _on_drop() set up for a folder. The summary is handed to the knowledge base instead
// of the label, which follows status_changed.
void KnowledgeBaseTab::_on_import_finished(const QString& summary) {
    _import_row->hide();
    _rag_folder_btn->setEnabled(true);
    _knowledge_base.set_status(summary);
}

void KnowledgeBaseTab::build(QWidget* tab) {
    tab->setStyleSheet(tab_sheet());

    // Set before the _build methods, which use it as the parent of their widgets; eventFilter()
    // compares against it too.
    _tab = tab;
    auto* grid = bare_grid(tab);
    grid->setColumnStretch(0, 1);

    // Rows come out as title 0, buttons 1, import 2, status 3, list 4 and log 5. The stretch calls
    // rely on `row` still naming the row about to be filled, so they stand before the increment.
    int row = 0;
    _build_title(grid, row++);
    _build_buttons(grid, row++);
    _build_import_row(grid, row++);
    _build_status_line(grid, row++);
    // The list and the log share the spare height.
    grid->setRowStretch(row, 1);
    _build_documents_list(grid, row++);
    grid->setRowStretch(row, 1);
    _build_log(grid, row);

    // Files dropped anywhere on the tab; the list and the log hand drops on to it.
    tab->setAcceptDrops(true);
    tab->installEventFilter(this);
    _rag_log->setAcceptDrops(false);
    _documents_list->setAcceptDrops(false);

    // Shows what the knowledge base already holds, then asks for a fresh reading; a changed list
    // arrives through documents_changed.
    _show_documents(_knowledge_base.documents());
    _knowledge_base.refresh_documents();
}

void KnowledgeBaseTab::_build_title(QGridLayout* grid, int row) {
    auto* title = new QLabel(QStringLiteral("Ingest documents into the RAG knowledge base"), _tab);
    title->setObjectName(QStringLiteral("ragTitle"));
    title->setFont(theme::font(theme::Family::Default, 13));
    place(grid, title, row, 0, Sticky::None, Margins::y(16, 8));
}

void KnowledgeBaseTab::_build_buttons(QGridLayout* grid, int grid_row) {
    auto* buttons = new QWidget(_tab);
    auto* row = new QHBoxLayout(buttons);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // A single ampersand in a button's text marks a keyboard mnemonic in Qt; the doubled one shows
    // as one "&".
    _rag_ingest_btn = new QPushButton(QStringLiteral("Upload && Ingest Document"), buttons);
    _rag_ingest_btn->setObjectName(QStringLiteral("ragIngest"));
    _rag_ingest_btn->setFixedWidth(200);
    _rag_folder_btn = new QPushButton(QStringLiteral("Add Folder…"), buttons);
    _rag_folder_btn->setObjectName(QStringLiteral("ragFolder"));
    _rag_folder_btn->setFixedWidth(120);
    _rag_clear_btn = new QPushButton(QStringLiteral("Clear Index"), buttons);
    _rag_clear_btn->setObjectName(QStringLiteral("ragClear"));
    _rag_clear_btn->setFixedWidth(120);
    row->addWidget(_rag_ingest_btn);
    row->addSpacing(8);
    row->addWidget(_rag_folder_btn);
    row->addSpacing(8);
    row->addWidget(_rag_clear_btn);
    connect(_rag_ingest_btn, &QPushButton::clicked, this, [this] { _on_rag_ingest(); });
    connect(_rag_folder_btn, &QPushButton::clicked, this, [this] { _on_add_folder(); });
    connect(_rag_clear_btn, &QPushButton::clicked, this, [this] { _on_rag_clear(); });
    place(grid, buttons, grid_row, 0, Sticky::None, Margins::y(0, 8));
}

void KnowledgeBaseTab::_build_import_row(QGridLayout* grid, int row) {
    _import_row = new QWidget(_tab);
    _import_row->setObjectName(QStringLiteral("ragImportRow"));
    auto* import_layout = new QHBoxLayout(_import_row);
    import_layout->setContentsMargins(0, 0, 0, 0);
    _import_bar = new QProgressBar(_import_row);
    _import_bar->setObjectName(QStringLiteral("ragImportBar"));
    _import_bar->setFixedWidth(220);
    // Shows value and maximum, such as "3 / 10", in place of the default percentage.
    _import_bar->setFormat(QStringLiteral("%v / %m"));
    _import_label = new QLabel(_import_row);
    _import_label->setObjectName(QStringLiteral("ragImport"));
    _import_label->setFont(theme::font(theme::Family::Default, 10));
    _import_cancel_btn = new QPushButton(QStringLiteral("Cancel"), _import_row);
    _import_cancel_btn->setObjectName(QStringLiteral("ragImportCancel"));
    _import_cancel_btn->setFixedWidth(80);
    import_layout->addWidget(_import_bar);
    import_layout->addSpacing(8);
    import_layout->addWidget(_import_label, 1);
    import_layout->addWidget(_import_cancel_btn);
    // Only asks for the import to stop: the row stays until import_finished arrives. The button is
    // disabled so that the request is made once and the note is not appended twice; _on_drop()
    // enables it again for the next folder.
    connect(_import_cancel_btn, &QPushButton::clicked, this, [this] {
        _knowledge_base.cancel_import();
        _import_cancel_btn->setEnabled(false);
        _import_label->setText(_import_label->text() + QStringLiteral(" — cancelling…"));
    });
    // A hidden widget takes no room in a grid layout, so the rows below move up until an import
    // shows it.
    _import_row->hide();
    place(grid, _import_row, row, 0, Sticky::EW, Margins{16, 0, 16, 4});
}

void KnowledgeBaseTab::_build_status_line(QGridLayout* grid, int row) {
    // Takes the present status at once, since status_changed reports only later ones.
    _rag_status_label = new QLabel(_knowledge_base.status(), _tab);
    _rag_status_label->setObjectName(QStringLiteral("ragStatus"));
    _rag_status_label->setFont(theme::font(theme::Family::Default, 11));
    // An import's summary may be long: it wraps within the tab's width, centred like the rest.
    _rag_status_label->setWordWrap(true);
    _rag_status_label->setAlignment(Qt::AlignCenter);
    connect(&_knowledge_base, &KnowledgeBase::status_changed, _rag_status_label, &QLabel::setText);
    place(grid, _rag_status_label, row, 0, Sticky::EW, Margins{16, 4, 16, 4});
}

void KnowledgeBaseTab::_build_documents_list(QGridLayout* grid, int row) {
    _documents_list = new QTreeWidget(_tab);
    _documents_list->setObjectName(QStringLiteral("ragDocuments"));
    _documents_list->setColumnCount(4);
    _documents_list->setHeaderLabels({QStringLiteral("Document"), QStringLiteral("Chunks"), QStringLiteral("Pages"), QString()});
    _documents_list->setRootIsDecorated(false);
    _documents_list->setSelectionMode(QAbstractItemView::NoSelection);
    // Without this the last column, which holds the buttons, would take the spare width; now the
    // document names in column 0 get it.
    _documents_list->header()->setStretchLastSection(false);
    _documents_list->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    _documents_list->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    _documents_list->header()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    _documents_list->header()->setSectionResizeMode(3, QHeaderView::Fixed);
    // Fits the Remove buttons, which are 76 wide, with 8 to spare.
    _documents_list->header()->resizeSection(3, 84);
    _documents_list->setFont(theme::font(theme::Family::Default, 10));
    place(grid, _documents_list, row, 0, Sticky::NSEW, Margins{16, 0, 16, 8});
}

void KnowledgeBaseTab::_build_log(QGridLayout* grid, int row) {
    _rag_log = new QPlainTextEdit(_tab);
    _rag_log->setObjectName(QStringLiteral("ragLog"));
    _rag_log->setFont(theme::font(theme::Family::Consolas, 10));
    _rag_log->setReadOnly(true);
    place(grid, _rag_log, row, 0, Sticky::NSEW, Margins{16, 0, 16, 12});
}

bool KnowledgeBaseTab::eventFilter(QObject* watched, QEvent* event) {
    // The list is read again whenever the tab comes into view: the service may have started, or
    // another program may have changed the knowledge base, since it was last read.
    if (watched == _tab && event->type() == QEvent::Show) _knowledge_base.refresh_documents();
    if (watched == _tab && (event->type() == QEvent::DragEnter || event->type() == QEvent::DragMove)) {
        // The enter and move events both derive from QDropEvent, so one cast serves the two. The
        // enter event has to be accepted, or Qt sends no drop to the tab.
        auto* drag = static_cast<QDropEvent*>(event);
        if (drag->mimeData()->hasUrls()) {
            drag->acceptProposedAction();
            return true;
        }
    }
    if (watched == _tab && event->type() == QEvent::Drop) {
        auto* drop = static_cast<QDropEvent*>(event);
        QStringList paths;
        // Keeps local files and folders only: two files dropped with a web link give two paths.
        // When nothing local is left, the event goes on to the tab unhandled.
        for (const QUrl& url : drop->mimeData()->urls())
            if (url.isLocalFile()) paths << url.toLocalFile();
        if (paths.isEmpty()) return false;
        drop->acceptProposedAction();
        _on_drop(paths);
        return true;
    }
    return QObject::eventFilter(watched, event);
}

// Takes the paths in order. A folder met while an import is running is logged and passed over, but
// files are still sent on. A path that does not exist is not a directory, so it goes to ingest()
// like a file.
void KnowledgeBaseTab::_on_drop(const QStringList& local_paths) {
    for (const QString& path : local_paths) {
        if (QFileInfo(path).isDir()) {
            if (_knowledge_base.importing()) {
                _rag_log_append(QStringLiteral("Skipped (a folder is already being added): %1\n").arg(path));
                continue;
            }
            // The row is prepared before add_folder() is called, so a finish signalled during that
            // call still hides the row and frees the button last.
            _import_bar->setRange(0, 0);  // busy until the folder has been looked through
            _import_bar->setValue(0);
            _import_row->show();
            _import_cancel_btn->setEnabled(true);
            _rag_folder_btn->setEnabled(false);
            _import_label->setText(QStringLiteral("Looking for documents…"));
            _knowledge_base.add_folder(path.toStdString());
        } else {
            _rag_log_append(QStringLiteral("Ingesting: %1\n").arg(path));
            _knowledge_base.ingest(path.toStdString());
        }
    }
}

void KnowledgeBaseTab::_on_add_folder() {
    // Spares the user a pointless dialog. _on_drop() checks again, which covers an import started
    // by a drop while the dialog was open.
    if (_knowledge_base.importing()) return;
    const QString folder = _choose_folder(QStringLiteral("Select a folder of documents"));
    if (folder.isEmpty()) return;
    _on_drop({folder});
}

void KnowledgeBaseTab::_on_remove(const QString& doc_name) {
    const auto answer = QMessageBox::question(_rag_log->window(), QStringLiteral("Confirm"),
                                              QStringLiteral("Remove %1 from the knowledge base?").arg(doc_name),
                                              QMessageBox::Yes | QMessageBox::No);
    // Anything but Yes, including closing the box, leaves the document in place. After a Yes the
    // row is not taken out here; it goes when documents_changed brings a new list.
    if (answer != QMessageBox::Yes) return;
    _rag_log_append(QStringLiteral("Removing: %1\n").arg(doc_name));
    _knowledge_base.remove_document(doc_name.toStdString());
}

void KnowledgeBaseTab::_show_documents(const std::vector<StoredDocument>& documents) {
    // A list may arrive before build() has made the widget; nothing is lost, as build() shows
    // documents() itself.
    if (!_documents_list) return;
    // Rebuilds the whole list, which also discards the old rows' Remove buttons.
    _documents_list->clear();
    for (const StoredDocument& d : documents) {
        const QString name = QString::fromStdString(d.doc_name);
        // A document without a page count shows a dash, while a count of 0 still shows as 0.
        auto* item = new QTreeWidgetItem(_documents_list, {name, QString::number(d.chunks),
                                                           d.pages ? QString::number(*d.pages) : QStringLiteral("—")});
        item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
        item->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
        auto* remove = new QPushButton(QStringLiteral("Remove"));
        remove->setObjectName(QStringLiteral("ragRemove"));
        remove->setFixedSize(76, 22);
        remove->setToolTip(QStringLiteral("Remove %1 from the knowledge base").arg(name));
        // The name is captured by value, because the `documents` entry may be gone by the time of
        // the click.
        connect(remove, &QPushButton::clicked, this, [this, name] { _on_remove(name); });
        // The tree takes ownership of the button, which was made without a parent.
        _documents_list->setItemWidget(item, 3, remove);
    }
}

void KnowledgeBaseTab::_on_rag_ingest() {
    const QString path = _choose_file(QStringLiteral("Select document"),
                                      supported_files_filter());
    // An empty path means the dialog was cancelled. Otherwise the file takes the same two steps as
    // a dropped one.
    if (path.isEmpty()) return;
    _rag_log_append(QStringLiteral("Ingesting: %1\n").arg(path));
    _knowledge_base.ingest(path.toStdString());
}

void KnowledgeBaseTab::_on_rag_clear() {
    const auto answer = QMessageBox::question(_rag_log->window(), QStringLiteral("Confirm"),
                                              QStringLiteral("Clear all knowledge base documents?"),
                                              QMessageBox::Yes | QMessageBox::No);
    if (answer != QMessageBox::Yes) return;
    // clear() hands back its failure directly: an empty result means there is nothing to report, a
    // filled one is the text for the box.
    if (const auto error = _knowledge_base.clear())
        QMessageBox::critical(_rag_log->window(), QStringLiteral("Error"), QString::fromUtf8(error->c_str()));
}

void KnowledgeBaseTab::_rag_log_append(const QString& text) {
    _rag_log->setReadOnly(false);
    // A cursor of its own leaves the widget's cursor alone, so text the user has selected is not
    // replaced by the new line.
    QTextCursor cursor(_rag_log->document());
    cursor.movePosition(QTextCursor::End);
    // insertText() adds no line break. The messages written here end in "\n" themselves; text
    // without one would be continued by the next message.
    cursor.insertText(text);
    // The maximum is read after the insert so that it counts the new text; the view jumps to the
    // end even if the user had scrolled up.
    _rag_log->verticalScrollBar()->setValue(_rag_log->verticalScrollBar()->maximum());
    _rag_log->setReadOnly(true);
}

}  // namespace brightwick::gui
