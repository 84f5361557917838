#include "attachments/fixtures.h"

#include "brightwick/attachments/ocr.h"
#include "brightwick/utils/paths.h"
#include "testing/testing.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
#include <tiffio.h>
#include <webp/encode.h>
#include <zlib.h>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <signal.h>
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace quillon::testing {
namespace fs = std::filesystem;
namespace {

// Parentheses and backslashes are escaped so that the literal ends at its own closing parenthesis:
// a(b) becomes (a\(b\)).
std::string pdf_string(const std::string& s) {
    std::string out = "(";
    for (char c : s) {
        if (c == '(' || c == ')' || c == '\\') out += '\\';
        out += c;
    }
    return out + ")";
}

// Each line sets an absolute text matrix, so no position carries over from the line before. The
// first baseline lies 48 pt below the top edge and the next ones 40 pt apart. No lines give an
// empty stream, which is how a blank page is made; lines past the bottom edge are still written
// but fall outside the page.
std::string text_stream(const std::vector<std::string>& lines) {
    std::string out;
    int y = kPageHeightPt - 48;
    for (const std::string& line : lines) {
        out += "BT /F1 28 Tf 1 0 0 1 30 " + std::to_string(y) + " Tm " + pdf_string(line) + " Tj ET\n";
        y -= 40;
    }
    return out;
}

// Shared by text and image pages, so that an image scaled to the page size covers the box exactly.
const fz_rect kMediaBox = {0, 0, static_cast<float>(kPageWidthPt), static_cast<float>(kPageHeightPt)};

// Appends a page with the lines as text (Helvetica, a base-14 font, so nothing is embedded).
// Runs inside fz_try of the caller.
void add_text_page(fz_context* ctx, pdf_document* doc, const std::vector<std::string>& lines) {
    fz_font* font = fz_new_base14_font(ctx, "Helvetica");
    pdf_obj* font_ref = pdf_add_simple_font(ctx, doc, font, PDF_SIMPLE_ENCODING_LATIN);
    // The document now has its own font object, so the reference taken here can go.
    fz_drop_font(ctx, font);
    pdf_obj* resources = pdf_new_dict(ctx, doc, 1);
    pdf_obj* fonts = pdf_dict_put_dict(ctx, resources, PDF_NAME(Font), 1);
    // The dictionary takes over font_ref, so it is not dropped again below. The name F1 has to
    // match the one text_stream writes.
    pdf_dict_puts_drop(ctx, fonts, "F1", font_ref);
    fz_buffer* contents = fz_new_buffer(ctx, 256);
    fz_append_string(ctx, contents, text_stream(lines).c_str());
    pdf_obj* page = pdf_add_page(ctx, doc, kMediaBox, 0, resources, contents);
    pdf_insert_page(ctx, doc, -1, page);
    pdf_drop_obj(ctx, page);
    pdf_drop_obj(ctx, resources);
    fz_drop_buffer(ctx, contents);
}

// The lines printed on a white page, as a grey pixmap at `dpi`.
fz_pixmap* render_lines(fz_context* ctx, const std::vector<std::string>& lines, float dpi) {
    pdf_document* doc = pdf_create_document(ctx);
    fz_page* page = nullptr;
    fz_pixmap* pix = nullptr;
    // fz_try is built on setjmp: without fz_var, the values assigned inside the block could be
    // lost by the time the cleanup after an error reads them.
    fz_var(page);
    fz_var(pix);
    fz_try(ctx) {
        add_text_page(ctx, doc, lines);
        page = reinterpret_cast<fz_page*>(pdf_load_page(ctx, doc, 0));
        // PDF units are 1/72 inch, so 150 dpi scales by 150/72, about 2.08 pixels per point. The
        // final 0 asks for no alpha channel, which makes the background white instead of
        // transparent.
        pix = fz_new_pixmap_from_page(ctx, page, fz_scale(dpi / 72, dpi / 72), fz_device_gray(ctx), 0);
        fz_set_pixmap_resolution(ctx, pix, static_cast<int>(dpi), static_cast<int>(dpi));
    }
    fz_always(ctx) {
        fz_drop_page(ctx, page);
        pdf_drop_document(ctx, doc);
    }
    // The error goes on to the caller's fz_try, so this must be called inside one. On success the
    // caller owns the pixmap and has to drop it.
    fz_catch(ctx) { fz_rethrow(ctx); }
    return pix;
}

// Appends a page whose only content is the pixmap, stretched over the whole page.
void add_image_page(fz_context* ctx, pdf_document* doc, fz_pixmap* pix) {
    // The image holds its own reference to the pixmap; the caller still owns pix and drops it.
    fz_image* image = fz_new_image_from_pixmap(ctx, pix, nullptr);
    pdf_obj* image_ref = pdf_add_image(ctx, doc, image);
    fz_drop_image(ctx, image);
    pdf_obj* resources = pdf_new_dict(ctx, doc, 1);
    pdf_obj* xobjects = pdf_dict_put_dict(ctx, resources, PDF_NAME(XObject), 1);
    pdf_dict_puts_drop(ctx, xobjects, "Im1", image_ref);
    fz_buffer* contents = fz_new_buffer(ctx, 64);
    // A PDF image fills the unit square, so the matrix stretches it to the page's width and height
    // whatever its pixel size. Im1 must match the resource name above.
    fz_append_string(ctx, contents,
                     ("q " + std::to_string(kPageWidthPt) + " 0 0 " + std::to_string(kPageHeightPt) + " 0 0 cm /Im1 Do Q\n")
                         .c_str());
    pdf_obj* page = pdf_add_page(ctx, doc, kMediaBox, 0, resources, contents);
    pdf_insert_page(ctx, doc, -1, page);
    pdf_drop_obj(ctx, page);
    pdf_drop_obj(ctx, resources);
    fz_drop_buffer(ctx, contents);
}

// Owns one MuPDF context for the length of a function. Objects made with it need to be dropped
// before it goes out of scope, since dropping them takes the context.
class Context {
public:
    Context() : ctx_(fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT)) {
        if (!ctx_) throw std::runtime_error("cannot create a MuPDF context");
    }
    ~Context() { fz_drop_context(ctx_); }
    fz_context* get() const { return ctx_; }

private:
    fz_context* ctx_;
};

}  // namespace

