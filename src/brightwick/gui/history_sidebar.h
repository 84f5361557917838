// The history sidebar's texts as pure functions: the day of a record, the header shown for a day,
// and a row's title. The widgets are built by BrightwickApp (history_sidebar.cpp). Thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace brightwick::gui {

// The day text of a `created` value: its first ten characters, "Unknown" when it is empty.
std::string day_text(std::string_view created);

// The header of a day: "Today" or "Yesterday" relative to `today`, otherwise "%b %d, %Y" in
// English ("Mar 07, 2025") for a valid YYYY-MM-DD date, and the day text itself for anything else.
std::string day_header(std::string_view day, std::chrono::year_month_day today);

// The local date now.
std::chrono::year_month_day local_today();

// A row's title: the first 28 characters, nothing added where it was cut.
std::string row_title(std::string_view title);

}  // namespace brightwick::gui
