// Unsigned integers read from bytes in a stated order, as file headers store them. Pure functions.
#pragma once

#include <cstdint>

namespace brightwick::bytes {

inline std::uint16_t le16(const unsigned char* p) noexcept { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

inline std::uint32_t le24(const unsigned char* p) noexcept {
    return p[0] | static_cast<std::uint32_t>(p[1]) << 8 | static_cast<std::uint32_t>(p[2]) << 16;
}

inline std::uint32_t le32(const unsigned char* p) noexcept {
    return le24(p) | static_cast<std::uint32_t>(p[3]) << 24;
}

inline std::uint32_t be32(const unsigned char* p) noexcept {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

}  // namespace brightwick::bytes
