/*
 * Turns the bytes of TIFF, BMP and WebP images into a grey raster of the wanted size, one byte a
 * pixel, top row first. The TIFF and BMP decoders make each source row grey and pass it to a
 * GreyRowScaler, which averages rows and columns as they arrive, so a decoder keeps a row, a strip
 * or a row of tiles rather than its own full-size grey image. Rows must be added in the order they
 * are stored, and finish() must come last, since it writes the output row still being summed. WebP
 * skips the scaler, because libwebp scales while it decodes. An empty optional means the image is
 * not handled here, while DocumentError carries a message about a file that cannot be read.
 */
#include "brightwick/attachments/scaled_images.h"
#include "brightwick/core/byte_order.h"

#include "brightwick/attachments/books.h"
#include "brightwick/attachments/pdf.h"
#include "brightwick/core/number_text.h"

#include <tiffio.h>
#include <webp/decode.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace brightwick::attachments {

// The output starts as 255, so whatever no source pixel reaches is white; the decoders rely on
// this when an image breaks off early.
GreyRowScaler::GreyRowScaler(std::uint32_t source_width, std::uint32_t source_height, int width, int height,
                             bool bottom_up)
    : _source_height(source_height),
      _width(width),
      _height(height),
      _bottom_up(bottom_up),
      _column(source_width),
      _sums(static_cast<std::size_t>(width), 0),
      _counts(static_cast<std::size_t>(width), 0),
      _out(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 255) {
    // Each source column is given its output column once, so that adding a row needs no division.
    // The product is taken in 64 bits because two large widths would overflow 32. With 10 source
    // columns and a width of 4 the table is 0,0,0,1,1,2,2,2,3,3.
    for (std::uint32_t x = 0; x < source_width; ++x)
        _column[x] = static_cast<int>(static_cast<std::uint64_t>(x) * static_cast<std::uint64_t>(width) / source_width);
}

void GreyRowScaler::add(const unsigned char* row) { add_repeated(row, 1); }

// Adds `count` identical source rows without looping over them one by one: each pass takes as many
// as fall into the same output row and weights the sums by that number. Long stretches of
// background therefore cost one pass for each output row they touch.
void GreyRowScaler::add_repeated(const unsigned char* row, std::uint64_t count) {
    const auto h = static_cast<std::uint64_t>(_source_height), height = static_cast<std::uint64_t>(_height);
    // Rows past the declared source height are dropped, which keeps `target` inside the output
    // whatever the caller adds.
    while (count > 0 && _next < _source_height) {
        // `_next` counts rows in the order they arrive, while `y` is the place in the picture,
        // counted from the top. For a bottom-up source the first row to arrive is h - 1, so the
        // output is filled from its last row upwards.
        const std::uint64_t y = _bottom_up ? h - 1 - _next : _next;
        const auto target = static_cast<int>(y * height / h);
        // The very first row only chooses where to begin; there is nothing to flush yet.
        if (_next == 0) _row = target;
        // Source rows of one output row arrive next to each other in either direction, so a new
        // target means the old one is complete.
        if (target != _row) {
            flush();
            _row = target;
        }
        // The source rows of this output row still to come: from y to its first or last one.
        const std::uint64_t first = (static_cast<std::uint64_t>(target) * h + height - 1) / height;
        // Both bounds are divisions rounded up, the inverse of the rounded-down one that gives
        // `target`. With h = 10 and height = 4, target 1 has first = 13 / 4 = 3 and last = 23 / 4
        // - 1 = 4, and indeed rows 3 and 4 both map to 1.
        const std::uint64_t last = ((static_cast<std::uint64_t>(target) + 1) * h + height - 1) / height - 1;
        // Going down, the rows left in this output row run from y to `last`; going up, from y to
        // `first`. y lies between the two, so n is at least 1 and the loop moves on.
        const std::uint64_t n = std::min(count, _bottom_up ? y - first + 1 : last - y + 1);
        for (std::size_t x = 0; x < _column.size(); ++x) {
            const auto to = static_cast<std::size_t>(_column[x]);
            // The count grows along with the sum, as output pixels can cover different numbers of
            // source pixels and each needs its own divisor.
            _sums[to] += row[x] * n;
            _counts[to] += n;
        }
        _next += static_cast<std::uint32_t>(n);
        count -= n;
    }
}

