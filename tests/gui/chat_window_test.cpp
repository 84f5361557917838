// The chat tab in the main window, offscreen, over a temporary data directory: the layout and
// texts, drawing messages, the conversation operations against the session files, the history
// sidebar with its menu, rename and delete (dialogs answered by the test), and reported failures.
// The chat view and the sidebar are saved as screenshots for review.
#include "brightwick/gui/app.h"
#include "brightwick/gui/application.h"
#include "brightwick/gui/history_sidebar.h"
#include "brightwick/gui/session_store.h"
#include "brightwick/gui/text_var.h"
#include "gui_test_support.h"
#include "testing/testing.h"

#include "brightwick/utils/paths.h"

#include <QClipboard>
#include <QGridLayout>
#include <QInputDialog>
#include <QLabel>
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
using quillon::testing::save_screenshot;

namespace {

using Environment = quillon::testing::WindowEnvironment;
using quillon::testing::answer_input;
using quillon::testing::answer_question;
using quillon::testing::color_of;

// Keeps the order of the given list, so comparing the result with a QStringList checks the order
// of the rows as well as their texts.
QStringList texts_of(const QList<QPushButton*>& buttons) {
    QStringList out;
    for (auto* b : buttons) out << b->text();
    return out;
}

// Finds the rows by object name on each call. A refresh replaces the row widgets, so the tests
// call this again after an operation instead of holding on to earlier pointers.
QList<QPushButton*> rows(BrightwickApp& w) { return w._history_rows->findChildren<QPushButton*>("threadRow"); }

QStringList headers(BrightwickApp& w) {
    QStringList out;
    for (auto* l : w._history_rows->findChildren<QLabel*>("dayHeader")) out << l->text();
    return out;
}

// Writes the text as given, without going through save_session, so a test can store broken JSON,
// leave members out or add unknown ones. The directory is created when it is absent, which lets a
// session be written before a window exists.
void write_session(const std::filesystem::path& dir, const std::string& name, const std::string& body) {
    std::filesystem::create_directories(dir);
    quillon::testing::write_file(dir / name, body);
}

std::string read(const std::filesystem::path& p) { return quillon::testing::read_file(p); }

// Gives the zero-padded form that session ids and created start with, such as "2024-05-01". A
// four-digit year takes 10 characters and the terminator, which fit in the 16 bytes.
std::string date_text(std::chrono::sys_days day) {
    const std::chrono::year_month_day ymd{day};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    return buf;
}

}  // namespace

