// Bringing documents in: attaching a file's text to the message being written, and the
// knowledge-base tab that adds documents, clears the knowledge base and shows its counts.
// Uploads go to the window's own service on short-lived workers; results come back to the UI
// thread through the dispatcher, as values, and are dropped once the window is gone.
#include "brightwick/core/log.h"
#include "brightwick/core/text.h"
#include "brightwick/gui/app.h"
#include "brightwick/gui/grid.h"
#include "brightwick/gui/http_client.h"
#include "brightwick/gui/text_var.h"
#include "brightwick/gui/theme.h"
#include "brightwick/gui/ui_dispatch.h"
#include "brightwick/rag/index.h"
#include "brightwick/utils/paths.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextEdit>

#include <thread>

namespace brightwick::gui {
namespace {

using namespace std::chrono_literals;

// The static local creates the logger on the first call; C++ runs that initialisation once even
// when several workers log at the same moment.
auto logger() {
    static auto l = log::get_logger("brightwick.gui.documents");
    return l;
}

// Time limits given to the HTTP calls of the workers: extraction, then ingestion, then the status
// request.
constexpr auto kExtractLimit = 30s;
constexpr auto kIngestLimit = 60s;
constexpr auto kStatusLimit = 5s;
// Longest piece of an extracted text that goes into the message box; the rest of a longer text is
// left out.
constexpr std::size_t kAttachedChars = 2000;

// The selectors match the object names set in _build_rag_tab, so renaming a widget there without
// changing this sheet silently drops its colours.
const QString kRagSheet = QStringLiteral(R"(
QLabel#ragTitle { color: #cdd6f4; }
QPushButton#ragIngest { background-color: #a6e3a1; color: #1e1e2e; }
QPushButton#ragIngest:hover { background-color: #80c880; }
QPushButton#ragClear { background-color: #f38ba8; color: #1e1e2e; }
QPushButton#ragClear:hover { background-color: #e07090; }
QLabel#ragStatus { color: #a6adc8; }
QPlainTextEdit#ragLog { border-radius: 8px; }
)");

// The last component of a path as the upload's file name.
std::string base_name(const std::string& path) { return paths::utf8_path(paths::path_from_utf8(path).filename()); }

// Reads the chosen file and uploads it; the parsed answer, whatever its HTTP status. Throws on a
// file that cannot be read, no answer, or an answer that is not JSON.
nlohmann::ordered_json upload(const std::string& path, const std::string& base_url, const std::string& endpoint,
                              std::chrono::milliseconds limit) {
    // The whole file is held in memory and then moved into the request, so no second copy is made
    // for the upload.
    std::string content = http::read_file_bytes(paths::path_from_utf8(path));
    const http::Response r = http::post_file(base_url, endpoint, base_name(path), std::move(content), limit);
    if (!r.answered()) throw std::runtime_error(r.error);
    // Parsing with exceptions off yields a discarded value for bad input, which lets the error
    // below name the HTTP status instead of a parse position.
    auto answer = nlohmann::ordered_json::parse(r.body, nullptr, false);
    if (answer.is_discarded())
        throw std::runtime_error("The service's answer is not JSON (HTTP " + std::to_string(r.status) + ")");
    return answer;
}

// An absent member and one that is not text both give an empty string, so callers need no separate
// check for either.
std::string text_member(const nlohmann::ordered_json& object, const char* name) {
    const auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An absent or non-numeric count reads as 0. A fractional number loses its fraction, so 12.7 would
// show as 12.
long long count_member(const nlohmann::json& stats, const char* name) {
    const auto it = stats.find(name);
    return it != stats.end() && it->is_number() ? it->get<long long>() : 0;
}

}  // namespace

// Creates the status variable, the two buttons, the status label and the log that the other
// knowledge-base methods write to, so it has to run before any of them. The grid has one column
// and four rows: title, buttons, status, log.
void BrightwickApp::_build_rag_tab(QWidget* tab) {
    tab->setStyleSheet(kRagSheet);
    _rag_status_var = new TextVar(QStringLiteral("No documents ingested yet."), this);

    auto* grid = new QGridLayout(tab);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    grid->setColumnStretch(0, 1);
    // Row 3 is the log; as the only stretching row it takes all the spare height when the window
    // grows.
    grid->setRowStretch(3, 1);

    auto* title = new QLabel(QStringLiteral("Ingest documents into the RAG knowledge base"), tab);
    title->setObjectName(QStringLiteral("ragTitle"));
    title->setFont(theme::font(theme::Family::Default, 13));
    place(grid, title, 0, 0, Sticky::None, Margins::y(16, 8));

    auto* buttons = new QWidget(tab);
    auto* row = new QHBoxLayout(buttons);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // Qt reads a single ampersand in a button text as a shortcut marker; the doubled one shows as
    // one ampersand.
    _rag_ingest_btn = new QPushButton(QStringLiteral("Upload && Ingest Document"), buttons);
    _rag_ingest_btn->setObjectName(QStringLiteral("ragIngest"));
    _rag_ingest_btn->setFixedWidth(200);
    _rag_clear_btn = new QPushButton(QStringLiteral("Clear Index"), buttons);
    _rag_clear_btn->setObjectName(QStringLiteral("ragClear"));
    _rag_clear_btn->setFixedWidth(120);
    row->addWidget(_rag_ingest_btn);
    row->addSpacing(8);
    row->addWidget(_rag_clear_btn);
    connect(_rag_ingest_btn, &QPushButton::clicked, this, [this] { _on_rag_ingest(); });
    connect(_rag_clear_btn, &QPushButton::clicked, this, [this] { _on_rag_clear(); });
    place(grid, buttons, 1, 0, Sticky::None, Margins::y(0, 8));

    _rag_status_label = new QLabel(tab);
    _rag_status_label->setObjectName(QStringLiteral("ragStatus"));
    _rag_status_label->setFont(theme::font(theme::Family::Default, 11));
    // From here on the label follows the variable, so later code sets _rag_status_var and leaves
    // the label alone.
    _rag_status_var->bind(_rag_status_label);
    place(grid, _rag_status_label, 2, 0, Sticky::None, Margins::y(4, 4));

    _rag_log = new QPlainTextEdit(tab);
    _rag_log->setObjectName(QStringLiteral("ragLog"));
    _rag_log->setFont(theme::font(theme::Family::Consolas, 10));
    _rag_log->setReadOnly(true);
    place(grid, _rag_log, 3, 0, Sticky::NSEW, Margins{16, 0, 16, 12});
}

// Runs on the UI thread and returns as soon as the worker is started; a cancelled file dialog
// gives an empty path and changes nothing.
void BrightwickApp::_on_attach() {
    const QString path = _choose_file(QStringLiteral("Select file"),
                                      QStringLiteral("Supported (*.pdf *.png *.jpg *.jpeg *.bmp *.tiff);;All (*.*)"));
    if (path.isEmpty()) return;
    _status_var->set(QStringLiteral("Extracting: %1 \u2026").arg(path));
    // The worker gets its own copies of the path and address and a share of the dispatcher, so it
    // reads no window member while it runs. The path travels as UTF-8, which is what upload()
    // decodes.
    std::thread(&BrightwickApp::_extract_threaded, path.toStdString(), _base_url, _ui, this).detach();
}

// Worker body. `self` is only carried along here and is used solely inside the posted closures,
// which run on the UI thread. Every failure, from reading the file to a wrongly shaped answer,
// ends in the one handler below.
void BrightwickApp::_extract_threaded(std::string path, std::string base_url, std::shared_ptr<UiDispatcher> ui,
                                      BrightwickApp* self) {
    try {
        const auto answer = upload(path, base_url, "/api/attachments/extract", kExtractLimit);
        // Without this check an answer such as a list would pass as an empty text with an empty
        // message, and the user would see no error.
        if (!answer.is_object()) throw std::runtime_error("The service's answer is not a JSON object");
        // Both strings are extracted on the worker and owned by the closure, since `answer` is
        // gone by the time the UI thread runs it.
        ui->post([self, text = text_member(answer, "text"), message = text_member(answer, "message")] {
            self->_on_extract_done(text, message);
        });
    } catch (const std::exception& e) {
        logger()->error("Extraction of {} failed: {}", path, e.what());
        // The text is copied into a QString now because the exception ends with this handler,
        // before the box is shown.
        ui->post([self, message = QString::fromUtf8(e.what())] {
            QMessageBox::critical(self, QStringLiteral("Extraction Error"), message);
        });
    }
}

// Shows the service's message even when no text came back, so the user learns why nothing was
// attached.
void BrightwickApp::_on_extract_done(const std::string& text, const std::string& message) {
    _status_var->set(QStringLiteral("Extraction: ") + QString::fromStdString(message));
    if (text.empty()) return;
    // A separate cursor on the document appends at the end without replacing what the user has
    // typed or selected.
    QTextCursor cursor(_user_input->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(QStringLiteral("\n[File content:]\n") + QString::fromStdString(text::truncate(text, kAttachedChars)));
}

// The log line is written before the worker starts, so it stands above the result of the same
// upload.
void BrightwickApp::_on_rag_ingest() {
    const QString path = _choose_file(QStringLiteral("Select document"),
                                      QStringLiteral("Supported (*.pdf *.txt *.md *.png *.jpg *.jpeg);;All (*.*)"));
    if (path.isEmpty()) return;
    _rag_log_append(QStringLiteral("Ingesting: %1\n").arg(path));
    std::thread(&BrightwickApp::_rag_ingest_threaded, path.toStdString(), _base_url, _ui, this).detach();
}

// Same thread rules as _extract_threaded, but any JSON answer is accepted, because the log prints
// it whole and no member is read from it.
void BrightwickApp::_rag_ingest_threaded(std::string path, std::string base_url, std::shared_ptr<UiDispatcher> ui,
                                         BrightwickApp* self) {
    try {
        const auto answer = upload(path, base_url, "/api/rag/ingest", kIngestLimit);
        // The line is fully formatted on the worker, so the UI thread only has to append it.
        ui->post([self, line = QStringLiteral("Done: %1\n").arg(QString::fromStdString(python_repr(answer)))] {
            self->_rag_log_append(line);
        });
        // Posted instead of called directly, because _rag_refresh_stats reads _ui and _base_url,
        // which belong to the UI thread.
        ui->post([self] { self->_rag_refresh_stats(); });
    } catch (const std::exception& e) {
        logger()->error("Ingestion of {} failed: {}", path, e.what());
        ui->post([self, line = QStringLiteral("Error: %1\n").arg(QString::fromUtf8(e.what()))] {
            self->_rag_log_append(line);
        });
    }
}

// Works on the index directory directly, without an HTTP request, and on the UI thread, so the
// window waits until clear() returns.
void BrightwickApp::_on_rag_clear() {
    const auto answer = QMessageBox::question(this, QStringLiteral("Confirm"),
                                              QStringLiteral("Clear all knowledge base documents?"),
                                              QMessageBox::Yes | QMessageBox::No);
    // Closing the box or pressing Escape counts as No.
    if (answer != QMessageBox::Yes) return;
    try {
        // A second index beside the service's own; the database's locking orders the two.
        rag::RAGIndex index(paths::get_rag_dir());
        index.clear();
    } catch (const std::exception& e) {
        logger()->error("Clearing the knowledge base failed: {}", e.what());
        QMessageBox::critical(this, QStringLiteral("Error"), QString::fromUtf8(e.what()));
        // Leaving here keeps the status line and the log from reporting a cleared index after a
        // failure.
        return;
    }
    _rag_status_var->set(QStringLiteral("Index cleared."));
    _rag_log_append(QStringLiteral("Index cleared.\n"));
}

// Call on the UI thread: the captures copy the members before the worker starts. The new line is
// set later through the dispatcher, so the counts are not yet updated when this returns.
void BrightwickApp::_rag_refresh_stats() {
    // On a worker so the window never waits; a failure leaves the status line as it is.
    std::thread([ui = _ui, base_url = _base_url, self = this] {
        const http::Response r = http::get(base_url, "/api/status", kStatusLimit);
        if (!r.answered()) return;
        const auto answer = nlohmann::json::parse(r.body, nullptr, false);
        // Also catches text that is not JSON, since a discarded value is not an object.
        if (!answer.is_object()) return;
        const auto found = answer.find("rag_stats");
        // A missing or oddly shaped rag_stats becomes an empty object, and the line then reads
        // "Documents: 0 | Chunks: 0".
        const nlohmann::json stats = found != answer.end() && found->is_object() ? *found : nlohmann::json::object();
        const QString line = QStringLiteral("Documents: %1 | Chunks: %2")
                                 .arg(count_member(stats, "total_docs"))
                                 .arg(count_member(stats, "total_chunks"));
        ui->post([self, line] { self->_rag_status_var->set(line); });
    }).detach();
}

// Adds the text exactly as given, so callers supply the line break. UI thread only, as it touches
// the widget.
void BrightwickApp::_rag_log_append(const QString& text) {
    _rag_log->setReadOnly(false);
    QTextCursor cursor(_rag_log->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text);
    // Comes after the insertion, because the scroll bar's maximum grows with the new text.
    _rag_log->verticalScrollBar()->setValue(_rag_log->verticalScrollBar()->maximum());
    _rag_log->setReadOnly(true);
}

}  // namespace brightwick::gui
