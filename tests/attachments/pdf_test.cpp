// PDF text: page joining, when the engine runs, the page images (resolution, nothing left on disk),
// damaged files, concurrent extractions and an engine that never finishes.
#include "brightwick/attachments/extract.h"
#include "brightwick/utils/paths.h"

#include "attachments/fixtures.h"
#include "testing/testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace att = brightwick::attachments;
using quillon::testing::EngineScope;
using quillon::testing::FakeEngine;
using quillon::testing::list_dir;
using quillon::testing::LogCapture;
using quillon::testing::PdfPage;
using quillon::testing::TempDir;
using quillon::testing::write_pdf;

// Member order matters: the engine and its scope take the path of engine_root, so that directory
// is built first and destroyed after them. The documents have a directory of their own, so that
// listing dir shows just the test's files and whatever an extraction left beside them.
class PdfTest : public ::testing::Test {
protected:
    TempDir dir;
    TempDir engine_root;
    FakeEngine engine{engine_root.path()};
    EngineScope scope{engine_root.path()};
};

TEST_F(PdfTest, TextPagesAreKeptUnchangedAndJoinedWithOneLineFeed) {
    write_pdf(dir / "a.pdf", {{PdfPage::Text, {"Alpha one", "Alpha two"}}});
    write_pdf(dir / "b.pdf", {{PdfPage::Text, {"Beta three"}}});
    write_pdf(dir / "all.pdf", {{PdfPage::Text, {"Alpha one", "Alpha two"}},
                                {PdfPage::Blank, {}},
                                {PdfPage::Text, {"Beta three"}},
                                {PdfPage::Blank, {}}});

    // Each text page is extracted alone first. The joined result can then be checked as a + "\n" +
    // b without spelling out MuPDF's layout here.
    const std::string a = att::extract_pdf(dir / "a.pdf");
    const std::string b = att::extract_pdf(dir / "b.pdf");
    // MuPDF's layout stays as it is, including the line break after the page's last line.
    EXPECT_NE(a.find("Alpha one\nAlpha two"), std::string::npos) << a;
    // The page text brings its own final line feed, so in a + "\n" + b two stand in a row: the
    // page's own and the joining one.
    EXPECT_EQ(a.back(), '\n');

    // Blank pages leave nothing, not even an empty line: without OCR, and with OCR that finds
    // nothing on them.
    engine.set_mode("unavailable");
    // The extractions above ran under another mode. The reset makes the next extraction look for
    // the engine again and meet the new one.
    att::_reset_tesseract_probe();
    EXPECT_EQ(att::extract_pdf(dir / "all.pdf"), a + "\n" + b);
    EXPECT_TRUE(engine.calls().empty());

    engine.set_mode("blank");
    att::_reset_tesseract_probe();
    EXPECT_EQ(att::extract_pdf(dir / "all.pdf"), a + "\n" + b);
    // Pages 2 and 4 of the four are blank, hence two runs. The probe was reset just before, so
    // looking for the engine does not count in calls().
    EXPECT_EQ(engine.calls().size(), 2u) << "one run per blank page";
}

TEST_F(PdfTest, PdfWhosePagesAllCarryTextNeverRunsTheEngine) {
    write_pdf(dir / "text.pdf", {{PdfPage::Text, {"One"}}, {PdfPage::Text, {"Two"}}, {PdfPage::Text, {"Three"}}});
    const att::ExtractionResult r = att::extract_file(dir / "text.pdf");
    EXPECT_NE(r.text.find("One"), std::string::npos);
    EXPECT_LT(r.text.find("Two"), r.text.find("Three"));
    // The engine is usable in this test, so an empty call list shows that the pages' own text was
    // enough to skip it.
    EXPECT_TRUE(engine.calls().empty());
}

// The fake engine answers "recognised words" whatever the image shows, so the words drawn on the
// two scans never appear in the result.
TEST_F(PdfTest, ScannedPagesAreRenderedAt200DpiAndTheirImagesRemoved) {
    write_pdf(dir / "scan.pdf", {{PdfPage::Scanned, {"first"}}, {PdfPage::Text, {"Middle"}}, {PdfPage::Scanned, {"last"}}});

    const std::string text = att::extract_pdf(dir / "scan.pdf");
    const std::string middle = "Middle";
    // Searching backwards from position 0 can match at the very start alone, which makes this a
    // test for a prefix: the first page's recognised words and one line feed.
    EXPECT_EQ(text.rfind("recognised words\n", 0), 0u) << text;
    EXPECT_NE(text.find(middle), std::string::npos);
    // A scanned page at the end leaves no line feed after its words, unlike a text page, whose
    // layout ends with one.
    EXPECT_EQ(text.substr(text.size() - std::string("\nrecognised words").size()), "\nrecognised words");

    // One entry per run, holding its arguments. The image goes in by standard input and the words
    // come back by standard output, so no file name is among them.
    EXPECT_EQ(engine.calls(), (std::vector<std::string>{"2 stdin stdout", "2 stdin stdout"}));
    const std::vector<std::string> seen = quillon::testing::list_dir(engine.images_dir());
    // The size is checked first, since the loop below would pass without looking at anything if
    // the list were empty.
    ASSERT_EQ(seen.size(), 2u);
    for (const std::string& name : seen) {
        // 6 x 2 inches at 200 dpi.
        EXPECT_EQ(quillon::testing::png_size(engine.images_dir() / name), std::make_pair(1200, 400));
    }
    // The fake engine keeps its copies under engine_root, so a page image left behind by the
    // extraction itself would show up here.
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"scan.pdf"});
}

