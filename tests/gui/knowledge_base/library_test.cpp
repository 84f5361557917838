// The knowledge base as a document library, offscreen against the real embedded service: the list
// of stored documents after adding and removing, the question before a removal, adding a folder
// with its progress, summary and Cancel, and files dropped onto the tab and onto the chat input.
// One window and one data directory serve every step, in order (the service's index is process-wide).
#include "brightwick/gui/chat/chat_screen.h"
#include "brightwick/gui/common/text_var.h"
#include "brightwick/gui/common/theme.h"
#include "brightwick/gui/knowledge_base/knowledge_base.h"
#include "brightwick/gui/knowledge_base/knowledge_base_tab.h"
#include "brightwick/gui/main_window/main_window.h"
#include "brightwick/gui/main_window/service_control.h"
#include "brightwick/rag/index.h"
#include "brightwick/utils/paths.h"
#include "gui_test_support.h"
#include "testing/testing.h"

#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>

#include <memory>

using namespace brightwick;
using namespace brightwick::gui;
using quillon::testing::named;
using Environment = quillon::testing::WindowEnvironment;
using quillon::testing::answer_question;
using quillon::testing::save_screenshot;

namespace {

std::string words_about(const std::string& topic, int lines) {
    std::string body;
    for (int i = 0; i < lines; ++i) body += "Line " + std::to_string(i) + " about " + topic + ".\n";
    return body;
}

// A drop of local files and folders, as a file manager sends it, delivered to `target`.
bool drop_onto(QWidget* target, const QStringList& paths) {
    QMimeData data;
    QList<QUrl> urls;
    for (const QString& p : paths) urls << QUrl::fromLocalFile(p);
    data.setUrls(urls);
    const QPointF at(target->width() / 2.0, target->height() / 2.0);
    // A widget that refuses the drag never gets the drop, as with a real one, so false can come
    // from either step. The events only point to the mime data; sendEvent returns after handling,
    // so the local object lives long enough.
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    if (!enter.isAccepted()) return false;
    QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    return drop.isAccepted();
}

// Copies a screenshot where the review looks for it.
void keep_for_review(const QString& shot) {
    // Best effort: if the folder cannot be created or the copy fails, the test result is
    // unaffected.
    const QString dir = QStringLiteral("/work/notes/shots19");
    if (!QDir().mkpath(dir)) return;
    const QString target = dir + "/" + QFileInfo(shot).fileName();
    // QFile::copy does not overwrite an existing file, so an earlier screenshot has to go first.
    QFile::remove(target);
    QFile::copy(shot, target);
}

}  // namespace

// Qt Test runs the slots in the order they are declared. The first two tests end with clear_all,
// so the next one can count rows from zero; a new test placed between them has to leave the list
// empty too.
class LibraryTest : public QObject {
    Q_OBJECT

    std::unique_ptr<Environment> env;
    std::unique_ptr<BrightwickApp> w;
    // Not owned: it points into the window and is valid from initTestCase until cleanupTestCase
    // destroys w.
    KnowledgeBaseTab* tab = nullptr;

    QString log_text() const { return named<QPlainTextEdit>(w.get(), "ragLog")->toPlainText(); }
    QString status() const { return w->knowledge_base()->status(); }

    // The rows of the document list as "name | chunks | pages".
    QStringList rows() const {
        // Reads the widget afresh on each call, so the waits can poll it while the list is being
        // refilled.
        QStringList out;
        QTreeWidget* list = named<QTreeWidget>(w.get(), "ragDocuments");
        for (int i = 0; i < list->topLevelItemCount(); ++i) {
            const QTreeWidgetItem* item = list->topLevelItem(i);
            out << item->text(0) + " | " + item->text(1) + " | " + item->text(2);
        }
        return out;
    }
    QStringList names() const {
        QStringList out;
        // Takes the text before the first " | ", which holds as long as no test file has that
        // separator in its name.
        for (const QString& r : rows()) out << r.section(" | ", 0, 0);
        return out;
    }
    QPushButton* remove_button(const QString& name) const {
        // The button sits in column 3 as a cell widget and is looked up by document name for each
        // click. The result is null if no row has that name or the cell holds no push button.
        QTreeWidget* list = named<QTreeWidget>(w.get(), "ragDocuments");
        for (int i = 0; i < list->topLevelItemCount(); ++i)
            if (list->topLevelItem(i)->text(0) == name)
                return qobject_cast<QPushButton*>(list->itemWidget(list->topLevelItem(i), 3));
        return nullptr;
    }
    void clear_all() {
        answer_question(QMessageBox::Yes);
        QTest::mouseClick(named<QPushButton>(w.get(), "ragClear"), Qt::LeftButton);
        // QVERIFY returns only from this helper: on a timeout the test is marked as failed, but
        // the calling slot carries on.
        QVERIFY(QTest::qWaitFor([&] { return rows().isEmpty(); }, 10000));
    }

private Q_SLOTS:
    void initTestCase() {
        theme::apply(*qApp);
        env = std::make_unique<Environment>();
        w = std::make_unique<BrightwickApp>(Environment::settings());
        w->show();
        // The knowledge-base page has to be the current tab, because isVisible, checked on the
        // import row later, is false for widgets on a hidden page.
        named<QTabWidget>(w.get(), "tabs")->setCurrentIndex(2);
        tab = w->knowledge_base_tab();
        QVERIFY(QTest::qWaitFor([&] { return w->service().status_text().endsWith("Running"); }, 60000));
    }
    void cleanupTestCase() {
        // The window goes first, while the environment it was started in still exists.
        w.reset();
        env.reset();
    }

