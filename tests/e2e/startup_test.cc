// Start-up and shutdown end to end: the command line and its DIAG echo, the
// failures that end the run with exit code 8, finding the filter, the first
// audit records, and the close on SIGINT and SIGQUIT.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <regex>

#include "harness.h"

namespace kvtest {
namespace {

TEST(Startup, DiagEchoesEachArgumentAndItsOutcome) {
  int port = free_port();
  std::string p = std::to_string(port);
  Server s(command_line(port, {"diag", "port", p, "HTTP"}));
  ASSERT_TRUE(s.start());
  std::string out = s.console();
  // DIAG itself is echoed after it is handled; PORT's outcome follows its
  // line directly, then the line end of the echo.
  std::string echo = "KelvaneW: 'diag' requested\n"
                     "KelvaneW: 'port' requested-- " + p + "\n\n"
                     "KelvaneW: 'HTTP' requested\n";
  EXPECT_EQ(out.substr(0, echo.size()), echo) << out;
  EXPECT_NE(out.find("Using filter: '" + s.dir() + "/KvFilter." + p + "'\n"), std::string::npos)
      << out;
  // DIAG turns TRACE on: audit lines are echoed.
  EXPECT_NE(out.find("=> P 0 "), std::string::npos) << out;
  EXPECT_NE(out.find("\nWaiting for clients; use Ctrl-Break to end.\n"), std::string::npos);
}

TEST(Startup, DiagEchoShowsRefusedValues) {
  int port = free_port();
  std::string p = std::to_string(port);
  Server s(command_line(port, {"DIAG", "http", "port", "x", "gopher", "frob", "filter"}));
  ASSERT_TRUE(s.start(false));
  EXPECT_EQ(s.wait_exit(), 8);
  std::string echo = "KelvaneW: 'DIAG' requested\n"
                     "KelvaneW: 'http' requested\n"
                     "KelvaneW: 'port' requested -- bad number 'x'\n\n"
                     "KelvaneW: 'gopher' requested -- protocol conflict\n\n"
                     "KelvaneW: 'frob' requested -- ignored\n"
                     "KelvaneW: 'filter' requested -- without name\n\n";
  std::string out = s.console();
  EXPECT_EQ(out.substr(0, echo.size()), echo) << out;
  EXPECT_NE(out.find("ExitRC=8\n"), std::string::npos) << out;
}

// Replaces every "{p}" in text by the port.
std::string with_port(std::string text, int port) {
  for (size_t at; (at = text.find("{p}")) != std::string::npos;)
    text.replace(at, 3, std::to_string(port));
  return text;
}

TEST(Startup, DiagEchoShowsValuesAndTheDataDirectory) {
  std::string dir255 = "/" + std::string(254, 'x');
  struct Case {
    std::vector<std::string> args;  // after "diag http"
    std::string echo;               // follows the echo of "diag" and "http"
    std::string datadir;            // as the server uses it
  };
  const Case cases[] = {
      {{"port", "+{p}", "datadir", "d:\\web"},
       "KelvaneW: 'port' requested-- {p}\n\nKelvaneW: 'datadir' requested -- d:\\web\n\n",
       "d:/web/"},
      {{"PORT", "0{p}", "filter", "KvFilter", "datadir", "/srv/a/"},
       "KelvaneW: 'PORT' requested-- {p}\n\nKelvaneW: 'filter' requested -- KvFilter\n\n"
       "KelvaneW: 'datadir' requested -- /srv/a/\n\n",
       "/srv/a/"},
      // 255 characters: no room for the closing slash.
      {{"port", "{p}", "datadir", dir255}, "KelvaneW: 'port' requested-- {p}\n\n", dir255},
  };
  for (auto& c : cases) {
    int port = free_port();
    std::vector<std::string> args = {"diag", "http"};
    for (auto& a : c.args) args.push_back(with_port(a, port));
    Server s(command_line(port, args));
    ASSERT_TRUE(s.start()) << c.datadir;
    std::string out = s.console();
    std::string echo = "KelvaneW: 'diag' requested\nKelvaneW: 'http' requested\n" + with_port(c.echo, port);
    EXPECT_EQ(out.substr(0, echo.size()), echo) << out;
    EXPECT_NE(out.find("Using data directory: '" + c.datadir + "'\n"), std::string::npos) << out;
    EXPECT_EQ(s.stop(), 1);
  }
}

TEST(Startup, Diag2AloneDoesNotEchoTheCommandLine) {
  int port = free_port();
  Server s(command_line(port, {"diag2", "http", "port", std::to_string(port)}));
  ASSERT_TRUE(s.start());
  EXPECT_EQ(s.console().find("requested"), std::string::npos) << s.console();
  // ...but DIAG is on once the arguments are read.
  EXPECT_NE(s.console().find("Using filter: '"), std::string::npos) << s.console();
}

TEST(Startup, InvalidCommandLineEndsWithExitCode8AndNoListener) {
  int port = free_port();
  std::string p = std::to_string(port);
  const std::vector<std::vector<std::string>> cases = {
      {"http", "port", "0"},
      {"http", "port", "65536"},
      {"http", "port", "x"},
      {"http", "port", "1234567890"},
      {"http", "port", p, "port"},
      {"http", "port", p, "frob"},
      {"http", "gopher", "port", p},
      {"gopher", "port", p, "http"},
      {"http", "port", p, "filter"},
      {"http", "port", p, "datadir"},
      {"http", "port", p, "datadir", std::string(256, 'd')},
      {"http", "port", p, "filter", std::string(256, 'f')},
  };
  for (auto& args : cases) {
    Server s(command_line(port, args));
    ASSERT_TRUE(s.start(false));
    std::string shown = args.back().substr(0, 20);
    EXPECT_EQ(s.wait_exit(), 8) << shown;
    EXPECT_FALSE(Client(port).connected()) << shown;
    EXPECT_NE(s.errors().find("KelvaneW: KelvaneW was called with an invalid parameter"),
              std::string::npos)
        << shown << ": " << s.errors();
    EXPECT_EQ(s.console().find("Waiting for clients"), std::string::npos) << shown;
  }
}

// Besides the console message, standard error names the word at fault and
// why, one line for each, and points at --help.
TEST(Startup, InvalidCommandLineNamesTheWord) {
  int port = free_port();
  std::string p = std::to_string(port);
  const std::string help = " (kelvane --help shows the command line)\n";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> lines;  // on standard error, in order
  };
  const Case cases[] = {
      {{"http", "port", "99999"}, {"kelvane: PORT 99999: not a port from 1 to 65535"}},
      {{"http", "port", "x"}, {"kelvane: PORT x: not a port from 1 to 65535"}},
      {{"http", "port"}, {"kelvane: PORT: no port number follows"}},
      {{"-h"}, {"kelvane: -h: not a keyword of the command line"}},
      {{"http", "frobnicate", "port", p}, {"kelvane: frobnicate: not a keyword of the command line"}},
      {{"http", "gopher", "port", p},
       {"kelvane: GOPHER: HTTP came before it; a server speaks one protocol"}},
      {{"http", "port", p, "address", "localhost"},
       {"kelvane: ADDRESS localhost: not an IPv4 address of four numbers from 0 to 255, such as "
        "127.0.0.1"}},
      {{"http", "port", p, "filter"}, {"kelvane: FILTER: no value follows"}},
      {{"http", "port", p, "datadir", std::string(256, 'd')},
       {"kelvane: DATADIR " + std::string(20, 'd') + "...: longer than 255 characters"}},
      // Every fault, in the order given.
      {{"http", "port", "0", "frob"},
       {"kelvane: PORT 0: not a port from 1 to 65535",
        "kelvane: frob: not a keyword of the command line"}},
  };
  for (auto& c : cases) {
    const std::string shown = c.args.back().substr(0, 20);
    Server s(command_line(port, c.args));
    ASSERT_TRUE(s.start(false));
    EXPECT_EQ(s.wait_exit(), 8) << shown;
    std::string expected = "KelvaneW: KelvaneW was called with an invalid parameter\n";
    for (auto& line : c.lines) expected += line + help;
    EXPECT_EQ(s.errors(), expected) << shown;
  }
}

// A missing filter is named by its full path, with the reason.
TEST(Startup, MissingFilterIsNamedByItsPath) {
  int port = free_port();
  std::string p = std::to_string(port);
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> files;
    std::string name;  // the file name in the working directory
    std::string why;
  };
  const Case cases[] = {
      {{"http", "port", p}, {}, "KvFilter." + p, "No such file or directory"},
      {{"http", "port", p}, {{"KvFilter." + p + "/keep", ""}}, "KvFilter." + p,
       "a directory, not a file"},
      {{"http", "port", p, "filter", "sub/f.rex"}, {{"sub/f.rex", "x"}}, "sub/f.rex",
       "not a plain file name in the working directory"},
      {{"http", "port", p, "filter", "a b.rex"}, {{"a b.rex", "x"}}, "a b.rex",
       "not a plain file name in the working directory"},
  };
  for (auto& c : cases) {
    ServerSetup setup = command_line(port, c.args);
    setup.filter_name = "unused.none";
    setup.filter_source = "";
    setup.files = c.files;
    Server s(setup);
    ASSERT_TRUE(s.start(false));
    EXPECT_EQ(s.wait_exit(), 8) << c.name;
    EXPECT_NE(s.errors().find("kelvane: filter " + s.dir() + "/" + c.name + ": " + c.why +
                              " (kelvane --help shows the command line)\n"),
              std::string::npos)
        << s.errors();
  }
}

