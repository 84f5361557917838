// Cutting text into overlapping chunks, for any window and overlap. Input: the window length and
// the overlap (integers of any size, as the settings accept them), then the text.
// Properties: a step of zero or less is refused whatever the text; otherwise the walk ends, no
// chunk is empty, and the chunks are exactly the trimmed windows of `chunk_size` code points
// starting every `chunk_size - overlap` code points, blank ones left out.
#include "brightwick/core/text.h"
#include "brightwick/rag/ingest.h"
#include "fuzz_check.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <stdexcept>

namespace text = brightwick::text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    // Mostly small windows, so that texts of a few hundred bytes make many of them.
    const int chunk_size = input.ConsumeBool() ? input.ConsumeIntegral<int>() : input.ConsumeIntegralInRange<int>(-4, 64);
    const int overlap = input.ConsumeBool() ? input.ConsumeIntegral<int>() : input.ConsumeIntegralInRange<int>(-8, 64);
    const std::string body = input.ConsumeRemainingBytesAsString();
    const std::string detail = "chunk_size=" + std::to_string(chunk_size) + " overlap=" + std::to_string(overlap) +
                               " text=" + quillon::fuzz::printable(body);

    const std::int64_t step = static_cast<std::int64_t>(chunk_size) - overlap;
    std::vector<std::string> chunks;
    try {
        chunks = brightwick::rag::chunk_text(body, chunk_size, overlap);
    } catch (const std::invalid_argument&) {
        FUZZ_CHECK(step <= 0, "refused a usable step: " + detail);
        return 0;
    }
    FUZZ_CHECK(step > 0, "a step of zero or less must be refused: " + detail);

    const std::u32string cps = text::decode(body);
    const auto length = static_cast<std::int64_t>(cps.size());
    std::vector<std::string> expected;
    if (chunk_size > 0) {
        for (std::int64_t start = 0; start < length; start += step) {
            const std::int64_t stop = std::min<std::int64_t>(start + chunk_size, length);
            const std::u32string window = cps.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(stop - start));
            const std::string trimmed = text::trim(text::encode(window));
            if (!trimmed.empty()) expected.push_back(trimmed);
            if (stop == length) break;
        }
    }
    for (const auto& chunk : chunks) {
        FUZZ_CHECK(!chunk.empty(), "no empty chunk: " + detail);
        FUZZ_CHECK(text::trim(chunk) == chunk, "every chunk is trimmed: " + detail);
        FUZZ_CHECK(text::is_valid_utf8(chunk), "every chunk is valid UTF-8: " + detail);
        FUZZ_CHECK(text::length(chunk) <= static_cast<std::size_t>(chunk_size), "no chunk is longer than the window: " + detail);
    }
    FUZZ_CHECK(chunks == expected, "the chunks are the trimmed windows: " + detail);
    return 0;
}
