/*
 * Keeps the window's view of the knowledge base current while slow work runs on detached threads.
 * Each worker gets its own copies of the address and the dispatcher, and touches the object only
 * inside closures posted to the UI thread, so the members need no lock. The exception is the
 * import's cancel flag, an atomic shared by both sides. Changes end in a refresh of the counts,
 * the document list or both, and a folder import loops over groups sized by GroupPlanner until the
 * files run out, a cancel is seen or a request fails.
 */
#include "brightwick/gui/knowledge_base/knowledge_base.h"

#include "brightwick/core/log.h"
#include "brightwick/gui/common/text_var.h"
#include "brightwick/gui/common/ui_dispatch.h"
#include "brightwick/gui/knowledge_base/folder_import.h"
#include "brightwick/gui/service_client/http_client.h"
#include "brightwick/gui/service_client/protocol.h"
#include "brightwick/rag/index.h"
#include "brightwick/utils/paths.h"

#include <cctype>
#include <chrono>
#include <thread>

namespace brightwick::gui {
namespace {

using namespace std::chrono_literals;

// A function-local static is initialised once even when several workers arrive here together.
auto logger() {
    static auto l = log::get_logger("brightwick.gui.documents");
    return l;
}

constexpr auto kIngestLimit = 60s;
constexpr auto kStatusLimit = 5s;
// A group of a folder import may hold large PDFs that need OCR: the service gets its time.
constexpr auto kBatchLimit = 600s;
constexpr auto kRemoveLimit = 60s;

}  // namespace

// The address is kept as a reference, so the caller's string must stay alive; the thread starts
// below copy it before the worker runs.
KnowledgeBase::KnowledgeBase(const std::string& base_url, std::filesystem::path rag_dir,
                             std::shared_ptr<UiDispatcher> ui, QObject* parent)
    : QObject(parent), _base_url(base_url), _rag_dir(std::move(rag_dir)), _ui(std::move(ui)) {
    _rag_status_var = new TextVar(QStringLiteral("No documents ingested yet."), this);
    connect(_rag_status_var, &TextVar::changed, this, &KnowledgeBase::status_changed);
}

QString KnowledgeBase::status() const { return _rag_status_var->get(); }

// Marks the line as written by this run, so a document list arriving later does not replace it.
// refresh_documents writes the variable directly to leave the mark unset.
void KnowledgeBase::set_status(const QString& text) {
    _status_changed_in_run = true;
    _rag_status_var->set(text);
}

void KnowledgeBase::ingest(const std::string& path) {
    std::thread(&KnowledgeBase::_ingest_threaded, path, _base_url, _ui, this).detach();
}

// Static, with every argument by value, so the worker depends on no member while it waits. The
// catch matters: an exception leaving a thread's function ends the process.
void KnowledgeBase::_ingest_threaded(std::string path, std::string base_url, std::shared_ptr<UiDispatcher> ui,
                                     KnowledgeBase* self) {
    try {
        const auto answer = upload(path, base_url, "/api/rag/ingest", kIngestLimit);
        ui->post([self, line = QStringLiteral("Done: %1\n").arg(QString::fromStdString(python_repr(answer)))] {
            self->log(line);
        });
        // Posted after the log line and only when the upload returned; a failed upload logs its
        // error and refreshes nothing.
        ui->post([self] { self->_refresh_all(); });
    } catch (const std::exception& e) {
        logger()->error("Ingestion of {} failed: {}", path, e.what());
        ui->post([self, line = QStringLiteral("Error: %1\n").arg(QString::fromUtf8(e.what()))] { self->log(line); });
    }
}

// A line that arrives goes through set_status, so from then on the counts take precedence over
// what a document list would write.
void KnowledgeBase::_refresh_stats() {
    // On a worker so the window never waits; a failure leaves the status line as it is.
    std::thread([ui = _ui, base_url = _base_url, self = this] {
        const http::Response r = http::get(base_url, "/api/status", kStatusLimit);
        if (!r.answered()) return;
        const std::optional<std::string> line = stats_line(r.body);
        if (!line) return;
        ui->post([self, line = QString::fromStdString(*line)] { self->set_status(line); });
    }).detach();
}

// Runs entirely on the calling thread, unlike the other operations. A failure returns before the
// status line, log or list is touched.
std::optional<std::string> KnowledgeBase::clear() {
    try {
        // A second index beside the service's own; the database's locking orders the two.
        rag::RAGIndex index(_rag_dir);
        index.clear();
    } catch (const std::exception& e) {
        logger()->error("Clearing the knowledge base failed: {}", e.what());
        return std::string(e.what());
    }
    // Set before the list is requested, so the refreshed list cannot overwrite this text with its
    // own line.
    set_status(QStringLiteral("Index cleared."));
    log(QStringLiteral("Index cleared.\n"));
    refresh_documents();
    return std::nullopt;
}

// The two requests run on separate workers and may finish in either order. If the list comes first
// it may write the status line, and the counts then replace it.
void KnowledgeBase::_refresh_all() {
    _refresh_stats();
    refresh_documents();
}

void KnowledgeBase::refresh_documents() {
    std::thread([ui = _ui, base_url = _base_url, self = this] {
        const http::Response r = http::get(base_url, "/api/rag/documents", kStatusLimit);
        // No answer, a status other than 200 or an unreadable body leaves the previous list in
        // place and emits no signal.
        if (!r.answered() || r.status != 200) return;
        auto list = documents_list(r.body);
        if (!list) return;
        ui->post([self, list = std::move(*list)] {
            self->_documents = list;
            // Until the run changes the knowledge base, the status line says what the list holds.
            if (!self->_status_changed_in_run)
                self->_rag_status_var->set(QString::fromStdString(documents_line(self->_documents)));
            Q_EMIT self->documents_changed(self->_documents);
        });
    }).detach();
}

// Both outcomes end in the same posted closure, so the counts and the list are read again even
// after a failure, when it is unknown whether the service removed the document.
void KnowledgeBase::remove_document(const std::string& doc_name) {
    std::thread([ui = _ui, base_url = _base_url, self = this, doc_name] {
        const http::Response r = http::del(base_url, "/api/rag/documents/" + http::path_segment(doc_name), kRemoveLimit);
        QString line;
        if (!r.answered()) {
            logger()->error("Removing {} failed: {}", doc_name, r.error);
            line = QStringLiteral("Error: %1\n").arg(QString::fromStdString(r.error));
        } else {
            const auto answer = nlohmann::ordered_json::parse(r.body, nullptr, false);
            // A body that is not JSON is logged as it came.
            line = QStringLiteral("Removed: %1\n").arg(QString::fromStdString(answer.is_discarded() ? r.body : python_repr(answer)));
        }
        ui->post([self, line] {
            self->log(line);
            self->_refresh_all();
        });
    }).detach();
}

// A non-null `_import_cancel` doubles as the "import running" mark. It is tested and set on the UI
// thread, so two quick calls cannot start two imports.
void KnowledgeBase::add_folder(const std::string& folder) {
    if (_import_cancel) return;
    // Each import gets a fresh flag, shared with its worker, so an earlier cancel cannot leak into
    // the next run.
    _import_cancel = std::make_shared<std::atomic<bool>>(false);
    log(QStringLiteral("Adding folder: %1\n").arg(QString::fromStdString(folder)));
    std::thread(&KnowledgeBase::_import_threaded, folder, _base_url, _ui, _import_cancel, this).detach();
}

// Only raises the flag; the worker reads it between groups, and importing() stays true until
// _import_done runs.
void KnowledgeBase::cancel_import() {
    if (_import_cancel) _import_cancel->store(true);
}

// The flag is dropped before the signal, so a slot on import_finished already sees importing() as
// false and may start another import.
void KnowledgeBase::_import_done(const QString& summary) {
    _import_cancel.reset();
    log(summary + QStringLiteral("\n"));
    Q_EMIT import_finished(summary);
    _refresh_all();
}

// Every way out must post _import_done exactly once, otherwise `_import_cancel` stays set and
// add_folder refuses all later folders.
void KnowledgeBase::_import_threaded(std::string folder, std::string base_url, std::shared_ptr<UiDispatcher> ui,
                                     std::shared_ptr<std::atomic<bool>> cancel, KnowledgeBase* self) {
    // Declared outside the try so that the catch can still report what earlier groups added.
    ImportTotals totals;
    try {
        const FolderContents contents = scan_folder(paths::path_from_utf8(folder));
        totals.files = contents.supported.size();
        totals.unsupported = contents.unsupported.size();
        std::vector<std::uint64_t> sizes;
        for (const auto& f : contents.supported) {
            std::error_code ec;
            const auto n = std::filesystem::file_size(f, ec);
            // A file whose size cannot be read counts as 0 bytes, which keeps `sizes` index for
            // index with `contents.supported`.
            sizes.push_back(ec ? 0 : n);
        }
        const int total = static_cast<int>(totals.files);
        GroupPlanner planner;
        std::size_t at = 0;
        while (at < contents.supported.size()) {
            // Seen only before a group starts. A cancel raised during the last group finds no
            // further check, and the summary then reads as a complete import.
            if (cancel->load()) {
                totals.cancelled = true;
                break;
            }
            const std::vector<std::uint64_t> rest(sizes.begin() + static_cast<std::ptrdiff_t>(at), sizes.end());
            // At least 1 here, because `rest` is not empty and `want` never falls below the
            // minimum, so the loop always advances.
            const std::size_t n = planner.next(rest);
            const QString current = QString::fromStdString(paths::utf8_path(contents.supported[at].filename()));
            // `at` counts the files already finished, so the bar does not move until the group is
            // answered; this post only names the group's first file.
            ui->post([self, done = static_cast<int>(at), total, current] {
                Q_EMIT self->import_progress(done, total, current);
            });
            // Started before the files are read, so the planner sizes groups by disk time as well
            // as by the service's time.
            const auto started = std::chrono::steady_clock::now();
            std::vector<http::FormFile> files;
            std::vector<std::pair<std::string, std::string>> unreadable;
            for (std::size_t i = at; i < at + n; ++i) {
                const std::string name = paths::utf8_path(contents.supported[i].filename());
                // Caught per file: one unreadable file is listed as failed while the rest of its
                // group is still sent.
                try {
                    files.push_back({name, http::read_file_bytes(contents.supported[i])});
                } catch (const std::exception& e) {
                    unreadable.emplace_back(name, e.what());
                }
            }
            // When no file of the group could be read, no request is made and the loop moves on to
            // the next group.
            if (!files.empty()) {
                const http::Response r = http::post_files(base_url, "/api/rag/ingest/batch", std::move(files), kBatchLimit);
                const auto outcomes = r.answered() ? batch_outcomes(r.body) : std::nullopt;
                if (!outcomes) {
                    // No per-file answer: the whole group failed for one reason.
                    std::string reason = r.answered() ? text_member(nlohmann::ordered_json::parse(r.body, nullptr, false), "detail")
                                                      : r.error;
                    // The reason falls back in order: the answer's `detail`, or the transport
                    // error when no answer came, then the bare status such as "HTTP 500".
                    if (reason.empty()) reason = "HTTP " + std::to_string(r.status);
                    // Ends the whole import through the catch below; later groups are not tried.
                    throw std::runtime_error(reason);
                }
                for (const FileOutcome& o : *outcomes) {
                    if (o.chunks_added) {
                        ++totals.added;
                        totals.chunks += *o.chunks_added;
                    } else {
                        totals.failed.emplace_back(o.doc_name, o.error);
                    }
                }
            }
            for (auto& u : unreadable) totals.failed.push_back(std::move(u));
            // Advances by the files planned, read or not: with 20 files and a first group of 8,
            // the next starts at index 8 and `done` is 8.
            at += n;
            totals.done = at;
            planner.took(n, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started));
            ui->post([self, done = static_cast<int>(at), total, current] {
                Q_EMIT self->import_progress(done, total, current);
            });
        }
        // Reached after a cancel too: stopping after 8 of 20 files gives a summary starting
        // "Cancelled after 8 of 20 files."
        ui->post([self, summary = QString::fromStdString(import_summary(totals))] { self->_import_done(summary); });
    } catch (const std::exception& e) {
        logger()->error("Adding the folder {} failed: {}", folder, e.what());
        // The error goes in front of the usual summary, so files added by earlier groups are still
        // reported.
        ui->post([self, summary = QStringLiteral("Error: %1. ").arg(QString::fromUtf8(e.what())) +
                                  QString::fromStdString(import_summary(totals))] { self->_import_done(summary); });
    }
}

}  // namespace brightwick::gui
