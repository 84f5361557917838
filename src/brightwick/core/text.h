// UTF-8 text helpers. Text is UTF-8 std::string throughout; lengths, windows and cut-offs count
// code points, and trimming and blank tests use the system's one whitespace set (the Unicode
// White_Space characters plus U+001C..U+001F). Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brightwick::text {

inline constexpr char32_t kReplacement = U'\uFFFD';

// True for the system's whitespace set.
bool is_space(char32_t cp) noexcept;

// Decodes UTF-8; each maximal ill-formed subsequence becomes one U+FFFD.
std::u32string decode(std::string_view utf8);

// The code point of the well-formed UTF-8 sequence starting at s[i], written to *out, and its
// length in bytes (1..4); 0 when the bytes there are ill-formed (nothing is written then).
std::size_t decode_char(std::string_view s, std::size_t i, char32_t* out) noexcept;

// Encodes code points as UTF-8 (surrogates and values above U+10FFFF become U+FFFD).
std::string encode(std::u32string_view cps);
void append_utf8(std::string& out, char32_t cp);

// The text with every ill-formed subsequence replaced by U+FFFD (unchanged when already valid).
std::string to_valid_utf8(std::string_view utf8);
bool is_valid_utf8(std::string_view utf8) noexcept;

// Number of code points (of the text as decoded by decode()).
std::size_t length(std::string_view utf8);

// The first `n` code points.
std::string truncate(std::string_view utf8, std::size_t n);

// Whitespace trimmed from both ends.
std::string trim(std::string_view utf8);
std::u32string_view trim(std::u32string_view cps) noexcept;

// Empty, or whitespace only.
bool is_blank(std::string_view utf8);

// ASCII letters A-Z lower-cased, every other byte unchanged (whatever the C++ locale).
std::string ascii_lower(std::string_view s);
// Equal when ASCII letters are compared without case.
bool iequals_ascii(std::string_view a, std::string_view b) noexcept;

// Length of the longest prefix of `bytes` that ends on a character boundary, treating an
// incomplete but so-far valid multi-byte sequence at the end as not yet complete. Used to hold back
// the tail of a byte stream until its character is complete.
std::size_t complete_prefix_length(std::string_view bytes) noexcept;

}  // namespace brightwick::text
