// Helpers for the desktop client's tests: screenshots for review, a free loopback port, waiting
// on the UI thread for a window to appear, finding a screen's widgets by object name, and a
// loopback server that hands out a model file the way the maker's server does (with or without a
// total, pausing half-way, or failing).
#pragma once

#include "brightwick/config/settings.h"
#include "testing/testing.h"

#include <QApplication>
#include <QMessageBox>
#include <QString>
#include <QWidget>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace quillon::testing {

// Saves `widget` as <build>/screenshots/gui/<name>.png and returns the path.
QString save_screenshot(QWidget* widget, const QString& name);

// A loopback port that was free a moment ago.
int free_port();

// Calls `step` on the UI thread every 20 ms, from the running event loop, until it returns true.
// The returned object stops the polling when destroyed.
std::unique_ptr<QObject> poll_ui(std::function<bool()> step);

// The first visible top-level widget of type T, or null.
template <typename T>
T* find_top_level() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* t = qobject_cast<T*>(w); t && t->isVisible()) return t;
    return nullptr;
}

// The object of type T named `name` under `root` (a window, a tab's page), or null: the tests reach
// a screen's widgets by their object names.
template <typename T>
T* named(const QObject* root, const QString& name) {
    return root->findChild<T*>(name);
}

// The chat view's grid of message bubbles in `window` (a new one whenever the view is emptied).
inline QWidget* chat_rows(const QObject* window) { return named<QWidget>(window, QStringLiteral("chatRows")); }

// The history sidebar's list rows in `window` (a new widget at each refresh).
inline QWidget* history_rows(const QObject* window) { return named<QWidget>(window, QStringLiteral("historyRows")); }

// A data directory (XDG_DATA_HOME) holding the tiny model when asked, and an empty resource root
// holding the icon when asked, for a main window under test. Restores both when destroyed.
class WindowEnvironment {
public:
    explicit WindowEnvironment(bool with_model = true, bool with_icon = false);
    ~WindowEnvironment();

    // Settings for a window on a free loopback port with a small context.
    static brightwick::config::Settings settings();

    std::filesystem::path data_dir() const { return data_.path() / "Quillon"; }
    std::filesystem::path history() const { return data_dir() / "history"; }

private:
    TempDir data_, install_;
    ScopedEnv xdg_;
};

// Runs `act` on the next modal dialog as soon as it shows (the dialogs run their own loop).
void answer_next_dialog(std::function<void(QWidget*)> act);

// Answers the next message box with `answer`, remembering its title and text.
void answer_question(QMessageBox::StandardButton answer, QString* title = nullptr, QString* text = nullptr);

// Answers the next text-input dialog with `text`, or cancels it when `text` is null.
void answer_input(const std::optional<QString>& text, QString* title = nullptr, QString* label = nullptr);

// The text colour a widget shows once its style sheet has been applied.
QColor color_of(QWidget* w);

// Serves GET /utilities/llms/llm.gguf on a loopback port.
class ModelServer {
public:
    enum class Mode { Sized, Chunked, Fail };

    explicit ModelServer(std::size_t body_size);
    ~ModelServer();

    // Sets QUILLON_MODEL_URL to this server for the lifetime of the returned guard.
    std::string url() const;

    void set_mode(Mode mode) { mode_ = mode; }
    // Bodies stop at each of these offsets (ascending) until the next release().
    void pause_at(std::vector<std::size_t> offsets);
    void release();
    int requests() const { return requests_.load(); }

private:
    bool wait_if_paused(std::size_t offset);

    std::string body_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<Mode> mode_{Mode::Sized};
    std::atomic<int> requests_{0};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::size_t> pauses_;
    std::size_t passed_ = 0;     // pauses already let through
    std::size_t releases_ = 0;
    bool stopping_ = false;
};

}  // namespace quillon::testing
