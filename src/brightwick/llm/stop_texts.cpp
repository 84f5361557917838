#include "brightwick/llm/stop_texts.h"

#include <algorithm>
#include <utility>

namespace brightwick::llm {

StopTexts::StopTexts(std::vector<std::string> texts) {
    for (auto& t : texts)
        if (!t.empty()) _texts.push_back(std::move(t));
}

std::string StopTexts::push(std::string_view piece) {
    if (_stopped) return {};
    if (_texts.empty()) return std::string(piece);
    _pending += piece;

    std::size_t first = std::string::npos;
    for (const auto& t : _texts) first = std::min(first, _pending.find(t));
    if (first != std::string::npos) {
        _stopped = true;
        std::string out = _pending.substr(0, first);
        _pending.clear();
        return out;
    }

    // The longest end of the pending text that is the beginning of some stop text stays behind.
    // Stop texts are valid UTF-8, so where one begins is always a character boundary.
    std::size_t hold = 0;
    for (const auto& t : _texts) {
        for (std::size_t k = std::min(t.size() - 1, _pending.size()); k > hold; --k) {
            if (std::string_view(_pending).substr(_pending.size() - k) == std::string_view(t).substr(0, k)) {
                hold = k;
                break;
            }
        }
    }
    std::string out = _pending.substr(0, _pending.size() - hold);
    _pending.erase(0, _pending.size() - hold);
    return out;
}

std::string StopTexts::finish() {
    if (_stopped) return {};
    return std::exchange(_pending, {});
}

}  // namespace brightwick::llm
