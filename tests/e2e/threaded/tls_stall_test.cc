// Clients that stop in the middle of their TLS handshake wait without a
// thread, as half-sent requests do: some within their ClientHello, some
// after it (the server has answered and waits for their next flight). The
// server keeps to its few threads, serves others meanwhile, and the close
// ends them all.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "tls_certificates.h"

namespace kvtest {
namespace {

int threads_of(pid_t pid) { return int(status_figure(pid, "Threads:")); }

// A whole ClientHello, as python's ssl sends it, or "" without python.
std::string client_hello() {
  const std::string py =
      "import ssl\n"
      "c = ssl.create_default_context()\n"
      "c.check_hostname = False\n"
      "c.verify_mode = ssl.CERT_NONE\n"
      "i, o = ssl.MemoryBIO(), ssl.MemoryBIO()\n"
      "s = c.wrap_bio(i, o, server_hostname='localhost')\n"
      "try:\n"
      "  s.do_handshake()\n"
      "except ssl.SSLWantReadError:\n"
      "  pass\n"
      "print(o.read().hex())\n";
  const std::string hex = run_command("python3 -c \"$(cat <<'EOF'\n" + py + "EOF\n)\" 2>/dev/null");
  std::string out;
  for (size_t i = 0; i + 1 < hex.size() && hex[i] != '\n'; i += 2)
    out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

TEST(TlsStall, StalledHandshakesHoldNoThreads) {
  if (!Certificates::get().ready()) GTEST_SKIP() << "the openssl command is missing";
  const std::string hello = have_program("python3") ? client_hello() : "";
  if (hello.size() < 100) GTEST_SKIP() << "no ClientHello from python3's ssl";
  const Certificates& c = Certificates::get();
  ServerSetup setup;
  setup.filter_source = "return 'STRING ok' extract('SCHEME')\n";
  setup.files["site.pem"] = c.file("site.pem");
  setup.files["site.key"] = c.file("site.key");
  setup.args = {"CERT", "site.pem", "KEY", "site.key"};
  setup.store["Settings"] = limit_settings(1000, 1200, 60, 30);
  Server s(setup);
  ASSERT_TRUE(s.start()) << s.errors();
  const std::string ca = c.path("ca.pem");
  const std::string fetch = "curl -sS --max-time 10 --cacert '" + ca + "' https://localhost:" +
                            std::to_string(s.port()) + "/x 2>&1";
  EXPECT_NE(run_command(fetch).find("ok https"), std::string::npos);
  const int base = threads_of(s.pid());
  ASSERT_GT(base, 0);

  const int n = connections_allowed(50);
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < n; i++) {
    stalled.push_back(std::make_unique<Client>(s.port()));
    ASSERT_TRUE(stalled.back()->connected()) << i;
    // Every other one within its ClientHello, the others after it.
    ASSERT_TRUE(stalled.back()->send(i % 2 == 0 ? hello.substr(0, 40) : hello)) << i;
  }
  ASSERT_EQ(records_starting(audit_with(s, "A ", size_t(n) + 1, 10000), "A ").size(),
            size_t(n) + 1);
  // The server's answer to a whole ClientHello.
  for (int i = 1; i < n; i += 2)
    EXPECT_FALSE(stalled[size_t(i)]->read_until("\x16\x03", 5000).empty()) << i;
  EXPECT_NE(run_command(fetch).find("ok https"), std::string::npos);
  int threads = threads_of(s.pid());
  for (int i = 0; i < 50 && threads > base + 4; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    threads = threads_of(s.pid());
  }
  EXPECT_LE(threads, base + 4) << n << " stalled handshakes, " << base << " threads before";
  std::cout << "[   NOTE   ] " << n << " stalled handshakes: " << threads << " threads ("
            << base << " before), VmRSS " << status_figure(s.pid(), "VmRSS:") << " kB\n";
  for (int i = 0; i < n; i += 10) EXPECT_FALSE(stalled[size_t(i)]->closed_by_peer(0)) << i;
  EXPECT_EQ(s.stop(), 1);
  EXPECT_TRUE(records_starting(s.audit(), "E ").empty()) << s.audit();
}

}  // namespace
}  // namespace kvtest
