// The chat screen in the main window, offscreen, over a temporary data directory: its layout and
// texts, drawing messages, opening a long conversation, and attaching a file's text to the
// message being written (against the real embedded service; the file dialog answered through the
// screen's chooser). The chat view is saved as a screenshot for review.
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
#include <QFrame>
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
#include <QTextBrowser>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextList>
#include <QTextTable>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>

#include <cstdio>
#include <set>

using namespace brightwick;
using namespace brightwick::gui;

// The session files of the test's data folder, as the window's own store sees them.
inline brightwick::gui::SessionStore history_store() {
    return brightwick::gui::SessionStore(brightwick::paths::get_history_dir_path());
}
using quillon::testing::named;
using quillon::testing::chat_rows;
using quillon::testing::history_rows;
using quillon::testing::save_screenshot;

namespace {

using Environment = quillon::testing::WindowEnvironment;
using quillon::testing::answer_input;
using quillon::testing::answer_question;
using quillon::testing::color_of;

// Makes the chat screen's file chooser answer `path`, recording the dialog's title and filter.
void choose(BrightwickApp& w, const QString& path, QString* title = nullptr, QString* filter = nullptr) {
    w.chat().set_file_chooser([=](const QString& t, const QString& f) {
        if (title) *title = t;
        if (filter) *filter = f;
        return path;
    });
}

bool wait_running(BrightwickApp& w) {
    return QTest::qWaitFor([&] { return w.service().status_text().endsWith("Running"); }, 60000);
}

// The text a message's first text box shows: a user's plain box or a reply's Markdown box.
QString first_box_text(QWidget* bubble) {
    if (auto* plain = bubble->findChild<QPlainTextEdit*>()) return plain->toPlainText();
    if (auto* rich = bubble->findChild<QTextBrowser*>()) return rich->toPlainText();
    return {};
}

// Answers the next message box with OK, remembering its title and text.
void expect_box(QString* title, QString* text) { quillon::testing::answer_question(QMessageBox::Ok, title, text); }

}  // namespace

class ChatScreenTest : public QObject {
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
        const auto empty = history_rows(&w)->findChildren<QLabel*>("emptyHistory");
        QCOMPARE(empty.size(), 1);
        QCOMPARE(empty[0]->text(), QString("No history yet."));
        QCOMPARE(w.chat().status(), QString("Ready."));
        QCOMPARE(named<QLabel>(&w, "statusLine")->text(), QString("Ready."));

        QCOMPARE(named<QPushButton>(&w, "newChat")->text(), QString("\uFF0B  New Chat"));
        QCOMPARE(named<QPushButton>(&w, "clearAll")->text(), QString("\U0001F5D1  Clear All"));
        QCOMPARE(named<QPushButton>(&w, "send")->text(), QString("Send"));
        QCOMPARE(named<QPushButton>(&w, "attach")->text(), QString("\U0001F4CE Attach"));
        QCOMPARE(named<QPushButton>(&w, "clearChat")->text(), QString("\U0001F5D1 Clear"));
        QCOMPARE(named<QFrame>(&w, "sidebar")->width(), 230);
        QCOMPARE(named<QPushButton>(&w, "newChat")->height(), 34);
        QCOMPARE(named<QTextEdit>(&w, "userInput")->height(), 90);
        QCOMPARE(named<QPushButton>(&w, "send")->size(), QSize(80, 36));
        QCOMPARE(named<QPushButton>(&w, "attach")->size(), QSize(80, 28));
        QCOMPARE(named<QPushButton>(&w, "clearAll")->height(), 28);
        QCOMPARE(color_of(named<QPushButton>(&w, "clearAll")), QColor("#f38ba8"));
        QCOMPARE(named<QPushButton>(&w, "clearChat")->size(), QSize(80, 28));
        QCOMPARE(color_of(named<QLabel>(&w, "statusLine")), QColor("#6c7086"));

