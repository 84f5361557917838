/*
 * Supplies GUI tests with the surroundings of a window: temporary directories, a free port,
 * answers to modal dialogs and a local HTTP server with a model body. Dialog answers and polling
 * run from Qt timers, so they act only while an event loop is running, including the loop a modal
 * dialog starts itself. The server works on its own threads. There the content providers stop at
 * chosen offsets, and the test's thread lets them go on through counters guarded by one mutex and
 * condition variable.
 */
#include "gui_test_support.h"

#include <httplib.h>

#include "brightwick/utils/paths.h"

#include <QAbstractButton>
#include <QDir>
#include <QInputDialog>
#include <QTest>
#include <QTimer>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace quillon::testing {

QString save_screenshot(QWidget* widget, const QString& name) {
    const QString dir = QStringLiteral(QUILLON_TEST_BINARY_DIR "/screenshots/gui");
    QDir().mkpath(dir);
    const QString path = dir + "/" + name + ".png";
    if (!widget->grab().save(path)) throw std::runtime_error("cannot save " + path.toStdString());
    return path;
}

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose. getsockname() then reads the choice back, so it has to come
    // after bind().
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("no free loopback port");
    ::close(fd);
    return ntohs(addr.sin_port);
}

std::unique_ptr<QObject> poll_ui(std::function<bool()> step) {
    auto timer = std::make_unique<QTimer>();
    timer->setInterval(20);
    // The slot holds a raw pointer to its own timer, which stays valid because destroying the
    // timer also drops the connection.
    QObject::connect(timer.get(), &QTimer::timeout, timer.get(), [t = timer.get(), step = std::move(step)] {
        if (step()) t->stop();
    });
    timer->start();
    return timer;
}

// data_ is declared before xdg_, so the directory exists when the variable is set to it, and the
// variable is restored before data_ is destroyed.
WindowEnvironment::WindowEnvironment(bool with_model, bool with_icon)
    : xdg_("XDG_DATA_HOME", data_.path().string()) {
    brightwick::paths::set_resource_root_override(install_.path());
    if (with_model) {
        std::filesystem::create_directories(data_dir() / "models");
        std::filesystem::copy_file(tiny_model_path(), data_dir() / "models" / "llm.gguf");
    }
    if (with_icon) {
        std::filesystem::create_directories(install_.path() / "assets");
        std::filesystem::copy_file(std::filesystem::path(QUILLON_SOURCE_ROOT) / "assets" / "icon.ico",
                                   install_.path() / "assets" / "icon.ico");
    }
}

WindowEnvironment::~WindowEnvironment() { brightwick::paths::set_resource_root_override(std::nullopt); }

brightwick::config::Settings WindowEnvironment::settings() {
    brightwick::config::Settings s;
    s.port = free_port();
    s.n_ctx = 512;
    s.n_threads = 2;
    s.model_idle_minutes = 0;
    return s;
}

// Call this before the action that opens the dialog: that action usually blocks until the dialog
// closes, and the timer ticks inside the dialog's loop.
void answer_next_dialog(std::function<void(QWidget*)> act) {
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        QWidget* dialog = QApplication::activeModalWidget();
        if (!dialog) return;
        // Stopped before `act`, which may run an event loop in which another tick would answer
        // twice. deleteLater() is needed because this code runs inside the timer's own signal.
        timer->stop();
        timer->deleteLater();
        act(dialog);
    });
    timer->start();
}

void answer_question(QMessageBox::StandardButton answer, QString* title, QString* text) {
    // The pointers are copied and written later, so what they point to must outlive the dialog.
    // `answer` must be a button the box has, since button() returns null otherwise.
    answer_next_dialog([=](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        QVERIFY(box);
        if (title) *title = box->windowTitle();
        if (text) *text = box->text();
        box->button(answer)->click();
    });
}

