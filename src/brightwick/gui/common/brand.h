// The brand web address: shown in the title bar, and named in the identity prompt.
#pragma once

namespace brightwick::gui {

inline constexpr const char* kBrandAddress = "quillon.app";

}  // namespace brightwick::gui
