// SPDX-License-Identifier: Apache-2.0
// The dates and times of log entries: the daemon's broken-down time words
// from the file's "YYYY-MM-DD" and "HH:MM:SS.mmm", and back.
#ifndef SCENARIO_FILE_CALENDAR_H
#define SCENARIO_FILE_CALENDAR_H

#include <cstdint>
#include <string>

#include "scenario_model.h"

namespace scenario_file {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d);
void civilFromDays(int64_t z, int *year, int *mon, int *mday);
bool leapYear(int y);

// A date a log entry may have: kFirstYear..kLastYear, a day of its month.
bool validDate(int year, int mon, int mday);
// "YYYY-MM-DD", a valid date.
bool parseDate(const std::string &s, int *year, int *mon, int *mday);
// "HH:MM:SS.mmm".
bool parseTime(const std::string &s, int *hour, int *min, int *sec, unsigned *msec);

// The date words of an entry: mday, mon, year, and wday and yday from them.
void fillDate(LogEntry *e, int year, int mon, int mday);

}  // namespace scenario_file

#endif  // SCENARIO_FILE_CALENDAR_H
