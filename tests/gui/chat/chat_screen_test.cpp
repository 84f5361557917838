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

// Makes the chat screen's file chooser answer `path`, recording the dialog's title and filter.
void choose(BrightwickApp& w, const QString& path, QString* title = nullptr, QString* filter = nullptr) {
    w.chat()._choose_file = [=](const QString& t, const QString& f) {
        if (title) *title = t;
        if (filter) *filter = f;
        return path;
    };
}

bool wait_running(BrightwickApp& w) {
    return QTest::qWaitFor([&] { return w.service()._server_status_var->get().endsWith("Running"); }, 60000);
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
        const auto empty = w.history()._history_rows->findChildren<QLabel*>("emptyHistory");
        QCOMPARE(empty.size(), 1);
        QCOMPARE(empty[0]->text(), QString("No history yet."));
        QCOMPARE(w.chat()._status_var->get(), QString("Ready."));
        QCOMPARE(w.chat()._status_label->text(), QString("Ready."));

        QCOMPARE(w.history()._new_chat_btn->text(), QString("\uFF0B  New Chat"));
        QCOMPARE(w.history()._clear_all_btn->text(), QString("\U0001F5D1  Clear All"));
        QCOMPARE(w.chat()._send_btn->text(), QString("Send"));
        QCOMPARE(w.chat()._attach_btn->text(), QString("\U0001F4CE Attach"));
        QCOMPARE(w.chat()._clear_btn->text(), QString("\U0001F5D1 Clear"));
        QCOMPARE(w.history()._sidebar->width(), 230);
        QCOMPARE(w.history()._new_chat_btn->height(), 34);
        QCOMPARE(w.chat()._user_input->height(), 90);
        QCOMPARE(w.chat()._send_btn->size(), QSize(80, 36));
        QCOMPARE(w.chat()._attach_btn->size(), QSize(80, 28));
        QCOMPARE(w.history()._clear_all_btn->height(), 28);
        QCOMPARE(color_of(w.history()._clear_all_btn), QColor("#f38ba8"));
        QCOMPARE(w.chat()._clear_btn->size(), QSize(80, 28));
        QCOMPARE(color_of(w.chat()._status_label), QColor("#6c7086"));

        // The conversation on screen: id and created from one clock reading.
        const Session& s = *w.conversations()._current_session;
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

        w.chat().view()._add_chat_message("user", "Can you print a greeting in Python, and what is 6 \\times 7?");
        w.chat().view()._add_chat_message("assistant",
                            "Sure:\n```python\nprint('hi')\n```\nAnd \\(6 \\times 7 = 42\\), so \\boxed{42}.");
        QCOMPARE(w.chat().view()._chat_row, 2);

        const auto roles_user = w.chat().view()._chat_rows->findChildren<QLabel*>("roleUser");
        const auto roles_assistant = w.chat().view()._chat_rows->findChildren<QLabel*>("roleAssistant");
        QCOMPARE(roles_user.size(), 1);
        QCOMPARE(roles_user[0]->text(), QString("You"));
        QCOMPARE(color_of(roles_user[0]), QColor("#89b4fa"));
        QCOMPARE(roles_assistant.size(), 1);
        QCOMPARE(roles_assistant[0]->text(), QString("\u26A1 Vesper"));
        QCOMPARE(color_of(roles_assistant[0]), QColor("#a6e3a1"));
        const auto taglines = w.chat().view()._chat_rows->findChildren<QLabel*>("tagline");
        QCOMPARE(taglines.size(), 1);
        QCOMPARE(taglines[0]->text(), QString("Every Answer, Close at Hand"));
        QVERIFY(taglines[0]->font().italic());

        // Plain segments cleaned and trimmed, in order; the code between them in its own frame.
        const auto user_boxes = w.chat().view()._chat_rows->findChildren<QPlainTextEdit*>("userText");
        QCOMPARE(user_boxes.size(), 1);
        QCOMPARE(user_boxes[0]->toPlainText(), QString("Can you print a greeting in Python, and what is 6 \u00D7 7?"));
        const auto boxes = w.chat().view()._chat_rows->findChildren<QTextBrowser*>("assistantText");
        QCOMPARE(boxes.size(), 2);
        QCOMPARE(boxes[0]->toPlainText(), QString("Sure:"));
        QCOMPARE(boxes[1]->toPlainText(), QString("And 6 \u00D7 7 = 42, so \u301042\u3011."));
        // A reply's box is as tall as its rendered text.
        QCOMPARE(boxes[0]->viewport()->height(), qCeil(boxes[0]->document()->size().height()));
        for (auto* box : boxes) {
            QVERIFY(box->isReadOnly());
            QVERIFY(box->textInteractionFlags() & Qt::TextSelectableByMouse);
        }
        const auto code = w.chat().view()._chat_rows->findChildren<QPlainTextEdit*>("codeText");
        QCOMPARE(code.size(), 1);
        QCOMPARE(code[0]->toPlainText(), QString("print('hi')\n"));
        QCOMPARE(code[0]->height(), 54);
        QCOMPARE(code[0]->lineWrapMode(), QPlainTextEdit::NoWrap);
        QCOMPARE(w.chat().view()._chat_rows->findChild<QLabel*>("language")->text(), QString("python"));

        // "Copy" takes the code alone; "Copy all" the cleaned message with its fences.
        QClipboard* clipboard = QApplication::clipboard();
        QTest::mouseClick(w.chat().view()._chat_rows->findChild<QPushButton*>("copy"), Qt::LeftButton);
        QCOMPARE(clipboard->text(), QString("print('hi')\n"));
        auto* copy_all = w.chat().view()._chat_rows->findChild<QPushButton*>("copyAll");
        QCOMPARE(copy_all->size(), QSize(70, 20));
        QTest::mouseClick(copy_all, Qt::LeftButton);
        QCOMPARE(clipboard->text(),
                 QString("Sure:\n```python\nprint('hi')\n```\nAnd 6 \u00D7 7 = 42, so \u301042\u3011."));

        save_screenshot(&w, "chat_view_messages");

        // An empty reply: role label, tagline and "Copy all" only.
        w.chat().view()._add_chat_message("assistant", "  ");
        QCOMPARE(w.chat().view()._chat_rows->findChildren<QLabel*>("tagline").size(), 2);
        QCOMPARE(w.chat().view()._chat_rows->findChildren<QTextBrowser*>("assistantText").size(), 2);
        QCOMPARE(w.chat().view()._chat_rows->findChildren<QPushButton*>("copyAll").size(), 2);

        // Each drawn message leaves the view scrolled to the very bottom.
        for (int i = 0; i < 12; ++i) w.chat().view()._add_chat_message(i % 2 ? "assistant" : "user", "line\nline\nline");
        QScrollBar* bar = w.chat().view()._chat_container->verticalScrollBar();
        QVERIFY(bar->maximum() > 0);
        QCOMPARE(bar->value(), bar->maximum());

        // "Clear" starts a new conversation at once.
        const std::string before = w.conversations()._current_session->id();
        QTest::mouseClick(w.chat()._clear_btn, Qt::LeftButton);
        QCOMPARE(w.chat().view()._chat_row, 0);
        QVERIFY(w.chat().view()._chat_rows->findChildren<QWidget*>().isEmpty());
        QVERIFY(w.conversations()._current_session->id() != before);
    }

    void replies_in_markdown() {
        Environment env;
        BrightwickApp w(Environment::settings());
        w.resize(1100, 720);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        ChatView& view = w.chat().view();
        QList<QUrl> opened;
        view._open_url = [&](const QUrl& url) { opened << url; };

        // A user's message stays plain text, marks and all.
        view._add_chat_message("user", "Compare **A** and `B` in a table, <b>please</b>");
        QCOMPARE(view._chat_rows->findChild<QPlainTextEdit*>("userText")->toPlainText(),
                 QString("Compare **A** and `B` in a table, <b>please</b>"));
        QVERIFY(!view._regenerate_btn);

        const std::string reply =
            "### Comparison\n\n| Option | Speed |\n|---|---|\n| **A** | fast |\n| *B* | slow |\n\n"
            "- A\n  - simple\n- B\n\nMore at [the guide](https://example.com/guide) or "
            "[a file](file:///etc/passwd). <img src=\"x.png\"> stays text.\n```sh\nmake\n```\nDone.";
        view._add_chat_message("assistant", reply);
        const auto boxes = view._chat_rows->findChildren<QTextBrowser*>("assistantText");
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
        QCOMPARE(view._chat_rows->findChild<QPlainTextEdit*>("codeText")->toPlainText(), QString("make\n"));
        QCOMPARE(boxes[1]->toPlainText(), QString("Done."));
        // Every box as tall as its rendered text, nothing cut off, no gap.
        for (auto* box : boxes) {
            QCOMPARE(box->viewport()->height(), qCeil(box->document()->size().height()));
            QCOMPARE(box->verticalScrollBar()->maximum(), 0);
        }

        // "Copy all" still copies the Markdown as written.
        QTest::mouseClick(view._chat_rows->findChildren<QPushButton*>("copyAll").last(), Qt::LeftButton);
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
        QVERIFY(view._regenerate_btn);
        QCOMPARE(view._regenerate_btn->text(), QString("\u21BB Regenerate"));
        QCOMPARE(view._regenerate_btn->parentWidget(), boxes[0]->parentWidget());
        save_screenshot(&w, "chat_markdown_reply");
        view._add_chat_message("user", "thanks");
        QVERIFY(!view._regenerate_btn);
        view._add_chat_message("assistant", "You're welcome.");
        QCOMPARE(view._chat_rows->findChildren<QPushButton*>("regenerate").size(), 1);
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
        save_session(make("2024-05-01_10-00-00", 60, "long"));
        save_session(make("2024-05-01_11-00-00", 3, "short"));
        BrightwickApp w(Environment::settings());
        w.resize(1100, 720);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        auto shown = [&] {
            QStringList out;
            for (auto* bubble : w.chat().view()._chat_rows->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
                if (bubble->isVisibleTo(w.chat().view()._chat_rows)) out << first_box_text(bubble);
            }
            return out;
        };
        auto in_rows = [&] {
            // The bubbles' texts in the order of their grid rows.
            auto* grid = static_cast<QGridLayout*>(w.chat().view()._chat_rows->layout());
            QStringList out;
            for (int r = 0; r < grid->rowCount(); ++r) {
                QLayoutItem* item = grid->itemAtPosition(r, 0);
                // Each bubble sits in a one-cell layout that carries its margins.
                QWidget* bubble = item && item->layout() ? item->layout()->itemAt(0)->widget() : nullptr;
                if (!bubble || !bubble->isVisibleTo(w.chat().view()._chat_rows)) continue;
                out << first_box_text(bubble);
            }
            return out;
        };

        // The end of the conversation shows at once, the rest follows from the event loop.
        const auto sessions = load_all_sessions();
        w.chat()._load_session(sessions[1]);
        QCOMPARE(w.chat().view()._chat_row, 60);
        QCOMPARE(shown().size(), 12);
        QCOMPARE(in_rows().last(), QString("long 59"));
        QScrollBar* bar = w.chat().view()._chat_container->verticalScrollBar();
        QCOMPARE(bar->value(), bar->maximum());
        QTRY_COMPARE(shown().size(), 60);
        QStringList expected;
        for (int i = 0; i < 60; ++i) expected << "long " + QString::number(i);
        QCOMPARE(in_rows(), expected);
        QCOMPARE(bar->value(), bar->maximum());

        // Another conversation opened before the first is complete: nothing of the first appears.
        w.chat()._load_session(sessions[1]);
        w.chat()._load_session(sessions[0]);
        QTest::qWait(300);
        QCOMPARE(in_rows(), (QStringList{"short 0", "short 1", "short 2"}));

        // A file changed on disk is read again, even when the listing has seen it before.
        auto changed = make("2024-05-01_11-00-00", 1, "edited");
        save_session(changed);
        QCOMPARE(QString::fromStdString(load_all_sessions()[0]->record["title"].get<std::string>()), QString("edited"));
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
        QTest::mouseClick(w.chat()._attach_btn, Qt::LeftButton);
        QCOMPARE(w.chat()._status_var->get(), QString("Ready."));

        const auto note = files.path() / "note.txt";
        quillon::testing::write_file(note, "Meeting at nine.\nBring the caf\u00e9 receipts.");
        QString title, filter;
        choose(w, QString::fromStdString(note.string()), &title, &filter);
        QTest::keyClicks(w.chat()._user_input, "Summarise:");
        QTest::mouseClick(w.chat()._attach_btn, Qt::LeftButton);
        QCOMPARE(title, QString("Select file"));
        QCOMPARE(filter, QString("Supported (*.pdf *.png *.jpg *.jpeg *.bmp *.tiff);;All (*.*)"));
        QCOMPARE(w.chat()._status_var->get(), "Extracting: " + QString::fromStdString(note.string()) + " \u2026");
        QVERIFY(QTest::qWaitFor([&] { return w.chat()._status_var->get().startsWith("Extraction: "); }, 20000));
        QCOMPARE(w.chat()._user_input->toPlainText(),
                 QString("Summarise:\n[File content:]\nMeeting at nine.\nBring the caf\u00e9 receipts."));
        save_screenshot(&w, "attachment_in_input");

        // Long text: its first 2000 characters, counted as characters.
        w.chat()._user_input->clear();
        std::string long_text;
        for (int i = 0; i < 2500; ++i) long_text += "\u00e9";
        const auto long_file = files.path() / "long.txt";
        quillon::testing::write_file(long_file, long_text);
        choose(w, QString::fromStdString(long_file.string()));
        w.chat()._status_var->set("x");
        QTest::mouseClick(w.chat()._attach_btn, Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return w.chat()._status_var->get().startsWith("Extraction: "); }, 20000));
        QCOMPARE(w.chat()._user_input->toPlainText(), "\n[File content:]\n" + QString(2000, QChar(0xe9)));

        // Over the upload limit: the refusal carries no text and no message.
        w.chat()._user_input->clear();
        const auto big = files.path() / "big.txt";
        quillon::testing::write_file(big, std::string(9000, 'a'));
        choose(w, QString::fromStdString(big.string()));
        w.chat()._status_var->set("x");
        QTest::mouseClick(w.chat()._attach_btn, Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return w.chat()._status_var->get().startsWith("Extraction"); }, 20000));
        QCOMPARE(w.chat()._status_var->get(), QString("Extraction: "));
        QCOMPARE(w.chat()._user_input->toPlainText(), QString());

        // An unreadable file: the error box, the status line keeps its text.
        choose(w, QString::fromStdString((files.path() / "missing.pdf").string()));
        QString box_title, box_text;
        expect_box(&box_title, &box_text);
        QTest::mouseClick(w.chat()._attach_btn, Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return !box_title.isEmpty(); }, 10000));
        QCOMPARE(box_title, QString("Extraction Error"));
        QVERIFY2(box_text.contains("missing.pdf"), qPrintable(box_text));
        QVERIFY(w.chat()._status_var->get().startsWith("Extracting: "));
    }

};

int main(int argc, char** argv) {
    Application app(argc, argv);
    ChatScreenTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "chat_screen_test.moc"
