// Token bytes become well-formed text: characters split across tokens are held back until whole,
// bytes that can never form a character become U+FFFD.
#include "brightwick/llm/piece_decoder.h"

#include "brightwick/core/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using brightwick::llm::PieceDecoder;

// `tokens` and `pieces` must have the same length: the loop walks the tokens and reads the piece
// at the same index.
struct Case {
    const char* name;
    std::vector<std::string> tokens;       // bytes of each token, in order
    std::vector<std::string> pieces;       // what push() returns per token
    std::string tail;                      // what finish() returns
};

TEST(PieceDecoder, HoldsBackUnfinishedCharactersAndReplacesBrokenBytes) {
    // The number of U+FFFD depends on what could still have become a character. E2 82 is a valid
    // start, so when "x" cuts it off the two bytes give one replacement. After ED only 80 to 9F
    // may follow, so in ED A0 neither byte is part of a possible character and each gives its own.
    const std::vector<Case> cases = {
        {"ascii passes through", {"Hel", "lo"}, {"Hel", "lo"}, ""},
        {"token without text", {"a", "", "b"}, {"a", "", "b"}, ""},
        {"two-byte character split", {"caf\xC3", "\xA9!"}, {"caf", "\xC3\xA9!"}, ""},
        {"euro sign byte by byte", {"\xE2", "\x82", "\xAC"}, {"", "", "\xE2\x82\xAC"}, ""},
        {"four-byte emoji byte by byte",
         {"\xF0", "\x9F", "\x98", "\x80 ok"},
         {"", "", "", "\xF0\x9F\x98\x80 ok"},
         ""},
        {"lone continuation byte", {"a\x80", "b"}, {"a\xEF\xBF\xBD", "b"}, ""},
        {"byte never valid in UTF-8", {"\xFF"}, {"\xEF\xBF\xBD"}, ""},
        {"unfinished character cut by ASCII", {"\xE2\x82", "x"}, {"", "\xEF\xBF\xBDx"}, ""},
        {"overlong lead is not held", {"\xC0", "\xAF"}, {"\xEF\xBF\xBD", "\xEF\xBF\xBD"}, ""},
        {"surrogate start is not held", {"\xED\xA0"}, {"\xEF\xBF\xBD\xEF\xBF\xBD"}, ""},
        {"reply ends inside a character", {"ok", "\xE2\x82"}, {"ok", ""}, "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Held-back bytes are state inside the decoder, so each case starts with a new one.
        PieceDecoder decoder;
        std::string joined;
        for (std::size_t i = 0; i < c.tokens.size(); ++i) {
            const std::string piece = decoder.push(c.tokens[i]);
            EXPECT_EQ(piece, c.pieces[i]) << "token " << i;
            // Checked piece by piece as well as on the joined text, since a character split over
            // two pieces would look whole once joined.
            EXPECT_TRUE(brightwick::text::is_valid_utf8(piece));
            joined += piece;
        }
        const std::string tail = decoder.finish();
        EXPECT_EQ(tail, c.tail);
        joined += tail;
        EXPECT_TRUE(brightwick::text::is_valid_utf8(joined));
        // The first finish() gives up the held bytes, so a second one has nothing left to replace.
        EXPECT_EQ(decoder.finish(), "");
    }
}

}  // namespace
