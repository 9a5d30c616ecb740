// Calendar arithmetic the value and prefix parsers share: digit runs, leap years, days since 1970.
#pragma once

#include <cstdint>

namespace kavlo::logs::calendar {

constexpr bool is_digit(std::uint8_t c) noexcept { return c >= '0' && c <= '9'; }

// The value of `count` digits at `p`, or -1 when one of them is not a digit.
inline int digits(const std::uint8_t* p, int count) noexcept {
    int value = 0;
    for (int i = 0; i < count; ++i) {
        if (!is_digit(p[i])) return -1;
        value = value * 10 + (p[i] - '0');
    }
    return value;
}

constexpr bool is_leap(int year) noexcept { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` is 1 to 12.
inline int days_in_month(int year, int month) noexcept {
    constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : DAYS[month - 1];
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar, counted in
// 400-year eras of 146097 days: March is taken as the first month so that the leap day ends
// the year. Worked example: 2000-03-01 is era 5, year of era 0, day of year 0, giving 11017.
inline std::int64_t days_from_civil(int year, int month, int day) noexcept {
    const int y = year - (month <= 2 ? 1 : 0);
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int year_of_era = y - era * 400;
    const int day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return static_cast<std::int64_t>(era) * 146097 + day_of_era - 719468;
}

}  // namespace kavlo::logs::calendar
