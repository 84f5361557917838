#include "brightwick/llm/stop_texts.h"

#include <algorithm>
#include <utility>

namespace brightwick::llm {

StopTexts::StopTexts(std::vector<std::string> texts) {
    for (auto& t : texts)
        if (!t.empty()) texts_.push_back(std::move(t));
}

std::string StopTexts::push(std::string_view piece) {
    if (stopped_) return {};
    if (texts_.empty()) return std::string(piece);
    pending_ += piece;

    std::size_t first = std::string::npos;
    for (const auto& t : texts_) first = std::min(first, pending_.find(t));
    if (first != std::string::npos) {
        stopped_ = true;
        std::string out = pending_.substr(0, first);
        pending_.clear();
        return out;
    }

    // The longest end of the pending text that is the beginning of some stop text stays behind.
    // Stop texts are valid UTF-8, so where one begins is always a character boundary.
    std::size_t hold = 0;
    for (const auto& t : texts_) {
        for (std::size_t k = std::min(t.size() - 1, pending_.size()); k > hold; --k) {
            if (std::string_view(pending_).substr(pending_.size() - k) == std::string_view(t).substr(0, k)) {
                hold = k;
                break;
            }
        }
    }
    std::string out = pending_.substr(0, pending_.size() - hold);
    pending_.erase(0, pending_.size() - hold);
    return out;
}

std::string StopTexts::finish() {
    if (stopped_) return {};
    return std::exchange(pending_, {});
}

}  // namespace brightwick::llm