namespace {

// The CRC-32 that both ZIP entries and PNG chunks carry, taken lowest bit first through a table
// built on the first call. Empty input gives 0, as the initial and final inversions cancel out.
std::uint32_t crc32_of(const std::string& data) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            // Advances the index by eight bits, folding in the polynomial whenever a 1 is shifted
            // out. For i = 128, seven plain shifts leave 1 and the eighth step gives 0xEDB88320.
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : data) crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// `data` deflated, without the zlib wrapping MuPDF's deflate puts around it (a ZIP entry holds the
// bare stream).
std::string deflated(const std::string& data) {
    const Context context;
    fz_context* ctx = context.get();
    // Sized for the worst case; fz_deflate then replaces size with the length really used.
    std::string out(fz_deflate_bound(ctx, data.size()), '\0');
    std::size_t size = out.size();
    bool failed = false;
    fz_try(ctx) {
        fz_deflate(ctx, reinterpret_cast<unsigned char*>(out.data()), &size,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size(), FZ_DEFLATE_BEST);
    }
    fz_catch(ctx) { failed = true; }
    // The wrapping is two bytes in front and a four-byte checksum behind, so 100 bytes yield the
    // 94 from index 2. Anything shorter than 6 is refused first, because size - 6 is unsigned and
    // would wrap round.
    if (failed || size < 6) throw std::runtime_error("cannot deflate");
    return out.substr(2, size - 6);
}

// ZIP numbers are little-endian: 0x0102 is appended as 02 01. Bits above the lowest 16 are
// dropped.
void put16(std::string& out, unsigned v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// A grey 8-bit PNG file of `width` x `height` pixels around the zlib stream `idat`.
std::string grey_png(std::uint32_t width, std::uint32_t height, const std::string& idat, bool interlaced = false) {
    // PNG numbers are big-endian, the reverse of put16 and put32.
    auto be32 = [](std::string& out, std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
    };
    auto chunk = [&be32](std::string& out, const std::string& type, const std::string& data) {
        // The length counts the data alone, while the checksum covers the type and the data.
        be32(out, static_cast<std::uint32_t>(data.size()));
        out += type + data;
        be32(out, crc32_of(type + data));
    };
    std::string ihdr;
    be32(ihdr, width);
    be32(ihdr, height);
    // The explicit length keeps the zero bytes, which would otherwise end the string. With the
    // interlace byte after them the header comes to 4 + 4 + 4 + 1 = 13 bytes.
    ihdr += std::string("\x08\x00\x00\x00", 4);  // 8-bit grey
    ihdr += interlaced ? '\x01' : '\x00';
    std::string out("\x89PNG\r\n\x1a\n", 8);
    chunk(out, "IHDR", ihdr);
    chunk(out, "IDAT", idat);
    chunk(out, "IEND", "");
    return out;
}

}  // namespace

