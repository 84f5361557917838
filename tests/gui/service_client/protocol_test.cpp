// What the window says to its service and how it reads the answers, without a window: the system
// prompt with custom instructions, the request bodies, the token stream's lines, the counts line,
// the unload result, and answers written out for the knowledge-base log.
#include "brightwick/gui/service_client/protocol.h"

#include <httplib.h>

#include <QTest>

#include <cmath>
#include <thread>

using namespace brightwick;
using namespace brightwick::gui;

// JSON values compared through their text, which QtTest can show when they differ.
#define QCOMPARE_JSON(actual, expected)                                  \
    QCOMPARE(QString::fromStdString(nlohmann::json(actual).dump()), \
             QString::fromStdString(nlohmann::json(expected).dump()))

namespace {

// Failed comparisons print both sides only for types QtTest can show, and std::string is not one
// of them, so texts pass through here as UTF-8 first.
QString q(const std::string& s) { return QString::fromStdString(s); }

// nlohmann::json sorts object members by key, so comparing two dumps ignores the order a body was
// written in. Tests where order counts parse with ordered_json instead.
nlohmann::json parsed(const std::string& body) { return nlohmann::json::parse(body); }

}  // namespace

// QtTest runs each private slot as a test, in declaration order. A slot whose name ends in _data
// is not a test: it fills the rows for the slot named without that ending.
class ProtocolTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Instructions made of white space alone add nothing, and the ideographic space U+3000 counts
    // as white space too. Other text is appended after a blank line without being trimmed, so the
    // leading blanks and the final newline of "  Be brief.\n" survive.
    void system_prompt_data() {
        QTest::addColumn<QString>("instructions");
        QTest::addColumn<QString>("expected");
        QTest::newRow("empty") << "" << "ID. ";
        QTest::newRow("white space only") << " \n\t\u3000" << "ID. ";
        QTest::newRow("instructions kept unchanged") << "  Be brief.\n" << "ID. \n\n  Be brief.\n";
    }
    void system_prompt() {
        QFETCH(QString, instructions);
        QFETCH(QString, expected);
        QCOMPARE(q(final_system_prompt("ID. ", instructions.toStdString())), expected);
    }

    // The snapshot holds temperature and token limit as typed text, and the bodies must carry them
    // as JSON numbers: "1" becomes 1.0 and "64" becomes 64.
    void request_bodies() {
        SendSnapshot s;
        s.user_text = "What is \"this\"?";
        s.temperature_text = "1";
        s.max_tokens_text = "64";
        s.history = {{"user", "earlier"}, {"assistant", "reply"}};

        // The knowledge-base question carries the conversation too, and streams.
        const auto rag = parsed(rag_query_body(s, "SYS"));
        // In nested braces nlohmann turns a list of string-keyed pairs into an object and other
        // lists into an array, so history becomes an array of two role and content objects.
        const nlohmann::json expected = {
            {"history", {{{"role", "user"}, {"content", "earlier"}}, {{"role", "assistant"}, {"content", "reply"}}}},
            {"max_tokens", 64},
            {"stream", true},
            {"system_prompt", "SYS"},
            {"temperature", 1.0},
            {"user_prompt", "What is \"this\"?"}};
        // The whole body is compared, so an extra or missing member fails here. For the generate
        // body below, only chosen members are checked.
        QCOMPARE_JSON(rag, expected);
        // rag is const, and operator[] on a const json requires the key to exist. The comparison
        // above leaves the test on a mismatch, so both keys are present by now.
        QVERIFY(rag["temperature"].is_number_float());
        QVERIFY(rag["max_tokens"].is_number_integer());

        const auto gen = parsed(generate_body(s, "SYS"));
        const nlohmann::json history = {{{"role", "user"}, {"content", "earlier"}}, {{"role", "assistant"}, {"content", "reply"}}};
        QCOMPARE_JSON(gen["history"], history);
        QCOMPARE_JSON(gen["stream"], true);
        QCOMPARE_JSON(gen["system_prompt"], "SYS");
        QVERIFY(gen["temperature"].is_number_float());
        QVERIFY(!gen.contains("top_k"));

        // Only this field changes, so the exception must come from the token text. Both builders
        // refuse it instead of sending a default.
        s.max_tokens_text = "many";
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, rag_query_body(s, "SYS"));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, generate_body(s, "SYS"));
    }

    // An earlier answer's reasoning goes back as its own member after role and content, on both
    // paths; an answer without reasoning has no such member, and the reasoning is never content.
    void history_carries_reasoning() {
        SendSnapshot s;
        s.user_text = "And now?";
        s.temperature_text = "0.7";
        s.max_tokens_text = "64";
        // The empty braces fill the member between content and reasoning, which is not under test
        // here. The last entry leaves both out.
        s.history = {{"user", "Hi"}, {"assistant", "Hello!", {}, "The user greets me."}, {"assistant", "Plain."}};
        const std::string expected = R"([{"role":"user","content":"Hi"},)"
                                     R"({"role":"assistant","content":"Hello!","reasoning":"The user greets me."},)"
                                     R"({"role":"assistant","content":"Plain."}])";
        // ordered_json keeps the members as written, which lets the text comparison check that
        // reasoning comes after content. Plain json would sort them to content, reasoning, role.
        for (const std::string& body : {generate_body(s, "SYS"), rag_query_body(s, "SYS")})
            QCOMPARE(q(nlohmann::ordered_json::parse(body)["history"].dump()), q(expected));
    }

    void stream_events() {
        // One line of the stream and the event it must give. Sources are optional because an empty
        // list, sent when no chunks were found, differs from a line that says nothing about
        // sources.
        struct Case {
            const char* line;
            std::string token;
            std::optional<std::vector<std::string>> sources;
            std::optional<std::string> error;
            bool done;
            // Placed last with a default so that the rows without reasoning can leave it out.
            std::string reasoning = {};
        };
        // Sources keep the order of first appearance. In the row with pages, eight chunks give
        // seven sources because manual.pdf page 12 comes twice, while its page 3 stays separate.
        // The page "7" is text, not a number, so x.pdf gets no page. The ending picks the word,
        // ignoring case: "ch." for Birds.EPUB, "slide" for talk.pptx, "p." for others such as
        // notes.v2. An error that is an object is passed on as compact JSON text, and a bare line
        // with a detail member becomes an error although it lacks the "data: " prefix.
        const Case cases[] = {
            {"", "", std::nullopt, std::nullopt, false},
            {": comment", "", std::nullopt, std::nullopt, false},
            {"data: {\"token\": \"Hi \\u00e9\"}", "Hi \u00e9", std::nullopt, std::nullopt, false},
            {"data: [DONE]", "", std::nullopt, std::nullopt, true},
            {"data: {\"error\": \"llama_decode failed\"}", "", std::nullopt, "llama_decode failed", false},
            {"data: {\"error\": {\"message\": \"m\"}}", "", std::nullopt, "{\"message\":\"m\"}", false},
            {"data: {\"rag_used\": true, \"context_chunks\": [{\"source\": \"a.pdf\"}, {\"source\": \"b.txt\"}, "
             "{\"source\": \"a.pdf\"}, {\"text\": \"no source\"}]}",
             "", std::vector<std::string>{"a.pdf", "b.txt"}, std::nullopt, false},
            // Pages where the chunks have them: one source per document and page, null pages none.
            {"data: {\"rag_used\": true, \"context_chunks\": [{\"source\": \"manual.pdf\", \"page\": 12}, "
             "{\"source\": \"notes.txt\", \"page\": null}, {\"source\": \"manual.pdf\", \"page\": 3}, "
             "{\"source\": \"manual.pdf\", \"page\": 12}, {\"source\": \"x.pdf\", \"page\": \"7\"}, "
             "{\"source\": \"Birds.EPUB\", \"page\": 3}, {\"source\": \"talk.pptx\", \"page\": 2}, "
             "{\"source\": \"notes.v2\", \"page\": 1}]}",
             "", std::vector<std::string>{"manual.pdf p. 12", "notes.txt", "manual.pdf p. 3", "x.pdf", "Birds.EPUB ch. 3",
                                          "talk.pptx slide 2", "notes.v2 p. 1"}, std::nullopt, false},
            {"data: {\"rag_used\": false, \"context_chunks\": [], \"note\": \"No documents in knowledge base.\"}", "",
             std::vector<std::string>{}, std::nullopt, false},
            // A refusal instead of a stream.
            {"{\"detail\":\"Message too long: 900 tokens, but the context holds 512.\"}", "", std::nullopt,
             "Message too long: 900 tokens, but the context holds 512.", false},
            {"{\"other\": 1}", "", std::nullopt, std::nullopt, false},
            // A thinking model's reasoning comes in events of its own, never as a token.
            {"data: {\"reasoning\": \"Let me think \\u00e9\"}", "", std::nullopt, std::nullopt, false,
             "Let me think \u00e9"},
            {"data: {\"reasoning\": 5}", "", std::nullopt, std::nullopt, false, ""},
            {"data: {\"reasoning\": \"\"}", "", std::nullopt, std::nullopt, false, ""},
        };
        for (const Case& c : cases) {
            const StreamEvent e = read_stream_line(c.line);
            QCOMPARE(q(e.token), q(c.token));
            QCOMPARE(q(e.reasoning), q(c.reasoning));
            // Presence is compared first. A mismatch ends the test there, so the dereference that
            // follows has a value to read.
            QCOMPARE(e.sources.has_value(), c.sources.has_value());
            if (c.sources) QCOMPARE_JSON(*e.sources, *c.sources);
            QCOMPARE(e.error.has_value(), c.error.has_value());
            if (c.error) QCOMPARE(q(*e.error), q(*c.error));
            QCOMPARE(e.done, c.done);
        }
        // Broken JSON after the prefix throws, unlike the well-formed lines above with unknown
        // members, which give an empty event.
        QVERIFY_THROWS_EXCEPTION(nlohmann::json::exception, read_stream_line("data: {broken"));
    }

    // A whole reply against a loopback stand-in: the reasoning pieces reach the sink's reasoning,
    // in order and before the answer, and only the answer's pieces reach `piece`. A sink without a
    // reasoning callback still gets the whole answer.
    void reply_hands_reasoning_apart() {
        httplib::Server server;
        server.Post("/api/generate", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("data: {\"reasoning\": \"Think\"}\n\ndata: {\"reasoning\": \"ing.\"}\n\n"
                            "data: {\"token\": \"Hi\"}\n\ndata: {\"token\": \"!\"}\n\ndata: [DONE]\n\n",
                            "text/event-stream");
        });
        // Binding before the thread starts makes the port known in time for the base URL, and
        // letting the system choose it avoids clashes with ports in use.
        const int port = server.bind_to_any_port("127.0.0.1");
        // listen_after_bind blocks until the server is stopped, so it needs a thread of its own
        // while the test makes its requests.
        std::thread listener([&] { server.listen_after_bind(); });
        SendSnapshot s;
        s.user_text = "Hi";
        s.temperature_text = "0.7";
        s.max_tokens_text = "64";
        // With the knowledge base off the request goes to /api/generate, the one route this server
        // answers.
        s.rag_enabled = false;
        s.base_url = "http://127.0.0.1:" + std::to_string(port);
        const std::atomic<bool> cancel{false};

        // Both callbacks append to this one list, which is what shows the order between reasoning
        // and answer. It has no lock: the checks rely on the callbacks being finished when
        // request_reply returns.
        QStringList received;
        ReplySink sink;
        sink.piece = [&](std::string piece) { received << "answer: " + q(piece); };
        sink.reasoning = [&](std::string piece) { received << "reasoning: " + q(piece); };
        request_reply(s, sink, cancel);
        // Pieces arrive one by one as the events carried them: "Think" and "ing." are not joined.
        QCOMPARE(received, (QStringList{"reasoning: Think", "reasoning: ing.", "answer: Hi", "answer: !"}));

        received.clear();
        // This leaves the callback empty, so request_reply has to test it before calling it.
        sink.reasoning = nullptr;
        request_reply(s, sink, cancel);
        QCOMPARE(received, (QStringList{"answer: Hi", "answer: !"}));
        // stop must come before join, since join waits for listen_after_bind to return. A thread
        // still joinable when destroyed would end the program.
        server.stop();
        listener.join();
    }

    void document_lists() {
        // Four entries go in and two come out: the one without a name and the bare 7 are skipped
        // without spoiling the rest. A null page count becomes nullopt.
        const auto list = documents_list(
            R"({"documents": [{"doc_name": "a.txt", "chunks": 3, "pages": null},
                              {"doc_name": "m.pdf", "chunks": 40, "pages": 12}, {"chunks": 1}, 7]})");
        QVERIFY(list.has_value());
        // The extra parentheses keep the commas inside the braces from splitting the macro's
        // argument.
        QVERIFY((*list == std::vector<StoredDocument>{{"a.txt", 3, std::nullopt}, {"m.pdf", 40, 12}}));
        // An empty knowledge base is a valid answer and gives an empty list, while the bodies
        // below give no list at all.
        QVERIFY(documents_list(R"({"documents": []})")->empty());
        for (const char* refused : {R"({"detail": "RAG is disabled."})", "[]", "not json", R"({"documents": 3})"})
            QVERIFY2(!documents_list(refused).has_value(), refused);
    }

    // A payload exists only after "data: " with its blank. stream_token then takes that payload,
    // without the prefix.
    void stream_lines() {
        QVERIFY(!stream_payload(""));
        QVERIFY(!stream_payload("event: x"));
        QVERIFY(!stream_payload("data:no blank"));
        QCOMPARE(q(std::string(*stream_payload("data: [DONE]"))), QStringLiteral("[DONE]"));
        const char* with_token = "{\"token\": \"Hi \\u00e9\"}";
        const char* without = "{\"other\": 1}";
        const char* not_text = "{\"token\": 5}";
        QCOMPARE(q(stream_token(with_token)), QStringLiteral("Hi \u00e9"));
        QCOMPARE(q(stream_token(without)), QString());
        // A token that is not text counts as no token. Only a payload that is not JSON throws.
        QCOMPARE(q(stream_token(not_text)), QString());
        QVERIFY_THROWS_EXCEPTION(nlohmann::json::exception, stream_token("not json"));
    }

    // Rows for log_answers further down. The expected texts follow Python's repr: single quotes by
    // default, and True and None for true and null.
    void log_answers_data() {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("expected");
        QTest::newRow("added") << "{\"doc_name\": \"report.pdf\", \"chunks_added\": 12}"
                               << "{'doc_name': 'report.pdf', 'chunks_added': 12}";
        QTest::newRow("refused") << "{\"detail\": \"File too large.\"}" << "{'detail': 'File too large.'}";
        QTest::newRow("quote inside") << "{\"doc_name\": \"it's.txt\"}" << "{'doc_name': \"it's.txt\"}";
        // A text with only a single quote switches to double quotes, as in the row above. With
        // both kinds inside, single quotes stay outside and the inner one is escaped.
        QTest::newRow("both quotes") << "{\"d\": \"it's \\\"x\\\"\"}" << "{'d': 'it\\'s \"x\"'}";
        // After the C++ and JSON escapes are undone, the text is a, newline, b, the byte 1 and one
        // backslash. The output writes them as \n, \x01 and a doubled backslash.
        QTest::newRow("control characters") << "{\"d\": \"a\\nb\\u0001\\\\\"}" << "{'d': 'a\\nb\\x01\\\\'}";
        QTest::newRow("non-ASCII as itself") << "{\"d\": \"caf\u00e9\"}" << "{'d': 'caf\u00e9'}";
        QTest::newRow("other values") << "{\"a\": [1, 2.5, true, null], \"b\": {}, \"c\": 1.0}"
                                      << "{'a': [1, 2.5, True, None], 'b': {}, 'c': 1.0}";
    }
    // The counts line reads whatever the service reports; a body that is not an object gives none.
    void stats_lines() {
        QCOMPARE(q(*stats_line(R"({"rag_stats": {"total_docs": 2, "total_chunks": 31}})")), QString("Documents: 2 | Chunks: 31"));
        // A count that is missing or not a number reads as 0, so any JSON object still gives a
        // full line.
        QCOMPARE(q(*stats_line(R"({"rag_stats": {"total_docs": "two"}})")), QString("Documents: 0 | Chunks: 0"));
        QCOMPARE(q(*stats_line(R"({"other": 1})")), QString("Documents: 0 | Chunks: 0"));
        QVERIFY(!stats_line("[1, 2]"));
        QVERIFY(!stats_line("not json"));
    }

    // The Device row: the service's words for where the model runs, or that none is loaded.
    void device_lines() {
        QCOMPARE(q(*device_line(R"({"model_loaded": true, "device": "CPU"})")), QString("CPU"));
        // The delimiter j is needed because the device name ends in a parenthesis followed by a
        // quote, which would close a plain raw string early.
        QCOMPARE(q(*device_line(R"j({"device": "AMD Radeon RX 7600 (RADV NAVI33)"})j")),
                 QString("AMD Radeon RX 7600 (RADV NAVI33)"));
        const QString none("Not loaded (the next reply loads the model)");
        QCOMPARE(q(*device_line(R"({"model_loaded": false, "device": null})")), none);
        QCOMPARE(q(*device_line(R"({"model_loaded": false})")), none);  // a service from before the member
        // A device that is neither text nor null gives no line, rather than claiming that no model
        // is loaded.
        QVERIFY(!device_line(R"({"device": 3})"));
        QVERIFY(!device_line("not json"));
    }

    // Whether the loaded model thinks: only a true or false member says; anything else says nothing.
    void thinking_models_data() {
        QTest::addColumn<QString>("body");
        QTest::addColumn<int>("expected");  // 1 true, 0 false, -1 nothing
        QTest::newRow("thinking") << R"({"model_loaded": true, "device": "CPU", "thinking": true})" << 1;
        QTest::newRow("not thinking") << R"({"model_loaded": true, "thinking": false})" << 0;
        QTest::newRow("no model loaded") << R"({"model_loaded": false, "thinking": null})" << -1;
        QTest::newRow("service from before the member") << R"({"model_loaded": true})" << -1;
        QTest::newRow("not a boolean") << R"({"thinking": "yes"})" << -1;
        QTest::newRow("not an object") << R"([true])" << -1;
        QTest::newRow("not json") << "thinking: true" << -1;
    }
    void thinking_models() {
        QFETCH(QString, body);
        QFETCH(int, expected);
        const std::optional<bool> got = thinking_model(body.toStdString());
        // Folds the three outcomes into one number the data table can hold, so a reported false
        // (0) stays distinct from no statement (-1).
        QCOMPARE(got.has_value() ? int(*got) : -1, expected);
    }

    // The arguments are the HTTP status, the body and the connection error. What counts as failed
    // is the lack of a JSON object, not the status code.
    void unload_outcomes() {
        const UnloadOutcome unloaded = unload_outcome(200, R"({"status": "unloaded"})", "");
        QVERIFY(!unloaded.failed);
        QCOMPARE(q(unloaded.text), QString("Result: unloaded"));
        // A refusal is still a JSON object, so its missing status member is shown as Python's
        // None.
        QCOMPARE(q(unload_outcome(401, R"({"detail": "no"})", "").text), QString("Result: None"));
        QCOMPARE(q(unload_outcome(200, R"({"status": true})", "").text), QString("Result: True"));
        const UnloadOutcome not_json = unload_outcome(502, "<html>", "");
        QVERIFY(not_json.failed);
        QCOMPARE(q(not_json.text), QString("The service's answer is not a JSON object (HTTP 502)."));
        // Status 0 stands for no answer at all, and the connection error is then shown unchanged.
        const UnloadOutcome down = unload_outcome(0, "", "Could not connect to http://127.0.0.1:1");
        QVERIFY(down.failed);
        QCOMPARE(q(down.text), QString("Could not connect to http://127.0.0.1:1"));
    }

    void log_answers() {
        QFETCH(QString, json);
        QFETCH(QString, expected);
        // ordered_json keeps the service's member order in the log. Plain json would put
        // chunks_added before doc_name and fail the first row.
        QCOMPARE(q(python_repr(nlohmann::ordered_json::parse(json.toStdString()))), expected);
    }
};

// Starts a QCoreApplication without the GUI part, so these tests need no display.
QTEST_GUILESS_MAIN(ProtocolTest)
#include "protocol_test.moc"