    void list_after_ingest_and_remove_after_asking() {
        quillon::testing::TempDir files;
        QVERIFY(rows().isEmpty());
        for (const char* name : {"notes.md", "budget.txt"}) {
            const auto doc = files.path() / name;
            quillon::testing::write_file(doc, words_about(std::string("the ") + name + " topic", 30));
            tab->set_file_chooser([path = QString::fromStdString(doc.string())](const QString&, const QString&) { return path; });
            const auto before = rows().size();
            QTest::mouseClick(named<QPushButton>(w.get(), "ragIngest"), Qt::LeftButton);
            // Each document must be in the list before the next is sent; this fixes the order that
            // the comparison with documents[0] and documents[1] expects.
            QVERIFY(QTest::qWaitFor([&] { return rows().size() == before + 1; }, 30000));
        }
        // The expected chunk counts come from the stored index, not from fixed numbers, so the
        // list is compared with what was really saved. The dash is what the pages column shows for
        // these text files.
        const auto documents = rag::RAGIndex(paths::get_rag_dir()).documents();
        QCOMPARE(documents.size(), std::size_t{2});
        QCOMPARE(rows(), (QStringList{QString("notes.md | %1 | \u2014").arg(documents[0].chunks),
                                      QString("budget.txt | %1 | \u2014").arg(documents[1].chunks)}));
        keep_for_review(save_screenshot(w.get(), "knowledge_base_library"));

        // "No" keeps the document; "Yes" removes it, after a question that names it.
        answer_question(QMessageBox::No);
        QTest::mouseClick(remove_button("notes.md"), Qt::LeftButton);
        // Time for a wrongly started removal to show up in the list or the log before both are
        // checked.
        QTest::qWait(300);
        QCOMPARE(rows().size(), 2);
        QVERIFY(!log_text().contains("Removing"));
        QString title, question;
        answer_question(QMessageBox::Yes, &title, &question);
        QTest::mouseClick(remove_button("notes.md"), Qt::LeftButton);
        QCOMPARE(title, QString("Confirm"));
        QCOMPARE(question, QString("Remove notes.md from the knowledge base?"));
        // The question is over when the click returns, but the removal goes on in the background,
        // so the shorter list has to be waited for.
        QVERIFY(QTest::qWaitFor([&] { return rows().size() == 1; }, 30000));
        QCOMPARE(names(), QStringList{"budget.txt"});
        QVERIFY2(log_text().contains(QString("Removed: {'doc_name': 'notes.md', 'chunks_removed': %1}").arg(documents[0].chunks)),
                 qPrintable(log_text()));
        // The counts may be refreshed later than the list, hence a wait of their own.
        QVERIFY(QTest::qWaitFor([&] { return status().startsWith("Documents: 1 |"); }, 10000));
        rag::RAGIndex check(paths::get_rag_dir());
        // Asks for the removed document's own words. The remaining one shares "the" and "topic"
        // and should still match; the check for hits matters because the loop would pass on an
        // empty result.
        const auto hits = check.query("the notes md topic", 10);
        QVERIFY(!hits.empty());
        for (const auto& hit : hits) QCOMPARE(QString::fromStdString(hit.doc_name), QString("budget.txt"));

        // Clearing empties the list too.
        clear_all();
    }

