// SPDX-License-Identifier: Apache-2.0
#include "calendar.h"

#include <cstdio>

namespace scenario_file {

using namespace fcp_proto;

int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int *year, int *mon, int *mday) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
  *mon = static_cast<int>(m);
  *mday = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
}

bool leapYear(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

bool validDate(int year, int mon, int mday) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < kFirstYear || year > kLastYear || mon < 1 || mon > 12 || mday < 1) {
    return false;
  }
  return mday <= kDays[mon - 1] + (mon == 2 && leapYear(year) ? 1 : 0);
}

bool parseDate(const std::string &s, int *year, int *mon, int *mday) {
  unsigned y, m, d;
  char tail;
  if (s.size() != 10 || std::sscanf(s.c_str(), "%4u-%2u-%2u%c", &y, &m, &d, &tail) != 3) {
    return false;
  }
  if (!validDate(static_cast<int>(y), static_cast<int>(m), static_cast<int>(d))) {
    return false;
  }
  *year = static_cast<int>(y);
  *mon = static_cast<int>(m);
  *mday = static_cast<int>(d);
  return true;
}

bool parseTime(const std::string &s, int *hour, int *min, int *sec, unsigned *msec) {
  unsigned h, m, sc, ms;
  char tail;
  if (s.size() != 12 || std::sscanf(s.c_str(), "%2u:%2u:%2u.%3u%c", &h, &m, &sc, &ms, &tail) != 4) {
    return false;
  }
  if (h > 23 || m > 59 || sc > 59) {
    return false;
  }
  *hour = static_cast<int>(h);
  *min = static_cast<int>(m);
  *sec = static_cast<int>(sc);
  *msec = ms;
  return true;
}

void fillDate(LogEntry *e, int year, int mon, int mday) {
  static const int kBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  int64_t days = daysFromCivil(year, static_cast<unsigned>(mon), static_cast<unsigned>(mday));
  e->tm[kTsMday] = mday;
  e->tm[kTsMon] = mon - 1;
  e->tm[kTsYear] = year - 1900;
  e->tm[kTsWday] = static_cast<int32_t>((days % 7 + 11) % 7);  // 1970-01-01 was a Thursday
  e->tm[kTsYday] = kBefore[mon - 1] + mday - 1 + (mon > 2 && leapYear(year) ? 1 : 0);
}

}  // namespace scenario_file
