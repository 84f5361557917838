// Large images read a row at a time and scaled down to grey as they are read, so that a huge image
// never stands whole in memory before OCR: TIFF through libtiff, WebP through libwebp (MuPDF reads
// neither in pieces, and WebP not at all). PNG has its own reader beside MuPDF's (pdf.cpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace brightwick::attachments {

// Rows of an image of `source_width` x `source_height` grey pixels, taken top to bottom, averaged
// into `width` x `height` (each output pixel the mean of the source pixels that fall in it).
class GreyRowScaler {
public:
    GreyRowScaler(std::uint32_t source_width, std::uint32_t source_height, int width, int height);

    // The next row: one grey value for each source column.
    void add(const unsigned char* row);

    // The scaled image, `width` x `height` bytes, rows not given left white.
    std::vector<unsigned char> finish();

private:
    void flush();

    std::uint32_t _source_height;
    int _width;
    int _height;
    std::uint32_t _next = 0;  // the next source row
    int _row = 0;             // the output row being summed
    std::vector<int> _column;
    std::vector<std::uint32_t> _sums;
    std::vector<std::uint32_t> _counts;
    std::vector<unsigned char> _out;
};

// The first image of a TIFF file scaled to `width` x `height` grey pixels; nothing when libtiff
// cannot read it in pieces (the caller then lets MuPDF draw it). Throws DocumentError for a file
// libtiff cannot open.
std::optional<std::vector<unsigned char>> scaled_tiff(const std::filesystem::path& path, int width, int height);

// A WebP image decoded straight to `width` x `height` grey pixels (libwebp scales as it decodes).
// Throws DocumentError for a damaged file, and for a losslessly stored one above kLosslessWebpPixels,
// which libwebp can only decode whole.
std::vector<unsigned char> scaled_webp(const std::filesystem::path& path, int width, int height);

inline constexpr double kLosslessWebpPixels = 100e6;

}  // namespace brightwick::attachments