void answer_input(const std::optional<QString>& text, QString* title, QString* label) {
    answer_next_dialog([=](QWidget* w) {
        auto* dialog = qobject_cast<QInputDialog*>(w);
        QVERIFY(dialog);
        if (title) *title = dialog->windowTitle();
        if (label) *label = dialog->labelText();
        // An empty string is still an answer and is accepted; only nullopt cancels.
        if (text) {
            dialog->setTextValue(*text);
            dialog->accept();
        } else {
            dialog->reject();
        }
    });
}

QColor color_of(QWidget* w) {
    // Style sheet colours reach the palette on polishing, which otherwise waits until the widget
    // is first shown.
    w->ensurePolished();
    return w->palette().color(QPalette::WindowText);
}

ModelServer::ModelServer(std::size_t body_size) : server_(std::make_unique<httplib::Server>()) {
    body_.resize(body_size);
    // Gives 0, 131, 11 (262 % 251) and so on, repeating every 251 bytes. As 65536 is no multiple
    // of 251, neighbouring pieces differ, so a swapped or repeated piece changes the body.
    for (std::size_t i = 0; i < body_size; ++i) body_[i] = static_cast<char>((i * 131) % 251);
    server_->Get("/utilities/llms/llm.gguf", [this](const httplib::Request&, httplib::Response& res) {
        ++requests_;
        // Read once per request: a later set_mode() leaves a running transfer as it is.
        switch (mode_.load()) {
            case Mode::Fail:
                res.status = 500;
                res.set_content("broken", "text/plain");
                return;
            case Mode::Sized:
                res.set_content_provider(body_.size(), "application/octet-stream",
                                         [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                             if (!wait_if_paused(offset)) return false;
                                             const std::size_t n = std::min<std::size_t>(length, 65536);
                                             sink.write(body_.data() + offset, n);
                                             return true;
                                         });
                return;
            case Mode::Chunked:
                res.set_chunked_content_provider("application/octet-stream",
                                                 [this](std::size_t offset, httplib::DataSink& sink) {
                                                     // Without a total, done() is what marks the end of
                                                     // the body.
                                                     if (offset >= body_.size()) {
                                                         sink.done();
                                                         return true;
                                                     }
                                                     if (!wait_if_paused(offset)) return false;
                                                     const std::size_t n = std::min<std::size_t>(body_.size() - offset, 65536);
                                                     sink.write(body_.data() + offset, n);
                                                     return true;
                                                 });
                return;
        }
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind the model server");
    // The port is bound before the thread starts, so a failed bind throws with no thread left to
    // join.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ModelServer::~ModelServer() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that a provider about to wait can't miss it. Without it a paused
        // provider would never return and the join below would hang.
        stopping_ = true;
    }
    cv_.notify_all();
    server_->stop();
    thread_.join();
}

std::string ModelServer::url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/utilities/llms/llm.gguf";
}

void ModelServer::pause_at(std::vector<std::size_t> offsets) {
    std::lock_guard lock(mutex_);
    // Both counters start again with the new list, so earlier releases don't count towards it.
    pauses_ = std::move(offsets);
    passed_ = 0;
    releases_ = 0;
}

void ModelServer::release() {
    {
        std::lock_guard lock(mutex_);
        // Counted rather than flagged: a release that comes before its pause is reached still lets
        // it through.
        ++releases_;
    }
    cv_.notify_all();
}

bool ModelServer::wait_if_paused(std::size_t offset) {
    std::unique_lock lock(mutex_);
    // Checked only where a piece starts: with 65536-byte pieces, a pause at 100000 holds at offset
    // 131072. Pauses at 10000 and 20000 are both met at 65536 and need two releases, hence the
    // loop. passed_ carries over between requests, so a repeated download isn't held again at a
    // pause already passed.
    while (passed_ < pauses_.size() && offset >= pauses_[passed_]) {
        cv_.wait(lock, [this] { return releases_ > passed_ || stopping_; });
        if (stopping_) return false;
        ++passed_;
    }
    return true;
}

}  // namespace quillon::testing
