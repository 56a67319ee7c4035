// The completion record's byte count, which a transaction keeps in 64 bits.
#include "transaction/completion.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "audit/audit_file.h"
#include "base/settings.h"
#include "support/scratch_dir.h"
#include "platform/clock.h"

namespace kv {
namespace {

// An audit file opened in a directory of its own for the test's records.
class CompletionRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(audit_open(), 0);
  }
  void TearDown() override {
    audit_close();
  }
  // The last record written, its time stamp removed.
  std::string last_record() {
    audit_flush();
    std::ifstream in(dir_ / audit_file_name());
    std::string line, last;
    while (std::getline(in, line)) last = line;
    if (!last.empty() && last.back() == '\r') last.pop_back();
    return last.size() > 7 ? last.substr(7) : last;
  }
  ScratchDir scratch_;
  const std::filesystem::path& dir_ = scratch_.path();
};

TEST_F(CompletionRecord, ByteCountsBeyond32Bits) {
  for (uint64_t bytes : {uint64_t(0), uint64_t(2147483647), uint64_t(2500000000),
                         uint64_t(4294967296), uint64_t(5000000123)}) {
    auto t = std::make_unique<TRANSDATA>();
    t->transaction_number = 7;
    t->accept_ms = clock_ms();
    t->watch.bytes_sent = bytes;
    complete_response(t.get(), "file", "site/huge.bin", "");
    std::string record = last_record();
    const std::regex want("C 7 0 Sent file \"site/huge.bin\" \\[" + std::to_string(bytes) +
                          " bytes in [0-9.]+s\\]");
    EXPECT_TRUE(std::regex_match(record, want)) << record;
  }
}

}  // namespace
}  // namespace kv
