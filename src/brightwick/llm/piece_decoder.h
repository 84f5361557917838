// Turns the bytes of generated tokens into pieces of well-formed UTF-8 text. A token may end in the
// middle of a multi-byte character (byte-fallback tokenizers emit characters one byte at a time);
// those bytes are held back until the character is complete. Bytes that can never form a character
// become U+FFFD, so every piece is valid text and the pieces joined are the whole reply.
// One instance per generation; not thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace brightwick::llm {

class PieceDecoder {
public:
    // Adds the bytes of one token and returns the text completed by them (empty while a character
    // is still unfinished, or when the token has no text).
    std::string push(std::string_view bytes);

    // Ends the reply: whatever is still held back (an unfinished character) as U+FFFD.
    std::string finish();

private:
    std::string _pending;
};

}  // namespace brightwick::llm
