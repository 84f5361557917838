// What the first-launch window shows of a download, as pure functions: the size texts and the
// progress bar's position. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace brightwick::gui {

// Byte count as size text with one decimal: "5.0 MB", "1024.0 MB", "1.5 GB" (an exact half goes
// to the even neighbour).
std::string _fmt(std::uint64_t bytes);

// numerator × scale ÷ denominator rounded to a whole number, an exact half to the even neighbour.
// denominator > 0.
std::uint64_t round_half_even_ratio(std::uint64_t numerator, std::uint64_t denominator, std::uint64_t scale);

// The size label's text for a progress report: "{done} / {total}  ({pct}%)", or
// "Downloaded: {size}" when the server gave no total (total 0).
std::string size_label_text(std::uint64_t downloaded, std::uint64_t total);

// The bar's position out of `steps` for a progress report; nothing when there is no total (the bar
// stays where it is). A server that sends more than it announced fills the bar, no more.
std::optional<int> progress_steps(std::uint64_t downloaded, std::uint64_t total, int steps);

}  // namespace brightwick::gui
