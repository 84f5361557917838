// Extension rules, plain-text decoding and the dispatch table of extract_file.
#include "brightwick/attachments/extract.h"
#include "brightwick/core/text.h"
#include "brightwick/utils/paths.h"

#include "attachments/fixtures.h"
#include "testing/testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string_view>

namespace {

namespace fs = std::filesystem;
namespace att = brightwick::attachments;
using quillon::testing::EngineScope;
using quillon::testing::FakeEngine;
using quillon::testing::LogCapture;
using quillon::testing::PdfPage;
using quillon::testing::TempDir;
using quillon::testing::write_file;

// Runs files of many kinds through extract_file and compares the text, the OCR flag and the
// message of the result. Most tests are tables: a row names a file and its content, the loop
// writes it into a temporary directory and checks the outcome. Recognition goes to a FakeEngine
// found through an EngineScope, whose mode sets what it answers; as the probe's outcome is
// remembered, a mode change that affects availability needs a reset of the probe. A failed read
// comes back as an ordinary result with a message, while an image refused for its size throws
// DocumentError.
TEST(FileExtension, LastDotOfTheLastNameComponent) {
    // Dots that open a name do not start an extension: ".hidden" and "..hidden" have none, but
    // ".hidden.txt" has ".txt". A trailing dot gives none either, and dots in directory names are
    // ignored. The case is kept as written here, also outside ASCII.
    const struct {
        const char* path;
        const char* ext;
    } cases[] = {
        {"report.pdf", ".pdf"},
        {"scan.Png", ".Png"},
        {"archive.tar.GZ", ".GZ"},
        {"/some/dir.d/notes.txt", ".txt"},
        {"/some/dir.d/README", ""},
        {"README", ""},
        {"name.", ""},
        {".hidden", ""},
        {"..hidden", ""},
        {".hidden.txt", ".txt"},
        {".txt", ""},
        {"dir/", ""},
        {"caf\xc3\xa9.M\xc3\x84", ".M\xc3\x84"},
    };
    for (const auto& c : cases) EXPECT_EQ(att::file_extension(brightwick::paths::path_from_utf8(c.path)), c.ext) << c.path;
}

TEST(PlainText, DecodesUtf8WithReplacementAndNormalisesLineEnds) {
    TempDir dir;
    // In truncated.log the two bytes E2 82 begin a three-byte character that never ends; together
    // they become one U+FFFD, not two. CR CR LF counts as a lone CR and a CRLF, hence two line
    // ends. The byte order mark is kept. Its literal is split before "a,b" because the hex escape
    // would otherwise take in the letter a as another digit.
    const struct {
        const char* name;
        std::string bytes;
        std::string text;
    } cases[] = {
        // Latin-1 accents are not UTF-8: each becomes U+FFFD; CRLF, lone CR and CR CR LF become LF.
        {"latin1.txt", "Caf\xe9 cr\xe8me\r\nna\xefve\rend\r\r\n", "Caf\xef\xbf\xbd cr\xef\xbf\xbdme\nna\xef\xbf\xbdve\nend\n\n"},
        {"utf8.md", "caf\xc3\xa9 \xe2\x82\xac\n", "caf\xc3\xa9 \xe2\x82\xac\n"},
        {"bom.csv", "\xef\xbb\xbf" "a,b\r\n", "\xef\xbb\xbf" "a,b\n"},
        {"truncated.log", "ok \xe2\x82", "ok \xef\xbf\xbd"},
        {"empty.txt", "", ""},
    };
    for (const auto& c : cases) {
        write_file(dir / c.name, c.bytes);
        const att::ExtractionResult r = att::extract_file(dir / c.name);
        EXPECT_EQ(r.text, c.text) << c.name;
        EXPECT_EQ(r.ocr_available, std::nullopt) << c.name;
        EXPECT_EQ(r.message, "Plain text read") << c.name;
    }
}

TEST(PlainText, UnreadableFileGivesReadErrorResult) {
    TempDir dir;
    fs::create_directory(dir / "folder.txt");  // a directory cannot be read as a file
    // The upper-case .TXT goes down the plain-text route too, so the second file fails on opening
    // and not as an unsupported type.
    for (const fs::path& p : {dir / "folder.txt", dir / "missing.TXT"}) {
        const att::ExtractionResult r = att::extract_file(p);
        EXPECT_EQ(r.text, "");
        EXPECT_EQ(r.ocr_available, std::nullopt);
        // Searching backwards from position 0 can match only at the very start, so a result of 0
        // means that the message begins with this prefix.
        EXPECT_EQ(r.message.rfind("Read error: ", 0), 0u) << r.message;
        EXPECT_GT(r.message.size(), std::string("Read error: ").size()) << "the failure's description follows";
    }
}

// Each row of the dispatch table, with the engine replaced by a stand-in whose behaviour the row
// chooses; the real engine's recognition is covered by the "ocr" tests.
TEST(Dispatch, EveryRowOfTheTable) {
    TempDir dir;
    TempDir engine_root;
    const FakeEngine engine(engine_root.path());
    const EngineScope scope(engine_root.path());

    quillon::testing::write_pdf(dir / "text.pdf", {{PdfPage::Text, {"Alpha layer"}}});
    quillon::testing::write_pdf(dir / "scan.pdf", {{PdfPage::Scanned, {"Quillon"}}});
    write_file(dir / "junk", "x");
    // Images are told apart by their content: a PNG stands for every image type here.
    quillon::testing::write_text_png(dir / "image", {"Quillon"});

    const std::string with_ocr = "PDF extracted (with OCR fallback for scanned pages)";
    const std::string text_only = "PDF extracted (text-only; install Tesseract for scanned pages)";
    const std::string no_ocr =
        "OCR unavailable. Tesseract binaries not found.\n"
        "Either place Tesseract in vendor/tesseract/ folder or install Tesseract-OCR system-wide.";
    // The two PDF messages differ by whether an engine is available, not by whether a page needed
    // it: report.PDF has a text layer and still gets the text-only message when the engine is
    // unavailable. The "blank" and "fail" modes give equal results for an image; a failure shows
    // in the log alone. Note that .tiff is supported and .tif is not.
    const struct {
        const char* copy_from;  // file in `dir` whose content the case's file gets
        const char* name;
        const char* engine_mode;
        const char* text;  // expected text; "*" for the text of text.pdf's page
        // Three states: empty where OCR plays no part, as for plain text or an unsupported type;
        // false where no working engine was found; true where one was, even if it recognised
        // nothing.
        std::optional<bool> ocr;
        std::string message;
    } cases[] = {
        {"text.pdf", "report.pdf", "words", "*", true, with_ocr},
        {"text.pdf", "report.PDF", "unavailable", "*", false, text_only},
        {"scan.pdf", "scan.Pdf", "unavailable", "", false, text_only},
        {"scan.pdf", "scan.pdf", "words", "recognised words", true, with_ocr},
        {"scan.pdf", "scan-blank.pdf", "blank", "", true, with_ocr},
        {"image", "photo.png", "unavailable", "", false, no_ocr},
        {"image", "photo.Png", "words", "recognised words", true, "Image OCR complete"},
        {"image", "photo.JPEG", "blank", "", true, "OCR ran but extracted no text"},
        {"image", "photo.webp", "fail", "", true, "OCR ran but extracted no text"},
        {"image", "a.bmp", "words", "recognised words", true, "Image OCR complete"},
        {"image", "a.jpg", "words", "recognised words", true, "Image OCR complete"},
        {"image", "a.tiff", "words", "recognised words", true, "Image OCR complete"},
        {"junk", "photo.tif", "words", "", std::nullopt, "Unsupported file type: .tif"},
        {"junk", "README", "words", "", std::nullopt, "Unsupported file type: "},
        {"junk", "notes.", "words", "", std::nullopt, "Unsupported file type: "},
        {"junk", ".txt", "words", "", std::nullopt, "Unsupported file type: "},
        {"junk", "archive.TAR.GZ", "words", "", std::nullopt, "Unsupported file type: .gz"},
        {"junk", "data.\xc3\x84\x42", "words", "", std::nullopt, "Unsupported file type: .\xc3\xa4\x62"},
        {"junk", "notes.TXT", "unavailable", "x", std::nullopt, "Plain text read"},
    };
    // The expected page text is taken from extract_pdf, so the table need not spell out the exact
    // spacing and line ends. The assertion after it makes sure that the "*" rows do not merely
    // compare one empty text with another.
    const std::string page_text = att::extract_pdf(dir / "text.pdf");
    ASSERT_NE(page_text.find("Alpha layer"), std::string::npos);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir work;
        fs::copy_file(dir / c.copy_from, work / c.name);
        engine.set_mode(c.engine_mode);
        // The probe's outcome outlives a change of mode. Without this reset the "words" answer of
        // the first row would still hold in the second, which expects the engine to be
        // unavailable.
        att::_reset_tesseract_probe();
        const att::ExtractionResult r = att::extract_file(work / c.name);
        EXPECT_EQ(r.text, std::string(c.text) == "*" ? page_text : std::string(c.text));
        EXPECT_EQ(r.ocr_available, c.ocr);
        EXPECT_EQ(r.message, c.message);
        std::string created = c.name;
#if defined(_WIN32)
        while (created.back() == '.') created.pop_back();  // Windows drops trailing dots from the names it creates
#endif
        // The work directory was new and got one file, so any other name listed here would be
        // something the extraction left behind.
        EXPECT_EQ(quillon::testing::list_dir(work.path()), std::vector<std::string>{created});
    }
}

