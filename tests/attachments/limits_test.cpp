// What hostile or careless files cannot make an extraction do: HTML nested past the budget or of too
// many elements, images whose headers or pixels lie, PDFs of more pages without text than OCR may
// read, and work that goes on after it was told to stop; with the decode memory budget they share.
#include "brightwick/attachments/decode_budget.h"
#include "brightwick/attachments/extract.h"
#include "brightwick/attachments/html_scan.h"
#include "brightwick/core/text.h"

#include "attachments/fixtures.h"
#include "testing/testing.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace att = brightwick::attachments;
using quillon::testing::EngineScope;
using quillon::testing::FakeEngine;
using quillon::testing::PdfPage;
using quillon::testing::TempDir;
using quillon::testing::write_file;
using quillon::testing::write_pdf;

std::string repeated(const std::string& piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// The most memory this process has held so far, in MiB (0 where the platform does not say).
double peak_mib() {
#if defined(_WIN32)
    return 0;
#else
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // Linux counts kilobytes
#endif
}

std::string refusal(const fs::path& path, const att::ExtractOptions& options = {}) {
    try {
        att::extract_file(path, options);
    } catch (const att::DocumentError& e) {
        return e.what();
    }
    return "(read)";
}

const std::string kTooDeep =
    "The page nests its elements more than 256 deep (unclosed tags, say); Quillon reads pages nested at most that deep.";

TEST(HtmlBudget, DeepOrUnclosedPagesAreRefusedBeforeTheReaderRuns) {
    TempDir dir;
    // MuPDF's reader overflowed the stack on the first three and took gigabytes on the next two.
    const struct {
        const char* name;
        std::string page;
    } cases[] = {
        {"divs.html", repeated("<div>", 10000)},
        {"divs.xhtml", "<?xml version=\"1.0\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><body>" + repeated("<div>", 10000)},
        {"bold-italic.html", repeated("<b><i>", 5000)},
        {"bold-italic-30000.htm", repeated("<b><i>", 30000)},
        {"divs-with-text.html", repeated("<div>x", 100000)},
        {"million.html", repeated("<div>", 1000000)},
        // Formatting elements reopened in each new paragraph nest as deep as if never closed (all
        // of them when they differ; alike ones at most three).
        {"reopened.html", [] {
             std::string page;
             for (int i = 0; i < 300; ++i) page += "<p><b id=b" + std::to_string(i) + "><i>x";
             return page;
         }()},
    };
    const double before = peak_mib();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / c.name, c.page);
        EXPECT_EQ(refusal(dir / c.name), kTooDeep);
    }
    EXPECT_LT(peak_mib() - before, 100) << "MiB taken by refusing them";
}

TEST(HtmlBudget, PagesOfTooManyElementsAreRefused) {
    TempDir dir;
    write_file(dir / "many.html", repeated("<p>x</p>", att::kMaxHtmlElements + 1));
    EXPECT_EQ(refusal(dir / "many.html"),
              "The page has more than 500,000 elements; Quillon reads pages of at most that many.");
}

