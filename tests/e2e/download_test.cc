// Downloads the way clients make them: curl asking for a byte range,
// resuming a broken download of a 20 MB file, asking with If-Range, and
// keeping its copy fresh with the entity tag.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "harness.h"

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

}  // namespace
}  // namespace kvtest