// Returns the first component of the pixel at column x for each row, top to bottom; for a colour
// image that is one channel and not a grey value. x must be smaller than the image's width, since
// it goes straight into the sample index.
std::vector<int> png_grey_column(const fs::path& path, int x) {
    const Context context;
    fz_context* ctx = context.get();
    const std::string name = brightwick::paths::utf8_path(path);
    std::vector<int> column;
    volatile bool failed = false;
    fz_image* image = nullptr;
    fz_pixmap* pix = nullptr;
    fz_var(image);
    fz_var(pix);
    fz_try(ctx) {
        image = fz_new_image_from_file(ctx, name.c_str());
        pix = fz_get_pixmap_from_image(ctx, image, nullptr, nullptr, nullptr, nullptr);
    }
    fz_catch(ctx) { failed = true; }
    if (!failed) {
        const unsigned char* samples = fz_pixmap_samples(ctx, pix);
        for (int y = 0; y < fz_pixmap_height(ctx, pix); ++y)
            column.push_back(samples[static_cast<std::size_t>(y) * fz_pixmap_stride(ctx, pix) +
                                     static_cast<std::size_t>(x) * fz_pixmap_components(ctx, pix)]);
    }
    fz_drop_pixmap(ctx, pix);
    fz_drop_image(ctx, image);
    // Thrown after both drops, so that a file that cannot be read leaves nothing allocated.
    if (failed) throw std::runtime_error("cannot read " + name);
    return column;
}

// Despite the name the picture holds a black bar on white, and no text. At 200 x 100 it covers
// rows 45 to 54 and columns 20 to 179. Below a height of 20, height / 20 is 0 and the bar
// disappears.
void write_blank_png(const fs::path& path, int width, int height, bool rgb) {
    const Context context;
    fz_context* ctx = context.get();
    const std::string name = brightwick::paths::utf8_path(path);
    bool failed = false;
    fz_pixmap* pix = nullptr;
    fz_var(pix);
    fz_try(ctx) {
        pix = fz_new_pixmap(ctx, rgb ? fz_device_rgb(ctx) : fz_device_gray(ctx), width, height, nullptr, 0);
        fz_clear_pixmap_with_value(ctx, pix, 255);
        unsigned char* samples = fz_pixmap_samples(ctx, pix);
        // Rows are addressed by the pixmap's own stride and not by width times components, so
        // padding between rows would do no harm.
        const std::size_t stride = static_cast<std::size_t>(fz_pixmap_stride(ctx, pix));
        const std::size_t n = rgb ? 3 : 1;
        for (int y = height / 2 - height / 20; y < height / 2 + height / 20; ++y)
            std::fill_n(samples + static_cast<std::size_t>(y) * stride + n * static_cast<std::size_t>(width / 10),
                        n * static_cast<std::size_t>(width - width / 5), 0);
        fz_save_pixmap_as_png(ctx, pix, name.c_str());
    }
    fz_always(ctx) { fz_drop_pixmap(ctx, pix); }
    fz_catch(ctx) { failed = true; }
    if (failed) throw std::runtime_error("cannot write " + name);
}

// The header announces any size while the compressed data stays at the same eight bytes. A test
// can thus claim enormous dimensions with a tiny file; the data does not hold the pixels
// announced.
void write_png_header(const fs::path& path, std::uint32_t width, std::uint32_t height) {
    std::ofstream(path, std::ios::binary) << grey_png(width, height, std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8));
}

namespace {

// Row y of the grey test picture: white (a little grain), a dark bar across the middle tenth and
// a mark near the top (rows from a twentieth to a tenth of the height), so that it has an up.
void picture_row(std::vector<unsigned char>& row, int y, int height) {
    // The width is taken from the row's length, so callers size the vector before the call.
    const std::size_t w = row.size();
    // With a height of 200 the middle bar takes rows 90 to 109 and the upper mark rows 10 to 19.
    const bool bar = (y >= height / 2 - height / 20 && y < height / 2 + height / 20) ||
                     (y >= height / 20 && y < height / 10);
    for (std::size_t x = 0; x < w; ++x)
        row[x] = bar && x >= w / 10 && x < w - w / 10 ? static_cast<unsigned char>(x % 7) : static_cast<unsigned char>(255 - x % 5);
}

}  // namespace

