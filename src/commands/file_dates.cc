// Parsers for the If-Modified-Since date forms.
#include "commands/file_dates.h"

#include <cstring>

#include "base/result_codes.h"
#include "base/words.h"

namespace kv {
namespace {

// The number in the n characters at p (n is 2 or 4), by parse_integer.
int32_t field(const char* p, int n) {
  char buf[5];
  std::memcpy(buf, p, size_t(n));
  buf[n] = '\0';
  return parse_integer(buf);
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian); month
// 1 to 12. Days past the month's end run on into the next month.
int64_t days_from_civil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468 + (d - 1);
}

// The date is given in GMT, and file times are kept as seconds since 1970
// GMT, so it is converted straight to that scale; no local-time round trip
// (and no daylight-saving guess) is involved.
int64_t to_seconds(int32_t day, int month, int32_t year, int32_t hour, int32_t minute,
                   int32_t second) {
  int64_t s = days_from_civil(year, month, 1) * 86400 + int64_t(day - 1) * 86400 +
              int64_t(hour) * 3600 + int64_t(minute) * 60 + second;
  return s > 0 ? s : int64_t(kDateNotPositive);
}

bool in_range(int32_t v, int32_t lo, int32_t hi) { return v != NOT_A_NUMBER && v >= lo && v <= hi; }

}  // namespace

int month_from_name(const char* m) {
  char first = m[0];
  if (first >= 'a' && first <= 'z') first = char(first - 'a' + 'A');
  switch (first) {
    case 'J':
      if (m[1] == 'a') return 1;
      return m[2] == 'n' ? 6 : 7;
    case 'M':
      return m[2] == 'r' ? 3 : 5;
    case 'A':
      return m[1] == 'p' ? 4 : 8;
    case 'F':
      return 2;
    case 'S':
      return 9;
    case 'O':
      return 10;
    case 'N':
      return 11;
    case 'D':
      return 12;
    default:
      return kDateBadMonth;
  }
}

int64_t parse_date_rfc1123(const char* text) {
  const size_t len = std::strlen(text);
  if (len < 29) return kDateTooShort;
  if (text[29] != '\0' && text[29] != ';') return kDateBadEnd;
  if (text[3] != ',') return kDateNoComma;
  if (std::memcmp(text + 26, "GMT", 3) != 0) return kDateNoGmt;
  const int32_t day = field(text + 5, 2);
  if (!in_range(day, 1, 31)) return kDateBadDay;
  const int month = month_from_name(text + 8);
  if (month < 0) return month;
  const int32_t year = field(text + 12, 4);
  if (!in_range(year, 1900, 9999)) return kDateBadYear;
  const int32_t hour = field(text + 17, 2);
  if (!in_range(hour, 0, 23)) return kDateBadHour;
  const int32_t minute = field(text + 20, 2);
  if (!in_range(minute, 0, 59)) return kDateBadMinute;
  const int32_t second = field(text + 23, 2);
  if (!in_range(second, 0, 61)) return kDateBadSecond;
  return to_seconds(day, month, year, hour, minute, second);
}

int64_t parse_date_rfc850(const char* text) {
  const char* p = std::strchr(text, ',');
  if (p == nullptr) return kDateNoComma;
  p++;
  if (*p == ' ') p++;
  const size_t len = std::strlen(p);
  if (len < 22) return kDateTooShort;
  if (p[22] != '\0' && p[22] != ';') return kDateBadEnd;
  if (std::memcmp(p + 19, "GMT", 3) != 0) return kDateNoGmt;
  const int32_t day = field(p, 2);
  if (!in_range(day, 1, 31)) return kDateBadDay;
  const int month = month_from_name(p + 3);
  if (month < 0) return month;
  int32_t year = field(p + 7, 2);
  if (year == NOT_A_NUMBER || year < 0) return kDateBadYear;
  year += year < 90 ? 2000 : 1900;
  const int32_t hour = field(p + 10, 2);
  if (!in_range(hour, 0, 23)) return kDateBadHour;
  const int32_t minute = field(p + 13, 2);
  if (!in_range(minute, 0, 59)) return kDateBadMinute;
  const int32_t second = field(p + 16, 2);
  if (!in_range(second, 0, 61)) return kDateBadSecond;
  return to_seconds(day, month, year, hour, minute, second);
}

int64_t parse_http_date(const char* text) {
  const int64_t first = parse_date_rfc1123(text);
  if (first > 0) return first;
  const int64_t second = parse_date_rfc850(text);
  return second > 0 ? second : first;
}

}  // namespace kv
