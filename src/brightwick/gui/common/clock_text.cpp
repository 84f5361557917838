/*
 * Turns clock values into English text from fixed name tables, so the C library's locale-dependent
 * names play no part. A caller breaks a time_t down first and passes the resulting std::tm to the
 * date and time formatters, which keep no state.
 */
#include "brightwick/gui/common/clock_text.h"

#include <cstdio>

namespace brightwick::gui {
namespace {

constexpr std::string_view kWeekdays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::string_view kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                        "July",    "August",   "September", "October", "November", "December"};

// % takes the sign of the dividend in C++, so adding `count` brings negatives back into range: -1
// with 7 gives 6 (Saturday), while 12 with 12 gives 0 (January).
int wrap(int value, int count) { return ((value % count) + count) % count; }

}  // namespace

std::tm local_time(std::time_t t) {
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &t);
#else
    localtime_r(&t, &local);
#endif
    return local;
}

std::string_view english_weekday(int wday) { return kWeekdays[wrap(wday, 7)]; }
std::string_view english_month(int mon) { return kMonths[wrap(mon, 12)]; }
std::string_view english_month_abbrev(int mon) { return english_month(mon).substr(0, 3); }

std::string long_date_text(const std::tm& local) {
    char day_year[32];
    std::snprintf(day_year, sizeof day_year, " %02d, %04d", local.tm_mday, local.tm_year + 1900);
    std::string out(english_weekday(local.tm_wday));
    out += ", ";
    out += english_month(local.tm_mon);
    out += day_year;
    return out;
}

std::string clock_time_text(const std::tm& local) {
    // Hours 0 and 12 both read 12: 0 gives 12 AM, 12 gives 12 PM, 13 gives 01 PM.
    const int hour12 = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d %s", hour12, local.tm_min, local.tm_hour < 12 ? "AM" : "PM");
    return buf;
}

std::string thought_line(std::optional<int> seconds) {
    return seconds ? "Thought for " + std::to_string(*seconds) + " s" : std::string("Thought");
}

}  // namespace brightwick::gui
