// The shipped examples end to end: the web site of examples/http and the
// Gopher hole of examples/gopher, served by their own filters from a copy in
// a temporary directory, and the example filters printed in docs/filters.md,
// which must be the shipped files word for word.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "harness.h"

#ifndef KELVANE_SOURCE_DIR
#error "KELVANE_SOURCE_DIR must name the source tree"
#endif

namespace kvtest {
namespace {

namespace fs = std::filesystem;

std::string read_source(const std::string& relative) {
  std::ifstream in(std::string(KELVANE_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A server on the example in examples/<example>: its filter under the name
// the harness gives it, every other file at its place below the example.
ServerSetup example_server(const std::string& example, const std::string& filter, bool http) {
  ServerSetup setup;
  setup.http = http;
  fs::path root = fs::path(KELVANE_SOURCE_DIR) / "examples" / example;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::string rel = fs::relative(e.path(), root).string();
    if (rel == filter) continue;
    setup.files[rel] = read_source("examples/" + example + "/" + rel);
  }
  setup.filter_source = read_source("examples/" + example + "/" + filter);
  return setup;
}

struct Response {
  std::string status, head, body;
};

Response split(const std::string& raw) {
  Response r;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.head = raw.substr(0, end + 2);
  r.status = raw.substr(0, raw.find("\r\n"));
  r.body = raw.substr(end + 4);
  return r;
}

// The value of header field name in head, or "(none)".
std::string field(const Response& r, const std::string& name) {
  for (auto& line : lines_of(r.head))
    if (line.rfind(name + ": ", 0) == 0) return line.substr(name.size() + 2);
  return "(none)";
}

// Records the filter writes from its error and syntax handlers.
bool filter_complained(const std::string& audit) {
  for (auto& r : audit_records(audit))
    if (r.rfind("U ", 0) == 0 && r.find(" filter: ") != std::string::npos) return true;
  return false;
}

class ExampleSite : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.start()) << server_.console(); }
  void TearDown() override {
    EXPECT_EQ(server_.stop(), 1);
    EXPECT_FALSE(filter_complained(server_.audit())) << server_.audit();
  }
  Response get(const std::string& request) { return split(exchange(server_.port(), request)); }
  Server server_{example_server("http", "KvFilter.8080", true)};
};

TEST_F(ExampleSite, FilesAreSentWithTheirTypeAndLength) {
  struct Case {
    std::string path, file, type;
  };
  const Case cases[] = {
      {"/", "index.html", "text/html"},
      {"/index.html", "index.html", "text/html"},
      {"/style.css", "style.css", "text/css"},
      {"/logo.png", "logo.png", "image/png"},
      {"/hello.txt", "hello.txt", "text/plain"},
      {"/form.html", "form.html", "text/html"},
  };
  for (auto& c : cases) {
    std::string want = read_source("examples/http/site/" + c.file);
    ASSERT_FALSE(want.empty()) << c.file;
    Response r = get("GET " + c.path + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(r.status, "HTTP/1.0 200 OK") << c.path;
    EXPECT_EQ(field(r, "Content-Type"), c.type) << c.path;
    EXPECT_EQ(field(r, "Content-Length"), std::to_string(want.size())) << c.path;
    EXPECT_EQ(r.body, want) << c.path;
  }
  // HEAD gets the same header and no body.
  Response head = get("HEAD /style.css HTTP/1.0\r\n\r\n");
  EXPECT_EQ(field(head, "Content-Type"), "text/css");
  EXPECT_EQ(head.body, "");
}

TEST_F(ExampleSite, MissingPagesGetTheNotFoundPage) {
  std::string page = read_source("examples/http/site/404.html");
  for (const char* path : {"/nothing.html", "/no/such/page.html", "/site.html"}) {
    Response r = get(std::string("GET ") + path + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(r.status, "HTTP/1.0 404 Not Found") << path;
    EXPECT_EQ(field(r, "Content-Type"), "text/html") << path;
    EXPECT_EQ(field(r, "Content-Length"), std::to_string(page.size())) << path;
    EXPECT_EQ(r.body, page) << path;
  }
}

TEST_F(ExampleSite, UpwardReferencesAreRefused) {
  // The filter itself sits one level above site/; %-escapes are decoded
  // before the filter sees the selector.
  const std::string filter = "KvFilter." + std::to_string(server_.port());
  for (std::string path : {"/../" + filter, "/%2e%2e/" + filter, "/x/..%2f..%2f" + filter,
                           std::string("/..\\") + filter, std::string("/a..b")}) {
    Response r = get("GET " + path + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(r.status, "HTTP/1.0 403 Forbidden") << path;
    EXPECT_EQ(r.body.find("REXX"), std::string::npos) << path;
    EXPECT_EQ(r.body.find("signal on"), std::string::npos) << path;
  }
}

TEST_F(ExampleSite, PostedFormIsDecodedAndShown) {
  const std::string body = "name=Ann+Lee&message=1%2B1%3D2+%3Cb%3E+%26+%22q%22";
  Response r = get("POST /form HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                   "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(r.status, "HTTP/1.0 200 OK");
  EXPECT_EQ(field(r, "Content-Type"), "text/html");
  EXPECT_EQ(field(r, "Content-Length"), std::to_string(r.body.size()));
  EXPECT_NE(r.body.find("<dt>name</dt><dd>Ann Lee</dd>"), std::string::npos) << r.body;
  // "+" is a blank, "%2B" a plus; HTML characters are escaped.
  EXPECT_NE(r.body.find("<dt>message</dt><dd>1+1=2 &lt;b&gt; &amp; &quot;q&quot;</dd>"),
            std::string::npos)
      << r.body;

  // A form without its length is refused before anything is read.
  Response no_length = get("POST /form HTTP/1.0\r\n\r\n");
  EXPECT_EQ(no_length.status, "HTTP/1.0 411 Length Required");

  // A kept HTTP/1.1 connection serves the form answer and then the next page.
  Client c(server_.port());
  ASSERT_TRUE(c.send("POST /form HTTP/1.1\r\nContent-Length: 3\r\n\r\na=b"));
  std::string first = c.read_until("</html>");
  EXPECT_NE(first.find("<dt>a</dt><dd>b</dd>"), std::string::npos) << first;
  ASSERT_TRUE(c.send("GET /hello.txt HTTP/1.1\r\nConnection: close\r\n\r\n"));
  std::string second = c.read_all();
  EXPECT_NE(second.find(read_source("examples/http/site/hello.txt")), std::string::npos)
      << second;
}

class ExampleHole : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.start()) << server_.console(); }
  void TearDown() override {
    EXPECT_EQ(server_.stop(), 1);
    EXPECT_FALSE(filter_complained(server_.audit())) << server_.audit();
  }
  std::string ask(const std::string& line) { return exchange(server_.port(), line + "\r\n"); }
  std::string item(const std::string& type_and_text, const std::string& selector) {
    return type_and_text + "\t" + selector + "\t127.0.0.1\t" + std::to_string(server_.port()) +
           "\r\n";
  }
  Server server_{example_server("gopher", "KvFilter.7070", false)};
};

TEST_F(ExampleHole, MenusNameTheHostAndPortReached) {
  const std::string top = "iWelcome to the Kelvane example Gopher hole.\t\tnone\t0\r\n" +
                          item("0About this hole", "about.txt") + item("1More things", "more") +
                          ".\r\n";
  EXPECT_EQ(ask(""), top);
  EXPECT_EQ(ask("/"), top);
  // Search words after a tab do not change the menu.
  EXPECT_EQ(ask("more\tanything"),
            item("0A short poem", "more/poem.txt") + item("1Back to the top", "") + ".\r\n");
}

TEST_F(ExampleHole, TextFilesEndWithTheTerminatorLine) {
  for (const char* name : {"about.txt", "more/poem.txt"}) {
    std::string text = read_source(std::string("examples/gopher/hole/") + name);
    ASSERT_FALSE(text.empty()) << name;
    EXPECT_EQ(ask(name), text + ".\r\n") << name;
  }
}

TEST_F(ExampleHole, UnknownAndUpwardSelectorsGetAnErrorLine) {
  struct Case {
    std::string selector, text;
  };
  const Case cases[] = {
      {"nothing.txt", "There is nothing under that selector."},
      {"../KvFilter." + std::to_string(server_.port()), "That selector is not served here."},
      {"more/../../x", "That selector is not served here."},
      {"a b", "That selector is not served here."},
  };
  for (auto& c : cases)
    EXPECT_EQ(ask(c.selector), "3" + c.text + "\t\tnone\t0\r\n.\r\n") << c.selector;
}

// The two example filters in the reference are the shipped files, so the
// document never drifts from what runs.
TEST(ExampleDocs, FiltersInTheReferenceAreTheShippedFiles) {
  const std::string doc = read_source("docs/filters.md");
  ASSERT_FALSE(doc.empty());
  for (std::string file : {"examples/http/KvFilter.8080", "examples/gopher/KvFilter.7070"}) {
    const std::string begin = "<!-- begin example: " + file + " -->\n```rexx\n";
    const std::string end = "```\n<!-- end example -->";
    size_t at = doc.find(begin);
    ASSERT_NE(at, std::string::npos) << file;
    at += begin.size();
    size_t stop = doc.find(end, at);
    ASSERT_NE(stop, std::string::npos) << file;
    std::string shipped = read_source(file);
    ASSERT_FALSE(shipped.empty()) << file;
    EXPECT_EQ(doc.substr(at, stop - at), shipped) << file;
  }
}

}  // namespace
}  // namespace kvtest
