// End-to-end tests of faults: clients that vanish, filters that fail, a
// second server on a busy port or audit file, filter state that must not
// carry over between clients, and byte counts that must match the wire.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace kvtest {
namespace {


// Audit records (time stamps removed) that begin with prefix.
std::vector<std::string> records_starting(const std::string& audit, const std::string& prefix) {
  std::vector<std::string> out;
  // Searching backwards from position 0 can match nowhere but at the start, so this is a
  // starts-with test. Callers end the prefix with a space so that "C 1 " does not also pick up
  // transaction 10 or 12.
  for (auto& r : audit_records(audit))
    if (r.rfind(prefix, 0) == 0) out.push_back(r);
  return out;
}

// True for whatever stat can reach, directories included. Every stat failure counts as absent, not
// just a missing name.
bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The byte count of a completion record: "... [<n> bytes in <t>s]".
long long completion_bytes(const std::string& record) {
  // The pattern is anchored to the end of the record, so a record ending in "[1234 bytes in 0.2s]"
  // gives 1234. One without that tail gives -1, which equals no received length and so fails the
  // comparison in the caller.
  std::smatch m;
  if (!std::regex_search(record, m, std::regex(R"(\[(\d+) bytes in [0-9.]+s\]$)"))) return -1;
  return std::stoll(m[1].str());
}

// How the client goes away. Each value selects one branch of the switch in the test below, which
// fixes both what was sent before the loss and whether the connection is closed or reset.
enum class Loss { kCloseSilently, kCloseMidLine, kResetMidLine, kResetDuringFilter, kCloseDuringRead };

struct LossCase {
  const char* name;
  Loss loss;
  std::set<std::string> allowed;  // texts the N records of the lost transaction may have
};

// Accepted when the moment of detection is not fixed: a reset during the filter's wait may be
// noticed while reading or not until the answer is sent, so either wording is right.
const std::set<std::string> kAnyLossText = {
    "N 1 Connection closed by client [during read]", "N 1 Connection reset by client [during read]",
    "N 1 Client became unreachable [during receive]", "N 1 Connection closed by client [during send]",
    "N 1 Client became unreachable [during send]"};

// Each case starts its own server, which makes the lost connection transaction 1 and the follow-up
// request transaction 2. The record prefixes checked at the end rest on that numbering.
TEST(FaultLostClient, LostConnectionIsRecordedAndServerGoesOn) {
  std::vector<LossCase> cases = {
      {"connects and closes without a request", Loss::kCloseSilently,
       {"N 1 Connection closed by client [during read]"}},
      {"closes in the middle of the request line", Loss::kCloseMidLine,
       {"N 1 Connection closed by client [during read]"}},
      {"resets in the middle of the request line", Loss::kResetMidLine,
       {"N 1 Connection reset by client [during read]"}},
      {"resets while the filter waits before answering", Loss::kResetDuringFilter, kAnyLossText},
      // The filter gives no answer: the server's default one is not sent.
      {"closes while READ waits for the body", Loss::kCloseDuringRead,
       {"N 1 Connection closed by client [during read]"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerSetup setup;
    // The selector "wait" delays for half a second and then falls through to the common answer of
    // 900 x's. The selector "read" asks for the body and returns an empty string. Any other
    // selector is answered at once.
    setup.filter_source =
        "parse arg . , , sel\n"
        "if sel = 'wait' then 'WAIT SECONDS 0.5'\n"
        "if sel = 'read' then do; 'READ VAR b'; return ''; end\n"
        "return 'STRING' copies('x', 900)\n";
    Server s(setup);
    ASSERT_TRUE(s.start());
    {
      Client cl(s.port());
      ASSERT_TRUE(cl.connected());
      switch (c.loss) {
        case Loss::kCloseSilently:
          cl.close();
          break;
        case Loss::kCloseMidLine:
          ASSERT_TRUE(cl.send("GET /x"));
          // The pause gives the server time to take in the partial line, so that the loss meets a
          // read already under way rather than arriving together with the first bytes.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          cl.close();
          break;
        case Loss::kResetMidLine:
          ASSERT_TRUE(cl.send("GET /x"));
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          cl.reset();
          break;
        case Loss::kResetDuringFilter:
          ASSERT_TRUE(cl.send("GET /wait HTTP/1.0\r\n\r\n"));
          // 100 ms falls well inside the filter's 500 ms wait, so the reset comes before there is
          // an answer to send.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          cl.reset();
          break;
        case Loss::kCloseDuringRead:
          // The header promises 100 bytes and 10 are sent, which leaves READ waiting for 90 more
          // when the connection closes.
          ASSERT_TRUE(cl.send("POST /read HTTP/1.0\r\nContent-Length: 100\r\n\r\n0123456789"));
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          cl.close();
          break;
      }
    }
    // The raw audit text still has a time stamp in front of each record, hence the leading space
    // in the searched text. Waiting here settles the lost transaction before the next client is
    // tried.
    EXPECT_TRUE(s.wait_audit(" N 1 ", 10000)) << s.audit();
    // The server goes on serving.
    std::string r = exchange(s.port(), "GET /next HTTP/1.0\r\n\r\n");
    EXPECT_NE(r.find("<pre>\r\n" + std::string(900, 'x') + "\r\n</pre>"), std::string::npos) << r;
    EXPECT_EQ(s.stop(), 1);
    std::string audit = s.audit();
    auto lost = records_starting(audit, "N 1 ");
    // Checked separately because the loop below would pass without testing anything if there were
    // no N record.
    EXPECT_FALSE(lost.empty()) << audit;
    for (auto& n : lost) EXPECT_EQ(c.allowed.count(n), 1u) << n;
    // Nothing reached the lost client, so nothing may be reported as sent.
    EXPECT_TRUE(records_starting(audit, "C 1 ").empty()) << audit;
    EXPECT_TRUE(records_starting(audit, "E ").empty()) << audit;
    auto done = records_starting(audit, "C 2 ");
    ASSERT_EQ(done.size(), 1u) << audit;
    // The size of the whole response is compared, header included, not just the 900 characters of
    // text.
    EXPECT_EQ(completion_bytes(done[0]), (long long)r.size()) << done[0];
    EXPECT_TRUE(records_starting(audit, "N 2 ").empty()) << audit;
  }
}

// An empty must_not_exist means that the case has no file to look for.
struct FilterErrorCase {
  const char* name;
  std::string source;
  int rexx_error;
  std::string must_not_exist;  // a file that a shell command of that name would create
};

// A filter that ends with a REXX error ends its own request: the server's
// 500, an E record, no shell command run; the next client is served.
TEST(FaultFilterError, RexxErrorEndsItsRequestAndNoShellCommandRuns) {
  // The process id keeps test processes running side by side from touching each other's marker
  // files.
  std::string base = "/tmp/kelvane-e2e-touched-" + std::to_string(::getpid());
  // REXX error 43 is "routine not found". The quoted names must fail as missing routines even
  // though a command called touch exists on the system; had it run, it would have left the marker
  // file behind.
  std::vector<FilterErrorCase> cases = {
      {"unknown function", "x = frob()\nreturn 'STRING' x\n", 43, ""},
      {"function named like a shell command",
       "x = 'touch'('" + base + "-function')\nreturn 'STRING' x\n", 43, base + "-function"},
      {"called routine named like a shell command",
       "call 'touch' '" + base + "-call'\nreturn 'STRING ok'\n", 43, base + "-call"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A file left by an earlier run would look like a command that ran.
    if (!c.must_not_exist.empty()) std::remove(c.must_not_exist.c_str());
    ServerSetup setup;
    // The line put in front lets the same filter succeed for the selector "fine", so the second
    // request shows that the server still runs filters after the error.
    setup.filter_source = "if arg(3) = 'fine' then return 'STRING fine'\n" + c.source;
    Server s(setup);
    ASSERT_TRUE(s.start());
    std::string r = exchange(s.port(), "GET /a HTTP/1.0\r\n\r\n");
    EXPECT_EQ(r.rfind("HTTP/1.0 500 Internal Server Error\r\n", 0), 0u) << r;
    std::string path = s.dir() + "/KvFilter." + std::to_string(s.port());
    // The expected text stops after the client's address, because the rest of the argument is not
    // fixed by the test. The closing quote is checked on its own further down, which shows that
    // the record was not cut short.
    std::string text = "E 1 Rexx error " + std::to_string(c.rexx_error) + " running \"" + path +
                       "\" with arg(1) '127.0.0.1 " + std::to_string(s.port()) + " 1 127.0.0.1 ";
    EXPECT_EQ(page_text(exchange(s.port(), "GET /fine HTTP/1.0\r\n\r\n")), "fine");
    EXPECT_EQ(s.stop(), 1);
    auto errors = records_starting(s.audit(), text);
    ASSERT_EQ(errors.size(), 1u) << s.audit();
    EXPECT_EQ(errors[0].back(), '\'') << errors[0];
    EXPECT_TRUE(records_starting(s.audit(), "F ").empty()) << s.audit();
    if (!c.must_not_exist.empty()) {
      EXPECT_FALSE(file_exists(c.must_not_exist)) << "a shell command ran";
      std::remove(c.must_not_exist.c_str());
    }
  }
}

// The audit file is named after the port, so sharing both port and directory makes the two servers
// want the same file. The second must give up on that file and leave the first one serving.
TEST(FaultSecondServer, SamePortAndDirectoryFindsAuditFileInUse) {
  Server first(ServerSetup{});
  ASSERT_TRUE(first.start());
  ServerSetup setup;
  setup.port = first.port();
  setup.dir = first.dir();
  Server second(setup);
  ASSERT_TRUE(second.start(false));
  std::string in_use = "Audit file 'kvaudit." + std::to_string(first.port()) + "' is already in use";
  EXPECT_TRUE(second.wait_errors(in_use, 10000)) << second.errors();
  EXPECT_EQ(second.wait_exit(5000), 8) << "the server stayed up after its failure";
  EXPECT_NE(second.errors().find("kelvane: audit file " + first.dir() + "/kvaudit." +
                                 std::to_string(first.port()) + ": held by another server"),
            std::string::npos)
      << second.errors();
  // Both share the console files; only the first may have started listening.
  EXPECT_EQ(count_of(first.console(), "Waiting for clients"), 1u) << first.console();

  // Asked once after the second server has failed and again after stop() has been called on it, so
  // neither event may disturb the first. These two requests are the two C records expected at the
  // end.
  std::string r = exchange(first.port(), "GET / HTTP/1.0\r\n\r\n");
  EXPECT_NE(r.find("<pre>\r\nok\r\n</pre>"), std::string::npos) << r;
  // The process has already ended by itself, and stop() must still report its failure status 8,
  // not the 1 of an ordinary close.
  EXPECT_EQ(second.stop(), 8);
  r = exchange(first.port(), "GET / HTTP/1.0\r\n\r\n");
  EXPECT_NE(r.find("<pre>\r\nok\r\n</pre>"), std::string::npos) << r;
  EXPECT_EQ(first.stop(), 1);
  std::string audit = first.audit();
  EXPECT_TRUE(records_starting(audit, "F ").empty()) << audit;
  EXPECT_EQ(records_starting(audit, "P ").size(), 1u) << audit;
  EXPECT_EQ(records_starting(audit, "C ").size(), 2u) << audit;
}

// No directory is set for the second server, so it does not contend for the first one's audit file
// and gets as far as the busy port.
TEST(FaultSecondServer, SamePortOtherDirectoryCannotBind) {
  Server first(ServerSetup{});
  ASSERT_TRUE(first.start());
  ServerSetup setup;
  setup.port = first.port();
  Server second(setup);
  ASSERT_TRUE(second.start(false));
  // At once, not after the start-up wait (600 s by default).
  const std::string bind_failed = "Could not Bind: port already in use";
  EXPECT_TRUE(second.wait_errors(bind_failed, 10000)) << second.errors();
  // Unlike in the shared-directory test, the second server has an audit file of its own, so the
  // failure must appear there as an F record as well as on the error output.
  EXPECT_TRUE(second.wait_audit("F 0 " + bind_failed, 1000)) << second.audit();
  EXPECT_EQ(second.console().find("Waiting for clients"), std::string::npos) << second.console();
  // It ends by itself, at once.
  EXPECT_EQ(second.wait_exit(5000), 8) << "the server stayed up after its failure";
  EXPECT_NE(second.errors().find("kelvane: port " + std::to_string(first.port()) +
                                 " on 0.0.0.0: already in use"),
            std::string::npos)
      << second.errors();

  std::string r = exchange(first.port(), "GET / HTTP/1.0\r\n\r\n");
  EXPECT_NE(r.find("<pre>\r\nok\r\n</pre>"), std::string::npos) << r;
  EXPECT_EQ(first.stop(), 1);
  EXPECT_TRUE(records_starting(first.audit(), "F ").empty()) << first.audit();
  EXPECT_EQ(records_starting(second.audit(), "P ").size(), 0u) << second.audit();
}

// The response threads are reused; the external data queue of one client's
// filter must not reach the next client's filter.
TEST(FaultFilterState, QueuedLinesDoNotReachNextClient) {
  // "put" leaves two lines in the queue and answers with their count. "get" takes one line if
  // there is any, then answers with the number left and the line taken.
  ServerSetup setup;
  setup.filter_source =
      "parse arg . , , sel\n"
      "if sel = 'put' then do\n"
      "  queue 'secret'\n  push 'secret2'\n"
      "  return 'STRING put' queued()\n"
      "end\n"
      "if queued() > 0 then parse pull line\nelse line = ''\n"
      "return 'STRING got' queued() line\n";
  Server s(setup);
  ASSERT_TRUE(s.start());
  // Many rounds make it likely that a "get" runs on a thread that has served a "put".
  for (int i = 0; i < 25; i++) {
    SCOPED_TRACE(i);
    std::string put = exchange(s.port(), "GET /put HTTP/1.0\r\n\r\n");
    EXPECT_NE(put.find("<pre>\r\nput 2\r\n</pre>"), std::string::npos) << put;
    std::string got = exchange(s.port(), "GET /get HTTP/1.0\r\n\r\n");
    // The blank after the 0 belongs to the answer: REXX joins the count and the empty line with a
    // space. If the queue leaked, PUSH would have put secret2 in front, and the answer would be
    // "got 1 secret2".
    EXPECT_NE(got.find("<pre>\r\ngot 0 \r\n</pre>"), std::string::npos) << got;
  }
  // And with several clients at once, on several pooled threads.
  std::vector<std::string> got(10);
  std::vector<std::thread> threads;
  // The vector already has its ten elements and each thread writes its own, so no lock is needed.
  // The index is captured by value because the loop goes on changing it, and the results are read
  // after the joins.
  for (int i = 0; i < 10; i++)
    threads.emplace_back([&, i] {
      exchange(s.port(), "GET /put HTTP/1.0\r\n\r\n", 10000);
      got[size_t(i)] = exchange(s.port(), "GET /get HTTP/1.0\r\n\r\n", 10000);
    });
  for (auto& t : threads) t.join();
  for (auto& g : got) EXPECT_NE(g.find("<pre>\r\ngot 0 \r\n</pre>"), std::string::npos) << g;
  EXPECT_EQ(s.stop(), 1);
}

TEST(FaultFilterState, DeepRecursionWorks) {
  ServerSetup setup;
  // depth(200) calls itself down to depth(0), which makes 201 nested calls, each level above the
  // last holding its own 100-character string. The innermost returns 0 and every other level adds
  // 1, giving 200.
  setup.filter_source =
      "return 'STRING' depth(200)\n"
      "depth: procedure\n"
      "  parse arg n\n"
      "  if n = 0 then return 0\n"
      "  pad = copies('r', 100)\n"
      "  return 1 + depth(n - 1)\n";
  Server s(setup);
  ASSERT_TRUE(s.start());
  // Repeated so that a later request also succeeds after deep recursion has already taken place in
  // the same server.
  for (int i = 0; i < 3; i++) {
    std::string r = exchange(s.port(), "GET / HTTP/1.0\r\n\r\n");
    EXPECT_NE(r.find("<pre>\r\n200\r\n</pre>"), std::string::npos) << r;
  }
  EXPECT_EQ(s.stop(), 1);
  EXPECT_TRUE(records_starting(s.audit(), "F ").empty()) << s.audit();
}

struct BytesCase {
  const char* name;
  std::string request;
};

// Every completion record counts exactly the bytes the client received, and
// the closing byte total is their sum.
TEST(FaultByteAccounting, CompletionRecordsMatchBytesOnTheWire) {
  // Order matters: the requests are sent one after another, so the case at index i is transaction
  // i + 1 and its C record is looked up by that number. Between them the cases cover answers with
  // and without a header, and with and without a body.
  std::vector<BytesCase> cases = {
      {"string with header", "GET /s HTTP/1.0\r\n\r\n"},
      {"string without header", "GET /s\r\n"},
      {"head request", "HEAD /s HTTP/1.0\r\n\r\n"},
      {"no data", "GET /n HTTP/1.0\r\n\r\n"},
      {"long string", "GET /long HTTP/1.0\r\n\r\n"},
      {"text ending in a line end", "GET /crlf HTTP/1.0\r\n\r\n"},
  };
  ServerSetup setup;
  setup.filter_source =
      "parse arg . , , sel\n"
      "select\n"
      "  when sel = 'n' then return 'NODATA'\n"
      "  when sel = 'long' then return 'STRING' copies('y', 150)\n"
      "  when sel = 'crlf' then return 'STRING ab' || '0d0a'x\n"
      "  otherwise return 'STRING' sel\n"
      "end\n";
  Server s(setup);
  ASSERT_TRUE(s.start());
  std::vector<long long> received;
  long long total = 0;
  for (auto& c : cases) {
    std::string r = exchange(s.port(), c.request);
    EXPECT_FALSE(r.empty()) << c.name;
    received.push_back((long long)r.size());
    total += (long long)r.size();
  }
  // Two responses on one maintained connection: the second record counts both.
  Client cl(s.port());
  ASSERT_TRUE(cl.connected());
  ASSERT_TRUE(cl.send("GET /n HTTP/1.1\r\n\r\n"));
  // NODATA gives no body, so the blank line that ends the header also ends the response, and first
  // holds all of it.
  std::string first = cl.read_until("\r\n\r\n");
  ASSERT_TRUE(cl.send("GET /s HTTP/1.1\r\n\r\n"));
  std::string both = first + cl.read_all();
  // The first response is already part of both, so it must not be added separately.
  total += (long long)both.size();

  EXPECT_EQ(s.stop(), 1);
  std::string audit = s.audit();
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    auto done = records_starting(audit, "C " + std::to_string(i + 1) + " ");
    ASSERT_EQ(done.size(), 1u) << audit;
    EXPECT_EQ(completion_bytes(done[0]), received[i]) << done[0];
  }
  // The kept connection follows the six single requests, so it is transaction 7, with one C record
  // for each of its two responses.
  auto kept = records_starting(audit, "C " + std::to_string(cases.size() + 1) + " ");
  ASSERT_EQ(kept.size(), 2u) << audit;
  EXPECT_EQ(completion_bytes(kept[0]), (long long)first.size()) << kept[0];
  // Counts on a kept connection are cumulative: responses of 100 and 250 bytes would be recorded
  // as 100 and then 350. Summing all C records would therefore count the first response twice.
  EXPECT_EQ(completion_bytes(kept[1]), (long long)both.size()) << kept[1];
  std::smatch m;
  // This total is in a record written at the close, so the audit has to be read after stop().
  ASSERT_TRUE(std::regex_search(audit, m, std::regex(R"(I \d+ Bytes sent (\d+) received)"))) << audit;
  EXPECT_EQ(std::stoll(m[1].str()), total);
}

}  // namespace
}  // namespace kvtest
