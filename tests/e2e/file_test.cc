// FILE end to end: the header it makes (length, Last-Modified, content
// type), the text-mode end-of-file rule, conditional requests, refusals,
// ERASE, Gopher text files, and the file cache with FASTFILE and FASTFILTER.
//
// The filter issues its selector as a command and answers with the command's
// RC, so each request names the command it wants carried out. After a FILE
// that answered, that STRING comes after completion and is refused; after a
// refused FILE nothing was sent and the STRING page shows the RC.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>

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

// Bytes that repeat nowhere in a short stretch, so a part sent from the
// wrong offset cannot pass for the right one.
std::string patterned(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    c = char('a' + (x >> 24) % 26);
  }
  return s;
}

// The value of the first header line named name (with its ": "), or "<none>".
std::string header_value(const std::string& response, const std::string& name) {
  const std::string h = header_of(response);
  size_t at = h.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "<none>";
  at += name.size() + 4;
  return h.substr(at, h.find("\r\n", at) - at);
}

std::string status_of(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

// The ETag the server gives a file: the length it answers with (the file's
// size unless a text file's final Ctrl-Z is left out) and the last write in
// ns, in hex.
std::string tag_of(const Server& s, const std::string& name, int64_t length = -1) {
  struct stat st {};
  if (::stat((s.dir() + "/" + name).c_str(), &st) != 0) return "<no file>";
  if (length < 0) length = int64_t(st.st_size);
  char b[64];
  std::snprintf(b, sizeof b, "\"%llx-%llx\"", static_cast<unsigned long long>(length),
                static_cast<unsigned long long>(int64_t(st.st_mtim.tv_sec) * 1000000000 +
                                                st.st_mtim.tv_nsec));
  return b;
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
                   std::string(kNov6Text) + "\r\nETag: " + tag_of(s, "a.txt") +
                   "\r\nAccept-Ranges: bytes\r\n\r\n"),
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

// One Range over HTTP/1.0 on a file read whole before its header (1000
// bytes), one sent from the file system (100 000 bytes), and a text file
// whose final Ctrl-Z is not part of it.
TEST(FileHttp, ByteRanges) {
  ServerSetup setup = file_server();
  const std::string small = patterned(1000), large = patterned(100000);
  setup.files["small.bin"] = small;
  setup.files["large.bin"] = large;
  setup.files["z.txt"] = small + "\x1a";
  Server s(setup);
  ASSERT_TRUE(s.start());
  struct Case {
    std::string range;
    std::string status;  // "200", "206" or "416"
    int64_t first, last;  // of a 206
  };
  for (const std::string name : {"small.bin", "large.bin", "z.txt"}) {
    const std::string& whole = name == "large.bin" ? large : small;
    const int64_t n = int64_t(whole.size());
    const std::string len = std::to_string(n);
    const Case cases[] = {
        {"bytes=100-199", "206", 100, 199},
        {"bytes=0-0", "206", 0, 0},
        {"bytes=0-", "206", 0, n - 1},
        {"bytes=" + std::to_string(n - 10) + "-", "206", n - 10, n - 1},
        {"bytes=-10", "206", n - 10, n - 1},
        {"bytes=-" + std::to_string(n + 5), "206", 0, n - 1},
        {"bytes=" + std::to_string(n - 3) + "-" + std::to_string(n + 500), "206", n - 3, n - 1},
        {"bytes=" + len + "-", "416", 0, 0},
        {"bytes=" + len + "-" + std::to_string(n + 9), "416", 0, 0},
        {"bytes=-0", "416", 0, 0},
        {"items=0-9", "200", 0, 0},
        {"bytes=9-5", "200", 0, 0},
        {"bytes=x-", "200", 0, 0},
        {"bytes=0-1,5-6", "200", 0, 0},
    };
    const std::string cmd = std::string("FILE ") + (name == "z.txt" ? "TEXT " : "") +
                            "TYPE application/octet-stream NAME " + name;
    for (const auto& c : cases) {
      const std::string what = name + " " + c.range;
      std::string r = get(s, cmd, "Range: " + c.range + "\r\n");
      EXPECT_EQ(header_value(r, "Accept-Ranges"), "bytes") << what << "\n" << r;
      EXPECT_EQ(header_value(r, "ETag"), tag_of(s, name, n)) << what;
      if (c.status == "206") {
        EXPECT_EQ(status_of(r), "HTTP/1.0 206 Partial Content") << what;
        EXPECT_EQ(header_value(r, "Content-Range"), "bytes " + std::to_string(c.first) + "-" +
                                                        std::to_string(c.last) + "/" + len)
            << what;
        EXPECT_EQ(header_value(r, "Content-Length"), std::to_string(c.last - c.first + 1)) << what;
        EXPECT_TRUE(body_of(r) == whole.substr(size_t(c.first), size_t(c.last - c.first + 1)))
            << what << ": " << body_of(r).size() << " bytes";
      } else if (c.status == "416") {
        EXPECT_EQ(status_of(r), "HTTP/1.0 416 Range Not Satisfiable") << what;
        EXPECT_EQ(header_value(r, "Content-Range"), "bytes */" + len) << what;
        EXPECT_EQ(header_value(r, "Content-Length"), "0") << what;
        EXPECT_EQ(body_of(r), "") << what;
      } else {
        EXPECT_EQ(status_of(r), "HTTP/1.0 200 OK") << what;
        EXPECT_EQ(header_value(r, "Content-Range"), "<none>") << what;
        EXPECT_EQ(header_value(r, "Content-Length"), len) << what;
        EXPECT_TRUE(body_of(r) == whole) << what;
      }
    }
  }
  EXPECT_EQ(s.stop(), 1);
  // Nothing failed (the filter's STRING after each answer is refused).
  for (const auto& e : records_starting(s.audit(), "E "))
    EXPECT_NE(e.find("Command attempted after response complete"), std::string::npos) << e;
}

// A range is a part of what a GET would get whole with 200: no part of a
// HEAD, of a status the filter set, of an ERASE, of a file sent in send mode,
// of bytes sent without a header or with the filter's own (NOAUTO), of a
// file of unknown length; two Range fields are no single range.
TEST(FileHttp, RangesOnlyOfAWholeFileAnswer) {
  ServerSetup setup = file_server();
  // The selector holds commands separated by ";".
  setup.filter_source =
      "parse arg , , sel\n"
      "do while sel <> ''\n"
      "  parse var sel cmd ';' sel\n"
      "  cmd\n"
      "end\n"
      "return ''\n";
  const std::string body = patterned(5000);
  setup.files["b.bin"] = body;
  setup.files["gone.bin"] = body;
  Server s(setup);
  ASSERT_TRUE(s.start());
  const std::string range = "Range: bytes=10-19\r\n";
  const std::string type = "FILE TYPE a/b NAME b.bin";

  std::string r = exchange(s.port(), request_for(type, "HEAD", range));
  EXPECT_EQ(status_of(r), "HTTP/1.0 200 OK") << r;
  EXPECT_EQ(header_value(r, "Content-Length"), "5000") << r;
  EXPECT_EQ(header_value(r, "Accept-Ranges"), "bytes") << r;
  EXPECT_EQ(header_value(r, "Content-Range"), "<none>") << r;
  EXPECT_EQ(body_of(r), "");

  r = get(s, "RESPONSE HTTP/1.0 404 Not here;" + type, range);
  EXPECT_EQ(status_of(r), "HTTP/1.0 404 Not here") << r;
  EXPECT_EQ(header_value(r, "Accept-Ranges"), "<none>") << r;
  EXPECT_TRUE(body_of(r) == body);

  r = get(s, "FILE ERASE TYPE a/b NAME gone.bin", range);
  EXPECT_EQ(status_of(r), "HTTP/1.0 200 OK") << r;
  EXPECT_EQ(header_value(r, "ETag"), "<none>") << r;
  EXPECT_TRUE(body_of(r) == body);

  r = get(s, "SEND TYPE a/b;FILE NAME b.bin;SEND COMPLETE", range);
  EXPECT_EQ(status_of(r), "HTTP/1.0 200 OK") << r;
  EXPECT_EQ(header_value(r, "ETag"), "<none>") << r;
  EXPECT_EQ(header_value(r, "Content-Range"), "<none>") << r;
  EXPECT_TRUE(body_of(r) == body);

  EXPECT_TRUE(get(s, "FILE NAME b.bin", range) == body);

  // A file whose length is not known before it is read has neither.
  std::ifstream in("/proc/version");
  const std::string version((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  r = get(s, "FILE TYPE a/b NAME /proc/version", range);
  EXPECT_EQ(status_of(r), "HTTP/1.0 200 OK") << r;
  EXPECT_EQ(header_value(r, "ETag"), "<none>") << r;
  EXPECT_EQ(header_value(r, "Accept-Ranges"), "<none>") << r;
  EXPECT_EQ(body_of(r), version);

  // With HEADER NOAUTO the filter's lines are the header: no part to announce.
  r = get(s, "HEADER NOAUTO;HEADER ADD Content-Type: a/b;FILE NAME b.bin", range);
  EXPECT_EQ(status_of(r), "HTTP/1.0 200 OK") << r;
  EXPECT_EQ(header_value(r, "Accept-Ranges"), "<none>") << r;
  EXPECT_EQ(header_value(r, "ETag"), "<none>") << r;
  EXPECT_TRUE(body_of(r) == body);

  r = get(s, type, range + "Range: bytes=0-1\r\n");
  EXPECT_EQ(status_of(r), "HTTP/1.0 200 OK") << r;
  EXPECT_TRUE(body_of(r) == body);
}

// If-Range lets the range through only for the file's own Last-Modified
// (exactly) or its ETag (strongly); any other value gets the whole file.
TEST(FileHttp, IfRange) {
  ServerSetup setup = file_server();
  const std::string body = patterned(3000);
  setup.files["b.bin"] = body;
  Server s(setup);
  set_mtime(s, "b.bin", kNov6);
  ASSERT_TRUE(s.start());
  const std::string tag = tag_of(s, "b.bin");
  const std::pair<std::string, bool> cases[] = {
      {kNov6Text, true},
      {"Sunday, 06-Nov-94 08:49:37 GMT", true},
      {tag, true},
      {"Sun, 06 Nov 1994 08:49:36 GMT", false},
      {"Sun, 06 Nov 1994 08:49:38 GMT", false},
      {"W/" + tag, false},
      {"\"0-0\"", false},
      {"Sun Nov  6 08:49:37 1994", false},
      {"whatever", false},
  };
  for (const auto& [value, part] : cases) {
    std::string r = get(s, "FILE TYPE a/b NAME b.bin", "Range: bytes=-100\r\nIf-Range: " + value + "\r\n");
    if (part) {
      EXPECT_EQ(status_of(r), "HTTP/1.0 206 Partial Content") << value;
      EXPECT_TRUE(body_of(r) == body.substr(2900)) << value;
    } else {
      EXPECT_EQ(status_of(r), "HTTP/1.0 200 OK") << value;
      EXPECT_TRUE(body_of(r) == body) << value;
    }
  }
}

// Every FILE answer of a regular file names its entity tag; If-None-Match
// with it (or "*") gives 304 to GET and HEAD with the tag repeated, and takes
// the place of If-Modified-Since. A changed file has another tag.
TEST(FileHttp, EntityTagAndIfNoneMatch) {
  Server s(file_server());
  set_mtime(s, "a.txt", kNov6);
  ASSERT_TRUE(s.start());
  const std::string tag = tag_of(s, "a.txt");
  ASSERT_EQ(tag.rfind("\"6-", 0), 0u) << tag;
  const std::string cmd = "FILE TYPE text/plain NAME a.txt";
  EXPECT_EQ(header_value(get(s, cmd), "ETag"), tag);
  const std::string since_later = "If-Modified-Since: Sun, 06 Nov 1994 08:49:38 GMT\r\n";
  const std::string since_earlier = "If-Modified-Since: Sun, 06 Nov 1994 08:49:36 GMT\r\n";
  struct Case {
    std::string headers;
    bool not_modified;
    bool head_too = true;  // the same for HEAD
  };
  const Case cases[] = {
      {"If-None-Match: " + tag + "\r\n", true},
      {"If-None-Match: *\r\n", true},
      {"If-None-Match: \"x\", W/" + tag + "\r\n", true},
      {"If-None-Match: \"x\"\r\n", false},
      {"If-None-Match: " + tag.substr(0, tag.size() - 2) + "\"\r\n", false},
      // If-None-Match decides alone when it is there.
      {"If-None-Match: \"x\"\r\n" + since_later, false},
      {"If-None-Match: " + tag + "\r\n" + since_earlier, true},
      {since_later, true, false},  // If-Modified-Since alone is for GET only, as before
  };
  for (const auto& c : cases) {
    for (const std::string method : {"GET", "HEAD"}) {
      std::string r = exchange(s.port(), request_for(cmd, method, c.headers));
      const std::string what = method + " " + c.headers;
      EXPECT_EQ(header_value(r, "ETag"), tag) << what << r;
      if (c.not_modified && (method == "GET" || c.head_too)) {
        EXPECT_EQ(status_of(r), "HTTP/1.0 304 Not Modified") << what;
        EXPECT_EQ(header_value(r, "Accept-Ranges"), "<none>") << what;
        EXPECT_EQ(body_of(r), "") << what;
      } else {
        EXPECT_EQ(status_of(r), "HTTP/1.0 200 OK") << what;
        EXPECT_EQ(body_of(r), method == "GET" ? "hello\n" : "") << what;
      }
    }
  }
  // Only GET and HEAD are answered 304.
  std::string r = exchange(s.port(), request_for(cmd, "POST", "If-None-Match: *\r\n"));
  EXPECT_EQ(status_of(r), "HTTP/1.0 200 OK") << r;
  // Another write of the same length within the same second: the same
  // Last-Modified, another tag.
  {
    std::ofstream(s.dir() + "/a.txt") << "HELLO\n";
  }
  const timespec times[2] = {{kNov6, 500000000}, {kNov6, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (s.dir() + "/a.txt").c_str(), times, 0), 0);
  const std::string changed = tag_of(s, "a.txt");
  r = get(s, cmd, "If-None-Match: " + tag + "\r\n");
  EXPECT_EQ(status_of(r), "HTTP/1.0 200 OK") << r;
  EXPECT_EQ(body_of(r), "HELLO\n");
  EXPECT_EQ(header_value(r, "ETag"), changed);
  EXPECT_NE(changed, tag);
  EXPECT_EQ(header_value(r, "Last-Modified"), kNov6Text);
  // Without a header there is no tag to carry.
  EXPECT_EQ(get(s, "FILE NAME a.txt", "If-None-Match: *\r\n"), "HELLO\n");
}

// If-Match that does not name the file's tag (strongly), or without it an
// If-Unmodified-Since before the file's last write, is answered 412 with no
// body, for any method, before If-None-Match and Range are looked at.
TEST(FileHttp, IfMatchAndIfUnmodifiedSince) {
  Server s(file_server());
  set_mtime(s, "a.txt", kNov6);
  ASSERT_TRUE(s.start());
  const std::string tag = tag_of(s, "a.txt");
  const std::string cmd = "FILE TYPE text/plain NAME a.txt";
  const std::string before = "Sun, 06 Nov 1994 08:49:36 GMT";
  struct Case {
    std::string method, headers, status;
  };
  const Case cases[] = {
      {"GET", "If-Match: " + tag, "200 OK"},
      {"GET", "If-Match: *", "200 OK"},
      {"GET", "If-Match: \"x\", " + tag, "200 OK"},
      {"GET", "If-Match: \"x\"", "412 Precondition Failed"},
      {"GET", "If-Match: W/" + tag, "412 Precondition Failed"},
      {"HEAD", "If-Match: \"x\"", "412 Precondition Failed"},
      {"POST", "If-Match: \"x\"", "412 Precondition Failed"},
      // If-Match decides alone when it is there.
      {"GET", "If-Match: " + tag + "\r\nIf-Unmodified-Since: " + before, "200 OK"},
      {"GET", "If-Unmodified-Since: " + before, "412 Precondition Failed"},
      {"GET", "If-Unmodified-Since: " + std::string(kNov6Text), "200 OK"},
      {"GET", "If-Unmodified-Since: not a date", "200 OK"},
      // Before If-None-Match and Range.
      {"GET", "If-Match: \"x\"\r\nIf-None-Match: " + tag, "412 Precondition Failed"},
      {"GET", "If-Match: \"x\"\r\nRange: bytes=0-1", "412 Precondition Failed"},
      {"GET", "If-Match: " + tag + "\r\nRange: bytes=0-1", "206 Partial Content"},
  };
  for (const auto& c : cases) {
    const std::string what = c.method + " " + c.headers;
    std::string r = exchange(s.port(), request_for(cmd, c.method, c.headers + "\r\n"));
    EXPECT_EQ(status_of(r), "HTTP/1.0 " + c.status) << what << r;
    EXPECT_EQ(header_value(r, "ETag"), tag) << what;
    if (c.status[0] == '4') {
      EXPECT_EQ(header_value(r, "Content-Length"), "0") << what;
      EXPECT_EQ(body_of(r), "") << what;
    }
  }
  EXPECT_EQ(s.stop(), 1);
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

// A file that shrinks while it is sent: the client gets what there was, the
// connection closes, and the record says the file was cut short.
TEST(FileHttp, FileShrinkingWhileSentIsRecordedAsCutShort) {
  ServerSetup setup = file_server();
  setup.files["big.bin"] = "";
  Server s(setup);
  const std::string path = s.dir() + "/big.bin";
  ASSERT_EQ(::truncate(path.c_str(), 64 << 20), 0);
  ASSERT_TRUE(s.start());
  Client c(s.port());
  ASSERT_TRUE(c.send(request_for("FILE BINARY TYPE application/octet-stream NAME big.bin")));
  std::string head = c.read_until("\r\n\r\n");
  ASSERT_NE(head.find("Content-Length: 67108864\r\n"), std::string::npos) << head.substr(0, 300);
  // The client does not read: the send waits on a full connection until the
  // file is cut.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(::truncate(path.c_str(), 0), 0);
  const std::string got = head + c.read_all(10000);
  const size_t body = got.size() - (got.find("\r\n\r\n") + 4);
  EXPECT_LT(body, size_t(64 << 20));
  EXPECT_TRUE(s.wait_audit("C 1 ", 5000)) << s.audit();
  EXPECT_EQ(s.stop(), 1);
  auto done = records_starting(s.audit(), "C 1 ");
  ASSERT_EQ(done.size(), 1u) << s.audit();
  EXPECT_TRUE(std::regex_match(done[0], std::regex(R"(C 1 [0-9.]+ Sent file cut short "big\.bin" \[)" +
                                                      std::to_string(got.size()) +
                                                      R"( bytes in [0-9.]+s\])")))
      << done[0];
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

// A ranged request is answered from the cache like any other (the stored
// command reads the request's own Range), and a first request that was
// ranged stores the command for whole answers too.
TEST(FileCache, RangedRequestsAreAnsweredFromTheCache) {
  ServerSetup setup = file_server();
  const std::string body = patterned(10000);
  setup.files["b.bin"] = body;
  Server s(setup);
  ASSERT_TRUE(s.start());
  get(s, "SET FASTFILE ON");                  // 1
  const std::string cmd = "FILE TYPE a/b NAME b.bin";
  std::string r = get(s, cmd, "Range: bytes=9000-\r\n");  // 2: filter, stored
  EXPECT_EQ(status_of(r), "HTTP/1.0 206 Partial Content") << r;
  EXPECT_TRUE(body_of(r) == body.substr(9000));
  EXPECT_TRUE(body_of(get(s, cmd)) == body);  // 3: from the cache, whole
  r = get(s, cmd, "Range: bytes=-5\r\n");     // 4: from the cache, a part
  EXPECT_EQ(status_of(r), "HTTP/1.0 206 Partial Content") << r;
  EXPECT_EQ(header_value(r, "Content-Range"), "bytes 9995-9999/10000");
  EXPECT_EQ(body_of(r), body.substr(9995));
  r = get(s, cmd, "Range: bytes=20000-\r\n");  // 5: from the cache, 416
  EXPECT_EQ(status_of(r), "HTTP/1.0 416 Range Not Satisfiable") << r;
  r = get(s, cmd, "If-None-Match: " + tag_of(s, "b.bin") + "\r\n");  // 6: from the cache, 304
  EXPECT_EQ(status_of(r), "HTTP/1.0 304 Not Modified") << r;
  EXPECT_EQ(s.stop(), 1);
  std::string audit = s.audit();
  EXPECT_EQ(filter_runs(audit), 2u) << audit;
  EXPECT_EQ(records_starting(audit, "C 4 ").size(), 1u) << audit;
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
