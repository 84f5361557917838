/*
 * Reads the first 30 bytes of a file, picks the format by its signature and takes width and height
 * from fixed offsets. PNG, BMP and TIFF sizes pass through one range check, while WebP fields are
 * too narrow to overflow an int. TIFF alone needs the whole file, so it is read again from the
 * start.
 */
#include "brightwick/attachments/image_header.h"

#include "brightwick/attachments/scaled_images.h"
#include "brightwick/core/byte_order.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace brightwick::attachments {
namespace {

using bytes::be32;
using bytes::le16;
using bytes::le24;
using bytes::le32;

std::optional<std::pair<int, int>> fits(std::uint64_t w, std::uint64_t h) {
    if (w == 0 || h == 0 || w > 0x7fffffff || h > 0x7fffffff) return std::nullopt;
    return std::pair{static_cast<int>(w), static_cast<int>(h)};
}

// The size in the first chunk of a WebP file (`h`: its first 30 bytes) in its lossy, lossless or extended form.
std::optional<std::pair<int, int>> webp_dimensions(const unsigned char* h) {
    // The furthest read below is d + 9, the last of the 30 bytes, so the caller must have read
    // them all.
    const unsigned char* d = h + 20;  // the first chunk's data
    if (std::memcmp(h + 12, "VP8 ", 4) == 0 && d[3] == 0x9d && d[4] == 0x01 && d[5] == 0x2a)
        return std::pair{le16(d + 6) & 0x3fff, le16(d + 8) & 0x3fff};
    if (std::memcmp(h + 12, "VP8L", 4) == 0 && d[0] == 0x2f) {
        // Each side is stored less one in 14 bits, width lowest: bits of 0x3fff give 16384 by 1.
        const std::uint32_t bits = le32(d + 1);
        return std::pair{static_cast<int>((bits & 0x3fff) + 1), static_cast<int>(((bits >> 14) & 0x3fff) + 1)};
    }
    if (std::memcmp(h + 12, "VP8X", 4) == 0)
        return std::pair{static_cast<int>(le24(d + 4)) + 1, static_cast<int>(le24(d + 7)) + 1};
    return std::nullopt;
}

}  // namespace

std::optional<std::pair<int, int>> header_dimensions(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char h[30] = {};
    in.read(reinterpret_cast<char*>(h), sizeof h);
    const std::streamsize got = in.gcount();
    if (got >= 24 && std::memcmp(h, "\x89PNG\r\n\x1a\n", 8) == 0 && std::memcmp(h + 12, "IHDR", 4) == 0)
        return fits(be32(h + 16), be32(h + 20));
    // Headers under 40 bytes are refused, since the older 12-byte one keeps 16-bit sides
    // elsewhere.
    if (got >= 26 && h[0] == 'B' && h[1] == 'M' && le32(h + 14) >= 40) {
        // A negative height marks rows stored top down. Widening before negating keeps -2^31
        // defined: it becomes 2^31, which fits() refuses.
        const auto height = static_cast<std::int32_t>(le32(h + 22));
        return fits(le32(h + 18), static_cast<std::uint64_t>(height < 0 ? -static_cast<std::int64_t>(height) : height));
    }
    if (got >= 4 && (std::memcmp(h, "II*\0", 4) == 0 || std::memcmp(h, "MM\0*", 4) == 0)) {
        // A file shorter than 30 bytes has set the fail bit, and seekg would do nothing until it
        // is cleared.
        in.clear();
        in.seekg(0);
        const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (const auto size = tiff_dimensions(file)) return fits(size->first, size->second);
        return std::nullopt;
    }
    if (got >= 30 && std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "WEBP", 4) == 0) return webp_dimensions(h);
    return std::nullopt;
}

}  // namespace brightwick::attachments
