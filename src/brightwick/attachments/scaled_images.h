// Large images read a row at a time and scaled down to grey as they are read, so that a huge image
// never stands whole in memory before OCR: TIFF through libtiff, WebP through libwebp, BMP here
// (MuPDF reads none of them in pieces, and WebP not at all). PNG has its own reader beside MuPDF's
// (pdf.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brightwick::attachments {

// Rows of an image of `source_width` x `source_height` grey pixels, taken top to bottom (or bottom
// to top), averaged into `width` x `height` (each output pixel the mean of the source pixels that
// fall in it).
class GreyRowScaler {
public:
    GreyRowScaler(std::uint32_t source_width, std::uint32_t source_height, int width, int height,
                  bool bottom_up = false);

    // The next row: one grey value for each source column.
    void add(const unsigned char* row);
    // The same row `count` times (the rest of a short image, say), at the cost of the output rows it
    // covers.
    void add_repeated(const unsigned char* row, std::uint64_t count);

    // The scaled image, `width` x `height` bytes, rows not given left white.
    std::vector<unsigned char> finish();

private:
    void flush();

    std::uint32_t _source_height;
    int _width;
    int _height;
    bool _bottom_up;
    std::uint32_t _next = 0;  // how many source rows have been added
    int _row = 0;             // the output row being summed
    std::vector<int> _column;
    std::vector<std::uint64_t> _sums;
    std::vector<std::uint64_t> _counts;
    std::vector<unsigned char> _out;
};

// The first image of a TIFF file (its bytes) scaled to `width` x `height` grey pixels; nothing when
// libtiff cannot read it in pieces (the caller then lets MuPDF draw it). Throws DocumentError for a
// file libtiff cannot open.
std::optional<std::vector<unsigned char>> scaled_tiff(const std::string& file, int width, int height);

// Width and height from a TIFF file's first image, as libtiff reads them; nothing when it cannot.
std::optional<std::pair<std::uint32_t, std::uint32_t>> tiff_dimensions(const std::string& file);

// Each reader refuses an image above kImagePixels or with a side above kImageSide (its header may
// say otherwise than the one the caller read) by giving nothing.

// A BMP image (1-, 4- and 8-bit palettes, 24- and 32-bit colour, run-length encoded or not) scaled
// to `width` x `height` grey pixels; nothing for a kind it does not read (the caller then lets
// MuPDF draw it).
std::optional<std::vector<unsigned char>> scaled_bmp(const std::string& file, int width, int height);

// A WebP image decoded straight to `width` x `height` grey pixels (libwebp scales as it decodes).
// Throws DocumentError for a damaged file, and for a losslessly stored one above kLosslessWebpPixels,
// which libwebp can only decode whole.
std::vector<unsigned char> scaled_webp(const std::string& file, int width, int height);

inline constexpr double kLosslessWebpPixels = 100e6;

}  // namespace brightwick::attachments
