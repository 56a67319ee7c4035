// The GNU-style options beside the keywords (--help, --version, --check),
// the listening address (ADDRESS) and restarts on the port just closed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <dirent.h>

#include <set>
#include <string>
#include <vector>

#include "harness.h"

namespace kvtest {
namespace {

// Every path below dir (relative), so that a test sees what a run created.
void list_tree(const std::string& dir, const std::string& prefix, std::set<std::string>* out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    out->insert(prefix + name);
    list_tree(dir + "/" + name, prefix + name + "/", out);
  }
  ::closedir(d);
}

std::set<std::string> tree(const std::string& dir) {
  std::set<std::string> out;
  list_tree(dir, "", &out);
  out.erase("stdout.txt");
  out.erase("stderr.txt");
  return out;
}

// Connects to address:port, sends request and returns what came back until
// the close; "<refused>" when the connection was not accepted.
std::string exchange_at(const char* address, int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &a.sin_addr);
  a.sin_port = htons(uint16_t(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "<refused>";
  }
  std::string got;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, size_t(n));
  }
  ::close(fd);
  return got;
}

TEST(Options, HelpAndVersionAnswerAndEnd) {
  int port = free_port();
  const std::string p = std::to_string(port);
  struct Case {
    std::vector<std::string> args;
    bool help;
  };
  const Case cases[] = {
      {{"--help"}, true},
      {{"http", "port", p, "--help"}, true},
      {{"--version"}, false},
      {{"frob", "--version"}, false},  // answers whatever else is on the line
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    Server s(command_line(port, c.args));
    const std::set<std::string> before = tree(s.dir());
    ASSERT_TRUE(s.start(false));
    EXPECT_EQ(s.wait_exit(), 0);
    const std::string out = s.console();
    if (c.help) {
      EXPECT_EQ(out.rfind("Usage: kelvane HTTP|GOPHER [PORT n] [ADDRESS addr]", 0), 0u) << out;
      for (const char* word : {"DATADIR", "FILTER", "QUIETFAIL", "DIAG2", "TRACE", "DIAGMSG",
                               "TEST", "REUSE", "--check", "--version", "kelvane(1)"})
        EXPECT_NE(out.find(word), std::string::npos) << word;
    } else {
      EXPECT_EQ(out, "KelvaneW 3.00\n");
    }
    EXPECT_EQ(s.errors(), "");
    EXPECT_EQ(tree(s.dir()), before) << "the run left files behind";
  }
}