TEST(Startup, ValidCommandLinesInAnyOrderAndCase) {
  struct Case {
    std::vector<std::string> args;
    std::string answer;
  };
  const std::string http = "HTTP/1.0 200 OK\r\nServer: KelvaneW/3.00\r\nContent-Type: text/html\r\n\r\n" +
                           response_page("ok");
  // One port each: a port the server closed connections on may be in
  // TIME_WAIT, and binding it again without REUSE fails.
  int port[4];
  std::string p[4];
  for (int i = 0; i < 4; ++i) p[i] = std::to_string(port[i] = free_port());
  const Case cases[] = {
      {{"port", p[0], "Http"}, http},
      {{"HTTP", "http", "PORT", "0" + p[1]}, http},
      {{"gopher", "port", "+" + p[2], "quietfail", "reuse"}, "ok\r\n.\r\n"},
      {{"port", p[3]}, "ok\r\n.\r\n"},  // no protocol: Gopher
  };
  for (int i = 0; i < 4; ++i) {
    auto& c = cases[i];
    Server s(command_line(port[i], c.args));
    ASSERT_TRUE(s.start()) << i;
    EXPECT_EQ(exchange(port[i], "GET / HTTP/1.0\r\n\r\n"), c.answer) << i;
    EXPECT_EQ(s.stop(), 1);
  }
}