// Text of every kind is read as .txt is; a file with a NUL byte in its first 8 KiB is binary and
// refused as unsupported, one with its first NUL later is text.
TEST(Dispatch, TextOfEveryKindAndBinaryFiles) {
    // The first 8 KiB are the bytes 0 to 8191, and 8192 letters put the NUL at index 8192, the
    // first position outside that window. The text must come back whole, with the NUL in it.
    const std::string late_nul = std::string(8192, 'a') + std::string(1, '\0') + "b";
    // The explicit length of 4 keeps the NULs of utf16.txt, which would otherwise end the string
    // after "h". "\x7f" stands apart from "ELF" because E is a hex digit and would be read as part
    // of the escape.
    const struct {
        const char* name;
        std::string content;
        std::string text;
        std::string message;
    } cases[] = {
        {"guide.rst", "Title\r\n=====\r\n", "Title\n=====\n", "Plain text read"},
        {"config.YAML", "a: 1\n", "a: 1\n", "Plain text read"},
        {"data.json", "{\"k\": \"caf\xe9\"}", "{\"k\": \"caf\xef\xbf\xbd\"}", "Plain text read"},
        {"main.cpp", "int main() {}\n", "int main() {}\n", "Plain text read"},
        {"tool.py", "print('hi')", "print('hi')", "Plain text read"},
        {"table.tsv", "a\tb\n", "a\tb\n", "Plain text read"},
        {"utf16.txt", std::string("h\0i\0", 4), "", "Unsupported file type: .txt"},
        {"program.json", "\x7f" "ELF" + std::string(1, '\0'), "", "Unsupported file type: .json"},
        {"late.log", late_nul, late_nul, "Plain text read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir work;
        write_file(work / c.name, c.content);
        // True for the binary rows as well: this check does not reject them for their content,
        // which extract_file does when it reads the file.
        EXPECT_TRUE(att::is_supported_file(work / c.name));
        const att::ExtractionResult r = att::extract_file(work / c.name);
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(r.ocr_available, std::nullopt);
        EXPECT_EQ(r.message, c.message);
    }
}

// An HTML page gives the text a reader sees: no markup, script or style, entities decoded, and each
// paragraph, heading and list item on a line of its own however long it is. XHTML reads the same.
TEST(Dispatch, HtmlPagesGiveTheTextAReaderSees) {
    const std::string long_paragraph =
        "Owls hunt at night and see well in the dark, and this sentence goes on long enough that a page of "
        "ordinary width would have wrapped it onto a second line somewhere along the way.";
    const std::string body = "<h1>Owls &amp; Larks</h1><p>" + long_paragraph +
                             "</p><ul><li>First item</li><li>Second item</li></ul><p>Caf&eacute; &#8212; done.</p>"
                             "<H2 class=\"t\">Feathers</H2><hr/><header>Masthead</header><h6>Nests</h6>After nests";
    const std::string html = "<!DOCTYPE html><html><head><title>Birds</title><style>p { color: red }</style>"
                             "<script>var hidden = 'do not show';</script></head><body>" + body + "</body></html>";
    const std::string xhtml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><html xmlns=\"http://www.w3.org/1999/xhtml\">"
                              "<head><title>Birds</title></head><body>" + body + "</body></html>";
    for (const auto& [name, content] : {std::pair{"page.html", html}, std::pair{"PAGE.HTM", html}, std::pair{"page.xhtml", xhtml}}) {
        SCOPED_TRACE(name);
        TempDir work;
        write_file(work / name, content);
        const att::ExtractionResult r = att::extract_file(work / name);
        EXPECT_EQ(r.message, "HTML text extracted");
        EXPECT_EQ(r.ocr_available, std::nullopt);
        EXPECT_TRUE(r.page_starts.empty());
        std::vector<std::string> lines;
        for (std::size_t start = 0; start <= r.text.size();) {
            const std::size_t end = std::min(r.text.find('\n', start), r.text.size());
            const std::string line = brightwick::text::trim(r.text.substr(start, end - start));
            if (!line.empty()) lines.push_back(line);
            start = end + 1;
        }
        auto has_line = [&](const std::string& wanted) {
            return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(wanted); });
        };
        EXPECT_TRUE(has_line("Owls & Larks")) << r.text;
        EXPECT_TRUE(has_line(long_paragraph)) << r.text;
        EXPECT_TRUE(has_line("First item")) << r.text;
        for (const char* line : {"Feathers", "Masthead", "Nests", "After nests"}) EXPECT_TRUE(has_line(line)) << r.text;
        EXPECT_TRUE(has_line("Second item")) << r.text;
        EXPECT_TRUE(has_line("Caf\u00e9 \u2014 done.")) << r.text;
        for (const char* hidden : {"<", "do not show", "color", "Birds"}) EXPECT_EQ(r.text.find(hidden), std::string::npos) << hidden << " in " << r.text;
    }
    // What MuPDF cannot open is no text, with the reason in the message.
    TempDir work;
    const att::ExtractionResult r = att::extract_file(work / "gone.html");
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(r.message.rfind("HTML could not be read: cannot open ", 0), 0u) << r.message;
}

