// The assistant's name (the window title, the role label of its messages, the identity prompt, the
// export, the restart hints) and the brand web address (the title bar and the identity prompt).
#pragma once

namespace brightwick::gui {

inline constexpr const char* kAssistantName = "Vesper";
inline constexpr const char* kBrandAddress = "quillon.app";

}  // namespace brightwick::gui
