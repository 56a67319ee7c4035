// The Range field parser and the entity-tag conditions.
#include "commands/byte_range.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "commands/entity_tag.h"

namespace kv {
namespace {

constexpr RangeAnswer kWhole = RangeAnswer::kWhole;
constexpr RangeAnswer kPart = RangeAnswer::kPart;
constexpr RangeAnswer kNone = RangeAnswer::kUnsatisfiable;

TEST(ParseByteRange, OneRangeOfAFileOf1000Bytes) {
  struct Case {
    const char* value;
    int64_t length;
    RangeAnswer answer;
    int64_t first, last;  // for kPart
  };
  const Case cases[] = {
      {"bytes=100-199", 1000, kPart, 100, 199},
      {"bytes=0-0", 1000, kPart, 0, 0},
      {"bytes=999-999", 1000, kPart, 999, 999},
      {"bytes=0-", 1000, kPart, 0, 999},
      {"bytes=500-", 1000, kPart, 500, 999},
      {"bytes=900-5000", 1000, kPart, 900, 999},  // the end is clipped
      {"bytes=0-99999999999999999999999", 1000, kPart, 0, 999},
      {"bytes=-1", 1000, kPart, 999, 999},
      {"bytes=-100", 1000, kPart, 900, 999},
      {"bytes=-1000", 1000, kPart, 0, 999},
      {"bytes=-5000", 1000, kPart, 0, 999},  // a suffix longer than the file: all of it
      {"Bytes=1-2", 1000, kPart, 1, 2},      // the unit in any case
      {"BYTES=1-2", 1000, kPart, 1, 2},
      {"  bytes=1-2  ", 1000, kPart, 1, 2},
      {"bytes= 1-2 ", 1000, kPart, 1, 2},
      {"bytes=1-2,", 1000, kPart, 1, 2},  // an empty list element is no range
      {"bytes=, 1-2", 1000, kPart, 1, 2},
      {"bytes=0001-0002", 1000, kPart, 1, 2},
      {"bytes=1000-", 1000, kNone, 0, 0},  // the first byte past the end
      {"bytes=1000-1001", 1000, kNone, 0, 0},
      {"bytes=5000-6000", 1000, kNone, 0, 0},
      {"bytes=99999999999999999999999-", 1000, kNone, 0, 0},
      {"bytes=-0", 1000, kNone, 0, 0},  // no byte at all
      {"bytes=0-", 0, kNone, 0, 0},     // an empty file has no byte 0
      {"bytes=-5", 0, kWhole, 0, 0},    // ... and no last bytes to give
      {"bytes=0-1,5-6", 1000, kWhole, 0, 0},  // several ranges: the whole file
      {"bytes=0-1, 2000-", 1000, kWhole, 0, 0},
      {"bytes=5-4", 1000, kWhole, 0, 0},  // the end before the start
      {"bytes=", 1000, kWhole, 0, 0},
      {"bytes=-", 1000, kWhole, 0, 0},
      {"bytes=1", 1000, kWhole, 0, 0},
      {"bytes=a-b", 1000, kWhole, 0, 0},
      {"bytes=1-2x", 1000, kWhole, 0, 0},
      {"bytes=+1-2", 1000, kWhole, 0, 0},
      {"bytes=1 -2", 1000, kWhole, 0, 0},
      {"bytes=1--2", 1000, kWhole, 0, 0},
      {"bytes=--2", 1000, kWhole, 0, 0},
      {"bytes 1-2", 1000, kWhole, 0, 0},
      {"bytes =1-2", 1000, kWhole, 0, 0},
      {"items=1-2", 1000, kWhole, 0, 0},  // another unit
      {"byte=1-2", 1000, kWhole, 0, 0},
      {"", 1000, kWhole, 0, 0},
  };
  for (const auto& c : cases) {
    const ByteRange r = parse_byte_range(c.value, c.length);
    EXPECT_EQ(r.answer, c.answer) << c.value;
    if (c.answer == kPart && r.answer == kPart) {
      EXPECT_EQ(r.first, c.first) << c.value;
      EXPECT_EQ(r.last, c.last) << c.value;
      EXPECT_EQ(r.count(), c.last - c.first + 1) << c.value;
    }
  }
}

// The ends of a file too large for 32 bits are told apart from a clipped end.
TEST(ParseByteRange, PositionsBeyond4GiB) {
  const int64_t length = int64_t(6) << 30;
  ByteRange r = parse_byte_range("bytes=5368709120-", length);
  ASSERT_EQ(r.answer, kPart);
  EXPECT_EQ(r.first, int64_t(5) << 30);
  EXPECT_EQ(r.last, length - 1);
  r = parse_byte_range("bytes=-4294967296", length);
  ASSERT_EQ(r.answer, kPart);
  EXPECT_EQ(r.first, length - (int64_t(1) << 32));
  EXPECT_EQ(parse_byte_range("bytes=6442450944-", length).answer, kNone);
}

TEST(EntityTag, SizeAndNanosecondsInHex) {
  EXPECT_EQ(entity_tag(0, 0), "\"0-0\"");
  EXPECT_EQ(entity_tag(255, 1700000000123456789), "\"ff-17979cfe3d85cd15\"");
  // The same second, another nanosecond, and another size each give another tag.
  EXPECT_NE(entity_tag(10, 1700000000000000001), entity_tag(10, 1700000000000000002));
  EXPECT_NE(entity_tag(10, 5), entity_tag(11, 5));
}

TEST(EntityTag, IfNoneMatchLists) {
  const std::string tag = "\"ff-10\"";
  const std::pair<const char*, bool> cases[] = {
      {"\"ff-10\"", true},
      {"*", true},
      {" * ", true},
      {"W/\"ff-10\"", true},  // the weak comparison
      {"\"aa\", \"ff-10\"", true},
      {"\"aa\",\"ff-10\",\"bb\"", true},
      {"\"a,b\", \"ff-10\"", true},  // a comma inside a tag
      {"junk, \"ff-10\"", true},     // a malformed element names nothing, the next one counts
      {"\"ff-1\"", false},
      {"\"ff-100\"", false},
      {"ff-10", false},  // unquoted
      {"\"ff-10", false},
      {"\"aa\", *", false},  // * is the whole value or nothing
      {"\"a,\"ff-10\"\"", false},
      {"", false},
  };
  for (const auto& [value, listed] : cases)
    EXPECT_EQ(entity_tag_listed(value, tag), listed) << value;
}

// If-Match compares strongly: a weak tag names nothing, the rest is as for
// If-None-Match.
TEST(EntityTag, IfMatchListsOnlyStrongTags) {
  const std::string tag = "\"ff-10\"";
  const std::pair<const char*, bool> cases[] = {
      {"\"ff-10\"", true},
      {"*", true},
      {"\"aa\", \"ff-10\"", true},
      {"W/\"ff-10\"", false},
      {"W/\"ff-10\", \"ff-10\"", true},
      {"\"aa\"", false},
      {"", false},
  };
  for (const auto& [value, listed] : cases)
    EXPECT_EQ(entity_tag_listed(value, tag, true), listed) << value;
}

TEST(EntityTag, IfRangeHoldsForTheTagOrTheExactDate) {
  const std::string tag = "\"ff-10\"";
  constexpr time_t kNov6 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  const std::pair<const char*, bool> cases[] = {
      {"\"ff-10\"", true},
      {" \"ff-10\" ", true},
      {"W/\"ff-10\"", false},  // a weak tag never allows a range
      {"\"ff-11\"", false},
      {"Sun, 06 Nov 1994 08:49:37 GMT", true},
      {"Sunday, 06-Nov-94 08:49:37 GMT", true},
      {"Sun, 06 Nov 1994 08:49:36 GMT", false},  // earlier
      {"Sun, 06 Nov 1994 08:49:38 GMT", false},  // later is no match either
      {"Sun Nov  6 08:49:37 1994", false},
      {"", false},
      {"*", false},
  };
  for (const auto& [value, holds] : cases)
    EXPECT_EQ(if_range_holds(value, tag, kNov6), holds) << value;
  EXPECT_FALSE(if_range_holds("Thu, 01 Jan 1970 00:00:01 GMT", tag, 0));  // no Last-Modified
}

}  // namespace
}  // namespace kv
