// Helpers for the desktop client's tests: screenshots for review, a free loopback port, waiting
// on the UI thread for a window to appear, and a loopback server that hands out a model file the
// way the maker's server does (with or without a total, pausing half-way, or failing).
#pragma once

#include <QApplication>
#include <QString>
#include <QWidget>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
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
