// The chat tab's pure rules, without a window: the display clean-up, the code-fence split, the
// height estimates, the session file's exact text and its parsing, ids, titles, the store's
// listing over a real directory, and the sidebar's day headers and row titles.
#include "brightwick/gui/chat_render.h"
#include "brightwick/gui/history_sidebar.h"
#include "brightwick/gui/session_store.h"
#include "testing/testing.h"

#include <QTest>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <thread>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace brightwick;
using namespace brightwick::gui;
using namespace std::chrono;

namespace {

// Decodes UTF-8, so comparisons through it are between characters, not raw bytes, and a failed
// QCOMPARE prints readable text.
QString q(const std::string& s) { return QString::fromStdString(s); }

// Parts written compactly for comparison: "T:text" or "C(lang):code".
QStringList describe(const std::vector<MessagePart>& parts) {
    QStringList out;
    // A code part with language "py" and text "print(1)\n" becomes "C(py):print(1)\n", so the line
    // break at the end of the code counts in the comparison. For a text part the language is not
    // shown.
    for (const auto& p : parts) out << (p.is_code ? "C(" + q(p.language) + "):" + q(p.text) : "T:" + q(p.text));
    return out;
}

}  // namespace

// Qt Test runs the private slots as tests. A slot named x_data fills the table for x, which then
// runs once per row and fetches the columns by name; the names and types in QFETCH must match
// those given to addColumn. The slots that touch the disk point XDG_DATA_HOME at a temporary
// directory of their own, so no test depends on files left by another.
class ChatLogicTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this once, before the first test.
    void initTestCase() {
        // Stamps are local time; the tests pin the zone.
        setenv("TZ", "UTC", 1);
        // Makes the C library take up the new TZ value. Without UTC in force, the stamps test
        // would see another hour than the 14:05:09 it builds from a UTC reading.
        tzset();
    }

    void clean_content_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        // In plain characters the input is x \[ y \] z. The blanks inside the delimiters go and
        // those outside stay, which is why a space remains before the first line break and before
        // z.
        QTest::newRow("display math on its own line") << "x \\[ y \\] z" << "x \ny\n z";
        QTest::newRow("display math spans lines, whitespace inside dropped") << "\\[\n  a+b \n\t\\]" << "\na+b\n";
        // A match that ran to the last closer would swallow the text between the two formulas and
        // give one block holding "a\] and \[b".
        QTest::newRow("display math takes the shortest run") << "\\[a\\] and \\[b\\]" << "\na\n and \nb\n";
        QTest::newRow("display math without a closer stays") << "keep \\[ a" << "keep \\[ a";
        QTest::newRow("inline math unwrapped") << "area \\( \\pi r^2 \\) here" << "area \\pi r^2 here";
        QTest::newRow("inline math spans lines") << "\\(a\n\\)" << "a";
        // The display step leaves "\( x \)" between two line breaks, and the inline step then
        // reduces that to x.
        QTest::newRow("display before inline") << "\\[ \\( x \\) \\]" << "\nx\n";
        // The match takes "a{b" as its content because the first closing brace ends it; the rest,
        // "c}", stays as plain text. Braces are not balanced.
        QTest::newRow("boxed ends at the first brace") << "\\boxed{a{b}c}" << "\u3010a{b\u3011c}";
        QTest::newRow("boxed never crosses a line") << "\\boxed{a\nb}" << "\\boxed{a\nb}";
        // The first \boxed{ meets a line break before any closing brace, so it stays as typed, and
        // the search still finds the complete one on the next line.
        QTest::newRow("a failed boxed lets a later one match") << "\\boxed{a\n\\boxed{b}" << "\\boxed{a\n\u3010b\u3011";
        QTest::newRow("text command unwrapped") << "\\text{km} per \\text{h}" << "km per h";
        // The box step stops at the inner brace and leaves \text{a followed by the closing bracket
        // and a brace. The text step then takes everything up to that brace, so the bracket
        // survives and the brace goes.
        QTest::newRow("boxed before text") << "\\boxed{\\text{a}}" << "\u3010a\u3011";
        // Symbols are replaced as plain substrings with no check for a word end: \leqslant
        // contains \leq, so it turns into the sign followed by "slant".
        QTest::newRow("symbols, inside words too")
            << "2 \\times 3 \\approx 6 \\div 1 \\leq \\geq \\leqslant" << "2 \u00D7 3 \u2248 6 \u00F7 1 \u2264 \u2265 \u2264slant";
        QTest::newRow("code blocks are cleaned too") << "```\na \\times b\n```" << "```\na \u00D7 b\n```";
        // The text passes through "\text{5} \times 2" and "5 \times 2" before the sign is put in.
        QTest::newRow("all steps in order") << "\\(\\text{5} \\times 2\\)" << "5 \u00D7 2";
        QTest::newRow("plain text unchanged") << "nothing to do: a\\b {c}" << "nothing to do: a\\b {c}";
    }
    void clean_content() {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        // The gui:: prefix is needed here and in the other slots that share a name with the
        // function they test: inside the class the bare name finds the slot, which takes no
        // arguments.
        QCOMPARE(q(gui::clean_content(input.toStdString())), expected);
    }

    void split_message_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QStringList>("parts");
        QTest::newRow("no fence: one trimmed segment") << "  hello\nworld \n" << QStringList{"T:hello\nworld"};
        QTest::newRow("blank message: nothing") << " \n\t " << QStringList{};
        // Text parts lose the whitespace at both ends, while code keeps its text exactly,
        // including the line break before the closing fence.
        QTest::newRow("text, block, text")
            << "intro\n```py\nprint(1)\n```\noutro" << QStringList{"T:intro", "C(py):print(1)\n", "T:outro"};
        // A fence without a language word gets the language "code", so a code part still carries a
        // name.
        QTest::newRow("no language word: code") << "```\nx\n```" << QStringList{"C(code):x\n"};
        // Text that is blank after trimming yields no part at all. The second language shows that
        // digits and underscores belong to the word.
        QTest::newRow("blank between and around blocks")
            << " \n```a\n1\n```\n   \n```b_2\n2\n```\n" << QStringList{"C(a):1\n", "C(b_2):2\n"};
        // The language word must reach right up to the line break. Here the word stops after "c"
        // and a plus sign follows, so the fence is ordinary text, and so are the later backquotes,
        // which have no partner.
        QTest::newRow("language followed by a sign opens nothing") << "```c++\nx\n```" << QStringList{"T:```c++\nx\n```"};
        QTest::newRow("language followed by a blank opens nothing") << "```py x\n```" << QStringList{"T:```py x\n```"};
        // The fence before c++ opens nothing, so the next backquotes, meant as its closer, are
        // tried as an opener. A line break follows them, and they form a block with the last fence
        // that holds "y\n".
        QTest::newRow("search goes on at the next backquotes")
            << "```c++\nx\n```\ny\n```" << QStringList{"T:```c++\nx", "C(code):y\n"};
        // At the first backquote the three are followed by a fourth instead of a word or a line
        // break. One position later they fit, which leaves a single backquote as text.
        QTest::newRow("four backquotes: the block opens one later") << "````\nx\n```" << QStringList{"T:`", "C(code):x\n"};
        QTest::newRow("opening fence without a closer") << "see\n```py\nx = 1\n" << QStringList{"T:see\n```py\nx = 1"};
        // The opening fence takes the line break with it, so nothing is left for the code, yet the
        // empty block still counts as a part.
        QTest::newRow("empty code") << "```\n```" << QStringList{"C(code):"};
        QTest::newRow("non-ASCII language word") << "```größe\nz\n```" << QStringList{"C(größe):z\n"};
    }
    void split_message() {
        QFETCH(QString, input);
        QFETCH(QStringList, parts);
        QCOMPARE(describe(gui::split_message(input.toStdString())), parts);
    }

    void code_box_height() {
        // The heights fit 18 for each line break plus 18 more, with a floor of 54. Five breaks
        // give 5 * 18 + 18 = 108 and three give 72, while two give exactly 54. That is why
        // "1\n2\n3" is lower than the same text with a final line break.
        QCOMPARE(gui::code_box_height(""), 54);
        QCOMPARE(gui::code_box_height("one line\n"), 54);
        QCOMPARE(gui::code_box_height("1\n2\n3\n4\n5\n"), 108);
        QCOMPARE(gui::code_box_height("1\n2\n3"), 54);
        QCOMPARE(gui::code_box_height("1\n2\n3\n"), 72);
    }

    void calc_height_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        // With the default metrics a line counts 20 and the padding 16, so one line comes to 36
        // and is raised to the minimum of 40, and two lines come to 56.
        QTest::newRow("one short line raised to 40") << "hi" << 0 << 40;
        QTest::newRow("two short lines") << "a\nb" << 0 << 56;
        QTest::newRow("blank lines count one each") << "a\n  \n\nb" << 0 << 96;
        // 40 lines would need at least 40 * 20 + 16 = 816, which the upper limit cuts to 800.
        QTest::newRow("40 lines capped at 800") << QString("x\n").repeated(40) << 900 << 800;
        // Each line of text counts its length divided by the characters per line, rounded down,
        // plus one. Here 100 / 40 + 1 = 3 lines, so 3 * 20 + 16 = 76.
        QTest::newRow("narrow view: 40 characters per line") << QString(100, 'a') << 0 << 76;
        // 40 / 40 + 1 = 2, so a line that exactly fills the width is counted as two. The estimate
        // errs towards too much room here.
        QTest::newRow("exactly 40 characters wraps once more") << QString(40, 'a') << 100 << 56;
        QTest::newRow("wide view: (780-80)/7 = 100 per line") << QString(100, 'a') << 780 << 56;
        QTest::newRow("wide view, 99 characters") << QString(99, 'a') << 780 << 40;
        // (786 - 80) / 7 is 100.86 and counts as 100, so 101 characters take two lines.
        QTest::newRow("width rounds down: 786 gives 100") << QString(101, 'a') << 786 << 56;
        // Each of these characters is two bytes in UTF-8. Counting the 82 bytes would give three
        // lines and 76 instead of 56.
        QTest::newRow("characters, not bytes") << QString(41, QChar(0x00E9)) << 0 << 56;
        QTest::newRow("empty text is one line") << "" << 0 << 40;
        // Subtracting 80 from this width does not fit in an int, and signed overflow is undefined
        // in C++. The row requires the ordinary narrow result even so.
        QTest::newRow("most negative width") << "hello" << std::numeric_limits<int>::min() << 40;
        QTest::newRow("largest width") << "hello" << std::numeric_limits<int>::max() << 40;
    }
    void calc_height() {
        QFETCH(QString, text);
        QFETCH(int, width);
        QFETCH(int, height);
        QCOMPARE(gui::calc_height(text.toStdString(), width), height);
    }

    void calc_height_line_height_and_padding() {
        // Three lines of 30 plus a padding of 10 make 100. In the second call the sum is just 18,
        // so the minimum of 40 holds for other line heights too.
        QCOMPARE(gui::calc_height("a\nb\nc", 0, 30, 10), 100);
        QCOMPARE(gui::calc_height("a", 0, 18, 0), 40);
    }

    // A conversation with one exchange, holding non-ASCII text, quotes, a backslash, a tab, a
    // slash and a control character, written byte for byte.
    void session_file_bytes() {
        // ordered_json keeps members in the order they were inserted. The plain nlohmann::json
        // type sorts them by name, which would put "created" before "id" and break the byte
        // comparison.
        nlohmann::ordered_json record;
        record["id"] = "2025-03-07_14-05-09";
        record["title"] = "Gr\u00FC\u00DFe \"Welt\"";
        record["created"] = "2025-03-07T14:05:09.123456";
        // A braced list of pairs that each start with a string becomes a JSON object, so each
        // inner group is one message. The blank after \x01 matters: a hex escape runs on through
        // hex digits, and the "a" that follows would be read as part of it.
        record["messages"] = nlohmann::ordered_json::array(
            {{{"role", "user"}, {"content", "Gr\u00FC\u00DFe \"Welt\"\tund\x01 a/b\\c\n\u2028"}},
             {{"role", "assistant"}, {"content", "Hallo \U0001F600\r\b\f\x1f"}}});
        const std::string expected =
            "{\n"
            "  \"id\": \"2025-03-07_14-05-09\",\n"
            "  \"title\": \"Gr\u00FC\u00DFe \\\"Welt\\\"\",\n"
            "  \"created\": \"2025-03-07T14:05:09.123456\",\n"
            "  \"messages\": [\n"
            "    {\n"
            "      \"role\": \"user\",\n"
            "      \"content\": \"Gr\u00FC\u00DFe \\\"Welt\\\"\\tund\\u0001 a/b\\\\c\\n\u2028\"\n"
            "    },\n"
            "    {\n"
            "      \"role\": \"assistant\",\n"
            "      \"content\": \"Hallo \U0001F600\\r\\b\\f\\u001f\"\n"
            "    }\n"
            "  ]\n"
            "}";
        QCOMPARE(q(serialize_session(record, "\n")), q(expected));

        // Windows text mode: the same text with CR LF line breaks (the \n inside strings stays escaped).
        std::string crlf;
        // Replacing real line feeds is enough, because a line break inside a content string is
        // already the two characters backslash and n in this text.
        for (const char c : expected) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        QCOMPARE(q(serialize_session(record, "\r\n")), q(crlf));

        // `_file` never reaches the file, an empty list is [], an empty object {}.
        nlohmann::ordered_json small;
        small["id"] = "a";
        small["messages"] = nlohmann::ordered_json::array();
        small["extra"] = nlohmann::ordered_json::object();
        small["_file"] = "/somewhere/a.json";
        QCOMPARE(q(serialize_session(small, "\n")), QString("{\n  \"id\": \"a\",\n  \"messages\": [],\n  \"extra\": {}\n}"));
    }

    void python_float_text_data() {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("text");
        // The expected text has the fewest digits that read back as the same double: 0.7 stays 0.7
        // and does not become 0.69999999999999996.
        QTest::newRow("0.7") << 0.7 << "0.7";
        QTest::newRow("whole value keeps .0") << 1.0 << "1.0";
        QTest::newRow("negative") << -2.5 << "-2.5";
        QTest::newRow("zero") << 0.0 << "0.0";
        QTest::newRow("small fixed") << 0.0001 << "0.0001";
        // Fixed form covers 0.0001 up to below 1e16. Outside that range the exponent form is used,
        // with a sign and at least two exponent digits.
        QTest::newRow("below 1e-4 in exponent form") << 0.00001 << "1e-05";
        QTest::newRow("1e15 fixed") << 1e15 << "1000000000000000.0";
        QTest::newRow("1e16 in exponent form") << 1e16 << "1e+16";
        QTest::newRow("exponent with digits") << 1.2345678901234568e17 << "1.2345678901234568e+17";
        QTest::newRow("shortest round trip") << 0.1 + 0.2 << "0.30000000000000004";
    }
    void python_float_text() {
        QFETCH(double, value);
        QFETCH(QString, text);
        QCOMPARE(q(gui::python_float_text(value)), text);
    }

    // Members the window does not know, at any place and of any kind, come back as they were.
    void unknown_members_round_trip() {
        // The unknown members sit before "id", inside a message and after "messages". The numbers
        // must keep their kind as well: 12 and -3 stay integers, and 1e-07 goes through the float
        // formatting.
        const std::string text =
            "{\n"
            "  \"pinned\": true,\n"
            "  \"id\": \"2025-03-07_14-05-09\",\n"
            "  \"title\": \"T\",\n"
            "  \"created\": \"2025-03-07T14:05:09\",\n"
            "  \"messages\": [\n"
            "    {\n"
            "      \"role\": \"user\",\n"
            "      \"content\": \"hi\",\n"
            "      \"ts\": 12\n"
            "    }\n"
            "  ],\n"
            "  \"meta\": {\n"
            "    \"tags\": [\n"
            "      \"a\",\n"
            "      2.5,\n"
            "      null,\n"
            "      -3,\n"
            "      1e-07\n"
            "    ],\n"
            "    \"deep\": {}\n"
            "  }\n"
            "}";
        const auto session = parse_session(text, "/x/2025-03-07_14-05-09.json");
        QVERIFY(session.has_value());
        QCOMPARE(q(serialize_session(session->record, "\n")), q(text));
        QCOMPARE(session->file, std::filesystem::path("/x/2025-03-07_14-05-09.json"));
        // The extra "ts" has no place in the message list; it survives through the record, which
        // is what gets serialized.
        QCOMPARE(session->messages(), (std::vector<llm::Message>{{"user", "hi"}}));
    }

    void parse_rejects_data() {
        // Raw bytes, because a QString column could not hold the invalid UTF-8 of one row
        // unchanged.
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF{\"id\": \"a\"}");
        QTest::newRow("array at the top") << QByteArray("[{\"id\": \"a\"}]");
        QTest::newRow("invalid JSON") << QByteArray("{\"id\": \"a\",}");
        // 0xC3 announces a two-byte character, but 0x28 is an opening parenthesis and not a
        // continuation byte.
        QTest::newRow("invalid UTF-8") << QByteArray("{\"id\": \"a\", \"title\": \"\xC3\x28\"}");
        QTest::newRow("empty file") << QByteArray("");
        QTest::newRow("no id") << QByteArray("{\"title\": \"t\"}");
        QTest::newRow("id not text") << QByteArray("{\"id\": 5}");
        // The id becomes the file name when a session is saved, so one with a path in it would
        // point outside the history directory.
        QTest::newRow("id leaves the directory") << QByteArray("{\"id\": \"../evil\"}");
        QTest::newRow("title not text") << QByteArray("{\"id\": \"a\", \"title\": 5}");
        QTest::newRow("created not text") << QByteArray("{\"id\": \"a\", \"created\": []}");
        QTest::newRow("messages not a list") << QByteArray("{\"id\": \"a\", \"messages\": \"hi\"}");
        QTest::newRow("message not a record") << QByteArray("{\"id\": \"a\", \"messages\": [\"hi\"]}");
        QTest::newRow("content not text")
            << QByteArray("{\"id\": \"a\", \"messages\": [{\"role\": \"user\", \"content\": 3}]}");
        QTest::newRow("role missing") << QByteArray("{\"id\": \"a\", \"messages\": [{\"content\": \"x\"}]}");
    }
    void parse_rejects() {
        QFETCH(QByteArray, bytes);
        QVERIFY(!parse_session(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())), "f.json"));
    }

    void parse_accepts_absent_members_and_null_created() {
        // A null "created" is treated like a missing one and reads as empty text, whereas a list
        // in that place gets the file rejected.
        const auto session = parse_session("{\"id\": \"a\", \"created\": null}", "a.json");
        QVERIFY(session.has_value());
        QCOMPARE(q(session->title_or_chat()), QString("Chat"));
        QCOMPARE(q(session->created()), QString());
        QVERIFY(session->messages().empty());
    }

    void stamps() {
        // The id has a resolution of one second. The creation time adds microseconds, padded to
        // six digits (1234 becomes .001234), and leaves the fraction out when it is zero.
        const auto second = sys_days{2025y / 3 / 7} + 14h + 5min + 9s;
        const SessionStamp whole = make_stamp(second);
        QCOMPARE(q(whole.id), QString("2025-03-07_14-05-09"));
        QCOMPARE(q(whole.created), QString("2025-03-07T14:05:09"));
        const SessionStamp fraction = make_stamp(second + 1234us);
        QCOMPARE(q(fraction.created), QString("2025-03-07T14:05:09.001234"));

        // Ids already taken push the reading on by whole seconds; the fraction stays.
        const SessionStamp moved = new_session_stamp(second + 1234us, [](const std::string& id) {
            return id == "2025-03-07_14-05-09" || id == "2025-03-07_14-05-10";
        });
        QCOMPARE(q(moved.id), QString("2025-03-07_14-05-11"));
        QCOMPARE(q(moved.created), QString("2025-03-07T14:05:11.001234"));
    }

    void derived_title() {
        using Messages = std::vector<llm::Message>;
        // No messages means no title at all, which differs from a conversation without a user
        // message: that one is called "Chat".
        QVERIFY(!gui::derived_title({}).has_value());
        QCOMPARE(q(*gui::derived_title(Messages{{"assistant", "x"}})), QString("Chat"));
        QCOMPARE(q(*gui::derived_title(Messages{{"assistant", "a"}, {"user", "first"}, {"user", "second"}})), QString("first"));
        const std::string long_text(41, 'x');
        QCOMPARE(q(*gui::derived_title(Messages{{"user", long_text}})), QString(40, 'x'));
        // 45 characters of two bytes each. The limit of 40 counts characters; cutting at 40 bytes
        // would leave 20 of them.
        std::string umlauts;
        for (int i = 0; i < 45; ++i) umlauts += "\u00FC";
        QCOMPARE(q(*gui::derived_title(Messages{{"user", umlauts}})), QString(40, QChar(0x00FC)));
        QCOMPARE(q(*gui::derived_title(Messages{{"user", "two\nlines"}})), QString("two\nlines"));
    }

    // The store over a real history directory: ordering by file name, silent skipping, and
    // skipped files left alone.
    void load_all_sessions_orders_and_skips() {
        quillon::testing::TempDir data;
        // The history directory is derived from this variable, so the test works inside the
        // temporary directory. Locals are destroyed in reverse order, so this one goes before the
        // directory object does.
        quillon::testing::ScopedEnv xdg("XDG_DATA_HOME", data.path().string());
        const auto dir = get_history_dir();
        // Asking for the path is enough to have the directory created; the writes below rely on
        // it.
        QVERIFY(std::filesystem::is_directory(dir));
        // Writes a record that parses whatever the file name is. notes.txt and half.json.tmp are
        // therefore left out because of their names, not their content.
        auto file = [&](const std::string& name, const std::string& id) {
            quillon::testing::write_file(dir / name, "{\"id\": \"" + id + "\", \"title\": \"" + name + "\"}");
        };
        file("2025-03-07_14-05-09.json", "2025-03-07_14-05-09");
        file("2025-03-07_14-05-10.json", "2025-03-07_14-05-10");
        file("2024-12-31_23-59-59.json", "2024-12-31_23-59-59");
        file("other.json", "2025-01-01_00-00-00");  // listed by its name, not its id
        file("notes.txt", "x");
        file("half.json.tmp", "y");
        quillon::testing::write_file(dir / "bom.json", "\xEF\xBB\xBF{\"id\": \"b\"}");
        quillon::testing::write_file(dir / "array.json", "[]");
        quillon::testing::write_file(dir / "broken.json", "{");
        quillon::testing::write_file(dir / "types.json", "{\"id\": \"t\", \"messages\": {}}");
        // The name fits, but a directory is not a session file and must not stop the listing.
        std::filesystem::create_directory(dir / "folder.json");

        QStringList names;
        for (const auto& s : load_all_sessions()) {
            names << q(s->file.filename().string());
            QCOMPARE(s->file.parent_path(), dir);
        }
        // Names sort in descending order, which puts the newest stamp first. "o" sorts after the
        // digits, so other.json leads; by its id it would come third.
        QCOMPARE(names, (QStringList{"other.json", "2025-03-07_14-05-10.json", "2025-03-07_14-05-09.json",
                                     "2024-12-31_23-59-59.json"}));
        for (const char* kept : {"bom.json", "array.json", "broken.json", "types.json", "notes.txt"})
            QVERIFY2(std::filesystem::exists(dir / kept), kept);
    }

    void save_and_delete() {
        quillon::testing::TempDir data;
        quillon::testing::ScopedEnv xdg("XDG_DATA_HOME", data.path().string());
        Session s;
        s.record["id"] = "2025-03-07_14-05-09";
        s.record["title"] = "T";
        save_session(s);
        const auto path = get_history_dir() / "2025-03-07_14-05-09.json";
        QCOMPARE(q(quillon::testing::read_file(path)), QString("{\n  \"id\": \"2025-03-07_14-05-09\",\n  \"title\": \"T\"\n}"));
        QCOMPARE(session_files(get_history_dir()).size(), std::size_t(1));  // no temporary file left

        // A directory in the way of the rename: the save fails and no temporary file is left.
        Session blocked;
        blocked.record["id"] = "blocked";
        // A file cannot be renamed over a directory, so the temporary file is written and the last
        // step of the save fails.
        std::filesystem::create_directories(get_history_dir() / "blocked.json" / "inner");
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, save_session(blocked));
        QVERIFY(!std::filesystem::exists(get_history_dir() / "blocked.json.tmp"));

        // Deleting goes by `_file` when there is one, else by id; a missing file is no error.
        Session other = s;
        other.file = get_history_dir() / "elsewhere.json";
        quillon::testing::write_file(other.file, "{}");
        delete_session(other);
        QVERIFY(!std::filesystem::exists(other.file));
        QVERIFY(std::filesystem::exists(path));
        delete_session(s);
        QVERIFY(!std::filesystem::exists(path));
        delete_session(s);
    }

    // A process killed while it saves (in the middle of writing, between writing and renaming)
    // leaves the conversation's file as one whole earlier or later version, never part of one, and
    // the next save goes through.
    void killed_during_saves_leaves_a_whole_file() {
        quillon::testing::TempDir data;
        quillon::testing::ScopedEnv xdg("XDG_DATA_HOME", data.path().string());
        std::filesystem::create_directories(get_history_dir());
        // Versions share one id and therefore one file. Each holds 4 MiB of a single letter ("a"
        // for 0, "b" for 1), enough for a write to take noticeable time and for a mixture of two
        // versions to show up.
        const auto version = [](int n) {
            Session s;
            s.record["id"] = "2025-03-07_14-05-09";
            s.record["title"] = "v" + std::to_string(n);
            s.record["messages"] = nlohmann::ordered_json::array(
                {{{"role", "user"}, {"content", std::string(4 << 20, static_cast<char>('a' + n))}}});
            return s;
        };
        const Session versions[] = {version(0), version(1)};
        const std::string texts[] = {serialize_session(versions[0].record), serialize_session(versions[1].record)};
        const auto path = get_history_dir() / "2025-03-07_14-05-09.json";
        // A whole version exists before the first kill, so the file can be expected to be there
        // even when the child dies before it finishes a single save.
        save_session(versions[0]);
        // Many moments, so that some land while a file is being written.
        for (const int delay_ms : {1, 3, 5, 8, 11, 15, 20, 26, 33, 41, 50, 61, 75, 90, 110, 140}) {
            // The child gets a copy of any buffered output; flushing first keeps it from being
            // printed twice.
            std::fflush(nullptr);
            const pid_t child = ::fork();
            QVERIFY(child >= 0);
            if (child == 0) {
                try {
                    // Alternates between the two versions without end, so the child is still busy
                    // when the signal arrives. An exception leads to _exit(3), which keeps the
                    // child out of the rest of the test run.
                    for (int n = 1;; ++n) save_session(versions[n % 2]);
                } catch (...) {
                }
                ::_exit(3);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            ::kill(child, SIGKILL);
            int status = 0;
            QCOMPARE(::waitpid(child, &status, 0), child);
            // Without this check a child that failed early would leave an intact file and the
            // round would pass without testing a kill.
            QVERIFY2(WIFSIGNALED(status), "the saving process ended on its own");

            const std::string text = quillon::testing::read_file(path);
            // Compared directly, so that a failure reports the size and not megabytes of text.
            QVERIFY2(text == texts[0] || text == texts[1],
                     ("after " + std::to_string(delay_ms) + " ms the file holds " + std::to_string(text.size()) + " bytes").c_str());
            const auto sessions = load_all_sessions();
            QCOMPARE(sessions.size(), std::size_t(1));  // a left-over temporary file is never listed
            QCOMPARE(sessions[0]->messages().size(), std::size_t(1));
        }
        // The last kill may have left a partly written temporary file; the next save has to cope
        // with it.
        save_session(version(2));
        QCOMPARE(quillon::testing::read_file(path), serialize_session(version(2).record));
        QCOMPARE(session_files(get_history_dir()).size(), std::size_t(1));
    }

    // A disk that fills up during a save (here a file-size limit on the saving process, which
    // fails the write the same way): the save reports the failure, the earlier version stays whole
    // and no temporary file is left.
    void save_on_a_full_disk_keeps_the_earlier_version() {
        quillon::testing::TempDir data;
        quillon::testing::ScopedEnv xdg("XDG_DATA_HOME", data.path().string());
        std::filesystem::create_directories(get_history_dir());
        Session small, large;
        // Both sessions go to the same file, so the large save tries to replace the small one.
        for (Session* s : {&small, &large}) s->record["id"] = "2025-03-07_14-05-09";
        small.record["messages"] = nlohmann::ordered_json::array({{{"role", "user"}, {"content", "hello"}}});
        large.record["messages"] = nlohmann::ordered_json::array({{{"role", "user"}, {"content", std::string(3 << 20, 'x')}}});
        save_session(small);
        const auto path = get_history_dir() / "2025-03-07_14-05-09.json";
        const std::string before = quillon::testing::read_file(path);

        std::fflush(nullptr);
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            // By default this signal ends the process. When it is ignored, a write past the limit
            // fails with an error that save_session can report.
            std::signal(SIGXFSZ, SIG_IGN);  // a full disk fails the write; it sends no signal
            // 1 MiB against content of 3 MiB, so the write fails partway. The limit is set in the
            // child, so the test process itself is not restricted.
            const rlimit limit{1 << 20, 1 << 20};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
            try {
                save_session(large);
            } catch (const std::runtime_error&) {
                ::_exit(0);  // reported
            }
            ::_exit(1);  // claimed success
        }
        // The exit code carries the child's result: 0 for a reported failure, 1 for a save that
        // claimed success, 2 when the limit could not be set. It has a meaning only after a normal
        // exit, which is why WIFEXITED is checked first.
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
        QCOMPARE(quillon::testing::read_file(path), before);
        QCOMPARE(session_files(get_history_dir()), std::vector<std::filesystem::path>{path});
        QVERIFY(!std::filesystem::exists(get_history_dir() / "2025-03-07_14-05-09.json.tmp"));
    }

    void day_header_data() {
        QTest::addColumn<QString>("day");
        QTest::addColumn<QString>("today");
        QTest::addColumn<QString>("header");
        // The current day is an argument, so the rows do not depend on the clock.
        QTest::newRow("today") << "2025-03-07" << "2025-03-07" << "Today";
        QTest::newRow("yesterday") << "2025-03-06" << "2025-03-07" << "Yesterday";
        QTest::newRow("yesterday across a year") << "2024-12-31" << "2025-01-01" << "Yesterday";
        // Needs real calendar arithmetic: 2024 is a leap year, so the day before March 1 is
        // February 29.
        QTest::newRow("yesterday across a leap day") << "2024-02-29" << "2024-03-01" << "Yesterday";
        QTest::newRow("earlier") << "2025-03-05" << "2025-03-07" << "Mar 05, 2025";
        QTest::newRow("after today (clock set back)") << "2025-03-08" << "2025-03-07" << "Mar 08, 2025";
        QTest::newRow("December") << "2023-12-25" << "2025-03-07" << "Dec 25, 2023";
        // Text that has the shape of a date but names no real day is shown unchanged, like text
        // that is no date at all.
        QTest::newRow("no such day") << "2025-02-30" << "2025-03-07" << "2025-02-30";
        QTest::newRow("month 13") << "2025-13-01" << "2025-03-07" << "2025-13-01";
        QTest::newRow("unknown") << "Unknown" << "2025-03-07" << "Unknown";
        QTest::newRow("not a date") << "yesterday!" << "2025-03-07" << "yesterday!";
    }
    void day_header() {
        QFETCH(QString, day);
        QFETCH(QString, today);
        QFETCH(QString, header);
        const std::string t = today.toStdString();
        // std::chrono::day is written out because QFETCH has declared a local variable named day,
        // which hides the type.
        const year_month_day ymd{year{std::stoi(t.substr(0, 4))}, month{static_cast<unsigned>(std::stoi(t.substr(5, 2)))},
                                 std::chrono::day{static_cast<unsigned>(std::stoi(t.substr(8, 2)))}};
        QCOMPARE(q(gui::day_header(day.toStdString(), ymd)), header);
    }

    void day_text_and_row_title() {
        QCOMPARE(q(day_text("")), QString("Unknown"));
        // The day is the first ten characters of the creation time. Shorter text is returned
        // whole, and empty text becomes "Unknown".
        QCOMPARE(q(day_text("2025-03-07T14:05:09.5")), QString("2025-03-07"));
        QCOMPARE(q(day_text("short")), QString("short"));
        QCOMPARE(q(row_title(std::string(29, 'a'))), QString(28, 'a'));
        QCOMPARE(q(row_title("\u00E4\u00E4\u00E4")), QString("\u00E4\u00E4\u00E4"));
        std::string wide;
        // Each of these characters takes three bytes, so a cut at 28 bytes would fall inside the
        // tenth one. The limit of 28 counts characters.
        for (int i = 0; i < 30; ++i) wide += "\u4E2D";
        QCOMPARE(q(row_title(wide)), QString(28, QChar(0x4E2D)));
    }
};

// Starts the tests with a QCoreApplication, so no display is needed. The moc file has to be
// included below because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(ChatLogicTest)
#include "chat_logic_test.moc"
