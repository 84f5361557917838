/*
 * Assembles the client's main window: a ServiceControl, the chat, history and settings screens,
 * and a knowledge-base tab when the settings enable it. The service object comes first because its
 * settings and base URL feed the screens; signals are then connected and widgets built, and only
 * after that is the service started and a first chat opened. The screens and the service share one
 * UiDispatcher, which the destructor detaches before anything else. Closing the window stops the
 * service and schedules the window's deletion, and run_client() ends the event loop on that
 * deletion.
 */
#include "brightwick/gui/main_window/main_window.h"

#include "brightwick/core/errors.h"
#include "brightwick/core/log.h"
#include "brightwick/gui/chat/chat_screen.h"
#include "brightwick/gui/common/brand.h"
#include "brightwick/gui/common/file_dialogs.h"
#include "brightwick/gui/common/grid.h"
#include "brightwick/gui/common/theme.h"
#include "brightwick/gui/common/ui_dispatch.h"
#include "brightwick/gui/history/conversations.h"
#include "brightwick/gui/history/history_sidebar.h"
#include "brightwick/gui/knowledge_base/knowledge_base.h"
#include "brightwick/gui/knowledge_base/knowledge_base_tab.h"
#include "brightwick/gui/main_window/service_control.h"
#include "brightwick/gui/settings/settings_tab.h"
#include "brightwick/gui/settings/settings_values.h"
#include "brightwick/models/models.h"
#include "brightwick/utils/paths.h"

#include <QCloseEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QMessageBox>
#include <QShortcut>
#include <QTabWidget>
#include <QTextEdit>

#include <filesystem>

