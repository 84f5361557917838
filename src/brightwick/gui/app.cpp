/*
 * Builds the main window, runs the HTTP service beside it and shuts both down in order. The
 * constructor checks the model, creates the text variables, lays out the widgets, then starts the
 * service thread and opens a chat. From then on a timer, a short-lived worker and a UI-thread
 * callback take turns asking the service for its health until it answers with status 200. The
 * window and the service thread share one ServerHandle, whose mutex decides whether closing or
 * publishing the service came first. Closing stops the service and defers deletion, and the
 * destructor repeats the stop for windows that were never closed.
 */
#include "brightwick/gui/app.h"

#include "brightwick/core/errors.h"
#include "brightwick/core/log.h"
#include "brightwick/core/text.h"
#include "brightwick/gui/grid.h"
#include "brightwick/gui/http_client.h"
#include "brightwick/gui/theme.h"
#include "brightwick/gui/ui_dispatch.h"
#include "brightwick/server/service.h"
#include "brightwick/utils/paths.h"

#include <QCloseEvent>
#include <QFileDialog>
#include <QKeyEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QMessageBox>
#include <QTabWidget>
#include <QTextEdit>
#include <QTimer>

#include <charconv>
#include <chrono>
#include <filesystem>

namespace brightwick::gui {
namespace {

using namespace std::chrono_literals;

// The static local does the lookup on the first call and keeps the result; its initialisation is
// thread-safe by the language rules.
auto logger() {
    static auto l = log::get_logger("brightwick.gui.app");
    return l;
}

// Shown from construction until the first health answer, which replaces it with one of the two
// texts below.
const QString kStatusStarting = QStringLiteral("\u25CF Starting\u2026");
const QString kStatusServerStarting = QStringLiteral("\u25CF Server: Starting\u2026");
const QString kStatusServerRunning = QStringLiteral("\u25CF Server: Running");

constexpr int kModelErrorDelayMs = 200;
constexpr int kFirstPollDelayMs = 2000;
constexpr int kNextPollDelayMs = 1500;
constexpr auto kHealthLimit = 2000ms;

// Goes through UTF-8 so that non-ASCII paths survive whatever the platform's native path encoding
// is. The cast is needed because u8string() yields char8_t.
QString to_qt(const std::filesystem::path& path) {
    const std::u8string s = path.u8string();
    return QString::fromUtf8(reinterpret_cast<const char*>(s.data()), static_cast<qsizetype>(s.size()));
}

std::filesystem::path icon_path() { return paths::get_resource_root() / "assets" / "icon.ico"; }

// The largest image of the icon file scaled to size×size, or a null image when the file cannot be
// read or decoded.
QImage icon_image(const QString& file, int size) {
    QImageReader reader(file);
    QImage best;
    // imageCount() may be 0 for a format that does not report a count, so at least one read is
    // attempted.
    const int count = std::max(1, reader.imageCount());
    for (int i = 0; i < count; ++i) {
        // The reader already stands at the first image, so no jump is made for it; this keeps
        // formats that cannot jump working.
        if (i > 0 && !reader.jumpToImage(i)) break;
        QImage image = reader.read();
        // Compares pixel areas: with images of 16, 32 and 48 pixels a side, 256, 1024 and 2304,
        // the last wins. A null image has area 0, so the first readable one is taken, and on a tie
        // the earlier one stays.
        if (!image.isNull() && image.width() * image.height() > best.width() * best.height()) best = std::move(image);
    }
    if (best.isNull()) return {};
    // Ignoring the aspect ratio gives exactly size×size, so an image that is not square is
    // stretched.
    return best.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

}  // namespace

const QString BrightwickApp::kChatTab = QStringLiteral("\U0001F4AC  Chat");
const QString BrightwickApp::kSettingsTab = QStringLiteral("\u2699  Settings");
const QString BrightwickApp::kRagTab = QStringLiteral("\U0001F5C3  Knowledge Base");

std::string shortest_decimal(double value) {
    char buffer[64];
    // to_chars does not depend on the locale, so the separator is always a point. The shortest
    // form of a double needs at most 24 characters, so the buffer cannot run out and the error
    // code is not checked.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// The settings are taken by value, so the window works on its own copy.
BrightwickApp::BrightwickApp() : BrightwickApp(config::get_settings()) {}

BrightwickApp::BrightwickApp(config::Settings settings_in)
    : QWidget(nullptr), settings(std::move(settings_in)), _ui(UiDispatcher::create(this)) {
    setWindowTitle(QStringLiteral("Vesper"));
    resize(1100, 720);
    setMinimumSize(800, 520);

    _stream_tb = nullptr;
    _server_thread.reset();
    _base_url = "http://" + settings.host + ":" + std::to_string(settings.port);
    // Shared ownership lets a worker that still holds the queue push to it after the window is
    // destroyed.
    _token_queue = std::make_shared<ThreadSafeQueue<TokenItem>>();
    _streaming = false;
    _history.clear();
    _stream_buffer.clear();
    _current_session = nullptr;
    _http_server = std::make_shared<ServerHandle>();
    _choose_file = [this](const QString& title, const QString& filter) {
        return QFileDialog::getOpenFileName(this, title, QString(), filter);
    };

    // Must come before _build_ui(), which reads _model_ok to decide whether to schedule the error
    // box.
    _model_ok = _check_model();

    // The text variables have to exist before _build_ui(), which binds the status label to one of
    // them. The window is their parent and deletes them.
    _system_var = new TextVar(QStringLiteral("You are an intelligent AI assistant."), this);
    _temp_var = new TextVar(QString::fromStdString(shortest_decimal(settings.temperature)), this);
    _max_tok_var = new TextVar(QString::number(settings.max_tokens), this);
    _server_status_var = new TextVar(kStatusStarting, this);

    _build_ui();
    _start_server();
    _new_chat();
    // The close handler is closeEvent(), in place from construction on.
}

BrightwickApp::~BrightwickApp() {
    // From here on nothing a worker posts reaches this window.
    _ui->detach();
    // A streamed reply still arriving is of no use any more: its request stops, releasing the model.
    if (_reply_cancel) _reply_cancel->store(true);
    // A window destroyed without a close request (a failed start, a test) lets go of its service too.
    _stop_server();
}

// Turns a missing model into false so the window still opens; an exception of another kind passes
// on through the constructor.
bool BrightwickApp::_check_model() {
    try {
        paths::ensure_model_in_data_dir();
        return true;
    } catch (const FileNotFoundError& e) {
        logger()->error("Model missing: {}", e.what());
        return false;
    }
}

void BrightwickApp::_build_ui() {
    const std::filesystem::path icon_file = icon_path();
    std::error_code ec;
    // The error_code overload does not throw: a path that cannot be examined counts as no icon,
    // and the window is built without one.
    const bool have_icon = std::filesystem::exists(icon_file, ec);
    if (have_icon) {
        QIcon icon(to_qt(icon_file));
        if (!icon.isNull()) setWindowIcon(icon);
    }

    auto* root = new QGridLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    root->setRowStretch(1, 1);
    root->setColumnStretch(0, 1);

    // Title bar: brand at the left, status indicator at the right, the empty column 1 between.
    auto* title = new QFrame(this);
    title->setObjectName(QStringLiteral("titleBar"));
    title->setFixedHeight(48);
    title->setStyleSheet(QStringLiteral("QFrame#titleBar { background-color: #0f0f1a; border-radius: 0px; }"));
    _title_bar = title;
    place(root, title, 0, 0, Sticky::EW);
    auto* bar = new QGridLayout(title);
    bar->setContentsMargins(0, 0, 0, 0);
    bar->setSpacing(0);
    bar->setColumnStretch(1, 1);

    auto* brand = new QWidget(title);
    auto* brand_row = new QHBoxLayout(brand);
    brand_row->setContentsMargins(0, 0, 0, 0);
    brand_row->setSpacing(8);
    const QImage image = have_icon ? icon_image(to_qt(icon_file), 28) : QImage();
    if (!image.isNull()) {
        _brand_image = new QLabel(brand);
        _brand_image->setFixedSize(28, 28);
        _brand_image->setPixmap(QPixmap::fromImage(image));
        brand_row->addWidget(_brand_image);
    }
    _brand_label = new QLabel(QString::fromLatin1(kBrandAddress), brand);
    _brand_label->setFont(theme::font(theme::Family::SegoeUI, 16, true));
    theme::set_text_color(_brand_label, QStringLiteral("#89b4fa"));
    brand_row->addWidget(_brand_label);
    place(bar, brand, 0, 0, Sticky::W, Margins::xy(16, 10));

    _status_indicator = new QLabel(title);
    _status_indicator->setFont(theme::font(theme::Family::Default, 11));
    theme::set_text_color(_status_indicator, QStringLiteral("#f38ba8"));
    // Later status changes go through the variable; _on_health_answer() does not touch the label
    // itself.
    _server_status_var->bind(_status_indicator);
    place(bar, _status_indicator, 0, 2, Sticky::E, Margins::xy(16, 10));

    // Tab view: tab buttons anchored at the top right, rounded pane.
    _tabs = new QTabWidget(this);
    _tabs->setStyleSheet(QStringLiteral("QTabWidget::tab-bar { alignment: right; }"
                                        "QTabWidget::pane { border-radius: 8px; }"));
    _tabs->setDocumentMode(false);
    place(root, _tabs, 1, 0, Sticky::NSEW, Margins::xy(10, 4, 10));

    // Created without a parent because addTab() hands the page to the tab view, which then owns
    // it.
    auto* chat = new QWidget;
    _tabs->addTab(chat, kChatTab);
    auto* settings_tab = new QWidget;
    _tabs->addTab(settings_tab, kSettingsTab);
    QWidget* rag = nullptr;
    if (settings.rag_enabled) {
        rag = new QWidget;
        _tabs->addTab(rag, kRagTab);
    }
    _tabs->setCurrentIndex(0);

    _build_chat_tab(chat);
    _build_settings_tab(settings_tab);
    if (rag) _build_rag_tab(rag);

    // Runs from the event loop, after the constructor has returned. With the window as context
    // object, the call is dropped if the window is destroyed first.
    if (!_model_ok) QTimer::singleShot(kModelErrorDelayMs, this, &BrightwickApp::_show_model_error);
}

void BrightwickApp::_show_model_error() {
    // Window-modal and non-blocking: health polls and the close handler go on while it shows.
    auto* box = new QMessageBox(QMessageBox::Critical, QStringLiteral("Model File Missing"),
                                QStringLiteral("The model file was not found.\n\nPlace llm.gguf in assets/models/ and restart."),
                                QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void BrightwickApp::_start_server() {
    // std::thread copies the settings and the handle pointer, so the service thread does not refer
    // to the window's members.
    std::thread thread(&BrightwickApp::_run_server, settings, _http_server);
    // Read before detach(), after which get_id() would return the empty id.
    _server_thread = thread.get_id();
    // A background thread: the process does not wait for it, and nothing joins it.
    thread.detach();
    QTimer::singleShot(kFirstPollDelayMs, this, &BrightwickApp::_poll_server_health);
}

void BrightwickApp::_run_server(config::Settings settings, std::shared_ptr<ServerHandle> handle) {
    // Built before the mutex is taken, so a window closing meanwhile does not wait for the
    // construction.
    auto service = std::make_shared<server::Service>(std::move(settings));
    {
        std::lock_guard lock(handle->mutex);
        // The window closed before the service existed: nobody could ever stop it, so it never starts.
        if (handle->window_closed) return;
        // Published under the same lock as the check above. Either _stop_server() finds the
        // service and stops it, or this thread finds window_closed set and returns.
        handle->service = service;
    }
    // Runs without the mutex; holding it here would block _stop_server() for as long as the
    // service runs.
    service->run();
}

void BrightwickApp::_poll_server_health() {
    // The request runs on a short-lived worker so a slow answer never freezes the window; the
    // answer comes back to the UI thread, or is dropped when the window has gone meanwhile.
    std::thread([ui = _ui, base_url = _base_url, self = this] {
        // Any status but 200, including a request that got no answer in time, counts as not
        // running.
        const bool running = http::get(base_url, "/api/health", kHealthLimit).status == 200;
        // The worker itself does not dereference self; only the posted function does, on the UI
        // thread, while the window still exists.
        ui->post([self, running] { self->_on_health_answer(running); });
    }).detach();
}

// The first positive answer ends the polling, so the status then stays as it is.
void BrightwickApp::_on_health_answer(bool running) {
    if (running) {
        _server_status_var->set(kStatusServerRunning);
        return;
    }
    _server_status_var->set(kStatusServerStarting);
    // The next poll is scheduled only once an answer is in, so requests do not overlap. If one
    // uses its full 2000 ms limit, the next starts about 3500 ms after it did.
    QTimer::singleShot(kNextPollDelayMs, this, &BrightwickApp::_poll_server_health);
}

// Runs twice for a window that is closed and then destroyed, so stop() must accept a repeated
// call.
void BrightwickApp::_stop_server() {
    std::shared_ptr<server::Service> service;
    {
        std::lock_guard lock(_http_server->mutex);
        _http_server->window_closed = true;
        service = _http_server->service;
    }
    // Called on a local copy with the mutex released, so the lock is not held while the service
    // shuts down.
    if (service) service->stop();
}

void BrightwickApp::_on_close() {
    _stop_server();
    // Deletion waits for the event loop because closeEvent() is still running on this object and
    // uses the event afterwards.
    deleteLater();
}

bool BrightwickApp::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _user_input && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Key_Return is the main key and Key_Enter the one on the keypad. Returning true keeps the
        // event from the input box, so no line break is inserted.
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) return _on_enter_key(key);
    }
    // Uses the release because at the press the box does not yet contain the typed character. The
    // event is still passed on below.
    if (watched == _system_textbox && event->type() == QEvent::KeyRelease) {
        _system_var->set(QString::fromStdString(text::trim(_system_textbox->toPlainText().toStdString())));
    }
    return QWidget::eventFilter(watched, event);
}

void BrightwickApp::closeEvent(QCloseEvent* event) {
    _on_close();
    event->accept();
}

}  // namespace brightwick::gui
