/*
 * Turns a finished generation's token counts and timings into one log sentence, built left to
 * right and cut short where a measurement is missing.
 */
#include "brightwick/llm/generation.h"

#include "brightwick/core/number_text.h"

#include <charconv>
#include <cmath>

namespace brightwick::llm {
namespace {

// Only exactly 1 takes the singular, so 0 gives "0 tokens".
std::string tokens_text(int n) { return text::grouped_integer(n) + (n == 1 ? " token" : " tokens"); }

}  // namespace

std::string timing_line(const GenerationOutcome& outcome, const GenerationTimings& timings) {
    const int kept = outcome.reused_tokens;
    std::string line = "Prompt " + tokens_text(outcome.prompt_tokens) + " (" + text::grouped_integer(kept) + " kept, " +
                       text::grouped_integer(outcome.prompt_tokens - kept) + " read), reply " +
                       tokens_text(outcome.completion_tokens) + "; ";
    // Without a first piece the rate is left out too, even if tokens were counted.
    if (!timings.first_piece_ms) return line + "no piece sent.";
    line += "first piece after " + text::grouped_integer(std::llround(*timings.first_piece_ms)) + " ms";
    // Keeps the division below from running on zero seconds.
    if (outcome.completion_tokens > 0 && timings.reply_seconds > 0) {
        // The same text in every locale.
        char rate[32];
        // 32 tokens in 0.777 s is 41.18, written as "41.2".
        const auto end = std::to_chars(rate, rate + sizeof rate, outcome.completion_tokens / timings.reply_seconds,
                                       std::chars_format::fixed, 1).ptr;
        // to_chars writes no terminating null, so the text is bounded by `end`.
        line += ", " + std::string(rate, end) + " tokens/s";
    }
    return line + ".";
}

}  // namespace brightwick::llm
