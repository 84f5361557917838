// What the caller of an extraction decides: the OCR page budget, and a check, asked between pages,
// between rows of a large image and while the OCR engine runs, that says whether the work is still
// wanted (its client may have gone, or the service be stopping); extraction then throws
// ExtractionStopped. Thread-safe as far as the check given is.
#pragma once

#include <functional>
#include <stdexcept>

namespace brightwick::attachments {

// True once the work should end. An empty check never ends it.
using StopCheck = std::function<bool()>;

// The extraction was ended by its stop check; nothing of it is kept.
class ExtractionStopped : public std::runtime_error {
public:
    ExtractionStopped() : std::runtime_error("the extraction was stopped before it ended") {}
};

// Pages without a text layer that one extraction reads by OCR unless told otherwise.
inline constexpr int kDefaultOcrMaxPages = 100;

// What the caller of an extraction decides: how many pages of a PDF may be read by OCR (the rest of
// its pages without text are left out, and the result says so; 0 or less: none), and the stop check.
struct ExtractOptions {
    int ocr_max_pages = kDefaultOcrMaxPages;
    StopCheck stop = {};
};

inline void throw_if_stopped(const StopCheck& stop) {
    if (stop && stop()) throw ExtractionStopped();
}

}  // namespace brightwick::attachments
