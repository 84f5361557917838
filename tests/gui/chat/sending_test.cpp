// Sending a message from the window, offscreen: the Enter keys, the request each mode sends, the
// live bubble while a streamed reply arrives, the drawn reply and the saved conversation, failures
// shown but never saved, a reply dropped when the user moves to another conversation, and the real
// embedded service with the tiny model. A loopback stand-in for the service records what the
// window sends and answers the way a test needs.
#include "brightwick/gui/chat/chat_screen.h"
#include "brightwick/utils/paths.h"
#include "brightwick/gui/history/conversations.h"
#include "brightwick/gui/history/history_sidebar.h"
#include "brightwick/gui/knowledge_base/knowledge_base.h"
#include "brightwick/gui/knowledge_base/knowledge_base_tab.h"
#include "brightwick/gui/main_window/main_window.h"
#include "brightwick/gui/main_window/service_control.h"
#include "brightwick/gui/settings/settings_tab.h"
#include "brightwick/gui/settings/settings_values.h"
#include "brightwick/gui/service_client/http_client.h"
#include "brightwick/gui/chat/sending.h"
#include "brightwick/gui/common/brand.h"
#include "brightwick/gui/common/clock_text.h"
#include "brightwick/gui/service_client/protocol.h"
#include "brightwick/gui/history/session_store.h"
#include "brightwick/gui/common/text_var.h"
#include "brightwick/gui/common/theme.h"
#include "brightwick/llm/engine.h"
#include "gui_test_support.h"
#include "llm/families.h"
#include "testing/testing.h"

#include <httplib.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextBrowser>
#include <QToolButton>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>

#include <condition_variable>
#include <mutex>
#include <thread>

using namespace brightwick;
using namespace brightwick::gui;

// The session files of the test's data folder, as the window's own store sees them.
inline brightwick::gui::SessionStore history_store() {
    return brightwick::gui::SessionStore(brightwick::paths::get_history_dir_path());
}
using quillon::testing::named;
using quillon::testing::chat_rows;
using Environment = quillon::testing::WindowEnvironment;
using quillon::testing::save_screenshot;

// JSON values compared through their text, which QtTest can show when they differ.
#define QCOMPARE_JSON(actual, expected)                                  \
    QCOMPARE(QString::fromStdString(nlohmann::json(actual).dump()), \
             QString::fromStdString(nlohmann::json(expected).dump()))

namespace {

// Stands in for the local service: records each request and streams the knowledge-base answer
// (its sources first, then `rag_text` in two pieces) and the generation (`tokens`), each after the
// reasoning pieces of a thinking model (`reasoning`, none unless set), optionally holding after the
// reasoning until release_reasoning(), holding after the first piece until released, breaking off
// after it, ending with an error event after it, or refusing the request as the service refuses a
// message too long for the context.
class StandInService {
public:
    StandInService() {
        server_.Post("/api/rag/query", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            const std::string opening =
                "data: " +
                nlohmann::json{{"rag_used", true},
                               {"context_chunks",
                                {{{"source", "notes.txt"}, {"text", "a"}, {"score", 0.5}},
                                 {{"source", "plan.pdf"}, {"text", "b"}, {"score", 0.4}},
                                 {{"source", "notes.txt"}, {"text", "c"}, {"score", 0.3}}}}}
                    .dump() +
                "\n\n";
            answer(res, opening, {rag_text.substr(0, 9), rag_text.substr(9)});
        });
        server_.Post("/api/generate", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            answer(res, "", tokens);
        });
        // The model's state, as the window's preload asks for it; a load is counted, not done.
        server_.Get("/api/status", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            res.set_content(nlohmann::json{{"model_loaded", model_loaded_}}.dump(), "application/json");
        });
        server_.Post("/api/model/load", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            ++loads_;
            res.set_content(nlohmann::json{{"status", model_loaded_ ? "loaded" : "loading"}}.dump(), "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~StandInService() {
        release();
        release_reasoning();
        server_.stop();
        thread_.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }
    void hold() {
        std::lock_guard lock(mutex_);
        released_ = false;
    }
    void release_reasoning() {
        std::lock_guard lock(mutex_);
        reasoning_released_ = true;
        cv_.notify_all();
    }
    std::vector<std::pair<std::string, nlohmann::json>> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    void set_model_loaded(bool loaded) {
        std::lock_guard lock(mutex_);
        model_loaded_ = loaded;
    }
    int loads() {
        std::lock_guard lock(mutex_);
        return loads_;
    }

    std::string rag_text = "From the knowledge base.";
    std::vector<std::string> tokens = {"Hel", "lo", "!"};
    std::vector<std::string> reasoning;
    bool hold_after_reasoning = false;
    bool hold_after_first = false;
    bool break_after_first = false;
    bool hold_before_first = false;
    std::string error_after_first;  // sent as an error event after the first piece
    std::string refusal;            // answered as a 400 refusal instead of a stream

private:
    void answer(httplib::Response& res, std::string opening, std::vector<std::string> pieces) {
        if (!refusal.empty()) {
            res.status = 400;
            res.set_content(nlohmann::json{{"detail", refusal}}.dump(), "application/json");
            return;
        }
        res.set_chunked_content_provider(
            "text/event-stream", [this, opening, pieces, thoughts = reasoning](std::size_t, httplib::DataSink& sink) {
                if (hold_before_first) {
                    std::unique_lock lock(mutex_);
                    cv_.wait(lock, [this] { return released_; });
                }
                if (!opening.empty()) sink.write(opening.data(), opening.size());
                for (const std::string& thought : thoughts) {
                    const std::string event = "data: " + nlohmann::json{{"reasoning", thought}}.dump() + "\n\n";
                    sink.write(event.data(), event.size());
                }
                if (!thoughts.empty() && hold_after_reasoning) {
                    std::unique_lock lock(mutex_);
                    cv_.wait(lock, [this] { return reasoning_released_; });
                }
                for (std::size_t i = 0; i < pieces.size(); ++i) {
                    const std::string event = "data: " + nlohmann::json{{"token", pieces[i]}}.dump() + "\n\n";
                    sink.write(event.data(), event.size());
                    if (i == 0 && break_after_first) return false;  // the connection drops mid-reply
                    if (i == 0 && !error_after_first.empty()) {
                        const std::string failure = "data: " + nlohmann::json{{"error", error_after_first}}.dump() + "\n\n";
                        sink.write(failure.data(), failure.size());
                        break;
                    }
                    if (i == 0 && hold_after_first) {
                        std::unique_lock lock(mutex_);
                        cv_.wait(lock, [this] { return released_; });
                    }
                }
                sink.write("data: [DONE]\n\n", 14);
                sink.done();
                return true;
            });
    }

    void record(const httplib::Request& req) {
        std::lock_guard lock(mutex_);
        requests_.emplace_back(req.path, nlohmann::json::parse(req.body));
    }

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool released_ = false;
    bool reasoning_released_ = false;
    bool model_loaded_ = true;
    int loads_ = 0;
    std::vector<std::pair<std::string, nlohmann::json>> requests_;
};