TEST_F(PdfTest, NonAsciiDirectoryAndFileNames) {
    // The literal is split after \xa9 because a hex escape takes in every hex digit that follows,
    // and the e of "es" is one.
    const fs::path sub = dir / "donn\xc3\xa9" "es \xe6\x96\x87";
    fs::create_directory(sub);
    // The name goes through path_from_utf8 because a path built from a plain narrow string is read
    // in the system's code page on Windows, not as UTF-8.
    const fs::path pdf = sub / brightwick::paths::path_from_utf8("r\xc3\xa9sum\xc3\xa9.PDF");
    write_pdf(pdf, {{PdfPage::Text, {"Caf\xc3\xa9"}}, {PdfPage::Scanned, {"x"}}});
    const att::ExtractionResult r = att::extract_file(pdf);
    // The recognised words also show that the upper-case .PDF ending was taken as a PDF.
    EXPECT_EQ(r.text.substr(r.text.size() - std::string("recognised words").size()), "recognised words");
    EXPECT_EQ(engine.calls(), std::vector<std::string>{"2 stdin stdout"});
    EXPECT_EQ(list_dir(engine.images_dir()).size(), 1u);
    EXPECT_EQ(list_dir(sub), std::vector<std::string>{"r\xc3\xa9sum\xc3\xa9.PDF"});
}

TEST_F(PdfTest, EngineFailureOnAPageLeavesNothingAndRemovesTheImage) {
    engine.set_mode("fail");
    write_pdf(dir / "mixed.pdf", {{PdfPage::Text, {"Kept"}}, {PdfPage::Scanned, {"lost"}}});
    LogCapture log;
    const att::ExtractionResult r = att::extract_file(dir / "mixed.pdf");
    // This extracts the file a second time while the log is still being captured, which is why the
    // count of failures below is a lower bound and not an exact number.
    EXPECT_EQ(r.text, att::extract_pdf(dir / "mixed.pdf"));
    EXPECT_NE(r.text.find("Kept"), std::string::npos);
    EXPECT_EQ(r.text.back(), '\n') << "the failed page adds no line feed of its own";
    // The message follows from the engine being available, not from its success: the one scanned
    // page failed and the wording stays the same.
    EXPECT_EQ(r.message, "PDF extracted (with OCR fallback for scanned pages)");
    EXPECT_GE(log.count("OCR failed: "), 1);
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"mixed.pdf"});
}

TEST_F(PdfTest, DamagedOrMisnamedPdfThrowsAndLeavesNothingBehind) {
    write_pdf(dir / "good.pdf", {{PdfPage::Scanned, {"x"}}});
    const std::string good = quillon::testing::read_file(dir / "good.pdf");
    quillon::testing::write_text_png(dir / "image.png", {"not a pdf"});
    const std::string png = quillon::testing::read_file(dir / "image.png");
    fs::remove(dir / "good.pdf");
    fs::remove(dir / "image.png");

    // The cases go from plain bytes through a bare header to an intact PNG under a PDF name and a
    // file of no bytes. Content decides, not the file's ending.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"garbage.pdf", std::string("this is not a PDF at all\n") + std::string(2000, 'x')},
        {"header-only.pdf", "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n"},
        {"picture.pdf", png},
        {"empty.pdf", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory per case lets the listing be compared with exactly one name.
        TempDir work;
        quillon::testing::write_file(work / c.name, c.bytes);
        EXPECT_THROW(att::extract_file(work / c.name), att::PdfError);
        EXPECT_EQ(list_dir(work.path()), std::vector<std::string>{c.name});
    }
    EXPECT_TRUE(engine.calls().empty());
    // A file that does not exist is reported with the same exception type as a damaged one, so
    // callers need one handler for both.
    EXPECT_THROW(att::extract_file(dir / "missing.pdf"), att::PdfError);
}

TEST_F(PdfTest, ConcurrentExtractionsUseDistinctPageImages) {
    write_pdf(dir / "scan.pdf", {{PdfPage::Scanned, {"one"}}, {PdfPage::Text, {"Two"}}, {PdfPage::Scanned, {"three"}}});
    const std::string expected = att::extract_pdf(dir / "scan.pdf");
    // The reference run left its own calls and images. They are removed so that the counts below
    // cover the threads alone.
    fs::remove(engine.root() / "calls");
    for (const auto& f : fs::directory_iterator(engine.images_dir())) fs::remove(f.path());

    constexpr int kThreads = 4;
    // The vector has its full size before any thread starts. Each thread writes one element of its
    // own, so no lock is needed and nothing is reallocated under them.
    std::vector<std::string> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] { results[i] = att::extract_pdf(dir / "scan.pdf"); });
    for (auto& t : threads) t.join();

    for (const std::string& r : results) EXPECT_EQ(r, expected);
    // Two scanned pages times four threads makes 8 runs, and the same number of images below.
    EXPECT_EQ(engine.calls().size(), 2u * kThreads);
    // Every page image reached the engine whole.
    const std::vector<std::string> seen = list_dir(engine.images_dir());
    ASSERT_EQ(seen.size(), 2u * kThreads);
    for (const std::string& name : seen) EXPECT_EQ(quillon::testing::png_size(engine.images_dir() / name).first, 1200);
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"scan.pdf"});
}

