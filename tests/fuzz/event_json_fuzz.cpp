// The event JSON writer on any value: nested lists and objects, numbers of every kind (NaN and the
// infinities too) and texts of any bytes. Properties: the output is printable ASCII on one line,
// and reads back as the input with invalid UTF-8 replaced by U+FFFD and non-finite numbers as
// null; the event framing adds exactly "data: " and a blank line.
#include "brightwick/core/event_json.h"
#include "brightwick/core/text.h"
#include "fuzz_check.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstring>

using json = nlohmann::ordered_json;
namespace text = brightwick::text;
using quillon::fuzz::printable;

namespace {

// A value built from the input, and what reading its event text back must give.
struct Pair {
    json value, expected;
};

Pair make(FuzzedDataProvider& input, int depth) {
    switch (input.ConsumeIntegralInRange<int>(0, depth < 6 ? 7 : 5)) {
        case 0: return {nullptr, nullptr};
        case 1: {
            const bool b = input.ConsumeBool();
            return {b, b};
        }
        case 2: {
            const auto i = input.ConsumeIntegral<std::int64_t>();
            return {i, i};
        }
        case 3: {
            const auto u = input.ConsumeIntegral<std::uint64_t>();
            return {u, u};
        }
        case 4: {
            const double d = input.ConsumeFloatingPoint<double>();
            // Any bit pattern too, NaN and the infinities among them.
            const auto bits = input.ConsumeIntegral<std::uint64_t>();
            double raw;
            std::memcpy(&raw, &bits, sizeof raw);
            const double v = input.ConsumeBool() ? d : raw;
            return {v, std::isfinite(v) ? json(v) : json(nullptr)};
        }
        case 5: {
            const std::string s = input.ConsumeRandomLengthString(48);
            return {s, text::to_valid_utf8(s)};
        }
        case 6: {
            Pair out{json::array(), json::array()};
            for (int n = input.ConsumeIntegralInRange<int>(0, 4); n > 0; --n) {
                Pair item = make(input, depth + 1);
                out.value.push_back(std::move(item.value));
                out.expected.push_back(std::move(item.expected));
            }
            return out;
        }
        default: {
            Pair out{json::object(), json::object()};
            for (int n = input.ConsumeIntegralInRange<int>(0, 4); n > 0; --n) {
                // Names are valid UTF-8 here: two invalid names may read back as one.
                const std::string key = text::to_valid_utf8(input.ConsumeRandomLengthString(16));
                Pair item = make(input, depth + 1);
                out.value[key] = std::move(item.value);
                out.expected[key] = std::move(item.expected);
            }
            return out;
        }
    }
}

void check_one_line(const std::string& written, const std::string& what) {
    for (const char c : written)
        FUZZ_CHECK(c >= 0x20 && c <= 0x7E, what + " is not printable ASCII: " + printable(written));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The string writer alone, on the raw bytes.
    const std::string raw(reinterpret_cast<const char*>(data), size);
    std::string literal;
    brightwick::append_event_string(literal, raw);
    check_one_line(literal, "a string");
    const json back = json::parse(literal, nullptr, false);
    FUZZ_CHECK(back.is_string() && back.get<std::string>() == text::to_valid_utf8(raw), "a string reads back: " + printable(literal));

    FuzzedDataProvider input(data, size);
    const Pair pair = make(input, 0);
    const std::string written = brightwick::event_json(pair.value);
    check_one_line(written, "an event");
    const json parsed = json::parse(written, nullptr, false);
    FUZZ_CHECK(!parsed.is_discarded(), "an event is JSON: " + printable(written));
    FUZZ_CHECK(parsed == pair.expected, "an event reads back as its value: " + printable(written));
    FUZZ_CHECK(brightwick::sse_event(pair.value) == "data: " + written + "\n\n", "event framing");
    return 0;
}
