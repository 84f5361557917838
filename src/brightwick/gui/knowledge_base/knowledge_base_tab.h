// The knowledge-base tab: Upload & Ingest, Add Folder… (with its progress bar and Cancel), Clear
// Index, the status line, the list of stored documents with a Remove button each, and the log, over
// KnowledgeBase. Files and folders dropped onto the tab are added like chosen ones. UI thread only.
#pragma once

#include "brightwick/gui/service_client/protocol.h"

#include <QObject>
#include <QString>

#include <functional>
#include <vector>

class QEvent;
class QGridLayout;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTreeWidget;
class QWidget;

namespace brightwick::gui {

class KnowledgeBase;

class KnowledgeBaseTab : public QObject {
    Q_OBJECT

public:
    // `knowledge_base` outlives the tab.
    KnowledgeBaseTab(KnowledgeBase& knowledge_base, QObject* parent);

    // Builds the tab's content into `tab`: the buttons "ragIngest", "ragFolder" and "ragClear",
    // the import's row "ragImportRow" (bar "ragImportBar", text "ragImport", "ragImportCancel"),
    // the status line "ragStatus", the list "ragDocuments" and the log "ragLog".
    void build(QWidget* tab);

    // Asks for a file to open: (title, filter) -> the chosen path, empty when cancelled. A file
    // dialog, set by the window; tests put their own answer here.
    void set_file_chooser(std::function<QString(const QString&, const QString&)> choose_file) {
        _choose_file = std::move(choose_file);
    }
    // Asks for a folder: (title) -> the chosen folder, empty when cancelled. A folder dialog unless
    // a test puts its own answer here.
    void set_folder_chooser(std::function<QString(const QString&)> choose_folder) {
        _choose_folder = std::move(choose_folder);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The parts of the tab, top to bottom, each in its own row of `grid`.
    void _build_title(QGridLayout* grid, int row);
    void _build_buttons(QGridLayout* grid, int row);
    void _build_import_row(QGridLayout* grid, int row);
    void _build_status_line(QGridLayout* grid, int row);
    void _build_documents_list(QGridLayout* grid, int row);
    void _build_log(QGridLayout* grid, int row);

    void _on_rag_ingest();
    void _on_rag_clear();
    void _on_add_folder();
    // Asks first; removes the document when the answer is Yes.
    void _on_remove(const QString& doc_name);
    // Adds the dropped files (each like a chosen one) and folders (like Add Folder…).
    void _on_drop(const QStringList& local_paths);
    void _rag_log_append(const QString& text);
    void _show_documents(const std::vector<StoredDocument>& documents);
    void _show_import_progress(int done, int total, const QString& current);
    void _on_import_finished(const QString& summary);

    KnowledgeBase& _knowledge_base;
    std::function<QString(const QString&, const QString&)> _choose_file;
    std::function<QString(const QString&)> _choose_folder;

    QLabel* _rag_status_label = nullptr;
    QPlainTextEdit* _rag_log = nullptr;
    QPushButton* _rag_ingest_btn = nullptr;
    QPushButton* _rag_folder_btn = nullptr;
    QPushButton* _rag_clear_btn = nullptr;
    // The import's progress row: bar (files answered of all), the file being sent, Cancel. Shown
    // while an import runs.
    QWidget* _import_row = nullptr;
    QProgressBar* _import_bar = nullptr;
    QLabel* _import_label = nullptr;
    QPushButton* _import_cancel_btn = nullptr;
    // Document, Chunks, Pages, and a Remove button per row.
    QTreeWidget* _documents_list = nullptr;
    QWidget* _tab = nullptr;
};

}  // namespace brightwick::gui
