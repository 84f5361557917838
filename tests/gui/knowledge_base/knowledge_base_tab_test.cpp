// The knowledge-base tab, offscreen against the real embedded service: adding documents, the log
// and the counts, and clearing the knowledge base. File dialogs are answered through the tab's
// chooser.
#include "brightwick/gui/chat/chat_screen.h"
#include "brightwick/gui/history/conversations.h"
#include "brightwick/gui/history/history_sidebar.h"
#include "brightwick/gui/knowledge_base/knowledge_base.h"
#include "brightwick/gui/knowledge_base/knowledge_base_tab.h"
#include "brightwick/gui/main_window/main_window.h"
#include "brightwick/gui/main_window/service_control.h"
#include "brightwick/gui/settings/settings_tab.h"
#include "brightwick/gui/settings/settings_values.h"
#include "brightwick/gui/service_client/http_client.h"
#include "brightwick/gui/common/text_var.h"
#include "brightwick/rag/index.h"
#include "brightwick/utils/paths.h"
#include "brightwick/gui/common/theme.h"
#include "gui_test_support.h"
#include "testing/testing.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>
#include <QTextEdit>
#include <QTreeWidget>

using namespace brightwick;
using namespace brightwick::gui;
using quillon::testing::named;
using Environment = quillon::testing::WindowEnvironment;
using quillon::testing::answer_question;
using quillon::testing::color_of;
using quillon::testing::save_screenshot;

namespace {

// Keeps the event loop running while it polls, so the window can update its status text. It
// returns false after 60 seconds, which makes the caller's QVERIFY fail.
bool wait_running(BrightwickApp& w) {
    return QTest::qWaitFor([&] { return w.service().status_text().endsWith("Running"); }, 60000);
}

// Makes the tab's file chooser answer `path`, recording the dialog's title and filter.
void choose(BrightwickApp& w, const QString& path, QString* title = nullptr, QString* filter = nullptr) {
    // The lambda copies the path and both pointers and stays installed until the next call, so the
    // strings behind the pointers must outlive every click that opens this chooser.
    w.knowledge_base_tab()->set_file_chooser([=](const QString& t, const QString& f) {
        if (title) *title = t;
        if (filter) *filter = f;
        return path;
    });
}

QString log_text(BrightwickApp& w) { return named<QPlainTextEdit>(&w, "ragLog")->toPlainText(); }

}  // namespace

class KnowledgeBaseTabTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The application's own look, so the screenshots show what a user sees.
    void initTestCase() { theme::apply(*qApp); }

    void knowledge_base_tab() {
        Environment env;
        quillon::testing::TempDir files;
        // Declared after the environment and the temporary files, so the window is destroyed
        // before either of them.
        BrightwickApp w(Environment::settings());
        w.show();
        QCOMPARE(named<QTabWidget>(&w, "tabs")->tabText(2), BrightwickApp::kRagTab);
        QCOMPARE(w.knowledge_base()->status(), QString("No documents ingested yet."));
        QVERIFY(wait_running(w));

        const auto doc = files.path() / "notes.md";
        std::string body;
        // Forty lines are enough text for more than one chunk, which the check on chunks further
        // down relies on.
        for (int i = 0; i < 40; ++i) body += "Line " + std::to_string(i) + " about the quarterly plan and budget.\n";
        quillon::testing::write_file(doc, body);
        const QString path = QString::fromStdString(doc.string());
        QString title, filter;
        choose(w, path, &title, &filter);

        // Two ingestions of the same file: one document, twice the chunks.
        QTest::mouseClick(named<QPushButton>(&w, "ragIngest"), Qt::LeftButton);
        // Can be checked without waiting, because the chooser is called while the click is being
        // handled. The "Ingesting" line is in the log by then as well; only the result arrives
        // later.
        QCOMPARE(title, QString("Select document"));
        // Every type the service reads, PDFs and images first, then text of every kind.
        QVERIFY2(filter.startsWith("Supported (*.pdf *.png *.jpg *.jpeg *.bmp *.tiff *.webp *.html *.htm *.xhtml *.epub *.fb2 *.docx *.odt *.pptx *.odp *.txt *.md *.csv *.log *.rst "),
                 qPrintable(filter));
        QVERIFY2(filter.contains(" *.json ") && filter.contains(" *.py ") && filter.contains(" *.cpp "), qPrintable(filter));
        QVERIFY2(filter.endsWith(");;All (*.*)"), qPrintable(filter));
        QCOMPARE(log_text(w), "Ingesting: " + path + "\n");
        QVERIFY(QTest::qWaitFor([&] { return w.knowledge_base()->status().startsWith("Documents:"); }, 30000));
        const QString first_done = log_text(w).section('\n', 1, 1);
        QVERIFY2(first_done.startsWith("Done: {'doc_name': 'notes.md', 'chunks_added': "), qPrintable(first_done));
        // With "Done: {'doc_name': 'notes.md', 'chunks_added': 7}", splitting at ": " leaves "7}"
        // as field 3, and chopping the brace gives 7. The count is read from the log so that the
        // test does not depend on how text is split into chunks.
        const int chunks = first_done.section(": ", 3).chopped(1).toInt();
        QVERIFY(chunks > 1);
        QCOMPARE(w.knowledge_base()->status(), QString("Documents: 1 | Chunks: %1").arg(chunks));

        QTest::mouseClick(named<QPushButton>(&w, "ragIngest"), Qt::LeftButton);
        // Waits for the exact text, since the status already starts with "Documents:" from the
        // first ingestion. With 7 chunks before, it has to become "Documents: 1 | Chunks: 14".
        QVERIFY(QTest::qWaitFor([&] { return w.knowledge_base()->status() == QString("Documents: 1 | Chunks: %1").arg(chunks * 2); }, 30000));

        // A refusal is logged under "Done: " too, and the counts refresh after it.
        const auto empty = files.path() / "blank.txt";
        quillon::testing::write_file(empty, "   \n");
        choose(w, QString::fromStdString(empty.string()));
        // A refused file leaves the counts as they were, so the refreshed status could equal the
        // old one. The marker makes the refresh visible.
        w.knowledge_base()->set_status("waiting");
        QTest::mouseClick(named<QPushButton>(&w, "ragIngest"), Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return w.knowledge_base()->status() != "waiting"; }, 30000));
        // Read as soon as the status changes, so the answer must be logged before the counts are
        // refreshed.
        QVERIFY2(log_text(w).contains("Done: {'detail': 'No text could be extracted from file.'}\n"), qPrintable(log_text(w)));
        QVERIFY(named<QPlainTextEdit>(&w, "ragLog")->isReadOnly());
        named<QTabWidget>(&w, "tabs")->setCurrentIndex(2);
        save_screenshot(&w, "knowledge_base_tab");

        // A file that cannot be read: an error line and no refresh.
        choose(w, QString::fromStdString((files.path() / "gone.txt").string()));
        w.knowledge_base()->set_status("unchanged");
        QTest::mouseClick(named<QPushButton>(&w, "ragIngest"), Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return log_text(w).contains("Error: "); }, 10000));
        // Gives an unwanted refresh time to arrive; without the pause the next check could pass
        // before one had a chance to overwrite the marker.
        QTest::qWait(200);
        QCOMPARE(w.knowledge_base()->status(), QString("unchanged"));

        // Clear: "No" changes nothing, "Yes" empties the knowledge base.
        answer_question(QMessageBox::No);
        QTest::mouseClick(named<QPushButton>(&w, "ragClear"), Qt::LeftButton);
        QCOMPARE(w.knowledge_base()->status(), QString("unchanged"));
        QString question;
        answer_question(QMessageBox::Yes, &title, &question);
        QTest::mouseClick(named<QPushButton>(&w, "ragClear"), Qt::LeftButton);
        QCOMPARE(title, QString("Confirm"));
        QCOMPARE(question, QString("Clear all knowledge base documents?"));
        // Checked without waiting: clearing has finished by the time the click returns, unlike
        // adding a document.
        QCOMPARE(w.knowledge_base()->status(), QString("Index cleared."));
        QVERIFY(log_text(w).endsWith("Index cleared.\n"));
        // Opens the index directory a second time, independently of the window, to show that the
        // stored chunks are gone and not just the text on the tab.
        rag::RAGIndex check(paths::get_rag_dir());
        QCOMPARE(check.stats().total_chunks, std::int64_t{0});
    }

    // After a restart the status line says what the document list holds: the counts when the
    // knowledge base has documents, "No documents ingested yet." only when it has none. Once the
    // run changes the knowledge base, its own lines win over later lists.
    void status_line_after_a_restart() {
        for (const bool with_documents : {true, false}) {
            Environment env;
            if (with_documents) {
                rag::RAGIndex index(paths::get_rag_dir());
                index.store_chunks("manual.pdf", {"reset the device", "warranty terms", "cleaning"}, {1, 2, 2},
                                   {{"pages", 2}});
                index.store_chunks("notes.md", {"quarterly plan", "budget"}, {}, {});
            }
            BrightwickApp w(Environment::settings());
            w.resize(960, 640);
            w.show();
            QVERIFY(wait_running(w));
            QSignalSpy listed(w.knowledge_base(), &KnowledgeBase::documents_changed);
            named<QTabWidget>(&w, "tabs")->setCurrentIndex(2);
            QVERIFY(listed.wait(10000));
            auto* list = named<QTreeWidget>(&w, "ragDocuments");
            auto* status = named<QLabel>(&w, "ragStatus");
            if (!with_documents) {
                QCOMPARE(list->topLevelItemCount(), 0);
                QCOMPARE(status->text(), QString("No documents ingested yet."));
                continue;
            }
            QCOMPARE(list->topLevelItemCount(), 2);
            QCOMPARE(status->text(), QString("Documents: 2 | Chunks: 5"));
            QCOMPARE(w.knowledge_base()->status(), status->text());
            save_screenshot(&w, "knowledge_base_after_restart");

            w.knowledge_base()->set_status("Index cleared.");
            listed.clear();
            w.knowledge_base()->refresh_documents();
            QVERIFY(listed.wait(10000));
            QCOMPARE(status->text(), QString("Index cleared."));
        }
    }
};

QTEST_MAIN(KnowledgeBaseTabTest)
#include "knowledge_base_tab_test.moc"
