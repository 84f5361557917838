// Books and office documents: the text of each format as a reader sees it, the numbered parts
// (chapters, slides) as pages, and the refusal of damaged, encrypted and oversized containers.
#include "brightwick/attachments/books.h"
#include "brightwick/attachments/extract.h"

#include "attachments/fixtures.h"
#include "testing/testing.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

namespace att = brightwick::attachments;
namespace fs = std::filesystem;
using quillon::testing::write_zip;
using quillon::testing::ZipEntry;
using namespace quillon::testing::documents;

// Feeds books and office documents to the extractor and compares the text, the page starts and the
// refusals with what a reader would expect. The fixture writes a list of ZIP parts or raw bytes
// into a temporary directory made anew for each test, and the tests hand the resulting paths to
// extract_file. The two page helpers below work on the returned result: one lists the page
// numbers, the other cuts out one page by its recorded offset. A refusal has to arrive as a
// DocumentError, and the last test passes bytes straight to extract_office_bytes without a file.
class Books : public ::testing::Test {
protected:
    quillon::testing::TempDir dir;
    fs::path zip(const std::string& name, const std::vector<ZipEntry>& entries) {
        const fs::path path = dir.path() / name;
        write_zip(path, entries);
        return path;
    }
    fs::path file(const std::string& name, const std::string& content) {
        const fs::path path = dir.path() / name;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is returned. Binary mode keeps line ends and signature bytes as
        // given.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
};

std::vector<int> pages_of(const att::ExtractionResult& r) {
    std::vector<int> pages;
    for (const auto& start : r.page_starts) pages.push_back(start.page);
    return pages;
}

// The text of `r` from page start `i` to the next.
std::string page_text(const att::ExtractionResult& r, std::size_t i) {
    // The last page has no next start, so it runs to the end of the text: with starts at 0 and 30
    // in 50 bytes, page 0 is bytes 0 to 29 and page 1 is 30 to 49. `i` must be below
    // page_starts.size().
    const std::size_t end = i + 1 < r.page_starts.size() ? r.page_starts[i + 1].offset : r.text.size();
    return r.text.substr(r.page_starts[i].offset, end - r.page_starts[i].offset);
}

TEST_F(Books, OfficeDocumentsGiveTheirTextInDocumentOrder) {
    const std::string expected =
        "Field Guide\nThe heron waits by the reeds.\n%\nA list item";  // % stands for the format's own lines
    struct Case {
        const char* name;
        std::vector<ZipEntry> entries;
        std::string middle;
    };
    const std::vector<Case> cases = {
        {"guide.docx", docx(), "Kept\tafter a tab\nand a break\nBird\tCount\nSwift\t12"},
        {"guide.odt", odt(), "Three   spaces\ta tab\na break\nA list item\nBird\tCount\nSwift\t12"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const att::ExtractionResult r = att::extract_file(zip(c.name, c.entries));
        std::string want = expected;
        want.replace(want.find('%'), 1, c.middle);
        // The odt fixture has its list before the table, so the template, which ends with the list
        // item, does not fit it. The whole text is rebuilt, with the list item inside `middle`.
        if (std::string(c.name).ends_with(".odt")) want = "Field Guide\nThe heron waits by the reeds.\n" + c.middle;
        EXPECT_EQ(r.text, want);
        EXPECT_EQ(r.text.find("HEADER"), std::string::npos) << "headers are left out";
        EXPECT_EQ(r.text.find("DELETED"), std::string::npos) << "deleted text is left out";
        EXPECT_TRUE(r.page_starts.empty());
        EXPECT_FALSE(r.page_count.has_value());
        EXPECT_FALSE(r.ocr_available.has_value());
    }
}

TEST_F(Books, SlidesAndChaptersAreThePages) {
    struct Case {
        const char* name;
        fs::path path;
        std::vector<std::string> parts;  // a word of each numbered part, in order
    };
    const std::vector<Case> cases = {
        {"pptx in the presentation's order", zip("talk.pptx", pptx()), {"First slide", "Second slide"}},
        {"odp, speaker notes left out", zip("talk.odp", odp()), {"First slide", "Second slide"}},
        {"epub chapters in spine order", zip("birds.epub", epub()), {"heron", "swift", "owl"}},
        {"fb2 sections", file("birds.fb2", fb2()), {"The heron waits by the reeds.", "The swift sleeps on the wing."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const att::ExtractionResult r = att::extract_file(c.path);
        std::vector<int> numbers;
        for (std::size_t i = 0; i < c.parts.size(); ++i) numbers.push_back(static_cast<int>(i + 1));
        EXPECT_EQ(pages_of(r), numbers) << r.text;
        EXPECT_EQ(r.page_count, static_cast<int>(c.parts.size()));
        // A wrong page count above is recorded without ending the test, so the second bound keeps
        // page_text from indexing past the starts that were found.
        for (std::size_t i = 0; i < c.parts.size() && i < r.page_starts.size(); ++i)
            EXPECT_NE(page_text(r, i).find(c.parts[i]), std::string::npos) << page_text(r, i);
        // This one word catches both notes of the odp fixture, "SPEAKER NOTES" and "MORE NOTES".
        EXPECT_EQ(r.text.find("NOTES"), std::string::npos);
    }
}

TEST_F(Books, DamagedEncryptedAndOversizedContainersAreRefusedWithASentence) {
    // The third member is a repeat count, so with the document part the archive holds kMaxEntries
    // + 1 entries. One byte of content apiece keeps it far from the size limit.
    std::vector<ZipEntry> too_many = {{"word/document.xml", "<w:document/>"}, {"part", "x", att::kMaxEntries}};
    // 257 entries of 1 MiB of zeros: a file of a few hundred kilobytes past the unpacked limit.
    std::vector<ZipEntry> bomb = {{"word/document.xml", "<w:document/>"}, {"zeros", std::string(1 << 20, '\0'), 257}};
    struct Case {
        const char* name;
        fs::path path;
        std::string says;
    };
    // An encrypted Office Open XML file is wrapped in a container that is not a ZIP, so a .docx
    // without ZIP structure is expected to get the password sentence, while an .odt that begins
    // like a ZIP and then breaks off counts as damaged.
    const std::vector<Case> cases = {
        {"not a ZIP", file("noise.docx", "this is not a zip file at all"), "protected by a password"},
        {"a truncated ZIP", file("cut.odt", std::string("PK\x03\x04", 4) + std::string(40, 'x')), "damaged"},
        {"no document part", zip("empty.docx", {{"other.xml", "<x/>"}}), "no document part"},
        {"encrypted OpenDocument", zip("secret.odt", odt("<manifest:encryption-data/>")), "protected by a password"},
        {"too many entries", zip("many.docx", too_many), "10,000"},
        {"unpacks too far", zip("bomb.docx", bomb), "256 MiB"},
        {"an EPUB that unpacks too far", zip("bomb.epub", bomb), "256 MiB"},
        {"a book that is not one", file("noise.epub", "no book here"), "damaged"},
        {"an FB2 book that is not XML", file("noise.fb2", "no book here"), "damaged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            const att::ExtractionResult r = att::extract_file(c.path);
            ADD_FAILURE() << "read as: " << r.text.substr(0, 80);
        } catch (const att::DocumentError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find(c.path.string()), std::string::npos) << "names no path: " << e.what();
        }
    }
}

TEST_F(Books, AnyBytesAsAnOfficeDocumentGiveTextOrASentence) {
    // The third input is a complete but empty archive: 4 signature bytes and 18 zeros make up the
    // 22-byte end record of a ZIP. It opens as a container and still has no document to read.
    const std::vector<std::string> inputs = {"", "PK", std::string("PK\x05\x06", 4) + std::string(18, '\0'),
                                             std::string(1000, '\xff')};
    for (const std::string& bytes : inputs) {
        for (auto format : {att::OfficeFormat::docx, att::OfficeFormat::odt, att::OfficeFormat::pptx, att::OfficeFormat::odp}) {
            EXPECT_THROW(att::extract_office_bytes(bytes, format), att::DocumentError);
        }
    }
}

}  // namespace
