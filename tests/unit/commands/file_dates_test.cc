// The If-Modified-Since date parsers and the month rule.
#include "commands/file_dates.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "transaction/response_header.h"

namespace kv {
namespace {

// Worked out: 9075 days of 86400 seconds make 784080000, and 08:49:37 adds 31777.
constexpr int64_t kNov6 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

// The function pointer in each row lets both parsers share one table and be held to the same
// results for the same moment.
TEST(ParseDate, AcceptedFormsGiveGmtSeconds) {
  struct Case {
    const char* text;
    int64_t (*parse)(const char*);
    int64_t want;
  };
  // Two-digit years from 90 up belong to 19xx and those up to 89 to 20xx. Second 61 is 24 more
  // than 37, hence kNov6 + 24. The results for 2089 and 9999 do not fit into 32 bits, so callers
  // must keep them in an int64_t. Whatever follows a ";" is ignored.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", parse_date_rfc1123, kNov6},
      {"Sun, 06 Nov 1994 08:49:37 GMT; length=123", parse_date_rfc1123, kNov6},
      {"Sun, 06 Nov 1994 08:49:37 GMT;", parse_date_rfc1123, kNov6},
      // Only the fields are looked at, not what lies between them.
      {"Xyz, 06?Nov?1994?08?49?37?GMT", parse_date_rfc1123, kNov6},
      {"Tue, 29 Feb 2000 00:00:00 GMT", parse_date_rfc1123, 951782400},
      {"Fri, 31 Dec 9999 23:59:59 GMT", parse_date_rfc1123, 253402300799},
      {"Sunday, 06-Nov-94 08:49:37 GMT", parse_date_rfc850, kNov6},
      {"Sunday,06-Nov-94 08:49:37 GMT", parse_date_rfc850, kNov6},
      {"Sunday, 06-Nov-94 08:49:37 GMT; length=5", parse_date_rfc850, kNov6},
      {"Tuesday, 29-Feb-00 00:00:00 GMT", parse_date_rfc850, 951782400},  // 00 is 2000
      {"Friday, 01-Jan-90 00:00:00 GMT", parse_date_rfc850, 631152000},   // 90 is 1990
      {"Sunday, 01-Jan-89 00:00:00 GMT", parse_date_rfc850, 3755376000},  // 89 is 2089
      // Seconds 60 and 61 and day 31 of a short month run on, like a leap second.
      {"Sun, 06 Nov 1994 08:49:61 GMT", parse_date_rfc1123, kNov6 + 24},
      {"Thu, 31 Apr 2003 00:00:00 GMT", parse_date_rfc1123, 1051747200},  // = 1 May
  };
  for (const auto& c : cases) EXPECT_EQ(c.parse(c.text), c.want) << c.text;
}

// Each kind of fault has its own negative code, and valid times start at 1, so the sign alone
// tells success from refusal. Length and ending are judged before the fields: the 30-character
// "Sunday, ..." form gives -3 for its extra character, not -4 for the comma missing from the
// fourth place.
TEST(ParseDate, Rfc1123RefusalCodes) {
  const std::pair<const char*, int64_t> cases[] = {
      {"", -2},
      {"Sun, 06 Nov 1994 08:49:37 GM", -2},
      {"Sun, 06 Nov 1994 08:49:37 GMTX", -3},
      {"Sun, 06 Nov 1994 08:49:37 GMT length=1", -3},
      {"Sun  06 Nov 1994 08:49:37 GMT", -4},
      {"Sun, 06 Nov 1994 08:49:37 UTC", -5},
      {"Sun, 00 Nov 1994 08:49:37 GMT", -6},
      {"Sun, 32 Nov 1994 08:49:37 GMT", -6},
      {"Sun,  6 Nov 1994 08:49:37 GMT", -6},  // a blank is no digit
      {"Sun, 06 Xov 1994 08:49:37 GMT", -11},
      {"Sun, 06 Nov 1899 08:49:37 GMT", -7},
      {"Sun, 06 Nov 19x4 08:49:37 GMT", -7},
      {"Sun, 06 Nov 1994 24:49:37 GMT", -8},
      {"Sun, 06 Nov 1994 08:60:37 GMT", -9},
      {"Sun, 06 Nov 1994 08:49:62 GMT", -10},
      {"Mon, 01 Jan 1900 00:00:00 GMT", -1},  // before 1970
      {"Thu, 01 Jan 1970 00:00:00 GMT", -1},  // 0 is no time either
      {"Sunday, 06-Nov-94 08:49:37 GMT", -3},
      {"Sun Nov  6 08:49:37 1994", -2},  // asctime form
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(parse_date_rfc1123(text), code) << text;
}

// The codes mean the same as for the other form, but the comma is looked for first because weekday
// names differ in length. The asctime form therefore gives -4 here and -2 there. Length counts
// from the comma, so a lone "," is too short.
TEST(ParseDate, Rfc850RefusalCodes) {
  const std::pair<const char*, int64_t> cases[] = {
      {"Sunday 06-Nov-94 08:49:37 GMT", -4},
      {"Sunday, 06-Nov-94 08:49:37 GM", -2},
      {"Sunday, 06-Nov-94 08:49:37 GMT.", -3},
      {"Sunday, 06-Nov-94 08:49:37 EST", -5},
      {"Sunday, 00-Nov-94 08:49:37 GMT", -6},
      {"Sunday, 06-Qov-94 08:49:37 GMT", -11},
      {"Sunday, 06-Nov--1 08:49:37 GMT", -7},
      {"Sunday, 06-Nov-9x 08:49:37 GMT", -7},
      {"Sunday, 06-Nov-94 99:49:37 GMT", -8},
      {"Sunday, 06-Nov-94 08:99:37 GMT", -9},
      {"Sunday, 06-Nov-94 08:49:99 GMT", -10},
      {"Sun, 06 Nov 1994 08:49:37 GMT", -3},  // 1123 form: too long here
      {"Sun Nov  6 08:49:37 1994", -4},       // asctime form
      {",", -2},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(parse_date_rfc850(text), code) << text;
}

// The times are the smallest one accepted, a usual one, the largest signed 32-bit value and the
// start of 2100, which lies beyond it. The buffer holds the 29 characters of a date and the NUL.
TEST(ParseDate, RoundTripsTheServersOwnDates) {
  for (int64_t t : {int64_t(1), int64_t(kNov6), int64_t(2147483647), int64_t(4102444800)}) {
    char buf[30];
    EXPECT_EQ(parse_date_rfc1123(http_date(time_t(t), buf)), t) << buf;
  }
}

// "Fzz" is February because no other month starts with F. For J, M and A a later letter decides:
// "Mxr" is March by its r, while "Jxx" and "Axx" match nothing further and fall to July and
// August. "JAN" ends at 7 in the same way, as its capital letters do not match the small ones.
TEST(MonthFromName, FirstLetterAndOneMore) {
  const std::pair<const char*, int> cases[] = {
      {"Jan", 1},  {"Feb", 2},  {"Mar", 3}, {"Apr", 4}, {"May", 5},  {"Jun", 6},
      {"Jul", 7},  {"Aug", 8},  {"Sep", 9}, {"Oct", 10}, {"Nov", 11}, {"Dec", 12},
      {"jan", 1},  {"dec", 12}, {"Jxx", 7}, {"Mxr", 3},  {"Axx", 8},  {"Fzz", 2},
      {"JAN", 7},  // only the first letter is taken without regard to case
      {"Xyz", -11}, {"1an", -11},
  };
  for (const auto& [m, want] : cases) EXPECT_EQ(month_from_name(m), want) << m;
}

}  // namespace
}  // namespace kv
