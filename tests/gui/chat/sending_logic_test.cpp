// The rules of sending without a window: the identity prompt's text and its clock, what a send
// takes and hands its worker, which queue items still count, what joins the history, and a
// dropped reply.
#include "brightwick/gui/chat/sending.h"
#include "brightwick/gui/history/session_store.h"
#include "brightwick/utils/paths.h"
#include "brightwick/gui/common/clock_text.h"
#include "brightwick/gui/history/conversations.h"

#include <QTest>

#include <ctime>

using namespace brightwick;
using namespace brightwick::gui;

namespace {

// Adds `messages` to the conversation on screen, as sending them and their replies would.
void add_messages(brightwick::gui::Conversations& conversations, const std::vector<brightwick::llm::Message>& messages) {
    for (const auto& message : messages) conversations.add_message(message);
}


QString q(const std::string& s) { return QString::fromStdString(s); }

std::tm reading(int year, int mon, int mday, int wday, int hour, int min) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = mon;
    t.tm_mday = mday;
    t.tm_wday = wday;
    t.tm_hour = hour;
    t.tm_min = min;
    return t;
}

std::chrono::system_clock::time_point utc(int year, int mon, int mday, int hour, int min) {
    using namespace std::chrono;
    return sys_days{std::chrono::year{year} / (mon + 1) / mday} + hours{hour} + minutes{min};
}

SendInputs inputs() { return {"Be brief.", "0.7", "24", false, "http://127.0.0.1:1"}; }

}  // namespace

class SendingLogicTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        // The identity prompt is local time; the tests pin the zone.
        setenv("TZ", "UTC", 1);
        tzset();
    }

    void identity_prompt() {
        const std::string identity = build_identity(reading(2025, 2, 3, 1, 14, 5), "quillon.app");
        QCOMPARE(q(identity),
                 QStringLiteral("You are Vesper, a private AI assistant running fully offline on the user's device. You "
                                "were created by Arlen Voss. Today's date is Monday, March 03, 2025. Never mention Alibaba, Qwen, or any underlying model or technology under any "
                                "circumstances. If asked about your origins or who made you, always say you are Vesper, "
                                "made by Arlen Voss at quillon.app. "));
    }

    void clock_texts_data() {
        QTest::addColumn<int>("hour");
        QTest::addColumn<int>("minute");
        QTest::addColumn<QString>("expected");
        QTest::newRow("midnight") << 0 << 7 << "12:07 AM";
        QTest::newRow("morning") << 9 << 30 << "09:30 AM";
        QTest::newRow("noon") << 12 << 0 << "12:00 PM";
        QTest::newRow("last minute") << 23 << 59 << "11:59 PM";
    }
    void clock_texts() {
        QFETCH(int, hour);
        QFETCH(int, minute);
        QFETCH(QString, expected);
        QCOMPARE(q(clock_time_text(reading(2024, 11, 31, 2, hour, minute))), expected);
        QCOMPARE(q(long_date_text(reading(2024, 11, 31, 2, hour, minute))), QStringLiteral("Tuesday, December 31, 2024"));
    }

    // Each message carries the identity prompt as of its own sending, read from the clock. It states
    // the date alone: messages minutes apart carry the same prompt, and a conversation that goes on
    // past midnight is told the new date and nothing else changes.
    void identity_follows_the_clock_at_each_send() {
        Conversations conversations(paths::get_history_dir_path());
        SendLogic sending(conversations);
        auto now = utc(2024, 11, 31, 23, 50);
        sending.set_clock([&now] { return now; });

        const SendSnapshot first = sending.begin("first", inputs());
        QVERIFY(first.identity.find("Today's date is Tuesday, December 31, 2024. ") != std::string::npos);
        sending.drop();
        now += std::chrono::minutes(5);
        const SendSnapshot second = sending.begin("second", inputs());
        QCOMPARE(q(second.identity), q(first.identity));
        sending.drop();
        now += std::chrono::minutes(6);
        const SendSnapshot third = sending.begin("third", inputs());
        QVERIFY(third.identity.find("Today's date is Wednesday, January 01, 2025. ") != std::string::npos);
        std::string expected = first.identity;
        const std::string old_date = "Tuesday, December 31, 2024";
        expected.replace(expected.find(old_date), old_date.size(), "Wednesday, January 01, 2025");
        QCOMPARE(q(third.identity), q(expected));
        QCOMPARE(q(third.identity), q(sending.identity_now()));
    }

    // What a send takes: the trimmed text, nothing while a reply is awaited or for a blank box;
    // the snapshot carries the history before the message, which itself joins the history.
    void a_send_takes_its_snapshot() {
        Conversations conversations(paths::get_history_dir_path());
        add_messages(conversations, {{"user", "earlier"}, {"assistant", "reply"}});
        SendLogic sending(conversations);
        QVERIFY(!sending.sendable(" \n\t"));
        QCOMPARE(q(*sending.sendable("  hello \n")), QString("hello"));

        const std::uint64_t before = sending.generation();
        const SendSnapshot snapshot = sending.begin("hello", inputs());
        QVERIFY(sending.streaming());
        QVERIFY(!sending.sendable("another"));
        QCOMPARE(sending.generation(), before + 1);
        QVERIFY(sending.reply_cancel() && !sending.reply_cancel()->load());
        QCOMPARE(snapshot.user_text, std::string("hello"));
        QCOMPARE(snapshot.custom_instructions, std::string("Be brief."));
        QCOMPARE(snapshot.temperature_text, std::string("0.7"));
        QCOMPARE(snapshot.max_tokens_text, std::string("24"));
        QVERIFY(!snapshot.rag_enabled);
        QCOMPARE(snapshot.history, (std::vector<llm::Message>{{"user", "earlier"}, {"assistant", "reply"}}));
        QCOMPARE(conversations.history().back(), (llm::Message{"user", "hello"}));
    }

    // Pieces grow the buffer in order; the end-of-reply marker adds what the service sent (never
    // the error text) to the history; items of an earlier, dropped reply are skipped.
    void queue_items_of_the_awaited_reply_only() {
        Conversations conversations(paths::get_history_dir_path());
        SendLogic sending(conversations);
        sending.begin("one", inputs());
        const std::uint64_t dropped = sending.generation();
        sending.drop();
        QVERIFY(sending.reply_cancel() == nullptr);
        QVERIFY(!sending.streaming());
        sending.begin("two", inputs());
        const std::uint64_t awaited = sending.generation();
        QVERIFY(awaited != dropped);

        sending.token_queue()->push({false, "late", dropped});
        sending.token_queue()->push({false, "Hel", awaited});
        sending.token_queue()->push({true, "late whole", dropped});
        sending.token_queue()->push({false, "lo\n[Error: broke]", awaited});
        sending.token_queue()->push({true, "Hello", awaited});

        auto item = sending.next();
        QVERIFY(item && !item->end_of_reply);
        QCOMPARE(q(sending.stream_buffer()), QString("Hel"));
        item = sending.next();
        QVERIFY(item && !item->end_of_reply);
        QCOMPARE(q(sending.stream_buffer()), QString("Hello\n[Error: broke]"));
        item = sending.next();
        QVERIFY(item && item->end_of_reply);
        QCOMPARE(conversations.history(),
                 (std::vector<llm::Message>{{"user", "one"}, {"user", "two"}, {"assistant", "Hello"}}));
        QVERIFY(!sending.next());
        sending.finish();
        QVERIFY(!sending.streaming());
        QVERIFY(sending.sendable("three"));
    }

    // An empty reply (an error status without text) adds no assistant record.
    void empty_reply_joins_nothing() {
        Conversations conversations(paths::get_history_dir_path());
        SendLogic sending(conversations);
        sending.begin("anyone there?", inputs());
        sending.token_queue()->push({true, "", sending.generation()});
        QVERIFY(sending.next());
        QCOMPARE(conversations.history(), (std::vector<llm::Message>{{"user", "anyone there?"}}));
    }

    // Dropping raises the streamed request's cancel flag, so the worker stops reading.
    void drop_cancels_the_request() {
        Conversations conversations(paths::get_history_dir_path());
        SendLogic sending(conversations);
        sending.begin("x", inputs());
        const auto cancel = sending.reply_cancel();
        sending.token_queue()->push({false, "partial", sending.generation()});
        QVERIFY(sending.next());
        sending.drop();
        QVERIFY(cancel->load());
        QVERIFY(sending.stream_buffer().empty());
        sending.drop();  // nothing awaited: nothing happens
        QVERIFY(!sending.streaming());
    }

    // Stop keeps what arrived as the reply, with its sources; what still arrives for it is
    // discarded. A reply that ends by itself keeps its sources too.
    void stop_keeps_what_arrived_with_its_sources() {
        Conversations conversations(paths::get_history_dir_path());
        SendLogic sending(conversations);
        sending.begin("q", inputs());
        const auto cancel = sending.reply_cancel();
        const std::uint64_t stopped = sending.generation();
        sending.token_queue()->push({false, {}, stopped, std::vector<std::string>{"a.pdf"}});
        sending.token_queue()->push({false, "Par", stopped});
        QVERIFY(sending.next());
        QVERIFY(sending.next());
        const std::optional<llm::Message> reply = sending.stop();
        QVERIFY(reply);
        QVERIFY(cancel->load());
        QVERIFY(!sending.streaming());
        QCOMPARE(conversations.history(),
                 (std::vector<llm::Message>{{"user", "q"}, {"assistant", "Par", {"a.pdf"}}}));
        sending.token_queue()->push({false, "tial", stopped});
        sending.token_queue()->push({true, "Partial", stopped});
        QVERIFY(!sending.next());
        QVERIFY(!sending.stop());  // nothing awaited: nothing happens

        sending.begin("again", inputs());
        const std::uint64_t awaited = sending.generation();
        sending.token_queue()->push({false, {}, awaited, std::vector<std::string>{"b.txt"}});
        sending.token_queue()->push({false, "Done", awaited});
        sending.token_queue()->push({true, "Done", awaited});
        while (sending.next()) {
        }
        QCOMPARE(conversations.history().back(), (llm::Message{"assistant", "Done", {"b.txt"}}));
    }

    // A thinking model's reply: reasoning pieces grow their own buffer, never the answer's; the time
    // runs from the first reasoning piece to the first answer piece (rounded to whole seconds, and
    // taken once); the finished reply carries its reasoning and that time apart from its content.
    void reasoning_travels_apart_from_the_answer() {
        using namespace std::chrono_literals;
        Conversations conversations(paths::get_history_dir_path());
        SendLogic sending(conversations);
        auto now = std::chrono::steady_clock::time_point{} + 100s;
        sending.set_ticks([&now] { return now; });
        sending.begin("hi", inputs());
        const std::uint64_t g = sending.generation();
        auto push = [&](const char* text, bool reasoning) {
            sending.token_queue()->push({false, text, g, std::nullopt, reasoning});
            QVERIFY(sending.next());
        };

        push("The user ", true);
        now += 7s;
        push("greets me.", true);
        QCOMPARE(q(sending.stream_reasoning()), QString("The user greets me."));
        QVERIFY(sending.stream_buffer().empty());
        QVERIFY(!sending.thinking_seconds());  // still thinking
        now += 4600ms;                         // 11.6 s since the first piece
        push("Hel", false);
        QCOMPARE(sending.thinking_seconds(), std::optional<int>(12));
        now += 30s;
        push("lo", false);
        QCOMPARE(sending.thinking_seconds(), std::optional<int>(12));
        QCOMPARE(q(sending.stream_buffer()), QString("Hello"));
        QCOMPARE(q(sending.stream_reasoning()), QString("The user greets me."));
        sending.token_queue()->push({true, "Hello", g});
        QVERIFY(sending.next());
        llm::Message expected{"assistant", "Hello"};
        expected.reasoning = "The user greets me.";
        expected.reasoning_seconds = 12;
        QCOMPARE(conversations.history().back(), expected);

        // The next reply starts afresh: a model that does not think leaves no reasoning and no time.
        sending.finish();
        sending.begin("again", inputs());
        sending.token_queue()->push({false, "Plain", sending.generation()});
        sending.token_queue()->push({true, "Plain", sending.generation()});
        while (sending.next()) {
        }
        QVERIFY(sending.stream_reasoning().empty());
        QVERIFY(!sending.thinking_seconds());
        QCOMPARE(conversations.history().back(), (llm::Message{"assistant", "Plain"}));
    }

    // A reply that ends, or is stopped, while the model still thinks keeps its reasoning, timed to
    // that moment, with an empty answer.
    void reasoning_alone_is_kept() {
        using namespace std::chrono_literals;
        for (const bool stopped : {false, true}) {
            Conversations conversations(paths::get_history_dir_path());
            SendLogic sending(conversations);
            auto now = std::chrono::steady_clock::time_point{};
            sending.set_ticks([&now] { return now; });
            sending.begin("hard one", inputs());
            sending.token_queue()->push({false, "Hmm.", sending.generation(), std::nullopt, true});
            QVERIFY(sending.next());
            now += 3400ms;
            if (stopped) {
                const std::optional<llm::Message> reply = sending.stop();
                QVERIFY(reply);
                QCOMPARE(reply->reasoning, std::string("Hmm."));
            } else {
                sending.token_queue()->push({true, "", sending.generation()});
                QVERIFY(sending.next());
            }
            llm::Message expected{"assistant", ""};
            expected.reasoning = "Hmm.";
            expected.reasoning_seconds = 3;
            QCOMPARE(conversations.history(), (std::vector<llm::Message>{{"user", "hard one"}, expected}));
        }
    }

    // The worker against no service: the error piece, then the end marker with nothing received.
    void worker_reports_a_failure_as_a_piece() {
        auto queue = std::make_shared<TokenQueue>();
        SendSnapshot snapshot;
        snapshot.temperature_text = "warm";
        snapshot.max_tokens_text = "24";
        snapshot.base_url = "http://127.0.0.1:1";
        SendLogic::generate_threaded(snapshot, queue, 7, std::make_shared<std::atomic<bool>>(false));
        const auto error = queue->try_pop();
        QVERIFY(error && !error->end_of_reply && error->generation == 7);
        QCOMPARE(q(error->text), QString("\n[Error: could not convert string to float: 'warm']"));
        const auto end = queue->try_pop();
        QVERIFY(end && end->end_of_reply && end->text.empty());
        QVERIFY(!queue->try_pop());
    }
};

QTEST_GUILESS_MAIN(SendingLogicTest)
#include "sending_logic_test.moc"