TEST(Startup, MissingFilterEndsWithExitCode8) {
  int port = free_port();
  std::string p = std::to_string(port);
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> files;
    std::string name;  // as the message names it
  };
  const Case cases[] = {
      {{"http", "port", p}, {}, "KvFilter." + p},
      {{"http", "port", p, "filter", "absent"}, {}, "absent." + p},
      // A directory is no filter.
      {{"http", "port", p}, {{"KvFilter." + p + "/keep", ""}}, "KvFilter." + p},
      // The filter must be a plain file name.
      {{"http", "port", p, "filter", "sub/f.rex"}, {{"sub/f.rex", "return 'STRING x'\n"}}, "sub/f.rex"},
      {{"http", "port", p, "filter", "a b.rex"}, {{"a b.rex", "return 'STRING x'\n"}}, "a b.rex"},
  };
  for (auto& c : cases) {
    ServerSetup setup = command_line(port, c.args);
    setup.filter_name = "unused.none";
    setup.filter_source = "";  // nothing written
    setup.files = c.files;
    Server s(setup);
    ASSERT_TRUE(s.start(false));
    EXPECT_EQ(s.wait_exit(), 8) << c.name;
    EXPECT_NE(s.errors().find("Could not find the filter '" + c.name + "'"), std::string::npos)
        << c.name << ": " << s.errors();
    EXPECT_FALSE(Client(port).connected()) << c.name;
  }
}