TEST(HtmlBudget, OrdinaryPagesStayWithinTheBudget) {
    TempDir dir;
    // Ways real pages leave tags open (or close them) that the parser does not nest: each stays far
    // below the limits and is read.
    const struct {
        const char* name;
        std::string page;
        int at_most;  // the depth the scanner may see
    } cases[] = {
        {"paragraphs.html", "<body>" + repeated("<p><font face=serif>para text ", 20000), 6},
        {"table.html", "<table>" + repeated("<tr>" + repeated("<td>cell text", 10), 5000) + "</table>", 5},
        {"list.html", "<ul>" + repeated("<li>item text", 10000) + "</ul>", 3},
        {"definitions.html", "<dl>" + repeated("<dt>term text<dd>meaning", 5000) + "</dl>", 3},
        {"links.html", repeated("<a href=x>link text", 2000), 2},
        {"alike.html", repeated("<p><b class=a><i>text", 3000), 9},
        {"headings.html", repeated("<h2>heading text<h3>sub heading", 2000), 2},
        {"closed.html", repeated(repeated("<div>", 250) + "deep text" + repeated("</div>", 250), 100), 250},
        {"void.xhtml", "<html><body>" + repeated("<p>text<br/><img src=\"a.png\"/><hr/></p>", 5000) + "</body></html>", 2},
        {"script.html", "<script>" + repeated("<div>", 5000) + "</script><p>text after the script</p>", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const att::HtmlShape shape = att::measure_html(c.page);
        EXPECT_TRUE(shape.within_budget);
        EXPECT_LE(shape.depth, c.at_most);
        write_file(dir / c.name, c.page);
        const att::ExtractionResult r = att::extract_file(dir / c.name);
        EXPECT_NE(r.text.find("text"), std::string::npos) << r.text.substr(0, 200);
    }
}

TEST(HtmlText, DoctypeSubsetAndEmptyEndTagsAreLeftOut) {
    TempDir dir;
    write_file(dir / "page.xhtml",
               "<?xml version=\"1.0\"?>\n<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.1//EN\" "
               "\"http://www.w3.org/TR/xhtml11/DTD/xhtml11.dtd\" [\n<!ENTITY publisher \"Brightwick > Co\">\n]>\n"
               "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body><p>Hello world</p></body></html>");
    const att::ExtractionResult r = att::extract_file(dir / "page.xhtml");
    EXPECT_EQ(brightwick::text::trim(r.text), "Hello world");
    EXPECT_EQ(att::without_internal_subset("<!DOCTYPE html [ <!ENTITY a \"]>\"> ]><p>x"), "<!DOCTYPE html ><p>x");
    // An empty end tag before an unknown element made MuPDF's reader read through a null pointer.
    write_file(dir / "empty-end-tag.html", "</><ps>Some words");
    EXPECT_EQ(brightwick::text::trim(att::extract_file(dir / "empty-end-tag.html").text), "Some words");
    EXPECT_EQ(att::without_internal_subset("<p>[x]</p><!DOCTYPE html [ ]>"), "<p>[x]</p><!DOCTYPE html [ ]>")
        << "only a doctype before the first element is one";
}

class ImageLimits : public ::testing::Test {
protected:
    TempDir dir;
    TempDir engine_root;
    FakeEngine engine{engine_root.path()};
    EngineScope scope{engine_root.path()};
    void SetUp() override { engine.set_mode("words"); }
};

TEST_F(ImageLimits, HeadersTellTheSizeAndPixelsThatCannotBeDecodedAreSaidToBeTheImages) {
    quillon::testing::write_png_header(dir / "huge.png", 100000, 100000);
    quillon::testing::write_tiff_header(dir / "huge.tiff", 40000, 30000);
    quillon::testing::write_tiff_header(dir / "grey-30000.tiff", 30000, 30000);
    quillon::testing::write_tiff_header(dir / "broken.tiff", 10000, 10000);
    quillon::testing::write_png_header(dir / "empty.png", 20000, 20000);
    // A BMP header of 50,000 x 30,000 pixels with no pixels behind it.
    std::string bmp = "BM" + std::string(12, '\0');
    auto le32 = [&bmp](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) bmp += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    le32(40);
    le32(50000);
    le32(30000);
    bmp += std::string("\x01\x00\x18\x00", 4) + std::string(24, '\0');
    write_file(dir / "huge.bmp", bmp);

    const std::string undecodable = "The image's pixels cannot be decoded; the file may be damaged.";
    const struct {
        const char* name;
        std::string says;
    } cases[] = {
        {"huge.png", "The image is 100,000 × 100,000 pixels (10,000 megapixels); Quillon reads images of at most 1,000 megapixels."},
        {"huge.tiff", "The image is 40,000 × 30,000 pixels (1,200 megapixels); Quillon reads images of at most 1,000 megapixels."},
        {"huge.bmp", "The image is 50,000 × 30,000 pixels (1,500 megapixels); Quillon reads images of at most 1,000 megapixels."},
        // Within the budget, so their pixels are read, and there are none.
        {"grey-30000.tiff", undecodable},
        {"broken.tiff", undecodable},
        {"empty.png", undecodable},
    };
    const double before = peak_mib();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusal(dir / c.name), c.says);
    }
    EXPECT_TRUE(engine.calls().empty()) << "the engine never saw an image without pixels";
    // Each was once drawn whole (757 MB for the empty PNG of 20,000 x 20,000 pixels).
    if (!quillon::testing::kAddressSanitizer) EXPECT_LT(peak_mib() - before, 200) << "MiB taken by refusing them";
}

TEST_F(ImageLimits, InterlacedPngIsScaledAsItIsRead) {
    // 400 megapixels: decoded whole it took 2.4 GB; read from its last pass it takes the scaled
    // copy's room.
    quillon::testing::write_interlaced_png(dir / "interlaced.png", 20000, 20000);
    const double before = peak_mib();
    const att::ExtractionResult r = att::extract_file(dir / "interlaced.png");
    EXPECT_LT(peak_mib() - before, 300) << "MiB taken by reading it";
    EXPECT_EQ(r.text, "recognised words");
    const std::vector<std::string> seen = quillon::testing::list_dir(engine.images_dir());
    ASSERT_EQ(seen.size(), 1u);
    const auto [width, height] = quillon::testing::png_size(engine.images_dir() / seen[0]);
    EXPECT_LE(static_cast<double>(width) * height, 40e6);
    EXPECT_GE(static_cast<double>(width) * height, 39.9e6);
    // The picture stands the right way up: the mark near the top and the bar across the middle are
    // dark, the rest white.
    const std::vector<int> column = quillon::testing::png_grey_column(engine.images_dir() / seen[0], width / 2);
    ASSERT_EQ(column.size(), static_cast<std::size_t>(height));
    for (const auto& [y, dark] : {std::pair{height / 40, false}, std::pair{3 * height / 40, true},
                                  std::pair{height / 4, false}, std::pair{height / 2, true}, std::pair{3 * height / 4, false}})
        EXPECT_EQ(column[static_cast<std::size_t>(y)] < 128, dark) << "row " << y << " is " << column[static_cast<std::size_t>(y)];
}

