// Files the extraction tests make for themselves: PDFs with a text layer, "scanned" pages that
// carry only an image of printed text, PNG images of printed text, and a stand-in OCR engine for
// the tests that must control what the engine does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillon::testing {

// One page of a generated PDF (6 x 2 inches, Helvetica 28 pt, one line of text per entry).
struct PdfPage {
    enum Kind {
        Text,       // the lines as a text layer
        Scanned,    // only an image of the lines: no text layer
        Blank,      // nothing at all
        BlankScan,  // only an image of an empty white page
    };
    Kind kind;
    std::vector<std::string> lines;
};

inline constexpr int kPageWidthPt = 432;
inline constexpr int kPageHeightPt = 144;

void write_pdf(const std::filesystem::path& path, const std::vector<PdfPage>& pages);

// A PNG of the lines printed on a white page of the size above, rendered at 200 dpi.
void write_text_png(const std::filesystem::path& path, const std::vector<std::string>& lines);

// A white PNG of `width` x `height` pixels (grey, or RGB), with a black bar across its middle.
void write_blank_png(const std::filesystem::path& path, int width, int height, bool rgb = false);

// The same grey picture written here, its rows filtered with each of PNG's five filters in turn
// (MuPDF's writer uses none).
void write_filtered_png(const std::filesystem::path& path, int width, int height);

// The same grey picture as a TIFF (deflated, through libtiff): 8-bit in strips, 1-bit black on
// white (white as zero, as fax scans store it), or 8-bit in tiles of 256 x 256.
enum class TiffLayout { Strips, Bilevel, Tiles };
void write_tiff(const std::filesystem::path& path, int width, int height, TiffLayout layout);

// The same picture in black and white as a BMP: 8-bit run-length encoded (rows bottom first, as
// most BMPs store them), or 1-bit uncompressed with its rows top first.
enum class BmpLayout { RunLength, TopDownBilevel };
void write_bmp(const std::filesystem::path& path, int width, int height, BmpLayout layout);

// The same grey picture as a lossy WebP (through libwebp).
void write_webp(const std::filesystem::path& path, int width, int height);

// The grey levels (0 black to 255 white) of column x of a PNG, top to bottom.
std::vector<int> png_grey_column(const std::filesystem::path& path, int x);

// A PNG whose header says `width` x `height` pixels, with next to no pixel data behind it.
void write_png_header(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height);

// The same grey picture as write_filtered_png's, interlaced (Adam7), its rows filtered in turn.
void write_interlaced_png(const std::filesystem::path& path, int width, int height);

// A grey 8-bit TIFF whose header says `width` x `height` pixels in one strip that lies past the end
// of the file (libtiff and MuPDF read the header; neither can decode a pixel).
void write_tiff_header(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height);

// Width and height from a PNG file's header.
std::pair<int, int> png_size(const std::filesystem::path& path);

// A ZIP archive of the entries (name, content) in order, compressed. An entry may be repeated
// `times` times under numbered names ("name.1", "name.2", …) without being held more than once.
struct ZipEntry {
    std::string name;
    std::string content;
    int times = 1;
};
void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);

// Small documents of each format, all about birds, as ZIP entries for write_zip (FB2: the file's
// text). In each, "HEADER TEXT", "DELETED" and "NOTES" stand where no reader should look: a header,
// deleted text of a tracked change, speaker notes.
namespace documents {
// Paragraphs, a run in bold, a deleted run, a tab and a break, a table of two rows, a list item.
std::vector<ZipEntry> docx();
// The same in OpenDocument, with coded spaces; `manifest_extra` goes into content.xml's manifest entry.
std::vector<ZipEntry> odt(const std::string& manifest_extra = "");
// Two slides, their files numbered against the presentation's order; and an OpenDocument pair.
std::vector<ZipEntry> pptx();
std::vector<ZipEntry> odp();
// Three chapters: herons, swifts, owls. FB2: two sections, herons and swifts.
std::vector<ZipEntry> epub();
std::string fb2();
}  // namespace documents

// The stand-in engine program itself (fake_tesseract.cpp), for tests that run it directly.
std::filesystem::path fake_engine_program();

// Whether the process with this id has ended (a killed process that nobody has reaped yet counts).
bool process_gone(long pid);

// The names in a directory, sorted.
std::vector<std::string> list_dir(const std::filesystem::path& dir);

// The engine's file name in vendor/tesseract/ on this system.
#if defined(_WIN32)
inline constexpr const char* kEngineFileName = "tesseract.exe";
#else
inline constexpr const char* kEngineFileName = "tesseract";
#endif

// A stand-in for the Tesseract executable at <root>/vendor/tesseract/tesseract (tesseract.exe on
// Windows; the program fake_tesseract.cpp), where discovery finds it when the search starts at
// <root>. Its behaviour is read from <root>/mode on every run:
//   "unavailable"  the version query fails ("broken engine" on standard error, status 1)
//   "words"        prints "  recognised words\n\f" (surrounding white space to be trimmed)
//   "blank"        prints only white space
//   "fail"         fails recognition ("cannot decode" on standard error, status 1)
//   "hang"         starts a child that sleeps 30 s (its pid in <root>/child.pid) and waits for it
// Each recognition appends "<argument count> <arguments...>" to <root>/calls and copies the image
// into <root>/images/.
class FakeEngine {
public:
    explicit FakeEngine(std::filesystem::path root);
    void set_mode(const std::string& mode) const;
    std::vector<std::string> calls() const;
    std::filesystem::path images_dir() const { return root_ / "images"; }
    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
};

// Points engine discovery at `search_start` (std::nullopt: the program's own directory, as in
// production) and forgets the probe's outcome; the destructor restores discovery, the default time
// limit and an unprobed state, so every test starts from the same place.
class EngineScope {
public:
    explicit EngineScope(std::optional<std::filesystem::path> search_start);
    ~EngineScope();
    EngineScope(const EngineScope&) = delete;
    EngineScope& operator=(const EngineScope&) = delete;
};

}  // namespace quillon::testing