TEST(Startup, FilterNameGetsThePortOnlyWithoutExtension) {
  struct Case {
    std::string filter_arg;
    std::string answer;
  };
  const Case cases[] = {
      {"my.rex", "from my.rex"},
      {"myf", "from myf.port"},
      {"MyF", "from MyF.port"},
  };
  for (auto& c : cases) {
    int port = free_port();  // a fresh one each time (TIME_WAIT)
    std::string p = std::to_string(port);
    ServerSetup setup = command_line(port, {"gopher", "port", p, "filter", c.filter_arg});
    setup.filter_source = "return 'STRING from KvFilter'\n";
    setup.files = {{"my.rex", "return 'STRING from my.rex'\n"},
                  {"myf." + p, "return 'STRING from myf.port'\n"},
                  {"MyF." + p, "return 'STRING from MyF.port'\n"},
                  {"my.rex." + p, "return 'STRING wrong'\n"}};
    Server s(setup);
    ASSERT_TRUE(s.start()) << c.filter_arg;
    EXPECT_EQ(exchange(port, "x\r\n"), c.answer + "\r\n.\r\n") << c.filter_arg;
    EXPECT_EQ(s.stop(), 1);
  }
}

// The first IPv4 address of the host's name, as the server looks it up; ""
// when it has none.
std::string host_ipv4() {
  char name[256] = "";
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  addrinfo hints{}, *found = nullptr;
  hints.ai_family = AF_INET;
  if (::getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) return "";
  char text[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
  ::freeaddrinfo(found);
  return text;
}

TEST(Startup, AuditFileBeginsWithDateLineAndStartRecords) {
  struct Case {
    std::vector<std::string> extra;  // after "port N"
    std::map<std::string, std::string> env;
    std::vector<std::string> info;  // the I records before P
    std::string gmt;                // after the date: audit times in GMT
  };
  const Case cases[] = {
      {{"http"}, {}, {"I 0 No TZ environment variable set; GMT unavailable"}, ""},
      {{},
       {},
       {"I 0 No protocol specified on startup; GOPHER assumed",
        "I 0 No TZ environment variable set; GMT unavailable"},
       ""},
      {{"http"}, {{"TZ", "UTC"}}, {}, " GMT"},
  };
  for (auto& c : cases) {
    int port = free_port();
    std::string p = std::to_string(port);
    std::vector<std::string> args = {"port", p};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ServerSetup setup = command_line(port, args);
    setup.env = c.env;
    Server s(setup);
    ASSERT_TRUE(s.start());
    Client cl(port);
    ASSERT_TRUE(cl.send("GET / HTTP/1.0\r\n\r\n"));
    cl.read_all();
    EXPECT_EQ(s.stop(), 1);
    auto lines = lines_of(s.audit());
    ASSERT_GE(lines.size(), 3 + c.info.size()) << s.audit();
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("[0-2][0-9][0-5][0-9][0-6][0-9] D 0 "
                                                      "20[0-9]{6}" + c.gmt +
                                                      " ----- KelvaneW 3\\.00 -----")))
        << lines[0];
    auto recs = audit_records(s.audit());
    for (size_t i = 0; i < c.info.size(); ++i) EXPECT_EQ(recs[1 + i], c.info[i]);
    std::smatch m;
    const std::string& prec = recs[1 + c.info.size()];
    ASSERT_TRUE(std::regex_match(prec, m, std::regex("P 0 ([0-9.]+) " + p))) << s.audit();
    // A host name of loopback (or none) shows the address listened on.
    const std::string primary = host_ipv4();
    EXPECT_EQ(m[1].str(), primary == "127.0.0.1" || primary.empty() ? "0.0.0.0" : primary);
    // A connection on another address than the host's primary one names it.
    std::string accept = primary == "127.0.0.1" ? "A 1 127.0.0.1" : "A 1 127.0.0.1 127.0.0.1";
    EXPECT_EQ(recs[2 + c.info.size()], accept) << s.audit();
    EXPECT_EQ(recs.back(), "I 1 Close") << s.audit();
    // Only one date line in a run of one day (a run across midnight aside).
    EXPECT_LE(records_starting(s.audit(), "D ").size(), 2u);
  }
}