TEST(DecodeBudget, ConcurrentDecodingsWaitForOneAnother) {
    att::DecodeBudget budget(1000);
    std::optional<att::DecodeBudget::Reservation> first(budget.reserve(600));
    EXPECT_EQ(budget.in_use(), 600u);

    std::atomic<bool> second_has_it{false};
    std::thread second([&] {
        const att::DecodeBudget::Reservation held = budget.reserve(600);
        second_has_it = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(second_has_it) << "600 more bytes do not fit beside the first 600";
    first.reset();
    second.join();
    EXPECT_TRUE(second_has_it);
    EXPECT_EQ(budget.in_use(), 0u);

    // More than the whole budget takes all of it, and runs alone.
    {
        const att::DecodeBudget::Reservation all = budget.reserve(5000);
        EXPECT_EQ(all.bytes(), 1000u);
        // A wait that its stop check ends.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(budget.reserve(1, [&] { return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(100); }),
                     att::ExtractionStopped);
    }
    EXPECT_EQ(budget.in_use(), 0u);
}

class OcrLimits : public ::testing::Test {
protected:
    TempDir dir;
    TempDir engine_root;
    FakeEngine engine{engine_root.path()};
    EngineScope scope{engine_root.path()};
};

TEST_F(OcrLimits, PdfOcrStopsAtThePageBudgetAndSaysSo) {
    engine.set_mode("words");
    write_pdf(dir / "scan.pdf", {{PdfPage::Scanned, {"one"}}, {PdfPage::Text, {"Typed page"}}, {PdfPage::Scanned, {"two"}},
                                 {PdfPage::Scanned, {"three"}}, {PdfPage::Scanned, {"four"}}, {PdfPage::Scanned, {"five"}}});
    const struct {
        int budget;
        std::size_t engine_runs;
        std::string message;
    } cases[] = {
        {2, 2,
         "PDF extracted (with OCR fallback for scanned pages). OCR read the first 2 pages without text; the other 3 were "
         "left out (OCR_MAX_PAGES sets how many are read)"},
        {5, 5, "PDF extracted (with OCR fallback for scanned pages)"},
        {0, 0,
         "PDF extracted (with OCR fallback for scanned pages). OCR_MAX_PAGES allows no OCR, so the 5 pages without text were left "
         "out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.budget);
        const std::size_t calls = engine.calls().size();
        att::ExtractOptions options;
        options.ocr_max_pages = c.budget;
        const att::ExtractionResult r = att::extract_file(dir / "scan.pdf", options);
        EXPECT_EQ(engine.calls().size() - calls, c.engine_runs);
        EXPECT_EQ(r.message, c.message);
        EXPECT_NE(r.text.find("Typed page"), std::string::npos) << "pages with text are always read";
        EXPECT_EQ(r.page_count, 6);
    }
    EXPECT_EQ(att::ExtractOptions().ocr_max_pages, 100);
}

TEST_F(OcrLimits, ExtractionEndsWhenItsStopCheckSaysSo) {
    // An engine that would run for 30 s on every page, and a caller that leaves after 300 ms.
    engine.set_mode("hang");
    att::_set_ocr_time_limit(std::chrono::milliseconds(60000));
    ASSERT_TRUE(att::_configure_tesseract());
    write_pdf(dir / "scan.pdf", {{PdfPage::Scanned, {"one"}}, {PdfPage::Scanned, {"two"}}, {PdfPage::Scanned, {"three"}}});
    const auto start = std::chrono::steady_clock::now();
    att::ExtractOptions options;
    options.stop = [&] { return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(300); };
    EXPECT_THROW(att::extract_file(dir / "scan.pdf", options), att::ExtractionStopped);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(engine.calls().size(), 1u) << "no page after the stop";

    // Everything the engine started went with it.
    if (fs::exists(engine.root() / "child.pid")) {
        const long child = std::stol(quillon::testing::read_file(engine.root() / "child.pid"));
        bool gone = false;
        for (int i = 0; i < 100 && !gone; ++i) {
            gone = quillon::testing::process_gone(child);
            if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(gone) << "pid " << child;
    }

    // Every other kind of file is given up before it is read.
    write_file(dir / "page.html", "<p>text</p>");
    att::ExtractOptions stopped;
    stopped.stop = [] { return true; };
    for (const char* name : {"page.html", "scan.pdf"}) EXPECT_THROW(att::extract_file(dir / name, stopped), att::ExtractionStopped) << name;
}

}  // namespace
