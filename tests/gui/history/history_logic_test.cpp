// The history's rules, without a window: the session file's exact text and its parsing, ids,
// titles, the store's listing over a real directory, the conversation operations (new, save,
// rename, delete all), the sidebar's day headers and row titles, finding conversations by their
// text, and a conversation's Markdown export.
#include "brightwick/gui/history/conversation_export.h"
#include "brightwick/utils/paths.h"
#include "brightwick/gui/history/conversation_search.h"
#include "brightwick/gui/history/conversations.h"
#include "brightwick/gui/history/history_sidebar.h"
#include "brightwick/gui/history/session_store.h"
#include "testing/durable_steps.h"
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

// The session files of the test's data folder, as the window's own store sees them.
inline brightwick::gui::SessionStore history_store() {
    // The store is built anew on each call, so the folder is looked up after a test has pointed
    // XDG_DATA_HOME at its own directory. A store kept from one test to the next would go on using
    // the earlier test's folder.
    return brightwick::gui::SessionStore(brightwick::paths::get_history_dir_path());
}
using namespace std::chrono;

namespace {

// Adds `messages` to the conversation on screen, as sending them and their replies would.
void add_messages(brightwick::gui::Conversations& conversations, const std::vector<brightwick::llm::Message>& messages) {
    for (const auto& message : messages) conversations.add_message(message);
}


// Comparing as QString makes a failed QCOMPARE print readable text. The bytes are decoded as
// UTF-8, so differing invalid bytes could look equal; tests that need byte equality compare
// std::string directly.
QString q(const std::string& s) { return QString::fromStdString(s); }

// A stored conversation of (role, content) messages.
SessionPtr stored(const std::string& id, const std::string& title, std::vector<std::pair<std::string, std::string>> messages) {
    // Nothing is written to disk and `file` stays empty, so the result suits code that reads a
    // session in memory. The fixed `created` stamp is what the export tests expect back as
    // "2025-03-07 14:05".
    auto s = std::make_shared<Session>();
    s->record = {{"id", id}, {"title", title}, {"created", "2025-03-07T14:05:09.250000"}, {"messages", nlohmann::ordered_json::array()}};
    for (const auto& [role, content] : messages) s->record["messages"].push_back({{"role", role}, {"content", content}});
    return s;
}

}  // namespace

