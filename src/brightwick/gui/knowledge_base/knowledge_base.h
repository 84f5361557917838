// The knowledge base as the window sees it, without widgets: adding a document (uploaded to the
// service on a short-lived worker), the counts line, and clearing it. Results come back to the UI
// thread through the window's dispatcher, as values, and are dropped once the window is gone.
// UI thread only, except the workers' bodies.
//
// Clearing is the one thing the window does without its service: it opens the knowledge-base files
// itself (a second index beside the service's own, ordered by the database's locking).
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace brightwick::gui {

class TextVar;
class UiDispatcher;

class KnowledgeBase : public QObject {
    Q_OBJECT

public:
    // `base_url` (the service's address) outlives the object; `ui` is the window's dispatcher.
    KnowledgeBase(const std::string& base_url, std::shared_ptr<UiDispatcher> ui, QObject* parent);

    // Receives each line for the log, on the UI thread.
    std::function<void(const QString&)> on_log;

    // Uploads the document at `path` on a worker; the answer (or the failure) reaches the log, and
    // after an answer the counts are refreshed.
    void ingest(const std::string& path);
    // Worker body of ingest(). Any thread.
    static void _rag_ingest_threaded(std::string path, std::string base_url, std::shared_ptr<UiDispatcher> ui,
                                     KnowledgeBase* self);
    // Asks the service for the counts on a worker; a failure leaves the status line as it is.
    void _rag_refresh_stats();
    // Empties the knowledge base; the failure's text when it could not be cleared.
    std::optional<std::string> clear();

    // The status line: "No documents ingested yet.", the counts, "Index cleared.".
    TextVar* _rag_status_var = nullptr;

private:
    void log(const QString& line) {
        if (on_log) on_log(line);
    }

    const std::string& _base_url;
    std::shared_ptr<UiDispatcher> _ui;
};

}  // namespace brightwick::gui
