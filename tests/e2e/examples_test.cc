// The shipped examples end to end: the web site of examples/http, the
// Gopher hole of examples/gopher and the worked examples of
// examples/recipes (a redirect, a JSON answer, a file upload), served by
// their own filters from a copy in a temporary directory, and the example
// filters printed in docs/filters.md, which must be the shipped files word
// for word.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

#include "harness.h"

namespace kvtest {
namespace {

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

// The answers a user expects besides the files: 405 naming the methods
// taken, a 301 to a directory's name with its "/", 400 for an HTTP/1.1
// request without Host, and a form too large for LIMITBODY refused with 413
// before its body is read.
TEST_F(ExampleSite, MethodsDirectoriesHostAndTooLargeForms) {
  for (const char* method : {"PUT", "DELETE", "PATCH", "OPTIONS", "get"}) {
    Response r = get(std::string(method) + " /hello.txt HTTP/1.0\r\n\r\n");
    EXPECT_EQ(r.status, "HTTP/1.0 405 Method Not Allowed") << method;
    EXPECT_EQ(field(r, "Allow"), "GET, HEAD, POST") << method;
  }
  // The method is shown in the page as text, never as markup.
  Response odd = get("<b>X&Y\" /hello.txt HTTP/1.0\r\n\r\n");
  EXPECT_EQ(odd.status, "HTTP/1.0 405 Method Not Allowed");
  EXPECT_NE(odd.body.find("&lt;b&gt;X&amp;Y&quot; is not served here."), std::string::npos)
      << odd.body;
  EXPECT_EQ(odd.body.find("<b>"), std::string::npos) << odd.body;
  // POST to a file is taken (the Allow line names it), and so is HEAD.
  EXPECT_EQ(get("POST /hello.txt HTTP/1.0\r\n\r\n").status, "HTTP/1.0 200 OK");
  EXPECT_EQ(get("HEAD /hello.txt HTTP/1.0\r\n\r\n").status, "HTTP/1.0 200 OK");

  struct Moved {
    std::string target, location;
  } moved[] = {{"/sub", "/sub/"}, {"/sub?a=%20b&c", "/sub/?a=%20b&c"}};
  for (auto& m : moved) {
    Response r = get("GET " + m.target + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(r.status, "HTTP/1.0 301 Moved Permanently") << m.target;
    EXPECT_EQ(field(r, "Location"), m.location) << m.target;
  }
  Response sub = get("GET /sub/ HTTP/1.0\r\n\r\n");
  EXPECT_EQ(sub.status, "HTTP/1.0 200 OK");
  EXPECT_EQ(sub.body, read_source("examples/http/site/sub/index.html"));
  EXPECT_EQ(get("GET /sub/none.html HTTP/1.0\r\n\r\n").status, "HTTP/1.0 404 Not Found");

  Response no_host = get("GET /hello.txt HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(no_host.status, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(get("GET /hello.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").status,
            "HTTP/1.1 200 OK");
  EXPECT_EQ(get("GET /hello.txt HTTP/1.0\r\n\r\n").status, "HTTP/1.0 200 OK");

  // LIMITBODY is 50 kB: 2 MB announced is refused at once, with nothing sent
  // after the header; 50 000 bytes are still taken.
  Response big = get("POST /form HTTP/1.0\r\nContent-Length: 2000000\r\n\r\n");
  EXPECT_EQ(big.status, "HTTP/1.0 413 Content Too Large");
  EXPECT_NE(big.body.find("at most 50 kB"), std::string::npos) << big.body;
  const std::string fits = "a=" + std::string(49998, 'b');
  Response ok = get("POST /form HTTP/1.0\r\nContent-Length: 50000\r\n\r\n" + fits);
  EXPECT_EQ(ok.status, "HTTP/1.0 200 OK");
  EXPECT_EQ(get("POST /form HTTP/1.0\r\nContent-Length: 5x\r\n\r\n").status,
            "HTTP/1.0 400 Bad Request");
  EXPECT_TRUE(records_starting(server_.audit(), "L ").empty()) << server_.audit();

  // A chunked form names no length first: READ finds it too large, the
  // server answers 413 itself, and the filter's error handler leaves it at
  // the server's one E record.
  std::string chunks;
  for (int i = 0; i < 6; i++) chunks += "2710\r\n" + std::string(10000, 'c') + "\r\n";
  Response chunked = get("POST /form HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                         chunks + "0\r\n\r\n");
  EXPECT_EQ(chunked.status, "HTTP/1.1 413 Content Too Large");
  EXPECT_TRUE(server_.wait_audit(" Sent status \"413 Content Too Large\"")) << server_.audit();
  const std::string audit = server_.audit();
  EXPECT_NE(audit.find(" Bad chunked body for READ: body larger than LIMITBODY (50kB)\r\n"),
            std::string::npos)
      << audit;
  EXPECT_EQ(audit.find("after response complete"), std::string::npos) << audit;
}

// An ordinary 404 and a directory's redirect are no errors of the server's:
// the filter looks for the file before it sends it, so there is no E record
// and no command trace on the console.
TEST_F(ExampleSite, MissingPagesGetTheNotFoundPage) {
  std::string page = read_source("examples/http/site/404.html");
  for (const char* path : {"/nothing.html", "/no/such/page.html", "/site.html", "/sub/x"}) {
    Response r = get(std::string("GET ") + path + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(r.status, "HTTP/1.0 404 Not Found") << path;
    EXPECT_EQ(field(r, "Content-Type"), "text/html") << path;
    EXPECT_EQ(field(r, "Content-Length"), std::to_string(page.size())) << path;
    EXPECT_EQ(r.body, page) << path;
  }
  EXPECT_EQ(get("GET /sub HTTP/1.0\r\n\r\n").status, "HTTP/1.0 301 Moved Permanently");
  ASSERT_TRUE(server_.wait_audit("C 5 "));
  EXPECT_TRUE(records_starting(server_.audit(), "E ").empty()) << server_.audit();
  EXPECT_EQ(server_.console().find("+++"), std::string::npos) << server_.console();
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
  // The generated page says it is UTF-8, in the header and in the page.
  EXPECT_EQ(field(r, "Content-Type"), "text/html;charset=utf-8");
  EXPECT_NE(r.body.find("<meta charset=\"utf-8\">"), std::string::npos) << r.body;
  EXPECT_EQ(field(r, "Content-Length"), std::to_string(r.body.size()));
  EXPECT_NE(r.body.find("<dt>name</dt><dd>Ann Lee</dd>"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("<p>Sent from 127.0.0.1.</p>"), std::string::npos) << r.body;
  // "+" is a blank, "%2B" a plus; HTML characters are escaped.
  EXPECT_NE(r.body.find("<dt>message</dt><dd>1+1=2 &lt;b&gt; &amp; &quot;q&quot;</dd>"),
            std::string::npos)
      << r.body;

  // UTF-8 as the browser sends it comes back as the same bytes.
  const std::string utf8 = "name=%C3%BCmlaut+%E2%82%AC";
  Response u = get("POST /form HTTP/1.0\r\nContent-Length: " + std::to_string(utf8.size()) +
                   "\r\n\r\n" + utf8);
  EXPECT_NE(u.body.find("<dd>\xC3\xBCmlaut \xE2\x82\xAC</dd>"), std::string::npos) << u.body;

  // Through a proxy on this machine the client is the one the proxy names;
  // from elsewhere the header is not believed.
  const std::string form =
      "POST /form HTTP/1.0\r\nX-Real-IP: 192.0.2.7\r\nContent-Length: 3\r\n\r\na=b";
  EXPECT_NE(get(form).body.find("<p>Sent from 192.0.2.7.</p>"), std::string::npos);
  Client elsewhere(server_.port(), "127.0.0.3");
  ASSERT_TRUE(elsewhere.send(form));
  EXPECT_NE(body_of(elsewhere.read_all()).find("<p>Sent from 127.0.0.3.</p>"), std::string::npos);

  // A form without its length is refused before anything is read; one sent
  // in chunks is read.
  Response no_length = get("POST /form HTTP/1.0\r\n\r\n");
  EXPECT_EQ(no_length.status, "HTTP/1.0 411 Length Required");
  Response chunks = get(
      "POST /form HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "2\r\na=\r\n4;x=y\r\nb%21\r\n0\r\n\r\n");
  EXPECT_NE(chunks.body.find("<dt>a</dt><dd>b!</dd>"), std::string::npos) << chunks.body;

  // A kept HTTP/1.1 connection serves the form answer and then the next page.
  Client c(server_.port());
  ASSERT_TRUE(c.send("POST /form HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\na=b"));
  std::string first = c.read_until("</html>");
  EXPECT_NE(first.find("<dt>a</dt><dd>b</dd>"), std::string::npos) << first;
  ASSERT_TRUE(c.send("GET /hello.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string second = c.read_all();
  EXPECT_NE(second.find(read_source("examples/http/site/hello.txt")), std::string::npos)
      << second;
}

// Every HTTP/1.1 request is answered on an HTTP/1.1 status line, through a
// proxy on this machine (a connection from 127.0.0.1 that names the client
// in X-Real-IP) or not: the server's own and those the filter sets. A
// conditional request is left to FILE, which answers 304 on its own.
TEST(ExampleSiteStatus, Http11RequestsGetHttp11StatusLines) {
  ServerSetup setup = example_server("http", "KvFilter.8080", true);
  setup.env["TZ"] = "UTC";  // for Last-Modified and 304s
  Server server(setup);
  ASSERT_TRUE(server.start()) << server.console();
  const std::string hello = read_source("examples/http/site/hello.txt");
  const std::string proxy = "X-Real-IP: 192.0.2.7\r\n";
  struct Case {
    std::string request, from, fields, status, body;
    bool whole;  // body is the whole body, else a text it holds
  };
  const Case cases[] = {
      {"GET /hello.txt HTTP/1.1", "", "", "HTTP/1.1 200 OK", hello, true},
      {"GET /hello.txt HTTP/1.1", "", proxy, "HTTP/1.1 200 OK", hello, true},
      {"HEAD /hello.txt HTTP/1.1", "", proxy, "HTTP/1.1 200 OK", "", true},
      {"GET /hello.txt HTTP/1.0", "", proxy, "HTTP/1.0 200 OK", hello, true},
      {"GET /hello.txt HTTP/1.1", "127.0.0.3", proxy, "HTTP/1.1 200 OK", hello, true},
      {"GET /nothing.html HTTP/1.1", "", proxy, "HTTP/1.1 404 Not Found",
       read_source("examples/http/site/404.html"), true},
      {"GET /nothing.html HTTP/1.0", "", "", "HTTP/1.0 404 Not Found",
       read_source("examples/http/site/404.html"), true},
      {"POST /form HTTP/1.1", "", proxy + "Content-Length: 3\r\n", "HTTP/1.1 200 OK",
       "<p>Sent from 192.0.2.7.</p>\r\n<dl>\r\n<dt>a</dt><dd>b</dd>", false},
      {"GET /hello.txt HTTP/1.1", "", proxy + "If-Modified-Since: Fri, 31 Dec 9999 23:59:59 GMT\r\n",
       "HTTP/1.1 304 Not Modified", "", true},
      {"GET /hello.txt HTTP/1.0", "", "If-Modified-Since: Fri, 31 Dec 9999 23:59:59 GMT\r\n",
       "HTTP/1.0 304 Not Modified", "", true},
      {"GET /hello.txt HTTP/1.1", "", proxy + "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n",
       "HTTP/1.1 200 OK", hello, true},
      // An answer without a length goes out chunked to HTTP/1.1.
      {"GET /a..b HTTP/1.1", "", proxy, "HTTP/1.1 403 Forbidden", "Upward references", false},
      {"GET /a..b HTTP/1.0", "", "", "HTTP/1.0 403 Forbidden", "Upward references", false},
  };
  for (auto& c : cases) {
    Client client(server.port(), c.from);
    const bool post = c.request.rfind("POST", 0) == 0;
    ASSERT_TRUE(client.send(c.request + "\r\nHost: x\r\n" + c.fields + "Connection: close\r\n\r\n" +
                            (post ? "a=b" : "")));
    Response r = split(client.read_all());
    EXPECT_EQ(r.status, c.status) << c.request << "\n" << c.fields;
    if (c.whole)
      EXPECT_EQ(r.body, c.body) << c.request << "\n" << c.fields;
    else
      EXPECT_NE(r.body.find(c.body), std::string::npos) << c.request << "\n" << r.body;
  }
  EXPECT_EQ(server.stop(), 1);
  EXPECT_FALSE(filter_complained(server.audit())) << server.audit();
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

// A server on one of the worked examples of examples/recipes.
class ExampleRecipe : public ::testing::Test {
 protected:
  void TearDown() override {
    if (server_ == nullptr) return;
    EXPECT_EQ(server_->stop(), 1);
    EXPECT_FALSE(filter_complained(server_->audit())) << server_->audit();
    EXPECT_TRUE(records_starting(server_->audit(), "F ").empty()) << server_->audit();
  }
  void serve(const std::string& filter) {
    server_ = std::make_unique<Server>(example_server("recipes", filter, true));
    ASSERT_TRUE(server_->start()) << server_->errors();
  }
  Response get(const std::string& request, const std::string& from = "") {
    Client c(server_->port(), from);
    if (!c.send(request)) return {};
    return split(c.read_all());
  }
  std::unique_ptr<Server> server_;
};

TEST_F(ExampleRecipe, RedirectSendsMovedPagesToTheirNewPlace) {
  serve("redirect.rex");
  const std::string port = std::to_string(server_->port());
  struct Case {
    std::string request, from, status, location;
  };
  const Case cases[] = {
      // The path stays %-encoded and keeps its query.
      {"GET /old/a%20b.html?x=1 HTTP/1.0\r\nHost: www.example.org\r\n\r\n", "",
       "HTTP/1.0 301 Moved Permanently", "http://www.example.org/new/a%20b.html?x=1"},
      {"GET /docs HTTP/1.1\r\nHost: www.example.org:8443\r\nConnection: close\r\n\r\n", "",
       "HTTP/1.1 302 Found", "http://www.example.org:8443/new/manual.html"},
      // Without a Host line, or with one that is no plain host name: the
      // address and port reached.
      {"GET /docs HTTP/1.0\r\n\r\n", "", "HTTP/1.0 302 Found",
       "http://127.0.0.1:" + port + "/new/manual.html"},
      {"GET /docs HTTP/1.0\r\nHost: a\"b/c\r\n\r\n", "", "HTTP/1.0 302 Found",
       "http://127.0.0.1:" + port + "/new/manual.html"},
      // https only when the proxy on this machine says so.
      {"GET /docs HTTP/1.0\r\nHost: h\r\nX-Forwarded-Proto: https\r\n\r\n", "",
       "HTTP/1.0 302 Found", "https://h/new/manual.html"},
      {"GET /docs HTTP/1.0\r\nHost: h\r\nX-Forwarded-Proto: https\r\n\r\n", "127.0.0.3",
       "HTTP/1.0 302 Found", "http://h/new/manual.html"},
  };
  for (auto& c : cases) {
    Response r = get(c.request, c.from);
    EXPECT_EQ(r.status, c.status) << c.request;
    EXPECT_EQ(field(r, "Location"), c.location) << c.request;
    EXPECT_EQ(field(r, "Content-Length"), std::to_string(r.body.size())) << c.request;
    EXPECT_NE(r.body.find("<a href=\"" + c.location + "\">"), std::string::npos) << r.body;
  }
  // What the page shows of the request line is escaped.
  Response odd = get("GET /old/\"><b>x HTTP/1.0\r\nHost: h\r\n\r\n");
  EXPECT_EQ(odd.status, "HTTP/1.0 301 Moved Permanently");
  EXPECT_EQ(odd.body.find("<b>"), std::string::npos) << odd.body;
  EXPECT_NE(odd.body.find("/new/&quot;&gt;&lt;b&gt;x"), std::string::npos) << odd.body;

  Response moved = get("GET /new/index.html HTTP/1.0\r\n\r\n");
  EXPECT_EQ(moved.status, "HTTP/1.0 200 OK");
  EXPECT_EQ(field(moved, "Content-Type"), "text/html;charset=utf-8");
  EXPECT_NE(moved.body.find("This is the new place of index.html."), std::string::npos);
  EXPECT_EQ(get("GET /elsewhere HTTP/1.0\r\n\r\n").status, "HTTP/1.0 404 Not Found");
}

TEST_F(ExampleRecipe, JsonAnswersTakeTheQueryFromTheRawRequestLine) {
  serve("json.rex");
  struct Case {
    std::string request, status, body;
  };
  const Case cases[] = {
      // %26 and %3D inside values, "+" a blank and %2B a plus, quotes,
      // backslashes and control characters escaped, UTF-8 passed on.
      {"GET /api/echo?name=a%26b&x=1%3D2&q=%22hi%22+there%5C&p=1%2B1&t=%09&u=%C3%BC&&e= HTTP/1.0",
       "HTTP/1.0 200 OK",
       "{\"name\":\"a&b\",\"x\":\"1=2\",\"q\":\"\\\"hi\\\" there\\\\\",\"p\":\"1+1\","
       "\"t\":\"\\u0009\",\"u\":\"\xC3\xBC\",\"e\":\"\"}\n"},
      {"GET /api/echo HTTP/1.0", "HTTP/1.0 200 OK", "{}\n"},
      {"POST /api/echo HTTP/1.0\r\nContent-Length: 0", "HTTP/1.0 405 Method Not Allowed",
       "{\"error\":\"only GET and HEAD\"}\n"},
      {"GET /api/nothing HTTP/1.0", "HTTP/1.0 404 Not Found",
       "{\"error\":\"no such resource\"}\n"},
  };
  for (auto& c : cases) {
    Response r = get(c.request + "\r\n\r\n");
    EXPECT_EQ(r.status, c.status) << c.request;
    EXPECT_EQ(field(r, "Content-Type"), "application/json") << c.request;
    EXPECT_EQ(field(r, "Content-Length"), std::to_string(r.body.size())) << c.request;
    EXPECT_EQ(r.body, c.body) << c.request;
  }
  // The asking connection counts; one that has just closed may still count
  // while its completion record reaches the device.
  Response status = get("GET /api/status HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(std::regex_match(
      status.body, std::regex("\\{\"server\":\"KelvaneW/3\\.00\",\"clients\":[1-5],"
                              "\"transactions\":[0-9]+\\}\n")))
      << status.body;
}

// Each recipe answers an HTTP/1.1 client on HTTP/1.1 status lines of its
// own, so its connection is kept for the next request (an HTTP/1.0 status
// line would end it after every answer).
TEST_F(ExampleRecipe, RecipesKeepAnHttp11Connection) {
  struct Case {
    std::string filter, first, first_status, first_end, second, second_status;
  };
  const Case cases[] = {
      {"redirect.rex", "GET /old/a.html HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently", "</html>\r\n", "GET /new/a.html HTTP/1.1\r\nHost: h",
       "HTTP/1.1 200 OK"},
      {"json.rex", "GET /api/echo?a=1 HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK", "}\n",
       "GET /api/nothing HTTP/1.1\r\nHost: h", "HTTP/1.1 404 Not Found"},
      {"upload.rex", "PUT /upload/kept.txt HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 201 Created", "</html>\r\n", "GET /nothing HTTP/1.1\r\nHost: h",
       "HTTP/1.1 404 Not Found"},
  };
  for (auto& c : cases) {
    serve(c.filter);
    Client client(server_->port());
    ASSERT_TRUE(client.send(c.first)) << c.filter;
    Response first = split(client.read_until(c.first_end));
    EXPECT_EQ(first.status, c.first_status) << c.filter;
    EXPECT_EQ(field(first, "Connection"), "(none)") << c.filter;
    ASSERT_TRUE(client.send(c.second + "\r\nConnection: close\r\n\r\n")) << c.filter;
    EXPECT_EQ(split(client.read_all()).status, c.second_status) << c.filter;
    EXPECT_EQ(server_->stop(), 1) << c.filter;
    EXPECT_FALSE(filter_complained(server_->audit())) << server_->audit();
    server_.reset();
  }
}

// A multipart body as a browser sends it: a text field, then the file.
std::string multipart(const std::string& boundary, const std::string& filename,
                      const std::string& content) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n" +
         "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
         filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" +
         boundary + "--\r\n";
}

std::string post(const std::string& path, const std::string& type, const std::string& body) {
  return "POST " + path + " HTTP/1.0\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(ExampleRecipe, UploadStoresTheFileAndRefusesWhatItCannotTake) {
  serve("upload.rex");
  const std::string dir = server_->dir() + "/uploads/";
  Response form = get("GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(form.status, "HTTP/1.0 200 OK");
  EXPECT_NE(form.body.find("enctype=\"multipart/form-data\""), std::string::npos) << form.body;

  // Bytes of every value, with line ends and dashes that look like a part's end.
  std::string content;
  for (int i = 0; i < 3000; i++) content += char((i * 7) % 256);
  content += "\r\n--\r\n--x\r\n";
  const std::string boundary = "----KelvaneTest42";
  Response stored = get(post("/upload", "multipart/form-data; boundary=" + boundary,
                             multipart(boundary, "C:\\Users\\ann\\data.bin", content)));
  EXPECT_EQ(stored.status, "HTTP/1.0 201 Created") << stored.body;
  EXPECT_NE(stored.body.find("Stored data.bin (" + std::to_string(content.size()) + " bytes)."),
            std::string::npos)
      << stored.body;
  EXPECT_EQ(read_file(dir + "data.bin"), content);

  // PUT: the body is the file; a quoted boundary works as well.
  Response put = get("PUT /upload/put.txt HTTP/1.0\r\nContent-Length: 5\r\n\r\nabcde");
  EXPECT_EQ(put.status, "HTTP/1.0 201 Created");
  EXPECT_EQ(read_file(dir + "put.txt"), "abcde");
  // A chunked PUT is taken as well (READ decodes it), in pieces of any size.
  Response chunks = get("PUT /upload/chunks.txt HTTP/1.1\r\nHost: h\r\nConnection: close\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n1;x=y\r\nd\r\n0\r\n\r\n");
  EXPECT_EQ(chunks.status, "HTTP/1.1 201 Created") << chunks.body;
  EXPECT_NE(chunks.body.find("Stored chunks.txt (4 bytes)."), std::string::npos) << chunks.body;
  EXPECT_EQ(read_file(dir + "chunks.txt"), "abcd");
  const std::string up = "up-" + std::to_string(server_->port()) + ".txt";
  Response quoted = get(post("/upload", "multipart/form-data; boundary=\"b1\"",
                             multipart("b1", "../../" + up, "up")));
  EXPECT_EQ(quoted.status, "HTTP/1.0 201 Created");
  EXPECT_EQ(read_file(dir + up), "up");

  struct Refused {
    std::string request, status;
  };
  const Refused cases[] = {
      {post("/upload", "multipart/form-data; boundary=b", multipart("b", ".hidden", "x")),
       "HTTP/1.0 400 Bad Request"},
      {post("/upload", "multipart/form-data; boundary=b", multipart("b", "a b.txt", "x")),
       "HTTP/1.0 400 Bad Request"},
      {post("/upload", "application/x-www-form-urlencoded", "file=x"), "HTTP/1.0 400 Bad Request"},
      {post("/upload", "multipart/form-data; boundary=b", "--b\r\n\r\nno file\r\n--b--\r\n"),
       "HTTP/1.0 400 Bad Request"},
      {"PUT /upload/.x HTTP/1.0\r\nContent-Length: 1\r\n\r\nx", "HTTP/1.0 400 Bad Request"},
      {"POST /upload HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=b\r\n\r\n",
       "HTTP/1.0 411 Length Required"},
      // Above LIMITBODY (50 kB): answered before the body is read (it is
      // never sent here), not halted.
      {"POST /upload HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=b\r\n"
       "Content-Length: 50001\r\n\r\n",
       "HTTP/1.0 413 Request Entity Too Large"},
      {"GET /upload HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found"},
      // A chunked body past LIMITBODY: the server's own 413, and no file.
      {"PUT /upload/big.txt HTTP/1.1\r\nHost: h\r\nConnection: close\r\n"
       "Transfer-Encoding: chunked\r\n\r\n" + chunked(std::string(60000, 'b')),
       "HTTP/1.1 413 Content Too Large"},
  };
  for (auto& c : cases) EXPECT_EQ(get(c.request).status, c.status) << c.request;
  EXPECT_TRUE(records_starting(server_->audit(), "L ").empty()) << server_->audit();
  // Nothing was written outside uploads/, and nothing refused was stored.
  EXPECT_EQ(run_command("cd '" + dir + "' && ls -A | sort | tr '\\n' ' '"),
            "README chunks.txt data.bin put.txt " + up + " ");
  EXPECT_EQ(read_file(server_->dir() + "/../" + up), "");
}

// The example filters in the reference are the shipped files, so the
// document never drifts from what runs.
TEST(ExampleDocs, FiltersInTheReferenceAreTheShippedFiles) {
  const std::string doc = read_source("docs/filters.md");
  ASSERT_FALSE(doc.empty());
  for (std::string file : {"examples/http/KvFilter.8080", "examples/gopher/KvFilter.7070",
                           "examples/recipes/redirect.rex", "examples/recipes/json.rex",
                           "examples/recipes/upload.rex"}) {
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
