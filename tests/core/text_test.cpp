/*
 * Checks the UTF-8 helpers on both well-formed and broken input. Decoding replaces bad bytes with
 * U+FFFD, and trimming, lengths and truncation work on code points and not on bytes. The prefix
 * check serves text that arrives in pieces, telling how many bytes can go on now, and case folding
 * touches ASCII letters alone.
 */
#include "brightwick/core/text.h"

#include <gtest/gtest.h>

namespace text = brightwick::text;

TEST(Text, DecodeReplacesEachMaximalIllFormedSubpartOnce) {
    struct Case {
        std::string input;
        std::u32string expected;
    };
    // After ED a continuation byte may go no higher than 9F, so A0 does not continue the sequence
    // and the three bytes are replaced one by one. E2 82 is a valid start and is replaced as a
    // unit.
    const Case cases[] = {
        {"abc", U"abc"},
        {"\xC3\xA9", U"\u00E9"},
        {"\xF0\x9F\x98\x80", U"\U0001F600"},
        {"a\xFFz", U"a\uFFFDz"},                 // never a lead byte
        {"\xE2\x82z", U"\uFFFDz"},               // truncated 3-byte sequence: one replacement
        {"\xC0\xAF", U"\uFFFD\uFFFD"},           // overlong lead: each byte on its own
        {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"}, // encoded surrogate
        {"\xF0\x9F\x98", U"\uFFFD"},             // cut at the end of the text
        {"\x80\x80", U"\uFFFD\uFFFD"},           // stray continuation bytes
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::decode(c.input), c.expected) << "input bytes: " << c.input.size();
        // The direct repair must agree with decoding and encoding again, and well-formed text
        // comes back unchanged.
        EXPECT_EQ(text::to_valid_utf8(c.input), text::encode(c.expected));
    }
}

TEST(Text, WhitespaceSetTrimAndBlank) {
    for (char32_t cp : {U'\t', U'\n', U'\v', U'\f', U'\r', U'\x1C', U'\x1F', U' ', U'\u0085', U'\u00A0', U'\u1680',
                        U'\u2000', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'})
        EXPECT_TRUE(text::is_space(cp)) << static_cast<unsigned>(cp);
    // Near misses: 1B lies just below the separators 1C to 1F, and the zero width space U+200B
    // just after U+200A.
    for (char32_t cp : {U'a', U'\x1B', U'\u200B', U'\uFEFF', U'\u180E', U'_'})
        EXPECT_FALSE(text::is_space(cp)) << static_cast<unsigned>(cp);

    EXPECT_EQ(text::trim("\u3000 \x1D hello world\u00A0\n"), "hello world");
    EXPECT_EQ(text::trim("\u200Bx\u200B"), "\u200Bx\u200B");
    EXPECT_TRUE(text::is_blank(""));
    EXPECT_TRUE(text::is_blank(" \u2028\u3000\x1E"));
    EXPECT_FALSE(text::is_blank(" . "));
}

TEST(Text, LengthAndTruncateCountCodePoints) {
    // Five code points in ten bytes (1 + 2 + 4 + 2 + 1). Truncating to 3 keeps seven bytes and
    // cuts no character in half.
    const std::string s = "h\u00E9\U0001F600\u0436x";
    EXPECT_EQ(text::length(s), 5u);
    EXPECT_EQ(text::truncate(s, 3), "h\u00E9\U0001F600");
    EXPECT_EQ(text::truncate(s, 0), "");
    EXPECT_EQ(text::truncate(s, 99), s);
    EXPECT_EQ(text::length("a\xFF"), 2u);
}

TEST(Text, CompletePrefixHoldsBackOnlyUnfinishedCharacters) {
    struct Case {
        std::string bytes;
        std::size_t expected;
    };
    // The number counts the leading bytes that can be passed on. An x and three bytes of an emoji
    // give 1; the fourth byte makes it 5.
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"ab\xC3", 2},              // first byte of é
        {"ab\xC3\xA9", 4},
        {"\xF0\x9F", 0},            // half an emoji
        {"x\xF0\x9F\x98", 1},
        {"x\xF0\x9F\x98\x80", 5},
        {"x\xFF", 2},               // can never complete: passed on, to become U+FFFD
        {"x\xE0\x80", 3},           // overlong, can never complete
        {"x\xE0", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(text::complete_prefix_length(c.bytes), c.expected) << c.bytes.size();
}

TEST(Text, AsciiCaseFolding) {
    EXPECT_EQ(text::ascii_lower("Report.JSON \u00C9"), "report.json \u00C9");
    EXPECT_TRUE(text::iequals_ascii("Bearer", "bEARER"));
    EXPECT_FALSE(text::iequals_ascii("Bearer", "Bearer "));
    // É and é differ by case, but outside ASCII the bytes must match exactly.
    EXPECT_FALSE(text::iequals_ascii("\u00C9", "\u00E9"));
}