        // The conversation on screen: id and created from one clock reading.
        const Session& s = *w.conversations().current_session();
        QCOMPARE(QString::fromStdString(s.title_or_chat()), QString("New Chat"));
        const std::string id = s.id();
        QCOMPARE(id.size(), std::size_t(19));
        std::string expected_prefix = id.substr(0, 10) + "T" + id.substr(11);
        for (std::size_t i : {13u, 16u}) expected_prefix[i] = ':';
        QVERIFY(s.created().starts_with(expected_prefix));
        QVERIFY(s.record["messages"].is_array() && s.record["messages"].empty());
    }

    void draws_messages() {
        Environment env;
        BrightwickApp w(Environment::settings());
        w.resize(1100, 720);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));

        w.chat().view().add_message("user", "Can you print a greeting in Python, and what is 6 \\times 7?");
        w.chat().view().add_message("assistant",
                            "Sure:\n```python\nprint('hi')\n```\nAnd \\(6 \\times 7 = 42\\), so \\boxed{42}.");
        QCOMPARE(w.chat().view().row_count(), 2);

        const auto roles_user = chat_rows(&w)->findChildren<QLabel*>("roleUser");
        const auto roles_assistant = chat_rows(&w)->findChildren<QLabel*>("roleAssistant");
        QCOMPARE(roles_user.size(), 1);
        QCOMPARE(roles_user[0]->text(), QString("You"));
        QCOMPARE(color_of(roles_user[0]), QColor("#89b4fa"));
        QCOMPARE(roles_assistant.size(), 1);
        QCOMPARE(roles_assistant[0]->text(), QString("\u26A1 Vesper"));
        QCOMPARE(color_of(roles_assistant[0]), QColor("#a6e3a1"));
        const auto taglines = chat_rows(&w)->findChildren<QLabel*>("tagline");
        QCOMPARE(taglines.size(), 1);
        QCOMPARE(taglines[0]->text(), QString("Every Answer, Close at Hand"));
        QVERIFY(taglines[0]->font().italic());

        // Plain segments cleaned and trimmed, in order; the code between them in its own frame.
        const auto user_boxes = chat_rows(&w)->findChildren<QPlainTextEdit*>("userText");
        QCOMPARE(user_boxes.size(), 1);
        QCOMPARE(user_boxes[0]->toPlainText(), QString("Can you print a greeting in Python, and what is 6 \u00D7 7?"));
        const auto boxes = chat_rows(&w)->findChildren<QTextBrowser*>("assistantText");
        QCOMPARE(boxes.size(), 2);
        QCOMPARE(boxes[0]->toPlainText(), QString("Sure:"));
        QCOMPARE(boxes[1]->toPlainText(), QString("And 6 \u00D7 7 = 42, so \u301042\u3011."));
        // A reply's box is as tall as its rendered text.
        QCOMPARE(boxes[0]->viewport()->height(), qCeil(boxes[0]->document()->size().height()));
        for (auto* box : boxes) {
            QVERIFY(box->isReadOnly());
            QVERIFY(box->textInteractionFlags() & Qt::TextSelectableByMouse);
        }
        const auto code = chat_rows(&w)->findChildren<QPlainTextEdit*>("codeText");
        QCOMPARE(code.size(), 1);
        QCOMPARE(code[0]->toPlainText(), QString("print('hi')\n"));
        QCOMPARE(code[0]->height(), 54);
        QCOMPARE(code[0]->lineWrapMode(), QPlainTextEdit::NoWrap);
        QCOMPARE(chat_rows(&w)->findChild<QLabel*>("language")->text(), QString("python"));

        // "Copy" takes the code alone; "Copy all" the cleaned message with its fences.
        QClipboard* clipboard = QApplication::clipboard();
        QTest::mouseClick(chat_rows(&w)->findChild<QPushButton*>("copy"), Qt::LeftButton);
        QCOMPARE(clipboard->text(), QString("print('hi')\n"));
        auto* copy_all = chat_rows(&w)->findChild<QPushButton*>("copyAll");
        QCOMPARE(copy_all->size(), QSize(70, 20));
        QTest::mouseClick(copy_all, Qt::LeftButton);
        QCOMPARE(clipboard->text(),
                 QString("Sure:\n```python\nprint('hi')\n```\nAnd 6 \u00D7 7 = 42, so \u301042\u3011."));

        save_screenshot(&w, "chat_view_messages");

        // An empty reply: role label, tagline and "Copy all" only.
        w.chat().view().add_message("assistant", "  ");
        QCOMPARE(chat_rows(&w)->findChildren<QLabel*>("tagline").size(), 2);
        QCOMPARE(chat_rows(&w)->findChildren<QTextBrowser*>("assistantText").size(), 2);
        QCOMPARE(chat_rows(&w)->findChildren<QPushButton*>("copyAll").size(), 2);

        // Each drawn message leaves the view scrolled to the very bottom.
        for (int i = 0; i < 12; ++i) w.chat().view().add_message(i % 2 ? "assistant" : "user", "line\nline\nline");
        QScrollBar* bar = named<QScrollArea>(&w, "chatContainer")->verticalScrollBar();
        QVERIFY(bar->maximum() > 0);
        QCOMPARE(bar->value(), bar->maximum());

        // "Clear" starts a new conversation at once.
        const std::string before = w.conversations().current_session()->id();
        QTest::mouseClick(named<QPushButton>(&w, "clearChat"), Qt::LeftButton);
        QCOMPARE(w.chat().view().row_count(), 0);
        QVERIFY(chat_rows(&w)->findChildren<QWidget*>().isEmpty());
        QVERIFY(w.conversations().current_session()->id() != before);
    }

    void replies_in_markdown() {
        Environment env;
        BrightwickApp w(Environment::settings());
        w.resize(1100, 720);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        ChatView& view = w.chat().view();
        QList<QUrl> opened;
        view.set_url_opener([&](const QUrl& url) { opened << url; });

        // A user's message stays plain text, marks and all.
        view.add_message("user", "Compare **A** and `B` in a table, <b>please</b>");
        QCOMPARE(chat_rows(&w)->findChild<QPlainTextEdit*>("userText")->toPlainText(),
                 QString("Compare **A** and `B` in a table, <b>please</b>"));
        QVERIFY(!named<QPushButton>(&w, "regenerate"));

        const std::string reply =
            "### Comparison\n\n| Option | Speed |\n|---|---|\n| **A** | fast |\n| *B* | slow |\n\n"
            "- A\n  - simple\n- B\n\nMore at [the guide](https://example.com/guide) or "
            "[a file](file:///etc/passwd). <img src=\"x.png\"> stays text.\n```sh\nmake\n```\nDone.";
        view.add_message("assistant", reply);
        const auto boxes = chat_rows(&w)->findChildren<QTextBrowser*>("assistantText");
        QCOMPARE(boxes.size(), 2);
        QTextDocument* doc = boxes[0]->document();
        const QString plain = doc->toPlainText();
        QVERIFY2(plain.startsWith("Comparison\n"), qPrintable(plain));
        QVERIFY2(!plain.contains("**") && !plain.contains("|") && !plain.contains("###"), qPrintable(plain));
        QVERIFY2(plain.contains("<img src=\"x.png\"> stays text."), qPrintable(plain));
        QCOMPARE(doc->begin().blockFormat().headingLevel(), 3);
        QTextTable* table = nullptr;
        for (QTextFrame* f : doc->rootFrame()->childFrames()) table = table ? table : qobject_cast<QTextTable*>(f);
        QVERIFY(table);
        QCOMPARE(table->rows(), 3);
        QVERIFY(doc->find("simple").block().textList());
        // The code block keeps its frame; the text after it is a box of its own.
        QCOMPARE(chat_rows(&w)->findChild<QPlainTextEdit*>("codeText")->toPlainText(), QString("make\n"));
        QCOMPARE(boxes[1]->toPlainText(), QString("Done."));
        // Every box as tall as its rendered text, nothing cut off, no gap.
        for (auto* box : boxes) {
            QCOMPARE(box->viewport()->height(), qCeil(box->document()->size().height()));
            QCOMPARE(box->verticalScrollBar()->maximum(), 0);
        }

        // "Copy all" still copies the Markdown as written.
        QTest::mouseClick(chat_rows(&w)->findChildren<QPushButton*>("copyAll").last(), Qt::LeftButton);
        QCOMPARE(QApplication::clipboard()->text(), QString::fromStdString(reply));

        // Links: nothing opens until a click, and then only a web address.
        QVERIFY(opened.isEmpty());
        auto click_on = [&](const QString& words) {
            QTextCursor inside(doc);
            inside.setPosition(doc->find(words).selectionStart() + 1);
            QTest::mouseClick(boxes[0]->viewport(), Qt::LeftButton, {}, boxes[0]->cursorRect(inside).center());
        };
        click_on("the guide");
        QCOMPARE(opened, QList<QUrl>{QUrl("https://example.com/guide")});
        click_on("a file");
        QCOMPARE(opened.size(), 1);

        // "↻ Regenerate" sits under the newest reply only.
        QVERIFY(named<QPushButton>(&w, "regenerate"));
        QCOMPARE(named<QPushButton>(&w, "regenerate")->text(), QString("\u21BB Regenerate"));
        QCOMPARE(named<QPushButton>(&w, "regenerate")->parentWidget(), boxes[0]->parentWidget());
        save_screenshot(&w, "chat_markdown_reply");
        view.add_message("user", "thanks");
        QVERIFY(!named<QPushButton>(&w, "regenerate"));
        view.add_message("assistant", "You're welcome.");
        QCOMPARE(chat_rows(&w)->findChildren<QPushButton*>("regenerate").size(), 1);
    }

    // The live bubble's reasoning: none until the first piece, then growing under "Thinking…" as
    // more arrives, folding once into its time's line; the user may open it again after that.
    void live_reasoning_grows_then_folds_once() {
        Environment env;
        BrightwickApp w(Environment::settings());
        w.show();
        ChatView& view = w.chat().view();
        view.create_stream_bubble();
        view.fold_stream_reasoning(5);  // a model that does not think: nothing to fold
        QVERIFY(!chat_rows(&w)->findChild<QToolButton*>("reasoningToggle"));
        QVERIFY(!view.stream_reasoning_open());

        for (const char* so_far : {"First, ", "First, the caf\u00e9; then ", "First, the caf\u00e9; then the bill."})
            view.update_stream_reasoning(so_far);
        auto* toggle = chat_rows(&w)->findChild<QToolButton*>("reasoningToggle");
        auto* box = chat_rows(&w)->findChild<QPlainTextEdit*>("reasoningStream");
        QVERIFY(toggle && box);
        QCOMPARE(box->toPlainText(), QString("First, the caf\u00e9; then the bill."));
        QCOMPARE(toggle->text(), QString("Thinking\u2026"));
        QVERIFY(view.stream_reasoning_open() && box->isVisible());

        view.fold_stream_reasoning(std::nullopt);
        QCOMPARE(toggle->text(), QString("Thought"));
        QVERIFY(!view.stream_reasoning_open() && !box->isVisible());
        QTest::mouseClick(toggle, Qt::LeftButton);
        QVERIFY(view.stream_reasoning_open() && box->isVisible());
        view.fold_stream_reasoning(9);  // folded already: the line and the user's choice stay
        QCOMPARE(toggle->text(), QString("Thought"));
        QVERIFY(view.stream_reasoning_open());

        QVERIFY(view.remove_stream_bubble());
        QVERIFY(!chat_rows(&w)->findChild<QToolButton*>("reasoningToggle"));
        QVERIFY(!view.stream_reasoning_open());
    }

    void long_conversation_is_completed() {
        Environment env;
        auto make = [](const std::string& id, int count, const std::string& word) {
            Session s;
            s.record = {{"id", id}, {"title", word}, {"created", "2024-05-01T10:00:00"}, {"messages", nlohmann::ordered_json::array()}};
            for (int i = 0; i < count; ++i)
                s.record["messages"].push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", word + " " + std::to_string(i)}});
            return s;
        };
        history_store().save_session(make("2024-05-01_10-00-00", 60, "long"));
        history_store().save_session(make("2024-05-01_11-00-00", 3, "short"));
        BrightwickApp w(Environment::settings());
        w.resize(1100, 720);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        auto shown = [&] {
            QStringList out;
            for (auto* bubble : chat_rows(&w)->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
                if (bubble->isVisibleTo(chat_rows(&w))) out << first_box_text(bubble);
            }
            return out;
        };
        auto in_rows = [&] {
            // The bubbles' texts in the order of their grid rows.
            auto* grid = static_cast<QGridLayout*>(chat_rows(&w)->layout());
            QStringList out;
            for (int r = 0; r < grid->rowCount(); ++r) {
                QLayoutItem* item = grid->itemAtPosition(r, 0);
                // Each bubble sits in a one-cell layout that carries its margins.
                QWidget* bubble = item && item->layout() ? item->layout()->itemAt(0)->widget() : nullptr;
                if (!bubble || !bubble->isVisibleTo(chat_rows(&w))) continue;
                out << first_box_text(bubble);
            }
            return out;
        };

        // The end of the conversation shows at once, the rest follows from the event loop.
        const auto sessions = history_store().load_all_sessions();
        w.chat().open_session(sessions[1]);
        QCOMPARE(w.chat().view().row_count(), 60);
        QCOMPARE(shown().size(), 12);
        QCOMPARE(in_rows().last(), QString("long 59"));
        QScrollBar* bar = named<QScrollArea>(&w, "chatContainer")->verticalScrollBar();
        QCOMPARE(bar->value(), bar->maximum());
        QTRY_COMPARE(shown().size(), 60);
        QStringList expected;
        for (int i = 0; i < 60; ++i) expected << "long " + QString::number(i);
        QCOMPARE(in_rows(), expected);
        QCOMPARE(bar->value(), bar->maximum());

        // Another conversation opened before the first is complete: nothing of the first appears.
        w.chat().open_session(sessions[1]);
        w.chat().open_session(sessions[0]);
        QTest::qWait(300);
        QCOMPARE(in_rows(), (QStringList{"short 0", "short 1", "short 2"}));

        // A file changed on disk is read again, even when the listing has seen it before.
        auto changed = make("2024-05-01_11-00-00", 1, "edited");
        history_store().save_session(changed);
        QCOMPARE(QString::fromStdString(history_store().load_all_sessions()[0]->record["title"].get<std::string>()), QString("edited"));
    }

    void attachments() {
        Environment env;
        quillon::testing::TempDir files;
        config::Settings s = Environment::settings();
        s.max_upload_bytes = 8000;
        BrightwickApp w(s);
        w.show();
        QVERIFY(wait_running(w));

        // Cancelled: nothing happens.
        choose(w, QString());
        QTest::mouseClick(named<QPushButton>(&w, "attach"), Qt::LeftButton);
        QCOMPARE(w.chat().status(), QString("Ready."));

        const auto note = files.path() / "note.txt";
        quillon::testing::write_file(note, "Meeting at nine.\nBring the caf\u00e9 receipts.");
        QString title, filter;
        choose(w, QString::fromStdString(note.string()), &title, &filter);
        QTest::keyClicks(named<QTextEdit>(&w, "userInput"), "Summarise:");
        QTest::mouseClick(named<QPushButton>(&w, "attach"), Qt::LeftButton);
        QCOMPARE(title, QString("Select file"));
        // Every type the service reads, PDFs and images first, then text of every kind.
        QVERIFY2(filter.startsWith("Supported (*.pdf *.png *.jpg *.jpeg *.bmp *.tiff *.webp *.html *.htm *.xhtml *.epub *.fb2 *.docx *.odt *.pptx *.odp *.txt *.md *.csv *.log *.rst "),
                 qPrintable(filter));
        QVERIFY2(filter.contains(" *.json ") && filter.contains(" *.py ") && filter.contains(" *.cpp "), qPrintable(filter));
        QVERIFY2(filter.endsWith(");;All (*.*)"), qPrintable(filter));
        QCOMPARE(w.chat().status(), "Extracting: " + QString::fromStdString(note.string()) + " \u2026");
        QVERIFY(QTest::qWaitFor([&] { return w.chat().status().startsWith("Extraction: "); }, 20000));
        QCOMPARE(named<QTextEdit>(&w, "userInput")->toPlainText(),
                 QString("Summarise:\n[File content:]\nMeeting at nine.\nBring the caf\u00e9 receipts."));
        save_screenshot(&w, "attachment_in_input");

        // Long text: its first 2000 characters, counted as characters.
        named<QTextEdit>(&w, "userInput")->clear();
        std::string long_text;
        for (int i = 0; i < 2500; ++i) long_text += "\u00e9";
        const auto long_file = files.path() / "long.txt";
        quillon::testing::write_file(long_file, long_text);
        choose(w, QString::fromStdString(long_file.string()));
        w.chat().show_status("x");
        QTest::mouseClick(named<QPushButton>(&w, "attach"), Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return w.chat().status().startsWith("Extraction: "); }, 20000));
        QCOMPARE(named<QTextEdit>(&w, "userInput")->toPlainText(), "\n[File content:]\n" + QString(2000, QChar(0xe9)));

        // Over the upload limit: the refusal carries no text and no message.
        named<QTextEdit>(&w, "userInput")->clear();
        const auto big = files.path() / "big.txt";
        quillon::testing::write_file(big, std::string(9000, 'a'));
        choose(w, QString::fromStdString(big.string()));
        w.chat().show_status("x");
        QTest::mouseClick(named<QPushButton>(&w, "attach"), Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return w.chat().status().startsWith("Extraction"); }, 20000));
        QCOMPARE(w.chat().status(), QString("Extraction: "));
        QCOMPARE(named<QTextEdit>(&w, "userInput")->toPlainText(), QString());

        // An unreadable file: the error box, the status line keeps its text.
        choose(w, QString::fromStdString((files.path() / "missing.pdf").string()));
        QString box_title, box_text;
        expect_box(&box_title, &box_text);
        QTest::mouseClick(named<QPushButton>(&w, "attach"), Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return !box_title.isEmpty(); }, 10000));
        QCOMPARE(box_title, QString("Extraction Error"));
        QVERIFY2(box_text.contains("missing.pdf"), qPrintable(box_text));
        QVERIFY(w.chat().status().startsWith("Extracting: "));
    }

};

int main(int argc, char** argv) {
    Application app(argc, argv);
    ChatScreenTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "chat_screen_test.moc"