// Writes the averages of the current output row, rounded down. A column with a count of 0 is
// passed over, which avoids a division by zero and leaves its white in place.
void GreyRowScaler::flush() {
    for (int x = 0; x < _width; ++x)
        if (_counts[static_cast<std::size_t>(x)] > 0)
            _out[static_cast<std::size_t>(_row) * static_cast<std::size_t>(_width) + static_cast<std::size_t>(x)] =
                static_cast<unsigned char>(_sums[static_cast<std::size_t>(x)] / _counts[static_cast<std::size_t>(x)]);
    // The sums are shared by all output rows, so they must be zero before the next one starts.
    std::fill(_sums.begin(), _sums.end(), 0);
    std::fill(_counts.begin(), _counts.end(), 0);
}

// add_repeated() writes a row when the next one begins, so the last row is still in the sums and
// is written here. The raster is moved out, which leaves the scaler with nothing to write into:
// call this once, at the end.
std::vector<unsigned char> GreyRowScaler::finish() {
    flush();
    return std::move(_out);
}

namespace {

// The weights add up to 1000, so 255 for all three gives exactly 255 and the result fits a byte.
// Pure red gives 299 * 255 / 1000 = 76.
unsigned char luma(unsigned r, unsigned g, unsigned b) { return static_cast<unsigned char>((299 * r + 587 * g + 114 * b) / 1000); }

// ---------------------------------------------------------------------------------------------
// TIFF: libtiff reads the file from memory (no name reaches it) a row, a strip or a row of tiles
// at a time.
// ---------------------------------------------------------------------------------------------

struct Memory {
    // Borrowed, not copied: the string must outlive the TIFF handle that reads through it.
    const std::string* bytes;
    // The read position, moved by both memory_read and memory_seek. It may lie past the end of the
    // bytes.
    toff_t at = 0;
};

// Gives at most what is left and returns that count, so libtiff sees a short read at the end of
// the bytes. A position past the end counts as nothing left; the comparison comes before the
// subtraction because the types are unsigned and would wrap.
tsize_t memory_read(thandle_t handle, tdata_t out, tsize_t size) {
    auto* m = static_cast<Memory*>(handle);
    const toff_t left = m->bytes->size() > m->at ? m->bytes->size() - m->at : 0;
    const auto n = static_cast<toff_t>(std::min<toff_t>(static_cast<toff_t>(size), left));
    std::memcpy(out, m->bytes->data() + m->at, static_cast<std::size_t>(n));
    m->at += n;
    return static_cast<tsize_t>(n);
}
tsize_t memory_write(thandle_t, tdata_t, tsize_t) { return 0; }
// `offset` is unsigned, so a backward seek arrives as a huge number and the addition wraps round
// to the right place: from 100, an offset of -20 gives 80. The result is not held to the size,
// which is why memory_read checks it.
toff_t memory_seek(thandle_t handle, toff_t offset, int whence) {
    auto* m = static_cast<Memory*>(handle);
    const toff_t base = whence == SEEK_CUR ? m->at : whence == SEEK_END ? m->bytes->size() : 0;
    m->at = base + offset;
    return m->at;
}
// Nothing to release: the Memory and its string belong to the caller.
int memory_close(thandle_t) { return 0; }
toff_t memory_size(thandle_t handle) { return static_cast<Memory*>(handle)->bytes->size(); }
// A 0 says that the bytes cannot be mapped, so libtiff fetches them through memory_read.
int memory_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void memory_unmap(thandle_t, tdata_t, toff_t) {}

// libtiff's messages go nowhere: a file it cannot read is refused or drawn by MuPDF instead. Given
// with each file opened (1: handled, so libtiff's process-wide handlers are not called), so that
// reads on several threads set nothing shared.
int quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// TIFFClose still calls memory_close with the Memory, so the Memory has to be declared before the
// pointer that uses this deleter and is then destroyed after it.
struct TiffCloser {
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};

// Grey rows from a row of samples as TIFFReadScanline gives them (contiguous samples of 1, 8 or 16
// bits; grey with either polarity, RGB, or a palette).
class ScanlineGrey {
public:
    // The palette is turned to grey once here, so that each pixel costs one lookup. If the colour
    // map is missing the palette stays empty, and usable() then refuses the image.
    ScanlineGrey(TIFF* tif, std::uint32_t width, std::uint16_t bits, std::uint16_t samples, std::uint16_t photometric)
        : _width(width), _bits(bits), _samples(samples), _photometric(photometric), _grey(width) {
        if (photometric == PHOTOMETRIC_PALETTE) {
            std::uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
            if (TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b) && r && g && b) {
                const std::size_t n = std::size_t{1} << bits;
                _palette.resize(n);
                // Colour map entries have 16 bits; the shift keeps the high byte, so 0xFFFF
                // becomes 255.
                for (std::size_t i = 0; i < n; ++i) _palette[i] = luma(r[i] >> 8, g[i] >> 8, b[i] >> 8);
            }
        }
    }

