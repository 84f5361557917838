// The history sidebar in the main window, offscreen, over a temporary data directory: the
// conversation operations against the session files, the list with its day headers, the menu,
// rename and delete (dialogs answered by the test), and reported failures. The sidebar is saved
// as a screenshot for review.
#include "brightwick/gui/chat/chat_screen.h"
#include "brightwick/gui/history/conversations.h"
#include "brightwick/gui/history/history_sidebar.h"
#include "brightwick/gui/knowledge_base/knowledge_base.h"
#include "brightwick/gui/knowledge_base/knowledge_base_tab.h"
#include "brightwick/gui/main_window/main_window.h"
#include "brightwick/gui/main_window/service_control.h"
#include "brightwick/gui/settings/settings_tab.h"
#include "brightwick/gui/settings/settings_values.h"
#include "brightwick/gui/main_window/application.h"
#include "brightwick/gui/history/history_sidebar.h"
#include "brightwick/gui/history/session_store.h"
#include "brightwick/gui/common/text_var.h"
#include "gui_test_support.h"
#include "testing/testing.h"

#include "brightwick/utils/paths.h"

#include <QClipboard>
#include <QGridLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <cstdio>
#include <set>

using namespace brightwick;
using namespace brightwick::gui;

// The session files of the test's data folder, as the window's own store sees them.
inline brightwick::gui::SessionStore history_store() {
    // Looks up the history path at each call instead of once at program start, so the store reads
    // the data directory in force for the running test.
    return brightwick::gui::SessionStore(brightwick::paths::get_history_dir_path());
}
using quillon::testing::named;
using quillon::testing::chat_rows;
using quillon::testing::history_rows;
using quillon::testing::save_screenshot;

namespace {

// Adds `messages` to the conversation on screen, as sending them and their replies would.
void add_messages(brightwick::gui::Conversations& conversations, const std::vector<brightwick::llm::Message>& messages) {
    // Fills the conversation only. Tests that need a file call save_current_session afterwards,
    // and delete_flow adds a message to the chat view separately when it wants a row there.
    for (const auto& message : messages) conversations.add_message(message);
}


using Environment = quillon::testing::WindowEnvironment;
using quillon::testing::answer_input;
using quillon::testing::answer_question;
using quillon::testing::color_of;

// Keeps the order of the list it is given. Thread rows carry two leading blanks in their text, so
// expected values need them too.
QStringList texts_of(const QList<QPushButton*>& buttons) {
    QStringList out;
    for (auto* b : buttons) out << b->text();
    return out;
}

// Searches the widget tree afresh at each call. Tests should call it again after anything that may
// rebuild the list, because a button kept from before may be gone. The order is that of the child
// objects, not of screen positions.
QList<QPushButton*> rows(BrightwickApp& w) { return history_rows(&w)->findChildren<QPushButton*>("threadRow"); }

// Headers are collected apart from the rows, so a check on this list proves which days appear and
// in what order, but not which rows stand beneath each one.
QStringList headers(BrightwickApp& w) {
    QStringList out;
    for (auto* l : history_rows(&w)->findChildren<QLabel*>("dayHeader")) out << l->text();
    return out;
}

// The directory is created first because a test may write a session before anything has been
// saved. The body goes to disk as given, which lets clear_all plant a file that is not valid JSON.
void write_session(const std::filesystem::path& dir, const std::string& name, const std::string& body) {
    std::filesystem::create_directories(dir);
    quillon::testing::write_file(dir / name, body);
}

std::string read(const std::filesystem::path& p) { return quillon::testing::read_file(p); }

// Gives the zero-padded form that ids and "created" members start with, such as 2024-05-03. That
// is ten characters and a terminator, which fits the buffer of 16.
std::string date_text(std::chrono::sys_days day) {
    const std::chrono::year_month_day ymd{day};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    return buf;
}

}  // namespace