// Writes the picture in 256-pixel tiles or in strips of 16 rows, the strips in 8-bit grey or, for
// Bilevel, one bit per pixel. A failed write ends the loops, and the error is raised after the
// file is closed.
void write_tiff(const fs::path& path, int width, int height, TiffLayout layout) {
#if defined(_WIN32)
    TIFF* tif = TIFFOpenW(path.wstring().c_str(), "w");
#else
    TIFF* tif = TIFFOpen(path.c_str(), "w");
#endif
    if (tif == nullptr) throw std::runtime_error("cannot write " + path.string());
    const bool bilevel = layout == TiffLayout::Bilevel;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(height));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bilevel ? 1 : 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // With MINISWHITE a 0 bit is white, so a cleared bilevel row is already background and the
    // dark pixels alone need setting. The grey layouts count the other way, 0 being black.
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, bilevel ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    const auto w = static_cast<std::size_t>(width);
    std::vector<unsigned char> row(w);
    bool ok = true;
    if (layout == TiffLayout::Tiles) {
        constexpr std::uint32_t side = 256;
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, side);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, side);
        // The picture comes in rows but tiles are written as blocks, so a band of 256 full rows is
        // collected first and then cut into tiles.
        std::vector<unsigned char> band(w * side), tile(side * side);
        for (std::uint32_t y0 = 0; ok && y0 < static_cast<std::uint32_t>(height); y0 += side) {
            // White fills the rows below the picture in the last band: at a height of 300 the
            // second band has 44 picture rows and 212 white ones.
            std::fill(band.begin(), band.end(), 255);
            for (std::uint32_t r = 0; r < side && y0 + r < static_cast<std::uint32_t>(height); ++r) {
                picture_row(row, static_cast<int>(y0 + r), height);
                std::copy(row.begin(), row.end(), band.begin() + static_cast<std::ptrdiff_t>(r * w));
            }
            for (std::uint32_t x0 = 0; ok && x0 < w; x0 += side) {
                // Tiles have their full size even at the right edge. At a width of 600 the third
                // tile starts at column 512, takes 88 columns of picture and stays white beyond;
                // without the refill it would show pixels of the tile before.
                std::fill(tile.begin(), tile.end(), 255);
                for (std::uint32_t r = 0; r < side; ++r)
                    for (std::uint32_t x = 0; x < side && x0 + x < w; ++x) tile[r * side + x] = band[r * w + x0 + x];
                ok = TIFFWriteTile(tif, tile.data(), x0, y0, 0, 0) >= 0;
            }
        }
    } else {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16);
        // Eight pixels to a byte, rounded up: a width of 10 needs 2 bytes.
        std::vector<unsigned char> bits((w + 7) / 8);
        for (int y = 0; ok && y < height; ++y) {
            picture_row(row, y, height);
            if (bilevel) {
                // The loop below sets bits and never clears one, so the previous row has to be
                // wiped first.
                std::fill(bits.begin(), bits.end(), 0);
                for (std::size_t x = 0; x < w; ++x)
                    if (row[x] < 128) bits[x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));  // 1 is black
            }
            ok = TIFFWriteScanline(tif, bilevel ? bits.data() : row.data(), static_cast<std::uint32_t>(y), 0) >= 0;
        }
    }
    // Closed before the error is raised, so that the handle is released on failure too. On success
    // this is also where the remaining TIFF structures get written.
    TIFFClose(tif);
    if (!ok) throw std::runtime_error("cannot write " + path.string());
}

// Writes a two-colour BMP, run-length encoded with 8 bits per pixel or plain with 1 bit per pixel.
// The two also differ in row order: encoded rows run from the bottom up, plain ones from the top
// down.
void write_bmp(const fs::path& path, int width, int height, BmpLayout layout) {
    const auto w = static_cast<std::size_t>(width);
    const bool rle = layout == BmpLayout::RunLength;
    std::vector<unsigned char> row(w);
    std::string pixels;
    const auto put = [&](unsigned v) { pixels += static_cast<char>(v); };
    if (rle) {
        for (int y = height - 1; y >= 0; --y) {
            picture_row(row, y, height);
            for (std::size_t x = 0; x < w;) {
                const unsigned value = row[x] < 128 ? 0 : 1;
                // A run's length must fit in one byte, so long runs are split: 300 white pixels
                // become 255, 1, 45, 1. Colours are palette indexes, 0 for black and 1 for white.
                std::size_t n = 1;
                while (x + n < w && n < 255 && (row[x + n] < 128 ? 0u : 1u) == value) ++n;
                put(static_cast<unsigned>(n));
                put(value);
                x += n;
            }
            // A zero count marks an escape: 0, 0 ends the row, and 0, 1 after the last row ends
            // the bitmap.
            put(0), put(0);
        }
        put(0), put(1);
    } else {
        // BMP rows are padded to whole groups of four bytes: a width of 33 takes 8 bytes.
        const std::size_t stride = (w + 31) / 32 * 4;
        for (int y = 0; y < height; ++y) {
            picture_row(row, y, height);
            std::string line(stride, '\0');
            for (std::size_t x = 0; x < w; ++x)
                if (row[x] >= 128) line[x / 8] = static_cast<char>(line[x / 8] | (0x80 >> (x % 8)));
            pixels += line;
        }
    }
    const std::string palette = std::string("\0\0\0\0", 4) + "\xff\xff\xff" + std::string(1, '\0');  // black, white
    const auto le = [](std::uint32_t v, int bytes) {
        std::string out;
        for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
        return out;
    };
    // File header, info header and two palette entries of four bytes: the pixels start at byte 62.
    const std::uint32_t offset = 14 + 40 + static_cast<std::uint32_t>(palette.size());
    // A negative height marks rows stored from the top down; 100 is stored as 0xFFFFFF9C.
    // Run-length data has to be bottom-up, so there the height stays positive.
    const std::uint32_t stored_height = rle ? static_cast<std::uint32_t>(height) : static_cast<std::uint32_t>(-height);
    const std::string header = "BM" + le(offset + static_cast<std::uint32_t>(pixels.size()), 4) + le(0, 4) + le(offset, 4) +
                               le(40, 4) + le(static_cast<std::uint32_t>(width), 4) + le(stored_height, 4) + le(1, 2) +
                               le(rle ? 8 : 1, 2) + le(rle ? 1 : 0, 4) + le(static_cast<std::uint32_t>(pixels.size()), 4) +
                               le(2835, 4) + le(2835, 4) + le(2, 4) + le(0, 4);
    write_file(path, header + palette + pixels);
}

