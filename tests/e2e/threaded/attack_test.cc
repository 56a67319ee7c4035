// End-to-end tests of hostile input: a request body that would be read as
// the next request, header lines long enough to plant fields of their own,
// and clients that trickle their request to hold a client place; and the
// Connection line that tells an HTTP/1.1 client its connection is kept.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace kvtest {
namespace {

const std::string kSmuggled = "GET /smuggled HTTP/1.1\r\nHost: y\r\n\r\n";

// A request line, more header lines, a Content-Length for body and the body.
std::string with_length(const std::string& line, const std::string& body,
                        const std::string& more = "") {
  return line + "\r\n" + more + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// Answers "[selector]" with its length; reads the whole body for /read and
// three bytes of it for /part.
const char kBodyFilter[] =
    "parse arg , , sel\n"
    "if sel = 'read' then 'READ BODY VAR b'\n"
    "if sel = 'part' then 'READ CHUNK 3 VAR b'\n"
    "answer = '['sel']'\n"
    "'VAR TYPE text/plain NAME answer'\n";

struct BodyCase {
  const char* name;
  std::string request;  // one request and what follows it on the wire
  bool kept;            // the connection serves a further request
};

TEST(FaultSmuggling, UnreadBodyIsNeverReadAsTheNextRequest) {
  const std::vector<BodyCase> cases = {
      {"length, body not read", with_length("POST /ignore HTTP/1.1", kSmuggled), false},
      {"chunked, body not read",
       "POST /ignore HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + kSmuggled, false},
      // The chunked framing counts, and the connection ends after the answer.
      {"chunked and a length, body read as chunked",
       with_length("POST /read HTTP/1.1", "3\r\nabc\r\n0\r\n\r\n", "transfer-encoding: chunked\r\n") +
           kSmuggled,
       false},
      {"body partly read", with_length("POST /part HTTP/1.1", "abc" + kSmuggled), false},
      {"HTTP/1.0 keep-alive, body not read",
       with_length("POST /ignore HTTP/1.0", kSmuggled, "Connection: keep-alive\r\n"), false},
      {"body read whole", with_length("POST /read HTTP/1.1", kSmuggled), true},
      {"HTTP/1.0 keep-alive, body read whole",
       with_length("POST /read HTTP/1.0", kSmuggled, "Connection: keep-alive\r\n"), true},
      {"length 0", with_length("POST /ignore HTTP/1.1", ""), true},
      {"no body", "GET /ignore HTTP/1.1\r\n\r\n", true},
  };
  ServerSetup setup;
  setup.filter_source = kBodyFilter;
  setup.store["Settings"] = limit_settings(20, 60, 30, 10);  // HTTP/1.0 keep-alive allowed
  Server s(setup);
  ASSERT_TRUE(s.start());
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl(s.port());
    ASSERT_TRUE(cl.send(c.request));
    std::string first = cl.read_until("]");
    const std::string version = c.request.substr(c.request.find(" HTTP/") + 1, 8);
    EXPECT_EQ(first.rfind(version + " 200 OK\r\n", 0), 0u) << first;
    EXPECT_EQ(count_of(first, " 200 OK\r\n"), 1u) << first;
    // A connection that is closed after the answer is not offered as kept;
    // HTTP/1.1 is told of the close, HTTP/1.0 of the keep.
    if (version == "HTTP/1.1")
      EXPECT_EQ(first.find("\r\nConnection: close\r\n") == std::string::npos, c.kept) << first;
    else
      EXPECT_EQ(first.find("\r\nConnection: keep-alive\r\n") != std::string::npos, c.kept)
          << first;
    if (c.kept) {
      EXPECT_FALSE(cl.closed_by_peer(300)) << "the connection was not kept";
      ASSERT_TRUE(cl.send("GET /next HTTP/1.1\r\nConnection: close\r\n\r\n"));
      std::string rest = cl.read_all();
      EXPECT_NE(rest.find("[next]"), std::string::npos) << rest;
      EXPECT_EQ(rest.find("[smuggled]"), std::string::npos) << rest;
    } else {
      EXPECT_EQ(cl.read_all(3000), "");
      EXPECT_TRUE(cl.closed_by_peer(0)) << "the connection was kept";
    }
  }
  EXPECT_EQ(s.stop(), 1);
}

// The request as it was found: a POST to a file of the example site, whose
// filter never reads a body.
TEST(FaultSmuggling, ExampleSiteAnswersThePostOnly) {
  Server s(example_server("http", "KvFilter.8080", true));
  ASSERT_TRUE(s.start());
  const std::string hello = read_source("examples/http/site/hello.txt");
  const std::string index = read_source("examples/http/site/index.html");
  ASSERT_FALSE(hello.empty());
  ASSERT_FALSE(index.empty());
  for (const std::string& head :
       {std::string("Content-Length: 38\r\n"), std::string("Transfer-Encoding: chunked\r\n")}) {
    SCOPED_TRACE(head);
    std::string r = exchange(s.port(), "POST /hello.txt HTTP/1.1\r\nHost: x\r\n" + head +
                                           "\r\nGET /index.html HTTP/1.1\r\nHost: y\r\n\r\n");
    EXPECT_EQ(count_of(r, "HTTP/1.1 200 OK\r\n"), 1u) << r;
    EXPECT_NE(r.find("\r\nConnection: close\r\n"), std::string::npos) << r;
    EXPECT_NE(r.find(hello), std::string::npos) << r;
    EXPECT_EQ(r.find(index), std::string::npos) << r;
  }
  EXPECT_EQ(s.stop(), 1);
  EXPECT_EQ(records_starting(s.audit(), "C ").size(), 2u) << s.audit();
}

// The value of X-Planted and the length of X-Pad's value.
const char kFieldFilter[] =
    "parse arg , , sel\n"
    "answer = '['REQFIELD('X-Planted')']['length(REQFIELD('X-Pad'))']'\n"
    "'VAR TYPE text/plain NAME answer'\n";

struct FieldCase {
  const char* name;
  std::string header;  // lines with their line ends, before the empty line
  const char* answer;
};

// A header line is read up to 500 characters; a longer one is refused with
// 431 before the filter runs, so nothing of it ever becomes a field, and
// the connection closes.
TEST(FaultSpoofedField, OverLongHeaderLineIsRefusedNotCut) {
  auto pad = [](size_t n) { return "X-Pad: " + std::string(n, 'a'); };  // 7 + n characters
  const char kTooLarge[] = "431 Request Header Fields Too Large\r\n";
  const std::vector<FieldCase> cases = {
      {"planted after 500 characters", pad(493) + "X-Planted: yes\r\n", kTooLarge},
      {"planted after 1000 characters", pad(993) + "X-Planted: yes\r\n", kTooLarge},
      {"planted rest beginning with a blank", pad(493) + " X-Planted: yes\r\n", kTooLarge},
      {"rest of several pieces", pad(2600) + "\r\nX-Planted: yes\r\n", kTooLarge},
      {"field after a line of exactly 500", pad(493) + "\r\nX-Planted: yes\r\n", "[yes][493]"},
      {"field after a line of 501", pad(494) + "\r\nX-Planted: yes\r\n", kTooLarge},
      {"bare line feeds", pad(600) + "\nX-Planted: yes\n", kTooLarge},
      {"folded value", "X-Pad: ab\r\n cd\r\nX-Planted: yes\r\n", "[yes][5]"},
  };
  ServerSetup setup;
  setup.filter_source = kFieldFilter;
  Server s(setup);
  ASSERT_TRUE(s.start());
  size_t refused = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string r = exchange(s.port(), "GET /f HTTP/1.0\r\n" + c.header + "\r\n");
    EXPECT_EQ(body_of(r), c.answer);
    if (c.answer == std::string(kTooLarge)) {
      refused++;
      EXPECT_EQ(r.rfind("HTTP/1.0 431 Request Header Fields Too Large\r\n", 0), 0u) << r;
    }
  }

  // Planted fields that would decide the connection's fate never count: the
  // line is refused and the connection closes after the 431.
  for (const char* planted : {"Connection: keep-alive", "Content-Length: 5"}) {
    SCOPED_TRACE(planted);
    Client cl(s.port());
    ASSERT_TRUE(cl.send("GET /one HTTP/1.1\r\n" + pad(493) + planted + "\r\n\r\n"));
    std::string r = cl.read_all();
    EXPECT_EQ(r.rfind("HTTP/1.1 431 ", 0), 0u) << r;
    EXPECT_NE(r.find("\r\nConnection: close\r\n"), std::string::npos) << r;
    refused++;
  }
  EXPECT_EQ(s.stop(), 1);
  EXPECT_EQ(records_starting(s.audit(), "E ").size(), refused) << s.audit();
  EXPECT_EQ(count_of(s.audit(), "Request header line too long"), refused) << s.audit();
}

// Sends text one byte every pause_ms until the server closes the connection
// or the text is sent; true when the server closed it first.
bool trickle(Client& c, const std::string& text, int pause_ms) {
  for (char ch : text) {
    if (!c.send(std::string(1, ch))) return true;
    if (c.closed_by_peer(pause_ms)) return true;
  }
  return false;
}

const char kTrickleFilter[] =
    "parse arg , , sel\n"
    "if sel = 'host' then return 'STRING ['REQFIELD('Host')']'\n"
    "if sel = 'body' then 'READ BODY VAR b'\n"
    "if sel = 'nodata' then return 'NODATA'\n"
    "return 'STRING' sel\n";

// Two clients that trickle their request lines hold both places of
// LIMITCLIENTS 2 until LIMITTIMEINACTIVE (2 s) has passed since they
// connected; then a client that queued meanwhile is served.
TEST(LimitTrickle, RequestLineMustArriveWithinTheInactivityLimit) {
  ServerSetup setup;
  setup.filter_source = kTrickleFilter;
  setup.store["Settings"] = limit_settings(2, 60, 2, 0);
  Server s(setup);
  ASSERT_TRUE(s.start());
  std::atomic<int> ended{0};
  std::vector<std::thread> tricklers;
  for (int i = 0; i < 2; i++)
    tricklers.emplace_back([&] {
      Client c(s.port());
      if (trickle(c, "GET /" + std::string(40, 't') + " HTTP/1.0\r\n\r\n", 400)) ended++;
    });
  ASSERT_TRUE(s.wait_audit("A 2 ", 5000)) << s.audit();
  Client late(s.port());
  ASSERT_TRUE(late.send("GET /late HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(page_text(late.read_all(12000)), "late");
  for (auto& t : tricklers) t.join();
  EXPECT_EQ(ended, 2) << "a trickling client was served or kept";
  ASSERT_TRUE(s.wait_audit("L 2 Transaction halted", 5000)) << s.audit();
  std::string audit = s.audit();
  for (int n : {1, 2}) {
    int amount = halt_amount(audit, n, " seconds inactive");
    EXPECT_GT(amount, 2) << audit;
    EXPECT_LE(amount, 5) << audit;
  }
  EXPECT_EQ(s.stop(), 1);
}

struct TrickleCase {
  const char* name;
  std::string at_once;   // sent first, whole
  std::string trickled;  // then sent a byte at a time
  int pause_ms;
  const char* suffix;    // of the L record that ends the transaction
  int lower, upper;      // bounds of its amount
};

// What the filter reads on demand: the header is held to the same rule as
// the request line (LIMITTIMEINACTIVE 3 from the start of the read); a body
// keeps the progress rule, so only LIMITTIMETOTAL ends it. On a kept
// connection the rule counts from the first byte of the next request.
TEST(LimitTrickle, HeaderAndNextRequestAreTimedBodiesAreNot) {
  const std::vector<TrickleCase> cases = {
      {"header read by REQFIELD", "GET /host HTTP/1.0\r\n", "Host: " + std::string(40, 'h'), 500,
       " seconds inactive", 4, 6},
      {"next request on a kept connection", "GET /nodata HTTP/1.1\r\n\r\n",
       "GET /" + std::string(40, 'n') + " HTTP/1.1\r\n\r\n", 900, " seconds inactive", 4, 6},
      {"body read by READ", "POST /body HTTP/1.0\r\nContent-Length: 40\r\n\r\n",
       std::string(40, 'b'), 500, " seconds total", 9, 11},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerSetup setup;
    setup.filter_source = kTrickleFilter;
    setup.store["Settings"] = limit_settings(20, 8, 3, 30);
    Server s(setup);
    ASSERT_TRUE(s.start());
    Client cl(s.port());
    ASSERT_TRUE(cl.send(c.at_once));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    cl.read_until("\r\n\r\n", 100);  // the answer to a first request
    EXPECT_TRUE(trickle(cl, c.trickled, c.pause_ms)) << "the trickle was never ended";
    ASSERT_TRUE(s.wait_audit(" Transaction halted after", 5000)) << s.audit();
    std::string audit = s.audit();
    int amount = halt_amount(audit, 1, c.suffix);
    EXPECT_GE(amount, c.lower) << audit;
    EXPECT_LE(amount, c.upper) << audit;
    EXPECT_EQ(page_text(exchange(s.port(), "GET /after HTTP/1.0\r\n\r\n")), "after");
    ASSERT_TRUE(s.wait_audit("C 2 ", 5000)) << s.audit();
    EXPECT_EQ(s.stop(), 1);
    EXPECT_TRUE(has_record(s.audit(), "I 2 Close")) << s.audit();
  }
}

}  // namespace
}  // namespace kvtest
