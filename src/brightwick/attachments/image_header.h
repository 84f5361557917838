// An image's size as its file's header gives it, read by Quillon itself for the types whose
// headers it knows (PNG, BMP, TIFF, WebP), before any pixel is decoded. Pure functions over the
// file; safe on any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <utility>

namespace brightwick::attachments {

// Width and height from the header of a PNG, BMP, TIFF or WebP (lossy, lossless or extended) file;
// nothing for other types and for a header that gives no size (a PNG, BMP or TIFF side of zero or
// past 2^31 gives none).
std::optional<std::pair<int, int>> header_dimensions(const std::filesystem::path& path);

}  // namespace brightwick::attachments
