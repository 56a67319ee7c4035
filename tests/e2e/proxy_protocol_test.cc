// A load balancer in front of the server: PROXY headers (versions 1 and 2)
// from a PROXY peer, whole and byte by byte, with a pipelined request after
// them; the refusal of a PROXY header from any other peer and of a PROXY
// peer's connection without one; and REALIP's client from X-Forwarded-For.
// What the filter sees (the source argument, CLIENTADDR, CLIENTPORT,
// PEERADDR, CLIENTNAME()) and the A and E records are checked.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace kvtest {
namespace {

// words 4 and 5 of the source, CLIENTADDR, CLIENTPORT, PEERADDR, CLIENTNAME().
const char kFilter[] =
    "parse arg src, req, sel\n"
    "'EXTRACT CLIENTADDR CLIENTPORT PEERADDR'\n"
    "return 'STRING' word(src, 4) word(src, 5)'|'clientaddr'|'clientport'|'peeraddr'|'CLIENTNAME()\n";

ServerSetup with(std::vector<std::string> args, bool http = true) {
  ServerSetup setup;
  setup.http = http;
  setup.args = std::move(args);
  setup.filter_source = kFilter;
  return setup;
}

std::string host_name() {
  char b[256] = "";
  ::gethostname(b, sizeof b);
  return b;
}

// Every server response page in a response stream, in order.
std::vector<std::string> pages(const std::string& stream) {
  std::vector<std::string> out;
  for (size_t at = 0;;) {
    const size_t from = stream.find("<pre>\r\n", at);
    if (from == std::string::npos) return out;
    const size_t to = stream.find("\r\n</pre>", from);
    if (to == std::string::npos) return out;
    out.push_back(stream.substr(from + 7, to - from - 7));
    at = to;
  }
}

// What the filter shows before CLIENTNAME(): "addr port|addr|port|peer".
std::string shown(const std::string& client, unsigned port, const std::string& peer) {
  return client + " " + std::to_string(port) + "|" + client + "|" + std::to_string(port) + "|" + peer;
}

std::string head_of(const std::string& page) { return page.substr(0, page.rfind('|')); }

// Sends data one byte at a time, each in a segment of its own.
void send_bytewise(Client& c, const std::string& data) {
  int one = 1;
  ::setsockopt(c.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  for (char b : data) {
    ASSERT_TRUE(c.send(std::string(1, b)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string bytes(std::vector<int> v) {
  std::string s;
  for (int b : v) s += char(b);
  return s;
}

const std::string kV2Signature("\r\n\r\n\0\r\nQUIT\n", 12);

std::string v2(uint8_t command, uint8_t family, const std::string& body) {
  return kV2Signature + char(command) + char(family) + char(body.size() >> 8) +
         char(body.size() & 0xff) + body;
}

// 192.0.2.1:56324 -> 198.51.100.2:443, and a TLV the server passes over.
const std::string kV2Tcp4 =
    v2(0x21, 0x11, bytes({192, 0, 2, 1, 198, 51, 100, 2, 0xdc, 0x04, 0x01, 0xbb, 0x04, 0, 2, 'i', 'd'}));
// 2001:db8::7 port 1025 -> 2001:db8::8 port 80.
const std::string kV2Tcp6 =
    v2(0x21, 0x21, bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0x20, 0x01,
                          0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0x04, 0x01, 0x00, 0x50}));
const std::string kV1Tcp4 = "PROXY TCP4 192.0.2.1 198.51.100.2 56324 443\r\n";

const std::string kTwoRequests =
    "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

// A PROXY peer's header names the client everywhere the filter and the A
// record look, for both requests of a kept connection (the second one
// pipelined right behind the first), whole and byte by byte; PEERADDR stays
// the peer, and CLIENTNAME() names the client, not the peer.
TEST(ProxyProtocol, HeaderFromAProxyPeerNamesTheClient) {
  Server s(with({"PROXY", "10.0.0.0/8,127.0.0.1"}));
  ASSERT_TRUE(s.start()) << s.errors();
  struct Case {
    const char* name;
    std::string header;
    std::string client;
    unsigned port;
  };
  const Case cases[] = {
      {"v1", kV1Tcp4, "192.0.2.1", 56324},
      {"v2 TCP4", kV2Tcp4, "192.0.2.1", 56324},
      {"v2 TCP6", kV2Tcp6, "2001:db8::7", 1025},
  };
  int transaction = 0;
  for (const Case& c : cases) {
    for (bool bytewise : {false, true}) {
      const std::string what = std::string(c.name) + (bytewise ? " byte by byte" : " whole");
      Client k(s.port());
      ASSERT_TRUE(k.connected());
      if (bytewise)
        send_bytewise(k, c.header + kTwoRequests);
      else
        ASSERT_TRUE(k.send(c.header + kTwoRequests));
      const std::vector<std::string> got = pages(k.read_all());
      transaction++;
      ASSERT_EQ(got.size(), 2u) << what;
      for (const std::string& page : got) {
        EXPECT_EQ(head_of(page), shown(c.client, c.port, "127.0.0.1")) << what;
        EXPECT_NE(page.substr(page.rfind('|') + 1), host_name()) << what;
      }
      const std::string audit = audit_with(s, "C " + std::to_string(transaction) + " ", 2, 5000);
      EXPECT_EQ(records_starting(audit, "A " + std::to_string(transaction) + " " + c.client).size(), 1u)
          << what << "\n" << audit;
    }
  }
  EXPECT_EQ(s.stop(), 1);
  // Each A record comes before every other record of its transaction.
  std::vector<bool> accepted(size_t(transaction) + 1, false);
  for (const std::string& r : audit_records(s.audit())) {
    int n = 0;
    if (std::sscanf(r.c_str() + 2, "%d", &n) != 1 || n <= 0 || n > transaction) continue;
    if (r[0] == 'A') accepted[size_t(n)] = true;
    else EXPECT_TRUE(accepted[size_t(n)]) << r;
  }
}

// A version 2 LOCAL header (a balancer's health check) and a version 1
// UNKNOWN one keep the peer as the client.
TEST(ProxyProtocol, LocalAndUnknownKeepThePeer) {
  Server s(with({"PROXY", "127.0.0.1"}));
  ASSERT_TRUE(s.start()) << s.errors();
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  for (const std::string& header : {v2(0x20, 0x00, ""), v2(0x20, 0x11, std::string(12, 'x')),
                                    std::string("PROXY UNKNOWN\r\n")}) {
    Client k(s.port());
    ASSERT_TRUE(k.send(header + request));
    const std::vector<std::string> got = pages(k.read_all());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].substr(0, 10), "127.0.0.1 ");
    EXPECT_NE(got[0].find("|127.0.0.1|"), std::string::npos) << got[0];
  }
  EXPECT_EQ(s.stop(), 1);
}

// A PROXY header from a peer that is not a PROXY peer, or to a server
// without PROXY, is never a request: 400 and an E record. So is a
// second header on a PROXY peer's kept connection.
TEST(ProxyProtocol, HeaderFromAnyOtherPeerIsRefused) {
  Server plain(with({}));
  ASSERT_TRUE(plain.start()) << plain.errors();
  Server listed(with({"PROXY", "127.0.0.1"}));
  ASSERT_TRUE(listed.start()) << listed.errors();
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    const Server* server;
    const char* from;
    std::string data;
  };
  const Case cases[] = {
      {"v1 without PROXY", &plain, "", kV1Tcp4 + request},
      {"v2 without PROXY", &plain, "", kV2Tcp4 + request},
      {"v1 from an unlisted peer", &listed, "127.0.0.2", kV1Tcp4 + request},
      {"v2 from an unlisted peer", &listed, "127.0.0.2", kV2Tcp4 + request},
  };
  for (const Case& c : cases) {
    Client k(c.server->port(), c.from);
    ASSERT_TRUE(k.connected()) << c.name;
    ASSERT_TRUE(k.send(c.data));
    const std::string answer = k.read_all();
    EXPECT_EQ(answer.substr(0, 25), "HTTP/1.0 400 Bad Request\r") << c.name << ": " << answer;
  }
  // A second header on a PROXY peer's kept connection.
  Client k(listed.port());
  ASSERT_TRUE(k.send(kV1Tcp4 + request));
  EXPECT_EQ(pages(k.read_until("</pre>")).size(), 1u);
  ASSERT_TRUE(k.send(kV1Tcp4 + request));
  EXPECT_NE(k.read_all().find("400 Bad Request"), std::string::npos);

  EXPECT_EQ(plain.stop(), 1);
  EXPECT_EQ(listed.stop(), 1);
  const std::string refused = "PROXY header from a peer that is not a PROXY peer";
  EXPECT_EQ(records_starting(plain.audit(), "E 1 " + refused).size(), 1u) << plain.audit();
  EXPECT_EQ(records_starting(plain.audit(), "E 2 " + refused).size(), 1u) << plain.audit();
  EXPECT_EQ(records_starting(listed.audit(), "E 1 " + refused).size(), 1u) << listed.audit();
  EXPECT_EQ(records_starting(listed.audit(), "E 2 " + refused).size(), 1u) << listed.audit();
  EXPECT_EQ(records_starting(listed.audit(), "E 3 " + refused).size(), 1u) << listed.audit();
  EXPECT_EQ(records_starting(listed.audit(), "A 1 127.0.0.2").size(), 1u) << listed.audit();
}

// A PROXY peer that sends no header gets a 400 when it sent what looks like
// HTTP, else only the end of its connection; a malformed header ends it too.
// Each has an E record, after the A record that names the peer.
TEST(ProxyProtocol, ProxyPeerWithoutAValidHeaderIsEnded) {
  Server s(with({"PROXY", "127.0.0.1"}));
  ASSERT_TRUE(s.start()) << s.errors();
  struct Case {
    std::string data;
    bool answered;
    const char* record;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", true, "No PROXY header from a PROXY peer"},
      {bytes({0x16, 0x03, 0x01, 0x00, 0x05}), false, "No PROXY header from a PROXY peer"},
      {"PROXY TCP4 192.0.2.1 198.51.100.2 1\r\nGET / HTTP/1.0\r\n\r\n", false,
       "Malformed PROXY header: not PROXY TCP4, TCP6 or UNKNOWN with two addresses and two ports"},
      {v2(0x21, 0x12, std::string(12, 'x')) + "GET / HTTP/1.0\r\n\r\n", false,
       "Malformed PROXY header: an address family other than TCP over IPv4 or IPv6"},
      {"PROXY UNKNOWN " + std::string(120, 'x'), false,
       "Malformed PROXY header: no line end within 107 bytes"},
  };
  int n = 0;
  for (const Case& c : cases) {
    n++;
    Client k(s.port());
    ASSERT_TRUE(k.send(c.data));
    const std::string answer = k.read_all();
    if (c.answered)
      EXPECT_EQ(answer.substr(0, 25), "HTTP/1.0 400 Bad Request\r") << c.record;
    else
      EXPECT_EQ(answer, "") << c.record;
    const std::string audit = audit_with(s, "E " + std::to_string(n) + " ", 1, 5000);
    EXPECT_TRUE(has_record(audit, "E " + std::to_string(n) + " " + c.record)) << audit;
  }
  EXPECT_EQ(s.stop(), 1);
  const std::vector<std::string> records = audit_records(s.audit());
  for (int i = 1; i <= n; i++) {
    size_t a = records.size(), e = records.size();
    for (size_t at = 0; at < records.size(); at++) {
      if (records[at].rfind("A " + std::to_string(i) + " 127.0.0.1", 0) == 0) a = at;
      if (records[at].rfind("E " + std::to_string(i) + " ", 0) == 0 && e == records.size()) e = at;
    }
    EXPECT_LT(a, e) << "transaction " << i << "\n" << s.audit();
  }
}

// A PROXY header that stops halfway is held to LIMITTIMEINACTIVE as a
// request is: the connection is ended with its L record, after the A
// record that names the peer.
TEST(ProxyProtocol, HalfAHeaderIsHeldToTheInactivityLimit) {
  ServerSetup setup = with({"PROXY", "127.0.0.1"});
  setup.store["Settings"] = limit_settings(20, 60, 2, 0);
  Server s(setup);
  ASSERT_TRUE(s.start()) << s.errors();
  Client k(s.port());
  ASSERT_TRUE(k.send("PROXY TCP4 192.0."));
  EXPECT_TRUE(k.closed_by_peer(8000));
  ASSERT_TRUE(s.wait_audit("L 1 Transaction halted after", 5000)) << s.audit();
  const int amount = halt_amount(s.audit(), 1, " seconds inactive");
  EXPECT_GE(amount, 2) << s.audit();
  EXPECT_LE(amount, 5) << s.audit();
  EXPECT_EQ(s.stop(), 1);
  const std::vector<std::string> records = audit_records(s.audit());
  size_t a = records.size(), l = records.size();
  for (size_t at = 0; at < records.size(); at++) {
    if (records[at].rfind("A 1 127.0.0.1", 0) == 0) a = at;
    if (records[at].rfind("L 1 ", 0) == 0) l = at;
  }
  EXPECT_LT(a, l) << s.audit();
}

// Gopher takes the header in front of its selector line too, and refuses
// one from a peer that is not a PROXY peer with its error line.
TEST(ProxyProtocol, GopherToo) {
  Server s(with({"PROXY", "127.0.0.1"}, false));
  ASSERT_TRUE(s.start()) << s.errors();
  Client k(s.port());
  send_bytewise(k, kV2Tcp4 + "menu\r\n");
  const std::string answer = k.read_all();
  EXPECT_NE(answer.find(shown("192.0.2.1", 56324, "127.0.0.1")), std::string::npos) << answer;
  Client other(s.port(), "127.0.0.2");
  ASSERT_TRUE(other.send(kV1Tcp4 + "menu\r\n"));
  EXPECT_EQ(other.read_all().substr(0, 12), "3Bad Request");
  EXPECT_EQ(s.stop(), 1);
  EXPECT_EQ(records_starting(s.audit(), "A 1 192.0.2.1").size(), 1u) << s.audit();
  EXPECT_EQ(records_starting(s.audit(), "E 2 PROXY header from a peer").size(), 1u) << s.audit();
}

// REALIP: a request from a REALIP peer (the client in force after any
// PROXY header) takes the rightmost untrusted address of X-Forwarded-For
// as its client, for that request only; the A record keeps the peer.
TEST(ProxyProtocol, RealipTakesTheClientFromXForwardedFor) {
  Server s(with({"REALIP", "127.0.0.1,10.0.0.0/8"}));
  ASSERT_TRUE(s.start()) << s.errors();
  Client k(s.port());
  ASSERT_TRUE(k.send("GET /1 HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 198.51.100.1, 203.0.113.9\r\n"
                     "X-Forwarded-For: 10.1.2.3\r\n\r\n"
                     "GET /2 HTTP/1.1\r\nHost: x\r\n\r\n"
                     "GET /3 HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 10.0.0.9, 10.1.2.3\r\n"
                     "Connection: close\r\n\r\n"));
  const std::vector<std::string> got = pages(k.read_all());
  ASSERT_EQ(got.size(), 3u);
  const std::string port = got[0].substr(got[0].find(' ') + 1, got[0].find('|') - got[0].find(' ') - 1);
  EXPECT_EQ(head_of(got[0]), "203.0.113.9 " + port + "|203.0.113.9|" + port + "|127.0.0.1");
  EXPECT_EQ(head_of(got[1]), "127.0.0.1 " + port + "|127.0.0.1|" + port + "|127.0.0.1");
  EXPECT_EQ(head_of(got[2]), "10.0.0.9 " + port + "|10.0.0.9|" + port + "|127.0.0.1");
  // From a peer that is not a REALIP peer the field is the filter's business.
  Client other(s.port(), "127.0.0.2");
  ASSERT_TRUE(other.send("GET / HTTP/1.0\r\nX-Forwarded-For: 203.0.113.9\r\n\r\n"));
  const std::vector<std::string> plain = pages(other.read_all());
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].substr(0, 10), "127.0.0.2 ");
  EXPECT_EQ(s.stop(), 1);
  EXPECT_EQ(records_starting(s.audit(), "A 1 127.0.0.1").size(), 1u) << s.audit();
}