TEST_F(PdfTest, HungEngineIsStoppedAtTheTimeLimit) {
    engine.set_mode("hang");
    // Long enough for the engine to start its child even on a busy machine (under Wine starting a
    // process is slow); the child itself would sleep for 30 s.
    att::_set_ocr_time_limit(std::chrono::milliseconds(3000));
    // Finding the engine is asserted on its own, so that a failure to find it is not mistaken for
    // the time limit at work.
    ASSERT_TRUE(att::_configure_tesseract());
    write_pdf(dir / "scan.pdf", {{PdfPage::Text, {"Before"}}, {PdfPage::Scanned, {"never read"}}});

    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    const att::ExtractionResult r = att::extract_file(dir / "scan.pdf");
    // The bound of 15 s lies between the 3 s limit and the child's 30 s of sleep: it leaves a slow
    // machine 12 s to spare and still fails if the call waits for the child.
    const auto took = std::chrono::steady_clock::now() - start;

    // The engine's child would sleep for 30 s; the call comes back long before.
    EXPECT_LT(took, std::chrono::seconds(15));
    // The time limit costs just the page being recognised. The text page before it is kept, and
    // the engine still counts as available.
    EXPECT_NE(r.text.find("Before"), std::string::npos);
    EXPECT_EQ(r.ocr_available, true);
    EXPECT_EQ(log.count("OCR failed: " + std::string(quillon::testing::kEngineFileName) +
                        " did not finish within 3000 ms and was stopped"), 1) << log.text();
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"scan.pdf"});

    // Everything the engine started was stopped with it.
    ASSERT_TRUE(fs::exists(engine.root() / "child.pid")) << "the engine was stopped before it started its child";
    const long child = std::stol(quillon::testing::read_file(engine.root() / "child.pid"));
    // A stopped process can take a moment to disappear, so its pid is polled up to 100 times, 50
    // ms apart, about 5 s in all, ending at the first success.
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = quillon::testing::process_gone(child);
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone) << "pid " << child;
}

}  // namespace

namespace {

TEST_F(PdfTest, EachPageThatGivesTextIsFoundWhereItStartsAndBlankPagesStillCount) {
    // With no engine the blank second page gives no text for certain, so it must be missing from
    // page_starts and still be counted.
    engine.set_mode("unavailable");
    write_pdf(dir / "four.pdf", {{PdfPage::Text, {"Alpha one"}},
                                 {PdfPage::Blank, {}},
                                 {PdfPage::Text, {"Gamma three", "more"}},
                                 {PdfPage::Text, {"Delta four"}}});
    const att::PdfText pdf = att::extract_pdf_pages(dir / "four.pdf");
    EXPECT_EQ(pdf.text, att::extract_pdf(dir / "four.pdf"));
    EXPECT_EQ(pdf.page_count, 4);
    ASSERT_EQ(pdf.page_starts.size(), 3u);
    // Page numbers start at 1 and follow the document, not the list: the blank page 2 is skipped,
    // so the second entry says 3.
    const std::pair<int, const char*> expected[] = {{1, "Alpha one"}, {3, "Gamma three"}, {4, "Delta four"}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(pdf.page_starts[i].page, expected[i].first);
        // Compares just as many characters as the expected words have, starting at the recorded
        // offset, so an offset wrong by one fails.
        EXPECT_EQ(pdf.text.compare(pdf.page_starts[i].offset, std::strlen(expected[i].second), expected[i].second), 0)
            << pdf.text.substr(pdf.page_starts[i].offset);
    }
    EXPECT_EQ(pdf.page_starts[0].offset, 0u);
    // The line feed that joins two pages belongs to the page before.
    EXPECT_EQ(pdf.text[pdf.page_starts[1].offset - 1], '\n');

    // extract_file must hand on the same page data that extract_pdf_pages gives.
    const att::ExtractionResult r = att::extract_file(dir / "four.pdf");
    EXPECT_EQ(r.page_count, 4);
    ASSERT_EQ(r.page_starts.size(), 3u);
    EXPECT_EQ(r.page_starts[2].offset, pdf.page_starts[2].offset);
    // Plain text has no pages.
    quillon::testing::write_file(dir / "a.txt", "words");
    // The count is absent rather than 0, which keeps a file without pages apart from a document
    // that has none.
    EXPECT_EQ(att::extract_file(dir / "a.txt").page_count, std::nullopt);
    EXPECT_TRUE(att::extract_file(dir / "a.txt").page_starts.empty());
}

}  // namespace
