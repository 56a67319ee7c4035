// The file cache used by many threads at once: the count of entries stays
// right and every entry counted can be found.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/settings.h"
#include "support/file_cache_fixture.h"
#include "transaction/file_cache.h"

namespace kv {
namespace {

TEST_F(FileCache, ConcurrentUseKeepsTheCountRight) {
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; k++) {
    threads.emplace_back([k] {
      TRANSDATA t;
      std::string sel;
      char buf[1001];
      for (int i = 0; i < 300; i++) {
        sel = "t" + std::to_string(k) + "/" + std::to_string(i % 120);
        keys(&t, sel.c_str(), 1);
        file_cache_store(&t, "NAME x");
        file_cache_lookup(&t, buf);
        if (i % 7 == 0) file_cache_forget(&t);
      }
    });
  }
  for (auto& th : threads) th.join();
  int count = file_cache_count();
  EXPECT_LE(count, 250);
  int found = 0;
  TRANSDATA t;
  for (int k = 0; k < 4; k++)
    for (int i = 0; i < 120; i++) {
      std::string sel = "t" + std::to_string(k) + "/" + std::to_string(i);
      keys(&t, sel.c_str(), 1);
      found += lookup(&t) != "<none>";
    }
  EXPECT_EQ(found, count);
}

}  // namespace
}  // namespace kv