// The grey value is copied into three equal channels for the RGB encoder. Quality 80 is lossy, so
// decoded pixels come near the picture's values without matching them exactly.
void write_webp(const fs::path& path, int width, int height) {
    const auto w = static_cast<std::size_t>(width);
    std::vector<unsigned char> row(w), rgb(w * 3 * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        picture_row(row, y, height);
        for (std::size_t x = 0; x < w; ++x)
            for (std::size_t c = 0; c < 3; ++c) rgb[(static_cast<std::size_t>(y) * w + x) * 3 + c] = row[x];
    }
    std::uint8_t* out = nullptr;
    const std::size_t size = WebPEncodeRGB(rgb.data(), width, height, width * 3, 80.0f, &out);
    // The encoder reports failure as a size of 0. On success it has allocated out itself, which is
    // why WebPFree releases it.
    if (size == 0) throw std::runtime_error("cannot encode " + path.string());
    write_file(path, std::string(reinterpret_cast<const char*>(out), size));
    WebPFree(out);
}

// Rows cycle through the five PNG filter types, so from five rows up a decoder has to undo them
// all to get the picture back.
void write_filtered_png(const fs::path& path, int width, int height) {
    const auto w = static_cast<std::size_t>(width);
    // PNG treats the row above the first one as zeros, so previous starts that way.
    std::vector<unsigned char> previous(w, 0), row(w);
    std::string raw;
    raw.reserve((w + 1) * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        picture_row(row, y, height);
        const int filter = y % 5;
        raw += static_cast<char>(filter);
        for (std::size_t x = 0; x < w; ++x) {
            // Left, above and above-left neighbours, in unfiltered values; those outside the image
            // count as 0.
            const int a = x > 0 ? row[x - 1] : 0, b = previous[x], c = x > 0 ? previous[x - 1] : 0;
            int predicted = 0;
            if (filter == 1) predicted = a;
            if (filter == 2) predicted = b;
            if (filter == 3) predicted = (a + b) / 2;
            if (filter == 4) {
                // The Paeth predictor picks the neighbour closest to a + b - c, with ties going to
                // a, then b. For a = 10, b = 20, c = 15 the estimate is 15, the distances are 5, 5
                // and 0, and c is chosen. The order of the comparisons matters, since decoders
                // break ties the same way.
                const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            }
            // The difference is kept modulo 256: 3 predicted as 250 is stored as 9, and the
            // decoder's 250 + 9 wraps back to 3.
            raw += static_cast<char>(static_cast<unsigned char>(row[x] - predicted));
        }
        previous.swap(row);
    }
    // deflated strips the zlib wrapping for ZIP's sake; a PNG needs it, so header and checksum are
    // added again by hand.
    std::string zlib_data = "\x78\x9c" + deflated(raw);
    std::uint32_t s1 = 1, s2 = 0;  // Adler-32 of the raw data closes the zlib stream
    for (unsigned char byte : raw) {
        s1 = (s1 + byte) % 65521;
        s2 = (s2 + s1) % 65521;
    }
    // Highest byte first, with s2 in the upper half. Both sums are below 65521, so they fit side
    // by side in 32 bits.
    for (int shift = 24; shift >= 0; shift -= 8) zlib_data += static_cast<char>(((s2 << 16 | s1) >> shift) & 0xFF);
    std::ofstream(path, std::ios::binary) << grey_png(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                                                      zlib_data);
}

