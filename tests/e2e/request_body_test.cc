// Request bodies as HTTP/1.1 clients send them: chunked uploads from curl
// and from a raw socket (in pieces, pipelined, read by count), the kept
// connection after them, malformed chunks, Content-Length beside
// Transfer-Encoding, codings the server does not decode, and the
// "100 Continue" a client that expects it gets when READ asks for its body.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "harness.h"

namespace kvtest {
namespace {

// Every answer of this filter has a length and ends with "|end", so that a
// kept connection can be read answer by answer. The READ's RC goes to the
// console ("read <selector> <rc>"): once the server has answered a body it
// could not read, the response is complete and the filter just returns.
const std::string kFilter =
    "parse arg , , sel\n"
    "if sel = 'small' then 'SET LIMITBODY 1'; else 'SET LIMITBODY 300'\n"
    "select\n"
    "  when sel = 'echo' | sel = 'small' then do\n"
    "    'READ BODY VAR b'; say 'read' sel rc\n"
    "    if rc <> 0 then return ''\n"
    "    'EXTRACT BODYLENGTH'\n"
    "    out = b'|'bodylength'|end'\n"
    "  end\n"
    "  when sel = 'file' then do\n"
    "    'READ BODY FILE NAME up.bin'; say 'read' sel rc\n"
    "    if rc <> 0 then return ''\n"
    "    out = rc'|end'\n"
    "  end\n"
    "  when sel = 'pieces' then do\n"
    "    all = ''; n = 0\n"
    "    do until piece == '' | rc <> 0\n"
    "      'READ CHUNK 3 VAR piece'; all = all || piece; n = n + 1\n"
    "    end\n"
    "    'EXTRACT BODYLENGTH'\n"
    "    out = all'|'n'|'bodylength'|end'\n"
    "  end\n"
    "  when sel = 'count' then do; 'READ CHUNK 5 VAR b'; out = b'|end'; end\n"
    "  when sel = 'late' then do\n"
    "    'SEND TYPE text/plain'; 'READ BODY VAR b'; say 'read' sel rc\n"
    "    return 'SEND COMPLETE'\n"
    "  end\n"
    "  otherwise out = sel'|end'\n"
    "end\n"
    "'VAR TYPE text/plain NAME out'\n"
    "return ''\n";

std::string status_of(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

// The status line of an answer from this server to an HTTP/1.x request,
// whichever version it names.
bool has_status(const std::string& response, const std::string& status) {
  const std::string line = status_of(response);
  return line == "HTTP/1.0 " + status || line == "HTTP/1.1 " + status;
}

std::string post(const std::string& selector, const std::string& header, const std::string& body) {
  return "POST /" + selector + " HTTP/1.1\r\nHost: x\r\n" + header + "\r\n" + body;
}

const std::string kChunked = "Transfer-Encoding: chunked\r\n";

// Bytes of every value, NUL and CR LF included.
std::string binary_body(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = char(x >> 24);
  }
  return s;
}

std::string chunked(const std::string& body, size_t piece) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += piece) {
    std::ostringstream size;
    size << std::hex << std::min(piece, body.size() - at);
    out += size.str() + "\r\n" + body.substr(at, piece) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

ServerSetup body_server() {
  ServerSetup setup;
  setup.filter_source = kFilter;
  return setup;
}

TEST(RequestBody, CurlChunkedUploads) {
  if (!have_program("curl")) GTEST_SKIP() << "curl is not installed";
  Server s(body_server());
  ASSERT_TRUE(s.start());
  TempDir tmp;
  const std::string base = "http://127.0.0.1:" + std::to_string(s.port());
  for (size_t n : {size_t(0), size_t(1), size_t(4096), size_t(150000)}) {
    SCOPED_TRACE(n);
    const std::string data = binary_body(n);
    const std::string path = tmp.path() + "/up.bin";
    std::ofstream(path, std::ios::binary) << data;
    const std::string curl = "curl -s --max-time 10 -H 'Transfer-Encoding: chunked' --data-binary @" +
                             path + " " + base;
    int rc = -1;
    EXPECT_EQ(run_command(curl + "/echo", &rc), data + "|" + std::to_string(n) + "|end");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(run_command(curl + "/file", &rc), "0|end");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_file(s.dir() + "/up.bin"), data);
  }
  EXPECT_EQ(s.stop(), 1);
  EXPECT_TRUE(records_starting(s.audit(), "E ").empty()) << s.audit();
}

// A chunked body read to its end leaves the connection to the next request,
// whether it came in pieces, together with the next request, or was read by
// count (the framing behind the last byte is taken without a further READ).
TEST(RequestBody, ChunkedBodyKeepsTheConnection) {
  struct Case {
    std::string name;
    std::vector<std::string> sends;  // the chunked request, in pieces
    std::string answer;
  };
  const std::string head = post("echo", kChunked, "");
  const Case cases[] = {
      {"in pieces, with extensions and a trailer",
       {head, "4;ext=1\r\nWiki\r\n", "5\r\npedia\r\n", "0\r\nX-Trailer: t\r\n\r\n"},
       "Wikipedia|9|end"},
      {"cut inside the framing", {head + "4\r", "\nWi", "ki\r\n0\r", "\n\r", "\n"}, "Wiki|4|end"},
      {"an empty body", {head + "0\r\n\r\n"}, "|0|end"},
      {"read in pieces of three",
       {post("pieces", kChunked, "3\r\nabc\r\n5\r\ndefgh\r\n0\r\n\r\n")},
       "abcdefgh|4|8|end"},
      {"read by count to its last byte", {post("count", kChunked, "5\r\nhello\r\n0\r\n\r\n")},
       "hello|end"},
  };
  Server s(body_server());
  ASSERT_TRUE(s.start());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl(s.port());
    for (const std::string& piece : c.sends) ASSERT_TRUE(cl.send(piece));
    const std::string first = cl.read_until("|end");
    EXPECT_TRUE(has_status(first, "200 OK")) << first;
    EXPECT_EQ(body_of(first), c.answer);
    ASSERT_TRUE(cl.send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(body_of(cl.read_until("|end")), "next|end");
  }
  // Pipelined: the body and the next request in one send.
  Client cl(s.port());
  ASSERT_TRUE(cl.send(post("echo", kChunked, "3\r\nabc\r\n0\r\n\r\n") +
                      "GET /after HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(body_of(cl.read_until("|end")), "abc|3|end");
  EXPECT_EQ(body_of(cl.read_until("|end")), "after|end");
  EXPECT_EQ(s.stop(), 1);
  // Every connection was answered twice.
  std::map<std::string, int> answers;
  for (const std::string& c : records_starting(s.audit(), "C ")) answers[c.substr(2, c.find(' ', 2) - 2)]++;
  EXPECT_EQ(answers.size(), std::size(cases) + 1) << s.audit();
  for (const auto& [transaction, n] : answers) EXPECT_EQ(n, 2) << transaction;
  EXPECT_TRUE(records_starting(s.audit(), "E ").empty()) << s.audit();
}

// A kept connection's wait for its next request leaves a receive timeout of
// a few milliseconds on the socket; a READ on a later request outwaits it,
// however long its client pauses inside the header or the body, with a
// known length (read by count or whole) or chunked.
TEST(RequestBody, SlowBodyOnAKeptConnectionIsReadWhole) {
  struct Case {
    std::string name;
    std::vector<std::string> sends;  // the second request, in pieces, 40 ms apart
    std::string answer;
  };
  const Case cases[] = {
      {"Content-Length, read whole",
       {post("echo", "Content-Length: 9\r\n", ""), "Wiki", "pedia"},
       "Wikipedia|9|end"},
      {"Content-Length, read by count", {post("count", "Content-Length: 5\r\n", "he"), "llo"}, "hello|end"},
      {"chunked, cut inside the framing",
       {post("echo", kChunked, "4\r"), "\nWiki\r\n", "0\r\n", "\r\n"},
       "Wiki|4|end"},
      {"the header in pieces", {"POST /echo HTTP/1.1\r\nHost: x\r\n", "Content-Length: 2\r\n\r\n", "ab"}, "ab|2|end"},
  };
  Server s(body_server());
  ASSERT_TRUE(s.start());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl(s.port());
    ASSERT_TRUE(cl.send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(body_of(cl.read_until("|end")), "first|end");
    for (const std::string& piece : c.sends) {
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      ASSERT_TRUE(cl.send(piece));
    }
    const std::string second = cl.read_until("|end");
    EXPECT_TRUE(has_status(second, "200 OK")) << second;
    EXPECT_EQ(body_of(second), c.answer);
    ASSERT_TRUE(cl.send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(body_of(cl.read_until("|end")), "next|end");
  }
  EXPECT_EQ(s.stop(), 1);
  EXPECT_TRUE(records_starting(s.audit(), "E ").empty()) << s.audit();
}

// A body that breaks its framing, or passes LIMITBODY, fails READ with 54
// and an E record; the server answers 400 (413 for the body too large)
// itself and closes. Once the filter's answer has begun, it only closes.
TEST(RequestBody, BadOrOversizedChunksAreAnsweredAndClose) {
  struct Case {
    std::string selector, body, error;
    std::string status = "400 Bad Request";  // empty: the filter's answer had begun
  };
  const std::string why = "Bad chunked body for READ: ";
  const Case cases[] = {
      {"echo", "zz\r\nhello\r\n0\r\n\r\n", why + "chunk size is not a hexadecimal number"},
      {"echo", "5\r\nhelloXX0\r\n\r\n", why + "chunk data not followed by CR LF"},
      {"echo", "5\nhello\r\n0\r\n\r\n", why + "chunk size or trailer line not ended by CR LF"},
      {"echo", "0\r\nX: 1\n\r\n", why + "chunk size or trailer line not ended by CR LF"},
      {"echo", "1;" + std::string(1001, 'x') + "\r\nq\r\n0\r\n\r\n",
       why + "chunk size or trailer line too long (over 1000 characters)"},
      {"small", chunked(std::string(1001, 'b'), 300), why + "body larger than LIMITBODY (1kB)",
       "413 Content Too Large"},
      {"late", "x\r\n", why + "chunk size is not a hexadecimal number", ""},
  };
  Server s(body_server());
  ASSERT_TRUE(s.start());
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ++n;
    Client cl(s.port());
    ASSERT_TRUE(cl.send(post(c.selector, kChunked, c.body)));
    const std::string r = cl.read_all();
    EXPECT_TRUE(cl.closed_by_peer(0)) << "the connection was kept";
    if (!c.status.empty()) {
      EXPECT_TRUE(has_status(r, c.status)) << r;
      EXPECT_EQ(body_of(r), c.status + "\r\n");
      EXPECT_NE(r.find("Content-Length: " + std::to_string(c.status.size() + 2) + "\r\n"),
                std::string::npos)
          << r;
      EXPECT_NE(r.find("\r\nConnection: close\r\n"), std::string::npos) << r;
      EXPECT_TRUE(s.wait_audit(" Sent status \"" + c.status + "\"")) << s.audit();
    } else {
      EXPECT_TRUE(has_status(r, "200 OK")) << r;
    }
    EXPECT_TRUE(s.wait_console("read " + c.selector + " 54"));
    const std::string e = "E " + std::to_string(n) + " ";
    EXPECT_EQ(records_starting(s.audit(), e), std::vector<std::string>{e + c.error});
  }
  // The same limit lets a body of 1000 bytes through.
  const std::string body(1000, 'b');
  EXPECT_EQ(body_of(exchange(s.port(), post("small", kChunked + "Connection: close\r\n",
                                            chunked(body, 300)))),
            body + "|1000|end");
  EXPECT_EQ(s.stop(), 1);
}

// Trailer lines are header lines: with the request's header they are held
// to LIMITHEADER (10 kB). Past it the server answers 431, closes, and the L
// record tells the halt; within it the body is read and the connection kept.
TEST(RequestBody, TrailerLinesCountAgainstLimitHeader) {
  Server s(body_server());
  ASSERT_TRUE(s.start());
  auto trailer = [](int lines) {
    std::string t;
    for (int i = 0; i < lines; i++) t += "X-T" + std::to_string(100 + i) + ": " + std::string(390, 't') + "\r\n";
    return t;
  };
  {
    Client cl(s.port());
    ASSERT_TRUE(cl.send(post("echo", kChunked, "5\r\nhello\r\n0\r\n" + trailer(20) + "\r\n")));
    EXPECT_EQ(body_of(cl.read_until("|end")), "hello|5|end");
    ASSERT_TRUE(cl.send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(body_of(cl.read_until("|end")), "next|end");
  }
  {
    Client cl(s.port());
    ASSERT_TRUE(cl.send(post("echo", kChunked, "5\r\nhello\r\n0\r\n" + trailer(30) + "\r\n")));
    const std::string r = cl.read_all();
    EXPECT_TRUE(has_status(r, "431 Request Header Fields Too Large")) << r;
    EXPECT_EQ(body_of(r), "431 Request Header Fields Too Large\r\n");
    EXPECT_TRUE(cl.closed_by_peer(0)) << "the connection was kept";
  }
  EXPECT_TRUE(s.wait_audit("L 2 Transaction halted after 10kB of header read")) << s.audit();
  EXPECT_EQ(s.stop(), 1);
  EXPECT_EQ(records_starting(s.audit(), "L ").size(), 1u) << s.audit();
  EXPECT_TRUE(records_starting(s.audit(), "E ").empty()) << s.audit();
}

// A body must keep its minimum rate once READ waits for it (20 s, and 1 s
// more per 500 bytes): a byte a second of a 40000-byte body is cut after
// about 20 s with 408 and an L record, and so is a chunk extension that
// never ends; once the filter's answer has begun the connection is only
// closed. The three clients trickle at once.
TEST(RequestBody, BodyBelowItsMinimumRateIsCutWith408) {
  struct Case {
    std::string name, head, byte, status;
  };
  const Case cases[] = {
      {"a known length", post("echo", "Content-Length: 40000\r\n", ""), "b", "408 Request Timeout"},
      {"a chunk extension", post("echo", kChunked, "5;"), "e", "408 Request Timeout"},
      {"the answer begun", post("late", "Content-Length: 40000\r\n", ""), "b", "200 OK"},
  };
  Server s(body_server());
  ASSERT_TRUE(s.start());
  struct Outcome {
    std::string reply;
    double seconds = 0;
    bool closed = false;
  };
  std::vector<Outcome> outcomes(std::size(cases));
  std::vector<std::thread> clients;
  for (size_t i = 0; i < std::size(cases); i++)
    clients.emplace_back([&, i] {
      Client cl(s.port());
      if (!cl.send(cases[i].head)) return;
      const auto start = std::chrono::steady_clock::now();
      Outcome& o = outcomes[i];
      // A byte a second, until the server closes (at most 40 s).
      for (int n = 0; n < 40 && !o.closed; n++) {
        if (!cl.send(cases[i].byte)) break;
        o.reply += cl.read_all(1000);
        o.closed = cl.closed_by_peer(0);
      }
      o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
  for (auto& c : clients) c.join();
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].name);
    const Outcome& o = outcomes[i];
    EXPECT_TRUE(o.closed);
    EXPECT_TRUE(has_status(o.reply, cases[i].status)) << o.reply;
    if (cases[i].status[0] == '4') {
      EXPECT_EQ(body_of(o.reply), cases[i].status + "\r\n");
    }
    // Never before the time allowed, and soon after it.
    EXPECT_GE(o.seconds, 19.5);
    EXPECT_LE(o.seconds, 30.0);
  }
  EXPECT_EQ(body_of(exchange(s.port(), "GET /after HTTP/1.0\r\n\r\n")), "after|end");
  EXPECT_EQ(s.stop(), 1);
  const std::string audit = s.audit();
  const auto halts = records_starting(audit, "L ");
  EXPECT_EQ(halts.size(), std::size(cases)) << audit;
  for (const std::string& l : halts) {
    EXPECT_NE(l.find(" Transaction halted after 20 seconds waiting for the body"), std::string::npos)
        << l;
  }
  EXPECT_EQ(count_of(audit, " Sent status \"408 Request Timeout\""), 2u) << audit;
  EXPECT_TRUE(records_starting(audit, "E ").empty()) << audit;
}

// Transfer-Encoding wins over a Content-Length beside it, and the connection
// ends after the answer; a coding other than chunked gets 501.
TEST(RequestBody, ContentLengthBesideCodingAndOtherCodings) {
  Server s(body_server());
  ASSERT_TRUE(s.start());
  {
    Client cl(s.port());
    ASSERT_TRUE(cl.send(post("echo", "Content-Length: 3\r\n" + kChunked, "5\r\nhello\r\n0\r\n\r\n")));
    const std::string r = cl.read_until("|end");
    EXPECT_TRUE(has_status(r, "200 OK")) << r;
    EXPECT_EQ(body_of(r), "hello|5|end");
    EXPECT_NE(r.find("\r\nConnection: close\r\n"), std::string::npos) << r;
    EXPECT_TRUE(cl.closed_by_peer()) << "the connection was kept";
  }
  int n = 1;
  for (const std::string coding : {"gzip", "gzip, chunked", "chunked, chunked"}) {
    SCOPED_TRACE(coding);
    ++n;
    Client cl(s.port());
    ASSERT_TRUE(cl.send(post("echo", "Transfer-Encoding: " + coding + "\r\n", "5\r\nhello\r\n0\r\n\r\n")));
    const std::string r = cl.read_all();
    EXPECT_TRUE(cl.closed_by_peer(0)) << "the connection was kept";
    EXPECT_TRUE(has_status(r, "501 Not Implemented")) << r;
    EXPECT_NE(r.find("\r\nConnection: close\r\n"), std::string::npos) << r;
    EXPECT_EQ(body_of(r), "501 Not Implemented\r\n");
    EXPECT_TRUE(s.wait_console("read echo 55"));
    const std::string e = "E " + std::to_string(n) + " ";
    EXPECT_EQ(records_starting(s.audit(), e),
              std::vector<std::string>{e + "Transfer-Encoding '" + coding +
                                       "' not supported for READ"});
  }
  EXPECT_EQ(s.stop(), 1);
}

// "Expect: 100-continue": the interim answer comes once, before the final
// one, and only when READ asks for a body that has not begun to arrive.
TEST(RequestBody, ContinueOnlyWhenReadAsks) {
  Server s(body_server());
  ASSERT_TRUE(s.start());
  const std::string expect = "Expect: 100-continue\r\n";
  struct Asked {
    std::string header, body, answer;
  };
  for (const Asked& c : {Asked{"Content-Length: 5\r\n", "hello", "hello|5|end"},
                         Asked{kChunked, "2\r\nhi\r\n0\r\n\r\n", "hi|2|end"}}) {
    SCOPED_TRACE(c.header);
    Client cl(s.port());
    ASSERT_TRUE(cl.send(post("echo", expect + c.header, "")));
    EXPECT_EQ(cl.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(cl.send(c.body));
    const std::string r = cl.read_until("|end");
    EXPECT_TRUE(has_status(r, "200 OK")) << r;
    EXPECT_EQ(body_of(r), c.answer);
    // The connection is kept, and the next request gets no 100.
    ASSERT_TRUE(cl.send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string next = cl.read_until("|end");
    EXPECT_TRUE(has_status(next, "200 OK")) << next;
    EXPECT_EQ(count_of(next, "100 Continue"), 0u);
  }
  {
    // The filter answers without reading: no 100; the unread body closes.
    Client cl(s.port());
    ASSERT_TRUE(cl.send(post("unread", expect + "Content-Length: 5\r\n", "")));
    const std::string r = cl.read_until("|end");
    EXPECT_TRUE(has_status(r, "200 OK")) << r;
    EXPECT_EQ(body_of(r), "unread|end");
    EXPECT_TRUE(cl.closed_by_peer());
  }
  {
    // The body came with the header: nothing to ask for.
    Client cl(s.port());
    ASSERT_TRUE(cl.send(post("echo", expect + "Content-Length: 5\r\n", "hello")));
    const std::string r = cl.read_until("|end");
    EXPECT_TRUE(has_status(r, "200 OK")) << r;
    EXPECT_EQ(body_of(r), "hello|5|end");
  }
  // An HTTP/1.0 client, or another expectation: READ waits for the body
  // without asking (nothing arrives while the client holds it back).
  for (const std::string& request :
       {"POST /echo HTTP/1.0\r\n" + expect + "Content-Length: 5\r\n\r\n",
        post("echo", "Expect: something-else\r\nContent-Length: 5\r\n", "")}) {
    SCOPED_TRACE(request);
    Client cl(s.port());
    ASSERT_TRUE(cl.send(request));
    EXPECT_EQ(cl.read_until("\r\n\r\n", 300), "");
    ASSERT_TRUE(cl.send("hello"));
    const std::string r = cl.read_until("|end");
    EXPECT_TRUE(has_status(r, "200 OK")) << r;
    EXPECT_EQ(body_of(r), "hello|5|end");
  }
  EXPECT_EQ(s.stop(), 1);
  EXPECT_TRUE(records_starting(s.audit(), "E ").empty()) << s.audit();
}

// curl holds a body back for up to a second when it expects 100-continue,
// and sends it as soon as the 100 comes (the time is not asserted here).
TEST(RequestBody, CurlExpectContinueUpload) {
  if (!have_program("curl")) GTEST_SKIP() << "curl is not installed";
  Server s(body_server());
  ASSERT_TRUE(s.start());
  TempDir tmp;
  const std::string data(4096, 'k');
  std::ofstream(tmp.path() + "/4k.txt", std::ios::binary) << data;
  int rc = -1;
  run_command("curl -s -v --max-time 10 -H 'Expect: 100-continue' --data-binary @" + tmp.path() +
                  "/4k.txt -o " + tmp.path() + "/answer http://127.0.0.1:" +
                  std::to_string(s.port()) + "/echo 2>" + tmp.path() + "/trace",
              &rc);
  EXPECT_EQ(rc, 0);
  const std::string trace = read_file(tmp.path() + "/trace");
  EXPECT_EQ(count_of(trace, "< HTTP/1.1 100 Continue"), 1u) << trace;
  EXPECT_EQ(read_file(tmp.path() + "/answer"), data + "|4096|end");
  EXPECT_EQ(s.stop(), 1);
}

}  // namespace
}  // namespace kvtest
