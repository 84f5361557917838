// Local clock readings and their English texts, the same whatever the system's locale: the
// identity prompt, session stamps and day headers are written in English on every machine; and the
// line that says how long a reply's reasoning took.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace brightwick::gui {

// `t` broken down in the local time zone.
std::tm local_time(std::time_t t);

// "Monday", "January" and "Jan" for tm_wday 0 = Sunday and tm_mon 0 = January.
std::string_view english_weekday(int wday);
std::string_view english_month(int mon);
std::string_view english_month_abbrev(int mon);

// "%A, %B %d, %Y" in English: "Monday, March 03, 2025".
std::string long_date_text(const std::tm& local);
// "%I:%M %p": "02:05 PM".
std::string clock_time_text(const std::tm& local);

// The folded line of a thinking model's reasoning, in the chat view and the Markdown export:
// "Thought for 12 s", or "Thought" when the time is not known.
std::string thought_line(std::optional<int> seconds);

}  // namespace brightwick::gui