    // Every supported file under the folder, hidden folders skipped; progress while it runs, the
    // summary at the end; Cancel stops it and keeps what was added; the window answers throughout.
    void add_folder_with_progress_and_cancel() {
        quillon::testing::TempDir folder, big;
        // The expected numbers: these 20 files and deep.md make 21 added, blank.txt is sent but
        // fails, which makes 22 processed, and tool.bin and Makefile are the 2 unsupported.
        // secret.txt is in no count.
        for (int i = 0; i < 20; ++i)
            quillon::testing::write_file(folder / ("doc" + std::to_string(i) + ".txt"), words_about("topic " + std::to_string(i), 12));
        std::filesystem::create_directories(folder / "sub" / "deeper");
        std::filesystem::create_directories(folder / ".hidden");
        quillon::testing::write_file(folder / "sub" / "deeper" / "deep.md", words_about("deep things", 10));
        quillon::testing::write_file(folder / ".hidden" / "secret.txt", words_about("secret", 10));
        quillon::testing::write_file(folder / "sub" / "blank.txt", "   \n");
        quillon::testing::write_file(folder / "tool.bin", "\x01\x02");
        quillon::testing::write_file(folder / "Makefile", "all:");

        // Progress as it reaches the tab, recorded behind the tab's own handler.
        std::vector<std::pair<int, int>> progress;
        const QMetaObject::Connection recording =
            connect(w->knowledge_base(), &KnowledgeBase::import_progress, this,
                    [&](int done, int total, const QString&) { progress.emplace_back(done, total); });
        // The UI thread's longest pause while the import runs.
        QElapsedTimer clock;
        qint64 last = 0, longest = 0;
        QTimer ticker;
        // Measures the gap between ticks, which grows whenever the event loop is blocked: ticks at
        // 10, 20 and 320 ms would give a longest pause of 300.
        connect(&ticker, &QTimer::timeout, [&] {
            const qint64 now = clock.elapsed();
            longest = std::max(longest, now - last);
            last = now;
        });
        clock.start();
        ticker.start(10);

        QString asked;
        // Holds references to local variables, so it may be called only while this test runs; a
        // later test that clicks ragFolder must set its own chooser first.
        tab->set_folder_chooser([&](const QString& title) {
            asked = title;
            return QString::fromStdString(folder.path().string());
        });
        QTest::mouseClick(named<QPushButton>(w.get(), "ragFolder"), Qt::LeftButton);
        QCOMPARE(asked, QString("Select a folder of documents"));
        // Checked right after the click: the progress row appears and the button is disabled
        // before the handler returns, so a second import cannot be started from it meanwhile.
        QVERIFY(named<QWidget>(w.get(), "ragImportRow")->isVisible());
        QVERIFY(!named<QPushButton>(w.get(), "ragFolder")->isEnabled());
        QVERIFY(QTest::qWaitFor([&] { return !w->knowledge_base()->importing(); }, 60000));
        ticker.stop();
        QVERIFY2(status().startsWith("Added 21 files ("), qPrintable(status()));
        QVERIFY2(status().endsWith("; 1 failed: blank.txt (No text could be extracted from file.); 2 skipped as unsupported."),
                 qPrintable(status()));
        QVERIFY(!named<QWidget>(w.get(), "ragImportRow")->isVisible());
        QVERIFY(named<QPushButton>(w.get(), "ragFolder")->isEnabled());
        QVERIFY(!progress.empty());
        // A failed file counts as processed, so progress ends at 22 of 22 although 21 were added.
        QCOMPARE(progress.back(), (std::pair<int, int>{22, 22}));
        // Equal neighbours are allowed, since several reports may carry the same count; it must
        // just never go back.
        for (std::size_t i = 1; i < progress.size(); ++i) QVERIFY(progress[i].first >= progress[i - 1].first);
        QVERIFY2(longest < 500, qPrintable(QString("the window stopped answering for %1 ms").arg(longest)));
        // The list is refilled separately from the end of the import, so it may lag behind the
        // summary.
        QVERIFY(QTest::qWaitFor([&] { return rows().size() == 21; }, 10000));
        QVERIFY(!names().contains("secret.txt"));
        QVERIFY(names().contains("deep.md"));
        keep_for_review(save_screenshot(w.get(), "knowledge_base_folder_added"));

        // A large folder, cancelled once the first group is in: the groups already sent stay.
        const int many = 400;
        for (int i = 0; i < many; ++i)
            quillon::testing::write_file(big / ("n" + std::to_string(1000 + i) + ".txt"), words_about("many " + std::to_string(i), 40));
        tab->set_folder_chooser([&](const QString&) { return QString::fromStdString(big.path().string()); });
        // Drops the first import's entries; its final 22 of 22 would otherwise satisfy the wait
        // below at once.
        progress.clear();
        QTest::mouseClick(named<QPushButton>(w.get(), "ragFolder"), Qt::LeftButton);
        // A report with a count of 0 is not enough: cancelling before any file was processed would
        // leave nothing to show that added files are kept.
        QVERIFY(QTest::qWaitFor([&] { return !progress.empty() && progress.back().first > 0; }, 30000));
        QVERIFY(named<QProgressBar>(w.get(), "ragImportBar")->value() > 0);
        QCOMPARE(named<QProgressBar>(w.get(), "ragImportBar")->maximum(), many);
        QVERIFY2(named<QLabel>(w.get(), "ragImport")->text().contains(QString(" of %1 files").arg(many)), qPrintable(named<QLabel>(w.get(), "ragImport")->text()));
        keep_for_review(save_screenshot(w.get(), "knowledge_base_folder_progress"));
        QTest::mouseClick(named<QPushButton>(w.get(), "ragImportCancel"), Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return !w->knowledge_base()->importing(); }, 60000));
        const QString cancelled = status();
        QVERIFY2(cancelled.startsWith("Cancelled after "), qPrintable(cancelled));
        // In "Cancelled after 24 of 400 files." the word at index 2 is 24. How many files get in
        // depends on timing, so the later checks are built from this number.
        const int done = cancelled.section(' ', 2, 2).toInt();
        QVERIFY2(done > 0 && done < many, qPrintable(cancelled));
        // The same number must stand in both places, because none of these files fails and so
        // processed equals added.
        QVERIFY2(cancelled.contains(QString(" of %1 files. Added %2 files").arg(many).arg(done)), qPrintable(cancelled));
        // The 21 documents of the first import are still stored; with 24 more the list has to
        // reach 45 rows.
        QVERIFY(QTest::qWaitFor([&] { return rows().size() == 21 + done; }, 10000));
        // The recording lambda refers to the local progress vector, while the knowledge base lives
        // on into the next test.
        disconnect(recording);
        clear_all();
    }

    // Files dropped onto the tab are added like chosen ones and a dropped folder like Add Folder…;
    // files dropped onto the chat input are attached like "📎 Attach".
    void drops_onto_the_tab_and_the_chat_input() {
        quillon::testing::TempDir files;
        const auto one = files.path() / "dropped.txt";
        quillon::testing::write_file(one, words_about("dropped files", 10));
        std::filesystem::create_directories(files.path() / "box");
        quillon::testing::write_file(files.path() / "box" / "inbox.md", words_about("inbox", 10));

        QWidget* tab_page = named<QTabWidget>(w.get(), "tabs")->widget(2);
        // One drop mixes a file and a folder, so both ways of adding start from the same event;
        // the file's "Ingesting" line is already logged when the drop returns.
        QVERIFY(drop_onto(tab_page, {QString::fromStdString(one.string()), QString::fromStdString((files.path() / "box").string())}));
        QVERIFY(log_text().contains("Ingesting: " + QString::fromStdString(one.string()) + "\n"));
        // Needs both conditions: the rows can be complete while the folder import is still
        // finishing, and the import can end before the single file is in.
        QVERIFY(QTest::qWaitFor([&] { return rows().size() == 2 && !w->knowledge_base()->importing(); }, 30000));
        QStringList stored = names();
        // The file and the folder are added independently, so their order in the list is not part
        // of the check.
        stored.sort();
        QCOMPARE(stored, (QStringList{"dropped.txt", "inbox.md"}));

        named<QTabWidget>(w.get(), "tabs")->setCurrentIndex(0);
        QTextEdit* input = named<QTextEdit>(w.get(), "userInput");
        input->setPlainText("Read this:");
        // A text edit is a scroll area and gets its drag and drop events through the viewport, so
        // that is where the drop is sent.
        QVERIFY(drop_onto(input->viewport(), {QString::fromStdString(one.string())}));
        QVERIFY(QTest::qWaitFor([&] { return input->toPlainText().contains("[File content:]"); }, 30000));
        QVERIFY2(input->toPlainText().startsWith("Read this:\n[File content:]\nLine 0 about dropped files."),
                 qPrintable(input->toPlainText()));
        QVERIFY(!input->toPlainText().contains("file://"));
    }
};

QTEST_MAIN(LibraryTest)
#include "library_test.moc"
