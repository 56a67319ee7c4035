// End-to-end tests of the loops that serve kept connections: a filter that
// waits on its own client (a WAIT, a READ of a body that does not come, an
// answer the client does not read) never holds up the other connections of
// its loop, and every answer of a busy loop carries its own C record.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"

namespace kvtest {
namespace {

const char kFilter[] =
    "parse arg , , sel\n"
    "select\n"
    "  when sel = 'wait' then 'WAIT SECONDS 4'\n"
    "  when sel = 'read' then 'READ BODY VAR b'\n"
    "  when sel = 'big' then do\n"
    "    x = copies('x', 24000000)\n"
    "    'VAR NAME x'\n"
    "    return ''\n"
    "  end\n"
    "  otherwise nop\n"
    "end\n"
    "return 'STRING' sel\n";

std::string get(const std::string& what) {
  return "GET /" + what + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

struct BlockCase {
  const char* name;
  std::string request;  // sent on a kept connection, so its loop serves it
  bool small_window;    // the client takes nothing of its answer
};

void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

class LoopBlock : public ::testing::TestWithParam<BlockCase> {};

// Connections enough to give every loop several: whichever loop serves the
// blocked one, others share it. While the filter waits, each of them is
// answered, long before the wait ends.
TEST_P(LoopBlock, OneClientsWaitHoldsUpNoOtherConnection) {
  const BlockCase& c = GetParam();
  ServerSetup setup;
  setup.filter_source = kFilter;
  setup.store["Settings"] = limit_settings(1000, 1200, 60, 30);
  Server s(setup);
  ASSERT_TRUE(s.start());
  const std::string ok = response_page("ok");
  std::vector<std::unique_ptr<Client>> kept;
  for (int i = 0; i < 48; i++) {
    kept.push_back(std::make_unique<Client>(s.port()));
    ASSERT_TRUE(kept.back()->connected());
    ASSERT_TRUE(kept.back()->send(get("ok")));
    ASSERT_NE(kept.back()->read_until(ok).find(ok), std::string::npos) << i;
  }
  Client blocked(s.port());
  if (c.small_window) {
    const int small = 4096;
    ::setsockopt(blocked.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  ASSERT_TRUE(blocked.send(get("ok")));
  ASSERT_NE(blocked.read_until(ok).find(ok), std::string::npos);
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(blocked.send(c.request));
  // Every kept connection asks again while the filter waits, each one
  // answered in turn.
  for (int round = 0; round < 2; round++) {
    for (size_t i = 0; i < kept.size(); i++) {
      ASSERT_TRUE(kept[i]->send(get("ok")));
      ASSERT_NE(kept[i]->read_until(ok, 3000).find(ok), std::string::npos)
          << "connection " << i << ", round " << round;
    }
  }
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_LT(took, std::chrono::milliseconds(3500))
      << "the others waited for the blocked filter";
  blocked.reset();
  EXPECT_EQ(s.stop(20000), 1);
  // Each kept connection's three answers, and the blocked one's first.
  EXPECT_EQ(count_of(s.audit(), " Sent string \"ok\""), 48u * 3u + 1u) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Loops, LoopBlock,
    ::testing::Values(BlockCase{"Wait", get("wait"), false},
                      BlockCase{"ReadOfABodyThatDoesNotCome",
                                "POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n",
                                false},
                      BlockCase{"AnswerTheClientDoesNotRead", get("big"), true}),
    [](const ::testing::TestParamInfo<BlockCase>& i) { return std::string(i.param.name); });

// Pipelined requests on many connections at once: one loop's turn answers
// several, and each answer has its C record, in the order of its
// connection's requests.
TEST(Loops, EveryAnswerOfABusyTurnHasItsCRecordInOrder) {
  ServerSetup setup;
  setup.filter_source = kFilter;
  setup.store["Settings"] = limit_settings(1000, 1200, 60, 30);
  Server s(setup);
  ASSERT_TRUE(s.start());
  constexpr int kConnections = 32, kPipelined = 20;
  std::vector<std::unique_ptr<Client>> clients;
  std::string burst;
  for (int r = 0; r < kPipelined; r++) burst += get("p" + std::to_string(r));
  for (int i = 0; i < kConnections; i++) {
    clients.push_back(std::make_unique<Client>(s.port()));
    ASSERT_TRUE(clients.back()->connected());
  }
  for (auto& k : clients) ASSERT_TRUE(k->send(burst));
  const std::string last = response_page("p" + std::to_string(kPipelined - 1));
  for (auto& k : clients) {
    const std::string got = k->read_until(last, 10000);
    size_t at = 0;
    for (int r = 0; r < kPipelined; r++) {
      const size_t next = got.find(response_page("p" + std::to_string(r)), at);
      ASSERT_NE(next, std::string::npos) << "answer " << r;
      at = next + 1;
    }
  }
  EXPECT_EQ(s.stop(20000), 1);
  const std::string audit = s.audit();
  for (int r = 0; r < kPipelined; r++)
    EXPECT_EQ(count_of(audit, " Sent string \"p" + std::to_string(r) + "\""),
              size_t(kConnections))
        << r;
  // Within each connection the C records follow its requests.
  std::map<std::string, int> seen;
  for (const std::string& rec : audit_records(audit)) {
    if (rec.rfind("C ", 0) != 0) continue;
    const std::string number = rec.substr(2, rec.find(' ', 2) - 2);
    const size_t p = rec.find("\"p");
    if (p == std::string::npos) continue;
    const int r = std::stoi(rec.substr(p + 2));
    EXPECT_EQ(r, seen[number]) << rec;
    seen[number] = r + 1;
  }
}

}  // namespace
}  // namespace kvtest
