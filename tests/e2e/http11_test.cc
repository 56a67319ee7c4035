// HTTP/1.1 as clients speak it: the status line, the Connection line, the
// framing of every kind of answer read by a strict reader, pipelined
// requests answered in order, wget over kept connections.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "http_reader.h"

namespace kvtest {
namespace {

// One filter for every kind of answer, chosen by the selector.
const char kAnswers[] =
    "parse arg , , sel\n"
    "x = 'hi!'\n"
    "select\n"
    "  when sel = 'string' then return 'STRING open'\n"
    "  when sel = 'nowait' then return 'NODATA NOWAIT'\n"
    "  when sel = 'noauto' then 'HEADER NOAUTO'\n"
    "  when sel = 'noautostring' then do; 'HEADER NOAUTO'; return 'STRING open'; end\n"
    "  when sel = 'var' then do; 'VAR TYPE text/plain NAME x'; return; end\n"
    "  when sel = 'send' then do\n"
    "    'SEND TYPE text/plain'; 'VAR NAME x'; 'STRING more'; 'VAR NAME x'; return 'SEND COMPLETE'\n"
    "  end\n"
    "  when sel = 'sendnowait' then do\n"
    "    'SEND TYPE text/plain'; 'VAR NAME x'; return 'SEND COMPLETE NOWAIT'\n"
    "  end\n"
    "  when sel = 'big' then do\n"
    "    'SEND TYPE application/octet-stream'; 'FILE NAME big.bin'; return 'SEND COMPLETE'\n"
    "  end\n"
    "  when sel = 'file' then return 'FILE TYPE text/plain NAME small.txt'\n"
    "  when sel = 'response10' then do; 'RESPONSE HTTP/1.0 201 Made'; return 'STRING made'; end\n"
    "  when sel = 'response11' then do; 'RESPONSE HTTP/1.1 201 Made'; return 'STRING made'; end\n"
    "  otherwise nop\n"
    "end\n"
    "return 'NODATA'\n";

std::string big_file() {
  std::string s;
  for (int i = 0; s.size() < 300000; i++) s += "byte run " + std::to_string(i) + "\n";
  return s;
}

ServerSetup answers_setup() {
  ServerSetup setup;
  setup.filter_source = kAnswers;
  setup.files["big.bin"] = big_file();
  setup.files["small.txt"] = "small file\n";
  setup.store["Settings"] = limit_settings(20, 60, 30, 10);  // HTTP/1.0 keep-alive allowed
  return setup;
}

const std::string k11 = "HTTP/1.1 200 OK\r\nServer: KelvaneW/3.00\r\n";
const std::string k10 = "HTTP/1.0 200 OK\r\nServer: KelvaneW/3.00\r\n";
const std::string kEmpty = "Content-Length: 0\r\n\r\n";
const std::string kChunkedHtml = "Content-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST(Http11, StatusLineConnectionLineAndFramingOfEachAnswer) {
  struct Case {
    const char* name;
    std::string request;
    std::string head;  // the response header expected
    bool kept;
  };
  const std::vector<Case> cases = {
      {"1.1, known length", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", k11 + kEmpty, true},
      {"1.1 asking for the close", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n",
       k11 + "Connection: close\r\n" + kEmpty, false},
      {"1.1 with conflicting options", "GET / HTTP/1.1\r\nConnection: keep-alive, close\r\n\r\n",
       k11 + "Connection: close\r\n" + kEmpty, false},
      {"1.1 with two Connection lines",
       "GET / HTTP/1.1\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n",
       k11 + "Connection: close\r\n" + kEmpty, false},
      {"1.1 answered with NOWAIT", "GET /nowait HTTP/1.1\r\n\r\n",
       k11 + "Connection: close\r\n" + kEmpty, false},
      {"1.1, open length", "GET /string HTTP/1.1\r\n\r\n", k11 + kChunkedHtml, true},
      {"1.1 HEAD of open length", "HEAD /string HTTP/1.1\r\n\r\n", k11 + kChunkedHtml, true},
      {"1.1 SEND in pieces", "GET /send HTTP/1.1\r\n\r\n",
       k11 + "Content-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n", true},
      // A close decided after the header just closes, after the last chunk.
      {"1.1 SEND COMPLETE NOWAIT", "GET /sendnowait HTTP/1.1\r\n\r\n",
       k11 + "Content-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n", false},
      {"1.1 HEADER NOAUTO, known length", "GET /noauto HTTP/1.1\r\n\r\n", "HTTP/1.0 200 OK\r\n\r\n",
       true},
      {"1.1 HEADER NOAUTO, open length", "GET /noautostring HTTP/1.1\r\n\r\n",
       "HTTP/1.0 200 OK\r\n\r\n", false},
      {"1.1, the filter's HTTP/1.0 status line", "GET /response10 HTTP/1.1\r\n\r\n",
       "HTTP/1.0 201 Made\r\nServer: KelvaneW/3.00\r\nConnection: close\r\nContent-Type: "
       "text/html\r\n\r\n",
       false},
      {"1.1, the filter's HTTP/1.1 status line", "GET /response11 HTTP/1.1\r\n\r\n",
       "HTTP/1.1 201 Made\r\nServer: KelvaneW/3.00\r\n" + kChunkedHtml, true},
      {"1.0", "GET / HTTP/1.0\r\n\r\n", k10 + kEmpty, false},
      {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
       k10 + "Connection: Keep-Alive\r\n" + kEmpty, true},
      {"1.0 keep-alive, open length", "GET /string HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       k10 + "Content-Type: text/html\r\n\r\n", false},
      {"1.0 keep-alive and close", "GET / HTTP/1.0\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n",
       k10 + kEmpty, false},
  };
  Server s(answers_setup());
  ASSERT_TRUE(s.start());
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl(s.port());
    ASSERT_TRUE(cl.send(c.request));
    EXPECT_EQ(cl.read_until("\r\n\r\n"), c.head);
    if (c.kept) {
      // Whatever the first answer's body, the next answer follows it whole.
      ASSERT_TRUE(cl.send("GET /string HTTP/1.1\r\nConnection: close\r\n\r\n"));
      const std::string wire = c.head + cl.read_all();
      if (c.head.find("Server: ") == std::string::npos) {
        // HEADER NOAUTO: the framing is the filter's, here none at all.
        EXPECT_NE(wire.find("\r\n\r\nHTTP/1.1 200 OK\r\n"), std::string::npos) << wire;
        continue;
      }
      std::vector<HttpAnswer> a;
      const bool head = c.request.rfind("HEAD", 0) == 0;
      ASSERT_EQ(read_http_answers(wire, {head, false}, &a), "") << wire;
      EXPECT_TRUE(a[0].keeps_connection());
      EXPECT_TRUE(a[1].chunked);
      EXPECT_EQ(a[1].body, response_page("open"));
    } else {
      const std::string wire = c.head + cl.read_all(3000);
      EXPECT_TRUE(cl.closed_by_peer(0)) << "the connection was kept";
      if (c.head.find("chunked") != std::string::npos) {
        std::string error;
        HttpAnswer a = read_http_answer(wire, &error);
        EXPECT_EQ(error, "") << wire;
        EXPECT_EQ(a.body, "hi!");
      }
    }
  }
  EXPECT_EQ(s.stop(), 1);
}

// Requests sent all at once before the first answer: answered in order, each
// framed as the strict reader expects, the kept and chunked kinds mixed; the
// completion records count the bytes on the wire, framing included.
TEST(Http11, PipelinedRequestsAreAnsweredInOrderWithKnownAndChunkedAnswersMixed) {
  ServerSetup setup = answers_setup();
  setup.env["TZ"] = "UTC";  // dates, and with them the not-modified answer
  Server s(setup);
  ASSERT_TRUE(s.start());
  const std::string future = "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n";
  struct Step {
    std::string request;
    bool head;
    int code;
    bool chunked;
    std::string body;
  };
  const std::vector<Step> steps = {
      {"GET /var HTTP/1.1\r\n\r\n", false, 200, false, "hi!"},
      {"GET /string HTTP/1.1\r\n\r\n", false, 200, true, response_page("open")},
      {"HEAD /string HTTP/1.1\r\n\r\n", true, 200, true, ""},
      {"GET /send HTTP/1.1\r\n\r\n", false, 200, true, "hi!more\r\nhi!"},
      {"GET /file HTTP/1.1\r\n" + future + "\r\n", false, 304, false, ""},
      {"GET /big HTTP/1.1\r\n\r\n", false, 200, true, setup.files["big.bin"]},
      {"GET /file HTTP/1.1\r\n\r\n", false, 200, false, "small file\n"},
      {"GET /nodata HTTP/1.1\r\n\r\n", false, 200, false, ""},
      {"GET /string HTTP/1.1\r\nConnection: close\r\n\r\n", false, 200, true,
       response_page("open")},
  };
  std::string all;
  std::vector<bool> heads;
  for (auto& st : steps) {
    all += st.request;
    heads.push_back(st.head);
  }
  Client cl(s.port());
  ASSERT_TRUE(cl.send(all));
  const std::string wire = cl.read_all(10000);
  std::vector<HttpAnswer> a;
  ASSERT_EQ(read_http_answers(wire, heads, &a), "") << wire.substr(0, 2000);
  for (size_t i = 0; i < steps.size(); i++) {
    SCOPED_TRACE(steps[i].request);
    EXPECT_EQ(a[i].version, "HTTP/1.1");
    EXPECT_EQ(a[i].code, steps[i].code);
    EXPECT_EQ(a[i].field("Transfer-Encoding") == "chunked", steps[i].chunked);
    EXPECT_EQ(a[i].body, steps[i].body);
    EXPECT_EQ(a[i].keeps_connection(), i + 1 < steps.size());
  }
  // The big file went by sendfile as one chunk of its own.
  EXPECT_EQ(a[5].chunk_sizes, std::vector<size_t>{setup.files["big.bin"].size()});
  EXPECT_EQ(s.stop(), 1);
  const auto c = records_starting(s.audit(), "C ");
  ASSERT_EQ(c.size(), steps.size()) << s.audit();
  EXPECT_NE(c.back().find("[" + std::to_string(wire.size()) + " bytes in "), std::string::npos)
      << c.back() << " for " << wire.size() << " bytes";
  EXPECT_EQ(records_starting(s.audit(), "A ").size(), 1u);
}

// An answer without a header of the server's (FILE or SEND without TYPE:
// the filter's own bytes) has nothing that frames it but the close: the
// connection ends with it, for HTTP/1.1 and a kept HTTP/1.0 alike, and a
// request pipelined behind it is not read.
TEST(Http11, AnAnswerWithoutTheServersHeaderEndsItsConnection) {
  const std::string own = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nmine";
  ServerSetup setup;
  setup.filter_source =
      "parse arg , , sel\n"
      "x = 'raw'\n"
      "if sel = 'own' then return 'FILE NAME own.txt'\n"
      "if sel = 'send' then do; 'SEND'; 'VAR NAME x'; return 'SEND COMPLETE'; end\n"
      "return 'STRING next'\n";
  setup.files["own.txt"] = own;
  setup.store["Settings"] = limit_settings(20, 60, 30, 10);  // HTTP/1.0 keep-alive allowed
  Server s(setup);
  ASSERT_TRUE(s.start());
  struct Case {
    std::string request, reply;
  };
  const Case cases[] = {
      {"GET /own HTTP/1.1\r\nHost: h\r\n\r\n", own},
      {"GET /own HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", own},
      {"GET /send HTTP/1.1\r\nHost: h\r\n\r\n", "raw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Client cl(s.port());
    ASSERT_TRUE(cl.send(c.request + "GET /next HTTP/1.1\r\nHost: h\r\n\r\n"));
    // Read to the close, which comes with the answer (a kept connection
    // would outlast the read's 5 s and still be open).
    EXPECT_EQ(cl.read_all(5000), c.reply);
    EXPECT_TRUE(cl.closed_by_peer(0));
  }
  EXPECT_EQ(s.stop(), 1);
  EXPECT_EQ(records_starting(s.audit(), "C ").size(), std::size(cases)) << s.audit();
}

// The reader itself: each fault of the framing fails it.
TEST(Http11, StrictReaderRefusesEveryFaultOfTheFraming) {
  const std::string ok = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
  std::vector<HttpAnswer> a;
  ASSERT_EQ(read_http_answers(ok, {false}, &a), "");
  EXPECT_EQ(a[0].body, "abc");
  const std::vector<std::pair<std::string, std::vector<bool>>> faults = {
      {"HTTP/1.1 200 OK\nContent-Length: 0\r\n\r\n", {false}},
      {"HTTP/1.1 200 OK\r\nContent-Length : 0\r\n\r\n", {false}},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n0\r\n\r\n", {false}},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nx\r\nabc\r\n0\r\n\r\n", {false}},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", {false}},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       {false}},
      {"HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", {false}},
      {"HTTP/1.1 304 Not Modified\r\nContent-Length: 3\r\n\r\nabc", {false}},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", {true}},
      {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabc", {false}},
  };
  for (auto& [wire, heads] : faults) EXPECT_NE(read_http_answers(wire, heads, &a), "") << wire;
}

// wget speaks HTTP/1.1 and reuses a connection only after an HTTP/1.1
// answer that did not end it: a chunked page and a file on one connection.
TEST(Http11, WgetFetchesChunkedAndKnownLengthAnswersOnOneConnection) {
  if (!have_program("wget")) GTEST_SKIP() << "wget is missing (Debian package wget)";
  Server s(answers_setup());
  ASSERT_TRUE(s.start());
  TempDir out;
  const std::string base = "http://127.0.0.1:" + std::to_string(s.port());
  int rc = -1;
  std::string log = run_command("cd " + out.path() + " && timeout 20 wget -nv -d --tries=1 " + base +
                                    "/string " + base + "/big " + base + "/file 2>&1",
                                &rc);
  EXPECT_EQ(rc, 0) << log;
  EXPECT_EQ(count_of(log, "Reusing fd"), 2u) << log;
  EXPECT_EQ(read_file(out.path() + "/string"), response_page("open"));
  EXPECT_EQ(read_file(out.path() + "/big"), big_file());
  EXPECT_EQ(read_file(out.path() + "/file"), "small file\n");
  EXPECT_EQ(s.stop(), 1);
  EXPECT_EQ(records_starting(s.audit(), "A ").size(), 1u) << s.audit();
}

}  // namespace
}  // namespace kvtest
