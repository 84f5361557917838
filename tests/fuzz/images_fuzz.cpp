// Any bytes read as each large-image type that Quillon scales as it reads (BMP, TIFF, WebP).
// Properties: a reader gives exactly the scaled size's grey pixels, nothing (for a kind it leaves to
// MuPDF), or a DocumentError; nothing else escapes and nothing crashes.
#include "brightwick/attachments/books.h"
#include "brightwick/attachments/scaled_images.h"
#include "fuzz_check.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace att = brightwick::attachments;

namespace {

constexpr int kWidth = 32, kHeight = 24;

void check(const std::optional<std::vector<unsigned char>>& grey) {
    if (grey) FUZZ_CHECK(grey->size() == static_cast<std::size_t>(kWidth * kHeight), std::to_string(grey->size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    try {
        check(att::scaled_bmp(bytes, kWidth, kHeight));
    } catch (const att::DocumentError&) {
    }
    try {
        check(att::scaled_tiff(bytes, kWidth, kHeight));
    } catch (const att::DocumentError&) {
    }
    try {
        check(att::scaled_webp(bytes, kWidth, kHeight));
    } catch (const att::DocumentError&) {
    }
    return 0;
}
