// The file cache used by many threads at once: the count of entries stays
// right and every entry counted can be found.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/settings.h"
#include "transaction/file_cache.h"

namespace kv {
namespace {

class FileCache : public ::testing::Test {
 protected:
  void SetUp() override {
    g_settings.fastfile = 1;
    file_cache_clear();
  }
  void TearDown() override {
    file_cache_clear();
    g_settings.fastfile = 0;
  }
  static void keys(TRANSDATA* t, const char* selector, uint32_t address) {
    t->request.selector = t->request.cache_key = selector;
    t->server_address = address;
  }
  static std::string lookup(TRANSDATA* t) {
    char buf[1001];
    std::memset(buf, 'Q', sizeof buf);
    bool found = file_cache_lookup(t, buf);
    EXPECT_EQ(found, buf[0] != '\0') << buf;
    return found ? std::string(buf) : std::string("<none>");
  }
};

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
