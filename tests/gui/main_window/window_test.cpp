// The main window against the real service on a free loopback port, over a temporary data
// directory holding the tiny model (or no model) and a temporary installation holding the icon
// (or not). Every view is saved as a screenshot for review.
#include "brightwick/gui/chat/chat_screen.h"
#include "brightwick/gui/chat/chat_view.h"
#include "brightwick/gui/common/text_var.h"
#include "brightwick/gui/history/conversations.h"
#include "brightwick/gui/history/history_sidebar.h"
#include "brightwick/gui/knowledge_base/knowledge_base.h"
#include "brightwick/gui/knowledge_base/knowledge_base_tab.h"
#include "brightwick/gui/main_window/main_window.h"
#include "brightwick/gui/main_window/service_control.h"
#include "brightwick/gui/service_client/http_client.h"
#include "brightwick/gui/settings/settings_tab.h"
#include "brightwick/gui/settings/settings_values.h"
#include "brightwick/gui/main_window/application.h"
#include "gui_test_support.h"
#include "testing/testing.h"

#include "brightwick/utils/paths.h"

#include <httplib.h>

#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QMessageBox>
#include <QPointer>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>
#include <QTreeView>

#include <mutex>
#include <thread>

using namespace brightwick;
using namespace brightwick::gui;
using quillon::testing::named;
using quillon::testing::save_screenshot;

namespace {

// Adds `messages` to the conversation on screen, as sending them and their replies would.
void add_messages(brightwick::gui::Conversations& conversations, const std::vector<brightwick::llm::Message>& messages) {
    for (const auto& message : messages) conversations.add_message(message);
}


const QString kStarting = QStringLiteral("\u25CF Starting\u2026");
const QString kServerStarting = QStringLiteral("\u25CF Server: Starting\u2026");
const QString kServerRunning = QStringLiteral("\u25CF Server: Running");

// A data directory (with or without the model) and an installation (with or without the icon).
using Environment = quillon::testing::WindowEnvironment;

QStringList tab_titles(QTabWidget* tabs) {
    QStringList titles;
    for (int i = 0; i < tabs->count(); ++i) titles << tabs->tabText(i);
    return titles;
}

bool answers(int port) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(0, 200000);
    client.set_read_timeout(1, 0);
    return static_cast<bool>(client.Get("/api/health"));
}

QStringList values_of(const QSignalSpy& spy) {
    QStringList out;
    for (const auto& args : spy) out << args.at(0).toString();
    return out;
}

}  // namespace

class WindowTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void layout_and_tabs_data() {
        QTest::addColumn<bool>("rag_enabled");
        QTest::addColumn<bool>("with_icon");
        QTest::addColumn<QStringList>("tabs");
        QTest::newRow("knowledge base on, icon present")
            << true << true << QStringList{BrightwickApp::kChatTab, BrightwickApp::kSettingsTab, BrightwickApp::kRagTab};
        QTest::newRow("knowledge base off, no icon")
            << false << false << QStringList{BrightwickApp::kChatTab, BrightwickApp::kSettingsTab};
    }
    void layout_and_tabs() {
        QFETCH(bool, rag_enabled);
        QFETCH(bool, with_icon);
        QFETCH(QStringList, tabs);
        Environment env(true, with_icon);
        config::Settings settings = Environment::settings();
        settings.rag_enabled = rag_enabled;
        BrightwickApp window(settings);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        QCOMPARE(tab_titles(named<QTabWidget>(&window, "tabs")), tabs);
        QCOMPARE(named<QTabWidget>(&window, "tabs")->currentIndex(), 0);
        QCOMPARE(window.windowTitle(), QString("Vesper"));
        QCOMPARE(window.size(), QSize(1100, 720));
        QCOMPARE(window.minimumSize(), QSize(800, 520));
        QCOMPARE(window.service().base_url(), "http://127.0.0.1:" + std::to_string(settings.port));
        QCOMPARE(window.settings_values().temperature().get(), QString("0.7"));
        QCOMPARE(window.settings_values().max_tokens().get(), QString("2048"));
        QCOMPARE(window.settings_values().custom_instructions().get(), QString("You are an intelligent AI assistant."));

        // Brand at the left end of the 48-pixel title bar, the indicator at its right end.
        QCOMPARE(named<QWidget>(&window, "titleBar")->height(), 48);
        QCOMPARE(named<QWidget>(&window, "titleBar")->width(), window.width());
        QCOMPARE(named<QLabel>(&window, "brandLabel")->text(), QString("quillon.app"));
        QCOMPARE(named<QLabel>(&window, "brandLabel")->palette().color(QPalette::WindowText), QColor("#89b4fa"));
        QVERIFY(named<QLabel>(&window, "brandLabel")->font().bold());
        QCOMPARE(named<QLabel>(&window, "brandLabel")->font().pixelSize(), 16);
        const QRect status = named<QLabel>(&window, "serverStatus")->geometry();
        QCOMPARE(window.width() - (status.x() + status.width()), 16);
        QCOMPARE(named<QLabel>(&window, "serverStatus")->palette().color(QPalette::WindowText), QColor("#f38ba8"));
        QCOMPARE(named<QLabel>(&window, "serverStatus")->font().pixelSize(), 11);
        // The tab view fills the rest, 10 pixels in from the sides and the bottom, 4 below the bar.
        const QRect tabs_rect = named<QTabWidget>(&window, "tabs")->geometry();
        QCOMPARE(tabs_rect, QRect(10, 48 + 4, window.width() - 20, window.height() - 48 - 4 - 10));

        if (with_icon) {
            QVERIFY(named<QLabel>(&window, "brandImage") != nullptr);
            QCOMPARE(named<QLabel>(&window, "brandImage")->pixmap().size(), QSize(28, 28));
            QCOMPARE(named<QLabel>(&window, "brandImage")->mapTo(&window, QPoint(0, 0)), QPoint(16, 10));
            QVERIFY(!window.windowIcon().isNull());
        } else {
            QVERIFY(named<QLabel>(&window, "brandImage") == nullptr);
            QCOMPARE(named<QLabel>(&window, "brandLabel")->mapTo(&window, QPoint(0, 0)).x(), 16);
            QVERIFY(window.windowIcon().isNull());
        }
        save_screenshot(&window, rag_enabled ? "main_window_with_knowledge_base" : "main_window_without_knowledge_base");
    }

    // The first poll (2 s after start) finds the service up: no intermediate state is shown.
    void indicator_goes_straight_to_running() {
        Environment env(true, true);
        BrightwickApp window(Environment::settings());
        window.show();
        QCOMPARE(window.service().status_text(), kStarting);
        QCOMPARE(named<QLabel>(&window, "serverStatus")->text(), kStarting);
        QSignalSpy spy(&window.service(), &ServiceControl::status_changed);
        QTRY_COMPARE_WITH_TIMEOUT(named<QLabel>(&window, "serverStatus")->text(), kServerRunning, 15000);
        QCOMPARE(values_of(spy), QStringList{kServerRunning});
        QCOMPARE(named<QLabel>(&window, "serverStatus")->palette().color(QPalette::WindowText), QColor("#f38ba8"));
        save_screenshot(&window, "main_window_server_running");

        // Closing sets the service's exit flag and destroys the window.
        const int port = window.settings().port;
        QVERIFY(answers(port));
        auto* heap = new BrightwickApp(Environment::settings());  // a second window, closed the user's way
        QPointer<BrightwickApp> closing(heap);
        heap->show();
        QTRY_COMPARE_WITH_TIMEOUT(named<QLabel>(heap, "serverStatus")->text(), kServerRunning, 15000);
        const int heap_port = heap->settings().port;
        QVERIFY(answers(heap_port));
        heap->close();
        QTRY_VERIFY(closing.isNull());
        QTRY_VERIFY_WITH_TIMEOUT(!answers(heap_port), 5000);
        QVERIFY(answers(port));  // the other window's service is untouched
    }

    // The window sends no Authorization header, so with a key the health check is refused for as
    // long as the window is open, while the service itself is up.
    void with_api_key_the_indicator_stays_starting() {
        Environment env(true, true);
        config::Settings settings = Environment::settings();
        settings.brightwick_api_key = "secret-key";
        BrightwickApp window(settings);
        window.show();
        QSignalSpy spy(&window.service(), &ServiceControl::status_changed);
        QTRY_COMPARE_WITH_TIMEOUT(named<QLabel>(&window, "serverStatus")->text(), kServerStarting, 10000);
        httplib::Client client("127.0.0.1", settings.port);
        auto with_key = client.Get("/api/health", httplib::Headers{{"Authorization", "Bearer secret-key"}});
        QVERIFY(with_key && with_key->status == 200);
        // Two more polls come and go (every 1.5 s); none of them gets through.
        QTest::qWait(3500);
        QCOMPARE(values_of(spy), QStringList{kServerStarting});
        QCOMPARE(named<QLabel>(&window, "serverStatus")->text(), kServerStarting);
        save_screenshot(&window, "main_window_api_key_starting");
    }

    // Another program holds the window's port and answers its health path with 200: the window's
    // own service cannot listen beside it (it says so in the log), the indicator never shows
    // "Running" for the other program, and none of the window's requests reach it.
    void another_programs_service_on_the_port_is_never_running() {
        Environment env(true, true);
        const config::Settings settings = Environment::settings();
        httplib::Server other;
        std::mutex mutex;
        QStringList reached;
        other.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response&) {
            std::lock_guard lock(mutex);
            reached << QString::fromStdString(req.method + " " + req.path);
            return httplib::Server::HandlerResponse::Unhandled;
        });
        other.Get("/api/health", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"status": "ok", "timestamp": 0})", "application/json");
        });
        QVERIFY(other.bind_to_port("127.0.0.1", settings.port));
        std::thread serving([&] { other.listen_after_bind(); });
        other.wait_until_ready();
        {
            quillon::testing::LogCapture log;
            BrightwickApp window(settings);
            window.show();
            QSignalSpy spy(&window.service(), &ServiceControl::status_changed);
            QTRY_COMPARE_WITH_TIMEOUT(named<QLabel>(&window, "serverStatus")->text(), kServerStarting, 10000);
            QTest::qWait(2000);  // another poll comes and goes
            QVERIFY(!values_of(spy).contains(kServerRunning));
            QCOMPARE(named<QLabel>(&window, "serverStatus")->text(), kServerStarting);
            QCOMPARE(log.count("Port " + std::to_string(settings.port) + " is in use by another program; "), 1);
            // A message sent now goes nowhere either.
            QVERIFY(!gui::http::post_json(window.service().base_url(), "/api/generate", R"({"user_prompt": "hi"})",
                                          std::chrono::milliseconds(500))
                         .answered());
            // Only what the screens read while the window was being built, before its service had
            // tried the port, may have reached the other program: no health poll and no message.
            std::lock_guard lock(mutex);
            for (const QString& request : reached) QVERIFY2(request.startsWith("GET ") && request != "GET /api/health", qPrintable(request));
        }
        other.stop();
        serving.join();
    }

    // No model: the error is logged, the box appears shortly after start-up, and the service still
    // comes up.
    void model_missing_shows_the_box_and_the_service_runs() {
        Environment env(false, true);
        quillon::testing::LogCapture log;
        BrightwickApp window(Environment::settings());
        window.show();
        QVERIFY(!window.model_ok());
        QCOMPARE(log.count("[ERROR] brightwick.gui.app: Model missing: MODEL_NOT_FOUND"), 1);
        QVERIFY(window.findChild<QMessageBox*>() == nullptr);

        QMessageBox* box = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((box = window.findChild<QMessageBox*>()) && box->isVisible(), 2000);
        QCOMPARE(box->windowTitle(), QString("Model File Missing"));
        QCOMPARE(box->text(), QString("The model file was not found.\n\nPlace llm.gguf in assets/models/ and restart."));
        QCOMPARE(box->icon(), QMessageBox::Critical);
        save_screenshot(box, "model_missing_box");

        QTRY_COMPARE_WITH_TIMEOUT(named<QLabel>(&window, "serverStatus")->text(), kServerRunning, 15000);
        save_screenshot(&window, "main_window_model_missing");
        box->accept();
        QTRY_VERIFY(window.findChild<QMessageBox*>() == nullptr);
        QVERIFY(window.isVisible());
    }

    // Closed in the same turn as it was built: the window is destroyed at once, and the service,
    // whose thread had not published it yet, never comes up.
    void keyboard_shortcuts() {
        Environment env;
        BrightwickApp window(Environment::settings());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        ChatScreen& chat = window.chat();
        add_messages(window.conversations(), {{"user", "q"}, {"assistant", "First \\times reply"}, {"user", "again"},
                                              {"assistant", "Last:\n```\nx\n```"}});
        QVERIFY(chat.save_current_session());
        named<QTabWidget>(&window, "tabs")->setCurrentIndex(1);  // from another tab, too

        // Ctrl+Shift+C: the newest reply, as "Copy all" takes it.
        QApplication::clipboard()->clear();
        QTest::keyClick(&window, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
        QCOMPARE(QApplication::clipboard()->text(), QString("Last:\n```\nx\n```"));
        QCOMPARE(named<QTabWidget>(&window, "tabs")->currentIndex(), 0);

        // Ctrl+F: the search box takes the keys.
        named<QTextEdit>(&window, "userInput")->setFocus();
        QTest::keyClick(&window, Qt::Key_F, Qt::ControlModifier);
        QVERIFY(named<QLineEdit>(&window, "historySearch")->hasFocus());
        QTest::keyClicks(QApplication::focusWidget(), "again");
        QCOMPARE(named<QLineEdit>(&window, "historySearch")->text(), QString("again"));

        // Ctrl+N: a new, empty conversation.
        const std::string before = window.conversations().current_session()->id();
        QTest::keyClick(&window, Qt::Key_N, Qt::ControlModifier);
        QVERIFY(window.conversations().current_session()->id() != before);
        QVERIFY(window.conversations().history().empty());
        QCOMPARE(chat.view().row_count(), 0);
        QVERIFY(named<QPushButton>(&window, "newChat")->toolTip().contains("Ctrl+N"));
    }

    // The window's own dialogs (no chooser set by the test): the first opens in the home folder,
    // not in the working directory, and later ones where the last choice was made; their detail
    // columns are as wide as the sizes and dates they show.
    void file_dialogs_open_at_home_then_where_last_used() {
        Environment env;
        quillon::testing::TempDir home;
        quillon::testing::ScopedEnv home_env("HOME", home.path().string());
        std::filesystem::create_directories(home.path() / "papers" / "older");
        quillon::testing::write_file(home.path() / "papers" / "a.txt", std::string(123456, 'x'));
        quillon::testing::write_file(home.path() / "b.txt", "b\n");
        const QString home_dir = QString::fromStdString(home.path().string());
        const QString papers = home_dir + "/papers";
        QVERIFY(QDir::currentPath() != home_dir);

        BrightwickApp w(Environment::settings());
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // Answers the next file dialog: records where it opened and what is wrong with its columns
        // (empty when nothing), then picks `pick` (a path) or cancels. It always closes the dialog,
        // so a finding never leaves the test waiting on it.
        struct Seen {
            QString opened, columns;
        };
        auto answer = [](Seen* seen, QString pick) {
            *seen = {};
            quillon::testing::answer_next_dialog([seen, pick](QWidget* modal) {
                auto* dialog = qobject_cast<QFileDialog*>(modal);
                if (!dialog) {
                    seen->columns = "not a file dialog";
                    modal->close();
                    return;
                }
                seen->opened = dialog->directory().absolutePath();
                auto* view = dialog->findChild<QTreeView*>("treeView");
                if (!view) {
                    seen->columns = "no detail view";
                } else if (!QTest::qWaitFor([&] { return view->model()->rowCount(view->rootIndex()) > 0; }, 10000)) {
                    seen->columns = "no rows";
                } else {
                    QTest::qWait(100);
                    QHeaderView* header = view->header();
                    const QAbstractItemView* cells = view;
                    for (int column = 1; column < header->count(); ++column) {
                        if (header->sectionResizeMode(column) != QHeaderView::ResizeToContents ||
                            header->sectionSize(column) < cells->sizeHintForColumn(column))
                            seen->columns += QString("column %1: %2 < %3; ").arg(column).arg(header->sectionSize(column))
                                                 .arg(cells->sizeHintForColumn(column));
                    }
                }
                if (pick.isEmpty()) {
                    dialog->reject();
                } else {
                    // As a user types it: the file name box has the focus.
                    auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
                    if (name) name->setText(pick);
                    static_cast<QDialog*>(dialog)->accept();
                    if (dialog->isVisible()) {
                        seen->columns += "the choice was not taken";
                        dialog->reject();
                    }
                }
            });
        };
        Seen seen;
        answer(&seen, {});
        QTest::mouseClick(named<QPushButton>(&w, "attach"), Qt::LeftButton);
        QCOMPARE(seen.opened, home_dir);
        QCOMPARE(seen.columns, QString());

        named<QTabWidget>(&w, "tabs")->setCurrentIndex(2);
        answer(&seen, papers + "/a.txt");
        QTest::mouseClick(named<QPushButton>(&w, "ragIngest"), Qt::LeftButton);
        QCOMPARE(seen.opened, home_dir);
        QCOMPARE(seen.columns, QString());
        QVERIFY(named<QPlainTextEdit>(&w, "ragLog")->toPlainText().startsWith("Ingesting: " + papers + "/a.txt"));

        answer(&seen, {});
        QTest::mouseClick(named<QPushButton>(&w, "ragFolder"), Qt::LeftButton);
        QCOMPARE(seen.opened, papers);
        QCOMPARE(seen.columns, QString());
        named<QTabWidget>(&w, "tabs")->setCurrentIndex(0);
        answer(&seen, {});
        QTest::mouseClick(named<QPushButton>(&w, "attach"), Qt::LeftButton);
        QCOMPARE(seen.opened, papers);
    }

    void close_before_the_server_exists() {
        Environment env(true, true);
        const config::Settings settings = Environment::settings();
        auto* window = new BrightwickApp(settings);
        QPointer<BrightwickApp> guard(window);
        window->show();
        window->close();
        QTRY_VERIFY(guard.isNull());
        for (int i = 0; i < 15; ++i) {
            QVERIFY(!answers(settings.port));
            QTest::qWait(100);
        }
    }
};

int main(int argc, char** argv) {
    Application app(argc, argv);
    WindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "window_test.moc"