    // Must be true before row() is called, as row() checks nothing itself. What is refused here
    // goes to the RGBA reader in scaled_tiff.
    bool usable() const {
        const bool bits_ok = _bits == 1 || _bits == 8 || _bits == 16;
        if (!bits_ok || _samples > 8) return false;
        switch (_photometric) {
        case PHOTOMETRIC_MINISWHITE:
        case PHOTOMETRIC_MINISBLACK: return _samples >= 1;
        // Three samples are the least that luma needs; further ones, such as alpha, are stepped
        // over by row().
        case PHOTOMETRIC_RGB: return _samples >= 3 && _bits != 1;
        // With 8 bits the palette has 256 entries, so any byte is a valid index.
        case PHOTOMETRIC_PALETTE: return _samples == 1 && _bits == 8 && !_palette.empty();
        default: return false;
        }
    }

    // Converts one row into the buffer kept by this object and returns a pointer to it. The next
    // call overwrites that buffer, so the caller has to use the row first, as scaled_tiff does by
    // adding it to the scaler at once.
    const unsigned char* row(const unsigned char* samples) {
        const std::size_t step = _bits == 16 ? 2 : 1;
        for (std::uint32_t x = 0; x < _width; ++x) {
            unsigned value;
            if (_bits == 1) {
                // The leftmost pixel is the highest bit: x = 10 is read from byte 1 with a shift
                // of 5.
                value = (samples[x >> 3] >> (7 - (x & 7))) & 1 ? 255 : 0;
            } else {
                // The byte where pixel x starts, with all its samples counted. For 16-bit RGB with
                // alpha, pixel 3 starts at 3 * 4 * 2 = 24.
                const std::size_t at = static_cast<std::size_t>(x) * _samples * step;
                // 16-bit samples in the machine's order: their high byte.
                const auto sample = [&](std::size_t i) -> unsigned {
                    if (step == 1) return samples[at + i];
                    std::uint16_t v;
                    std::memcpy(&v, samples + at + 2 * i, 2);
                    return v >> 8;
                };
                value = _photometric == PHOTOMETRIC_RGB       ? luma(sample(0), sample(1), sample(2))
                        : _photometric == PHOTOMETRIC_PALETTE ? _palette[samples[at]]
                                                              : sample(0);
            }
            // Here 0 stands for white, so the value is turned over to give 0 as black like the
            // other kinds.
            if (_photometric == PHOTOMETRIC_MINISWHITE) value = 255 - value;
            _grey[x] = static_cast<unsigned char>(value);
        }
        return _grey.data();
    }

private:
    std::uint32_t _width;
    std::uint16_t _bits;
    std::uint16_t _samples;
    std::uint16_t _photometric;
    std::vector<unsigned char> _palette;
    std::vector<unsigned char> _grey;
};

