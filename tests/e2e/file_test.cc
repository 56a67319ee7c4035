// FILE end to end: the header it makes (length, Last-Modified, content
// type), the text-mode end-of-file rule, conditional requests, refusals,
// ERASE, Gopher text files, and the file cache with FASTFILE and FASTFILTER.
//
// The filter issues its selector as a command and answers with the command's
// RC, so each request names the command it wants carried out. After a FILE
// that answered, that STRING comes after completion and is refused; after a
// refused FILE nothing was sent and the STRING page shows the RC.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <fstream>
#include <iterator>
#include <string>

#include "harness.h"

namespace kvtest {
namespace {

const char kFilter[] =
    "parse arg src, req, sel\n"
    "if sel = '' then sel = req\n"
    "'AUDIT run' sel\n"
    "sel\n"
    "return 'STRING rc='rc\n";

constexpr time_t kNov6 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
const char kNov6Text[] = "Sun, 06 Nov 1994 08:49:37 GMT";

ServerSetup file_server(bool http = true) {
  ServerSetup setup;
  setup.http = http;
  setup.filter_source = kFilter;
  setup.env["TZ"] = "UTC";
  setup.files["a.txt"] = "hello\n";
  return setup;
}

// A request line whose selector is cmd (blanks and "%" escaped).
std::string request_for(const std::string& cmd, const std::string& method = "GET",
                        const std::string& headers = "") {
  std::string path;
  for (char c : cmd) {
    if (c == ' ')
      path += "%20";
    else if (c == '%')
      path += "%25";
    else
      path += c;
  }
  return method + " /" + path + " HTTP/1.0\r\n" + headers + "\r\n";
}

std::string get(const Server& s, const std::string& cmd, const std::string& headers = "") {
  return exchange(s.port(), request_for(cmd, "GET", headers));
}

void set_mtime(const Server& s, const std::string& name, time_t when) {
  utimbuf times{when, when};
  ASSERT_EQ(::utime((s.dir() + "/" + name).c_str(), &times), 0) << name;
}

bool exists(const Server& s, const std::string& name) {
  return ::access((s.dir() + "/" + name).c_str(), F_OK) == 0;
}

// Polls (every 20 ms, at most 5 s) until the file is gone.
bool vanishes(const Server& s, const std::string& name) {
  for (int i = 0; i < 250 && exists(s, name); i++) ::usleep(20000);
  return !exists(s, name);
}

std::string header_of(const std::string& response) {
  size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? response : response.substr(0, end + 4);
}

// How many times the filter ran.
size_t filter_runs(const std::string& audit) {
  size_t n = 0;
  for (auto& r : records_starting(audit, "U "))
    if (r.find(" run ") != std::string::npos) n++;
  return n;
}

TEST(FileHttp, TypeGivesLengthAndLastModified) {
  Server s(file_server());
  set_mtime(s, "a.txt", kNov6);
  ASSERT_TRUE(s.start());
  std::string r = get(s, "FILE TYPE text/plain NAME a.txt");
  std::string h = header_of(r);
  EXPECT_EQ(h.rfind("HTTP/1.0 200 OK\r\nServer: KelvaneW/3.00\r\nDate: ", 0), 0u) << r;
  EXPECT_NE(h.find("\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n"
                   "Content-Transfer-Encoding: binary\r\nLast-Modified: " +
                   std::string(kNov6Text) + "\r\n\r\n"),
            std::string::npos)
      << r;
  EXPECT_EQ(body_of(r), "hello\n");
  EXPECT_EQ(h.find("Expires:"), std::string::npos) << r;
  EXPECT_EQ(s.stop(), 1);
  auto c = records_starting(s.audit(), "C 1 ");
  ASSERT_EQ(c.size(), 1u) << s.audit();
  EXPECT_NE(c[0].find(" Sent file \"a.txt\" [" + std::to_string(r.size()) + " bytes in "),
            std::string::npos)
      << c[0];
}

TEST(FileHttp, WithoutTypeOrAddedLinesOnlyTheBytesGo) {
  ServerSetup setup = file_server();
  setup.files["my file.htm"] = "<p>spaced</p>";
  setup.files["x.."] = "dots";
  Server s(setup);
  ASSERT_TRUE(s.start());
  EXPECT_EQ(get(s, "FILE NAME a.txt"), "hello\n");
  EXPECT_EQ(get(s, "file binary name a.txt"), "hello\n");
  EXPECT_EQ(get(s, "FILE NAME x.."), "dots");  // ends in two dots: no upward reference
  std::string r = get(s, "file type text/html name  my file.htm  ");
  EXPECT_NE(r.find("Content-Type: text/html\r\nContent-Length: 13\r\n"), std::string::npos) << r;
  EXPECT_EQ(body_of(r), "<p>spaced</p>");
}

// The size an open tells is not always the size there is to send: a /proc
// file says 0 and reads more, a device has no size, and a file may be empty.
TEST(FileHttp, FilesWithoutATrueSizeAreSentWhole) {
  ServerSetup setup = file_server();
  setup.files["empty.txt"] = "";
  Server s(setup);
  ASSERT_TRUE(s.start());
  std::ifstream in("/proc/version");
  const std::string version((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(version.empty());
  EXPECT_EQ(get(s, "FILE NAME /proc/version"), version);
  EXPECT_EQ(body_of(get(s, "FILE TYPE text/plain NAME /proc/version")), version);
  EXPECT_EQ(get(s, "FILE NAME /dev/null"), "");
  std::string r = get(s, "FILE TYPE text/plain NAME empty.txt");
  EXPECT_NE(r.find("\r\nContent-Length: 0\r\n"), std::string::npos) << r;
  EXPECT_EQ(body_of(r), "");
}

TEST(FileHttp, TextModeDropsAFinalCtrlZ) {
  const std::string big(70000, 'b');
  ServerSetup setup = file_server();
  setup.files["z.txt"] = "abcd\x1a";
  setup.files["big.txt"] = big + "\x1a";
  setup.files["mid.txt"] = "ab\x1a" "cd";
  Server s(setup);
  ASSERT_TRUE(s.start());
  struct Case {
    std::string command, length, body;
  };
  const Case cases[] = {
      {"FILE TEXT TYPE t/p NAME z.txt", "4", "abcd"},
      {"FILE BINARY TYPE t/p NAME z.txt", "5", "abcd\x1a"},
      {"FILE TYPE t/p NAME z.txt", "5", "abcd\x1a"},  // HTTP starts in binary mode
      {"FILE TEXT TYPE t/p NAME mid.txt", "5", "ab\x1a" "cd"},
      {"FILE TEXT TYPE t/p NAME big.txt", "70000", big},
  };
  for (auto& c : cases) {
    std::string r = get(s, c.command);
    EXPECT_NE(r.find("\r\nContent-Length: " + c.length + "\r\n"), std::string::npos) << c.command;
    EXPECT_EQ(body_of(r), c.body) << c.command;
  }
  EXPECT_EQ(get(s, "FILE TEXT NAME z.txt"), "abcd");
}

TEST(FileHttp, IfModifiedSince) {
  ServerSetup setup = file_server();
  setup.args = {"DIAG"};
  Server s(setup);
  set_mtime(s, "a.txt", kNov6);
  ASSERT_TRUE(s.start());
  struct Case {
    std::string value;
    bool not_modified;
  };
  const Case cases[] = {
      {kNov6Text, true},
      {"Sun, 06 Nov 1994 08:49:36 GMT", false},
      {"Sun, 06 Nov 1994 08:49:38 GMT", true},
      {"Sunday, 06-Nov-94 08:49:37 GMT", true},
      {"Sunday, 06-Nov-94 08:49:36 GMT", false},
      {std::string(kNov6Text) + "; length=6", true},
      {"Sunday, 06-Nov-94 08:49:37 GMT; length=123", true},
      {"Fri, 31 Dec 9999 23:59:59 GMT", true},
      {"Sun Nov  6 08:49:37 1994", false},  // asctime form is not understood
      {"Sun, 06 Nov 1994", false},
      {",", false},
      {"", false},
  };
  for (auto& c : cases) {
    std::string r = get(s, "FILE TYPE text/plain NAME a.txt", "If-Modified-Since: " + c.value + "\r\n");
    if (c.not_modified) {
      EXPECT_EQ(r.rfind("HTTP/1.0 304 Not Modified\r\n", 0), 0u) << c.value << "\n" << r;
      EXPECT_NE(r.find("\r\nLast-Modified: " + std::string(kNov6Text) + "\r\n"), std::string::npos)
          << r;
      EXPECT_EQ(body_of(r), "") << c.value;
    } else {
      EXPECT_EQ(r.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << c.value << "\n" << r;
      EXPECT_EQ(body_of(r), "hello\n") << c.value;
    }
  }
  EXPECT_TRUE(s.wait_console("Non-standard 'If-Modified-Since: Sun Nov  6 08:49:37 1994' [-2]"))
      << s.console();
  EXPECT_EQ(s.stop(), 1);
  auto c = records_starting(s.audit(), "C 1 ");
  ASSERT_EQ(c.size(), 1u);
  EXPECT_NE(c[0].find(" Sent no body for file \"a.txt\" ["), std::string::npos) << c[0];
}

TEST(FileHttp, RefusalsSendNothingAndAreReported) {
  ServerSetup setup = file_server();
  setup.files["sub/keep.txt"] = "keep";
  Server s(setup);
  ASSERT_TRUE(s.start());
  struct Case {
    std::string command;
    int rc;
    std::string message;  // the E record's text
  };
  const Case cases[] = {
      {"FILE NAME ../secret", 23, "FILE name \"../secret\" has upwards reference"},
      {"FILE NAME a\\..\\b", 23, "FILE name \"a\\..\\b\" has upwards reference"},
      {"FILE ERASE NAME sub/../a.txt", 23, "FILE name \"sub/../a.txt\" has upwards reference"},
      {"FILE NAME missing.txt", 31, "Open file \"missing.txt\" failed"},
      {"FILE ERASE NAME sub", 31, "Open file \"sub\" failed"},
      {"FILE TYPE text/plain TYPE x NAME a.txt", 22, "FILE has TYPE keyword twice"},
      {"FILE TYPE", 23, "FILE had TYPE without a type"},
      {"FILE BINARY TEXT NAME a.txt", 22, "Both BINARY and TEXT were specified on FILE"},
      {"FILE Bogus NAME a.txt", 22, "Unknown FILE keyword 'Bogus'"},
      {"FILE ERASE TEXT", 22, "NAME keyword missing on FILE"},
      {"FILE ERASE NAME   ", 23, "Name missing on FILE command"},
  };
  int n = 0;
  for (auto& c : cases) {
    n++;
    std::string r = get(s, c.command);
    EXPECT_EQ(body_of(r), response_page("rc=" + std::to_string(c.rc))) << c.command;
  }
  EXPECT_TRUE(exists(s, "a.txt"));
  EXPECT_TRUE(exists(s, "sub/keep.txt"));
  EXPECT_EQ(s.stop(), 1);
  n = 0;
  for (auto& c : cases) {
    n++;
    EXPECT_TRUE(has_record(s.audit(), "E " + std::to_string(n) + " " + c.message))
        << c.command << "\n" << s.audit();
  }
}

TEST(FileHttp, EraseDeletesTheFileOnceSent) {
  ServerSetup setup = file_server();
  setup.files["e.txt"] = "gone soon";
  Server s(setup);
  ASSERT_TRUE(s.start());
  std::string r = get(s, "FILE ERASE TYPE text/plain NAME e.txt");
  EXPECT_EQ(body_of(r), "gone soon");
  EXPECT_NE(r.find("\r\nExpires: "), std::string::npos) << r;  // no Last-Modified with ERASE
  EXPECT_EQ(r.find("Last-Modified"), std::string::npos) << r;
  EXPECT_FALSE(exists(s, "e.txt"));
}

TEST(FileHttp, EraseDeletesALargeFileWhenTheClientLeaves) {
  ServerSetup setup = file_server();
  setup.files["large.bin"] = std::string(24 << 20, 'L');
  Server s(setup);
  ASSERT_TRUE(s.start());
  {
    Client c(s.port());
    ASSERT_TRUE(c.send(request_for("FILE ERASE BINARY TYPE application/octet-stream NAME large.bin")));
    std::string first = c.read_until("LLLL");
    ASSERT_NE(first.find("Content-Length: 25165824\r\n"), std::string::npos) << first.substr(0, 300);
    c.reset();
  }
  EXPECT_TRUE(s.wait_audit("N 1 Connection closed by client", 10000)) << s.audit();
  EXPECT_TRUE(vanishes(s, "large.bin"));
  // The server goes on serving.
  EXPECT_EQ(get(s, "FILE NAME a.txt"), "hello\n");
}

TEST(FileGopher, TextFilesEndWithTheTerminator) {
  ServerSetup setup = file_server(false);
  setup.files["g.txt"] = "line1\r\nline2\r\n\x1a";
  Server s(setup);
  ASSERT_TRUE(s.start());
  EXPECT_EQ(exchange(s.port(), "FILE NAME g.txt\r\n"), "line1\r\nline2\r\n.\r\n");
  EXPECT_EQ(exchange(s.port(), "FILE BINARY NAME g.txt\r\n"), "line1\r\nline2\r\n\x1a");
  EXPECT_EQ(exchange(s.port(), "FILE TYPE text/plain NAME g.txt\r\n"), "rc=22\r\n.\r\n");
  EXPECT_EQ(s.stop(), 1);
  EXPECT_TRUE(has_record(s.audit(), "E 3 TYPE on FILE is only allowed if KelvaneW started with HTTP"))
      << s.audit();
}

TEST(FileCache, RepeatedGetIsAnsweredWithoutTheFilter) {
  Server s(file_server());
  ASSERT_TRUE(s.start());
  EXPECT_EQ(body_of(get(s, "SET FASTFILE ON")), response_page("rc=0"));
  const std::string cmd = "FILE TYPE text/plain NAME a.txt";
  std::string first = get(s, cmd);
  EXPECT_EQ(body_of(first), "hello\n");
  std::string second = get(s, cmd);
  EXPECT_EQ(body_of(second), "hello\n");
  EXPECT_EQ(header_of(second).find("Content-Length: 6"), header_of(first).find("Content-Length: 6"));
  EXPECT_EQ(s.stop(), 1);
  std::string audit = s.audit();
  EXPECT_EQ(filter_runs(audit), 2u) << audit;  // SET, first FILE
  EXPECT_TRUE(records_starting(audit, "U 3 ").empty()) << audit;
  auto c = records_starting(audit, "C 3 ");
  ASSERT_EQ(c.size(), 1u) << audit;
  EXPECT_NE(c[0].find(" Sent file \"a.txt\" ["), std::string::npos) << c[0];
}

TEST(FileCache, FastFilterRunsTheFilterAsWell) {
  Server s(file_server());
  ASSERT_TRUE(s.start());
  get(s, "SET FASTFILE ON");
  get(s, "SET FASTFILTER ON");
  const std::string cmd = "FILE NAME a.txt";
  EXPECT_EQ(get(s, cmd), "hello\n");
  EXPECT_EQ(get(s, cmd), "hello\n");  // the cache answers; the filter's FILE is too late
  // The filter runs after the answer has gone; wait for its last word.
  EXPECT_TRUE(s.wait_audit("E 4 Command attempted after response complete: STRING rc=11"));
  EXPECT_EQ(s.stop(), 1);
  std::string audit = s.audit();
  // The filter ran for request 4 after the cache had answered, so each of
  // its commands came too late.
  EXPECT_EQ(filter_runs(audit), 3u) << audit;
  for (const char* late : {"AUDIT run FILE NAME a.txt", "FILE NAME a.txt", "STRING rc=11"})
    EXPECT_TRUE(has_record(audit, std::string("E 4 Command attempted after response complete: ") + late))
        << late << "\n" << audit;
}

TEST(FileCache, FailingEntryIsForgottenAndNotStoredCommandsAreNot) {
  Server s(file_server());
  ASSERT_TRUE(s.start());
  get(s, "SET FASTFILE ON");
  const std::string cmd = "FILE NAME a.txt";
  EXPECT_EQ(get(s, cmd), "hello\n");  // 2: stored
  ASSERT_EQ(::unlink((s.dir() + "/a.txt").c_str()), 0);
  // 3: the stored command fails, is forgotten, and the filter answers.
  EXPECT_EQ(body_of(get(s, cmd)), response_page("rc=31"));
  {
    FILE* f = std::fopen((s.dir() + "/a.txt").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("again\n", f);
    std::fclose(f);
  }
  EXPECT_EQ(get(s, cmd), "again\n");  // 4: filter runs (entry gone), stores anew
  EXPECT_EQ(get(s, cmd), "again\n");  // 5: cache
  EXPECT_EQ(get(s, "FILE NOCACHE NAME a.txt"), "again\n");  // 6, 7: never stored
  EXPECT_EQ(get(s, "FILE NOCACHE NAME a.txt"), "again\n");
  EXPECT_EQ(s.stop(), 1);
  std::string audit = s.audit();
  for (int n : {1, 2, 3, 4, 6, 7})
    EXPECT_FALSE(records_starting(audit, "U " + std::to_string(n) + " run").empty())
        << n << "\n" << audit;
  EXPECT_TRUE(records_starting(audit, "U 5 ").empty()) << audit;
  // The cached attempt and the filter's own both reported the open failure.
  EXPECT_EQ(records_starting(audit, "E 3 Open file \"a.txt\" failed").size(), 2u) << audit;
}

TEST(FileCache, HeadUsesAnEntryButNeverMakesOne) {
  Server s(file_server());
  ASSERT_TRUE(s.start());
  get(s, "SET FASTFILE ON");
  const std::string cmd = "FILE TYPE text/plain NAME a.txt";
  auto head = [&] { return exchange(s.port(), request_for(cmd, "HEAD")); };
  std::string h = head();  // 2: filter, not stored
  EXPECT_EQ(h.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << h;
  EXPECT_NE(h.find("Content-Length: 6\r\n"), std::string::npos) << h;
  EXPECT_EQ(body_of(h), "");
  head();                                     // 3: filter again
  EXPECT_EQ(body_of(get(s, cmd)), "hello\n");  // 4: filter, stored
  for (int i = 0; i < 2; i++) {  // 5, 6: from the cache
    std::string again = head();
    EXPECT_EQ(again.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << again;
    EXPECT_NE(again.find("Content-Length: 6\r\n"), std::string::npos) << again;
    EXPECT_EQ(body_of(again), "");
  }
  EXPECT_EQ(s.stop(), 1);
  std::string audit = s.audit();
  EXPECT_EQ(filter_runs(audit), 4u) << audit;
}

TEST(FileCache, GopherSelectorLinesAreCached) {
  ServerSetup setup = file_server(false);
  Server s(setup);
  ASSERT_TRUE(s.start());
  EXPECT_EQ(exchange(s.port(), "SET FASTFILE ON\r\n"), "rc=0\r\n.\r\n");
  EXPECT_EQ(exchange(s.port(), "FILE NAME a.txt\r\n"), "hello\n.\r\n");
  EXPECT_EQ(exchange(s.port(), "FILE NAME a.txt\r\n"), "hello\n.\r\n");
  EXPECT_EQ(s.stop(), 1);
  EXPECT_EQ(filter_runs(s.audit()), 2u) << s.audit();
}

// The cache is asked with the whole selector line, so the answer to a line
// with a search part belongs to that line alone: a repeat of it comes from
// the cache, the line without the search part runs the filter. (An entry is
// stored once the answer has gone; DIAG2 shows when.)
TEST(FileCache, GopherSearchLineIsItsOwnEntry) {
  ServerSetup setup = file_server(false);
  setup.files["b.txt"] = "other\n";
  setup.args = {"DIAG2"};
  Server s(setup);
  ASSERT_TRUE(s.start());
  EXPECT_EQ(exchange(s.port(), "SET FASTFILE ON\r\n"), "rc=0\r\n.\r\n");  // 1
  const std::string search = "FILE NAME a.txt\tFILE NAME b.txt\r\n";
  EXPECT_EQ(exchange(s.port(), search), "other\n.\r\n");  // 2: filter, stored
  ASSERT_TRUE(s.wait_console("File cache now 1\n")) << s.console();
  EXPECT_EQ(exchange(s.port(), "FILE NAME a.txt\r\n"), "hello\n.\r\n");  // 3: filter, stored
  ASSERT_TRUE(s.wait_console("File cache now 2\n")) << s.console();
  EXPECT_EQ(exchange(s.port(), search), "other\n.\r\n");                  // 4: cache
  EXPECT_EQ(exchange(s.port(), "FILE NAME a.txt\r\n"), "hello\n.\r\n");  // 5: cache
  EXPECT_EQ(s.stop(), 1);
  std::string audit = s.audit();
  for (int n : {1, 2, 3})
    EXPECT_FALSE(records_starting(audit, "U " + std::to_string(n) + " run").empty())
        << n << "\n" << audit;
  for (int n : {4, 5})
    EXPECT_TRUE(records_starting(audit, "U " + std::to_string(n) + " ").empty())
        << n << "\n" << audit;
}

}  // namespace
}  // namespace kvtest