// Writes the picture as seven Adam7 passes, each a smaller image with its own filtered rows, all
// in one zlib stream.
void write_interlaced_png(const fs::path& path, int width, int height) {
    const auto w = static_cast<std::size_t>(width);
    // Compressed as it is made, so that an image of hundreds of megapixels needs no more memory here
    // than its compressed form.
    z_stream z{};
    if (deflateInit(&z, 1) != Z_OK) throw std::runtime_error("deflateInit");
    std::string packed;
    auto pack = [&](const std::string& bytes, int flush) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
        z.avail_in = static_cast<uInt>(bytes.size());
        unsigned char out[1 << 16];
        // A full output buffer means deflate may have more to give, so it is called again until it
        // leaves room. Input is used up on return, which lets line be reused for the next row.
        do {
            z.next_out = out;
            z.avail_out = sizeof out;
            deflate(&z, flush);
            packed.append(reinterpret_cast<const char*>(out), sizeof out - z.avail_out);
        } while (z.avail_out == 0);
    };
    // Adam7: (x0, y0, dx, dy) of each pass.
    constexpr int passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    std::vector<unsigned char> picture(w), row, previous;
    std::string line;
    for (const auto& p : passes) {
        // A pass without pixels must add no bytes, not even filter bytes: in an image 4 pixels
        // wide the second pass, starting at column 4, is left out.
        if (p[0] >= width || p[1] >= height) continue;
        // Columns in this pass, rounded up: at a width of 10 the first pass has 17 / 8 = 2
        // (columns 0 and 8) and the second 13 / 8 = 1 (column 4).
        const std::size_t pw = (w - static_cast<std::size_t>(p[0]) + static_cast<std::size_t>(p[2]) - 1) / static_cast<std::size_t>(p[2]);
        // Filtering starts afresh in each pass, so the row above its first row is zeros again and
        // not the last row of the pass before.
        previous.assign(pw, 0);
        row.resize(pw);
        int k = 0;
        for (int y = p[1]; y < height; y += p[3], ++k) {
            picture_row(picture, y, height);
            for (std::size_t i = 0; i < pw; ++i) row[i] = picture[static_cast<std::size_t>(p[0]) + i * static_cast<std::size_t>(p[2])];
            // Chosen by the row's number within the pass, not by y, so that consecutive rows of a
            // pass go through the filters in turn.
            const int filter = k % 5;
            line.assign(1, static_cast<char>(filter));
            for (std::size_t x = 0; x < pw; ++x) {
                const int a = x > 0 ? row[x - 1] : 0, b = previous[x], c = x > 0 ? previous[x - 1] : 0;
                int predicted = 0;
                if (filter == 1) predicted = a;
                if (filter == 2) predicted = b;
                if (filter == 3) predicted = (a + b) / 2;
                if (filter == 4) {
                    const int q = a + b - c, pa = std::abs(q - a), pb = std::abs(q - b), pc = std::abs(q - c);
                    predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
                }
                line += static_cast<char>(static_cast<unsigned char>(row[x] - predicted));
            }
            pack(line, Z_NO_FLUSH);
            previous.swap(row);
            row.resize(pw);
        }
    }
    // Flushes what deflate still holds and closes the stream. deflateInit produces the zlib header
    // and checksum itself, so none is added by hand as in write_filtered_png.
    pack(std::string(), Z_FINISH);
    deflateEnd(&z);
    std::ofstream(path, std::ios::binary) << grey_png(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                                                      packed, true);
}