// The largest piece of raster libtiff's RGBA reader is given at once (a strip or a row of tiles),
// and the largest single allocation libtiff may make.
constexpr std::uint64_t kRgbaPieceBytes = 64u << 20;
constexpr tmsize_t kTiffAllocationBytes = 128 << 20;

}  // namespace

namespace {

// Returns null when libtiff does not accept the bytes. The handle keeps the address of `memory`,
// so that object must stay where it is until the handle is closed.
std::unique_ptr<TIFF, TiffCloser> open_tiff(Memory& memory) {
    // No allocation of libtiff's own may pass kTiffAllocationBytes, whatever a (damaged) header says.
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, kTiffAllocationBytes);
    TIFFOpenOptionsSetErrorHandlerExtR(options, quiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, quiet, nullptr);
    std::unique_ptr<TIFF, TiffCloser> tif(TIFFClientOpenExt("image", "rm", &memory, memory_read, memory_write, memory_seek,
                                                            memory_close, memory_size, memory_map, memory_unmap, options));
    // The options are needed just for the opening call, and are freed whether or not it succeeded.
    TIFFOpenOptionsFree(options);
    return tif;
}

}  // namespace

// Reads the size from the directory without decoding pixels. An unreadable file gives an empty
// optional here, where scaled_tiff throws.
std::optional<std::pair<std::uint32_t, std::uint32_t>> tiff_dimensions(const std::string& bytes) {
    Memory memory{&bytes};
    const std::unique_ptr<TIFF, TiffCloser> tif = open_tiff(memory);
    if (!tif) return std::nullopt;
    std::uint32_t w = 0, h = 0;
    if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h) || w == 0 || h == 0)
        return std::nullopt;
    return std::pair{w, h};
}

