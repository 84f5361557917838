// The pure rules of sending, without a window: the identity prompt's text, the system prompt with
// custom instructions, reading the number texts, the request bodies, the token stream's lines, and
// answers written out for the knowledge-base log.
#include "brightwick/gui/clock_text.h"
#include "brightwick/gui/send_logic.h"

#include <QTest>

#include <cmath>

using namespace brightwick;
using namespace brightwick::gui;

// JSON values compared through their text, which QtTest can show when they differ.
#define QCOMPARE_JSON(actual, expected)                                  \
    QCOMPARE(QString::fromStdString(nlohmann::json(actual).dump()), \
             QString::fromStdString(nlohmann::json(expected).dump()))

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// Month and weekday count from zero as in std::tm, while the year is given in full. reading(2025,
// 2, 3, 1, 14, 5) is therefore Monday, March 3, 2025 at 14:05. Nothing derives the weekday from
// the date, so the caller must pass a matching one.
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

// Parsing the body first keeps the checks independent of key order and spacing in the text; a body
// that is not JSON throws here.
nlohmann::json parsed(const std::string& body) { return nlohmann::json::parse(body); }

}  // namespace

// QtTest pairs each slot with the one of the same name ending in _data and runs it once per row,
// so the two names must change together.
class SendLogicTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void identity_prompt() {
        // A fixed reading makes the date and time in the text predictable. The trailing space
        // belongs to the prompt and is compared too.
        const std::string identity = build_identity(reading(2025, 2, 3, 1, 14, 5), "quillon.app");
        QCOMPARE(q(identity),
                 QStringLiteral("You are Vesper, a private AI assistant running fully offline on the user's device. You "
                                "were created by Arlen Voss. Today's date is Monday, March 03, 2025 and the current time "
                                "is 02:05 PM. Never mention Alibaba, Qwen, or any underlying model or technology under any "
                                "circumstances. If asked about your origins or who made you, always say you are Vesper, "
                                "made by Arlen Voss at quillon.app. "));
        // The process-wide prompt is built once and keeps its text.
        QCOMPARE(&LOCKED_IDENTITY(), &LOCKED_IDENTITY());
        // Only the ending is compared, because LOCKED_IDENTITY takes no reading and its date and
        // time can't be predicted here.
        QVERIFY(LOCKED_IDENTITY().ends_with("made by Arlen Voss at quillon.app. "));
    }

    void clock_texts_data() {
        QTest::addColumn<int>("hour");
        QTest::addColumn<int>("minute");
        QTest::addColumn<QString>("expected");
        // The rows sit at the edges of the 12-hour clock: hour 0 and hour 12 both print as 12,
        // told apart by AM and PM, and hour 9 is padded to 09.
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
        // The date is the same for every row, so the hour must not affect it; month 11 is December
        // and weekday 2 is Tuesday.
        QCOMPARE(q(long_date_text(reading(2024, 11, 31, 2, hour, minute))), QStringLiteral("Tuesday, December 31, 2024"));
    }

    void system_prompt_data() {
        QTest::addColumn<QString>("instructions");
        QTest::addColumn<QString>("expected");
        QTest::newRow("empty") << "" << "ID. ";
        // U+3000 is a space outside ASCII, taking three bytes in UTF-8, so a bytewise check for
        // ASCII blanks would wrongly count this text as instructions.
        QTest::newRow("white space only") << " \n\t\u3000" << "ID. ";
        // White space decides only whether there are instructions at all. Once there are, they
        // follow a blank line untrimmed, with their leading spaces and final newline.
        QTest::newRow("instructions kept unchanged") << "  Be brief.\n" << "ID. \n\n  Be brief.\n";
    }
    void system_prompt() {
        QFETCH(QString, instructions);
        QFETCH(QString, expected);
        QCOMPARE(q(final_system_prompt("ID. ", instructions.toStdString())), expected);
    }

    void float_texts_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("expected");
        QTest::newRow("plain") << "0.7" << 0.7;
        QTest::newRow("surrounding white space") << " 1.2\n" << 1.2;
        QTest::newRow("whole number") << "1" << 1.0;
        QTest::newRow("plus sign") << "+0.5" << 0.5;
        QTest::newRow("exponent") << "2e-1" << 0.2;
        QTest::newRow("negative") << "-3" << -3.0;
    }
    void float_texts() {
        QFETCH(QString, text);
        QFETCH(double, expected);
        QCOMPARE(read_float_text(text.toStdString()), expected);
    }

    void bad_number_texts() {
        // Each message must quote the rejected text exactly. "+-1" guards against dropping the
        // plus sign and then reading -1, and "0.7x" against accepting a valid beginning.
        const std::pair<const char*, const char*> floats[] = {
            {"abc", "could not convert string to float: 'abc'"},
            {"", "could not convert string to float: ''"},
            {"0.7x", "could not convert string to float: '0.7x'"},
            {"+-1", "could not convert string to float: '+-1'"},
            {"1,5", "could not convert string to float: '1,5'"},
        };
        for (const auto& [text, message] : floats) {
            try {
                read_float_text(text);
                QFAIL(text);
            } catch (const std::invalid_argument& e) {
                QCOMPARE(QString::fromUtf8(e.what()), QString::fromUtf8(message));
            }
        }
        // "1.5" is refused rather than cut to 1. The twenty-digit number exceeds the 64-bit
        // maximum of 9223372036854775807 and is reported like any malformed text, not clamped.
        const std::pair<const char*, const char*> ints[] = {
            {"1.5", "invalid literal for int() with base 10: '1.5'"},
            {"20 48", "invalid literal for int() with base 10: '20 48'"},
            {"", "invalid literal for int() with base 10: ''"},
            {"99999999999999999999", "invalid literal for int() with base 10: '99999999999999999999'"},
        };
        for (const auto& [text, message] : ints) {
            try {
                read_int_text(text);
                QFAIL(text);
            } catch (const std::invalid_argument& e) {
                QCOMPARE(QString::fromUtf8(e.what()), QString::fromUtf8(message));
            }
        }
        QCOMPARE(read_int_text(" 2048 "), std::int64_t{2048});
        QCOMPARE(read_int_text("+7"), std::int64_t{7});
        // Overflow differs between the two readers: a float too large becomes infinity without an
        // exception, whereas read_int_text throws.
        QVERIFY(std::isinf(read_float_text("1e999")));
    }

    void request_bodies() {
        SendSnapshot s;
        s.user_text = "What is \"this\"?";
        // A whole number on purpose: the body must still carry 1.0, and the checks below would
        // fail on an integer 1.
        s.temperature_text = "1";
        s.max_tokens_text = "64";
        s.history = {{"user", "earlier"}, {"assistant", "reply"}};

        const auto rag = parsed(rag_query_body(s, "SYS"));
        // The snapshot has two history messages, yet exactly these four keys are expected, so the
        // knowledge-base request leaves the history out.
        const nlohmann::json expected = {
            {"max_tokens", 64}, {"system_prompt", "SYS"}, {"temperature", 1.0}, {"user_prompt", "What is \"this\"?"}};
        QCOMPARE_JSON(rag, expected);
        QVERIFY(rag["temperature"].is_number_float());
        QVERIFY(rag["max_tokens"].is_number_integer());

        const auto gen = parsed(generate_body(s, "SYS"));
        const nlohmann::json history = {{{"role", "user"}, {"content", "earlier"}}, {{"role", "assistant"}, {"content", "reply"}}};
        QCOMPARE_JSON(gen["history"], history);
        QCOMPARE_JSON(gen["stream"], true);
        QCOMPARE_JSON(gen["system_prompt"], "SYS");
        QVERIFY(gen["temperature"].is_number_float());
        QVERIFY(!gen.contains("top_k"));

        // Both builders convert the number texts themselves, so a bad one surfaces as an exception
        // while the body is being built.
        s.max_tokens_text = "many";
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, rag_query_body(s, "SYS"));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, generate_body(s, "SYS"));
    }

    void stream_lines() {
        QVERIFY(!stream_payload(""));
        QVERIFY(!stream_payload("event: x"));
        // The blank after the colon is part of the prefix; without it the line yields no payload.
        QVERIFY(!stream_payload("data:no blank"));
        // The end marker comes back as an ordinary payload. It isn't valid JSON, so it has to be
        // recognised before stream_token, which throws on such text.
        QCOMPARE(q(std::string(*stream_payload("data: [DONE]"))), QStringLiteral("[DONE]"));
        // The doubled backslash leaves the escape for the JSON parser to decode, rather than the
        // C++ compiler.
        const char* with_token = "{\"token\": \"Hi \\u00e9\"}";
        const char* without = "{\"other\": 1}";
        const char* not_text = "{\"token\": 5}";
        QCOMPARE(q(stream_token(with_token)), QStringLiteral("Hi \u00e9"));
        // A missing token and one that isn't text both give an empty string, unlike malformed
        // JSON, which throws.
        QCOMPARE(q(stream_token(without)), QString());
        QCOMPARE(q(stream_token(not_text)), QString());
        QVERIFY_THROWS_EXCEPTION(nlohmann::json::exception, stream_token("not json"));
    }

    void log_answers_data() {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("expected");
        QTest::newRow("added") << "{\"doc_name\": \"report.pdf\", \"chunks_added\": 12}"
                               << "{'doc_name': 'report.pdf', 'chunks_added': 12}";
        QTest::newRow("refused") << "{\"detail\": \"File too large.\"}" << "{'detail': 'File too large.'}";
        // A text holding only a single quote switches to double quotes outside. With both kinds
        // inside, as in the next row, single quotes stay outside and the inner one is escaped.
        QTest::newRow("quote inside") << "{\"doc_name\": \"it's.txt\"}" << "{'doc_name': \"it's.txt\"}";
        QTest::newRow("both quotes") << "{\"d\": \"it's \\\"x\\\"\"}" << "{'d': 'it\\'s \"x\"'}";
        QTest::newRow("control characters") << "{\"d\": \"a\\nb\\u0001\\\\\"}" << "{'d': 'a\\nb\\x01\\\\'}";
        QTest::newRow("non-ASCII as itself") << "{\"d\": \"caf\u00e9\"}" << "{'d': 'caf\u00e9'}";
        // The values take Python's spelling, True and None, and 1.0 keeps its fraction instead of
        // shrinking to 1.
        QTest::newRow("other values") << "{\"a\": [1, 2.5, true, null], \"b\": {}, \"c\": 1.0}"
                                      << "{'a': [1, 2.5, True, None], 'b': {}, 'c': 1.0}";
    }
    void log_answers() {
        QFETCH(QString, json);
        QFETCH(QString, expected);
        // ordered_json keeps the keys in the order they arrived; plain nlohmann::json would sort
        // them and put chunks_added before doc_name in the first row.
        QCOMPARE(q(python_repr(nlohmann::ordered_json::parse(json.toStdString()))), expected);
    }
};

QTEST_GUILESS_MAIN(SendLogicTest)
#include "send_logic_test.moc"