namespace brightwick::gui {
namespace {

auto logger() {
    static auto l = log::get_logger("brightwick.gui.app");
    return l;
}

// _build_ui() asks for the missing-model box while the window is still being constructed and not
// yet shown, so the box waits this long instead of opening at once.
constexpr std::chrono::milliseconds kModelErrorDelay{200};

// Goes through UTF-8, which u8string() gives on every platform; string() would use the local code
// page on Windows and could lose characters of a path.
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
    // imageCount() can be 0 for a format that does not report a count, so at least one read is
    // tried.
    const int count = std::max(1, reader.imageCount());
    for (int i = 0; i < count; ++i) {
        // The first image needs no jump. The search ends at the first one that cannot be reached
        // and keeps the best so far.
        if (i > 0 && !reader.jumpToImage(i)) break;
        QImage image = reader.read();
        // Compares by area: images of 16×16, 48×48 and 32×32 give 256, 2304 and 1024, so the
        // second is kept. A null `best` counts as 0, and of equal sizes the first wins.
        if (!image.isNull() && image.width() * image.height() > best.width() * best.height()) best = std::move(image);
    }
    if (best.isNull()) return {};
    // The result is exactly size×size, so an icon that is not square is stretched.
    return best.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

}  // namespace

const QString BrightwickApp::kChatTab = QStringLiteral("\U0001F4AC  Chat");
const QString BrightwickApp::kSettingsTab = QStringLiteral("\u2699  Settings");
const QString BrightwickApp::kRagTab = QStringLiteral("\U0001F5C3  Knowledge Base");

BrightwickApp::BrightwickApp() : BrightwickApp(config::get_settings()) {}

BrightwickApp::BrightwickApp(config::Settings settings_in, std::shared_ptr<const llm::engine::Hooks> model_hooks)
    : QWidget(nullptr),
      _ui(UiDispatcher::create(this)),
      _conversations(std::make_unique<Conversations>(paths::get_history_dir_path())) {
    setWindowTitle(QString::fromUtf8(kAssistantName));
    resize(1100, 720);
    setMinimumSize(800, 520);

    _service = new ServiceControl(std::move(settings_in), _ui, this, std::move(model_hooks));
    // Both are references into the service object, so they are good only while it lives.
    // _check_model() reads the settings through _service as well and cannot run earlier.
    const config::Settings& s = _service->settings();
    const std::string& base_url = _service->base_url();
    _model_ok = _check_model();

    _settings_values = new SettingsValues(s, this);
    _chat = new ChatScreen(*_conversations, *_settings_values, base_url, s.rag_enabled, _ui, this);
    _history = new HistorySidebar(*_conversations, this);
    _settings_tab = new SettingsTab(*_settings_values, base_url, _ui, this);
    // With this setting off neither object is made, and the later checks of _knowledge_base_tab
    // leave out its file chooser and its page. The knowledge base is created first because the tab
    // keeps a reference to it.
    if (s.rag_enabled) {
        _knowledge_base = new KnowledgeBase(base_url, paths::get_rag_dir(), _ui, this);
        _knowledge_base_tab = new KnowledgeBaseTab(*_knowledge_base, this);
    }
    auto choose_file = [this](const QString& title, const QString& filter) {
        return choose_open_file(this, title, filter);
    };
    _chat->set_file_chooser(choose_file);
    if (_knowledge_base_tab) _knowledge_base_tab->set_file_chooser(choose_file);

    // Wired before new_chat(), so that a change it reports already reaches the sidebar.
    _connect_screens();
    _build_ui();
    _bind_shortcuts();
    // Started after _build_ui() has connected the status label, so no status change from the start
    // is missed.
    _service->start();
    _chat->new_chat();
    // The close handler is closeEvent(), in place from construction on.
}

// The child screens are deleted only after this body, so _chat and _service can still be used
// here. After an ordinary close stop() has already run in _on_close(), so it must bear a second
// call.
BrightwickApp::~BrightwickApp() {
    // From here on nothing a worker posts reaches this window.
    _ui->detach();
    // A streamed reply still arriving is of no use any more: its request stops, releasing the model.
    _chat->cancel_reply_request();
    // A window destroyed without a close request (a failed start, a test) lets go of its service too.
    _service->stop();
}

const config::Settings& BrightwickApp::settings() const { return _service->settings(); }

// The path found is discarded; only whether there is one counts. Other exceptions are not caught
// and leave the constructor, where run_client() reports them as fatal.
bool BrightwickApp::_check_model() {
    try {
        models::resolve_model_path(settings().model_file, paths::get_app_data_dir());
        return true;
    } catch (const FileNotFoundError& e) {
        logger()->error("Model missing: {}", e.what());
        return false;
    }
}

void BrightwickApp::_build_ui() {
    const std::filesystem::path icon_file = icon_path();
    std::error_code ec;
    // The error_code form does not throw: a path that cannot be examined counts as no icon, and
    // the window is built without one.
    const bool have_icon = std::filesystem::exists(icon_file, ec);
    if (have_icon) {
        QIcon icon(to_qt(icon_file));
        if (!icon.isNull()) setWindowIcon(icon);
    }

    auto* root = bare_grid(this);
    root->setRowStretch(1, 1);
    root->setColumnStretch(0, 1);

    // Title bar: brand at the left, status indicator at the right, the empty column 1 between.
    auto* title = new QFrame(this);
    title->setObjectName(QStringLiteral("titleBar"));
    title->setFixedHeight(48);
    title->setStyleSheet(theme::sheet(QStringLiteral("QFrame#titleBar { background-color: @bar; border-radius: 0px; }")));
    _title_bar = title;
    place(root, title, 0, 0, Sticky::EW);
    auto* bar = bare_grid(title);
    bar->setColumnStretch(1, 1);

    auto* brand = new QWidget(title);
    auto* brand_row = new QHBoxLayout(brand);
    brand_row->setContentsMargins(0, 0, 0, 0);
    brand_row->setSpacing(8);
    // With no readable image the brand label stands alone.
    const QImage image = have_icon ? icon_image(to_qt(icon_file), 28) : QImage();
    if (!image.isNull()) {
        _brand_image = new QLabel(brand);
        _brand_image->setObjectName(QStringLiteral("brandImage"));
        _brand_image->setFixedSize(28, 28);
        _brand_image->setPixmap(QPixmap::fromImage(image));
        brand_row->addWidget(_brand_image);
    }
    _brand_label = new QLabel(QString::fromLatin1(kBrandAddress), brand);
    _brand_label->setObjectName(QStringLiteral("brandLabel"));
    _brand_label->setFont(theme::font(theme::Family::SegoeUI, 16, true));
    theme::set_text_color(_brand_label, theme::kBrand);
    brand_row->addWidget(_brand_label);
    place(bar, brand, 0, 0, Sticky::W, Margins::xy(16, 10));

    // The signal changes only the text; the colour stays as set here.
    _status_indicator = new QLabel(_service->status_text(), title);
    _status_indicator->setObjectName(QStringLiteral("serverStatus"));
    _status_indicator->setFont(theme::font(theme::Family::Default, 11));
    theme::set_text_color(_status_indicator, theme::kAlert);
    connect(_service, &ServiceControl::status_changed, _status_indicator, &QLabel::setText);
    place(bar, _status_indicator, 0, 2, Sticky::E, Margins::xy(16, 10));

    // Tab view: tab buttons anchored at the top right, rounded pane.
    _tabs = new QTabWidget(this);
    _tabs->setObjectName(QStringLiteral("tabs"));
    _tabs->setStyleSheet(QStringLiteral("QTabWidget::tab-bar { alignment: right; }"
                                        "QTabWidget::pane { border-radius: 8px; }"));
    _tabs->setDocumentMode(false);
    place(root, _tabs, 1, 0, Sticky::NSEW, Margins::xy(10, 4, 10));

    // Made without a parent, as addTab() takes ownership. This page must stay first: the shortcuts
    // and the setCurrentIndex(0) below reach the chat by index 0.
    auto* chat = new QWidget;
    _tabs->addTab(chat, kChatTab);
    // The chat tab: the history sidebar at the left, the chat screen taking the rest.
    auto* chat_grid = bare_grid(chat);
    chat_grid->setRowStretch(0, 1);
    chat_grid->setColumnStretch(1, 1);
    chat_grid->setColumnMinimumWidth(0, 230);
    place(chat_grid, _history->build(chat), 0, 0, Sticky::NSEW, Margins{0, 0, 6, 0});
    chat_grid->addWidget(_chat->build(chat), 0, 1);
    auto* settings_tab = new QWidget;
    _tabs->addTab(settings_tab, kSettingsTab);
    QWidget* rag = nullptr;
    if (_knowledge_base_tab) {
        rag = new QWidget;
        _tabs->addTab(rag, kRagTab);
    }
    _tabs->setCurrentIndex(0);

    _settings_tab->build(settings_tab);
    // `rag` is set exactly when _knowledge_base_tab is, so one test covers both.
    if (rag) _knowledge_base_tab->build(rag);

    if (!_model_ok) _ui->post_after(kModelErrorDelay, [this] { _show_model_error(); });
}

void BrightwickApp::_connect_screens() {
    // The chat screen's changes to the stored conversations show in the history sidebar.
    connect(_chat, &ChatScreen::conversations_changed, _history, &HistorySidebar::refresh);
    // What the sidebar asks of the conversation on screen.
    connect(_history, &HistorySidebar::new_chat_requested, _chat, &ChatScreen::new_chat);
    connect(_history, &HistorySidebar::open_session_requested, _chat, &ChatScreen::open_session);
    connect(_history, &HistorySidebar::status_changed, _chat, &ChatScreen::show_status);
    connect(_history, &HistorySidebar::discard_reply_requested, _chat, &ChatScreen::discard_reply);
}

// Must be called before the service reports running, as a signal already sent is not repeated;
// run_client() does so straight after construction, before its event loop. The connection ends
// after one signal, so a later one does not preload again.
void BrightwickApp::preload_model_when_ready() {
    connect(_service, &ServiceControl::running, _chat, &ChatScreen::preload_model, Qt::SingleShotConnection);
}

void BrightwickApp::_bind_shortcuts() {
    // Window-wide, whichever widget has the focus; each brings the chat tab forward first.
    auto bind = [this](const QKeySequence& keys, auto action) {
        auto* shortcut = new QShortcut(keys, this);
        // `action` is copied into the slot because bind()'s own parameter is gone when the key is
        // pressed. The tab is switched first, so that the search field is on a visible page when
        // it is given the focus.
        connect(shortcut, &QShortcut::activated, this, [this, action] {
            _tabs->setCurrentIndex(0);
            action();
        });
    };
    bind(QKeySequence(Qt::CTRL | Qt::Key_N), [this] { _chat->new_chat(); });
    bind(QKeySequence(Qt::CTRL | Qt::Key_F), [this] { _history->focus_search(); });
    bind(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C), [this] { _chat->copy_last_reply(); });
}

void BrightwickApp::_show_model_error() {
    // Window-modal and non-blocking: health polls and the close handler go on while it shows.
    auto* box = new QMessageBox(QMessageBox::Critical, QStringLiteral("Model File Missing"),
                                QStringLiteral("The model file was not found.\n\nPlace llm.gguf in assets/models/ and restart."),
                                QMessageBox::Ok, this);
    // open() returns at once, so nothing here waits to delete the box; it deletes itself when
    // closed.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void BrightwickApp::_on_close() {
    _service->stop();
    // Deferred because this runs inside closeEvent(): deleting the window now would destroy it
    // while Qt is still delivering its event. The deletion then emits destroyed, on which
    // run_client() quits the loop.
    deleteLater();
}

// Accepts without asking the user, whether the close comes from the title bar or from the
// termination handler in run_desktop().
void BrightwickApp::closeEvent(QCloseEvent* event) {
    _on_close();
    event->accept();
}

}  // namespace brightwick::gui