// Plain layouts are read by scanline, and the rest as RGBA strips or tiles. If the very first
// piece cannot be decoded the result is empty, so the caller does not get a blank picture; after a
// later failure the part already drawn is kept.
std::optional<std::vector<unsigned char>> scaled_tiff(const std::string& bytes, int width, int height) {
    Memory memory{&bytes};
    const std::unique_ptr<TIFF, TiffCloser> tif = open_tiff(memory);
    if (!tif) throw DocumentError("The TIFF image cannot be read; the file may be damaged.");
    std::uint32_t w = 0, h = 0;
    // These starting values count: TIFFGetField leaves its variable alone when the tag is absent,
    // so a file without a photometric tag is taken as grey with 0 as white.
    std::uint16_t bits = 1, samples = 1, photometric = PHOTOMETRIC_MINISWHITE, planar = PLANARCONFIG_CONTIG,
                  compression = COMPRESSION_NONE;
    TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_COMPRESSION, &compression);
    TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric);
    // This stands before the scaler and the line buffers so that their sizes are bounded. The
    // product is taken as a double because w * h could overflow 32 bits.
    if (w == 0 || h == 0 || w > static_cast<std::uint32_t>(kImageSide) || h > static_cast<std::uint32_t>(kImageSide) || static_cast<double>(w) * h > kImagePixels)
        return std::nullopt;
    GreyRowScaler scaler(w, h, width, height);

    // JPEG-compressed colour is handed over as RGB.
    if (photometric == PHOTOMETRIC_YCBCR && compression == COMPRESSION_JPEG) {
        // Set before TIFFScanlineSize and the first read, since it changes how many bytes a
        // scanline has. The local `photometric` follows, so that ScanlineGrey treats the samples
        // as RGB.
        TIFFSetField(tif.get(), TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        photometric = PHOTOMETRIC_RGB;
    }
    ScanlineGrey grey(tif.get(), w, bits, samples, photometric);
    // Scanline reads do not work on tiled files, and with separate planes a scanline would hold
    // one colour alone, so both go to the RGBA reader.
    if (!TIFFIsTiled(tif.get()) && planar == PLANARCONFIG_CONTIG && grey.usable()) {
        std::vector<unsigned char> line(static_cast<std::size_t>(TIFFScanlineSize(tif.get())));
        for (std::uint32_t y = 0; y < h; ++y) {
            if (TIFFReadScanline(tif.get(), line.data(), y, 0) < 0) {
                if (y == 0) return std::nullopt;
                break;  // a short image: the rest stays white
            }
            scaler.add(grey.row(line.data()));
        }
        return scaler.finish();
    }

    // Anything else through libtiff's RGBA reader, a strip or a row of tiles at a time.
    char message[1024] = {};
    if (!TIFFRGBAImageOK(tif.get(), message)) return std::nullopt;
    std::vector<unsigned char> row(w);
    if (!TIFFIsTiled(tif.get())) {
        // A file without this tag gets libtiff's default, a huge number meaning one strip for the
        // whole image; the min below brings it down to h.
        std::uint32_t per_strip = h;
        TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ROWSPERSTRIP, &per_strip);
        per_strip = std::min(per_strip, h);
        // Four bytes a pixel against 67,108,864: a strip of 5000 x 3000 takes 60,000,000 and
        // passes, one of 5000 x 4000 takes 80,000,000 and is refused before anything is allocated.
        if (static_cast<std::uint64_t>(w) * per_strip * 4 > kRgbaPieceBytes) return std::nullopt;
        std::vector<std::uint32_t> raster(static_cast<std::size_t>(w) * per_strip);
        for (std::uint32_t y = 0; y < h; y += per_strip) {
            // The last strip may be shorter: with h = 100 and 30 rows a strip, the one at y = 90
            // has 10. The flip below counts from `rows`, not from `per_strip`.
            const std::uint32_t rows = std::min(per_strip, h - y);
            if (!TIFFReadRGBAStrip(tif.get(), y, raster.data())) {
                if (y == 0) return std::nullopt;
                break;
            }
            // libtiff's RGBA pieces stand bottom row first; rows go to the scaler from the top.
            for (std::uint32_t r = 0; r < rows; ++r) {
                const std::uint32_t* px = raster.data() + static_cast<std::size_t>(rows - 1 - r) * w;
                for (std::uint32_t x = 0; x < w; ++x) row[x] = luma(TIFFGetR(px[x]), TIFFGetG(px[x]), TIFFGetB(px[x]));
                scaler.add(row.data());
            }
        }
        return scaler.finish();
    }
    std::uint32_t tile_w = 0, tile_h = 0;
    TIFFGetField(tif.get(), TIFFTAG_TILEWIDTH, &tile_w);
    TIFFGetField(tif.get(), TIFFTAG_TILELENGTH, &tile_h);
    if (tile_w == 0 || tile_h == 0) return std::nullopt;
    // Rounded up, so a partly used tile at the right edge counts: 1000 pixels in tiles of 256 make
    // 4.
    const std::uint32_t across = (w + tile_w - 1) / tile_w;
    // Bounds the tile buffer and the band together, as the band holds one byte a pixel and is no
    // wider than `across` tiles.
    if (static_cast<std::uint64_t>(tile_w) * tile_h * 4 * (across + 1) > kRgbaPieceBytes) return std::nullopt;
    std::vector<std::uint32_t> tile(static_cast<std::size_t>(tile_w) * tile_h);
    // One row of tiles as grey rows, w x tile_h.
    std::vector<unsigned char> band(static_cast<std::size_t>(w) * tile_h, 255);
    for (std::uint32_t y = 0; y < h; y += tile_h) {
        // The bottom row of tiles can reach below the image; just the rows inside it are copied
        // and passed on.
        const std::uint32_t rows = std::min(tile_h, h - y);
        for (std::uint32_t x0 = 0; x0 < w; x0 += tile_w) {
            if (!TIFFReadRGBATile(tif.get(), x0, y, tile.data())) {
                if (y == 0 && x0 == 0) return std::nullopt;
                continue;  // a damaged tile stays white
            }
            // A tile's raster is tile_w x tile_h, bottom row first; an edge tile's rows of the image
            // are its last `rows` rows counted from the bottom.
            for (std::uint32_t r = 0; r < rows; ++r) {
                // The flip uses the full tile height even at the bottom edge. With tile_h = 256
                // and h = 300, the second row of tiles has 44 rows, and its top one is raster row
                // 255, its last one raster row 212.
                const std::uint32_t* px = tile.data() + static_cast<std::size_t>(tile_h - 1 - r) * tile_w;
                // The second condition leaves out the padding of a tile that reaches past the
                // right edge.
                for (std::uint32_t x = 0; x < tile_w && x0 + x < w; ++x)
                    band[static_cast<std::size_t>(r) * w + x0 + x] = luma(TIFFGetR(px[x]), TIFFGetG(px[x]), TIFFGetB(px[x]));
            }
        }
        // The scaler takes full-width rows, so the band is passed on after every tile across has
        // been handled.
        for (std::uint32_t r = 0; r < rows; ++r) scaler.add(band.data() + static_cast<std::size_t>(r) * w);
    }
    return scaler.finish();
}

