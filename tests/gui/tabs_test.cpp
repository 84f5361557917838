// The Settings tab and bringing documents in, offscreen against the real embedded service: the
// settings rows and flags, the instructions box, the restart hint and unloading; attaching a
// file's text to the message being written; adding documents to the knowledge base, the log and
// the counts, and clearing it. File dialogs are answered through the window's chooser.
#include "brightwick/gui/app.h"
#include "brightwick/gui/http_client.h"
#include "brightwick/gui/text_var.h"
#include "brightwick/rag/index.h"
#include "brightwick/utils/paths.h"
#include "brightwick/gui/theme.h"
#include "gui_test_support.h"
#include "testing/testing.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTextEdit>

using namespace brightwick;
using namespace brightwick::gui;
using Environment = quillon::testing::WindowEnvironment;
using quillon::testing::answer_question;
using quillon::testing::color_of;
using quillon::testing::save_screenshot;

namespace {

bool wait_running(BrightwickApp& w) {
    return QTest::qWaitFor([&] { return w._server_status_var->get().endsWith("Running"); }, 60000);
}

// The label and entry texts of the settings rows, top to bottom.
QStringList field_rows(QWidget* tab) {
    QStringList out;
    const auto labels = tab->findChildren<QLabel*>("fieldLabel", Qt::FindDirectChildrenOnly);
    const auto entries = tab->findChildren<QLineEdit*>("fieldEntry");
    for (qsizetype i = 0; i < entries.size(); ++i) out << labels[i]->text() + " " + entries[i]->text();
    return out;
}

// Answers the next message box with OK, remembering its title and text.
void expect_box(QString* title, QString* text) { answer_question(QMessageBox::Ok, title, text); }

// Makes the window's file chooser answer `path`, recording the dialog's title and filter.
void choose(BrightwickApp& w, const QString& path, QString* title = nullptr, QString* filter = nullptr) {
    w._choose_file = [=](const QString& t, const QString& f) {
        if (title) *title = t;
        if (filter) *filter = f;
        return path;
    };
}

QString log_text(BrightwickApp& w) { return w._rag_log->toPlainText(); }

// The embedded service answers (with any status: with a key configured it refuses the window).
bool wait_answering(BrightwickApp& w) {
    return QTest::qWaitFor([&] { return gui::http::get(w._base_url, "/api/health", std::chrono::milliseconds(500)).answered(); },
                           60000);
}

}  // namespace

class TabsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The application's own look, so the screenshots show what a user sees.
    void initTestCase() { theme::apply(*qApp); }

    void settings_tab() {
        Environment env;
        config::Settings s = Environment::settings();
        BrightwickApp w(s);
        w.show();
        QWidget* tab = w._tabs->widget(1);
        QCOMPARE(field_rows(tab), QStringList({"Temperature: 0.7", "Max tokens: 2048", "Context length: 512",
                                               "Bind host: 127.0.0.1", "Port: " + QString::number(s.port)}));
        QStringList sections;
        for (auto* l : tab->findChildren<QLabel*>("section")) sections << l->text();
        QCOMPARE(sections, QStringList({"Model & Generation", "Server", "Feature Flags", "Custom Instructions"}));
        const auto on = tab->findChildren<QLabel*>("flagOn");
        QCOMPARE(on.size(), 2);
        QCOMPARE(on[0]->text(), QString("ON \u2713"));
        QCOMPARE(color_of(on[0]), QColor("#a6e3a1"));

        // Entries are bound: an edit is the window's text at once, and the next send reads it.
        auto* temperature = tab->findChildren<QLineEdit*>("fieldEntry")[0];
        temperature->clear();
        QTest::keyClicks(temperature, "1.2");
        QCOMPARE(w._temp_var->get(), QString("1.2"));

        // The instructions box writes its trimmed text back on every key release.
        QCOMPARE(w._system_textbox->toPlainText(), QString("You are an intelligent AI assistant."));
        w._system_textbox->clear();
        QTest::keyClicks(w._system_textbox, "  Be brief. ");
        QCOMPARE(w._system_var->get(), QString("Be brief."));
        w._system_textbox->selectAll();
        QTest::keyClick(w._system_textbox, Qt::Key_Delete);
        QCOMPARE(w._system_var->get(), QString());
        w._tabs->setCurrentIndex(1);
        save_screenshot(&w, "settings_tab");

        QString title, text;
        expect_box(&title, &text);
        QTest::mouseClick(w._restart_btn, Qt::LeftButton);
        QCOMPARE(title, QString("Restart Required"));
        QCOMPARE(text, QString("Close and relaunch Vesper to apply server changes."));

        // Unload against the running service, then against none.
        QVERIFY(wait_running(w));
        title.clear();
        expect_box(&title, &text);
        QTest::mouseClick(w._unload_btn, Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return !title.isEmpty(); }, 10000));
        QCOMPARE(title, QString("Model"));
        QCOMPARE(text, QString("Result: unloaded"));

        w._base_url = "http://127.0.0.1:" + std::to_string(quillon::testing::free_port());
        title.clear();
        expect_box(&title, &text);
        QTest::mouseClick(w._unload_btn, Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return !title.isEmpty(); }, 10000));
        QCOMPARE(title, QString("Error"));
        QVERIFY2(text.startsWith("Could not connect"), qPrintable(text));
        QVERIFY(w._unload_btn->isEnabled());
    }

    void flags_off_and_key_configured() {
        Environment env;
        config::Settings s = Environment::settings();
        s.rag_enabled = false;
        s.openai_compat_enabled = false;
        s.brightwick_api_key = "k3y";
        BrightwickApp w(s);
        w.show();
        QCOMPARE(w._tabs->count(), 2);
        const auto off = w._tabs->widget(1)->findChildren<QLabel*>("flagOff");
        QCOMPARE(off.size(), 2);
        QCOMPARE(off[1]->text(), QString("OFF \u2717"));
        QCOMPARE(color_of(off[1]), QColor("#f38ba8"));

        // The window never sends the key, so the service refuses and the result has no status.
        QVERIFY(wait_answering(w));
        QString title, text;
        expect_box(&title, &text);
        QTest::mouseClick(w._unload_btn, Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return !title.isEmpty(); }, 10000));
        QCOMPARE(text, QString("Result: None"));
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
        QTest::mouseClick(w._attach_btn, Qt::LeftButton);
        QCOMPARE(w._status_var->get(), QString("Ready."));

        const auto note = files.path() / "note.txt";
        quillon::testing::write_file(note, "Meeting at nine.\nBring the caf\u00e9 receipts.");
        QString title, filter;
        choose(w, QString::fromStdString(note.string()), &title, &filter);
        QTest::keyClicks(w._user_input, "Summarise:");
        QTest::mouseClick(w._attach_btn, Qt::LeftButton);
        QCOMPARE(title, QString("Select file"));
        QCOMPARE(filter, QString("Supported (*.pdf *.png *.jpg *.jpeg *.bmp *.tiff);;All (*.*)"));
        QCOMPARE(w._status_var->get(), "Extracting: " + QString::fromStdString(note.string()) + " \u2026");
        QVERIFY(QTest::qWaitFor([&] { return w._status_var->get().startsWith("Extraction: "); }, 20000));
        QCOMPARE(w._user_input->toPlainText(),
                 QString("Summarise:\n[File content:]\nMeeting at nine.\nBring the caf\u00e9 receipts."));
        save_screenshot(&w, "attachment_in_input");

        // Long text: its first 2000 characters, counted as characters.
        w._user_input->clear();
        std::string long_text;
        for (int i = 0; i < 2500; ++i) long_text += "\u00e9";
        const auto long_file = files.path() / "long.txt";
        quillon::testing::write_file(long_file, long_text);
        choose(w, QString::fromStdString(long_file.string()));
        w._status_var->set("x");
        QTest::mouseClick(w._attach_btn, Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return w._status_var->get().startsWith("Extraction: "); }, 20000));
        QCOMPARE(w._user_input->toPlainText(), "\n[File content:]\n" + QString(2000, QChar(0xe9)));

        // Over the upload limit: the refusal carries no text and no message.
        w._user_input->clear();
        const auto big = files.path() / "big.txt";
        quillon::testing::write_file(big, std::string(9000, 'a'));
        choose(w, QString::fromStdString(big.string()));
        w._status_var->set("x");
        QTest::mouseClick(w._attach_btn, Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return w._status_var->get().startsWith("Extraction"); }, 20000));
        QCOMPARE(w._status_var->get(), QString("Extraction: "));
        QCOMPARE(w._user_input->toPlainText(), QString());

        // An unreadable file: the error box, the status line keeps its text.
        choose(w, QString::fromStdString((files.path() / "missing.pdf").string()));
        QString box_title, box_text;
        expect_box(&box_title, &box_text);
        QTest::mouseClick(w._attach_btn, Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return !box_title.isEmpty(); }, 10000));
        QCOMPARE(box_title, QString("Extraction Error"));
        QVERIFY2(box_text.contains("missing.pdf"), qPrintable(box_text));
        QVERIFY(w._status_var->get().startsWith("Extracting: "));
    }

    void knowledge_base_tab() {
        Environment env;
        quillon::testing::TempDir files;
        BrightwickApp w(Environment::settings());
        w.show();
        QCOMPARE(w._tabs->tabText(2), BrightwickApp::kRagTab);
        QCOMPARE(w._rag_status_var->get(), QString("No documents ingested yet."));
        QVERIFY(wait_running(w));

        const auto doc = files.path() / "notes.md";
        std::string body;
        for (int i = 0; i < 40; ++i) body += "Line " + std::to_string(i) + " about the quarterly plan and budget.\n";
        quillon::testing::write_file(doc, body);
        const QString path = QString::fromStdString(doc.string());
        QString title, filter;
        choose(w, path, &title, &filter);

        // Two ingestions of the same file: one document, twice the chunks.
        QTest::mouseClick(w._rag_ingest_btn, Qt::LeftButton);
        QCOMPARE(title, QString("Select document"));
        QCOMPARE(filter, QString("Supported (*.pdf *.txt *.md *.png *.jpg *.jpeg);;All (*.*)"));
        QCOMPARE(log_text(w), "Ingesting: " + path + "\n");
        QVERIFY(QTest::qWaitFor([&] { return w._rag_status_var->get().startsWith("Documents:"); }, 30000));
        const QString first_done = log_text(w).section('\n', 1, 1);
        QVERIFY2(first_done.startsWith("Done: {'doc_name': 'notes.md', 'chunks_added': "), qPrintable(first_done));
        const int chunks = first_done.section(": ", 3).chopped(1).toInt();
        QVERIFY(chunks > 1);
        QCOMPARE(w._rag_status_var->get(), QString("Documents: 1 | Chunks: %1").arg(chunks));

        QTest::mouseClick(w._rag_ingest_btn, Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return w._rag_status_var->get() == QString("Documents: 1 | Chunks: %1").arg(chunks * 2); }, 30000));

        // A refusal is logged under "Done: " too, and the counts refresh after it.
        const auto empty = files.path() / "blank.txt";
        quillon::testing::write_file(empty, "   \n");
        choose(w, QString::fromStdString(empty.string()));
        w._rag_status_var->set("waiting");
        QTest::mouseClick(w._rag_ingest_btn, Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return w._rag_status_var->get() != "waiting"; }, 30000));
        QVERIFY2(log_text(w).contains("Done: {'detail': 'No text could be extracted from file.'}\n"), qPrintable(log_text(w)));
        QVERIFY(w._rag_log->isReadOnly());
        w._tabs->setCurrentIndex(2);
        save_screenshot(&w, "knowledge_base_tab");

        // A file that cannot be read: an error line and no refresh.
        choose(w, QString::fromStdString((files.path() / "gone.txt").string()));
        w._rag_status_var->set("unchanged");
        QTest::mouseClick(w._rag_ingest_btn, Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return log_text(w).contains("Error: "); }, 10000));
        QTest::qWait(200);
        QCOMPARE(w._rag_status_var->get(), QString("unchanged"));

        // Clear: "No" changes nothing, "Yes" empties the knowledge base.
        answer_question(QMessageBox::No);
        QTest::mouseClick(w._rag_clear_btn, Qt::LeftButton);
        QCOMPARE(w._rag_status_var->get(), QString("unchanged"));
        QString question;
        answer_question(QMessageBox::Yes, &title, &question);
        QTest::mouseClick(w._rag_clear_btn, Qt::LeftButton);
        QCOMPARE(title, QString("Confirm"));
        QCOMPARE(question, QString("Clear all knowledge base documents?"));
        QCOMPARE(w._rag_status_var->get(), QString("Index cleared."));
        QVERIFY(log_text(w).endsWith("Index cleared.\n"));
        rag::RAGIndex check(paths::get_rag_dir());
        QCOMPARE(check.stats().total_chunks, std::int64_t{0});
    }
};

QTEST_MAIN(TabsTest)
#include "tabs_test.moc"