// The host's name in no hosts file and a name server that takes queries and
// never answers (a UDP socket that is never read), for the server alone:
// its own mount namespace gets a resolv.conf and a hosts file of the test's.
// The start does not wait out the resolver's time-outs: the primary address
// stays unknown and an I record says so. Needs root (port 53, the mounts).
TEST(Startup, HostNameWithoutAnAnswerLeavesThePrimaryAddressUnknown) {
  if (::geteuid() != 0 || !have_program("unshare") || !have_program("mount"))
    GTEST_SKIP() << "needs root, unshare and mount";
  const char* dns = "127.83.0.53";  // loopback: the queries stay on this machine
  int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  ::inet_pton(AF_INET, dns, &a.sin_addr);
  if (::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(silent);
    GTEST_SKIP() << "port 53 on " << dns << " is taken";
  }
  TempDir etc;
  std::ofstream(etc.path() + "/resolv.conf") << "nameserver " << dns << "\n";
  std::ofstream(etc.path() + "/hosts") << "127.0.0.1 localhost\n";
  const std::string mounts = "mount --bind '" + etc.path() + "/resolv.conf' /etc/resolv.conf && " +
                             "mount --bind '" + etc.path() + "/hosts' /etc/hosts";
  int probe = -1;
  run_command("unshare -m --propagation private sh -c \"" + mounts + "\" 2>/dev/null", &probe);
  if (probe != 0) {
    ::close(silent);
    GTEST_SKIP() << "no mount namespace of its own here";
  }
  int port = free_port();
  std::string p = std::to_string(port);
  ServerSetup setup = command_line(port, {"unshare", "-m", "--propagation", "private", "sh", "-c",
                                          mounts + " && exec \"$0\" \"$@\"", KELVANE_BINARY,
                                          "http", "port", p});
  setup.binary = "/bin/sh";
  setup.args.insert(setup.args.begin(), {"-c", "exec \"$@\"", "sh"});
  Server s(setup);
  ASSERT_TRUE(s.start());
  EXPECT_EQ(s.stop(), 1);
  ::close(silent);
  const std::string audit = s.audit();
  std::string host = run_command("hostname");
  host = host.substr(0, host.find('\n'));
  EXPECT_TRUE(has_record(audit, "I 0 Host name '" + host + "' did not resolve within 2 s"))
      << audit;
  EXPECT_TRUE(has_record(audit, "P 0 0.0.0.0 " + p)) << audit;
}

TEST(Shutdown, SignalsCloseWithExitCode1) {
  struct Case {
    int sig;
    std::string shown;  // with DIAG
  };
  const Case cases[] = {
      {SIGINT, "=== Signal === 0\n=== CTRL_C ===\n"},
      {SIGQUIT, "=== Signal === 1\n"},
  };
  for (auto& c : cases) {
    ServerSetup setup;
    setup.args = {"diag"};
    Server s(setup);
    ASSERT_TRUE(s.start());
    EXPECT_EQ(body_of(exchange(s.port(), "GET / HTTP/1.0\r\n\r\n")), response_page("ok"));
    EXPECT_EQ(body_of(exchange(s.port(), "GET / HTTP/1.0\r\n\r\n")), response_page("ok"));
    s.signal(c.sig);
    EXPECT_EQ(s.wait_exit(), 1) << c.sig;
    std::string out = s.console();
    EXPECT_NE(out.find(c.shown), std::string::npos) << out;
    if (c.sig != SIGINT) {
      EXPECT_EQ(out.find("CTRL_C"), std::string::npos) << out;
    }
    EXPECT_NE(out.find("ExitRC=1\n"), std::string::npos) << out;
    auto recs = audit_records(s.audit());
    ASSERT_GE(recs.size(), 2u);
    EXPECT_EQ(recs.back(), "I 2 Close") << s.audit();
    EXPECT_EQ(recs[recs.size() - 2].rfind("I 2 Bytes sent ", 0), 0u) << s.audit();
    // The A records held back in memory reach the file at the close.
    EXPECT_EQ(records_starting(s.audit(), "A ").size(), 2u) << s.audit();
  }
}

