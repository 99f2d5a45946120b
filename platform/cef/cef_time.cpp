/*
 * Converts between UTC calendar records and seconds since 1970-01-01 with integer arithmetic
 * alone, so no time zone setting plays a part. Both directions pass through a day count, to which
 * the time of day is added or from which it is split off. The two date helpers undo each other and
 * count years from March, which puts the leap day last in the year.
 */
#include "platform/cef/cef_types.h"

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
  // January and February belong to the previous March-based year: 1970-01-01 becomes year 1969,
  // day 306, and the result is 0.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

void CivilFromDays(long long z, int* year, int* month, int* day) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<int>(static_cast<long long>(yoe) + era * 400 + (m <= 2));
  *month = static_cast<int>(m);
  *day = static_cast<int>(d);
}

}  // namespace

int cef_time_to_timet(const cef_time_t* cef_time, time_t* time) {
  if (cef_time == nullptr || time == nullptr) return 0;
  const cef_time_t& t = *cef_time;
  // Second 60 is let through for leap seconds and comes out as the next minute's second 0.
  if (t.month < 1 || t.month > 12 || t.day_of_month < 1 || t.day_of_month > 31 || t.hour < 0 ||
      t.hour > 23 || t.minute < 0 || t.minute > 59 || t.second < 0 || t.second > 60) {
    return 0;
  }
  const long long days = DaysFromCivil(t.year, static_cast<unsigned>(t.month),
                                       static_cast<unsigned>(t.day_of_month));
  *time = static_cast<time_t>(days * 86400 + t.hour * 3600 + t.minute * 60 + t.second);
  return 1;
}

int cef_time_from_timet(time_t time, cef_time_t* cef_time) {
  if (cef_time == nullptr) return 0;
  const long long seconds = static_cast<long long>(time);
  long long days = seconds / 86400;
  long long rest = seconds % 86400;
  // Division truncates toward zero, so times before 1970 need a step back: -1 gives day 0, rest
  // -1, corrected to day -1, 23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  cef_time_t t;
  CivilFromDays(days, &t.year, &t.month, &t.day_of_month);
  // Adding 11, which is 4 + 7, keeps the sum positive for negative days: day -1 gives 10 % 7 = 3,
  // a Wednesday.
  t.day_of_week = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  t.hour = static_cast<int>(rest / 3600);
  t.minute = static_cast<int>(rest % 3600 / 60);
  t.second = static_cast<int>(rest % 60);
  t.millisecond = 0;
  *cef_time = t;
  return 1;
}
