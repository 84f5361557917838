// Adding a folder, without a window: which files are taken, how groups are sized, what a batch
// answer says per file, and the summary line.
#include "brightwick/gui/knowledge_base/folder_import.h"
#include "testing/testing.h"

#include <QTest>

using namespace brightwick::gui;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Rewrites each path relative to the temporary folder with forward slashes, so the expected
// strings depend on neither the folder's random name nor the platform's separator. Order is kept,
// because the scan's order is checked too.
std::vector<std::string> relative(const std::vector<fs::path>& files, const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.lexically_relative(root).generic_string());
    return out;
}

QString joined(const std::vector<std::string>& v) {
    QStringList l;
    for (const auto& s : v) l << QString::fromStdString(s);
    return l.join(", ");
}

}  // namespace

class FolderImportTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void scan_takes_supported_files_recursively_and_skips_hidden_folders() {
        quillon::testing::TempDir dir;
        // Covers the edge cases by name: upper-case extensions (a.PDF, photo.JPG), no extension
        // (Makefile), a dot-file in a visible folder, and supported types inside dot-folders,
        // which must show up in neither list.
        for (const char* f : {"b.txt", "a.PDF", "notes.md", "data.csv", "photo.JPG", "tool.exe", "Makefile",
                              "sub/deeper/c.log", "sub/z.txt", "sub/.hidden.txt", ".git/config.txt", ".cache/x.md"}) {
            fs::create_directories((dir / f).parent_path());
            quillon::testing::write_file(dir / f, "x");
        }
        // Neither link may appear in the results: following "linked" would list everything under
        // sub a second time, and link.txt would repeat b.txt.
        fs::create_directory_symlink(dir / "sub", dir / "linked");
        fs::create_symlink(dir / "b.txt", dir / "link.txt");
        const FolderContents c = scan_folder(dir.path());
        // A folder's own files first, by name; then its subfolders; dot-files are files like others.
        QCOMPARE(joined(relative(c.supported, dir.path())),
                 QString("a.PDF, b.txt, data.csv, notes.md, photo.JPG, sub/.hidden.txt, sub/z.txt, sub/deeper/c.log"));
        QCOMPARE(joined(relative(c.unsupported, dir.path())), QString("Makefile, tool.exe"));
        QVERIFY(scan_folder(dir / "missing").supported.empty());
    }

    void groups_follow_the_time_a_request_takes() {
        GroupPlanner p;
        const std::vector<std::uint64_t> small(1000, 100);
        QCOMPARE(p.next(small), std::size_t{8});
        // 8 files in 100 ms is 12.5 ms a file, so far more would fit into a second; the doubling
        // limit is what holds the next group at 16.
        p.took(8, 100ms);  // fast: the next group may double, no more
        QCOMPARE(p.want, std::size_t{16});
        p.took(16, 125ms);
        QCOMPARE(p.want, std::size_t{32});
        // 32 files in 4000 ms is 125 ms a file, so the 8 files expected next amount to about one
        // second of work. Shrinking, unlike growing, may go past a factor of two in one step.
        p.took(32, 4000ms);  // slow: a quarter of a second's worth at this pace
        QCOMPARE(p.want, std::size_t{8});
        // At 7.5 s a file not even one fits into a second; the lower bound keeps the group size
        // from reaching zero.
        p.took(8, 60000ms);
        QCOMPARE(p.want, GroupPlanner::kMinGroupFiles);
        for (int i = 0; i < 20; ++i) p.took(p.want, 1ms);
        QCOMPARE(p.want, GroupPlanner::kMaxGroupFiles);
        QCOMPARE(p.next(small), GroupPlanner::kMaxGroupFiles);
        QCOMPARE(p.next({5, 5}), std::size_t{2});
        // Bytes end a group too, but a group always takes at least one file.
        const std::uint64_t big = GroupPlanner::kMaxGroupBytes / 2 + 1;
        // Two such files together exceed the byte limit by at least one byte, so the second has to
        // wait for the next group.
        QCOMPARE(p.next({big, big, big}), std::size_t{1});
        // A file over the limit still goes out alone; a group of zero here would leave the import
        // stuck on it.
        QCOMPARE(p.next({2 * GroupPlanner::kMaxGroupBytes, 1}), std::size_t{1});
        QCOMPARE(p.next({}), std::size_t{0});
    }

    void batch_answers_per_file() {
        // The four entries are a success, a refusal, an object with neither count nor error, and
        // something that is not an object. Outcomes keep this order, so position ties each one to
        // its file.
        const auto outcomes = batch_outcomes(
            R"({"results": [{"doc_name": "a.txt", "chunks_added": 4}, {"doc_name": "b.txt", "error": "File too large."},
                            {"doc_name": "c.txt"}, 5]})");
        QVERIFY(outcomes.has_value());
        QCOMPARE(outcomes->size(), std::size_t{4});
        QCOMPARE((*outcomes)[0].chunks_added, std::optional<long long>(4));
        QCOMPARE(QString::fromStdString((*outcomes)[1].error), QString("File too large."));
        QVERIFY(!(*outcomes)[1].chunks_added);
        // A malformed entry turns into an error for that file alone and does not discard its
        // neighbours' results.
        QCOMPARE(QString::fromStdString((*outcomes)[2].error), QString("unreadable answer"));
        QCOMPARE(QString::fromStdString((*outcomes)[3].error), QString("unreadable answer"));
        // Without a list of results there is nothing to report per file, so the whole answer
        // yields no value: a refusal object, text that is not JSON, and a bare array.
        for (const char* refused : {R"({"detail": "Batch too large. Max 268435456 bytes."})", "oops", "[]"})
            QVERIFY2(!batch_outcomes(refused), refused);
    }

    void summary_lines_data() {
        // Rows below stream their values in this column order, and the types must match those in
        // the QFETCH calls of summary_lines.
        QTest::addColumn<int>("added");
        QTest::addColumn<int>("chunks");
        QTest::addColumn<bool>("with_failures");
        QTest::addColumn<int>("unsupported");
        QTest::addColumn<bool>("cancelled");
        QTest::addColumn<QString>("expected");
        QTest::newRow("all added") << 3 << 41 << false << 0 << false << "Added 3 files (41 chunks); 0 skipped as unsupported.";
        QTest::newRow("one of each") << 1 << 1 << false << 1 << false << "Added 1 file (1 chunk); 1 skipped as unsupported.";
        QTest::newRow("failures with reasons")
            << 2 << 9 << true << 2 << false
            << "Added 2 files (9 chunks); 2 failed: blank.txt (No text could be extracted from file.), big.pdf (File too "
               "large.); 2 skipped as unsupported.";
        QTest::newRow("cancelled") << 5 << 50 << false << 0 << true
                                   << "Cancelled after 5 of 9 files. Added 5 files (50 chunks); 0 skipped as unsupported.";
    }
    void summary_lines() {
        QFETCH(int, added);
        QFETCH(int, chunks);
        QFETCH(bool, with_failures);
        QFETCH(int, unsupported);
        QFETCH(bool, cancelled);
        QFETCH(QString, expected);
        ImportTotals t;
        // The total of 9 shows only in the cancelled row ("5 of 9 files"); the other summaries
        // leave it out.
        t.files = 9;
        t.done = static_cast<std::size_t>(added);
        t.added = static_cast<std::size_t>(added);
        t.chunks = chunks;
        if (with_failures) t.failed = {{"blank.txt", "No text could be extracted from file."}, {"big.pdf", "File too large."}};
        t.unsupported = static_cast<std::size_t>(unsupported);
        t.cancelled = cancelled;
        QCOMPARE(QString::fromStdString(import_summary(t)), expected);
    }
};

QTEST_MAIN(FolderImportTest)
#include "folder_import_test.moc"