// Qt Test runs the private slots as tests, initTestCase before the others, and takes the rows for
// a slot from the one with the same name plus _data. Tests that write files make their own
// temporary folder and set XDG_DATA_HOME to it before the first use of the store. Conversation ids
// are the one thing that carries over between tests, as the process remembers those it has given
// out.
class HistoryLogicTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        // Stamps are local time; the tests pin the zone.
        setenv("TZ", "UTC", 1);
        // Changing TZ alone may not reach the C library's conversions, since localtime_r need not
        // read it again; tzset makes the new zone take effect for the whole process.
        tzset();
    }

    // A conversation with one exchange, holding non-ASCII text, quotes, a backslash, a tab, a
    // slash and a control character, written byte for byte.
    void session_file_bytes() {
        // An ordered_json keeps members in the order they are first assigned, so the order of
        // these statements is the order expected in the file. Reordering them changes the expected
        // text.
        nlohmann::ordered_json record;
        record["id"] = "2025-03-07_14-05-09";
        record["title"] = "Gr\u00FC\u00DFe \"Welt\"";
        record["created"] = "2025-03-07T14:05:09.123456";
        // The explicit array() makes the outer braces a list, while inner braces made up of key
        // and value pairs become objects. In the first content the blank after \x01 also ends the
        // hex escape, which would otherwise take in the letter a.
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

    // Members the window does not know, at any place and of any kind, come back as they were.
    void unknown_members_round_trip() {
        // The text is laid out just as the serializer writes it, so reading and writing must give
        // the same bytes. That includes numbers: 1e-7 would be read as the same value but come
        // back as 1e-07, and the comparison would fail.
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
        // The typed view leaves out the message's unknown "ts", while the record still holds it.
        // Saving therefore has to start from the record, or such members would be lost.
        QCOMPARE(session->messages(), (std::vector<llm::Message>{{"user", "hi"}}));
    }

    void parse_rejects_data() {
        // Each row has a single fault, so a row that gets through points at one missing check. The
        // column is a QByteArray because some rows are not valid UTF-8 and would be altered on the
        // way through a QString.
        QTest::addColumn<QByteArray>("bytes");
        // The JSON after the mark is valid, and nlohmann's own parser skips a byte-order mark, so
        // the refusal has to be a check of its own.
        QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF{\"id\": \"a\"}");
        QTest::newRow("array at the top") << QByteArray("[{\"id\": \"a\"}]");
        QTest::newRow("invalid JSON") << QByteArray("{\"id\": \"a\",}");
        // 0xC3 opens a two-byte sequence and must be followed by a byte from 0x80 to 0xBF; 0x28 is
        // a plain parenthesis.
        QTest::newRow("invalid UTF-8") << QByteArray("{\"id\": \"a\", \"title\": \"\xC3\x28\"}");
        QTest::newRow("empty file") << QByteArray("");
        QTest::newRow("no id") << QByteArray("{\"title\": \"t\"}");
        QTest::newRow("id not text") << QByteArray("{\"id\": 5}");
        // The id becomes the file name when a session is saved or deleted, so "../evil" would name
        // a file outside the history directory.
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
        // A null `created` counts as absent and reads as empty text, whereas the empty list in the
        // table above is refused. An absent title reads as "Chat", not as the "New Chat" of a
        // conversation just started.
        const auto session = parse_session("{\"id\": \"a\", \"created\": null}", "a.json");
        QVERIFY(session.has_value());
        QCOMPARE(q(session->title_or_chat()), QString("Chat"));
        QCOMPARE(q(session->created()), QString());
        QVERIFY(session->messages().empty());
    }

    void stamps() {
        // The time is built from calendar parts in UTC, which equals local time because
        // initTestCase pinned the zone. Its precision is whole seconds, and adding microseconds
        // below gives a finer type without rounding.
        const auto second = sys_days{2025y / 3 / 7} + 14h + 5min + 9s;
        const SessionStamp whole = make_stamp(second);
        QCOMPARE(q(whole.id), QString("2025-03-07_14-05-09"));
        QCOMPARE(q(whole.created), QString("2025-03-07T14:05:09"));
        // The fraction is padded to six digits, so 1234 microseconds become .001234 and not .1234.
        // A whole second, as above, gets no fraction at all.
        const SessionStamp fraction = make_stamp(second + 1234us);
        QCOMPARE(q(fraction.created), QString("2025-03-07T14:05:09.001234"));

        // Ids already taken push the reading on by whole seconds; the fraction stays.
        const SessionStamp moved = new_session_stamp(second + 1234us, [](const std::string& id) {
            return id == "2025-03-07_14-05-09" || id == "2025-03-07_14-05-10";
        });
        // The readings 14:05:09 and 14:05:10 are refused by the callback and 14:05:11 is the first
        // free one. Both members move together, so the id and `created` still name the same
        // second.
        QCOMPARE(q(moved.id), QString("2025-03-07_14-05-11"));
        QCOMPARE(q(moved.created), QString("2025-03-07T14:05:11.001234"));
    }

    void derived_title() {
        using Messages = std::vector<llm::Message>;
        // The slot has the same name as the function under test and hides it inside the class,
        // hence the gui:: here and in other slots. An empty conversation gives no title at all,
        // which differs from the "Chat" of one that has messages but none from the user.
        QVERIFY(!gui::derived_title({}).has_value());
        QCOMPARE(q(*gui::derived_title(Messages{{"assistant", "x"}})), QString("Chat"));
        QCOMPARE(q(*gui::derived_title(Messages{{"assistant", "a"}, {"user", "first"}, {"user", "second"}})), QString("first"));
        const std::string long_text(41, 'x');
        QCOMPARE(q(*gui::derived_title(Messages{{"user", long_text}})), QString(40, 'x'));
        // The limit counts characters, not bytes. These 45 umlauts take 90 bytes; a cut at 40
        // bytes would leave 20 of them, and a cut at an odd byte would split one.
        std::string umlauts;
        for (int i = 0; i < 45; ++i) umlauts += "\u00FC";
        QCOMPARE(q(*gui::derived_title(Messages{{"user", umlauts}})), QString(40, QChar(0x00FC)));
        QCOMPARE(q(*gui::derived_title(Messages{{"user", "two\nlines"}})), QString("two\nlines"));
    }

    // The store over a real history directory: ordering by file name, silent skipping, and
    // skipped files left alone.
    void load_all_sessions_orders_and_skips() {
        quillon::testing::TempDir data;
        quillon::testing::ScopedEnv xdg("XDG_DATA_HOME", data.path().string());
        // Nothing in the test creates this directory, so the check below shows that asking the
        // store for it is enough to make it exist.
        const auto dir = history_store().get_history_dir();
        QVERIFY(std::filesystem::is_directory(dir));
        // The title repeats the file name while the id is given separately, so a file can carry an
        // id that does not match its name.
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
        // The name ends in .json, so a listing that goes by the extension alone would try to read
        // a directory as a session.
        std::filesystem::create_directory(dir / "folder.json");

        QStringList names;
        for (const auto& s : history_store().load_all_sessions()) {
            names << q(s->file.filename().string());
            QCOMPARE(s->file.parent_path(), dir);
        }
        // Names run from last to first: "other.json" leads because a letter sorts after the
        // digits. By its id, 2025-01-01, it would have come third, so the list also tells the two
        // orders apart.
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
        {
            // The data reaches the disk under the temporary name before the rename, and the
            // directory after it.
            quillon::testing::DurableSteps rec;
            // The recorder lives in its own block, so the saves further down are not mixed into
            // its steps. What was flushed is compared as well, since the right order of steps
            // would mean little if the data flushed were incomplete.
            history_store().save_session(s);
            const std::string file = "2025-03-07_14-05-09.json";
            QCOMPARE(rec.steps, quillon::testing::steps_on_this_platform(
                                    {"write " + file, "flush " + file, "rename " + file, "flush directory " + file}));
            QCOMPARE(q(rec.flushed[file]), QString("{\n  \"id\": \"2025-03-07_14-05-09\",\n  \"title\": \"T\"\n}"));
        }
        const auto path = history_store().get_history_dir() / "2025-03-07_14-05-09.json";
        QCOMPARE(q(quillon::testing::read_file(path)), QString("{\n  \"id\": \"2025-03-07_14-05-09\",\n  \"title\": \"T\"\n}"));
        QCOMPARE(session_files(history_store().get_history_dir()).size(), std::size_t(1));  // no temporary file left

        // A directory in the way of the rename: the save fails and no temporary file is left.
        Session blocked;
        blocked.record["id"] = "blocked";
        // A rename cannot put a file in place of a directory, and the directory inside keeps this
        // one from being removed as an empty one. The failure thus comes after the temporary file
        // has been written, which is the case where it has to be cleaned up.
        std::filesystem::create_directories(history_store().get_history_dir() / "blocked.json" / "inner");
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, history_store().save_session(blocked));
        QVERIFY(!std::filesystem::exists(history_store().get_history_dir() / "blocked.json.tmp"));

        // Deleting goes by `_file` when there is one, else by id; a missing file is no error.
        Session other = s;
        // The copy keeps the id of `s`, so going by id would remove the wrong file. The checks
        // below want elsewhere.json gone and the file named after the id still there.
        other.file = history_store().get_history_dir() / "elsewhere.json";
        quillon::testing::write_file(other.file, "{}");
        history_store().delete_session(other);
        QVERIFY(!std::filesystem::exists(other.file));
        QVERIFY(std::filesystem::exists(path));
        // This session has no `file`, so its id picks the path. The second call with the same
        // session finds nothing and must return without an exception.
        history_store().delete_session(s);
        QVERIFY(!std::filesystem::exists(path));
        history_store().delete_session(s);
    }

    // A process killed while it saves (in the middle of writing, between writing and renaming)
    // leaves the conversation's file as one whole earlier or later version, never part of one, and
    // the next save goes through.
    void killed_during_saves_leaves_a_whole_file() {
        quillon::testing::TempDir data;
        quillon::testing::ScopedEnv xdg("XDG_DATA_HOME", data.path().string());
        std::filesystem::create_directories(history_store().get_history_dir());
        // All versions share one id and so one file. Versions 0 and 1 are also the same length, so
        // a size check could not tell them apart, but each repeats its own letter about 4 million
        // times, and a mixture matches neither. The size also makes a save last long enough to be
        // interrupted.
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
        const auto path = history_store().get_history_dir() / "2025-03-07_14-05-09.json";
        // One whole version is on disk before the first child starts, so even a kill before its
        // first rename has a valid file to leave behind.
        history_store().save_session(versions[0]);
        // Many moments, so that some land while a file is being written.
        for (const int delay_ms : {1, 3, 5, 8, 11, 15, 20, 26, 33, 41, 50, 61, 75, 90, 110, 140}) {
            // A fork copies unwritten stdio buffers into the child. Emptying them first keeps
            // pending test output from being written by both processes.
            std::fflush(nullptr);
            const pid_t child = ::fork();
            QVERIFY(child >= 0);
            if (child == 0) {
                // The child must never return into Qt Test, or it would go on running the
                // remaining tests beside the parent. _exit also skips destructors and exit
                // handlers, so the child does not clear away the folder the parent still uses.
                try {
                    // The count starts at 1, so the child's first save replaces version 0 with
                    // version 1 and the later ones alternate. The loop ends only through the
                    // signal or an exception.
                    for (int n = 1;; ++n) history_store().save_session(versions[n % 2]);
                } catch (...) {
                }
                ::_exit(3);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            ::kill(child, SIGKILL);
            int status = 0;
            // Waiting reaps the child and makes sure it has stopped writing before the file is
            // read. A child that was not ended by a signal left through _exit(3), meaning a save
            // threw, and then that round would prove nothing about being killed.
            QCOMPARE(::waitpid(child, &status, 0), child);
            QVERIFY2(WIFSIGNALED(status), "the saving process ended on its own");

            const std::string text = quillon::testing::read_file(path);
            // Whole texts are compared, but a failure reports just the size, as printing some 4 MB
            // would bury the message.
            QVERIFY2(text == texts[0] || text == texts[1],
                     ("after " + std::to_string(delay_ms) + " ms the file holds " + std::to_string(text.size()) + " bytes").c_str());
            const auto sessions = history_store().load_all_sessions();
            QCOMPARE(sessions.size(), std::size_t(1));  // a left-over temporary file is never listed
            QCOMPARE(sessions[0]->messages().size(), std::size_t(1));
        }
        // Version 2 differs from both texts the children wrote, so finding it on disk proves that
        // this save went through in spite of whatever the last kill left.
        history_store().save_session(version(2));
        QCOMPARE(quillon::testing::read_file(path), serialize_session(version(2).record));
        QCOMPARE(session_files(history_store().get_history_dir()).size(), std::size_t(1));
    }

    // A disk that fills up during a save (here a file-size limit on the saving process, which
    // fails the write the same way): the save reports the failure, the earlier version stays whole
    // and no temporary file is left.
    void save_on_a_full_disk_keeps_the_earlier_version() {
        quillon::testing::TempDir data;
        quillon::testing::ScopedEnv xdg("XDG_DATA_HOME", data.path().string());
        std::filesystem::create_directories(history_store().get_history_dir());
        Session small, large;
        // Both sessions share an id, so the large save aims at the file that holds the small one.
        // Its content of 3 MiB is well above the 1 MiB limit set below, while the small one was
        // saved before any limit applied.
        for (Session* s : {&small, &large}) s->record["id"] = "2025-03-07_14-05-09";
        small.record["messages"] = nlohmann::ordered_json::array({{{"role", "user"}, {"content", "hello"}}});
        large.record["messages"] = nlohmann::ordered_json::array({{{"role", "user"}, {"content", std::string(3 << 20, 'x')}}});
        history_store().save_session(small);
        const auto path = history_store().get_history_dir() / "2025-03-07_14-05-09.json";
        const std::string before = quillon::testing::read_file(path);

        std::fflush(nullptr);
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            std::signal(SIGXFSZ, SIG_IGN);  // a full disk fails the write; it sends no signal
            // The limit is set in a child because a lowered hard limit cannot be raised again
            // without privileges, and it would hamper every later test in this process. With the
            // signal ignored, a write beyond 1 MiB returns an error in place of ending the
            // process.
            const rlimit limit{1 << 20, 1 << 20};
            // The exit code carries the result to the parent: 0 when the save threw, 1 when it
            // returned as if all were well, 2 when the limit could not be set and the test had no
            // footing.
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
            try {
                history_store().save_session(large);
            } catch (const std::runtime_error&) {
                ::_exit(0);  // reported
            }
            ::_exit(1);  // claimed success
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        // The exit status means something only if the process ended by itself, so this comes
        // before WEXITSTATUS is read.
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
        QCOMPARE(quillon::testing::read_file(path), before);
        QCOMPARE(session_files(history_store().get_history_dir()), std::vector<std::filesystem::path>{path});
        QVERIFY(!std::filesystem::exists(history_store().get_history_dir() / "2025-03-07_14-05-09.json.tmp"));
    }

    // New conversations get ids that never share a file, even within one second and with a file
    // of the first candidate already on disk; each starts with no file and an empty history.
    void new_conversations_get_free_ids() {
        quillon::testing::TempDir data;
        quillon::testing::ScopedEnv xdg("XDG_DATA_HOME", data.path().string());
        const auto now = std::chrono::system_clock::from_time_t(1741356309);  // 2025-03-07 14:05:09 UTC
        quillon::testing::write_file(history_store().get_history_dir() / "2025-03-07_14-05-09.json", "{\"id\": \"2025-03-07_14-05-09\"}");
        Conversations conversations(paths::get_history_dir_path());
        // A message is put in before any conversation has been started, so the empty history
        // checked in the loop shows that start_new clears it.
        add_messages(conversations, {{"user", "left over"}});
        QStringList ids;
        for (int i = 0; i < 3; ++i) {
            // The same moment is passed three times, so nothing but the search for a free id can
            // make the results differ.
            conversations.start_new(now);
            const Session& s = *conversations.current_session();
            ids << q(s.id());
            QCOMPARE(q(s.title_or_chat()), QString("New Chat"));
            QVERIFY(s.record["messages"].empty());
            QVERIFY(conversations.history().empty());
        }
        // 14:05:09 is taken by the file on disk, so the first id is :10. None of these
        // conversations is saved, so :11 and :12 show that ids already handed out count as taken
        // even without a file.
        QCOMPARE(ids, (QStringList{"2025-03-07_14-05-10", "2025-03-07_14-05-11", "2025-03-07_14-05-12"}));
        QCOMPARE(session_files(history_store().get_history_dir()).size(), std::size_t(1));
    }

    // A save writes the history and the derived title; a failure is reported and leaves the file.
    void save_writes_the_conversation_on_screen() {
        quillon::testing::TempDir data;
        quillon::testing::ScopedEnv xdg("XDG_DATA_HOME", data.path().string());
        Conversations conversations(paths::get_history_dir_path());
        // save() returns the error text, or no value when all went well, so the negated checks
        // here mean that no failure was reported.
        QVERIFY(!conversations.save());  // nothing on screen yet: nothing to write
        conversations.start_new(std::chrono::system_clock::from_time_t(1741356309));
        add_messages(conversations, {{"user", "How do I boil an egg without cracking the shell?"}, {"assistant", "Gently."}});
        QVERIFY(!conversations.save());
        // The name comes from the conversation's own id and not from the fixed time, because
        // earlier tests in this process may already have used up the first ids for that second.
        const auto file = history_store().get_history_dir() / (conversations.current_session()->id() + ".json");
        const auto stored = parse_session(quillon::testing::read_file(file), file);
        QVERIFY(stored);
        // The title given at the start, "New Chat", has been replaced by the first 40 characters
        // of the question, which end in the middle of "the".
        QCOMPARE(q(stored->title_or_chat()), QString("How do I boil an egg without cracking th"));
        QCOMPARE(stored->messages(), conversations.history());

        const std::string before = quillon::testing::read_file(file);
        // A directory that is not empty occupies the temporary name, so the save fails before it
        // can reach the session file. The new message stays in memory, which makes the file's
        // unchanged text a real sign that nothing was written.
        std::filesystem::create_directories(history_store().get_history_dir() / (conversations.current_session()->id() + ".json.tmp") / "x");
        conversations.add_message({"user", "more"});
        const auto error = conversations.save();
        QVERIFY(error && !error->empty());
        QCOMPARE(quillon::testing::read_file(file), before);
    }

    // A thinking model's answer keeps its reasoning and its time as members after the others, and
    // only where it has reasoning; read back, the messages are those on screen.
    void reasoning_in_the_session_file() {
        quillon::testing::TempDir data;
        quillon::testing::ScopedEnv xdg("XDG_DATA_HOME", data.path().string());
        Conversations conversations(paths::get_history_dir_path());
        conversations.start_new(std::chrono::system_clock::from_time_t(1741356309));
        // The third member holds the sources. Giving them to the timed answer fixes the order of
        // all the optional members: sources, reasoning, seconds.
        llm::Message timed{"assistant", "Paris.", {"atlas.pdf"}};
        timed.reasoning = "The capital of France\nis \"Paris\".";
        timed.reasoning_seconds = 12;
        llm::Message untimed{"assistant", "Rome."};
        untimed.reasoning = "Italy.";
        add_messages(conversations, {{"user", "Capital of France?"}, timed, {"user", "And Italy?"}, untimed});
        QVERIFY(!conversations.save());
        const auto file = history_store().get_history_dir() / (conversations.current_session()->id() + ".json");
        // The id and stamp are those of the conversation (the process remembers the ids it gave).
        const Session& session = *conversations.current_session();
        // Members without a value are left out, not written as null or empty: the user's messages
        // have two members, and the second answer has no sources and no time.
        const std::string expected =
            "{\n"
            "  \"id\": \"" + session.id() + "\",\n"
            "  \"title\": \"Capital of France?\",\n"
            "  \"created\": \"" + session.created() + "\",\n"
            "  \"messages\": [\n"
            "    {\n"
            "      \"role\": \"user\",\n"
            "      \"content\": \"Capital of France?\"\n"
            "    },\n"
            "    {\n"
            "      \"role\": \"assistant\",\n"
            "      \"content\": \"Paris.\",\n"
            "      \"sources\": [\n"
            "        \"atlas.pdf\"\n"
            "      ],\n"
            "      \"reasoning\": \"The capital of France\\nis \\\"Paris\\\".\",\n"
            "      \"reasoning_seconds\": 12\n"
            "    },\n"
            "    {\n"
            "      \"role\": \"user\",\n"
            "      \"content\": \"And Italy?\"\n"
            "    },\n"
            "    {\n"
            "      \"role\": \"assistant\",\n"
            "      \"content\": \"Rome.\",\n"
            "      \"reasoning\": \"Italy.\"\n"
            "    }\n"
            "  ]\n"
            "}";
        QCOMPARE(q(quillon::testing::read_file(file)), q(expected));
        const auto stored = parse_session(quillon::testing::read_file(file), file);
        QVERIFY(stored);
        QCOMPARE(stored->messages(), conversations.history());
    }

    // How an answer's reasoning members are read: a file from before them opens as before, and a
    // member of the wrong kind is passed by without refusing the file.
    void reasoning_members_read_data() {
        // Each text is pasted right after the answer's content, so it opens with a comma, and the
        // empty one adds nothing. The value -1 can stand for "not known" because a negative time
        // is itself read as not known.
        QTest::addColumn<QString>("members");
        QTest::addColumn<QString>("reasoning");
        QTest::addColumn<int>("seconds");  // -1: not known
        QTest::newRow("a file from before reasoning") << "" << "" << -1;
        QTest::newRow("reasoning and its time") << R"(, "reasoning": "Hmm.", "reasoning_seconds": 12)" << "Hmm." << 12;
        QTest::newRow("reasoning without a time") << R"(, "reasoning": "Hmm.")" << "Hmm." << -1;
        // The time is valid here but is dropped along with the reasoning it belongs to, just as in
        // the last row, where there is no reasoning at all.
        QTest::newRow("reasoning not text") << R"(, "reasoning": 5, "reasoning_seconds": 3)" << "" << -1;
        QTest::newRow("time not whole") << R"(, "reasoning": "Hmm.", "reasoning_seconds": 1.5)" << "Hmm." << -1;
        QTest::newRow("time negative") << R"(, "reasoning": "Hmm.", "reasoning_seconds": -2)" << "Hmm." << -1;
        QTest::newRow("time beyond any int")
            << R"(, "reasoning": "Hmm.", "reasoning_seconds": 9999999999)" << "Hmm." << -1;
        QTest::newRow("time without reasoning") << R"(, "reasoning_seconds": 4)" << "" << -1;
    }
    void reasoning_members_read() {
        QFETCH(QString, members);
        QFETCH(QString, reasoning);
        QFETCH(int, seconds);
        // The message is left open after its content so that the row's members can follow; the
        // closing text then ends the message, the list and the record in turn.
        const std::string text = R"({"id": "a", "messages": [{"role": "user", "content": "q"}, )"
                                 R"({"role": "assistant", "content": "Answer.")" + members.toStdString() + "}]}";
        const auto session = parse_session(text, "a.json");
        QVERIFY(session);
        const std::vector<llm::Message> read = session->messages();
        QCOMPARE(read.size(), std::size_t{2});
        QCOMPARE(q(read[1].content), QString("Answer."));
        QCOMPARE(q(read[1].reasoning), reasoning);
        QCOMPARE(read[1].reasoning_seconds.value_or(-1), seconds);
        QVERIFY(read[0].reasoning.empty());
    }

    // The sidebar's title and its search read the answers and the user's words, never reasoning.
    void title_and_search_ignore_reasoning() {
        Conversations conversations(paths::get_history_dir_path());
        conversations.open(stored("t", "New Chat", {}));
        llm::Message answer{"assistant", "Go to Lisbon."};
        answer.reasoning = "Zebra crossings everywhere.";
        // The answer is put before the user's message on purpose: a title taken from the first
        // message of any role would come out as "Go to Lisbon."
        add_messages(conversations, {answer, {"user", "Plan a trip"}});
        QCOMPARE(q(*gui::derived_title(conversations.history())), QString("Plan a trip"));

        auto s = stored("t", "Plan a trip", {{"user", "Plan a trip"}, {"assistant", "Go to Lisbon."}});
        s->record["messages"][1]["reasoning"] = "Zebra crossings everywhere.";
        // "Zebra" occurs in the reasoning alone and "Lisbon" in the content of the same message,
        // so the pair shows that the message is searched but its reasoning is not.
        QCOMPARE(filter_sessions({s}, "zebra").size(), std::size_t{0});
        QCOMPARE(filter_sessions({s}, "lisbon").size(), std::size_t{1});
    }

    // Opening makes a stored conversation the one on screen, with its messages as the history.
    void open_takes_session_and_history_together() {
        Conversations conversations(paths::get_history_dir_path());
        auto session = std::make_shared<Session>();
        session->record = {{"id", "a"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
        conversations.open(session);
        // The same object is expected and not an equal copy, so whoever else holds the pointer
        // sees later changes to the conversation.
        QVERIFY(conversations.current_session() == session);
        QCOMPARE(conversations.history(), (std::vector<llm::Message>{{"user", "hi"}}));
        // This is a separate Session with nothing but an id, and it still counts as current, so
        // the match goes by id and not by address or content.
        QVERIFY(conversations.is_current(Session{{{"id", "a"}}, {}}));
        QVERIFY(!conversations.is_current(Session{{{"id", "b"}}, {}}));
    }

    // Renaming: blank changes nothing, a name is trimmed and cut to 40 characters, and a failed
    // write leaves the record with its old title (or none).
    void rename_rules() {
        quillon::testing::TempDir data;
        quillon::testing::ScopedEnv xdg("XDG_DATA_HOME", data.path().string());
        Conversations conversations(paths::get_history_dir_path());
        Session s;
        s.record = {{"id", "r"}, {"title", "Old"}};
        history_store().save_session(s);
        const auto file = history_store().get_history_dir() / "r.json";
        const std::string before = quillon::testing::read_file(file);
        // Blank text includes tabs and line breaks. The error pointer may be null when the caller
        // does not want the reason.
        QCOMPARE(conversations.rename(s, " \t\n", nullptr), Conversations::RenameOutcome::unchanged);
        QCOMPARE(quillon::testing::read_file(file), before);

        // The name has 50 characters in 90 bytes: 10 times N and 40 accented letters of two bytes
        // each. Cut to 40 characters it keeps 30 of the accented ones; a cut at 40 bytes would
        // keep 15. The blanks around it must go before the count, or they would use up two places.
        const std::string name = std::string(10, 'N') + [] {
            std::string e;
            for (int i = 0; i < 40; ++i) e += "\u00E9";
            return e;
        }();
        QCOMPARE(conversations.rename(s, "  " + name + "  ", nullptr), Conversations::RenameOutcome::renamed);
        // The title is read back through the store, so this checks the file and not merely the
        // record in memory.
        QCOMPARE(q(history_store().load_all_sessions()[0]->title_or_chat()), q(name).left(40));

        std::filesystem::create_directories(history_store().get_history_dir() / "r.json.tmp" / "x");
        std::string error;
        QCOMPARE(conversations.rename(s, "New", &error), Conversations::RenameOutcome::failed);
        QVERIFY(!error.empty());
        // The record must fall back to the earlier title, or the window would show a name that the
        // file does not have.
        QCOMPARE(q(s.title_or_chat()), q(name).left(40));
        // With no earlier title, undoing means removing the member again. Leaving an empty or null
        // title would change the record and end up in the file with the next save.
        Session untitled;
        untitled.record = {{"id", "r"}};
        QCOMPARE(conversations.rename(untitled, "New", &error), Conversations::RenameOutcome::failed);
        QVERIFY(!untitled.record.contains("title"));
    }

    // Deleting all removes the session files only, and stops at the first that cannot go.
    void delete_all_stops_at_the_first_failure() {
        quillon::testing::TempDir data;
        quillon::testing::ScopedEnv xdg("XDG_DATA_HOME", data.path().string());
        const auto dir = history_store().get_history_dir();
        quillon::testing::write_file(dir / "a.json", "{\"id\": \"a\"}");
        quillon::testing::write_file(dir / "broken.json", "{");
        quillon::testing::write_file(dir / "keep.txt", "notes");
        // An empty text means success. broken.json goes too, although the listing skips it, so
        // deletion works on the files found and not on the sessions that can be read.
        QCOMPARE(q(Conversations(paths::get_history_dir_path()).delete_all()), QString());
        QVERIFY(!std::filesystem::exists(dir / "a.json"));
        QVERIFY(!std::filesystem::exists(dir / "broken.json"));
        QVERIFY(std::filesystem::exists(dir / "keep.txt"));

        // A directory of that name with something inside cannot be removed as a file.
        std::filesystem::create_directories(dir / "stuck.json" / "inner");
        const QString failure = q(Conversations(paths::get_history_dir_path()).delete_all());
        // Only the start is compared, because the rest is the reason given by the system and its
        // wording varies.
        QVERIFY2(failure.startsWith("Could not delete stuck.json: "), qPrintable(failure));
    }

    void day_header_data() {
        QTest::addColumn<QString>("day");
        QTest::addColumn<QString>("today");
        QTest::addColumn<QString>("header");
        QTest::newRow("today") << "2025-03-07" << "2025-03-07" << "Today";
        QTest::newRow("yesterday") << "2025-03-06" << "2025-03-07" << "Yesterday";
        // This row and the next need real calendar arithmetic: subtracting one from the day number
        // would give day 0.
        QTest::newRow("yesterday across a year") << "2024-12-31" << "2025-01-01" << "Yesterday";
        QTest::newRow("yesterday across a leap day") << "2024-02-29" << "2024-03-01" << "Yesterday";
        QTest::newRow("earlier") << "2025-03-05" << "2025-03-07" << "Mar 05, 2025";
        QTest::newRow("after today (clock set back)") << "2025-03-08" << "2025-03-07" << "Mar 08, 2025";
        QTest::newRow("December") << "2023-12-25" << "2025-03-07" << "Dec 25, 2023";
        // The text has the shape of a date but names no day, so it is shown unchanged and not
        // shifted into March.
        QTest::newRow("no such day") << "2025-02-30" << "2025-03-07" << "2025-02-30";
        QTest::newRow("month 13") << "2025-13-01" << "2025-03-07" << "2025-13-01";
        QTest::newRow("unknown") << "Unknown" << "2025-03-07" << "Unknown";
        // This has ten characters, the same length as a date, so checking the length alone would
        // not be enough to reject it.
        QTest::newRow("not a date") << "yesterday!" << "2025-03-07" << "yesterday!";
    }
    void day_header() {
        QFETCH(QString, day);
        QFETCH(QString, today);
        QFETCH(QString, header);
        const std::string t = today.toStdString();
        // The parts are cut at fixed places: characters 0 to 3, 5 to 6 and 8 to 9 of "2025-03-07".
        // The fetched variable `day` hides the chrono type, which is why that one is written in
        // full.
        const year_month_day ymd{year{std::stoi(t.substr(0, 4))}, month{static_cast<unsigned>(std::stoi(t.substr(5, 2)))},
                                 std::chrono::day{static_cast<unsigned>(std::stoi(t.substr(8, 2)))}};
        QCOMPARE(q(gui::day_header(day.toStdString(), ymd)), header);
    }

    void day_text_and_row_title() {
        // An empty stamp becomes "Unknown", a text that day_header passes through unchanged.
        // Otherwise the first ten characters are the day, and shorter text stays whole.
        QCOMPARE(q(day_text("")), QString("Unknown"));
        QCOMPARE(q(day_text("2025-03-07T14:05:09.5")), QString("2025-03-07"));
        QCOMPARE(q(day_text("short")), QString("short"));
        // A row shows at most 28 characters, fewer than the 40 a stored title may have, and adds
        // no ellipsis. The ideographs below take three bytes each, so the cut has to count
        // characters there too.
        QCOMPARE(q(row_title(std::string(29, 'a'))), QString(28, 'a'));
        QCOMPARE(q(row_title("\u00E4\u00E4\u00E4")), QString("\u00E4\u00E4\u00E4"));
        std::string wide;
        for (int i = 0; i < 30; ++i) wide += "\u4E2D";
        QCOMPARE(q(row_title(wide)), QString(28, QChar(0x4E2D)));
    }

    void fold_for_search_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("folded");
        QTest::newRow("ASCII lower-cased") << "Hello WORLD 42!" << "hello world 42!";
        QTest::newRow("accents dropped") << "Résumé Ångström naïve" << "resume angstrom naive";
        // Folding can lengthen the text, here from six letters to seven, so a position in the
        // folded text is not a position in the original.
        QTest::newRow("full case folding") << "Straße" << "strasse";
        QTest::newRow("Greek and Cyrillic") << "ΣΟΦΙΑ Москва" << "σοφια москва";
        QTest::newRow("compatibility forms") << "ﬁle ①" << "file 1";
        // A QString cannot carry a broken byte, so the row holds U+00FF and the test turns it into
        // the single byte 0xFF, which never occurs in valid UTF-8.
        QTest::newRow("invalid UTF-8 becomes U+FFFD") << QString::fromLatin1("a\xff") << "a\uFFFD";
    }
    void fold_for_search() {
        QFETCH(QString, text);
        QFETCH(QString, folded);
        // The invalid case is given as Latin-1 bytes; every other case as UTF-8.
        const std::string bytes = QString(QTest::currentDataTag()).startsWith("invalid") ? text.toLatin1().toStdString() : text.toStdString();
        QCOMPARE(q(gui::fold_for_search(bytes)), folded);
    }

    void search_filters_by_title_and_text_data() {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("ids");
        QTest::newRow("blank: all") << "  " << QStringList{"a", "b", "c"};
        QTest::newRow("title, any case") << "GROCERY" << QStringList{"a"};
        QTest::newRow("message text") << "sourdough" << QStringList{"b"};
        QTest::newRow("accents ignored both ways") << "resume" << QStringList{"c"};
        // The query is folded like the text, so its accent and capitals do not matter. Both
        // conversations have the word in an answer, not in a title.
        QTest::newRow("accented query") << "CAFÉ" << QStringList{"a", "b"};
        QTest::newRow("inside a word") << "dough" << QStringList{"b"};
        // The words may come from different messages: "bread" is in the question and "cafe" in the
        // answer. Conversation a has a café but no bread, so it drops out.
        QTest::newRow("every word must occur") << "cafe bread" << QStringList{"b"};
        QTest::newRow("words from title and message") << "grocery milk" << QStringList{"a"};
        QTest::newRow("nothing") << "zebra" << QStringList{};
        QTest::newRow("a word is not split across messages") << "milkcafe" << QStringList{};
    }
    void search_filters_by_title_and_text() {
        QFETCH(QString, query);
        QFETCH(QStringList, ids);
        const std::vector<SessionPtr> sessions = {
            stored("a", "Grocery list", {{"user", "milk, eggs"}, {"assistant", "And café beans?"}}),
            stored("b", "Baking", {{"user", "How do I make sourdough bread?"}, {"assistant", "Start at the Café Noir bakery..."}}),
            stored("c", "Job", {{"user", "Polish my R\u00C9SUM\u00C9"}}),
        };
        QStringList got;
        for (const auto& s : filter_sessions(sessions, query.toStdString())) got << q(s->id());
        // The lists are compared in order, so filtering must also keep the sessions in the order
        // they were given.
        QCOMPARE(got, ids);
    }

    void export_markdown() {
        auto s = stored("2025-03-07_14-05-09", "Sort a list\nin Python",
                        {{"user", "How do I sort a list?"},
                         {"assistant", "Use `sorted`:\n\n```python\nprint(sorted([3, 1, 2]))\n```\n\n| a | b |\n|---|---|"},
                         {"user", "And a cut-off one?"},
                         {"assistant", "Like this:\n```sh\nls -l"}});
        // A flat list of two strings becomes an array here. nlohmann makes an object only when
        // each element is itself a pair that starts with a string.
        s->record["messages"][1]["sources"] = {"guide.pdf", "notes.txt"};
        // The line break in the title turns into a blank, because a Markdown heading ends with its
        // line. The last answer leaves its fence open, and the export closes it so that the code
        // block cannot run on into whatever follows.
        QCOMPARE(q(conversation_markdown(*s)),
                 QString("# Sort a list in Python\n\nDate: 2025-03-07 14:05\n"
                         "\n**You**\n\nHow do I sort a list?\n"
                         "\n**Vesper**\n\nUse `sorted`:\n\n```python\nprint(sorted([3, 1, 2]))\n```\n\n| a | b |\n|---|---|\n"
                         "\n*Sources: guide.pdf, notes.txt*\n"
                         "\n**You**\n\nAnd a cut-off one?\n"
                         "\n**Vesper**\n\nLike this:\n```sh\nls -l\n```\n"));

        // Written whole under the chosen name; a directory that is not there is an error.
        quillon::testing::TempDir dir;
        const auto file = dir.path() / "export.md";
        export_markdown_file(*s, file);
        QCOMPARE(q(quillon::testing::read_file(file)), q(conversation_markdown(*s)));
        QVERIFY(!std::filesystem::exists(dir.path() / "export.md.tmp"));
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, export_markdown_file(*s, dir.path() / "missing" / "x.md"));
    }

    // A thinking model's reasoning goes above its answer in a collapsed block, its summary saying
    // how long it took ("Thought" when that is not known); a fence it leaves open is closed inside
    // the block, so the block and the answer stay whole.
    void export_markdown_with_reasoning() {
        auto s = stored("2025-03-07_14-05-09", "Sums", {{"user", "What is 6 x 7?"}, {"assistant", "42."},
                                                        {"user", "Sure?"}, {"assistant", "Yes."}});
        // The reasoning ends with an open fence and a line break. Without the closing fence, the
        // end tag and the answer "42." would be shown as part of the code.
        s->record["messages"][1]["reasoning"] = "Six sevens:\n```\n6*7\n";
        s->record["messages"][1]["reasoning_seconds"] = 12;
        s->record["messages"][3]["reasoning"] = "Check.";
        // The blank line after the summary matters: in CommonMark it ends the HTML block, so the
        // reasoning below is rendered as Markdown and not passed on as raw HTML.
        QCOMPARE(q(conversation_markdown(*s)),
                 QString("# Sums\n\nDate: 2025-03-07 14:05\n"
                         "\n**You**\n\nWhat is 6 x 7?\n"
                         "\n**Vesper**\n\n<details><summary>Thought for 12 s</summary>\n\n"
                         "Six sevens:\n```\n6*7\n```\n\n</details>\n\n42.\n"
                         "\n**You**\n\nSure?\n"
                         "\n**Vesper**\n\n<details><summary>Thought</summary>\n\nCheck.\n\n</details>\n\nYes.\n"));
    }

    void close_open_fence_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("closed stays") << "a\n```\nx\n```" << "a\n```\nx\n```";
        QTest::newRow("open is closed") << "```py\nx" << "```py\nx\n```";
        // Three backquotes cannot close a fence opened with four, so the block is still open at
        // the end and the added closer has to have four as well.
        QTest::newRow("longer fence closed in kind") << "````\nx\n```" << "````\nx\n```\n````";
        // The text already ends with a line break, so none is added before the closing fence,
        // while "```py\nx" above needs one.
        QTest::newRow("tilde fence") << "~~~\nx\n" << "~~~\nx\n~~~";
        QTest::newRow("a closer must stand alone") << "```\nx\n``` y" << "```\nx\n``` y\n```";
        QTest::newRow("inline backquotes are no fence") << "use ``` here" << "use ``` here";
        // Markdown allows a fence at most three blanks of indentation; with four the line is
        // indented code and opens nothing.
        QTest::newRow("indented four blanks is no fence") << "    ```\nx" << "    ```\nx";
    }
    void close_open_fence() {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(q(gui::close_open_fence(text.toStdString())), expected);
    }

    void export_names_and_dates() {
        // The stamp is cut after the minutes and the T becomes a blank. Text that is not a stamp
        // is returned unchanged, and an empty one reads "Unknown".
        QCOMPARE(q(export_date("2025-03-07T14:05:09.250000")), QString("2025-03-07 14:05"));
        QCOMPARE(q(export_date("2025-03-07T14:05:09")), QString("2025-03-07 14:05"));
        QCOMPARE(q(export_date("yesterday")), QString("yesterday"));
        QCOMPARE(q(export_date("")), QString("Unknown"));
        // The outer blanks are trimmed, and the slash, colon and question mark each become one
        // underscore, while the blank inside stays.
        QCOMPARE(q(export_file_name(*stored("x", "  a/b: c?  ", {}))), QString("a_b_ c_.md"));
        QCOMPARE(q(export_file_name(*stored("x", "  ", {}))), QString("Chat.md"));
        // A title of two dots would name the parent directory, so it is replaced just like a blank
        // one.
        QCOMPARE(q(export_file_name(*stored("x", "..", {}))), QString("Chat.md"));
        // The limit of 60 applies to the title part; the extension comes on top, which makes 63
        // characters in all.
        QCOMPARE(q(export_file_name(*stored("x", std::string(80, 'z'), {}))), QString(60, 'z') + ".md");
    }
};

// The guiless main creates a QCoreApplication, so these tests run without a display. The .moc file
// has to be included below because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(HistoryLogicTest)
#include "history_logic_test.moc"
