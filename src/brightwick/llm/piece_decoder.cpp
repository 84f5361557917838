/*
 * Bytes collect in _pending across calls; push() hands out and erases only the prefix that
 * complete_prefix_length() accepts, and finish() converts the remainder and leaves the decoder
 * empty.
 */
#include "brightwick/llm/piece_decoder.h"

#include "brightwick/core/text.h"

namespace brightwick::llm {

std::string PieceDecoder::push(std::string_view bytes) {
    _pending.append(bytes);
    const std::size_t complete = text::complete_prefix_length(_pending);
    if (complete == 0) return {};
    std::string out = text::to_valid_utf8(std::string_view(_pending).substr(0, complete));
    _pending.erase(0, complete);
    return out;
}

std::string PieceDecoder::finish() {
    std::string out = text::to_valid_utf8(_pending);
    _pending.clear();
    return out;
}

}  // namespace brightwick::llm