// QTest runs each private slot as a test of its own. A slot declares its Environment before the
// window, so the window is destroyed first and the directory outlives it. The tests read and set
// members of BrightwickApp directly, so renaming a member or a widget's object name breaks them.
// Q_OBJECT in a .cpp file needs the .moc include at the end.
class ChatWindowTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void start_up() {
        Environment env;
        BrightwickApp w(Environment::settings());
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));

        // The history directory exists from the first refresh on, empty: a new conversation has no file.
        QVERIFY(std::filesystem::is_directory(env.history()));
        QVERIFY(std::filesystem::is_empty(env.history()));
        const auto empty = w._history_rows->findChildren<QLabel*>("emptyHistory");
        // A failed QCOMPARE ends the test function, so the index on the next line is reached only
        // when the label exists.
        QCOMPARE(empty.size(), 1);
        QCOMPARE(empty[0]->text(), QString("No history yet."));
        QCOMPARE(w._status_var->get(), QString("Ready."));
        QCOMPARE(w._status_label->text(), QString("Ready."));

        QCOMPARE(w._new_chat_btn->text(), QString("\uFF0B  New Chat"));
        QCOMPARE(w._clear_all_btn->text(), QString("\U0001F5D1  Clear All"));
        QCOMPARE(w._send_btn->text(), QString("Send"));
        QCOMPARE(w._attach_btn->text(), QString("\U0001F4CE Attach"));
        QCOMPARE(w._clear_btn->text(), QString("\U0001F5D1 Clear"));
        QCOMPARE(w._sidebar->width(), 230);
        QCOMPARE(w._new_chat_btn->height(), 34);
        QCOMPARE(w._user_input->height(), 90);
        QCOMPARE(w._send_btn->size(), QSize(80, 36));
        QCOMPARE(w._attach_btn->size(), QSize(80, 28));
        QCOMPARE(w._clear_all_btn->height(), 28);
        QCOMPARE(color_of(w._clear_all_btn), QColor("#f38ba8"));
        QCOMPARE(w._clear_btn->size(), QSize(80, 28));
        QCOMPARE(color_of(w._status_label), QColor("#6c7086"));

        // The conversation on screen: id and created from one clock reading.
        const Session& s = *w._current_session;
        QCOMPARE(QString::fromStdString(s.title_or_chat()), QString("New Chat"));
        const std::string id = s.id();
        // The id has the shape "2020-01-02_03-04-05": ten characters of date, an underscore and
        // eight of time. Its finest unit is the second.
        QCOMPARE(id.size(), std::size_t(19));
        // Turns the id into the form of created. "2024-05-01_10-20-30" first becomes
        // "2024-05-01T10-20-30", then the dashes at positions 13 and 16 become colons, giving
        // "2024-05-01T10:20:30".
        std::string expected_prefix = id.substr(0, 10) + "T" + id.substr(11);
        for (std::size_t i : {13u, 16u}) expected_prefix[i] = ':';
        // Only the start is compared, so created may carry more after the seconds, such as a
        // fraction. Two separate clock readings could fall on either side of a second and fail
        // here.
        QVERIFY(s.created().starts_with(expected_prefix));
        QVERIFY(s.record["messages"].is_array() && s.record["messages"].empty());
    }

    void draws_messages() {
        Environment env;
        BrightwickApp w(Environment::settings());
        w.resize(1100, 720);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));

        w._add_chat_message("user", "Can you print a greeting in Python, and what is 6 \\times 7?");
        w._add_chat_message("assistant",
                            "Sure:\n```python\nprint('hi')\n```\nAnd \\(6 \\times 7 = 42\\), so \\boxed{42}.");
        // The counter goes up once per message, not per segment: the assistant's message is drawn
        // as text, code and text, but takes one row.
        QCOMPARE(w._chat_row, 2);

        const auto roles_user = w._chat_rows->findChildren<QLabel*>("roleUser");
        const auto roles_assistant = w._chat_rows->findChildren<QLabel*>("roleAssistant");
        QCOMPARE(roles_user.size(), 1);
        QCOMPARE(roles_user[0]->text(), QString("You"));
        QCOMPARE(color_of(roles_user[0]), QColor("#89b4fa"));
        QCOMPARE(roles_assistant.size(), 1);
        QCOMPARE(roles_assistant[0]->text(), QString("\u26A1 Vesper"));
        QCOMPARE(color_of(roles_assistant[0]), QColor("#a6e3a1"));
        const auto taglines = w._chat_rows->findChildren<QLabel*>("tagline");
        QCOMPARE(taglines.size(), 1);
        QCOMPARE(taglines[0]->text(), QString("Every Answer, Close at Hand"));
        QVERIFY(taglines[0]->font().italic());

        // Plain segments cleaned and trimmed, in order; the code between them in its own frame.
        const auto user_boxes = w._chat_rows->findChildren<QPlainTextEdit*>("userText");
        QCOMPARE(user_boxes.size(), 1);
        QCOMPARE(user_boxes[0]->toPlainText(), QString("Can you print a greeting in Python, and what is 6 \u00D7 7?"));
        const auto boxes = w._chat_rows->findChildren<QPlainTextEdit*>("assistantText");
        // The code fence splits the reply into two plain segments, each with its own text box. The
        // math marks are replaced in the drawn text: \times becomes the sign and \boxed{42}
        // becomes 42 in brackets.
        QCOMPARE(boxes.size(), 2);
        QCOMPARE(boxes[0]->toPlainText(), QString("Sure:"));
        QCOMPARE(boxes[1]->toPlainText(), QString("And 6 \u00D7 7 = 42, so \u301042\u3011."));
        QCOMPARE(boxes[0]->height(), w._calc_height("Sure:"));
        for (auto* box : boxes) {
            QVERIFY(box->isReadOnly());
            QVERIFY(box->textInteractionFlags() & Qt::TextSelectableByMouse);
        }
        const auto code = w._chat_rows->findChildren<QPlainTextEdit*>("codeText");
        QCOMPARE(code.size(), 1);
        // The code keeps its final line break, while the plain segments around it lose theirs.
        QCOMPARE(code[0]->toPlainText(), QString("print('hi')\n"));
        QCOMPARE(code[0]->height(), 54);
        QCOMPARE(code[0]->lineWrapMode(), QPlainTextEdit::NoWrap);
        QCOMPARE(w._chat_rows->findChild<QLabel*>("language")->text(), QString("python"));

        // "Copy" takes the code alone; "Copy all" the cleaned message with its fences.
        QClipboard* clipboard = QApplication::clipboard();
        QTest::mouseClick(w._chat_rows->findChild<QPushButton*>("copy"), Qt::LeftButton);
        QCOMPARE(clipboard->text(), QString("print('hi')\n"));
        auto* copy_all = w._chat_rows->findChild<QPushButton*>("copyAll");
        QCOMPARE(copy_all->size(), QSize(70, 20));
        QTest::mouseClick(copy_all, Qt::LeftButton);
        QCOMPARE(clipboard->text(),
                 QString("Sure:\n```python\nprint('hi')\n```\nAnd 6 \u00D7 7 = 42, so \u301042\u3011."));

        save_screenshot(&w, "chat_view_messages");

        // An empty reply: role label, tagline and "Copy all" only.
        w._add_chat_message("assistant", "  ");
        // The blank text is trimmed to nothing, so no text box is added and the count of assistant
        // boxes below stays at two from the earlier reply. Two "Copy all" buttons for two replies
        // also show that the user's message has none.
        QCOMPARE(w._chat_rows->findChildren<QLabel*>("tagline").size(), 2);
        QCOMPARE(w._chat_rows->findChildren<QPlainTextEdit*>("assistantText").size(), 2);
        QCOMPARE(w._chat_rows->findChildren<QPushButton*>("copyAll").size(), 2);

        // Each drawn message leaves the view scrolled to the very bottom.
        for (int i = 0; i < 12; ++i) w._add_chat_message(i % 2 ? "assistant" : "user", "line\nline\nline");
        QScrollBar* bar = w._chat_container->verticalScrollBar();
        // The messages must overflow the view for the next check to mean something. With no
        // overflow, maximum and value would both be 0 and the comparison would pass without any
        // scrolling.
        QVERIFY(bar->maximum() > 0);
        QCOMPARE(bar->value(), bar->maximum());

        // "Clear" starts a new conversation at once.
        const std::string before = w._current_session->id();
        QTest::mouseClick(w._clear_btn, Qt::LeftButton);
        QCOMPARE(w._chat_row, 0);
        // The old bubbles must be out of the widget tree by the time the click returns. Widgets
        // that merely wait for deleteLater while still parented here would be found and fail this.
        QVERIFY(w._chat_rows->findChildren<QWidget*>().isEmpty());
        QVERIFY(w._current_session->id() != before);
    }

    void save_and_open() {
        Environment env;
        BrightwickApp w(Environment::settings());
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));

        const std::string question = "Explain the difference between a process and a thread, please";
        // Saving takes the messages from _history, so the test fills it directly. Nothing is sent
        // or drawn for this.
        w._history = {{"user", question}, {"assistant", "A process owns memory; threads share it."}};
        QVERIFY(w._save_current_session());
        const std::string id = w._current_session->id();
        const auto file = env.history() / (id + ".json");
        QVERIFY(std::filesystem::exists(file));
        const auto stored = parse_session(read(file), file);
        QVERIFY(stored);
        // The title comes from the user's message, cut to 40 characters. Here the cut falls right
        // after a word: "Explain the difference between a process".
        QCOMPARE(QString::fromStdString(stored->title_or_chat()), QString::fromStdString(question.substr(0, 40)));
        QCOMPARE(stored->messages(), w._history);

        // Its row is at the top, under "Today", highlighted, cut to 28 characters.
        QCOMPARE(headers(w), QStringList{"Today"});
        // The row text is two blanks and then the cut title, here "Explain the difference betwe".
        QCOMPARE(texts_of(rows(w)), QStringList{"  " + QString::fromStdString(question.substr(0, 28))});
        QVERIFY(rows(w)[0]->property("active").toBool());

        // A stored conversation with members the window does not know.
        write_session(env.history(), "2020-01-02_03-04-05.json",
                      "{\"id\": \"2020-01-02_03-04-05\", \"title\": \"Old one\", \"created\": \"2020-01-02T03:04:05\", "
                      "\"messages\": [{\"role\": \"user\", \"content\": \"hi \\\\times\", \"ts\": 1}, "
                      "{\"role\": \"system\", \"content\": \"odd\"}], \"pinned\": true}");
        // The file was written without the window knowing. Starting a new chat refreshes the
        // sidebar, which then finds it. The new conversation has no file and so no row, which
        // leaves row 0 as the saved one, no longer highlighted.
        QTest::mouseClick(w._new_chat_btn, Qt::LeftButton);
        QVERIFY(!rows(w)[0]->property("active").toBool());
        QCOMPARE(headers(w), (QStringList{"Today", "Jan 02, 2020"}));

        QTest::mouseClick(rows(w)[1], Qt::LeftButton);
        QCOMPARE(w._current_session->id(), std::string("2020-01-02_03-04-05"));
        // The comparison covers role and content. The message with the extra "ts" member is still
        // read, and the unusual "system" role is kept as it stands.
        QCOMPARE(w._history, (std::vector<llm::Message>{{"user", "hi \\times"}, {"system", "odd"}}));
        QCOMPARE(w._status_var->get(), QString("Loaded: Old one"));
        QCOMPARE(w._chat_row, 2);
        // Shown cleaned, stored as typed; a role other than "user" is drawn as the assistant.
        QCOMPARE(w._chat_rows->findChild<QPlainTextEdit*>("userText")->toPlainText(), QString("hi \u00D7"));
        QCOMPARE(w._chat_rows->findChildren<QLabel*>("roleAssistant").size(), 1);
        QVERIFY(!rows(w)[0]->property("active").toBool());
        QVERIFY(rows(w)[1]->property("active").toBool());

        // The next save drops the message's extra member, keeps the top-level one, and derives the title.
        w._history.push_back({"assistant", "hello"});
        QVERIFY(w._save_current_session());
        const std::string text = read(env.history() / "2020-01-02_03-04-05.json");
        // The messages are written anew from _history, which has no place for "ts", while the
        // members beside "messages" stay in the record.
        QVERIFY(text.find("\"ts\"") == std::string::npos);
        // The search text includes the line break and closing brace, so it also fixes the layout:
        // indented output with the unknown member still last.
        QVERIFY(text.find("\"pinned\": true\n}") != std::string::npos);
        // The derived title replaces "Old one" and uses the message as typed, not the cleaned text
        // shown on screen. The search text is in its escaped JSON form.
        QVERIFY(text.find("\"title\": \"hi \\\\times\"") != std::string::npos);
    }

    // The three rounds can run within one second, and an id counts only seconds, so a plain clock
    // reading would give the same id twice and one save would overwrite another. The set drops
    // duplicates, so a size of 3 proves the ids differ.
    void new_conversations_never_share_a_file() {
        Environment env;
        BrightwickApp w(Environment::settings());
        std::set<std::string> ids;
        for (int i = 0; i < 3; ++i) {
            w._new_chat();
            ids.insert(w._current_session->id());
            // This comes after _new_chat because a new conversation starts with its own history.
            // Messages set before the call would belong to the previous one.
            w._history = {{"user", "message " + std::to_string(i)}};
            QVERIFY(w._save_current_session());
        }
        QCOMPARE(ids.size(), std::size_t(3));
        QCOMPARE(session_files(env.history()).size(), std::size_t(3));
        QCOMPARE(rows(w).size(), 3);
    }

    void rename_flow() {
        Environment env;
        BrightwickApp w(Environment::settings());
        w._history = {{"user", "original question"}};
        QVERIFY(w._save_current_session());
        const auto file = env.history() / (w._current_session->id() + ".json");
        const std::string before = read(file);
        auto menu_of = [&] { return w._history_rows->findChild<QPushButton*>("threadMenu"); };

        // The menu opens under the "⋯" button with its two entries.
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QPushButton* more = menu_of();
        QCOMPARE(more->text(), QString("\u22EF"));
        QTest::mouseClick(more, Qt::LeftButton);
        QMenu* menu = nullptr;
        // The menu may appear only after events have run, so the check is repeated while the event
        // loop turns. The assignment inside the condition keeps the pointer from the latest try,
        // and it stays null until a menu exists.
        QTRY_VERIFY((menu = w.findChild<QMenu*>()) && menu->isVisible());
        // The point (0, height) is the button's lower left corner. It is mapped to screen
        // coordinates because a menu is a window of its own.
        QCOMPARE(menu->pos(), more->mapToGlobal(QPoint(0, more->height())));
        QStringList entries;
        for (auto* a : menu->actions()) entries << a->text();
        QCOMPARE(entries, (QStringList{"\u270F\uFE0F  Rename", "\U0001F5D1  Delete"}));
        menu->close();

        // Cancel and a blank name change nothing.
        QString title, label;
        // The answer is prepared before the call, since _rename_thread does not return until its
        // dialog is closed. The two pointers receive the texts the dialog showed.
        answer_input(std::nullopt, &title, &label);
        w._rename_thread(load_all_sessions()[0]);
        QCOMPARE(title, QString("Rename Chat"));
        QCOMPARE(label, QString("Enter new name:"));
        // Comparing the whole file text shows that the record is unchanged, not just the title.
        QCOMPARE(read(file), before);
        answer_input(QString("   \t "));
        w._rename_thread(load_all_sessions()[0]);
        QCOMPARE(read(file), before);

        // A 50-character name with blanks around it: trimmed, then cut to 40.
        const QString name = QString("N").repeated(10) + QString("\u00E9").repeated(40);
        answer_input("  " + name + "  ");
        w._rename_thread(load_all_sessions()[0]);
        // The sessions are loaded again so that the checks see what reached the disk, including
        // the messages, which a rename must leave as they were.
        const auto renamed = load_all_sessions()[0];
        QCOMPARE(QString::fromStdString(renamed->title_or_chat()), name.left(40));
        QCOMPARE(renamed->messages(), w._history);
        QCOMPARE(texts_of(rows(w)), QStringList{"  " + name.left(28)});
        // The conversation on screen keeps its own title until its next save derives it again.
        QCOMPARE(QString::fromStdString(w._current_session->title_or_chat()), QString("original question"));
        // This save writes the title derived from the first message, so it replaces the new name
        // in the file.
        QVERIFY(w._save_current_session());
        QCOMPARE(QString::fromStdString(load_all_sessions()[0]->title_or_chat()), QString("original question"));
    }

    void delete_flow() {
        Environment env;
        BrightwickApp w(Environment::settings());
        const std::string long_title = "A title that is much longer than twenty-eight characters";
        write_session(env.history(), "2020-01-01_00-00-00.json",
                      "{\"id\": \"2020-01-01_00-00-00\", \"title\": \"" + long_title + "\"}");
        // This session has no title, so the question further down falls back to 'Chat'.
        write_session(env.history(), "2019-01-01_00-00-00.json", "{\"id\": \"2019-01-01_00-00-00\"}");
        w._history = {{"user", "on screen"}};
        QVERIFY(w._save_current_session());
        // Saving does not draw. The message is added to the view separately so that _chat_row is 1
        // and the later checks can tell a kept view from an emptied one.
        w._add_chat_message("user", "on screen");
        const std::string current = w._current_session->id();
        QCOMPARE(rows(w).size(), 3);

        // "No" keeps the file; the question shows the whole title.
        QString title, text;
        answer_question(QMessageBox::No, &title, &text);
        // The list is sorted newest first: index 0 is the conversation on screen, 1 the one from
        // 2020 and 2 the one from 2019. The deletes below rely on this order.
        w._delete_thread(load_all_sessions()[1]);
        QCOMPARE(title, QString("Delete"));
        QCOMPARE(text, QString::fromStdString("Delete '" + long_title + "'?"));
        QCOMPARE(rows(w).size(), 3);

        // Deleting another conversation leaves the one on screen alone.
        answer_question(QMessageBox::Yes, nullptr, &text);
        w._delete_thread(load_all_sessions()[2]);
        QCOMPARE(text, QString("Delete 'Chat'?"));
        QVERIFY(!std::filesystem::exists(env.history() / "2019-01-01_00-00-00.json"));
        QCOMPARE(rows(w).size(), 2);
        QCOMPARE(w._current_session->id(), current);
        QCOMPARE(w._chat_row, 1);

        // Deleting the conversation on screen starts a new one and empties the chat view.
        answer_question(QMessageBox::Yes);
        // The conversation on screen has today's id, so it is still first after the 2019 one has
        // gone.
        w._delete_thread(load_all_sessions()[0]);
        QVERIFY(!std::filesystem::exists(env.history() / (current + ".json")));
        QVERIFY(w._current_session->id() != current);
        QCOMPARE(w._chat_row, 0);
        QVERIFY(w._history.empty());
        // The new conversation has no file, so only the 2020 row is left. The cut at 28 characters
        // falls just after "longer ", and the blank at the end is kept.
        QCOMPARE(texts_of(rows(w)), QStringList{"  " + QString::fromStdString(long_title.substr(0, 28))});
    }

    void clear_all() {
        Environment env;
        BrightwickApp w(Environment::settings());
        write_session(env.history(), "a.json", "{\"id\": \"a\"}");
        write_session(env.history(), "broken.json", "{");
        write_session(env.history(), "keep.txt", "notes");
        // The files were written after the window was built, so the list needs a refresh.
        // broken.json cannot be parsed and gets no row, yet clearing removes it below: what is
        // deleted goes by the .json files, not by the listed rows.
        w._refresh_history_sidebar();
        QCOMPARE(rows(w).size(), 1);

        QString title, text;
        answer_question(QMessageBox::No, &title, &text);
        QTest::mouseClick(w._clear_all_btn, Qt::LeftButton);
        QCOMPARE(title, QString("Confirm"));
        QCOMPARE(text, QString("Delete all chat history?"));
        QVERIFY(std::filesystem::exists(env.history() / "a.json"));

        answer_question(QMessageBox::Yes);
        QTest::mouseClick(w._clear_all_btn, Qt::LeftButton);
        QVERIFY(!std::filesystem::exists(env.history() / "a.json"));
        QVERIFY(!std::filesystem::exists(env.history() / "broken.json"));
        QVERIFY(std::filesystem::exists(env.history() / "keep.txt"));
        QVERIFY(rows(w).isEmpty());
        QCOMPARE(w._status_var->get(), QString("Ready."));
    }

    // Failed writes and deletes are told in the status line, and the list shows what is on disk.
    void failures_are_reported() {
        Environment env;
        BrightwickApp w(Environment::settings());
        w._history = {{"user", "first"}};
        QVERIFY(w._save_current_session());
        const auto file = env.history() / (w._current_session->id() + ".json");
        const std::string good = read(file);

        // A directory takes the place of the file: the save fails, the old file is gone but no
        // half-written one appears, and the list stays as the disk is.
        std::filesystem::remove(file);
        // The inner directory matters: an empty directory could be removed like a file, while a
        // non-empty one makes both the save and the later delete fail.
        std::filesystem::create_directories(file / "inner");
        w._history.push_back({"assistant", "reply"});
        QVERIFY(!w._save_current_session());
        QVERIFY(w._status_var->get().startsWith("Could not save this chat: "));
        // The path still ends in .json but is a directory, so the listing leaves it out.
        QVERIFY(rows(w).isEmpty());

        // A conversation whose file cannot be removed stays listed.
        auto stuck = std::make_shared<Session>();
        stuck->record["id"] = "stuck";
        stuck->file = file;
        answer_question(QMessageBox::Yes);
        w._delete_thread(stuck);
        QVERIFY(w._status_var->get().startsWith("Could not delete this chat: "));
        QVERIFY(std::filesystem::exists(file));
        // Takes the directory away with its content and puts the earlier text back, so the rename
        // case starts from a readable conversation.
        std::filesystem::remove_all(file);
        quillon::testing::write_file(file, good);

        // A rename that cannot be written keeps the old title in the file and the list.
        std::filesystem::create_directories(env.history() / "other.json.tmp" / "x");
        write_session(env.history(), "other.json", "{\"id\": \"other\", \"title\": \"Keep\"}");
        w._refresh_history_sidebar();
        std::shared_ptr<Session> other;
        // The session is looked up by id because the restored conversation is listed too and its
        // position is not fixed here. Without a match the pointer stays null and the next check
        // ends the test.
        for (auto& s : load_all_sessions())
            if (s->id() == "other") other = s;
        QVERIFY(other);
        answer_input(QString("New name"));
        w._rename_thread(other);
        QVERIFY(w._status_var->get().startsWith("Could not rename this chat: "));
        // The object in memory must keep the old title as well, otherwise it would differ from the
        // file after the failed write.
        QCOMPARE(QString::fromStdString(other->title_or_chat()), QString("Keep"));
        QVERIFY(texts_of(rows(w)).contains("  Keep"));
    }

    // A long history: the first rows come with the refresh, the rest from the event loop, in
    // order and with one header per day across the chunks; a newer refresh replaces them all.
    void long_history_is_completed() {
        Environment env;
        std::filesystem::create_directories(env.history());
        // Fifty sessions for each of five days: i = 0 gives "2024-05-01_10-00-00" and i = 249
        // gives "2024-05-05_10-00-49". The created text is the same for a whole day, so the order
        // within a day cannot come from it.
        for (int i = 0; i < 250; ++i) {
            char id[32];
            std::snprintf(id, sizeof id, "2024-05-%02d_10-00-%02d", 1 + i / 50, i % 50);
            write_session(env.history(), std::string(id) + ".json",
                          "{\"id\": \"" + std::string(id) + "\", \"title\": \"n" + std::to_string(i) +
                              "\", \"created\": \"" + std::string(id).substr(0, 10) + "T10:00:00\"}");
        }
        BrightwickApp w(Environment::settings());
        // No event has been processed since the window was built, so only the first chunk of rows
        // is there. QTRY_COMPARE then runs the event loop until the rest has arrived.
        QVERIFY(rows(w).size() < 250);
        QTRY_COMPARE(rows(w).size(), 250);
        QStringList expected;
        for (int i = 249; i >= 0; --i) expected << "  n" + QString::number(i);
        QCOMPARE(texts_of(rows(w)), expected);
        QCOMPARE(headers(w), (QStringList{"May 05, 2024", "May 04, 2024", "May 03, 2024", "May 02, 2024", "May 01, 2024"}));

        // A refresh while the old list is still being completed.
        std::filesystem::remove(env.history() / "2024-05-05_10-00-49.json");
        // The second call comes before the event loop has run, so it meets the first list
        // unfinished. The rows still due from the first must be dropped, not added to the second.
        w._refresh_history_sidebar();
        w._refresh_history_sidebar();
        QTRY_COMPARE(rows(w).size(), 249);
        // Gives a leftover chunk from the older refresh time to show up. The count could touch 249
        // and then grow, so it is checked again.
        QTest::qWait(50);
        QCOMPARE(rows(w).size(), 249);
        QCOMPARE(texts_of(rows(w)).first(), QString("  n248"));
    }

    void long_conversation_is_completed() {
        Environment env;
        // Builds a session with count messages, even numbers from the user and odd ones from the
        // assistant, each text ending in its number so that order can be checked. "messages"
        // starts as an empty array.
        auto make = [](const std::string& id, int count, const std::string& word) {
            Session s;
            s.record = {{"id", id}, {"title", word}, {"created", "2024-05-01T10:00:00"}, {"messages", nlohmann::ordered_json::array()}};
            for (int i = 0; i < count; ++i)
                s.record["messages"].push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", word + " " + std::to_string(i)}});
            return s;
        };
        save_session(make("2024-05-01_10-00-00", 60, "long"));
        save_session(make("2024-05-01_11-00-00", 3, "short"));
        BrightwickApp w(Environment::settings());
        w.resize(1100, 720);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // Counts only boxes that would be visible within the chat area, so a bubble that has been
        // created but is still hidden does not count as shown.
        auto shown = [&] {
            QStringList out;
            for (auto* box : w._chat_rows->findChildren<QPlainTextEdit*>()) {
                if (box->isVisibleTo(w._chat_rows)) out << box->toPlainText();
            }
            return out;
        };
        // Reads the grid by row because the end of a conversation is drawn first, so the order in
        // which widgets were created says nothing about their place. Rows that are empty or hidden
        // are skipped. One text box per bubble is enough, as these messages have a single plain
        // segment.
        auto in_rows = [&] {
            // The bubbles' texts in the order of their grid rows.
            auto* grid = static_cast<QGridLayout*>(w._chat_rows->layout());
            QStringList out;
            for (int r = 0; r < grid->rowCount(); ++r) {
                QLayoutItem* item = grid->itemAtPosition(r, 0);
                // Each bubble sits in a one-cell layout that carries its margins.
                QWidget* bubble = item && item->layout() ? item->layout()->itemAt(0)->widget() : nullptr;
                if (!bubble || !bubble->isVisibleTo(w._chat_rows)) continue;
                out << bubble->findChild<QPlainTextEdit*>()->toPlainText();
            }
            return out;
        };

        // The end of the conversation shows at once, the rest follows from the event loop.
        const auto sessions = load_all_sessions();
        // The list is newest first, so index 1 is the long conversation from 10:00 and index 0 the
        // short one from 11:00.
        w._load_session(sessions[1]);
        // The counter covers all 60 messages at once although only the last 12, numbers 48 to 59,
        // are shown. The earlier ones fill the rows above them later.
        QCOMPARE(w._chat_row, 60);
        QCOMPARE(shown().size(), 12);
        QCOMPARE(in_rows().last(), QString("long 59"));
        QScrollBar* bar = w._chat_container->verticalScrollBar();
        QCOMPARE(bar->value(), bar->maximum());
        QTRY_COMPARE(shown().size(), 60);
        QStringList expected;
        for (int i = 0; i < 60; ++i) expected << "long " + QString::number(i);
        QCOMPARE(in_rows(), expected);
        // Adding 48 bubbles above makes the content taller, so the view must be moved along to
        // stay at the end.
        QCOMPARE(bar->value(), bar->maximum());

        // Another conversation opened before the first is complete: nothing of the first appears.
        w._load_session(sessions[1]);
        w._load_session(sessions[0]);
        QTest::qWait(300);
        QCOMPARE(in_rows(), (QStringList{"short 0", "short 1", "short 2"}));

        // A file changed on disk is read again, even when the listing has seen it before.
        auto changed = make("2024-05-01_11-00-00", 1, "edited");
        // Same id and so the same file as the short conversation, which the earlier listing has
        // read. A result kept from that listing would still give the title "short".
        save_session(changed);
        QCOMPARE(QString::fromStdString(load_all_sessions()[0]->record["title"].get<std::string>()), QString("edited"));
    }

    void sidebar_days() {
        Environment env;
        BrightwickApp w(Environment::settings());
        const auto today = std::chrono::sys_days{local_today()};
        // Subtracting from sys_days crosses month and year ends correctly: the day before 1 March
        // is the last day of February.
        const std::string t = date_text(today), y = date_text(today - std::chrono::days{1});
        // An empty created leaves the member out altogether. The title goes into the JSON
        // unescaped, so it must not contain quotes or backslashes.
        auto session = [&](const std::string& id, const std::string& created, const std::string& title) {
            std::string body = "{\"id\": \"" + id + "\", \"title\": \"" + title + "\"";
            if (!created.empty()) body += ", \"created\": \"" + created + "\"";
            write_session(env.history(), id + ".json", body + ", \"messages\": []}");
        };
        session(t + "_10-00-00", t + "T10:00:00.250000", "Trip plan for the long weekend in the mountains");
        session(t + "_09-00-00", t + "T09:00:00", "Grocery list");
        session(y + "_18-30-00", y + "T18:30:00", "Résumé wording");
        session(y + "_08-15-00", y + "T08:15:00", "Fix the C++ build");
        // 30 February does not exist, so the header shows the date part of created as written. It
        // does not fall back to the valid date in the id.
        session("2025-03-05_12-00-00", "2025-02-30T12:00:00", "Odd date");
        // With no created member the header is "Unknown", even though the id holds a date.
        session("2000-01-01_00-00-00", "", "No date");
        // Opening a conversation also refreshes the sidebar, so the files written after the window
        // was built get their rows here.
        w._load_session(load_all_sessions()[0]);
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
    // Qt needs the application object before a widget is created, and it must outlive the tests.
    // qExec returns the number of failed tests, so the process ends with 0 when they pass.
    Application app(argc, argv);
    ChatWindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "chat_window_test.moc"