namespace {

using bytes::le16;
using bytes::le32;

}  // namespace

// Reads the header by fixed offsets, then feeds rows in file order. Kinds it does not know give an
// empty optional; a known kind whose pixel data ends early is completed with background.
std::optional<std::vector<unsigned char>> scaled_bmp(const std::string& file, int width, int height) {
    const auto* b = reinterpret_cast<const unsigned char*>(file.data());
    // 14 bytes of file header and 40 of info header: with 54 present, the fixed fields below can
    // be read without further checks.
    if (file.size() < 54 || b[0] != 'B' || b[1] != 'M') return std::nullopt;
    const std::uint32_t offset = le32(b + 10), info = le32(b + 14);
    // The sum is taken in 64 bits, since a header size near the top of 32 bits would wrap and
    // pass. An offset below the file size leaves at least one byte of pixel data.
    if (info < 40 || 14 + static_cast<std::uint64_t>(info) > file.size() || offset >= file.size()) return std::nullopt;
    // The sign tells the row order: positive is bottom row first, negative top row first.
    const auto signed_height = static_cast<std::int32_t>(le32(b + 22));
    const std::uint32_t w = le32(b + 18), bits = le16(b + 28), compression = le32(b + 30);
    const bool bottom_up = signed_height > 0;
    // Negated in 64 bits because -2147483648 has no positive counterpart in 32.
    const std::uint32_t h = bottom_up ? static_cast<std::uint32_t>(signed_height)
                                      : static_cast<std::uint32_t>(-static_cast<std::int64_t>(signed_height));
    constexpr std::uint32_t kRgb = 0, kRle8 = 1, kRle4 = 2, kBitfields = 3;
    const bool palette_kind = bits == 1 || bits == 4 || bits == 8;
    const bool known = (compression == kRgb && (palette_kind || bits == 24 || bits == 32)) ||
                       (compression == kRle8 && bits == 8) || (compression == kRle4 && bits == 4) ||
                       (compression == kBitfields && bits == 32);
    if (w == 0 || h == 0 || w > static_cast<std::uint32_t>(kImageSide) || h > static_cast<std::uint32_t>(kImageSide) || static_cast<double>(w) * h > kImagePixels || !known ||
        (compression != kRgb && compression != kBitfields && !bottom_up))
        return std::nullopt;
    // The palette as grey (BGR0 entries after the header).
    std::vector<unsigned char> palette(256, 0);
    if (palette_kind) {
        std::uint32_t colours = le32(b + 46);
        // 0 means the full number for the depth, and larger numbers are cut to it: with 4 bits,
        // both 0 and 300 become 16. This also keeps the writes within the 256 entries.
        if (colours == 0 || colours > (1u << bits)) colours = 1u << bits;
        const std::uint64_t at = 14 + static_cast<std::uint64_t>(info);
        // A palette cut off by the end of the file is read as far as it goes; the entries left
        // over stay black.
        for (std::uint32_t i = 0; i < colours && at + 4 * i + 3 < file.size(); ++i)
            palette[i] = luma(b[at + 4 * i + 2], b[at + 4 * i + 1], b[at + 4 * i]);
    }
    // 32-bit with bit fields (the masks follow the first 40 bytes of the header, in it or after it):
    // only the usual order, blue in the low byte, is read here.
    if (compression == kBitfields) {
        const unsigned char* masks = b + 54;
        if (file.size() < 66 || le32(masks) != 0x00FF0000 || le32(masks + 4) != 0x0000FF00 ||
            le32(masks + 8) != 0x000000FF)
            return std::nullopt;
    }

    GreyRowScaler scaler(w, h, width, height, bottom_up);
    std::vector<unsigned char> row(w, 255);
    const unsigned char* data = b + offset;
    const std::size_t size = file.size() - offset;
    if (compression == kRgb || compression == kBitfields) {
        // Rows are padded to a multiple of four bytes. Ten pixels of 24 bits are 240 bits, so (240
        // + 31) / 32 = 8 words, or 32 bytes.
        const std::size_t stride = ((static_cast<std::size_t>(w) * bits + 31) / 32) * 4;
        for (std::uint32_t y = 0; y < h; ++y) {
            const std::size_t at = static_cast<std::size_t>(y) * stride;
            if (at + stride > size) {
                std::fill(row.begin(), row.end(), 255);  // a short file: the rest is white
                scaler.add_repeated(row.data(), h - y);
                break;
            }
            const unsigned char* r = data + at;
            for (std::uint32_t x = 0; x < w; ++x) {
                // Below 8 bits the leftmost pixel sits in the highest bits, so an even x takes the
                // upper half of a byte at 4 bits. Colours are stored blue first, hence the falling
                // offsets into luma, and the fourth byte of a 32-bit pixel is ignored.
                switch (bits) {
                case 1: row[x] = palette[(r[x >> 3] >> (7 - (x & 7))) & 1]; break;
                case 4: row[x] = palette[(r[x >> 1] >> ((x & 1) ? 0 : 4)) & 15]; break;
                case 8: row[x] = palette[r[x]]; break;
                case 24: row[x] = luma(r[3 * x + 2], r[3 * x + 1], r[3 * x]); break;
                default: row[x] = luma(r[4 * x + 2], r[4 * x + 1], r[4 * x]); break;
                }
            }
            scaler.add(row.data());
        }
        return scaler.finish();
    }
    // Run-length encoded, bottom row first: runs and literal stretches until the end of each row;
    // pixels a file skips (its jumps) stay the background, palette entry 0.
    std::uint32_t y = 0, x = 0;
    std::fill(row.begin(), row.end(), palette[0]);
    // x goes on counting past the right edge while nothing is stored there, so a run that is too
    // long is cut off instead of spilling into the next row.
    const auto put = [&](unsigned index) {
        if (x < w) row[x] = palette[index & 0xFF];
        ++x;
    };
    // The row must go to the scaler before it is refilled, as both use the same buffer.
    const auto end_row = [&] {
        scaler.add(row.data());
        std::fill(row.begin(), row.end(), palette[0]);
        x = 0;
        ++y;
    };
    // Codes come in pairs of bytes. The loop also stops once h rows are complete, whatever data
    // follows.
    for (std::size_t at = 0; at + 1 < size && y < h;) {
        const unsigned count = data[at], value = data[at + 1];
        at += 2;
        if (count > 0) {
            // At 4 bits a run alternates between the two halves of the value: count 5 with 0x3A
            // gives 3, 10, 3, 10, 3.
            for (unsigned i = 0; i < count; ++i)
                put(bits == 8 ? value : (i % 2 == 0 ? value >> 4 : value & 15));
            continue;
        }
        if (value == 0) {  // end of the row
            end_row();
        } else if (value == 1) {  // end of the image
            break;
        } else if (value == 2) {  // a jump right and down
            if (at + 1 >= size) break;
            const unsigned dx = data[at], dy = data[at + 1];
            at += 2;
            if (dy > 0 && y < h) {
                // end_row() sets x to 0, but a jump is relative to the current column, so the
                // column is carried over.
                const std::uint32_t keep = x;
                end_row();  // the current row, then dy - 1 rows of background
                // For dy = 3, end_row() passes on the current row and this adds two of background,
                // so y has moved by 3. The min stops a jump at the bottom of the image.
                scaler.add_repeated(row.data(), std::min<std::uint64_t>(dy - 1, h - y));
                y += std::min<std::uint32_t>(dy - 1, h - y);
                x = keep;
            }
            x += dx;
        } else {  // `value` pixels as they stand, padded to two bytes
            // At 4 bits an odd count still fills its last byte: 5 pixels take 3 bytes, and the
            // padding below moves `at` by 4.
            const std::size_t bytes = bits == 8 ? value : (value + 1) / 2;
            if (at + bytes > size) break;
            for (unsigned i = 0; i < value; ++i)
                put(bits == 8 ? data[at + i] : (i % 2 == 0 ? data[at + i / 2] >> 4 : data[at + i / 2] & 15));
            at += bytes + (bytes & 1);
        }
    }
    // Reached when the data ends, or the end-of-image code comes, before the last row was closed;
    // without it that row would be lost.
    if (y < h) {  // the row drawn so far, then background
        end_row();
        scaler.add_repeated(row.data(), h - std::min(y, h));
    }
    return scaler.finish();
}