// Makes a TIFF of 122 bytes that declares any size but holds no pixels: 8 bytes of header, a
// 2-byte count, nine entries of 12 bytes and a 4-byte end marker.
void write_tiff_header(const fs::path& path, std::uint32_t width, std::uint32_t height) {
    std::string out("II*\0\x08\0\0\0", 8);
    auto le = [&out](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    // (tag, type, value): 3 SHORT, 4 LONG; one strip, far past the end of the file.
    const std::uint32_t entries[][3] = {{256, 4, width}, {257, 4, height}, {258, 3, 8},   {259, 3, 1},       {262, 3, 1},
                                        {273, 4, 1u << 30}, {277, 3, 1},   {278, 4, height}, {279, 4, 1u << 20}};
    le(static_cast<std::uint32_t>(std::size(entries)), 2);
    for (const auto& e : entries) {
        le(e[0], 2);
        le(e[1], 2);
        le(1, 4);
        // The value field is four bytes wide. A SHORT sits in its first two and is padded with
        // zeros, which keeps each entry at 12 bytes.
        le(e[2], e[1] == 4 ? 4 : 2);
        if (e[1] == 3) le(0, 2);
    }
    // A next-directory offset of 0 says that this is the only one.
    le(0, 4);
    std::ofstream(path, std::ios::binary) << out;
}

// Written by hand: MuPDF's ZIP writer stores its entries uncompressed, and a small file that
// unpacks to a lot is what some tests need.
void write_zip(const fs::path& path, const std::vector<ZipEntry>& entries) {
    // The local entries and the central directory grow side by side, and the directory is appended
    // once the last entry is in place.
    std::string out, central;
    unsigned count = 0;
    for (const ZipEntry& entry : entries) {
        // Compressed once and reused for each copy, so a large times value costs output size but
        // no further compression.
        const std::string packed = deflated(entry.content);
        const std::uint32_t crc = crc32_of(entry.content);
        for (int i = 1; i <= entry.times; ++i) {
            // With times = 3, a.txt becomes a.txt.1, a.txt.2 and a.txt.3; a single copy keeps its
            // plain name, and 0 copies write nothing.
            const std::string name = entry.times == 1 ? entry.name : entry.name + "." + std::to_string(i);
            // Taken before the local header is appended, because the directory has to point at
            // that header's first byte.
            const auto offset = static_cast<std::uint32_t>(out.size());
            // This run of fields is identical in the local header and the directory record, so one
            // function writes both and they cannot disagree.
            auto fields = [&](std::string& to) {
                put16(to, 20);    // version needed
                put16(to, 0);     // flags
                put16(to, 8);     // deflated
                put16(to, 0);     // time
                put16(to, 0x21);  // date: 1 January 1980
                put32(to, crc);
                put32(to, static_cast<std::uint32_t>(packed.size()));
                put32(to, static_cast<std::uint32_t>(entry.content.size()));
                put16(to, static_cast<unsigned>(name.size()));
                put16(to, 0);  // extra field
            };
            put32(out, 0x04034b50);
            fields(out);
            out += name;
            out += packed;
            put32(central, 0x02014b50);
            put16(central, 20);  // made by
            fields(central);
            put16(central, 0);  // comment
            put16(central, 0);  // disk
            put16(central, 0);  // internal attributes
            put32(central, 0);  // external attributes
            put32(central, offset);
            central += name;
            ++count;
        }
    }
    // Measured before the directory is appended, while out still ends where it will begin.
    const auto central_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    // Entries on this disk and entries in total, equal in a single-part archive. The fields are 16
    // bits wide, so the entries with all their copies must stay within 65535.
    put16(out, count);
    put16(out, count);
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, central_offset);
    put16(out, 0);
    std::ofstream file(path, std::ios::binary);
    file.write(out.data(), static_cast<std::streamsize>(out.size()));
    // Also catches a file that could not be opened, since writing to an unopened stream sets its
    // failure state.
    if (!file) throw std::runtime_error("cannot write " + brightwick::paths::utf8_path(path));
}

void write_pdf(const fs::path& path, const std::vector<PdfPage>& pages) {
    const Context context;
    fz_context* ctx = context.get();
    const std::string name = brightwick::paths::utf8_path(path);  // MuPDF takes UTF-8 names everywhere
    bool failed = false;
    pdf_document* doc = nullptr;
    fz_pixmap* pix = nullptr;
    fz_var(doc);
    fz_var(pix);
    fz_try(ctx) {
        doc = pdf_create_document(ctx);
        for (const PdfPage& p : pages) {
            switch (p.kind) {
                case PdfPage::Text: add_text_page(ctx, doc, p.lines); break;
                case PdfPage::Blank: add_text_page(ctx, doc, {}); break;
                case PdfPage::Scanned:
                case PdfPage::BlankScan:
                    // Rendering the text and embedding the result as an image leaves a page with
                    // no text to extract, so OCR is needed to read it. BlankScan takes the same
                    // way with no lines and gives a white image.
                    pix = render_lines(ctx, p.kind == PdfPage::Scanned ? p.lines : std::vector<std::string>{}, 150);
                    add_image_page(ctx, doc, pix);
                    fz_drop_pixmap(ctx, pix);
                    // Cleared so that fz_always does not drop the same pixmap twice. If
                    // add_image_page fails, pix is still set and gets dropped there.
                    pix = nullptr;
                    break;
            }
        }
        pdf_save_document(ctx, doc, name.c_str(), nullptr);
    }
    fz_always(ctx) {
        fz_drop_pixmap(ctx, pix);
        pdf_drop_document(ctx, doc);
    }
    fz_catch(ctx) { failed = true; }
    if (failed) throw std::runtime_error("cannot write " + name + ": " + fz_caught_message(ctx));
}

