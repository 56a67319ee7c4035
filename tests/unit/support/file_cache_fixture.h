// The file cache switched on and empty for each test, with helpers to key a
// transaction and to look it up.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/settings.h"
#include "base/transdata.h"
#include "transaction/file_cache.h"

namespace kv {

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
  // A transaction with the two keys set.
  static void keys(TRANSDATA* t, const char* selector, uint32_t address) {
    t->request.selector = t->request.cache_key = selector;
    t->server_address = ipv4_address(address);
  }
  static std::string lookup(TRANSDATA* t) {
    char buf[1001];
    std::memset(buf, 'Q', sizeof buf);
    bool found = file_cache_lookup(t, buf);
    EXPECT_EQ(found, buf[0] != '\0') << buf;
    return found ? std::string(buf) : std::string("<none>");
  }
};

}  // namespace kv