// The one list of supported types is the one the README gives.
TEST(SupportedTypes, OneListEverywhere) {
    std::set<std::string_view> seen;
    for (const att::SupportedType& type : att::supported_types()) {
        EXPECT_TRUE(seen.insert(type.extension).second) << type.extension << " is listed twice";
        EXPECT_EQ(type.extension.front(), '.');
        // File names match whatever their case, and the list itself holds the lower-case form; an
        // entry with a capital letter fails here.
        EXPECT_EQ(brightwick::text::ascii_lower(std::string(type.extension)), type.extension);
    }
    EXPECT_EQ(att::supported_extensions(att::FileKind::image, " ", "*"), "*.png *.jpg *.jpeg *.bmp *.tiff *.webp");
    EXPECT_EQ(att::supported_extensions(att::FileKind::pdf, ", "), ".pdf");
    // The README line is compared in full, including the order, the separators and the closing
    // full stop, so a type added to the list in the code needs the same change in the README.
    const std::string readme = quillon::testing::read_file(fs::path(QUILLON_SOURCE_ROOT) / "README.md");
    EXPECT_NE(readme.find("\nSupported file types: " + att::supported_extensions(std::nullopt, ", ") + ".\n"),
              std::string::npos)
        << "the README's line of supported file types differs from the list in the code";
    // Neither file exists; the answer follows from the name.
    EXPECT_FALSE(att::is_supported_file("secrets.env"));
    EXPECT_FALSE(att::is_supported_file("archive.zip"));
}