void write_text_png(const fs::path& path, const std::vector<std::string>& lines) {
    const Context context;
    fz_context* ctx = context.get();
    const std::string name = brightwick::paths::utf8_path(path);  // MuPDF takes UTF-8 names everywhere
    bool failed = false;
    fz_pixmap* pix = nullptr;
    fz_var(pix);
    fz_try(ctx) {
        // A whole page at 200 dpi, so the image has the page's proportions however few lines there
        // are.
        pix = render_lines(ctx, lines, 200);
        fz_save_pixmap_as_png(ctx, pix, name.c_str());
    }
    fz_always(ctx) { fz_drop_pixmap(ctx, pix); }
    fz_catch(ctx) { failed = true; }
    if (failed) throw std::runtime_error("cannot write " + name + ": " + fz_caught_message(ctx));
}

std::pair<int, int> png_size(const fs::path& path) {
    const std::string bytes = read_file(path);
    // Width and height sit at bytes 16 and 20, after the 8-byte signature and the first chunk's
    // length and type, so 24 bytes are enough. The name test starts at byte 1, as the signature's
    // first byte is not a letter.
    if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) throw std::runtime_error("not a PNG: " + path.string());
    auto be32 = [&](std::size_t at) {
        int v = 0;
        for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
        return v;
    };
    return {be32(16), be32(20)};
}

fs::path fake_engine_program() { return fs::u8path(QUILLON_FAKE_TESSERACT); }

// Tells whether a process has ended, without waiting for it.
bool process_gone(long pid) {
#if defined(_WIN32)
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return true;
    // A timeout of 0 polls: the handle is signalled once the process has ended.
    const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
#else
    // Signal 0 delivers nothing and just checks that the process can be signalled; a failure
    // counts as gone.
    if (::kill(static_cast<pid_t>(pid), 0) != 0) return true;
    // A container's first process may never reap, so a killed child can stay a zombie.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state letter follows the program name in parentheses, and the name may itself contain
    // spaces or parentheses, so the last one is sought: in "42 (a) b) Z 1" it leads to Z. If the
    // file cannot be read the line is empty and the answer is false.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
#endif
}

std::vector<std::string> list_dir(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(brightwick::paths::utf8_path(entry.path().filename()));
    // Directory iteration has no defined order; sorting lets tests compare against a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// Lays out the tree the engine program expects: it takes the folder three levels above its own
// file as the root. Use a fresh root for each object, because copy_file throws when the engine is
// already there.
FakeEngine::FakeEngine(fs::path root) : root_(std::move(root)) {
    const fs::path dir = root_ / "vendor" / "tesseract";
    fs::create_directories(dir);
    // Made in advance, as the program writes its images without creating a folder for them.
    fs::create_directories(images_dir());
#if defined(_WIN32)
    const fs::path engine = dir / "tesseract.exe";
#else
    const fs::path engine = dir / "tesseract";
#endif
    // A real copy and not a symbolic link: on Linux the program resolves its own path, and a link
    // would lead it to the original's folder instead of this root.
    fs::copy_file(fake_engine_program(), engine);
    fs::permissions(engine, fs::perms::owner_all);
    set_mode("words");
}

// The program reads this file when it starts, so a change affects later runs and not one already
// past that point.
void FakeEngine::set_mode(const std::string& mode) const { write_file(root_ / "mode", mode); }

// One entry per recognition run, the argument count followed by the arguments, such as "2 stdin
// stdout". Runs with --version end before the program logs them, and before the first logged run
// the list is empty.
std::vector<std::string> FakeEngine::calls() const {
    std::vector<std::string> out;
    std::ifstream in(root_ / "calls");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The start folder is set before the probe is reset, so a probe made after the reset already works
// with the new folder.
EngineScope::EngineScope(std::optional<fs::path> search_start) {
    brightwick::attachments::_set_tesseract_search_start(std::move(search_start));
    brightwick::attachments::_reset_tesseract_probe();
}

// Puts back the defaults and not the values found on entry, so scopes should not be nested. The
// time limit is included although the constructor leaves it alone, so that a test may change it
// within the scope.
EngineScope::~EngineScope() {
    brightwick::attachments::_set_tesseract_search_start(std::nullopt);
    brightwick::attachments::_set_ocr_time_limit(brightwick::attachments::kDefaultOcrTimeLimit);
    brightwick::attachments::_reset_tesseract_probe();
}

}  // namespace quillon::testing
