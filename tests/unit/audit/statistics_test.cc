// The statistics formatters and two-part byte counts.
#include "audit/statistics.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace kv {
namespace {

TEST(BytesText, ThresholdsAndRounding) {
  struct Case {
    uint32_t millions, units;
    const char* text;
  };
  const Case cases[] = {
      {0, 0, "No bytes"},          {0, 1, "One byte"},          {0, 2, "2 bytes"},
      {0, 999, "999 bytes"},       {0, 1000, "1.0 kbytes"},     {0, 1049, "1.0 kbytes"},
      {0, 1050, "1.1 kbytes"},     {0, 1499, "1.5 kbytes"},     {0, 1950, "2.0 kbytes"},
      {0, 999949, "999.9 kbytes"}, {0, 999950, "1000.0 kbytes"}, {0, 999999, "1000.0 kbytes"},
      {1, 0, "1.00 Mbytes"},       {1, 4999, "1.00 Mbytes"},    {1, 5000, "1.01 Mbytes"},
      {1, 994999, "1.99 Mbytes"},  {1, 995000, "2.00 Mbytes"},  {12, 345678, "12.35 Mbytes"},
      {2147483647, 999999, "2147483648.00 Mbytes"},
  };
  for (const auto& c : cases) {
    char out[32];
    EXPECT_STREQ(bytes_text(c.millions, c.units, out), c.text) << c.millions << "," << c.units;
  }
}

// The sign has to survive a whole part of zero, as in -250 giving -0.25. The smallest 32-bit value
// is included because it has no positive counterpart of the same width.
TEST(SecondsText, ThreeDecimalsWithoutTrailingZeros) {
  const std::pair<long, const char*> cases[] = {
      {0, "0"},        {1, "0.001"},    {10, "0.01"},   {1500, "1.5"},   {2000, "2"},
      {12340, "12.34"}, {100000, "100"}, {-250, "-0.25"}, {-1000, "-1"},  {-1, "-0.001"},
      {2147483647, "2147483.647"},      {-2147483647L - 1, "-2147483.648"},
  };
  for (const auto& [ms, text] : cases) {
    char out[32];
    EXPECT_STREQ(seconds_text(ms, out), text) << ms;
  }
}

// The millions and units a total shows after each addition.
void expect_pair(const ByteTotal& t, uint32_t millions, uint32_t units) {
  ByteCount c = t.pair();
  EXPECT_EQ(c.millions, millions);
  EXPECT_EQ(c.units, units);
}

TEST(ByteTotal, CarriesUnitsIntoMillions) {
  ByteTotal c;
  c.add(1500000);
  expect_pair(c, 1, 500000);
  c.add(2500000);
  expect_pair(c, 4, 0);
  c.add(999999);
  c.add(1);
  expect_pair(c, 5, 0);

  // The sum 4295967294 still fits in 32 bits, but leaves little room. take() hands back the pair
  // and leaves the total at zero.
  ByteTotal big;
  big.add(999999);
  big.add(UINT32_MAX);  // 4294967295 + 999999
  expect_pair(big, 4295, 967294);
  ByteCount taken = big.take();
  EXPECT_EQ(taken.millions, 4295u);
  expect_pair(big, 0, 0);
}

TEST(ByteTotal, MillionsStopAtTheirLimit) {
  ByteTotal c;
  // One byte below 2147483648 millions. Adding 1 holds the millions at 2147483647 while the units
  // still roll over to 0.
  c.total = 2147483647ull * 1000000u + 999999u;
  c.add(1);
  expect_pair(c, 2147483647u, 0);
  c.add(3000000);
  expect_pair(c, 2147483647u, 0);
}

// Units are padded to six digits only behind a nonzero millions part: 12 and 345 give 12000345,
// but 0 and 10 give 10.
TEST(CountText, FullDecimalCount) {
  const std::pair<ByteCount, const char*> cases[] = {
      {{0, 0}, "0"},          {{0, 10}, "10"},           {{0, 999999}, "999999"},
      {{1, 5}, "1000005"},    {{12, 345}, "12000345"},  {{2147483647u, 999999}, "2147483647999999"},
  };
  for (const auto& [c, text] : cases) {
    char out[32];
    EXPECT_STREQ(count_text(c, out), text);
  }
}

// A ring whose entry i holds i + 1, so sums show which entries were used.
class AverageRecent : public ::testing::Test {
 protected:
  // Each test runs on a fresh fixture, so entries that one test overwrites do not reach another.
  void SetUp() override {
    for (int i = 0; i < kRingSize; i++) ring[i] = i + 1;
  }
  int32_t ring[kRingSize];
};

// The arguments after the ring are the number of values recorded, the position and the window. The
// entry at the position is left out, and the smallest of recorded count, window and ring size
// decides how many are averaged.
TEST_F(AverageRecent, UsesTheNewestEntriesBeforeThePosition) {
  EXPECT_EQ(average_recent(ring, 0, 10, 100), 0);     // nothing recorded
  EXPECT_EQ(average_recent(ring, 3, 3, 100), 2);      // entries 1, 2, 3
  EXPECT_EQ(average_recent(ring, 1, 10, 100), 10);    // just the one before the position
  EXPECT_EQ(average_recent(ring, 150, 50, 100), 50);  // all 100: 5050 / 100
  EXPECT_EQ(average_recent(ring, 150, 50, 1), 50);    // window 1: entry 49 holds 50
  EXPECT_EQ(average_recent(ring, 150, 10, 4), 8);     // 7+8+9+10 = 34 / 4
}

TEST_F(AverageRecent, WrapsFromFirstEntryToLast) {
  // Position 1: entries 0, 99, 98 hold 1, 100, 99.
  EXPECT_EQ(average_recent(ring, 3, 1, 100), 66);
  // Position 0: entries 99, 98 hold 100, 99.
  EXPECT_EQ(average_recent(ring, 150, 0, 2), 99);
}

TEST_F(AverageRecent, BigEntriesAreCappedAndDivisionTruncatesTowardZero) {
  for (auto& v : ring) v = 30000000;
  // Each entry counts as at most 21474836, because 100 of those make 2147483600, just within a
  // signed 32-bit sum.
  EXPECT_EQ(average_recent(ring, 100, 0, 100), 21474836);  // 100 capped entries still fit
  ring[4] = 0;
  EXPECT_EQ(average_recent(ring, 2, 5, 100), 10737418);
  // Entries 4 and 3 now hold 0 and -5; rounding down instead of truncating would give -3.
  ring[3] = -5;
  EXPECT_EQ(average_recent(ring, 2, 5, 100), -2);  // -5 / 2
}

}  // namespace
}  // namespace kv
