#include "brightwick/llm/piece_decoder.h"

#include "brightwick/core/text.h"

namespace brightwick::llm {

std::string PieceDecoder::push(std::string_view bytes) {
    pending_.append(bytes);
    const std::size_t complete = text::complete_prefix_length(pending_);
    if (complete == 0) return {};
    std::string out = text::to_valid_utf8(std::string_view(pending_).substr(0, complete));
    pending_.erase(0, complete);
    return out;
}

std::string PieceDecoder::finish() {
    std::string out = text::to_valid_utf8(pending_);
    pending_.clear();
    return out;
}

}  // namespace brightwick::llm