TEST(Shutdown, SigintWaitsForEveryActiveClient) {
  for (int active : {1, 2}) {
    ServerSetup setup;
    setup.filter_source = "say 'started' arg(3)\n'WAIT SECONDS 1.2'\nreturn 'STRING done' arg(3)\n";
    Server s(setup);
    ASSERT_TRUE(s.start());
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < active; ++i) {
      clients.push_back(std::make_unique<Client>(s.port()));
      ASSERT_TRUE(clients.back()->send("GET /" + std::to_string(i) + " HTTP/1.0\r\n\r\n"));
      ASSERT_TRUE(s.wait_console("started " + std::to_string(i) + "\n"));
    }
    s.signal(SIGINT);
    // The close waits for them all, so every client is answered.
    for (int i = 0; i < active; ++i)
      EXPECT_EQ(body_of(clients[size_t(i)]->read_all(10000)),
                response_page("done " + std::to_string(i)));
    EXPECT_EQ(s.wait_exit(), 1);
    EXPECT_NE(s.console().find("Kelvane close delayed because one or more clients are active.\n"),
              std::string::npos)
        << s.console();
  }
}

TEST(Shutdown, WithoutDiagSignalsPrintNothing) {
  Server s{ServerSetup{}};
  ASSERT_TRUE(s.start());
  EXPECT_EQ(s.stop(), 1);
  EXPECT_EQ(s.console(), "Waiting for clients; use Ctrl-Break to end.\n");
  EXPECT_EQ(s.errors(), "");
  EXPECT_EQ(audit_records(s.audit()).back(), "I 0 Close") << s.audit();
  // Nothing moved, so no byte report.
  EXPECT_TRUE(records_starting(s.audit(), "I 0 Bytes").empty()) << s.audit();
}

TEST(Startup, SecondServerOnTheSamePortFailsToBind) {
  Server first{ServerSetup{}};
  ASSERT_TRUE(first.start());
  ServerSetup setup;
  setup.port = first.port();
  Server second(setup);  // its own directory: only the port is shared
  ASSERT_TRUE(second.start(false));
  EXPECT_TRUE(second.wait_audit("F 0 Could not Bind: port already in use")) << second.audit();
  // A fatal failure ends the process by itself, with 8.
  EXPECT_EQ(second.wait_exit(), 8);
  EXPECT_EQ(second.console().find("Waiting for clients"), std::string::npos);
  // The first one still answers.
  EXPECT_EQ(body_of(exchange(first.port(), "GET / HTTP/1.0\r\n\r\n")), response_page("ok"));
}

// A TCP socket of the test's own on 0.0.0.0:port, or -1: listening, or a
// connection made from that port to a listener of the test's.
int hold_port(int port, bool listen, int* peer_listener) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  if (listen) return ::listen(fd, 4) == 0 ? fd : -1;
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof to;
  if (::bind(l, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 || ::listen(l, 4) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&to), &len) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(l);
    ::close(fd);
    return -1;
  }
  *peer_listener = l;
  return fd;
}

// The bind failure's hint says what holds the port: another server only when
// something listens on it.
TEST(Startup, BindFailureNamesWhatHoldsThePort) {
  struct Case {
    const char* name;
    bool listen;
    const char* hint;
  };
  const Case cases[] = {
      {"a listening socket", true, "already in use (another server listens there;"},
      {"a connection made from the port", false,
       "already in use (by connections made from it, no server listens there;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerSetup setup;
    // The port's last owner may have left a TIME_WAIT behind, which a bind
    // without SO_REUSEADDR refuses: draw again then.
    int peer = -1, held = -1;
    for (int attempt = 0; held < 0 && attempt < 20; attempt++) {
      setup.port = free_port();
      held = hold_port(setup.port, c.listen, &peer);
    }
    ASSERT_GE(held, 0);
    Server s(setup);
    ASSERT_TRUE(s.start(false));
    EXPECT_EQ(s.wait_exit(), 8);
    EXPECT_NE(s.errors().find(c.hint), std::string::npos) << s.errors();
    ::close(held);
    if (peer >= 0) ::close(peer);
  }
}

}  // namespace
}  // namespace kvtest
