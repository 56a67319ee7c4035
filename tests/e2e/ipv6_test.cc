// The listener on IPv6: ADDRESS ::1 for IPv6 clients alone, ADDRESS :: for
// IPv4 and IPv6 clients on one socket, each shown in its own form (dotted
// for IPv4, never ::ffff:a.b.c.d) in the A record, the filter's source
// argument, CLIENTADDR and SERVERADDR, and kept apart by the file cache.
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "harness.h"

namespace kvtest {
namespace {

// Whether this machine has ::1 to listen on.
bool have_ipv6_loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string curl(const std::string& url, int* rc = nullptr) {
  return run_command("curl -s -g --max-time 10 '" + url + "' 2>/dev/null", rc);
}

// What the filter knows of the connection: its source argument with its word
// count, CLIENTADDR, SERVERADDR and the names of both ends.
const char kFilter[] =
    "parse arg src, req, sel\n"
    "if sel = 'on' then do; 'SET FASTFILE ON'; return 'STRING on'; end\n"
    "if sel = 'cached' then do; 'AUDIT run' src; return 'FILE TYPE text/plain NAME a.txt'; end\n"
    "'EXTRACT CLIENTADDR'\n"
    "'EXTRACT SERVERADDR'\n"
    "return 'STRING' words(src)'|'src'|'clientaddr'|'serveraddr'|'CLIENTNAME()'|'\n";

ServerSetup listening_on(const std::string& address) {
  ServerSetup setup;
  setup.args = {"ADDRESS", address};
  setup.filter_source = kFilter;
  setup.files["a.txt"] = "cached\n";
  return setup;
}

std::string host_name() {
  char b[256] = "";
  ::gethostname(b, sizeof b);
  return b;
}

// The host's name has 127.0.0.1 for its first IPv4 address.
bool host_name_resolves_to_loopback() {
  addrinfo hints{}, *found = nullptr;
  hints.ai_family = AF_INET;
  if (::getaddrinfo(host_name().c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
    return false;
  const bool loopback = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr ==
                        htonl(INADDR_LOOPBACK);
  ::freeaddrinfo(found);
  return loopback;
}

// Whether page is what the filter shows of a connection from client to
// server: "5|server port n client cport|client|server|host name|".
bool shows(const Server& s, const std::string& server, const std::string& client,
           const std::string& page) {
  auto literal = [](const std::string& t) { return std::regex_replace(t, std::regex("[.]"), "\\."); };
  const std::regex form("5\\|" + literal(server) + " " + std::to_string(s.port()) + " [0-9]+ " +
                        literal(client) + " [0-9]+\\|" + literal(client) + "\\|" + literal(server) +
                        "\\|" + literal(host_name()) + "\\|");
  return std::regex_match(page, form);
}

TEST(Ipv6, LoopbackListenerServesIPv6Clients) {
  if (!have_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback address here";
  if (!have_program("curl")) GTEST_SKIP() << "curl is not installed";
  Server s(listening_on("::1"));
  ASSERT_TRUE(s.start()) << s.errors();
  int rc = -1;
  const std::string page = page_text(curl("http://[::1]:" + std::to_string(s.port()) + "/", &rc));
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(shows(s, "::1", "::1", page)) << page;
  EXPECT_FALSE(Client(s.port()).connected());  // no IPv4 listener
  EXPECT_EQ(s.stop(), 1);
  EXPECT_TRUE(has_record(s.audit(), "A 1 ::1 ::1")) << s.audit();
}

TEST(Ipv6, DualStackListenerShowsEachClientInItsOwnForm) {
  if (!have_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback address here";
  if (!have_program("curl")) GTEST_SKIP() << "curl is not installed";
  Server s(listening_on("::"));
  ASSERT_TRUE(s.start()) << s.errors();
  const std::string v4 = "http://127.0.0.1:" + std::to_string(s.port()) + "/";
  const std::string v6 = "http://[::1]:" + std::to_string(s.port()) + "/";
  std::string page = page_text(curl(v4));
  EXPECT_TRUE(shows(s, "127.0.0.1", "127.0.0.1", page)) << page;
  page = page_text(curl(v6));
  EXPECT_TRUE(shows(s, "::1", "::1", page)) << page;
  // The file cache knows the two addresses apart: each is filled once.
  ASSERT_EQ(page_text(curl(v4 + "on")), "on");
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(curl(v4 + "cached"), "cached\n");
    EXPECT_EQ(curl(v6 + "cached"), "cached\n");
  }
  EXPECT_EQ(s.stop(), 1);
  const std::string audit = s.audit();
  EXPECT_EQ(audit.find("::ffff:"), std::string::npos) << audit;
  const auto a1 = records_starting(audit, "A 1 ");
  ASSERT_EQ(a1.size(), 1u) << audit;
  EXPECT_TRUE(a1[0] == "A 1 127.0.0.1" || a1[0] == "A 1 127.0.0.1 127.0.0.1") << a1[0];
  EXPECT_TRUE(has_record(audit, "A 2 ::1 ::1")) << audit;
  // The filter ran once for each address; each one's source begins with it.
  const auto runs = records_starting(audit, "U ");
  ASSERT_EQ(runs.size(), 2u) << audit;
  EXPECT_EQ(runs[0].rfind("U 4 run 127.0.0.1 " + std::to_string(s.port()) + " 4 127.0.0.1 ", 0), 0u)
      << runs[0];
  EXPECT_EQ(runs[1].rfind("U 5 run ::1 " + std::to_string(s.port()) + " 5 ::1 ", 0), 0u) << runs[1];
  // This host's name may resolve to loopback: the P record then shows the
  // address listened on, never 127.0.0.1.
  const auto listening = records_starting(audit, "P 0 ");
  ASSERT_EQ(listening.size(), 1u) << audit;
  EXPECT_NE(listening[0], "P 0 127.0.0.1 " + std::to_string(s.port()));
  if (host_name_resolves_to_loopback()) {
    EXPECT_EQ(listening[0], "P 0 :: " + std::to_string(s.port()));
  }
}

// Without ADDRESS the listener is IPv4 alone, as it always was.
TEST(Ipv6, NoAddressListensOnIPv4Only) {
  if (!have_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback address here";
  if (!have_program("curl")) GTEST_SKIP() << "curl is not installed";
  ServerSetup setup;
  Server s(setup);
  ASSERT_TRUE(s.start());
  int rc = -1;
  curl("http://[::1]:" + std::to_string(s.port()) + "/", &rc);
  EXPECT_EQ(rc, 7);  // could not connect
  EXPECT_EQ(page_text(curl("http://127.0.0.1:" + std::to_string(s.port()) + "/")), "ok");
}

}  // namespace
}  // namespace kvtest
