/*
 * Turns byte counts into label text and a bar position. Both go through round_half_even_ratio,
 * which works in integers for ordinary sizes and uses floating point only where the scaled
 * remainder would not fit in 64 bits.
 */
#include "brightwick/gui/first_launch/download_progress.h"

#include <algorithm>
#include <limits>

namespace brightwick::gui {
namespace {

constexpr std::uint64_t kMiB = 1ULL << 20;
constexpr std::uint64_t kGiB = 1ULL << 30;

std::string one_decimal(std::uint64_t tenths, const char* unit) {
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + unit;
}

}  // namespace

// For 1.25 GiB in tenths, whole is 1 and the scaled rest gives 2 with exactly half left over: 12
// is even and stays, so the label reads "1.2 GB". 1.75 GiB gives 17 and a half, and 17 is odd, so
// it becomes "1.8 GB".
std::uint64_t round_half_even_ratio(std::uint64_t numerator, std::uint64_t denominator, std::uint64_t scale) {
    // Whole part and remainder first, so nothing overflows for any size a download can have.
    const std::uint64_t whole = numerator / denominator;
    const std::uint64_t rest = numerator % denominator;
    if (rest != 0 && scale > std::numeric_limits<std::uint64_t>::max() / rest) {
        // Beyond 64 bits (a denominator of exabytes); close enough for a label.
        const long double exact = static_cast<long double>(numerator) * scale / denominator;
        return static_cast<std::uint64_t>(exact + 0.5L);
    }
    const std::uint64_t scaled_rest = rest * scale;
    std::uint64_t result = whole * scale + scaled_rest / denominator;
    const std::uint64_t remainder = scaled_rest % denominator;
    // Comparing with the distance to the next whole number avoids doubling the remainder, which
    // could overflow.
    const std::uint64_t to_next = denominator - remainder;
    if (remainder > to_next || (remainder != 0 && remainder == to_next && result % 2 == 1)) ++result;
    return result;
}

std::string _fmt(std::uint64_t bytes) {
    // The unit is picked before rounding, so one byte under 1 GiB reads "1024.0 MB".
    if (bytes >= kGiB) return one_decimal(round_half_even_ratio(bytes, kGiB, 10), "GB");
    return one_decimal(round_half_even_ratio(bytes, kMiB, 10), "MB");
}

std::string size_label_text(std::uint64_t downloaded, std::uint64_t total) {
    if (total == 0) return "Downloaded: " + _fmt(downloaded);
    const std::uint64_t pct = round_half_even_ratio(downloaded, total, 100);
    return _fmt(downloaded) + " / " + _fmt(total) + "  (" + std::to_string(pct) + "%)";
}

std::optional<int> progress_steps(std::uint64_t downloaded, std::uint64_t total, int steps) {
    if (total == 0) return std::nullopt;
    return static_cast<int>(round_half_even_ratio(std::min(downloaded, total), total, static_cast<std::uint64_t>(steps)));
}

}  // namespace brightwick::gui
