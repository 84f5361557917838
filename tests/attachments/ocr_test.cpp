// Recognition with the real Tesseract executable: the engine found by normal discovery (the
// system's, in a development run), images of printed text, scanned and mixed PDFs. The words are
// checked, not the engine's exact layout. Few engine runs, each on a small page.
#include "brightwick/attachments/extract.h"

#include "attachments/fixtures.h"
#include "brightwick/core/text.h"
#include "testing/testing.h"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
namespace att = brightwick::attachments;
using quillon::testing::EngineScope;
using quillon::testing::list_dir;
using quillon::testing::LogCapture;
using quillon::testing::PdfPage;
using quillon::testing::TempDir;

class RealEngine : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(att::_configure_tesseract()) << "Tesseract must be installed (scripts/setup.sh)"; }
    EngineScope scope{std::nullopt};
    TempDir dir;
};

TEST_F(RealEngine, ImageOfPrintedTextIsRecognisedAndTrimmed) {
    quillon::testing::write_text_png(dir / "scan.Png", {"Quillon reads", "knowledge files"});
    const att::ExtractionResult r = att::extract_file(dir / "scan.Png");
    EXPECT_EQ(r.message, "Image OCR complete");
    EXPECT_EQ(r.ocr_available, true);
    EXPECT_NE(r.text.find("Quillon"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("knowledge"), std::string::npos) << r.text;
    EXPECT_EQ(r.text, brightwick::text::trim(r.text));
}

TEST_F(RealEngine, UndecodableImageGivesNoTextAndLogsTheFailure) {
    // The header is whole, the pixels behind it are not: the engine fails on them.
    quillon::testing::write_png_header(dir / "broken.png", 300, 200);
    LogCapture log;
    const att::ExtractionResult r = att::extract_file(dir / "broken.png");
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(r.ocr_available, true);
    EXPECT_EQ(r.message, "OCR ran but extracted no text");
    EXPECT_EQ(log.count("[ERROR] brightwick.attachments.extract: OCR failed: "), 1) << log.text();
}

TEST_F(RealEngine, MixedPdfKeepsPageOrderAndBlankScansAddNothing) {
    quillon::testing::write_pdf(dir / "mixed.pdf", {{PdfPage::Text, {"Alpha opening page"}},
                                                    {PdfPage::Scanned, {"Quillon scanned", "knowledge"}},
                                                    {PdfPage::BlankScan, {}},
                                                    {PdfPage::Text, {"Omega closing page"}}});
    quillon::testing::write_pdf(dir / "first.pdf", {{PdfPage::Text, {"Alpha opening page"}}});
    quillon::testing::write_pdf(dir / "last.pdf", {{PdfPage::Text, {"Omega closing page"}}});
    const std::string first = att::extract_pdf(dir / "first.pdf");
    const std::string last = att::extract_pdf(dir / "last.pdf");

    const att::ExtractionResult r = att::extract_file(dir / "mixed.pdf");
    EXPECT_EQ(r.message, "PDF extracted (with OCR fallback for scanned pages)");
    EXPECT_EQ(r.ocr_available, true);
    const std::string& t = r.text;
    ASSERT_EQ(t.rfind(first + "\n", 0), 0u) << t;
    ASSERT_GE(t.size(), first.size() + 1 + last.size() + 1);
    ASSERT_EQ(t.substr(t.size() - last.size() - 1), "\n" + last) << t;
    // Between them only the recognised (trimmed) text of the scanned page: the blank scan added no
    // line of its own.
    const std::string recognised = t.substr(first.size() + 1, t.size() - first.size() - last.size() - 2);
    EXPECT_NE(recognised.find("Quillon"), std::string::npos) << recognised;
    EXPECT_NE(recognised.find("knowledge"), std::string::npos) << recognised;
    EXPECT_EQ(recognised, brightwick::text::trim(recognised));
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"first.pdf", "last.pdf", "mixed.pdf"}));
}

}  // namespace
