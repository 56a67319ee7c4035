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
#include "base/server_state.h"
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

// An answer with no header of the server's is framed at its first byte by
// the decision itself, which decides its fate with it (the close: nothing
// frames the filter's own bytes).
TEST(FirstByteDecision, FramesAndDecidesTheFateTogether) {
  struct Case {
    bool http;
    uint8_t text_mode;
    Framing framing;
  } cases[] = {
      {true, 0, Framing::kOwn},
      {false, 1, Framing::kGopherText},
      {false, 0, Framing::kUntilClose},
  };
  const bool http = g_server.http;
  install_answer_decider(decide_answer_at_first_byte);
  for (const Case& c : cases) {
    g_server.http = c.http;
    TRANSDATA t;
    t.request.full_request = 1;
    t.request.http11 = 1;
    t.request.text_mode = c.text_mode;
    EXPECT_EQ(answer_framing(&t), c.framing) << c.http << int(c.text_mode);
    EXPECT_EQ(t.request.fate, Fate::kClose);
    // Decided once: a later look changes nothing.
    t.request.text_mode = uint8_t(!c.text_mode);
    EXPECT_EQ(answer_framing(&t), c.framing);
  }
  install_answer_decider(nullptr);
  g_server.http = http;
}

// The first reason to close stands; a close the server forces at the
// decision is the reason when none came before.
TEST(CloseReasonOfARequest, TheFirstStands) {
  TRANSDATA t;
  EXPECT_EQ(t.request.close_reason, CloseReason::kNone);
  close_after_answer(&t, CloseReason::kNowait);
  close_after_answer(&t, CloseReason::kSendFailed);
  EXPECT_EQ(t.request.close_reason, CloseReason::kNowait);
  EXPECT_EQ(t.request.fate, Fate::kClose);
  EXPECT_STREQ(close_reason_text(t.request.close_reason), "NOWAIT");

  const uint8_t draining = g_server.draining;
  g_server.draining = 1;
  TRANSDATA d;
  d.request.full_request = 1;
  d.request.http11 = 1;
  EXPECT_EQ(decide_answer(&d, true, true).fate, Fate::kClose);
  EXPECT_EQ(d.request.close_reason, CloseReason::kDraining);
  TRANSDATA c;
  c.request.full_request = 1;
  c.request.http11 = 1;
  close_after_answer(&c, CloseReason::kCloseCommand);
  (void)decide_answer(&c, true, true);
  EXPECT_EQ(c.request.close_reason, CloseReason::kCloseCommand);
  g_server.draining = draining;
}

}  // namespace
}  // namespace kv