config::Settings settings_with(bool rag_enabled) {
    config::Settings s = Environment::settings();
    s.rag_enabled = rag_enabled;
    s.max_tokens = 24;
    return s;
}

void type_and_enter(BrightwickApp& w, const QString& text) {
    named<QTextEdit>(&w, "userInput")->setFocus();
    QTest::keyClicks(named<QTextEdit>(&w, "userInput"), text);
    QTest::keyClick(named<QTextEdit>(&w, "userInput"), Qt::Key_Return);
}

bool wait_until_idle(BrightwickApp& w, int ms = 60000) {
    return QTest::qWaitFor([&] { return !w.chat().sending().streaming(); }, ms);
}

// The texts of the drawn bubbles' plain boxes, in order.
QStringList assistant_texts(BrightwickApp& w) {
    QStringList out;
    for (auto* box : chat_rows(&w)->findChildren<QTextEdit*>("assistantText")) out << box->toPlainText();
    return out;
}

nlohmann::json saved_messages(BrightwickApp& w) {
    const auto file = history_store().get_history_dir() / (w.conversations().current_session()->id() + ".json");
    return nlohmann::json::parse(quillon::testing::read_file(file))["messages"];
}

nlohmann::json messages(std::initializer_list<std::pair<const char*, const char*>> list) {
    auto out = nlohmann::json::array();
    for (const auto& [role, content] : list) out.push_back({{"role", role}, {"content", content}});
    return out;
}

// The embedded service answers (with any status: with a key configured it refuses the window).
bool wait_answering(BrightwickApp& w) {
    return QTest::qWaitFor([&] { return gui::http::get(w.service().base_url(), "/api/health", std::chrono::milliseconds(500)).answered(); },
                           60000);
}

// 2025-03-03 23:59 local time, a minute before midnight.
std::chrono::system_clock::time_point late_evening() {
    std::tm t{};
    t.tm_year = 2025 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 3;
    t.tm_hour = 23;
    t.tm_min = 59;
    t.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

// The identity prompt the window sends when its clock reads `when`.
std::string identity_at(std::chrono::system_clock::time_point when) {
    return build_identity(local_time(std::chrono::system_clock::to_time_t(when)), kBrandAddress);
}

}  // namespace

class SendingTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The application's own look, so the screenshots show what a user sees.
    void initTestCase() { theme::apply(*qApp); }

    void knowledge_base_reply() {
        Environment env;
        StandInService service;
        BrightwickApp w(settings_with(true));
        w.service().set_base_url(service.url());
        w.show();
        w.settings_values().custom_instructions().set("Be brief.");
        auto now = late_evening();
        w.chat().sending().set_clock([&now] { return now; });

        // Enter on a blank box sends nothing and inserts nothing.
        type_and_enter(w, "   ");
        QCOMPARE(named<QTextEdit>(&w, "userInput")->toPlainText(), QString("   "));
        QVERIFY(!w.chat().sending().streaming());
        named<QTextEdit>(&w, "userInput")->clear();

        type_and_enter(w, "  What is in my notes?  ");
        QCOMPARE(named<QTextEdit>(&w, "userInput")->toPlainText(), QString());  // emptied, and no line break added
        QVERIFY(w.chat().sending().streaming());
        // While the reply arrives the Send button reads Stop.
        QVERIFY(named<QPushButton>(&w, "send")->isEnabled());
        QCOMPARE(named<QPushButton>(&w, "send")->text(), QString("Stop"));
        QCOMPARE(w.chat().status(), QString("Generating\u2026"));
        QVERIFY(wait_until_idle(w));

        const auto requests = service.requests();
        QCOMPARE(requests.size(), std::size_t{1});
        QCOMPARE(requests[0].first, std::string("/api/rag/query"));
        const nlohmann::json expected = {{"history", nlohmann::json::array()},
                                         {"max_tokens", 24},
                                         {"stream", true},
                                         {"system_prompt", identity_at(now) + "\n\nBe brief."},
                                         {"temperature", 0.7},
                                         {"user_prompt", "What is in my notes?"}};
        QCOMPARE_JSON(requests[0].second, expected);

        // Streamed in two pieces, drawn whole, with its sources (each document once) below it.
        QCOMPARE(assistant_texts(w), QStringList{"From the knowledge base."});
        const auto sources = chat_rows(&w)->findChildren<QLabel*>("sources");
        QCOMPARE(sources.size(), 1);
        QCOMPARE(sources[0]->text(), QString("Sources: notes.txt, plan.pdf"));
        QVERIFY(!chat_rows(&w)->findChild<QWidget*>("liveBubble"));
        QCOMPARE(w.chat().view().row_count(), 2);
        QCOMPARE(w.chat().status(), QString("Ready."));
        QVERIFY(named<QPushButton>(&w, "send")->isEnabled());
        QCOMPARE(named<QPushButton>(&w, "send")->text(), QString("Send"));
        nlohmann::json with_sources = messages({{"user", "What is in my notes?"}, {"assistant", "From the knowledge base."}});
        with_sources[1]["sources"] = {"notes.txt", "plan.pdf"};
        QCOMPARE_JSON(saved_messages(w), with_sources);
        save_screenshot(&w, "sending_knowledge_base_sources");

        // Opened again, the conversation shows the sources from its file.
        w.chat().open_session(w.conversations().current_session());
        QCOMPARE(chat_rows(&w)->findChildren<QLabel*>("sources").size(), 1);

        QVERIFY(identity_at(now).find("Today's date is Monday, March 03, 2025. ") != std::string::npos);

        // Blank instructions: the identity prompt alone, as of this message: past midnight it
        // states the new day.
        w.settings_values().custom_instructions().set(" \n ");
        now += std::chrono::minutes(2);
        type_and_enter(w, "again");
        QVERIFY(wait_until_idle(w));
        const std::string after_midnight = identity_at(now);
        QVERIFY(after_midnight.find("Today's date is Tuesday, March 04, 2025. ") != std::string::npos);
        QCOMPARE_JSON(service.requests()[1].second["system_prompt"], after_midnight);
        // The knowledge-base path remembers the conversation: the first exchange is its history.
        QCOMPARE_JSON(service.requests()[1].second["history"],
                      messages({{"user", "What is in my notes?"}, {"assistant", "From the knowledge base."}}));
    }

    void stop_keeps_what_arrived() {
        Environment env;
        StandInService service;
        service.hold_after_first = true;
        BrightwickApp w(settings_with(false));
        w.service().set_base_url(service.url());
        w.show();

        // Esc while the reply arrives: what arrived is the reply, drawn and saved at once.
        type_and_enter(w, "tell me everything");
        QVERIFY(QTest::qWaitFor([&] { return w.chat().sending().stream_buffer() == "Hel"; }, 20000));
        QTest::keyClick(named<QTextEdit>(&w, "userInput"), Qt::Key_Escape);
        QVERIFY(!w.chat().sending().streaming());
        QCOMPARE(named<QPushButton>(&w, "send")->text(), QString("Send"));
        QVERIFY(!named<QTextEdit>(&w, "streamText"));
        QCOMPARE(assistant_texts(w), QStringList{"Hel"});
        QCOMPARE(w.chat().status(), QString("Ready."));
        QCOMPARE_JSON(saved_messages(w), messages({{"user", "tell me everything"}, {"assistant", "Hel"}}));
        // The rest of that reply never shows up.
        service.release();
        QTest::qWait(300);
        QCOMPARE(assistant_texts(w), QStringList{"Hel"});

        // The Stop button does the same; a stop before any piece keeps the message alone.
        service.tokens = {"Again", " and again"};
        type_and_enter(w, "next");
        QVERIFY(wait_until_idle(w));
        QCOMPARE(assistant_texts(w), (QStringList{"Hel", "Again and again"}));
        QCOMPARE_JSON(saved_messages(w)[3], nlohmann::json({{"role", "assistant"}, {"content", "Again and again"}}));
        service.hold();
        service.hold_before_first = true;  // nothing arrives before the click below
        type_and_enter(w, "unanswered");
        QCOMPARE(named<QPushButton>(&w, "send")->text(), QString("Stop"));
        QTest::mouseClick(named<QPushButton>(&w, "send"), Qt::LeftButton);
        QVERIFY(!w.chat().sending().streaming());
        service.release();
        QCOMPARE(assistant_texts(w).size(), 2);
        QCOMPARE(saved_messages(w).size(), std::size_t{5});
        QCOMPARE_JSON(saved_messages(w)[4], nlohmann::json({{"role", "user"}, {"content", "unanswered"}}));
    }

    void streamed_reply_with_history() {
        Environment env;
        StandInService service;
        BrightwickApp w(settings_with(false));
        w.service().set_base_url(service.url());
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        w.settings_values().custom_instructions().set("");
        const auto when = late_evening();
        w.chat().sending().set_clock([when] { return when; });

        type_and_enter(w, "first");
        QVERIFY(wait_until_idle(w));
        QCOMPARE(assistant_texts(w), QStringList{"Hello!"});

        // The second message carries the first exchange as history; its reply holds after one piece.
        service.tokens = {"```py", "\nx = 1\n", "```"};
        service.hold_after_first = true;
        w.settings_values().temperature().set("1.2");
        type_and_enter(w, "second");
        auto* live = named<QTextEdit>(&w, "streamText");
        QVERIFY(live);
        QCOMPARE(live->toPlainText(), QString("\u258C"));
        QVERIFY(QTest::qWaitFor([&] { return named<QTextEdit>(&w, "streamText") && named<QTextEdit>(&w, "streamText")->toPlainText() == "```py \u258C"; }, 20000));
        QCOMPARE(w.chat().status(), QString("Generating\u2026 5 chars"));
        QVERIFY(named<QTextEdit>(&w, "streamText")->isReadOnly());
        save_screenshot(&w, "sending_live_bubble");

        // While the reply is under way Enter sends nothing and adds no line break; Shift+Enter does.
        QTest::keyClicks(named<QTextEdit>(&w, "userInput"), "third");
        QTest::keyClick(named<QTextEdit>(&w, "userInput"), Qt::Key_Return);
        QCOMPARE(named<QTextEdit>(&w, "userInput")->toPlainText(), QString("third"));
        QTest::keyClick(named<QTextEdit>(&w, "userInput"), Qt::Key_Return, Qt::ShiftModifier);
        QCOMPARE(named<QTextEdit>(&w, "userInput")->toPlainText(), QString("third\n"));
        QCOMPARE(service.requests().size(), std::size_t{2});

        service.release();
        QVERIFY(wait_until_idle(w));
        const auto body = service.requests()[1].second;
        QCOMPARE_JSON(body["history"], messages({{"user", "first"}, {"assistant", "Hello!"}}));
        QCOMPARE_JSON(body["stream"], true);
        QCOMPARE_JSON(body["temperature"], 1.2);
        QCOMPARE_JSON(body["system_prompt"], identity_at(when));
        // Drawn at the end: the fences became a code frame in the live bubble's place.
        QCOMPARE(chat_rows(&w)->findChild<QPlainTextEdit*>("codeText")->toPlainText(), QString("x = 1\n"));
        QCOMPARE(w.chat().view().row_count(), 4);
        QCOMPARE_JSON(saved_messages(w), messages({{"user", "first"},
                                              {"assistant", "Hello!"},
                                              {"user", "second"},
                                              {"assistant", "```py\nx = 1\n```"}}));
        save_screenshot(&w, "sending_streamed_reply");
    }

    void regenerate_replaces_the_last_reply() {
        Environment env;
        StandInService service;
        BrightwickApp w(settings_with(false));
        w.service().set_base_url(service.url());
        w.resize(1100, 720);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));

        type_and_enter(w, "first");
        QVERIFY(wait_until_idle(w));
        service.tokens = {"Version ", "one"};
        type_and_enter(w, "second");
        QVERIFY(wait_until_idle(w));
        QCOMPARE(assistant_texts(w), (QStringList{"Hello!", "Version one"}));

        // The same message again, with the same history; the new reply takes the old one's place
        // on screen and in the file.
        service.tokens = {"Version ", "**two**"};
        auto* regenerate = named<QPushButton>(&w, "regenerate");
        QVERIFY(regenerate);
        QTest::mouseClick(regenerate, Qt::LeftButton);
        QVERIFY(w.chat().sending().streaming());
        QCOMPARE(named<QPushButton>(&w, "send")->text(), QString("Stop"));
        QVERIFY(!named<QPushButton>(&w, "regenerate"));  // went with the old reply
        QVERIFY(wait_until_idle(w));
        const auto requests = service.requests();
        QCOMPARE(requests.size(), std::size_t{3});
        QCOMPARE_JSON(requests[2].second["user_prompt"], "second");
        QCOMPARE_JSON(requests[2].second["history"], requests[1].second["history"]);
        QCOMPARE(assistant_texts(w), (QStringList{"Hello!", "Version two"}));
        QCOMPARE(w.chat().view().row_count(), 4);
        QCOMPARE_JSON(saved_messages(w), messages({{"user", "first"}, {"assistant", "Hello!"}, {"user", "second"},
                                                   {"assistant", "Version **two**"}}));
        QVERIFY(named<QPushButton>(&w, "regenerate"));
        save_screenshot(&w, "sending_regenerated_reply");

        // A reply that failed (nothing saved for it) is asked for again the same way.
        service.refusal = "Too long for the context";
        type_and_enter(w, "third");
        QVERIFY(wait_until_idle(w));
        QCOMPARE(assistant_texts(w).size(), 3);  // the empty reply's bubble
        service.refusal.clear();
        service.tokens = {"Fine now"};
        QTest::mouseClick(named<QPushButton>(&w, "regenerate"), Qt::LeftButton);
        QVERIFY(wait_until_idle(w));
        QCOMPARE_JSON(service.requests().back().second["user_prompt"], "third");
        QCOMPARE(assistant_texts(w), (QStringList{"Hello!", "Version two", "Fine now"}));
        QCOMPARE(w.chat().view().row_count(), 6);
        QCOMPARE_JSON(saved_messages(w)[5], nlohmann::json({{"role", "assistant"}, {"content", "Fine now"}}));
        QCOMPARE(saved_messages(w).size(), std::size_t{6});

        // Opened again from its file, the conversation offers it under its last reply.
        w.chat().open_session(w.conversations().current_session());
        QVERIFY(named<QPushButton>(&w, "regenerate"));
        QCOMPARE(chat_rows(&w)->findChildren<QPushButton*>("regenerate").size(), 1);
    }

    // After New Chat (clicked), Ctrl+N, opening a conversation (its row clicked) and Regenerate
    // (clicked, its button then gone) the message box has the keyboard focus: what the user types
    // next goes there.
    void message_box_takes_the_focus_back() {
        Environment env;
        StandInService service;
        BrightwickApp w(settings_with(false));
        w.service().set_base_url(service.url());
        w.resize(1100, 720);
        w.show();
        w.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        auto* input = named<QTextEdit>(&w, "userInput");
        auto* search = named<QLineEdit>(&w, "historySearch");
        type_and_enter(w, "first");
        QVERIFY(wait_until_idle(w));

        auto elsewhere = [&] {
            search->setFocus();
            QVERIFY(search->hasFocus());
        };
        auto expect_input_focus = [&](const char* after) {
            QVERIFY2(input->hasFocus(), after);
            QCOMPARE(QApplication::focusWidget(), input);
        };

        elsewhere();
        QTest::mouseClick(named<QPushButton>(&w, "newChat"), Qt::LeftButton);
        expect_input_focus("New Chat");
        QTest::keyClicks(QApplication::focusWidget(), "typed");
        QCOMPARE(input->toPlainText(), QString("typed"));
        input->clear();

        elsewhere();
        QTest::keyClick(search, Qt::Key_N, Qt::ControlModifier);
        expect_input_focus("Ctrl+N");

        elsewhere();
        QPushButton* row = nullptr;
        for (auto* r : quillon::testing::history_rows(&w)->findChildren<QPushButton*>("threadRow"))
            if (r->text().contains("first")) row = r;
        QVERIFY(row);
        QTest::mouseClick(row, Qt::LeftButton);
        QCOMPARE(w.chat().status(), QString("Loaded: first"));
        expect_input_focus("opening a conversation");

        auto* regenerate = named<QPushButton>(&w, "regenerate");
        QVERIFY(regenerate);
        QTest::mouseClick(regenerate, Qt::LeftButton);
        expect_input_focus("Regenerate");
        QVERIFY(wait_until_idle(w));
        expect_input_focus("the regenerated reply");
    }

    // A thinking model's reply: its reasoning grows under "Thinking…" above the answer to come, then
    // folds into "Thought for 12 s" once the answer begins, opening and closing on click, live and
    // drawn. The answer alone is copied, and the reasoning is saved apart from it, sent back as
    // reasoning with the next message, and shown folded when the conversation is opened again.
    void thinking_reply_folds_its_reasoning() {
        using namespace std::chrono_literals;
        Environment env;
        StandInService service;
        service.reasoning = {"The user ", "greets me; a short, friendly answer will do."};
        service.tokens = {"Hel", "lo", "!"};
        service.hold_after_reasoning = true;
        service.hold_after_first = true;
        BrightwickApp w(settings_with(false));
        w.service().set_base_url(service.url());
        w.resize(1000, 700);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        auto ticks = std::chrono::steady_clock::time_point{};
        w.chat().sending().set_ticks([&ticks] { return ticks; });
        const QString reasoning("The user greets me; a short, friendly answer will do.");

        type_and_enter(w, "hi");
        auto* live = chat_rows(&w)->findChild<QWidget*>("liveBubble");
        QVERIFY(live);
        QVERIFY(QTest::qWaitFor([&] {
            auto* box = live->findChild<QPlainTextEdit*>("reasoningStream");
            return box && box->toPlainText() == reasoning;
        }, 20000));
        auto* toggle = live->findChild<QToolButton*>("reasoningToggle");
        QVERIFY(toggle);
        QCOMPARE(toggle->text(), QString("Thinking\u2026"));
        QVERIFY(live->findChild<QPlainTextEdit*>("reasoningStream")->isVisible());
        QCOMPARE(named<QTextEdit>(&w, "streamText")->toPlainText(), QString("\u258C"));  // no answer yet
        QCOMPARE(w.chat().status(), QString("Thinking\u2026"));
        save_screenshot(&w, "sending_thinking_live");

        // The answer begins 11.6 s after the first piece of reasoning.
        ticks += 11600ms;
        service.release_reasoning();
        QVERIFY(QTest::qWaitFor([&] { return w.chat().sending().stream_buffer() == "Hel"; }, 20000));
        QTRY_COMPARE_WITH_TIMEOUT(toggle->text(), QString("Thought for 12 s"), 10000);
        QCOMPARE(named<QTextEdit>(&w, "streamText")->toPlainText(), QString("Hel \u258C"));  // the answer alone
        QVERIFY(!live->findChild<QPlainTextEdit*>("reasoningStream")->isVisible());
        QTest::mouseClick(toggle, Qt::LeftButton);
        QVERIFY(live->findChild<QPlainTextEdit*>("reasoningStream")->isVisible());
        QTest::mouseClick(toggle, Qt::LeftButton);
        QVERIFY(!live->findChild<QPlainTextEdit*>("reasoningStream")->isVisible());

        ticks += 30s;  // the answer's time is not the reasoning's
        service.release();
        QVERIFY(wait_until_idle(w));
        QCOMPARE(assistant_texts(w), QStringList{"Hello!"});
        auto* drawn = chat_rows(&w)->findChild<QToolButton*>("reasoningToggle");
        QVERIFY(drawn);
        QCOMPARE(drawn->text(), QString("Thought for 12 s"));
        QVERIFY(!drawn->isChecked());
        auto reasoning_box = [&] { return chat_rows(&w)->findChild<QTextBrowser*>("reasoningText"); };
        QVERIFY(!reasoning_box() || !reasoning_box()->isVisible());
        save_screenshot(&w, "sending_thinking_folded");
        QTest::mouseClick(drawn, Qt::LeftButton);
        QVERIFY(reasoning_box() && reasoning_box()->isVisible());
        QCOMPARE(reasoning_box()->toPlainText(), reasoning);
        save_screenshot(&w, "sending_thinking_opened");
        QTest::mouseClick(drawn, Qt::LeftButton);
        QVERIFY(!reasoning_box()->isVisible());

        // Copy all, and the copy of the last reply, take the answer alone.
        QApplication::clipboard()->clear();
        QTest::mouseClick(chat_rows(&w)->findChild<QPushButton*>("copyAll"), Qt::LeftButton);
        QCOMPARE(QApplication::clipboard()->text(), QString("Hello!"));
        QApplication::clipboard()->clear();
        w.chat().copy_last_reply();
        QCOMPARE(QApplication::clipboard()->text(), QString("Hello!"));

        // Saved apart from the answer, after the members every reader knows.
        const auto file = history_store().get_history_dir() / (w.conversations().current_session()->id() + ".json");
        const auto saved = nlohmann::ordered_json::parse(quillon::testing::read_file(file))["messages"];
        QCOMPARE(QString::fromStdString(saved.dump()),
                 QString::fromStdString(R"([{"role":"user","content":"hi"},{"role":"assistant","content":"Hello!",)"
                                        R"("reasoning":"The user greets me; a short, friendly answer will do.",)"
                                        R"("reasoning_seconds":12}])"));

        // The next message sends it back as reasoning, never as the answer's text.
        service.reasoning.clear();
        service.hold_after_first = false;
        type_and_enter(w, "thanks");
        QVERIFY(wait_until_idle(w));
        const auto history = service.requests()[1].second["history"];
        QCOMPARE_JSON(history[1], nlohmann::json({{"role", "assistant"},
                                                  {"content", "Hello!"},
                                                  {"reasoning", reasoning.toStdString()}}));
        // A reply without reasoning shows no such line.
        QCOMPARE(chat_rows(&w)->findChildren<QToolButton*>("reasoningToggle").size(), 1);

        // Opened again: folded, with the time from the file.
        w.chat().open_session(w.conversations().current_session());
        const auto toggles = chat_rows(&w)->findChildren<QToolButton*>("reasoningToggle");
        QCOMPARE(toggles.size(), 1);
        QCOMPARE(toggles[0]->text(), QString("Thought for 12 s"));
        QVERIFY(!toggles[0]->isChecked());
        QVERIFY(!reasoning_box() || !reasoning_box()->isVisible());
        QTest::mouseClick(toggles[0], Qt::LeftButton);
        QCOMPARE(reasoning_box()->toPlainText(), reasoning);
    }

    // Stopped while the model still thinks (here a knowledge-base answer, its sources first): the
    // reasoning so far is the reply, timed to the stop, drawn as it was shown (open) and saved with
    // an empty answer.
    void stop_while_thinking_keeps_the_reasoning() {
        using namespace std::chrono_literals;
        Environment env;
        StandInService service;
        service.reasoning = {"Let me see."};
        service.hold_after_reasoning = true;
        BrightwickApp w(settings_with(true));
        w.service().set_base_url(service.url());
        w.show();
        auto ticks = std::chrono::steady_clock::time_point{};
        w.chat().sending().set_ticks([&ticks] { return ticks; });

        type_and_enter(w, "a hard question");
        QVERIFY(QTest::qWaitFor([&] { return w.chat().sending().stream_reasoning() == "Let me see."; }, 20000));
        ticks += 4s;
        QTest::keyClick(named<QTextEdit>(&w, "userInput"), Qt::Key_Escape);
        QVERIFY(!w.chat().sending().streaming());
        auto* toggle = chat_rows(&w)->findChild<QToolButton*>("reasoningToggle");
        QVERIFY(toggle);
        QCOMPARE(toggle->text(), QString("Thought for 4 s"));
        QVERIFY(toggle->isChecked());
        QCOMPARE(chat_rows(&w)->findChild<QTextBrowser*>("reasoningText")->toPlainText(), QString("Let me see."));
        QCOMPARE_JSON(saved_messages(w)[1], nlohmann::json({{"role", "assistant"},
                                                            {"content", ""},
                                                            {"sources", {"notes.txt", "plan.pdf"}},
                                                            {"reasoning", "Let me see."},
                                                            {"reasoning_seconds", 4}}));
    }

    void failures_shown_not_saved() {
        Environment env;
        StandInService service;
        BrightwickApp w(settings_with(false));
        w.service().set_base_url(service.url());
        w.show();

        // The stream breaks off after one piece: the piece and the error are shown, the piece saved.
        service.break_after_first = true;
        type_and_enter(w, "one");
        QVERIFY(wait_until_idle(w));
        const QStringList shown = assistant_texts(w);
        QCOMPARE(shown.size(), 1);
        QVERIFY2(shown[0].startsWith("Hel\n[Error: ") && shown[0].endsWith("]"), qPrintable(shown[0]));
        QCOMPARE_JSON(saved_messages(w), messages({{"user", "one"}, {"assistant", "Hel"}}));

        // The service reports a failure in the middle of the stream: shown after the piece, never
        // as a complete reply; the piece is saved.
        w.chat().new_chat();
        service.break_after_first = false;
        service.error_after_first = "llama_decode failed";
        type_and_enter(w, "one more");
        QVERIFY(wait_until_idle(w));
        QCOMPARE(assistant_texts(w), QStringList{"Hel\n[Error: llama_decode failed]"});
        QCOMPARE_JSON(saved_messages(w), messages({{"user", "one more"}, {"assistant", "Hel"}}));

        // A message too long for the context is refused with the service's own words.
        w.chat().new_chat();
        service.refusal = "Message too long: 900 tokens, but the context holds 512.";
        type_and_enter(w, "far too long");
        QVERIFY(wait_until_idle(w));
        QCOMPARE(assistant_texts(w), QStringList{"[Error: Message too long: 900 tokens, but the context holds 512.]"});
        QCOMPARE_JSON(saved_messages(w), messages({{"user", "far too long"}}));
        service.refusal.clear();

        // A temperature that is not a number fails before any request.
        w.chat().new_chat();
        w.settings_values().temperature().set("warm");
        type_and_enter(w, "two");
        QVERIFY(wait_until_idle(w));
        QCOMPARE(assistant_texts(w), QStringList{"[Error: could not convert string to float: 'warm']"});
        QCOMPARE(service.requests().size(), std::size_t{3});
        QCOMPARE_JSON(saved_messages(w), messages({{"user", "two"}}));

        // No service: the error alone, and the message saved without a reply.
        w.chat().new_chat();
        w.settings_values().temperature().set("0.7");
        w.service().set_base_url("http://127.0.0.1:" + std::to_string(quillon::testing::free_port()));
        type_and_enter(w, "three");
        QVERIFY(wait_until_idle(w));
        const QStringList down = assistant_texts(w);
        QCOMPARE(down.size(), 1);
        QVERIFY2(down[0].startsWith("[Error: Could not connect to http://127.0.0.1:"), qPrintable(down[0]));
        QCOMPARE_JSON(saved_messages(w), messages({{"user", "three"}}));
        QCOMPARE(w.chat().status(), QString("Ready."));
        QVERIFY(named<QPushButton>(&w, "send")->isEnabled());
    }

    void moving_away_drops_the_reply() {
        Environment env;
        StandInService service;
        service.hold_after_first = true;
        BrightwickApp w(settings_with(false));
        w.service().set_base_url(service.url());
        w.show();

        type_and_enter(w, "left behind");
        QVERIFY(QTest::qWaitFor([&] { return w.chat().sending().stream_buffer() == "Hel"; }, 20000));
        const std::string first_id = w.conversations().current_session()->id();

        // A new conversation while the reply arrives: sending is possible at once, and the
        // message already sent is kept in its own conversation.
        QTest::mouseClick(named<QPushButton>(&w, "newChat"), Qt::LeftButton);
        QVERIFY(!w.chat().sending().streaming());
        QVERIFY(named<QPushButton>(&w, "send")->isEnabled());
        QVERIFY(!named<QTextEdit>(&w, "streamText"));
        QCOMPARE(w.chat().view().row_count(), 0);
        service.release();
        QTest::qWait(300);
        QCOMPARE(w.chat().view().row_count(), 0);
        QVERIFY(w.conversations().history().empty());

        service.hold_after_first = false;
        type_and_enter(w, "new one");
        QVERIFY(wait_until_idle(w));
        QCOMPARE(assistant_texts(w), QStringList{"Hello!"});
        QCOMPARE_JSON(saved_messages(w), messages({{"user", "new one"}, {"assistant", "Hello!"}}));
        const auto first = nlohmann::json::parse(quillon::testing::read_file(history_store().get_history_dir() / (first_id + ".json")));
        QCOMPARE_JSON(first["messages"], messages({{"user", "left behind"}}));
    }

    // The first keystroke asks the service to load its model when none is loaded; the status line
    // says so until it is loaded. More keystrokes within 30 s ask nothing more.
    void model_loads_while_the_user_types() {
        Environment env;
        StandInService service;
        service.set_model_loaded(false);
        BrightwickApp w(settings_with(false));
        w.service().set_base_url(service.url());
        w.show();
        auto* input = named<QTextEdit>(&w, "userInput");
        input->setFocus();
        QTest::keyClick(input, Qt::Key_H);
        QTRY_COMPARE_WITH_TIMEOUT(service.loads(), 1, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(w.chat().status(), QString("Loading model\u2026"), 10000);
        QTest::keyClicks(input, "ello");
        QTest::qWait(300);
        QCOMPARE(service.loads(), 1);
        service.set_model_loaded(true);
        QTRY_COMPARE_WITH_TIMEOUT(w.chat().status(), QString("Ready."), 10000);
        QCOMPARE(input->toPlainText(), QString("hello"));
        QCOMPARE(service.loads(), 1);
        QVERIFY(service.requests().empty());  // nothing was sent
    }

    void failed_save_is_reported() {
        Environment env;
        StandInService service;
        BrightwickApp w(settings_with(true));
        w.service().set_base_url(service.url());
        w.show();

        // The conversation's file name is taken by a directory: the save cannot succeed.
        std::filesystem::create_directories(env.history() / (w.conversations().current_session()->id() + ".json") / "blocker");
        type_and_enter(w, "hello");
        QVERIFY(wait_until_idle(w));
        QVERIFY2(w.chat().status().startsWith("Could not save this chat: "), qPrintable(w.chat().status()));
        QVERIFY(named<QPushButton>(&w, "send")->isEnabled());
        QCOMPARE(assistant_texts(w), QStringList{"From the knowledge base."});

        type_and_enter(w, "still possible");
        QVERIFY(wait_until_idle(w));
        QCOMPARE(service.requests().size(), std::size_t{2});
    }

    // The real embedded service with the tiny model, both ways.
    void real_service() {
        for (const bool rag : {false, true}) {
            Environment env;
            BrightwickApp w(settings_with(rag));
            w.show();
            QVERIFY(QTest::qWaitFor([&] { return w.service().status_text().endsWith("Running"); }, 60000));
            type_and_enter(w, "Say hello");
            QVERIFY(wait_until_idle(w, 120000));
            QCOMPARE(w.chat().status(), QString("Ready."));
            const auto saved = saved_messages(w);
            QVERIFY(saved.size() == 1 || saved.size() == 2);
            QCOMPARE_JSON(saved[0], nlohmann::json({{"role", "user"}, {"content", "Say hello"}}));
            // The model's reply is saved exactly as received, and nothing but it was shown.
            const QStringList shown = assistant_texts(w);
            for (const auto& text : shown) QVERIFY2(!text.contains("[Error:"), qPrintable(text));
            if (saved.size() == 2) QCOMPARE_JSON(saved[1]["role"], "assistant");
            if (!rag) save_screenshot(&w, "sending_real_service");
        }
    }

    // The embedded service with a tiny model of each family, carrying the family's real chat
    // template, made to write a reply in the family's own syntax: the window shows the answer alone,
    // the reasoning folded above it, and saves the reasoning apart.
    void real_service_keeps_each_familys_reasoning_apart() {
        for (const quillon::testing::Family& family : quillon::testing::kFamilies) {
            const QString name = QString::fromUtf8(family.name);
            Environment env;
            std::filesystem::copy_file(quillon::testing::family_model(family.name), env.data_dir() / "models" / "llm.gguf",
                                       std::filesystem::copy_options::overwrite_existing);
            quillon::testing::ModelHooks hooks;
            hooks.script(std::string(family.thinking_reply ? family.thinking_reply : "Hello there."));
            BrightwickApp w(settings_with(false), hooks.hooks());
            w.resize(1000, 700);
            w.show();
            QVERIFY(QTest::qWaitForWindowExposed(&w));
            QVERIFY2(QTest::qWaitFor([&] { return w.service().status_text().endsWith("Running"); }, 60000), qPrintable(name));
            type_and_enter(w, "hi");
            QVERIFY2(wait_until_idle(w, 120000), qPrintable(name));
            const QStringList shown = assistant_texts(w);
            QCOMPARE(shown.size(), 1);
            QCOMPARE(shown[0].trimmed() + " (" + name + ")", "Hello there. (" + name + ")");
            const auto saved = saved_messages(w);
            QCOMPARE(saved.size(), 2u);
            QCOMPARE(QString::fromStdString(saved[1]["content"].get<std::string>()).trimmed(), QString("Hello there."));
            const auto toggles = chat_rows(&w)->findChildren<QToolButton*>("reasoningToggle");
            if (family.thinking_reply == nullptr) {
                QVERIFY2(!saved[1].contains("reasoning"), qPrintable(name));
                QVERIFY2(toggles.isEmpty(), qPrintable(name));
                continue;
            }
            QCOMPARE(QString::fromStdString(saved[1]["reasoning"].get<std::string>()).trimmed() + " (" + name + ")",
                     "Let me think. (" + name + ")");
            QCOMPARE(toggles.size(), 1);
            QVERIFY2(toggles[0]->text().startsWith("Thought"), qPrintable(toggles[0]->text()));
            // Folded, however fast the reply came (its answer may arrive in the same poll as its end).
            QVERIFY2(!toggles[0]->isChecked(), qPrintable(name));
            QTest::mouseClick(toggles[0], Qt::LeftButton);
            const auto box = [&] { return chat_rows(&w)->findChild<QTextBrowser*>("reasoningText"); };
            QTRY_VERIFY2_WITH_TIMEOUT(box() && box()->isVisible(), qPrintable(name), 5000);
            QCOMPARE(box()->toPlainText().trimmed(), QString("Let me think."));
            if (name == "qwen3") save_screenshot(&w, "sending_real_thinking_model");
        }
    }

    void api_key_refusal_is_shown() {
        Environment env;
        config::Settings s = settings_with(true);
        s.brightwick_api_key = "secret-key";
        BrightwickApp w(s);
        w.show();
        QVERIFY(wait_answering(w));
        type_and_enter(w, "anyone there?");
        QVERIFY(wait_until_idle(w));
        // The window sends no key: the service's refusal is shown in its own words, never as an
        // empty reply, and nothing of it is saved.
        QCOMPARE(assistant_texts(w), QStringList{"[Error: Missing Authorization header]"});
        QCOMPARE_JSON(saved_messages(w), messages({{"user", "anyone there?"}}));
    }
};

QTEST_MAIN(SendingTest)
#include "sending_test.moc"
