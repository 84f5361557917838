// The conversation store's reader and writer. Input: the bytes of a session file.
// Properties: a file is taken exactly when its contract allows (valid UTF-8 without a byte-order
// mark, a JSON object, an `id` that is a plain file name, text `title` and `created`, messages with
// text role and content); a taken record writes back to a file that reads back the same record,
// and writing that again gives the same bytes; numbers print as text that reads back exactly.
#include "brightwick/core/text.h"
#include "brightwick/gui/history/session_store.h"
#include "brightwick/core/number_text.h"
#include "fuzz_check.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace gui = brightwick::gui;
namespace text = brightwick::text;
using json = nlohmann::ordered_json;
using quillon::fuzz::printable;

namespace {

bool acceptable(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF") || !text::is_valid_utf8(bytes)) return false;
    const json j = json::parse(bytes, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded() || !j.is_object()) return false;
    if (!j.contains("id") || !j["id"].is_string()) return false;
    const std::string id = j["id"];
    if (id.empty() || id == "." || id == ".." || id.find_first_of(std::string("/\\\0", 3)) != std::string::npos) return false;
    if (j.contains("title") && !j["title"].is_string()) return false;
    if (j.contains("created") && !j["created"].is_string() && !j["created"].is_null()) return false;
    if (j.contains("messages")) {
        if (!j["messages"].is_array()) return false;
        for (const auto& m : j["messages"])
            if (!m.is_object() || !m.contains("role") || !m["role"].is_string() || !m.contains("content") || !m["content"].is_string())
                return false;
    }
    return true;
}

void check_float_text(double value) {
    if (!std::isfinite(value)) return;
    const std::string written = text::python_float_text(value);
    char* end = nullptr;
    const double back = std::strtod(written.c_str(), &end);
    FUZZ_CHECK(*end == '\0' && back == value && std::signbit(back) == std::signbit(value),
               "float text " + written + " does not read back");
    const json parsed = json::parse(written, nullptr, false);
    FUZZ_CHECK(!parsed.is_discarded() && parsed.is_number_float() && parsed.get<double>() == value, "float text is JSON: " + written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (size >= sizeof(double)) {
        double d;
        std::memcpy(&d, data, sizeof d);
        check_float_text(d);
    }

    const auto session = gui::parse_session(bytes, "history/x.json");
    FUZZ_CHECK(session.has_value() == acceptable(bytes),
               std::string(session ? "took" : "refused") + " " + printable(bytes));
    if (!session) return 0;

    FUZZ_CHECK(!session->id().empty(), "a taken session has an id");
    FUZZ_CHECK(!session->record.contains("_file"), "the reader's own member is never part of the record");
    (void)session->title_or_chat();
    (void)session->created();
    FUZZ_CHECK(session->messages().size() == (session->record.contains("messages") ? session->record["messages"].size() : 0u),
               "one message record per stored message");

    const std::string written = gui::serialize_session(session->record);
    FUZZ_CHECK(text::is_valid_utf8(written), "written files are UTF-8");
    const auto again = gui::parse_session(written, "history/x.json");
    FUZZ_CHECK(again.has_value(), "a written record reads back: " + printable(written));
    FUZZ_CHECK(again->record == session->record, "the record reads back unchanged: " + printable(written));
    FUZZ_CHECK(gui::serialize_session(again->record) == written, "writing is stable");
    return 0;
}