// With both, REALIP trusts the client that the PROXY header named.
TEST(ProxyProtocol, RealipAfterProxyTrustsTheHeadersClient) {
  Server s(with({"PROXY", "127.0.0.1", "REALIP", "192.0.2.1"}));
  ASSERT_TRUE(s.start()) << s.errors();
  const std::string xff = "GET / HTTP/1.0\r\nX-Forwarded-For: 203.0.113.9\r\n\r\n";
  std::vector<std::string> got = pages(exchange(s.port(), kV1Tcp4 + xff));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(head_of(got[0]), shown("203.0.113.9", 56324, "127.0.0.1"));
  // 127.0.0.1 is a PROXY peer, not a REALIP one: its own X-Forwarded-For
  // names nobody.
  got = pages(exchange(s.port(), "PROXY TCP4 192.0.2.7 198.51.100.2 4000 443\r\n" + xff));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(head_of(got[0]), shown("192.0.2.7", 4000, "127.0.0.1"));
  EXPECT_EQ(s.stop(), 1);
  EXPECT_EQ(records_starting(s.audit(), "A 1 192.0.2.1").size(), 1u) << s.audit();
}

// A list that is not one ends the start with exit 8 and says why.
TEST(ProxyProtocol, BadListEndsTheStart) {
  for (const char* word : {"PROXY", "REALIP"}) {
    int port = free_port();
    Server s(command_line(port, {"http", "port", std::to_string(port), word, "10.0.0.0/8,lb"}));
    ASSERT_TRUE(s.start(false));
    EXPECT_EQ(s.wait_exit(), 8) << word;
    EXPECT_NE(s.errors().find("'lb' is not an IPv4 or IPv6 address"), std::string::npos)
        << s.errors();
  }
}

}  // namespace
}  // namespace kvtest
