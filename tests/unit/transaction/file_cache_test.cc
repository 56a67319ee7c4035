// The file cache: keys, the returned command, replacement in place and the
// recorded length, the 987-character bound, eviction at 250 entries, and
// the random generator that picks the bucket to evict from.
#include "transaction/file_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/settings.h"
#include "support/file_cache_fixture.h"

namespace kv {
namespace {

TEST_F(FileCache, MatchesSelectorExactlyAndServerAddress) {
  TRANSDATA t;
  keys(&t, "docs/a.html", 0x7f000001);
  ASSERT_TRUE(file_cache_store(&t, "TYPE text/html NAME a.html"));
  EXPECT_EQ(lookup(&t), "FILE NOCACHE TYPE text/html NAME a.html");

  TRANSDATA other;
  keys(&other, "docs/a.html", 0x7f000002);
  EXPECT_EQ(lookup(&other), "<none>");
  keys(&other, "docs/A.html", 0x7f000001);
  EXPECT_EQ(lookup(&other), "<none>");
  keys(&other, "docs/a.htm", 0x7f000001);
  EXPECT_EQ(lookup(&other), "<none>");

  g_settings.fastfile = 0;
  EXPECT_EQ(lookup(&t), "<none>");
  g_settings.fastfile = 1;

  file_cache_forget(&t);
  EXPECT_EQ(lookup(&t), "<none>");
  EXPECT_EQ(file_cache_count(), 0);
}

TEST_F(FileCache, SameBucketEntriesStayApart) {
  // "ab" and "ba" have the same byte sum, so they share a bucket.
  ASSERT_EQ(file_cache_bucket("ab"), file_cache_bucket("ba"));
  TRANSDATA a, b;
  keys(&a, "ab", 1);
  keys(&b, "ba", 1);
  ASSERT_TRUE(file_cache_store(&a, "NAME first"));
  ASSERT_TRUE(file_cache_store(&b, "NAME second"));
  file_cache_forget(&a);
  EXPECT_EQ(lookup(&a), "<none>");
  EXPECT_EQ(lookup(&b), "FILE NOCACHE NAME second");
  EXPECT_EQ(file_cache_count(), 1);
}

TEST_F(FileCache, BucketIsByteSumTimesSevenPlusFive) {
  EXPECT_EQ(file_cache_bucket(""), 0);
  EXPECT_EQ(file_cache_bucket("a"), (97 * 7 + 5) % 101);
  EXPECT_EQ(file_cache_bucket("\xff\x01"), (255 * 7 + 5 + 1 * 7 + 5) % 101);  // bytes unsigned
}

TEST_F(FileCache, ReplacementKeepsTheLongerRecordedLength) {
  TRANSDATA t;
  keys(&t, "x", 1);
  const std::string long_text = "NAME " + std::string(983, 'n');  // 988 characters
  ASSERT_TRUE(file_cache_store(&t, long_text.c_str()));
  EXPECT_EQ(lookup(&t), "<none>");  // too long to come back as a command
  // A shorter text is copied over in place; the entry still counts as 988.
  ASSERT_TRUE(file_cache_store(&t, "NAME short"));
  EXPECT_EQ(lookup(&t), "<none>");
  EXPECT_EQ(file_cache_count(), 1);

  keys(&t, "y", 1);
  const std::string at_bound = "NAME " + std::string(982, 'n');  // 987 characters
  ASSERT_TRUE(file_cache_store(&t, at_bound.c_str()));
  EXPECT_EQ(lookup(&t), "FILE NOCACHE " + at_bound);
  EXPECT_EQ(lookup(&t).size(), 1000u);
  ASSERT_TRUE(file_cache_store(&t, "NAME b"));
  EXPECT_EQ(lookup(&t), "FILE NOCACHE NAME b");
  // A longer text than recorded makes a new entry with the new length.
  ASSERT_TRUE(file_cache_store(&t, ("NAME " + std::string(990, 'z')).c_str()));
  EXPECT_EQ(lookup(&t), "<none>");
  EXPECT_EQ(file_cache_count(), 2);
}

TEST_F(FileCache, HoldsAtMost250Entries) {
  std::vector<std::string> selectors;
  for (int i = 0; i < 400; i++) selectors.push_back("page" + std::to_string(i));
  TRANSDATA t;
  for (int i = 0; i < 400; i++) {
    keys(&t, selectors[size_t(i)].c_str(), 1);
    ASSERT_TRUE(file_cache_store(&t, "NAME f"));
    EXPECT_EQ(file_cache_count(), i < 250 ? i + 1 : 250);
  }
  int found = 0;
  for (auto& s : selectors) {
    keys(&t, s.c_str(), 1);
    found += lookup(&t) != "<none>";
  }
  EXPECT_EQ(found, 250);
  file_cache_clear();
  EXPECT_EQ(file_cache_count(), 0);
  keys(&t, selectors[399].c_str(), 1);
  EXPECT_EQ(lookup(&t), "<none>");
}

TEST_F(FileCache, EvictionTakesABucketsOldestEntry) {
  // One selector on 251 server addresses puts every entry in one bucket, so
  // the 251st store must evict that bucket's back: the first one stored.
  TRANSDATA t;
  for (uint32_t a = 1; a <= 251; a++) {
    keys(&t, "same", a);
    ASSERT_TRUE(file_cache_store(&t, "NAME f"));
  }
  EXPECT_EQ(file_cache_count(), 250);
  keys(&t, "same", 1);
  EXPECT_EQ(lookup(&t), "<none>");
  keys(&t, "same", 2);
  EXPECT_EQ(lookup(&t), "FILE NOCACHE NAME f");
  keys(&t, "same", 251);
  EXPECT_EQ(lookup(&t), "FILE NOCACHE NAME f");
}

TEST(NextRandom, LinearCongruentialStep) {
  uint32_t state = 0;
  EXPECT_EQ(next_random(101, &state), 1u);
  EXPECT_EQ(state, 1u);
  EXPECT_EQ(next_random(101, &state), 1664526u % 101);
  EXPECT_EQ(state, 1664526u);
  state = 0xffffffffu;  // wraps modulo 2^32
  next_random(7, &state);
  EXPECT_EQ(state, uint32_t(0xffffffffu * 1664525ull + 1));
}

}  // namespace
}  // namespace kv
