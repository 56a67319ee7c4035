// Downloads the way clients make them: curl asking for a byte range,
// resuming a broken download of a 20 MB file, asking with If-Range, and
// keeping its copy fresh with the entity tag; and parts, 416 and 304 on one
// kept HTTP/1.1 connection, read by the strict reader.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "http_reader.h"

namespace kvtest {
namespace {

constexpr size_t kBig = 20u << 20;  // 20 MB

// curl with a hard time limit; its standard output.
std::string curl(const std::string& args, int* rc = nullptr) {
  return run_command("curl -s --max-time 20 " + args + " 2>/dev/null", rc);
}

// Bytes without a short period, so a part from a wrong offset shows.
void write_patterned(const std::string& path, size_t n) {
  std::string s(n, '\0');
  uint32_t x = 77;
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    c = char(x >> 24);
  }
  std::ofstream(path, std::ios::binary) << s;
}

std::string sha256_of(const std::string& path) {
  return run_command("sha256sum < '" + path + "' | cut -d' ' -f1");
}

int64_t size_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_program("curl") || !have_program("sha256sum"))
      GTEST_SKIP() << "curl or sha256sum is not installed";
    ServerSetup setup;
    setup.env["TZ"] = "UTC";
    setup.filter_source = "return 'FILE TYPE application/octet-stream NAME big.bin'\n";
    server_ = std::make_unique<Server>(setup);
    file_ = server_->dir() + "/big.bin";
    write_patterned(file_, kBig);
    ASSERT_TRUE(server_->start());
    url_ = "http://127.0.0.1:" + std::to_string(server_->port()) + "/big.bin";
  }
  std::unique_ptr<Server> server_;
  std::string file_, url_;
  TempDir out_;
};

TEST_F(Download, RangeOfABigFile) {
  const std::string want = read_file(file_).substr(100, 100);
  for (const std::string version : {"", "-0 "}) {  // HTTP/1.1 and HTTP/1.0
    int rc = -1;
    EXPECT_TRUE(curl(version + "-r 100-199 " + url_, &rc) == want) << version;
    EXPECT_EQ(rc, 0);
    std::string h = curl(version + "-r 100-199 -o /dev/null -D - " + url_);
    EXPECT_NE(h.find(" 206 Partial Content\r\n"), std::string::npos) << h;
    EXPECT_NE(h.find("\r\nContent-Range: bytes 100-199/20971520\r\n"), std::string::npos) << h;
    EXPECT_NE(h.find("\r\nContent-Length: 100\r\n"), std::string::npos) << h;
  }
  // The last bytes, and past the end.
  EXPECT_TRUE(curl("-r -7 " + url_) == read_file(file_).substr(kBig - 7));
  EXPECT_EQ(curl("-r 20971520- -o /dev/null -w '%{http_code}' " + url_), "416");
}

