// The knowledge base as the window sees it, without widgets: adding a document (uploaded to the
// service on a short-lived worker), adding a whole folder (a worker that sends it through the batch
// endpoint in groups, with progress and Cancel), the list of stored documents and removing one, the
// counts line, and clearing it. Results come back to the UI
// thread through the window's dispatcher, as values, and are dropped once the window is gone.
// UI thread only, except the workers' bodies.
//
// Clearing is the one thing the window does without its service: it opens the knowledge-base files
// itself (a second index beside the service's own, ordered by the database's locking).
#pragma once

#include "brightwick/gui/service_client/protocol.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brightwick::gui {

class TextVar;
class UiDispatcher;

class KnowledgeBase : public QObject {
    Q_OBJECT

public:
    // `base_url` (the service's address) outlives the object; `rag_dir` is the knowledge base's
    // folder, which clear opens itself; `ui` is the window's dispatcher.
    KnowledgeBase(const std::string& base_url, std::filesystem::path rag_dir, std::shared_ptr<UiDispatcher> ui,
                  QObject* parent);

    // Uploads the document at `path` on a worker; the answer (or the failure) reaches the log, and
    // after an answer the counts are refreshed.
    void ingest(const std::string& path);
    // Empties the knowledge base; the failure's text when it could not be cleared.
    std::optional<std::string> clear();

    // Asks the service for the stored documents on a worker; the answer replaces documents() and
    // is signalled by documents_changed. A failure leaves the list as it is.
    void refresh_documents();
    // Removes the named document through the service on a worker; the answer (or the failure)
    // reaches the log, and the counts and the list are refreshed.
    void remove_document(const std::string& doc_name);

    // Adds every supported file under `folder` (scan_folder) through the batch endpoint, in groups,
    // on a worker: import_progress after each group and when a group starts, import_finished with
    // the summary line at the end; then the counts and the list are refreshed. Nothing when an
    // import is already running.
    void add_folder(const std::string& folder);
    // Stops the running import after the group being sent; what was added stays.
    void cancel_import();
    bool importing() const { return _import_cancel != nullptr; }

    // The stored documents as last listed.
    const std::vector<StoredDocument>& documents() const { return _documents; }

    // The status line: at start-up the counts of the documents listed (once a list arrives), or
    // "No documents ingested yet." when there are none; after a change in this run the counts,
    // "Index cleared.", an import's summary.
    QString status() const;
    void set_status(const QString& text);

Q_SIGNALS:
    // All on the UI thread: each line for the log; the list after each refresh; the progress of
    // an import (files answered, files in all, the file the current group starts with); the
    // summary line of an import; a new status line.
    void log_line(const QString& line);
    void documents_changed(const std::vector<StoredDocument>& documents);
    void import_progress(int done, int total, const QString& current);
    void import_finished(const QString& summary);
    void status_changed(const QString& text);

private:
    void log(const QString& line) { Q_EMIT log_line(line); }

    // Worker body of ingest(). Any thread.
    static void _ingest_threaded(std::string path, std::string base_url, std::shared_ptr<UiDispatcher> ui,
                                 KnowledgeBase* self);
    // Asks the service for the counts on a worker; a failure leaves the status line as it is.
    void _refresh_stats();
    // Worker body of add_folder(). Any thread.
    static void _import_threaded(std::string folder, std::string base_url, std::shared_ptr<UiDispatcher> ui,
                                 std::shared_ptr<std::atomic<bool>> cancel, KnowledgeBase* self);
    void _import_done(const QString& summary);
    // The counts and the list, after any change.
    void _refresh_all();

    const std::string& _base_url;
    std::filesystem::path _rag_dir;
    std::shared_ptr<UiDispatcher> _ui;
    // Set while an import runs; raised to cancel it.
    std::shared_ptr<std::atomic<bool>> _import_cancel;
    std::vector<StoredDocument> _documents;
    TextVar* _rag_status_var = nullptr;
    // Set once something in this run wrote the status line: document lists no longer write it.
    bool _status_changed_in_run = false;
};

}  // namespace brightwick::gui