// Qt Test runs each private slot as a test of its own. Each slot builds its Environment before its
// window, so the window starts on that test's settings and data directory and is destroyed before
// them. A failed check returns from the slot at once, so later steps may rely on the earlier ones
// having held.
class HistorySidebarTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Follows one conversation from memory to its file and list row, then opens a second one
    // written by hand, and saves that to see what survives the round trip.
    void save_and_open() {
        Environment env;
        BrightwickApp w(Environment::settings());
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));

        // Longer than both limits under test. The first 40 characters are "Explain the difference
        // between a process", expected as the title, and the first 28 are "Explain the difference
        // betwe", expected in the row.
        const std::string question = "Explain the difference between a process and a thread, please";
        add_messages(w.conversations(), {{"user", question}, {"assistant", "A process owns memory; threads share it."}});
        QVERIFY(w.chat().save_current_session());
        const std::string id = w.conversations().current_session()->id();
        const auto file = env.history() / (id + ".json");
        QVERIFY(std::filesystem::exists(file));
        // Parses the file again rather than asking the window, so the checks below compare what
        // reached the disk with what is held in memory.
        const auto stored = parse_session(read(file), file);
        QVERIFY(stored);
        QCOMPARE(QString::fromStdString(stored->title_or_chat()), QString::fromStdString(question.substr(0, 40)));
        QCOMPARE(stored->messages(), w.conversations().history());

        // Its row is at the top, under "Today", highlighted, cut to 28 characters.
        QCOMPARE(headers(w), QStringList{"Today"});
        QCOMPARE(texts_of(rows(w)), QStringList{"  " + QString::fromStdString(question.substr(0, 28))});
        QVERIFY(rows(w)[0]->property("active").toBool());

        // A stored conversation with members the window does not know.
        write_session(env.history(), "2020-01-02_03-04-05.json",
                      "{\"id\": \"2020-01-02_03-04-05\", \"title\": \"Old one\", \"created\": \"2020-01-02T03:04:05\", "
                      "\"messages\": [{\"role\": \"user\", \"content\": \"hi \\\\times\", \"ts\": 1}, "
                      "{\"role\": \"system\", \"content\": \"odd\"}], \"pinned\": true}");
        // No refresh is asked for here, yet the headers checked below already include the file
        // just written by hand. The new, unsaved conversation has no row, so row 0 is still the
        // saved one and has merely lost its highlight.
        QTest::mouseClick(named<QPushButton>(&w, "newChat"), Qt::LeftButton);
        QVERIFY(!rows(w)[0]->property("active").toBool());
        QCOMPARE(headers(w), (QStringList{"Today", "Jan 02, 2020"}));

        // Row 1 is the 2020 conversation, since the list runs from newest to oldest.
        QTest::mouseClick(rows(w)[1], Qt::LeftButton);
        QCOMPARE(w.conversations().current_session()->id(), std::string("2020-01-02_03-04-05"));
        QCOMPARE(w.conversations().history(), (std::vector<llm::Message>{{"user", "hi \\times"}, {"system", "odd"}}));
        QCOMPARE(w.chat().status(), QString("Loaded: Old one"));
        QCOMPARE(w.chat().view().row_count(), 2);
        // Shown cleaned, stored as typed; a role other than "user" is drawn as the assistant.
        QCOMPARE(chat_rows(&w)->findChild<QPlainTextEdit*>("userText")->toPlainText(), QString("hi \u00D7"));
        QCOMPARE(chat_rows(&w)->findChildren<QLabel*>("roleAssistant").size(), 1);
        QVERIFY(!rows(w)[0]->property("active").toBool());
        QVERIFY(rows(w)[1]->property("active").toBool());

        // The next save drops the message's extra member, keeps the top-level one, and derives the title.
        w.conversations().add_message({"assistant", "hello"});
        QVERIFY(w.chat().save_current_session());
        const std::string text = read(env.history() / "2020-01-02_03-04-05.json");
        QVERIFY(text.find("\"ts\"") == std::string::npos);
        // The line break and brace in the pattern pin the place as well as the value: the unknown
        // member must be the last one in the top-level object.
        QVERIFY(text.find("\"pinned\": true\n}") != std::string::npos);
        // "Old one" gives way to a title taken from the first user message. Its single backslash
        // is doubled again in the file, hence the four in this literal.
        QVERIFY(text.find("\"title\": \"hi \\\\times\"") != std::string::npos);
    }

    // Starts three conversations back to back with no wait, the case in which ids made from the
    // clock could coincide. A repeated id would be stored once in the set and leave it with fewer
    // than 3 entries; the file count shows the same for the disk.
    void new_conversations_never_share_a_file() {
        Environment env;
        BrightwickApp w(Environment::settings());
        std::set<std::string> ids;
        for (int i = 0; i < 3; ++i) {
            w.chat().new_chat();
            ids.insert(w.conversations().current_session()->id());
            add_messages(w.conversations(), {{"user", "message " + std::to_string(i)}});
            QVERIFY(w.chat().save_current_session());
        }
        QCOMPARE(ids.size(), std::size_t(3));
        QCOMPARE(session_files(env.history()).size(), std::size_t(3));
        QCOMPARE(rows(w).size(), 3);
    }

    void rename_flow() {
        Environment env;
        BrightwickApp w(Environment::settings());
        add_messages(w.conversations(), {{"user", "original question"}});
        QVERIFY(w.chat().save_current_session());
        const auto file = env.history() / (w.conversations().current_session()->id() + ".json");
        const std::string before = read(file);
        // Takes the first menu button found, which is enough while a single conversation is
        // stored.
        auto menu_of = [&] { return history_rows(&w)->findChild<QPushButton*>("threadMenu"); };

        // The menu opens under the "⋯" button with its three entries.
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QPushButton* more = menu_of();
        QCOMPARE(more->text(), QString("\u22EF"));
        QTest::mouseClick(more, Qt::LeftButton);
        QMenu* menu = nullptr;
        // The assignment sits inside the retried condition, so each attempt searches again and the
        // pointer is left set for the lines below once the menu is visible.
        QTRY_VERIFY((menu = w.findChild<QMenu*>()) && menu->isVisible());
        // The expected place is the button's lower left corner in screen coordinates, as a popup
        // menu is positioned on the screen and not inside its parent.
        QCOMPARE(menu->pos(), more->mapToGlobal(QPoint(0, more->height())));
        QStringList entries;
        for (auto* a : menu->actions()) entries << a->text();
        QCOMPARE(entries, (QStringList{"\u270F\uFE0F  Rename", "\U0001F4C4  Export as Markdown\u2026", "\U0001F5D1  Delete"}));
        menu->close();

        // Cancel and a blank name change nothing.
        QString title, label;
        // The answer must be arranged before rename_thread is called: title and label are read
        // straight after it, so the dialog has come and gone by the time the call returns. An
        // empty optional stands for Cancel.
        answer_input(std::nullopt, &title, &label);
        // The session passed in is a fresh copy loaded from disk, not the object the window holds
        // for the conversation on screen. That is why the current title can differ from the file's
        // later in this test.
        w.history().rename_thread(history_store().load_all_sessions()[0]);
        QCOMPARE(title, QString("Rename Chat"));
        QCOMPARE(label, QString("Enter new name:"));
        QCOMPARE(read(file), before);
        answer_input(QString("   \t "));
        w.history().rename_thread(history_store().load_all_sessions()[0]);
        QCOMPARE(read(file), before);

        // A 50-character name with blanks around it: trimmed, then cut to 40.
        const QString name = QString("N").repeated(10) + QString("\u00E9").repeated(40);
        answer_input("  " + name + "  ");
        w.history().rename_thread(history_store().load_all_sessions()[0]);
        const auto renamed = history_store().load_all_sessions()[0];
        QCOMPARE(QString::fromStdString(renamed->title_or_chat()), name.left(40));
        QCOMPARE(renamed->messages(), w.conversations().history());
        // The row cuts the stored title further, to 28 characters: 10 N and 18 é.
        QCOMPARE(texts_of(rows(w)), QStringList{"  " + name.left(28)});
        // The conversation on screen keeps its own title until its next save derives it again.
        QCOMPARE(QString::fromStdString(w.conversations().current_session()->title_or_chat()), QString("original question"));
        QVERIFY(w.chat().save_current_session());
        QCOMPARE(QString::fromStdString(history_store().load_all_sessions()[0]->title_or_chat()), QString("original question"));
    }

    // Three conversations are listed from newest to oldest: the one on screen at index 0, 2020 at
    // 1 and 2019 at 2. Each deletion loads the sessions again, so its index refers to the files
    // present at that moment.
    void delete_flow() {
        Environment env;
        BrightwickApp w(Environment::settings());
        const std::string long_title = "A title that is much longer than twenty-eight characters";
        write_session(env.history(), "2020-01-01_00-00-00.json",
                      "{\"id\": \"2020-01-01_00-00-00\", \"title\": \"" + long_title + "\"}");
        // Has no title, so that the question further down has to fall back to "Chat".
        write_session(env.history(), "2019-01-01_00-00-00.json", "{\"id\": \"2019-01-01_00-00-00\"}");
        add_messages(w.conversations(), {{"user", "on screen"}});
        QVERIFY(w.chat().save_current_session());
        // Puts one row into the chat view, so the checks on its row count can tell a view left
        // alone (1) from an emptied one (0).
        w.chat().view().add_message("user", "on screen");
        const std::string current = w.conversations().current_session()->id();
        QCOMPARE(rows(w).size(), 3);

        // "No" keeps the file; the question shows the whole title.
        QString title, text;
        answer_question(QMessageBox::No, &title, &text);
        w.history().delete_thread(history_store().load_all_sessions()[1]);
        QCOMPARE(title, QString("Delete"));
        QCOMPARE(text, QString::fromStdString("Delete '" + long_title + "'?"));
        QCOMPARE(rows(w).size(), 3);

        // Deleting another conversation leaves the one on screen alone.
        answer_question(QMessageBox::Yes, nullptr, &text);
        // Index 2 is the untitled 2019 file. The "No" above removed nothing, so the positions have
        // not moved.
        w.history().delete_thread(history_store().load_all_sessions()[2]);
        QCOMPARE(text, QString("Delete 'Chat'?"));
        QVERIFY(!std::filesystem::exists(env.history() / "2019-01-01_00-00-00.json"));
        QCOMPARE(rows(w).size(), 2);
        QCOMPARE(w.conversations().current_session()->id(), current);
        QCOMPARE(w.chat().view().row_count(), 1);

        // Deleting the conversation on screen starts a new one and empties the chat view.
        answer_question(QMessageBox::Yes);
        // Index 0 is the conversation on screen, matched through a copy loaded from disk, so it
        // has to be recognised by something other than object identity.
        w.history().delete_thread(history_store().load_all_sessions()[0]);
        QVERIFY(!std::filesystem::exists(env.history() / (current + ".json")));
        QVERIFY(w.conversations().current_session()->id() != current);
        QCOMPARE(w.chat().view().row_count(), 0);
        QVERIFY(w.conversations().history().empty());
        // The 28 characters end just after "longer", so the expected text closes with a blank. A
        // row that trimmed its title would fail here.
        QCOMPARE(texts_of(rows(w)), QStringList{"  " + QString::fromStdString(long_title.substr(0, 28))});
    }

    // Tells apart three kinds of file: a readable session, a .json file that cannot be parsed, and
    // a file with another suffix. The second is never listed but is still removed; the third must
    // stay.
    void clear_all() {
        Environment env;
        BrightwickApp w(Environment::settings());
        write_session(env.history(), "a.json", "{\"id\": \"a\"}");
        write_session(env.history(), "broken.json", "{");
        write_session(env.history(), "keep.txt", "notes");
        // The files were written after the window was built, so the list has to be told to read
        // the directory again.
        w.history().refresh();
        QCOMPARE(rows(w).size(), 1);

        QString title, text;
        answer_question(QMessageBox::No, &title, &text);
        QTest::mouseClick(named<QPushButton>(&w, "clearAll"), Qt::LeftButton);
        QCOMPARE(title, QString("Confirm"));
        QCOMPARE(text, QString("Delete all chat history?"));
        QVERIFY(std::filesystem::exists(env.history() / "a.json"));

        answer_question(QMessageBox::Yes);
        QTest::mouseClick(named<QPushButton>(&w, "clearAll"), Qt::LeftButton);
        // Only the "Yes" answer may reach the files; the same click answered with "No" left a.json
        // in place.
        QVERIFY(!std::filesystem::exists(env.history() / "a.json"));
        QVERIFY(!std::filesystem::exists(env.history() / "broken.json"));
        QVERIFY(std::filesystem::exists(env.history() / "keep.txt"));
        QVERIFY(rows(w).isEmpty());
        QCOMPARE(w.chat().status(), QString("Ready."));
    }

    // Failed writes and deletes are told in the status line, and the list shows what is on disk.
    void failures_are_reported() {
        Environment env;
        BrightwickApp w(Environment::settings());
        add_messages(w.conversations(), {{"user", "first"}});
        QVERIFY(w.chat().save_current_session());
        const auto file = env.history() / (w.conversations().current_session()->id() + ".json");
        // Kept so that the file can be put back once the blocked save and delete have been
        // checked.
        const std::string good = read(file);

        // A directory takes the place of the file: the save fails, the old file is gone but no
        // half-written one appears, and the list stays as the disk is.
        std::filesystem::remove(file);
        // The inner directory matters: a plain remove deletes an empty directory but fails on one
        // with contents, so the later delete would succeed without it.
        std::filesystem::create_directories(file / "inner");
        w.conversations().add_message({"assistant", "reply"});
        QVERIFY(!w.chat().save_current_session());
        QVERIFY(w.chat().status().startsWith("Could not save this chat: "));
        // The directory bears the name of a session file but must not be listed as a conversation.
        QVERIFY(rows(w).isEmpty());

        // A conversation whose file cannot be removed stays listed.
        auto stuck = std::make_shared<Session>();
        // Built by hand because the store lists nothing at this point. It needs only an id and the
        // path that is to be removed.
        stuck->record["id"] = "stuck";
        stuck->file = file;
        answer_question(QMessageBox::Yes);
        w.history().delete_thread(stuck);
        QVERIFY(w.chat().status().startsWith("Could not delete this chat: "));
        QVERIFY(std::filesystem::exists(file));
        // Needs the recursive form, as the directory is not empty. The good file then takes its
        // place for the rest of the test.
        std::filesystem::remove_all(file);
        quillon::testing::write_file(file, good);

        // A rename that cannot be written keeps the old title in the file and the list.
        std::filesystem::create_directories(env.history() / "other.json.tmp" / "x");
        write_session(env.history(), "other.json", "{\"id\": \"other\", \"title\": \"Keep\"}");
        w.history().refresh();
        std::shared_ptr<Session> other;
        // Picks the session by id, as the restored conversation is in the directory too and its
        // position should not matter.
        for (auto& s : history_store().load_all_sessions())
            if (s->id() == "other") other = s;
        QVERIFY(other);
        answer_input(QString("New name"));
        w.history().rename_thread(other);
        QVERIFY(w.chat().status().startsWith("Could not rename this chat: "));
        // This is the very object handed to rename_thread, so the failed write must not leave the
        // new name behind in memory either.
        QCOMPARE(QString::fromStdString(other->title_or_chat()), QString("Keep"));
        QVERIFY(texts_of(rows(w)).contains("  Keep"));
    }

    // A long history: the first rows come with the refresh, the rest from the event loop, in
    // order and with one header per day across the chunks; a newer refresh replaces them all.
    void long_history_is_completed() {
        Environment env;
        std::filesystem::create_directories(env.history());
        for (int i = 0; i < 250; ++i) {
            char id[32];
            // Spreads 250 sessions over five days of 50: i = 49 gives 2024-05-01_10-00-49 and i =
            // 50 gives 2024-05-02_10-00-00. The "created" member is the same for the whole day, so
            // the order within a day cannot come from it.
            std::snprintf(id, sizeof id, "2024-05-%02d_10-00-%02d", 1 + i / 50, i % 50);
            write_session(env.history(), std::string(id) + ".json",
                          "{\"id\": \"" + std::string(id) + "\", \"title\": \"n" + std::to_string(i) +
                              "\", \"created\": \"" + std::string(id).substr(0, 10) + "T10:00:00\"}");
        }
        BrightwickApp w(Environment::settings());
        // Checked before the event loop has run, when only the first part may be there. The
        // retrying comparison that follows processes events until the rest has arrived.
        QVERIFY(rows(w).size() < 250);
        QTRY_COMPARE(rows(w).size(), 250);
        QStringList expected;
        // Newest first, so the numbers count down from n249 to n0.
        for (int i = 249; i >= 0; --i) expected << "  n" + QString::number(i);
        QCOMPARE(texts_of(rows(w)), expected);
        // Exactly five headers: a chunk that started in the middle of a day and repeated its
        // header would make the list longer.
        QCOMPARE(headers(w), (QStringList{"May 05, 2024", "May 04, 2024", "May 03, 2024", "May 02, 2024", "May 01, 2024"}));

        // A refresh while the old list is still being completed.
        std::filesystem::remove(env.history() / "2024-05-05_10-00-49.json");
        w.history().refresh();
        // Called with no event processing in between, so the first refresh still has rows
        // outstanding when the second one starts.
        w.history().refresh();
        QTRY_COMPARE(rows(w).size(), 249);
        // Gives leftovers of the first refresh time to arrive. If they were still being added, the
        // count would climb past 249, which the retrying check alone could miss because it stops
        // at the first match.
        QTest::qWait(50);
        QCOMPARE(rows(w).size(), 249);
        QCOMPARE(texts_of(rows(w)).first(), QString("  n248"));
    }

    void search_narrows_the_list() {
        Environment env;
        auto session = [&](const std::string& id, const std::string& title, const std::string& reply) {
            // The day is taken from the tenth character of the id: "2024-05-01_10-00-00" gives "1"
            // and so a date of 2024-05-01. This works for days 1 to 9 only. The title also serves
            // as the text of the user message.
            write_session(env.history(), id + ".json",
                          "{\"id\": \"" + id + "\", \"title\": \"" + title + "\", \"created\": \"2024-05-0" + id.substr(9, 1) +
                              "T10:00:00\", \"messages\": [{\"role\": \"user\", \"content\": \"" + title +
                              "\"}, {\"role\": \"assistant\", \"content\": \"" + reply + "\"}]}");
        };
        session("2024-05-01_10-00-00", "Trip to Lisbon", "Visit the caf\u00e9s of Alfama.");
        session("2024-05-02_10-00-00", "Bread recipe", "Sourdough needs a starter.");
        session("2024-05-03_10-00-00", "Cafe budget", "Coffee costs add up.");
        BrightwickApp w(Environment::settings());
        w.resize(1100, 720);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QLineEdit* search = named<QLineEdit>(&w, "historySearch");
        QCOMPARE(search->placeholderText(), QString("Search chats (Ctrl+F)"));
        QCOMPARE(rows(w).size(), 3);

        // As the user types: titles and message text, any case, accents ignored.
        search->setFocus();
        // "CAF" matches one conversation by its title and the other by the word in its reply. The
        // bread recipe drops out, and its day header with it.
        QTest::keyClicks(search, "CAF");
        QCOMPARE(texts_of(rows(w)), (QStringList{"  Cafe budget", "  Trip to Lisbon"}));
        QCOMPARE(headers(w), (QStringList{"May 03, 2024", "May 01, 2024"}));
        // Adds to what is already typed, making "CAFÉs". "Cafe budget" no longer matches, as its
        // "Cafe" is followed by a blank and not an s.
        QTest::keyClicks(search, "\u00c9s");
        QCOMPARE(texts_of(rows(w)), QStringList{"  Trip to Lisbon"});
        save_screenshot(&w, "chat_sidebar_search");

        // Nothing found: said so; the list comes back when the box is emptied.
        search->setText("zebra");
        QVERIFY(rows(w).isEmpty());
        QCOMPARE(history_rows(&w)->findChild<QLabel*>("emptyHistory")->text(), QString("No matching chats."));
        // A refresh (after a save, say) keeps the filter.
        search->setText("starter");
        w.history().refresh();
        QCOMPARE(texts_of(rows(w)), QStringList{"  Bread recipe"});
        search->clear();
        QCOMPARE(rows(w).size(), 3);
    }

    void export_as_markdown() {
        Environment env;
        // Separate from the data directory, so the emptiness check below sees exported files and
        // nothing else.
        quillon::testing::TempDir out;
        BrightwickApp w(Environment::settings());
        add_messages(w.conversations(), {{"user", "Sort: a list?"}, {"assistant", "Use:\n```python\nsorted(x)\n```"}});
        QVERIFY(w.chat().save_current_session());
        w.resize(1100, 720);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QString asked_title, asked_name, asked_filter;
        QString answer;
        // Takes the place of the file dialog. It captures by reference: the arguments are kept for
        // checking, and the test steers the result by changing `answer` before each export. While
        // that is still empty, it counts as cancelled.
        w.history().set_save_file_chooser([&](const QString& t, const QString& n, const QString& f) {
            asked_title = t;
            asked_name = n;
            asked_filter = f;
            return answer;
        });

        // Through the "⋯" menu; cancelled, nothing is written.
        QTest::mouseClick(history_rows(&w)->findChild<QPushButton*>("threadMenu"), Qt::LeftButton);
        QMenu* menu = nullptr;
        QTRY_VERIFY((menu = w.findChild<QMenu*>()) && menu->isVisible());
        save_screenshot(menu, "chat_sidebar_thread_menu_export");
        // The second of the three entries, after Rename and before Delete.
        QAction* action = menu->actions()[1];
        QCOMPARE(action->text(), QString("\U0001F4C4  Export as Markdown\u2026"));
        action->trigger();
        QCOMPARE(asked_title, QString("Export as Markdown"));
        // The suggested name comes from the title "Sort: a list?", with the colon and the question
        // mark each replaced by an underscore.
        QCOMPARE(asked_name, QString("Sort_ a list_.md"));
        QCOMPARE(asked_filter, QString("Markdown (*.md);;All (*)"));
        QVERIFY(std::filesystem::is_empty(out.path()));

        // A name without a suffix gets ".md"; the file holds the conversation.
        answer = QString::fromStdString((out.path() / "sorting").string());
        w.history().export_thread(history_store().load_all_sessions()[0]);
        const auto file = out.path() / "sorting.md";
        QCOMPARE(w.chat().status(), "Exported: " + QString::fromStdString(file.string()));
        const std::string text = read(file);
        // The check stops after "Date: " because the date itself changes from run to run. The text
        // is passed along so that a failure prints the whole file.
        QVERIFY2(text.starts_with("# Sort: a list?\n\nDate: "), text.c_str());
        // The code block must come through with its fence and line breaks unchanged.
        QVERIFY2(text.ends_with("\n**You**\n\nSort: a list?\n\n**Vesper**\n\nUse:\n```python\nsorted(x)\n```\n"), text.c_str());

        // A place that cannot be written: the status line says so.
        answer = QString::fromStdString((out.path() / "missing" / "x.md").string());
        w.history().export_thread(history_store().load_all_sessions()[0]);
        QVERIFY(w.chat().status().startsWith("Could not export this chat: "));
    }

    void sidebar_days() {
        Environment env;
        BrightwickApp w(Environment::settings());
        const auto today = std::chrono::sys_days{local_today()};
        // Subtracting a day from sys_days crosses month and year ends correctly: the day before
        // 2024-03-01 comes out as 2024-02-29.
        const std::string t = date_text(today), y = date_text(today - std::chrono::days{1});
        auto session = [&](const std::string& id, const std::string& created, const std::string& title) {
            std::string body = "{\"id\": \"" + id + "\", \"title\": \"" + title + "\"";
            // An empty argument leaves the member out altogether instead of storing an empty
            // string.
            if (!created.empty()) body += ", \"created\": \"" + created + "\"";
            write_session(env.history(), id + ".json", body + ", \"messages\": []}");
        };
        // The fraction of a second must not keep the date from being recognised as today.
        session(t + "_10-00-00", t + "T10:00:00.250000", "Trip plan for the long weekend in the mountains");
        session(t + "_09-00-00", t + "T09:00:00", "Grocery list");
        session(y + "_18-30-00", y + "T18:30:00", "Résumé wording");
        session(y + "_08-15-00", y + "T08:15:00", "Fix the C++ build");
        // February 30 does not exist, so the header falls back to the date as written instead of
        // the "Jan 02, 2020" form. The id holds a different, valid date, which shows that the
        // header does not come from there.
        session("2025-03-05_12-00-00", "2025-02-30T12:00:00", "Odd date");
        // Goes under "Unknown" although its id begins with a usable date.
        session("2000-01-01_00-00-00", "", "No date");
        // Opens the newest session, the trip plan, which gives row 0 its highlight. The list
        // checked next already holds the files written above, without an explicit refresh.
        w.chat().open_session(history_store().load_all_sessions()[0]);
        QCOMPARE(headers(w), (QStringList{"Today", "Yesterday", "2025-02-30", "Unknown"}));
        QCOMPARE(texts_of(rows(w)), (QStringList{"  Trip plan for the long weeke", "  Grocery list", "  R\u00E9sum\u00E9 wording",
                                                 "  Fix the C++ build", "  Odd date", "  No date"}));
        QVERIFY(rows(w)[0]->property("active").toBool());
        w.resize(1100, 720);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        save_screenshot(&w, "chat_sidebar_days");
    }
};

int main(int argc, char** argv) {
    // Qt needs the application object before the first widget is made, and each test creates a
    // window.
    Application app(argc, argv);
    HistorySidebarTest test;
    // The result is zero only if no test failed, and it becomes the exit code that a test runner
    // sees.
    return QTest::qExec(&test, argc, argv);
}

#include "history_sidebar_test.moc"