// A download broken off after 7 MB is finished with curl -C -: curl asks for
// the rest, and the two parts make the file.
TEST_F(Download, ResumeGivesTheWholeFile) {
  for (const std::string version : {"", "-0 "}) {
    const std::string copy = out_.path() + "/copy" + (version.empty() ? "11" : "10");
    int rc = -1;
    curl(version + "-r 0-7340031 -o " + copy + " " + url_, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(size_of(copy), 7340032);
    std::string h = curl(version + "-C - -o " + copy + " -D - " + url_, &rc);
    EXPECT_EQ(rc, 0) << h;
    EXPECT_NE(h.find("\r\nContent-Range: bytes 7340032-20971519/20971520\r\n"), std::string::npos)
        << h;
    EXPECT_EQ(size_of(copy), int64_t(kBig));
    EXPECT_EQ(sha256_of(copy), sha256_of(file_)) << version;
  }
  EXPECT_EQ(server_->stop(), 1);
  // Only the rest travelled the second time.
  const auto c = records_starting(server_->audit(), "C 2 ");
  ASSERT_EQ(c.size(), 1u) << server_->audit();
  EXPECT_NE(c[0].find(" Sent file \"big.bin\" [1363"), std::string::npos) << c[0];
}

TEST_F(Download, IfRangeAndTheEntityTag) {
  const std::string tags = out_.path() + "/etag";
  curl("--etag-save " + tags + " -o /dev/null " + url_);
  std::string tag = read_file(tags);
  while (!tag.empty() && (tag.back() == '\n' || tag.back() == '\r')) tag.pop_back();
  ASSERT_EQ(tag.rfind("\"1400000-", 0), 0u) << tag;
  const std::string code = " -o /dev/null -w '%{http_code}' ";
  // The client's copy is the file's: a part; another copy: the whole file.
  EXPECT_EQ(curl("-r 0-9 -H 'If-Range: " + tag + "'" + code + url_), "206");
  EXPECT_EQ(curl("-r 0-9 -H 'If-Range: \"1400000-1\"'" + code + url_), "200");
  const std::string date = curl("-I " + url_ + " | sed -n 's/^Last-Modified: \\(.*\\)\\r$/\\1/p'");
  ASSERT_FALSE(date.empty());
  EXPECT_EQ(curl("-r 0-9 -H 'If-Range: " + date.substr(0, date.size() - 1) + "'" + code + url_),
            "206");
  EXPECT_EQ(curl("-r 0-9 -H 'If-Range: Thu, 01 Jan 2015 00:00:00 GMT'" + code + url_), "200");
  // A copy kept by its tag is not sent again, to GET or to HEAD.
  EXPECT_EQ(curl("--etag-compare " + tags + code + url_), "304");
  EXPECT_EQ(curl("-I --etag-compare " + tags + code + url_), "304");
  EXPECT_NE(curl("-I --etag-compare " + tags + " " + url_).find("\r\nETag: " + tag + "\r\n"),
            std::string::npos);
}

// Every kind of answer of a file on one HTTP/1.1 connection, requests sent
// at once: each is framed by its length (none chunked, none with a body where
// none may be) and keeps the connection for the next.
TEST_F(Download, PartsAndConditionsOnOneKeptConnection) {
  const std::string head = exchange(server_->port(), "HEAD /big HTTP/1.0\r\n\r\n");
  const size_t at = head.find("\r\nETag: ");
  ASSERT_NE(at, std::string::npos) << head;
  const std::string tag = head.substr(at + 8, head.find("\r\n", at + 8) - at - 8);
  const std::string whole = read_file(file_);
  struct Step {
    std::string request;
    bool head;
    int code;
    std::string body;
    std::string content_range;
  };
  const std::string get = "GET /big HTTP/1.1\r\nHost: x\r\n";
  const std::vector<Step> steps = {
      {get + "Range: bytes=100-199\r\n\r\n", false, 206, whole.substr(100, 100),
       "bytes 100-199/20971520"},
      {get + "Range: bytes=20971520-\r\n\r\n", false, 416, "", "bytes */20971520"},
      {"HEAD /big HTTP/1.1\r\nRange: bytes=0-9\r\n\r\n", true, 200, "", ""},
      {get + "If-None-Match: " + tag + "\r\n\r\n", false, 304, "", ""},
      {get + "Range: bytes=-10\r\nIf-Range: " + tag + "\r\n\r\n", false, 206,
       whole.substr(kBig - 10), "bytes 20971510-20971519/20971520"},
      {get + "Range: bytes=5000-\r\nConnection: close\r\n\r\n", false, 206, whole.substr(5000),
       "bytes 5000-20971519/20971520"},
  };
  std::string all;
  std::vector<bool> heads;
  for (const auto& st : steps) {
    all += st.request;
    heads.push_back(st.head);
  }
  Client cl(server_->port());
  ASSERT_TRUE(cl.send(all));
  const std::string wire = cl.read_all(15000);
  std::vector<HttpAnswer> a;
  ASSERT_EQ(read_http_answers(wire, heads, &a), "") << wire.substr(0, 2000);
  for (size_t i = 0; i < steps.size(); i++) {
    SCOPED_TRACE(steps[i].request);
    EXPECT_EQ(a[i].code, steps[i].code);
    EXPECT_FALSE(a[i].chunked);
    EXPECT_TRUE(a[i].body == steps[i].body) << a[i].body.size() << " bytes";
    EXPECT_EQ(a[i].field("Content-Range"), steps[i].content_range);
    EXPECT_EQ(a[i].field("ETag"), tag);
    EXPECT_EQ(a[i].keeps_connection(), i + 1 < steps.size());
  }
  EXPECT_EQ(a[2].field("Content-Length"), "20971520");
  EXPECT_EQ(a[2].field("Accept-Ranges"), "bytes");
  EXPECT_EQ(server_->stop(), 1);
  EXPECT_EQ(records_starting(server_->audit(), "A ").size(), 2u);  // the HEAD, then all these
}

}  // namespace
}  // namespace kvtest
