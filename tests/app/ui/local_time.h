#pragma once

#include "app/ui/theme.h"

#include <ctime>

namespace pelix::ui {

// A moment given as local calendar time, as the tests' fixed time zone reads it.
inline WallClock::time_point localTime(int year, int month, int day, int hour, int minute) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_isdst = -1;
    return WallClock::from_time_t(std::mktime(&t));
}

}  // namespace pelix::ui