TEST(Dispatch, RecognitionFailureShowsOnlyInTheLog) {
    TempDir dir;
    TempDir engine_root;
    const FakeEngine engine(engine_root.path());
    const EngineScope scope(engine_root.path());
    // In this mode the engine still passes the availability probe and breaks down only when asked
    // to recognise, which is why the flag below is expected to be true although the text is empty.
    engine.set_mode("fail");
    write_file(dir / "broken.png", "not an image");

    LogCapture log;
    const auto [text, available] = att::extract_image_ocr(dir / "broken.png");
    EXPECT_EQ(text, "");
    EXPECT_TRUE(available);
    EXPECT_EQ(log.count("[ERROR] brightwick.attachments.extract: OCR failed: " + std::string(quillon::testing::kEngineFileName) +
                        " exited with status 1: cannot decode"), 1)
        << log.text();
}

TEST(Dispatch, RecognisedTextIsTrimmedAndTheEngineGetsTheImageOnStandardInput) {
    TempDir dir;
    TempDir engine_root;
    const FakeEngine engine(engine_root.path());
    const EngineScope scope(engine_root.path());
    // A name that would read as an option, in a folder named in three scripts: no name reaches the
    // engine's command line at all.
    const fs::path folder = dir / std::string("\xe6\x95\xb0\xe6\x8d\xae \xce\x96\xcf\x89\xce\xae \xd0\x94\xd0\xbe\xd0\xbc");
    fs::create_directory(folder);
    write_file(folder / "-scan.png", std::string("image bytes\r\n\x00\xff", 15));

    const auto [text, available] = att::extract_image_ocr(folder / "-scan.png");
    EXPECT_EQ(text, "recognised words");
    EXPECT_TRUE(available);
    // The engine's defaults: the image from standard input, the text to standard output, no
    // language or layout options.
    EXPECT_EQ(engine.calls(), std::vector<std::string>{"2 stdin stdout"});
    const std::vector<std::string> seen = quillon::testing::list_dir(engine.images_dir());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(quillon::testing::read_file(engine.images_dir() / seen[0]), std::string("image bytes\r\n\x00\xff", 15));

    // A bundled engine with its language data beside it (seen when the engine is found) runs in its
    // own folder and is pointed at the data by a relative name.
    fs::create_directory(engine_root / "vendor" / "tesseract" / "tessdata");
    att::_reset_tesseract_probe();
    fs::remove(engine_root / "calls");
    EXPECT_EQ(att::extract_image_ocr(folder / "-scan.png").first, "recognised words");
    EXPECT_EQ(engine.calls(), std::vector<std::string>{"4 --tessdata-dir tessdata stdin stdout"});
    EXPECT_TRUE(fs::equivalent(brightwick::paths::path_from_utf8(quillon::testing::read_file(engine_root / "cwd")),
                               engine_root / "vendor" / "tesseract"));

    // An image that cannot be read is an OCR failure in the log, not an exception.
    LogCapture log;
    EXPECT_EQ(att::extract_image_ocr(folder / "missing.png"), std::make_pair(std::string(), true));
    EXPECT_EQ(log.count("OCR failed: cannot open "), 1) << log.text();
}