// Unlike the other two, this one has no empty result: whatever it cannot decode is thrown as
// DocumentError. The size is checked from the header first, before libwebp allocates memory for
// pixels.
std::vector<unsigned char> scaled_webp(const std::string& bytes, int width, int height) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config) || WebPGetFeatures(data, bytes.size(), &config.input) != VP8_STATUS_OK)
        throw DocumentError("The WebP image cannot be read; the file may be damaged.");
    const double pixels = static_cast<double>(config.input.width) * config.input.height;
    // A lossless image is decoded whole (its pixels refer back to earlier ones), four bytes a pixel.
    if (pixels > kImagePixels) throw DocumentError("The WebP image cannot be read; the file may be damaged.");
    if (config.input.format == 2 && pixels > kLosslessWebpPixels)
        throw DocumentError("The WebP image is " + text::grouped_integer(config.input.width) + " × " +
                            text::grouped_integer(config.input.height) + " pixels stored losslessly; Quillon reads " +
                            "lossless WebP images of at most " +
                            text::grouped_integer(static_cast<std::int64_t>(kLosslessWebpPixels / 1e6)) + " megapixels.");
    // Straight to the scaled size, as luma: the Y plane is the grey image.
    config.options.use_scaling = 1;
    config.options.scaled_width = width;
    config.options.scaled_height = height;
    config.output.colorspace = MODE_YUV;
    // libwebp allocates the output buffer itself, so it is released on the failing path as well as
    // after the copy.
    if (WebPDecode(data, bytes.size(), &config) != VP8_STATUS_OK) {
        WebPFreeDecBuffer(&config.output);
        throw DocumentError("The WebP image cannot be read; the file may be damaged.");
    }
    const WebPYUVABuffer& yuv = config.output.u.YUVA;
    std::vector<unsigned char> out(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    // Rows of the Y plane lie y_stride bytes apart, which need not equal the width, so they are
    // copied pixel by pixel into the tight output. A Y of 126 becomes 110 * 255 / 219 = 128.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Video range (16 to 235) to full range.
            const int v = (static_cast<int>(yuv.y[static_cast<std::size_t>(y) * static_cast<std::size_t>(yuv.y_stride) +
                                                 static_cast<std::size_t>(x)]) - 16) * 255 / 219;
            // Y values outside 16 to 235 would leave the byte range: 240 gives 260 and is held to
            // 255, and values below 16 turn negative and become 0.
            out[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)] =
                static_cast<unsigned char>(std::clamp(v, 0, 255));
        }
    // `yuv` refers into this buffer, so it is freed after the last pixel has been read.
    WebPFreeDecBuffer(&config.output);
    return out;
}

}  // namespace brightwick::attachments
