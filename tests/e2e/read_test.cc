// READ end to end: the header, the body and chunks of it into variables and
// files, the Content-Length rules, the body-size limit, a client that sends
// less than it announced, and READ where there is nothing to read.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <fstream>
#include <sstream>

#include "harness.h"

namespace kvtest {
namespace {

// Opens in binary mode, so CR LF and NUL bytes come back as they are in the file. A file that
// cannot be opened gives "<missing>", which a test can tell from an empty file, whose text is "".
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Content-Length is taken from body.size(), so NUL bytes count too and the announced length fits
// the body. Each line in more_header must bring its own CR LF, because the one added after it is
// the blank line that ends the header.
std::string post(const std::string& body, const std::string& more_header = "") {
  return "POST /p HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         more_header + "\r\n" + body;
}

TEST(Read, HeaderAndBodyIntoVariables) {
  struct Case {
    std::string name, commands, request, value;
  };
  // The count of 11 is needed: 5 for hello, 2 for CR LF, 1 for NUL and 3 for wor. Without it the
  // string would end before the NUL, at 7 bytes, and no case would show that READ passes a NUL
  // through.
  const std::string body("hello\r\n\0wor", 11);
  // In the chunks case the first READ takes "hello" and the second the other 6 bytes; the filter
  // joins them in reverse order, so the reply has 6 + 1 + 5 = 12 bytes. Cases that begin with b =
  // 'unset' show that READ sets the variable to an empty string instead of leaving it alone; the
  // brackets make that visible. The folded header line comes back as one line, with a single blank
  // at the fold.
  const Case cases[] = {
      {"body", "'READ VAR b'; 'VAR NAME b'", post(body), body},
      {"body keyword any case", "'read body var  b  '; 'VAR NAME b'", post(body), body},
      {"header", "'READ HEADER VAR b'; 'VAR NAME b'",
       "GET / HTTP/1.0\r\nA: 1\r\nFolded: x\r\n\ty\r\n\r\n", "A: 1\r\nFolded: x y\r\n"},
      {"empty header", "b = 'unset'; 'READ HEADER VAR b'; c = '[' || b || ']'; 'VAR NAME c'",
       "GET / HTTP/1.0\r\n\r\n", "[]"},
      {"chunks", "'READ CHUNK 5 VAR a'; 'READ CHUNK 6 VAR b'; c = b'|'a; 'VAR NAME c'", post(body),
       std::string("\r\n\0wor|hello", 12)},
      // With HEADER the count plays no part: nothing is read from the body.
      {"header with chunk",
       "'READ HEADER CHUNK 3 VAR h'; 'READ CHUNK 3 VAR b'; c = h || b; 'VAR NAME c'", post(body),
       "Content-Length: 11\r\nhel"},
      {"body with chunk", "'READ CHUNK 3 BODY VAR b'; 'VAR NAME b'", post(body), body},
      {"zero length", "b = 'unset'; 'READ BODY VAR b'; c = '[' || b || ']'; 'VAR NAME c'", post(""),
       "[]"},
      {"long body", "'READ VAR b'; 'VAR NAME b'", post(std::string(5000, 'z')),
       std::string(5000, 'z')},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerSetup setup;
    setup.filter_source = c.commands + "\nreturn\n";
    Server s(setup);
    ASSERT_TRUE(s.start());
    // The whole reply is compared, with no header cut off: these filters send the variable with
    // VAR NAME and no TYPE, and just its bytes are expected.
    EXPECT_EQ(exchange(s.port(), c.request), c.value);
    EXPECT_EQ(s.stop(), 1);
    EXPECT_TRUE(records_starting(s.audit(), "E ").empty()) << s.audit();
  }
}

TEST(Read, RefusalsAndTheirRecords) {
  struct Case {
    std::string command;
    int rc;
    // Empty when the command must leave no E record.
    std::string error;
  };
  // The order matters, because all commands run in one transaction on the one body "abcdef". The
  // CHUNK 2 refused with 40 for its variable name has already taken "ab", so the later CHUNK 2
  // gets "cd". READ BODY gives 53 both times since part of the body is gone by then, and the last
  // one leaves "cd" in x.
  const Case cases[] = {
      {"READ", 22, "Neither FILE NAME nor VAR were specified on READ"},
      {"READ Frob VAR x", 22, "Unknown READ keyword 'Frob'"},
      {"READ APPEND FILE NAME x", 22, "APPEND found without FILE, on READ command"},
      {"READ NAME x", 22, "NAME found without FILE, on READ command"},
      {"READ FILE VAR x", 22, "VAR found after FILE, on READ command"},
      {"READ CHUNK 1 CHUNK 1 VAR x", 22, "CHUNK found twice, on READ command"},
      {"READ BODY HEADER VAR x", 22, "Both BODY and HEADER were specified on READ"},
      {"READ VAR", 23, "Name missing after 'VAR' on READ"},
      {"READ FILE name  ", 23, "Name missing after 'name' on READ"},
      {"READ CHUNK abc VAR x", 23,
       "'abc' should be an integer (of nine or fewer digits) for READ CHUNK"},
      {"READ CHUNK 1234567890 VAR x", 23,
       "'1234567890' should be an integer (of nine or fewer digits) for READ CHUNK"},
      {"READ FILE NAME ../up", 23, "File name \"../up\" for READ has upwards reference"},
      {"READ FILE NAME sub", 31, "Open file \"sub\" for write failed"},
      {"READ FILE NAME nodir/x.txt", 31, "Open file \"nodir/x.txt\" for write failed"},
      {"READ HEADER FILE NAME sub", 31, "Open file \"sub\" for write failed"},
      {"READ CHUNK 2 VAR x+y", 40, "Bad READ VAR variable name \"x+y\""},
      {"READ BODY VAR x", 53, "READ BODY requested more than once"},
      {"READ CHUNK 2 VAR x", 0, ""},
      {"READ BODY VAR x", 53, "READ BODY requested more than once"},
  };
  // Builds one filter that runs each command and appends its RC to r. As r starts empty and REXX
  // joins with a blank, the list begins with a blank: " 22 22 ...". The expected text is built the
  // same way, a blank before each number.
  std::string filter = "r = ''\n";
  for (auto& c : cases) filter += "'" + c.command + "'; r = r rc\n";
  filter += "return 'STRING' r x\n";
  ServerSetup setup;
  setup.filter_source = filter;
  // Makes "sub" a directory, so that opening it as a file for writing fails. "nodir" is not
  // created, which gives the same error for a path whose directory is missing.
  setup.files["sub/keep"] = "";
  Server s(setup);
  ASSERT_TRUE(s.start());
  std::string want;
  for (auto& c : cases) want += " " + std::to_string(c.rc);
  EXPECT_EQ(body_of(exchange(s.port(), post("abcdef"))), response_page(want + " cd"));
  EXPECT_EQ(s.stop(), 1);
  std::vector<std::string> want_errors;
  for (auto& c : cases)
    if (!c.error.empty()) want_errors.push_back("E 1 " + c.error);
  // Compares the full list in order, so an extra record, or one from the command expected to
  // succeed, fails the test as well.
  EXPECT_EQ(records_starting(s.audit(), "E "), want_errors);
  // The refused name ../up must leave no file, neither inside the server's directory nor one level
  // above it.
  EXPECT_EQ(file_text(s.dir() + "/up"), "<missing>");
  EXPECT_EQ(file_text(s.dir() + "/../up"), "<missing>");
}

TEST(Read, ContentLengthRules) {
  struct Case {
    std::string header;
    int rc;  // -1: the server answers 400 before the filter runs
    std::string error;
  };
  const std::string kNotOne = "Bad request: Content-Length is not one decimal number";
  // The body sent is "abc" in each case, so 3 is the length that fits. Ten digits pass the
  // server's own check and are refused later by READ, with 51. Two Content-Length lines are
  // accepted when their values agree: 3 and 03 are the same number, and the body is read.
  const Case cases[] = {
      {"", 50, "No Content-Length found for READ BODY"},
      {"Content-Length: abc\r\n", -1, kNotOne},
      {"Content-Length: -1\r\n", -1, kNotOne},
      {"Content-Length: 1234567890\r\n", 51,
       "Bad Content-Length value '1234567890' received for READ BODY"},
      {"Content-Length:\r\n", -1, kNotOne},
      // One decimal number, or the request is refused.
      {"content-length: 3 bytes\r\n", -1, kNotOne},
      {"Content-Length: 3\tx\r\nContent-Length: 9\r\n", -1, kNotOne},
      {"Content-Length: 3\r\nContent-Length: 9\r\n", -1, kNotOne},
      {"Content-Length: 3\r\ncontent-length:  03 \r\n", 0, ""},
  };
  ServerSetup setup;
  // The dash shows whether READ touched v: a refused READ answers "50 -", a good one "0 abc".
  setup.filter_source = "v = '-'; 'READ BODY VAR v'; return 'STRING' rc v\n";
  Server s(setup);
  ASSERT_TRUE(s.start());
  // Counts the transactions. One server handles all cases with one request each, so case n writes
  // its records under number n; a request answered with 400 takes a number too. An additional
  // request inside the loop would shift the numbers.
  int n = 0;
  for (auto& c : cases) {
    ++n;
    std::string r = exchange(s.port(), "POST / HTTP/1.0\r\n" + c.header + "\r\nabc");
    if (c.rc < 0)
      EXPECT_EQ(r.rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u) << c.header << r;
    else
      EXPECT_EQ(body_of(r), response_page(std::to_string(c.rc) + (c.rc == 0 ? " abc" : " -")))
          << c.header;
    // An empty list here means that the case must write no E record. The blank after the number
    // keeps transaction 1 from matching 10.
    std::vector<std::string> want;
    if (!c.error.empty()) want.push_back("E " + std::to_string(n) + " " + c.error);
    EXPECT_EQ(records_starting(s.audit(), "E " + std::to_string(n) + " "), want) << c.header;
  }
}

TEST(Read, IntoFiles) {
  ServerSetup setup;
  setup.args = {"DIAG"};
  // The selector arrives without its slash and picks the branch. In "parts", the first READ
  // creates out.txt, the next two append to it, and the last writes the header to a file of its
  // own, after the body has been read.
  setup.filter_source =
      "parse arg , , sel\n"
      "if sel = 'parts' then do\n"
      "  'READ CHUNK 4 FILE NAME out.txt'; r = rc\n"
      "  'READ CHUNK 6 FILE APPEND NAME out.txt'; r = r rc\n"
      "  'READ HEADER FILE APPEND NAME out.txt'; r = r rc\n"
      "  'READ HEADER FILE NAME hdr.txt'; r = r rc\n"
      "end\n"
      "if sel = 'append' then do; 'READ FILE APPEND NAME log.txt'; r = rc; end\n"
      "if sel = 'replace' then do; 'READ FILE NAME  my file.txt '; r = rc; end\n"
      "return 'STRING' r\n";
  setup.files["log.txt"] = "old\n";
  // Longer than the 3 bytes that replace it, so leftovers of the old text would show if the file
  // were not cut. The command also has blanks around the name: the outer ones are dropped, the
  // inner one belongs to the name.
  setup.files["my file.txt"] = "a much longer old content\n";
  Server s(setup);
  ASSERT_TRUE(s.start());
  const std::string req = "POST /parts HTTP/1.0\r\nContent-Length: 10\r\nX: y\r\n\r\n0123456789";
  EXPECT_EQ(body_of(exchange(s.port(), req)), response_page("0 0 0 0"));
  EXPECT_EQ(body_of(exchange(s.port(), "POST /append HTTP/1.0\r\nContent-Length: 4\r\n\r\nnew\n")),
            response_page("0"));
  EXPECT_EQ(body_of(exchange(s.port(), "POST /replace HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc")),
            response_page("0"));
  EXPECT_EQ(s.stop(), 1);
  // Chunks of 4 and 6 bytes give the ten digits, then the header lines follow. Neither the request
  // line nor the blank line after the header is part of what READ HEADER delivers.
  EXPECT_EQ(file_text(s.dir() + "/out.txt"), "0123456789Content-Length: 10\r\nX: y\r\n");
  EXPECT_EQ(file_text(s.dir() + "/hdr.txt"), "Content-Length: 10\r\nX: y\r\n");
  EXPECT_EQ(file_text(s.dir() + "/log.txt"), "old\nnew\n");
  EXPECT_EQ(file_text(s.dir() + "/my file.txt"), "abc");
  // The number in front is the transaction, and the brackets hold the open mode: wb starts the
  // file anew, ab adds to its end.
  EXPECT_NE(s.console().find("1: Opened file \"out.txt\" [wb]"), std::string::npos) << s.console();
  EXPECT_NE(s.console().find("1: Opened file \"out.txt\" [ab]"), std::string::npos) << s.console();
  EXPECT_TRUE(records_starting(s.audit(), "E ").empty()) << s.audit();
}

// LIMITBODY 1 is 1000 bytes: a body of that length is read, a longer one
// halts the whole transaction before anything is read.
TEST(Read, BodyBeyondLimitHaltsTransaction) {
  struct Case {
    size_t length;
    bool halted;
  };
  for (const Case c : {Case{1000, false}, Case{1001, true}, Case{2000, true}}) {
    SCOPED_TRACE(c.length);
    ServerSetup setup;
    // The AUDIT after READ leaves a U record with the RC and the length read, so the audit shows
    // whether the filter got past the READ.
    setup.filter_source =
        "'SET LIMITBODY 1'\n'READ BODY VAR v'\n'AUDIT read rc='rc length(v)\nreturn 'STRING "
        "done'\n";
    Server s(setup);
    ASSERT_TRUE(s.start());
    Client cl(s.port());
    ASSERT_TRUE(cl.send(post(std::string(c.length, 'b'))));
    std::string r = cl.read_all();
    const std::string limit_record = "L 1 Transaction halted after 1kB of body data requested";
    if (c.halted) {
      // A halted transaction sends nothing at all, not even a status line.
      EXPECT_EQ(r, "");
      EXPECT_TRUE(s.wait_audit(limit_record)) << s.audit();
      EXPECT_TRUE(records_starting(s.audit(), "U 1 read rc=0").empty()) << s.audit();
    } else {
      EXPECT_EQ(body_of(r), response_page("done"));
      EXPECT_TRUE(s.wait_audit("U 1 read rc=0 1000")) << s.audit();
    }
    // The server goes on serving.
    std::string next = exchange(s.port(), "GET / HTTP/1.0\r\n\r\n");
    EXPECT_NE(next.find("HTTP/1.0 200 OK"), std::string::npos);
    EXPECT_EQ(s.stop(), 1);
    // Counted after the follow-up request, so it also shows that the halt did not carry over to
    // the next transaction.
    EXPECT_EQ(records_starting(s.audit(), "L ").size(), c.halted ? 1u : 0u) << s.audit();
  }
}

// The client announces 5000 bytes, sends 3000 and closes its side: the read
// fails with -6 and the file keeps the first piece of 2048 bytes, the one
// that arrived whole.
TEST(Read, ShortBodyLeavesPartialFile) {
  ServerSetup setup;
  setup.filter_source = "'READ FILE NAME part.txt'\n'AUDIT read rc='rc\nreturn\n";
  Server s(setup);
  ASSERT_TRUE(s.start());
  Client cl(s.port());
  std::string body;
  // 300 times 10 bytes make the 3000 that are sent. The first 2048 fill one piece; the other 952
  // belong to a piece that never completes and must not reach the file.
  for (int i = 0; i < 300; i++) body += "0123456789";
  ASSERT_TRUE(cl.send("POST / HTTP/1.0\r\nContent-Length: 5000\r\n\r\n" + body));
  // Closes the sending side only. The server sees the end of the data, while the client can still
  // read until the server is done.
  ASSERT_EQ(::shutdown(cl.fd(), SHUT_WR), 0);
  cl.read_all();
  EXPECT_TRUE(s.wait_audit("U 1 read rc=-6")) << s.audit();
  EXPECT_EQ(s.stop(), 1);
  EXPECT_EQ(file_text(s.dir() + "/part.txt"), body.substr(0, 2048));
}

// READ never takes a byte past the body's end (its length, or the chunked
// body's last chunk and trailer): whatever READ asks for, the pipelined
// request behind the body stays the next request, and the connection is
// kept for it.
TEST(Read, EveryFormStopsAtTheBodysEnd) {
  struct Case {
    std::string name, commands, header, body, value;
  };
  const std::string kChunked = "Transfer-Encoding: chunked\r\n";
  // Decodes to "abcde": a chunk of 3, a chunk of 2 with an extension, the last chunk and one
  // trailer line. Extension and trailer must show up neither in the value nor in the body length
  // of 5.
  const std::string kChunkedBody = "3\r\nabc\r\n2;x=y\r\nde\r\n0\r\nX-Sum: 5\r\n\r\n";
  // Reads up to 100 characters of the file back, far more than the body has, so bytes of the next
  // request written there by mistake would appear in the value. The body length follows after the
  // bar.
  const std::string kFileOut = "'EXTRACT BODYLENGTH'; v = charin('out.bin', 1, 100) || '|' || bodylength";
  // Where a count passes the end, READ gives what is left: of 5 bytes, CHUNK 3 takes "abc" and
  // CHUNK 8 then "de". After the end it gives an empty value with RC 0, hence "abcde||0".
  const Case cases[] = {
      {"chunk past the length", "'READ CHUNK 8 VAR v'", "Content-Length: 5\r\n", "abcde", "abcde"},
      {"chunk without a body", "'READ CHUNK 5 VAR v'", "", "", ""},
      {"chunk with a length of 0", "'READ CHUNK 5 VAR v'", "Content-Length: 0\r\n", "", ""},
      {"chunks across the end", "'READ CHUNK 3 VAR a'; 'READ CHUNK 8 VAR b'; v = a || '|' || b",
       "Content-Length: 5\r\n", "abcde", "abc|de"},
      {"chunk after the whole body", "'READ BODY VAR a'; 'READ CHUNK 4 VAR b'; v = a || '|' || b || '|' || rc",
       "Content-Length: 5\r\n", "abcde", "abcde||0"},
      {"body with a count", "'READ BODY CHUNK 2 VAR v'", "Content-Length: 5\r\n", "abcde", "abcde"},
      {"chunk into a file", "'READ CHUNK 9 FILE NAME out.bin';" + kFileOut,
       "Content-Length: 5\r\n", "abcde", "abcde|5"},
      {"body into a file", "'READ FILE NAME out.bin';" + kFileOut, "Content-Length: 5\r\n",
       "abcde", "abcde|5"},
      {"header, then a chunk", "'READ HEADER CHUNK 99 VAR h'; 'READ CHUNK 9 VAR b'; v = b",
       "Content-Length: 5\r\n", "abcde", "abcde"},
      {"chunked, a chunk past the end", "'READ CHUNK 8 VAR v'", kChunked, kChunkedBody, "abcde"},
      {"chunked, whole, then a chunk", "'READ BODY VAR a'; 'READ CHUNK 3 VAR b'; v = a || '|' || b",
       kChunked, kChunkedBody, "abcde|"},
      {"chunked into a file", "'READ CHUNK 30 FILE NAME out.bin';" + kFileOut, kChunked,
       kChunkedBody, "abcde|5"},
  };
  // Asks for the connection to be closed, as this is the last request on it.
  const std::string next = "GET /next HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerSetup setup;
    // The second request runs the same filter, so it must return before the READ commands. The
    // brackets make an empty value visible.
    setup.filter_source = "parse arg , , sel\nif sel = 'next' then return 'STRING next'\nv = ''\n" +
                          c.commands + "\nv = '['v']'\n'VAR TYPE text/plain NAME v'\nreturn\n";
    Server s(setup);
    ASSERT_TRUE(s.start());
    const std::string r = exchange(
        s.port(), "POST /p HTTP/1.1\r\nHost: h\r\n" + c.header + "\r\n" + c.body + next);
    const std::string value = "[" + c.value + "]";
    const size_t at = r.find("\r\n\r\n");
    // Both answers are in r, so only as many bytes as expected are cut out behind the first
    // header. A value that is too long still fails, because its closing bracket is not where it
    // should be.
    EXPECT_EQ(at == std::string::npos ? r : r.substr(at + 4, value.size()), value) << r;
    EXPECT_NE(r.find("<pre>\r\nnext\r\n</pre>"), std::string::npos) << r;
    EXPECT_EQ(s.stop(), 1);
    const std::string audit = s.audit();
    // Both answers on the one connection.
    EXPECT_EQ(records_starting(audit, "C 1 ").size(), 2u) << audit;
    EXPECT_TRUE(records_starting(audit, "E ").empty()) << audit;
  }
}

// Over Gopher and for a request without a version there is nothing to read:
// READ checks its words and leaves the variable alone.
TEST(Read, NothingToReadGivesZero) {
  struct Case {
    // False runs the server for Gopher, where the reply ends with a line holding a single dot.
    bool http;
    std::string request, reply;
  };
  const Case cases[] = {
      {false, "sel\r\n", "0 untouched 23\r\n.\r\n"},
      {true, "GET /x\r\n", response_page("0 untouched 23")},
  };
  for (auto& c : cases) {
    ServerSetup setup;
    setup.http = c.http;
    // r collects the RCs, and the reply shows the first and the third: 0 for READ VAR, and 23 for
    // the name with an upward reference, which is refused even though there is nothing to read. v
    // is printed after both reads into it.
    setup.filter_source =
        "v = 'untouched'\n'READ VAR v'; r = rc\n'READ HEADER VAR v'; r = r rc\n"
        "'READ FILE NAME ../x'; r = r rc\n"
        "'READ FILE NAME made.txt'\nreturn 'STRING' word(r, 1) v word(r, 3)\n";
    Server s(setup);
    ASSERT_TRUE(s.start());
    EXPECT_EQ(exchange(s.port(), c.request), c.reply);
    EXPECT_EQ(s.stop(), 1);
    // The READ into a file must not create it, not even empty.
    EXPECT_EQ(file_text(s.dir() + "/made.txt"), "<missing>");
  }
}

}  // namespace
}  // namespace kvtest