// --check loads the filter as a start would (its name from the command line,
// the store, or the default), tokenises it and ends: 0 when it tokenises, 8
// with the interpreter's message and line on standard error when not, 8 for
// the start-up failures. It writes no audit file and no saved settings, and
// never listens.
TEST(Options, CheckTokenisesTheFilterAndTouchesNothing) {
  int port = free_port();
  const std::string p = std::to_string(port);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string filter;                         // KvFilter.<port>
    std::map<std::string, std::string> files;   // more files
    std::map<std::string, std::string> store;   // the port's saved values
    int exit_code;
    std::vector<std::string> out, err;          // texts that must appear
  };
  const std::string good =
      "signal on syntax\nparse arg a, b, c\nreturn 'STRING ok'\nsyntax: exit\n";
  const std::string path = "/KvFilter." + p + "'";
  const Case cases[] = {
      {"tokenises", {"--check", "http", "port", p}, good, {}, {}, 0,
       {"KelvaneW: filter '", path + ": syntax is ok\n"}, {}},
      {"option after the keywords", {"gopher", "port", p, "--check"}, good, {}, {}, 0,
       {"syntax is ok"}, {}},
      {"no clause at all", {"--check", "http", "port", p}, "/* only a comment */\n", {}, {}, 0,
       {"syntax is ok"}, {}},
      {"invalid expression in line 3", {"--check", "http", "port", p},
       "say 1\n\nx = 1 +* 2\n", {}, {}, 8, {},
       {"Error 35 running \"", path.substr(0, path.size() - 1) + "\", line 3: Invalid expression",
        "does not tokenise (Rexx error 35); the check failed"}},
      {"unclosed comment in line 2", {"--check", "http", "port", p}, "say 1\n/* open\nsay 2\n", {},
       {}, 8, {}, {"line 2: Unmatched \"/*\" or quote", "(Rexx error 6)"}},
      {"END missing", {"--check", "http", "port", p}, "do i = 1 to 3\n  say i\n", {}, {}, 8, {},
       {"line 2: Incomplete DO/SELECT/IF", "(Rexx error 14)"}},
      // The interpreter would take these for a tokenised image and crash.
      {"NUL as the first byte", {"--check", "http", "port", p}, std::string("\0say 1\n", 7), {},
       {}, 8, {},
       {"line 1: Invalid character in program", "(Rexx error 13); the check failed"}},
      {"zero-filled, as an interrupted copy leaves it", {"--check", "http", "port", p},
       std::string(4096, '\0'), {}, {}, 8, {}, {"line 1: Invalid character in program"}},
      {"NUL in line 3", {"--check", "http", "port", p},
       std::string("say 1\nsay 2\nsay \0 3\n", 19), {}, {}, 8, {},
       {"line 3: Invalid character in program", "(Rexx error 13)"}},
      {"the filter named on the command line", {"--check", "http", "port", p, "filter", "f.rex"},
       good, {{"f.rex", "if then\n"}}, {}, 8, {},
       {"/f.rex\", line 1: Syntax error while parsing\n", "Error 64.1: Syntax error at line 1\n"}},
      {"a parser error in line 2", {"--check", "http", "port", p}, "say 1\nif then\n", {}, {}, 8,
       {}, {"\", line 2: Syntax error while parsing\n", "(Rexx error 64); the check failed"}},
      {"the filter saved for the port", {"--check", "http", "port", p}, good,
       {{"saved.rex", "return 'STRING saved'\n"}}, {{"Filter", "saved.rex"}}, 0,
       {"/saved.rex': syntax is ok"}, {}},
      {"missing filter", {"--check", "http", "port", p, "filter", "absent"}, good, {}, {}, 8, {},
       {"Could not find the filter 'absent." + p + "'"}},
      {"invalid command line", {"--check", "http", "port", p, "frob"}, good, {}, {}, 8, {},
       {"KelvaneW was called with an invalid parameter"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerSetup setup = command_line(port, c.args);
    setup.filter_source = c.filter;
    setup.files = c.files;
    setup.store = c.store;
    Server s(setup);
    const std::set<std::string> before = tree(s.dir());
    ASSERT_TRUE(s.start(false));
    EXPECT_EQ(s.wait_exit(), c.exit_code);
    const std::string out = s.console(), err = s.errors();
    for (auto& text : c.out) EXPECT_NE(out.find(text), std::string::npos) << out;
    for (auto& text : c.err) EXPECT_NE(err.find(text), std::string::npos) << err;
    if (c.exit_code == 0) {
      EXPECT_EQ(err, "");
    }
    EXPECT_EQ(out.find("Waiting for clients"), std::string::npos) << out;
    EXPECT_EQ(tree(s.dir()), before) << "the check left files behind";
    EXPECT_FALSE(Client(port).connected());
  }
}

// ADDRESS binds the listener to one address: a loopback server is not
// reachable on the other loopback addresses, and a connection on it gets the
// A record that names the address reached. A bad address is an invalid
// command line.
TEST(ListenAddress, ServesOnTheGivenAddressOnly) {
  ServerSetup setup;
  setup.args = {"ADDRESS", "127.0.0.2"};
  Server s(setup);
  ASSERT_TRUE(s.start()) << s.errors();
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  EXPECT_EQ(exchange_at("127.0.0.1", s.port(), request), "<refused>");
  EXPECT_EQ(body_of(exchange_at("127.0.0.2", s.port(), request)), response_page("ok"));
  EXPECT_EQ(s.stop(), 1);
  EXPECT_EQ(records_starting(s.audit(), "A 1 127.0.0.1 127.0.0.2").size(), 1u) << s.audit();
  // The P record shows the address listened on.
  EXPECT_TRUE(has_record(s.audit(), "P 0 127.0.0.2 " + std::to_string(s.port()))) << s.audit();

  for (const char* bad : {"127.0.0", "127.0.0.256", "localhost", "0x7f.0.0.1"}) {
    int port = free_port();
    Server refused(command_line(port, {"http", "port", std::to_string(port), "address", bad}));
    ASSERT_TRUE(refused.start(false));
    EXPECT_EQ(refused.wait_exit(), 8) << bad;
    EXPECT_NE(refused.errors().find("KelvaneW was called with an invalid parameter"),
              std::string::npos)
        << bad << ": " << refused.errors();
    EXPECT_FALSE(Client(port).connected()) << bad;
  }
}

// A server stopped after it closed a connection (which then lingers in
// TIME_WAIT on the server's side) is started again on its port at once,
// without REUSE; a second server on a port that is listening still fails.
TEST(Restart, RebindsAtOnceButNeverBesideAListener) {
  ServerSetup setup;
  Server first(setup);
  ASSERT_TRUE(first.start());
  EXPECT_EQ(body_of(exchange(first.port(), "GET / HTTP/1.0\r\n\r\n")), response_page("ok"));
  EXPECT_EQ(first.stop(), 1);

  ServerSetup again = setup;
  again.port = first.port();
  Server second(again);
  ASSERT_TRUE(second.start()) << second.errors() << second.audit();
  EXPECT_EQ(body_of(exchange(second.port(), "GET / HTTP/1.0\r\n\r\n")), response_page("ok"));

  Server third(again);
  ASSERT_TRUE(third.start(false));
  EXPECT_TRUE(third.wait_errors("Could not Bind: port already in use", 10000)) << third.errors();
  EXPECT_EQ(third.stop(), 8);
  EXPECT_EQ(body_of(exchange(second.port(), "GET / HTTP/1.0\r\n\r\n")), response_page("ok"));
  EXPECT_EQ(second.stop(), 1);
}

}  // namespace
}  // namespace kvtest