TEST(ExtractionResult, JsonKeepsMemberOrderAndNull) {
    // Sorting the keys by name would put "message" first, so this also pins the order. An unset
    // flag is written as null and not left out, and the accented letter stays as UTF-8 instead of
    // becoming an escape.
    EXPECT_EQ(att::to_json({"caf\xc3\xa9", std::nullopt, "Plain text read"}).dump(),
              "{\"text\":\"caf\xc3\xa9\",\"ocr_available\":null,\"message\":\"Plain text read\"}");
    EXPECT_EQ(att::to_json({"", false, "m"}).dump(), R"({"text":"","ocr_available":false,"message":"m"})");
}

}  // namespace

// The pixel budget: an image's size comes from its header before anything is decoded; one above 40
// megapixels reaches the engine scaled down to 40, one above 1,000 (or without a readable header)
// is refused with a sentence naming its size.
TEST(PixelBudget, LargeImagesAreScaledAndHugeOrHeaderlessOnesRefused) {
    TempDir dir;
    TempDir engine_root;
    const FakeEngine engine(engine_root.path());
    const EngineScope scope(engine_root.path());
    engine.set_mode("words");

    // Above 40 megapixels: each type read in pieces and scaled as it is read (PNG by Quillon's own
    // reader, with all five row filters; TIFF in strips, as 1-bit black on white, in tiles; WebP;
    // BMP run-length encoded bottom row first, and uncompressed top row first).
    using quillon::testing::TiffLayout;
    quillon::testing::write_text_png(dir / "small.png", {"Quillon"});
    quillon::testing::write_filtered_png(dir / "large.png", 8000, 6000);  // 48 megapixels
    quillon::testing::write_blank_png(dir / "colour.png", 8000, 6000, true);
    quillon::testing::write_tiff(dir / "strips.tiff", 8000, 6000, TiffLayout::Strips);
    quillon::testing::write_tiff(dir / "fax.tiff", 8000, 6000, TiffLayout::Bilevel);
    quillon::testing::write_tiff(dir / "tiles.tiff", 8000, 6000, TiffLayout::Tiles);
    quillon::testing::write_webp(dir / "large.webp", 8000, 6000);
    quillon::testing::write_bmp(dir / "runs.bmp", 8000, 6000, quillon::testing::BmpLayout::RunLength);
    quillon::testing::write_bmp(dir / "top-down.bmp", 8000, 6000, quillon::testing::BmpLayout::TopDownBilevel);
    const std::vector<std::string> large = {"large.png",  "colour.png", "strips.tiff", "fax.tiff",
                                            "tiles.tiff", "large.webp", "runs.bmp",    "top-down.bmp"};
    std::vector<std::string> names = {"small.png"};
    names.insert(names.end(), large.begin(), large.end());
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        for (const auto& f : fs::directory_iterator(engine.images_dir())) fs::remove(f.path());
        LogCapture log;
        const att::ExtractionResult r = att::extract_file(dir / name);
        EXPECT_EQ(r.text, "recognised words");
        const std::vector<std::string> seen = quillon::testing::list_dir(engine.images_dir());
        ASSERT_EQ(seen.size(), 1u);
        const auto [width, height] = quillon::testing::png_size(engine.images_dir() / seen[0]);
        if (name == "small.png") {
            EXPECT_EQ(std::pair(width, height), quillon::testing::png_size(dir / name));
        } else {
            EXPECT_LE(static_cast<double>(width) * height, 40e6);
            EXPECT_GE(static_cast<double>(width) * height, 39.9e6);
            EXPECT_NEAR(static_cast<double>(width) / height, 4.0 / 3.0, 1e-3) << width << " x " << height;
            EXPECT_EQ(log.count("The image of 8000 × 6000 pixels is read at " + std::to_string(width) + " × " +
                                std::to_string(height) + " (40 megapixels)."), 1) << log.text();
            // What the engine reads is the picture: down the middle, white, the dark bar (a tenth of
            // the height), white again; every row (each filtered its own way in large.png) alike.
            const std::vector<int> column = quillon::testing::png_grey_column(engine.images_dir() / seen[0], width / 2);
            ASSERT_EQ(column.size(), static_cast<std::size_t>(height));
            // Drawn by the test's own writers, the picture also has a mark near the top (so that a
            // picture upside down is seen).
            const bool marked = name != "colour.png";
            const auto near = [](int y, int at) { return std::abs(y - at) <= 1; };
            for (int y = 0; y < height; ++y) {
                const bool bar = y > height / 2 - height / 20 + 1 && y < height / 2 + height / 20 - 1;
                const bool mark = marked && y > height / 20 + 1 && y < height / 10 - 1;
                const bool edge = near(y, height / 2 - height / 20) || near(y, height / 2 + height / 20) ||
                                  (marked && (near(y, height / 20) || near(y, height / 10)));
                if (edge) continue;
                if (bar || mark ? column[y] >= 32 : column[y] <= 224) {
                    ADD_FAILURE() << "row " << y << " of " << height << " is " << column[y];
                    break;
                }
            }
        }
        EXPECT_EQ(quillon::testing::list_dir(dir.path()).size(), 1 + large.size()) << "no scaled copy left behind";
    }

    // A scanned page of 200 x 200 inches is rendered within the budget too (at 200 dpi it would be
    // 1,600 megapixels).
    {
        const std::string content = "0 g 2000 7000 10000 400 re f";
        const std::vector<std::string> objects = {
            "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 14400 14400] /Contents 4 0 R >>",
            "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream"};
        std::string pdf = "%PDF-1.4\n", xref;
        for (std::size_t i = 0; i < objects.size(); ++i) {
            char line[32];
            std::snprintf(line, sizeof line, "%010zu 00000 n \n", pdf.size());
            xref += line;
            pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
        }
        const std::size_t at = pdf.size();
        pdf += "xref\n0 5\n0000000000 65535 f \n" + xref + "trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n" +
               std::to_string(at) + "\n%%EOF\n";
        write_file(dir / "poster.pdf", pdf);
        for (const auto& f : fs::directory_iterator(engine.images_dir())) fs::remove(f.path());
        EXPECT_EQ(att::extract_file(dir / "poster.pdf").text, "recognised words");
        const std::vector<std::string> seen = quillon::testing::list_dir(engine.images_dir());
        ASSERT_EQ(seen.size(), 1u);
        const auto [width, height] = quillon::testing::png_size(engine.images_dir() / seen[0]);
        EXPECT_LE(static_cast<double>(width) * height, 40e6);
        EXPECT_GE(static_cast<double>(width) * height, 39e6);
        EXPECT_NEAR(width, height, 1);
    }

    // WebP headers are read too (lossless form; a 50,000 x 30,000 canvas in the extended form).
    auto webp = [](std::uint32_t chunk_bits, const char* kind, std::string data) {
        std::string out = "RIFF" + std::string(4, '\x40') + "WEBP" + kind + std::string(4, '\x10');
        (void)chunk_bits;
        return out + data + std::string(16, '\0');
    };
    const auto lossless_header = [](std::uint32_t width, std::uint32_t height) {
        const std::uint32_t bits = (width - 1) | (height - 1) << 14;
        std::string out = "\x2f";
        for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((bits >> shift) & 0xFF);
        return out;
    };
    const std::string lossless = lossless_header(640, 480);
    std::string canvas(4, '\0');
    for (std::uint32_t v : {50000u - 1, 30000u - 1})
        for (int shift = 0; shift < 24; shift += 8) canvas += static_cast<char>((v >> shift) & 0xFF);
    write_file(dir / "photo.webp", webp(0, "VP8L", lossless));
    write_file(dir / "huge.webp", webp(0, "VP8X", canvas));
    // libwebp decodes a lossless image only whole.
    write_file(dir / "lossless.webp", webp(0, "VP8L", lossless_header(16000, 16000)));
    EXPECT_EQ(att::extract_file(dir / "photo.webp").text, "recognised words");

    quillon::testing::write_png_header(dir / "huge.png", 40000, 30000);
    quillon::testing::write_png_header(dir / "strip.png", 150000, 10);  // 1.5 megapixels in rows too long to hold
    write_file(dir / "cut.png", "\x89PNG\r\n\x1a\n");
    const struct {
        const char* name;
        std::string says;
    } refused[] = {
        {"huge.png", "The image is 40,000 × 30,000 pixels (1,200 megapixels); Quillon reads images of at most 1,000 megapixels."},
        {"huge.webp", "The image is 50,000 × 30,000 pixels (1,500 megapixels); Quillon reads images of at most 1,000 megapixels."},
        {"strip.png", "The image is 150,000 × 10 pixels; Quillon reads images of at most 100,000 pixels a side."},
        {"cut.png", "The image's size cannot be read from its header; the file may be damaged."},
        {"lossless.webp", "The WebP image is 16,000 × 16,000 pixels stored losslessly; Quillon reads lossless WebP "
                          "images of at most 100 megapixels."},
    };
    const std::size_t calls = engine.calls().size();
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        try {
            att::extract_file(dir / c.name);
            ADD_FAILURE() << "read";
        } catch (const att::DocumentError& e) {
            EXPECT_EQ(std::string(e.what()), c.says);
        }
    }
    EXPECT_EQ(engine.calls().size(), calls) << "the engine never saw a refused image";
}
