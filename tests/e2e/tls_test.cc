// The port over TLS (CERT and KEY), driven by real clients: curl, openssl
// s_client, python's ssl, wget and raw sockets. A test CA and its
// certificates are made once with the openssl command; every test skips,
// saying so, when it is missing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "tls_certificates.h"

namespace kvtest {
namespace {

// The filter of these tests: the TLS items, a file (with a range), a body
// of open length (chunked), a body read (POST).
const char kFilter[] =
    "parse arg source, request, sel\n"
    "if sel = 'big' then do; 'FILE TYPE application/octet-stream NAME big.bin'; return ''; end\n"
    "if sel = 'open' then do\n"
    "  'SEND TYPE text/plain'; 'STRING' copies('x', 500); 'FILE NAME big.bin'; 'SEND COMPLETE'\n"
    "  return ''\n"
    "end\n"
    "if sel = 'post' then do; 'READ BODY VAR body'; return 'STRING got' length(body); end\n"
    "return 'STRING scheme='extract('SCHEME') 'version='extract('TLSVERSION')"
    " 'cipher='extract('TLSCIPHER') 'sni='extract('SNI') 'client='extract('CLIENTADDR')\n";

std::string big_file() {
  std::string s;
  for (int i = 0; s.size() < 300000; i++) s += std::to_string(i * 7919) + ",";
  return s;
}

// A server over TLS with the site pair (and more pairs after it).
ServerSetup tls_setup(bool http = true, std::vector<std::string> more_pairs = {}) {
  const Certificates& c = Certificates::get();
  ServerSetup setup;
  setup.http = http;
  setup.filter_source = kFilter;
  setup.files["site.pem"] = c.file("site.pem");
  setup.files["site.key"] = c.file("site.key");
  setup.files["big.bin"] = big_file();
  setup.args = {"CERT", "site.pem", "KEY", "site.key"};
  for (const std::string& p : more_pairs) {
    setup.files[p + ".pem"] = c.file(p + ".pem");
    setup.files[p + ".key"] = c.file(p + ".key");
    setup.args.insert(setup.args.end(), {"CERT", p + ".pem", "KEY", p + ".key"});
  }
  return setup;
}

// The harness writes files readable by all; keys are kept private as a
// user would keep them (a key readable by all is warned of).
void keep_keys_private(const Server& s) {
  for (const char* k : {"site.key", "other.key", "renewed.key"})
    ::chmod((s.dir() + "/" + k).c_str(), 0600);
}

std::string curl(const std::string& args, int* rc = nullptr) {
  return run_command("curl -sS --max-time 10 --cacert '" + Certificates::get().path("ca.pem") +
                         "' " + args + " 2>&1",
                     rc);
}

std::string url(const Server& s, const std::string& path) {
  return "https://localhost:" + std::to_string(s.port()) + "/" + path;
}

// openssl s_client with options, sending input; what it printed.
std::string s_client(const Server& s, const std::string& options, const std::string& input = "") {
  return run_command("printf '" + input + "' | timeout 10 openssl s_client -connect 127.0.0.1:" +
                     std::to_string(s.port()) + " -CAfile '" +
                     Certificates::get().path("ca.pem") + "' " + options + " 2>&1");
}

TEST(TlsPort, CurlOverAKeptConnectionFileRangeChunkedAndContinue) {
  NEED_CERTIFICATES();
  if (!have_program("curl")) GTEST_SKIP() << "curl is missing";
  ServerSetup setup = tls_setup();
  setup.files["body.txt"] = std::string(40000, 'b');
  Server s(setup);
  ASSERT_TRUE(s.start()) << s.errors();
  keep_keys_private(s);

  // Two requests on one connection, each with the session's items.
  const std::string two = curl("-v " + url(s, "a") + " " + url(s, "b"));
  EXPECT_NE(two.find("Re-using existing connection"), std::string::npos) << two;
  EXPECT_EQ(count_of(two, "scheme=https version=TLSv1.3 cipher=TLS_"), 2u) << two;
  EXPECT_EQ(count_of(two, "sni=localhost client=127.0.0.1"), 2u) << two;

  const std::string big = big_file();
  EXPECT_EQ(curl(url(s, "big")), big);
  EXPECT_EQ(curl("-r 1000-1999 " + url(s, "big")), big.substr(1000, 1000));
  const std::string open = curl("-D - " + url(s, "open"));
  EXPECT_NE(open.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos)
      << open.substr(0, 3000);
  // (STRING ends its line.)
  EXPECT_NE(open.find(std::string(500, 'x') + "\r\n" + big), std::string::npos);

  std::string posted = curl("-v -H 'Expect: 100-continue' --data-binary @'" + s.dir() +
                                   "/body.txt' " + url(s, "post"));
  EXPECT_NE(posted.find("< HTTP/1.1 100 Continue"), std::string::npos) << posted;
  EXPECT_NE(posted.find("got 40000"), std::string::npos) << posted;

  EXPECT_EQ(s.stop(), 1);
  EXPECT_TRUE(records_starting(s.audit(), "E ").empty()) << s.audit();
}

TEST(TlsPort, PipelinedRequestsAnsweredInOrder) {
  NEED_CERTIFICATES();
  Server s(tls_setup());
  ASSERT_TRUE(s.start()) << s.errors();
  const std::string out =
      s_client(s, "-quiet -servername localhost",
               "GET /1 HTTP/1.1\\r\\nHost: x\\r\\n\\r\\nGET /2 HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n"
               "GET /3 HTTP/1.1\\r\\nHost: x\\r\\nConnection: close\\r\\n\\r\\n");
  EXPECT_EQ(count_of(out, "HTTP/1.1 200 OK"), 3u) << out;
  EXPECT_EQ(s.stop(), 1);
}

// The protocols the port takes, and what it says of ALPN and SNI.
TEST(TlsPort, ProtocolsAlpnAndSniAsOpensslSeesThem) {
  NEED_CERTIFICATES();
  Server s(tls_setup(true, {"other"}));
  ASSERT_TRUE(s.start()) << s.errors();
  struct Case {
    const char* options;
    const char* expect;  // in the output
    const char* never;   // never in it
  } cases[] = {
      {"-tls1_1", "alert protocol version", "Cipher is ECDHE"},
      {"-tls1_2", "New, TLSv1.2, Cipher is ECDHE-", "Cipher is (NONE)"},
      {"-tls1_2", "Compression: NONE", "Compression: zlib"},
      {"-tls1_3", "New, TLSv1.3, Cipher is TLS_", "Cipher is (NONE)"},
      {"-tls1_3 -alpn h2,http/1.1", "ALPN protocol: http/1.1", "ALPN protocol: h2"},
      {"-tls1_3 -alpn h2", "No ALPN negotiated", "ALPN protocol: h2"},
      {"-tls1_3 -servername other.test", "subject=CN = other.test", "subject=CN = site.test"},
      {"-tls1_3 -servername unknown.test", "subject=CN = site.test", "subject=CN = other.test"},
      {"-tls1_3 -servername site.test", "Verify return code: 0 (ok)", "Compression: zlib"},
      {"-tls1_2 -cipher eNULL:aNULL:EXPORT:@SECLEVEL=0", "alert handshake failure",
       "New, TLSv1.2"},
  };
  for (const Case& c : cases) {
    const std::string out = s_client(s, c.options);
    EXPECT_NE(out.find(c.expect), std::string::npos) << c.options << "\n" << out;
    EXPECT_EQ(out.find(c.never), std::string::npos) << c.options << "\n" << out;
  }
  // A TLS 1.2 client that asks to renegotiate ("R") is refused.
  const std::string reneg = s_client(s, "-tls1_2", "R\\n");
  EXPECT_NE(reneg.find("no renegotiation"), std::string::npos) << reneg;
  EXPECT_EQ(s.stop(), 1);
}

// Each resumption gets a new ticket, so a client that offers the session of
// its last connection resumes every time (a TLS 1.3 ticket serves once).
TEST(TlsPort, EveryConnectionAfterTheFirstResumes) {
  NEED_CERTIFICATES();
  Server s(tls_setup());
  ASSERT_TRUE(s.start()) << s.errors();
  for (const char* version : {"-tls1_3", "-tls1_2"}) {
    std::string seen;
    for (int i = 1; i <= 4; i++) {
      const std::string in = s.dir() + "/sess" + std::to_string(i - 1);
      const std::string out = s.dir() + "/sess" + std::to_string(i);
      const std::string got =
          s_client(s, std::string(version) + " -ign_eof -sess_out '" + out + "'" +
                          (i > 1 ? " -sess_in '" + in + "'" : ""),
                   "GET / HTTP/1.1\\r\\nHost: x\\r\\nConnection: close\\r\\n\\r\\n");
      seen += got.find("\nReused, ") != std::string::npos ? 'R'
              : got.find("\nNew, ") != std::string::npos  ? 'N'
                                                           : '?';
    }
    // (openssl's TLS 1.2 client keeps no session from a resumed connection
    // to offer again, whatever the server sends: only its first resumption
    // is looked at.)
    if (std::string(version) == "-tls1_3")
      EXPECT_EQ(seen, "NRRR");
    else
      EXPECT_EQ(seen.substr(0, 2), "NR");
  }
  EXPECT_EQ(s.stop(), 1);
}

TEST(TlsPort, PythonAndWgetFetchOverTls) {
  NEED_CERTIFICATES();
  Server s(tls_setup());
  ASSERT_TRUE(s.start()) << s.errors();
  const std::string ca = Certificates::get().path("ca.pem");
  if (have_program("python3")) {
    const std::string py =
        "import ssl, urllib.request\n"
        "c = ssl.create_default_context(cafile='" + ca + "')\n"
        "print(urllib.request.urlopen('" + url(s, "py") + "', context=c, timeout=10).read()"
        ".decode())\n";
    const std::string out = run_command("python3 -c \"$(cat <<'EOF'\n" + py + "EOF\n)\" 2>&1");
    EXPECT_NE(out.find("scheme=https version=TLSv1.3"), std::string::npos) << out;
  }
  if (have_program("wget")) {
    const std::string out =
        run_command("wget -q -O - --ca-certificate='" + ca + "' " + url(s, "w") + " 2>&1");
    EXPECT_NE(out.find("scheme=https"), std::string::npos) << out;
  }
  EXPECT_EQ(s.stop(), 1);
}

TEST(TlsPort, PlainRequestToTheTlsPortGetsAPlain400) {
  NEED_CERTIFICATES();
  Server s(tls_setup());
  ASSERT_TRUE(s.start()) << s.errors();
  const std::string out = exchange(s.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(out.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << out;
  EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("This port speaks HTTPS."), std::string::npos) << out;
  // And the port still speaks TLS.
  EXPECT_NE(s_client(s, "-quiet", "GET / HTTP/1.0\\r\\n\\r\\n").find("scheme=https"),
            std::string::npos);
  EXPECT_EQ(s.stop(), 1);
  EXPECT_EQ(records_starting(s.audit(), "E ").size(), 1u) << s.audit();
}

TEST(TlsPort, GopherOverTls) {
  NEED_CERTIFICATES();
  Server s(tls_setup(false));
  ASSERT_TRUE(s.start()) << s.errors();
  const std::string out = s_client(s, "-quiet", "hello\\r\\n");
  EXPECT_NE(out.find("scheme=gophers version=TLSv1.3"), std::string::npos) << out;
  EXPECT_NE(exchange(s.port(), "hello\r\n").find("This port speaks Gopher over TLS"),
            std::string::npos);
  EXPECT_EQ(s.stop(), 1);
}

// A PROXY peer's header (plain bytes) comes before the client's handshake.
TEST(TlsPort, ProxyHeaderThenTls) {
  NEED_CERTIFICATES();
  if (!have_program("python3")) GTEST_SKIP() << "python3 is missing";
  ServerSetup setup = tls_setup();
  setup.args.insert(setup.args.end(), {"PROXY", "127.0.0.1"});
  Server s(setup);
  ASSERT_TRUE(s.start()) << s.errors();
  const std::string py =
      "import socket, ssl\n"
      "c = ssl.create_default_context(cafile='" + Certificates::get().path("ca.pem") + "')\n"
      "r = socket.create_connection(('127.0.0.1', " + std::to_string(s.port()) + "), 10)\n"
      "r.sendall(b'PROXY TCP4 192.0.2.7 127.0.0.1 4711 443\\r\\n')\n"
      "t = c.wrap_socket(r, server_hostname='localhost')\n"
      "t.sendall(b'GET /p HTTP/1.0\\r\\n\\r\\n')\n"
      "d = b''\n"
      "while True:\n"
      "  b = t.recv(4096)\n"
      "  if not b: break\n"
      "  d += b\n"
      "print(d.decode())\n";
  const std::string out = run_command("python3 -c \"$(cat <<'EOF'\n" + py + "EOF\n)\" 2>&1");
  EXPECT_NE(out.find("scheme=https"), std::string::npos) << out;
  EXPECT_NE(out.find("client=192.0.2.7"), std::string::npos) << out;
  EXPECT_EQ(s.stop(), 1);
}

// A client that stops within its handshake is ended at LIMITTIMEINACTIVE,
// with its records; the others are served meanwhile.
TEST(TlsPort, StalledHandshakeEndedAtLimitTimeInactive) {
  NEED_CERTIFICATES();
  ServerSetup setup = tls_setup();
  setup.store["Settings"] = limit_settings(20, 60, 2, 0);
  Server s(setup);
  ASSERT_TRUE(s.start()) << s.errors();
  Client stalled(s.port());
  ASSERT_TRUE(stalled.send(std::string("\x16\x03\x01\x02", 4)));  // a ClientHello begun
  EXPECT_NE(s_client(s, "-quiet", "GET / HTTP/1.0\\r\\n\\r\\n").find("scheme=https"),
            std::string::npos);
  EXPECT_TRUE(stalled.closed_by_peer(8000));
  ASSERT_TRUE(s.wait_audit(" TLS handshake not finished [halted]"));
  EXPECT_EQ(s.stop(), 1);
  const std::string audit = s.audit();
  EXPECT_EQ(records_starting(audit, "N 1 TLS handshake not finished [halted]").size(), 1u) << audit;
  EXPECT_EQ(records_starting(audit, "L 1 Transaction halted after").size(), 1u) << audit;
}

TEST(TlsPort, FailedHandshakeEndsWithAnNRecord) {
  NEED_CERTIFICATES();
  Server s(tls_setup());
  ASSERT_TRUE(s.start()) << s.errors();
  EXPECT_NE(s_client(s, "-tls1_1").find("alert protocol version"), std::string::npos);
  ASSERT_TRUE(s.wait_audit("N 1 TLS handshake failed ["));
  EXPECT_EQ(s.stop(), 1);
  EXPECT_TRUE(records_starting(s.audit(), "E ").empty()) << s.audit();
}

// A pair that does not load ends the start with 8 and says why; a key every
// user may read is warned of.
TEST(TlsPort, PairsThatDoNotLoadEndTheStart) {
  NEED_CERTIFICATES();
  const Certificates& c = Certificates::get();
  struct Case {
    std::vector<std::string> args;
    const char* said;
  } cases[] = {
      {{"CERT", "site.pem", "KEY", "other.key"}, "key does not match"},
      {{"CERT", "missing.pem", "KEY", "site.key"}, "missing.pem"},
      {{"CERT", "bad.pem", "KEY", "site.key"}, "bad.pem"},
      {{"CERT", "site.pem"}, "no KEY follows"},
      {{"KEY", "site.key"}, "no CERT before it"},
  };
  for (const Case& k : cases) {
    ServerSetup setup;
    setup.files["site.pem"] = c.file("site.pem");
    setup.files["site.key"] = c.file("site.key");
    setup.files["other.key"] = c.file("other.key");
    setup.files["bad.pem"] = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
    setup.args = k.args;
    Server s(setup);
    s.start(false);
    EXPECT_EQ(s.wait_exit(), 8) << k.said;
    EXPECT_NE((s.console() + s.errors()).find(k.said), std::string::npos)
        << k.said << "\n" << s.console() << s.errors();
  }
  // --check reads the pairs as the start would.
  for (const char* key : {"site.key", "other.key"}) {
    ServerSetup setup;
    setup.files["site.pem"] = c.file("site.pem");
    setup.files[key] = c.file(key);
    setup.args = {"--check", "CERT", "site.pem", "KEY", key};
    Server s(setup);
    s.start(false);
    const bool good = std::string(key) == "site.key";
    EXPECT_EQ(s.wait_exit(), good ? 0 : 8) << key << s.errors();
    EXPECT_EQ(s.errors().find("key does not match") != std::string::npos, !good) << s.errors();
  }
  Server warned(tls_setup());  // the harness writes the key readable by all
  ASSERT_TRUE(warned.start()) << warned.errors();
  EXPECT_NE(warned.console().find("Warning: site.key: the key file is readable by every user"),
            std::string::npos)
      << warned.console();
  EXPECT_EQ(warned.stop(), 1);
}

// SIGUSR1 reads the pairs again: new connections get the new certificate;
// a pair that does not load keeps the one in force, said once.
TEST(TlsPort, ReloadServesTheNewCertificateAndKeepsTheOldOnAFailure) {
  NEED_CERTIFICATES();
  const Certificates& c = Certificates::get();
  Server s(tls_setup());
  ASSERT_TRUE(s.start()) << s.errors();
  keep_keys_private(s);
  EXPECT_NE(s_client(s, "").find("subject=CN = site.test"), std::string::npos);

  auto put = [&](const std::string& name, const std::string& text) {
    const std::string tmp = s.dir() + "/" + name + ".new";
    FILE* f = std::fopen(tmp.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    ::chmod(tmp.c_str(), 0600);
    ASSERT_EQ(std::rename(tmp.c_str(), (s.dir() + "/" + name).c_str()), 0);
  };
  // A kept connection from before the reload goes on with its own
  // certificates: python asks once, waits for the file "go", asks again.
  std::string kept;
  std::thread before;
  if (have_program("python3")) {
    const std::string py =
        "import os, socket, ssl, time\n"
        "c = ssl.create_default_context(cafile='" + c.path("ca.pem") + "')\n"
        "t = c.wrap_socket(socket.create_connection(('127.0.0.1', " + std::to_string(s.port()) +
        "), 10), server_hostname='localhost')\n"
        "def ask(p):\n"
        "  t.sendall(('GET /' + p + ' HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n').encode())\n"
        "  d = b''\n"
        "  while b'</html>' not in d: d += t.recv(4096)\n"
        "  return d.decode()\n"
        "print(ask('one'), t.getpeercert()['subject'])\n"
        "open('" + s.dir() + "/asked', 'w').close()\n"
        "for i in range(200):\n"
        "  if os.path.exists('" + s.dir() + "/go'): break\n"
        "  time.sleep(0.05)\n"
        "print(ask('two'), t.getpeercert()['subject'])\n";
    before = std::thread([&kept, py] {
      kept = run_command("python3 -c \"$(cat <<'EOF'\n" + py + "EOF\n)\" 2>&1");
    });
    for (int i = 0; i < 200 && ::access((s.dir() + "/asked").c_str(), F_OK) != 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  put("site.pem", c.file("renewed.pem"));
  put("site.key", c.file("renewed.key"));
  s.signal(SIGUSR1);
  EXPECT_TRUE(s.wait_console("Reload: certificates read again"));
  EXPECT_NE(s_client(s, "").find("subject=CN = renewed.test"), std::string::npos);
  if (before.joinable()) {
    put("go", "");
    before.join();
    EXPECT_EQ(count_of(kept, "scheme=https"), 2u) << kept;
    EXPECT_EQ(count_of(kept, "'site.test'"), 2u) << kept;
  }

  put("site.key", c.file("other.key"));  // not the certificate's key
  s.signal(SIGUSR1);
  ASSERT_TRUE(s.wait_console("Reload: certificates not read again"));
  EXPECT_NE(s_client(s, "").find("subject=CN = renewed.test"), std::string::npos);
  EXPECT_EQ(s.stop(), 1);
  EXPECT_EQ(count_of(s.console(), "Reload: certificates not read again"), 1u) << s.console();
  EXPECT_EQ(records_starting(s.audit(), "E 0 Reload: certificates not read again").size(), 1u)
      << s.audit();
}

// Headless Chromium over TLS, trusting the site's certificate by the hash of
// its public key (as a pinned key), sees the filter's page with the
// connection's items.
TEST(TlsPort, ChromiumLoadsAPageOverTls) {
  NEED_CERTIFICATES();
  std::string browser;
  for (const char* name : {"chromium", "chromium-browser"})
    if (browser.empty() && have_program(name)) browser = name;
  if (browser.empty()) GTEST_SKIP() << "chromium is missing (Debian package chromium)";
  const std::string spki =
      run_command("openssl x509 -in '" + Certificates::get().path("site.pem") +
                  "' -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 "
                  "-binary | base64");
  ASSERT_GT(spki.size(), 40u);
  Server s(tls_setup());
  ASSERT_TRUE(s.start()) << s.errors();
  TempDir home;
  std::string command = "HOME='" + home.path() + "' timeout 60 " + browser +
                        " --headless --disable-gpu --disable-quic --no-first-run"
                        " --disable-background-networking --disable-component-update"
                        " --disable-sync --user-data-dir='" + home.path() + "/profile'" +
                        " --ignore-certificate-errors-spki-list=" + spki.substr(0, spki.find('\n'));
  if (::geteuid() == 0) command += " --no-sandbox";  // its sandbox cannot run as root
  command += " --dump-dom '" + url(s, "browser") + "' 2>>'" + home.path() + "/browser.log'";
  const std::string dom = run_command(command);
  EXPECT_NE(dom.find("scheme=https version=TLSv1.3 cipher=TLS_"), std::string::npos)
      << dom << run_command("tail -20 '" + home.path() + "/browser.log'");
  EXPECT_NE(dom.find("sni=localhost"), std::string::npos) << dom;
  EXPECT_EQ(s.stop(), 1);
  EXPECT_TRUE(records_starting(s.audit(), "E ").empty()) << s.audit();
}

// The example site over both ports: with the flag file, plain HTTP is sent
// to HTTPS, all but the ACME challenge; over TLS the site is served.
TEST(TlsPort, ExampleSiteSendsPlainHttpToHttpsButTheAcmeChallenge) {
  NEED_CERTIFICATES();
  const Certificates& c = Certificates::get();
  ServerSetup plain = example_server("http", "KvFilter.8080", true);
  plain.files["site/.well-known/acme-challenge/tok-1_x"] = "token body";
  Server p(plain);
  ASSERT_TRUE(p.start()) << p.errors();
  // Without the flag file the site is served over plain HTTP.
  EXPECT_EQ(exchange(p.port(), "GET /hello.txt HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 200", 0),
            0u);
  FILE* flag = std::fopen((p.dir() + "/https-only").c_str(), "w");
  ASSERT_NE(flag, nullptr);
  std::fclose(flag);
  const std::string moved =
      exchange(p.port(), "GET /hello.txt?a=1 HTTP/1.1\r\nHost: example.org:8080\r\n"
                         "Connection: close\r\n\r\n");
  EXPECT_EQ(moved.rfind("HTTP/1.1 301 Moved Permanently\r\n", 0), 0u) << moved;
  EXPECT_NE(moved.find("\r\nLocation: https://example.org/hello.txt?a=1\r\n"),
            std::string::npos)
      << moved;
  const std::string challenge =
      exchange(p.port(), "GET /.well-known/acme-challenge/tok-1_x HTTP/1.0\r\n\r\n");
  EXPECT_EQ(body_of(challenge), "token body") << challenge;
  EXPECT_EQ(p.stop(), 1);

  ServerSetup tls = example_server("http", "KvFilter.8080", true);
  tls.files["https-only"] = "";
  tls.files["site.pem"] = c.file("site.pem");
  tls.files["site.key"] = c.file("site.key");
  tls.args = {"CERT", "site.pem", "KEY", "site.key"};
  Server s(tls);
  ASSERT_TRUE(s.start()) << s.errors();
  const std::string page = curl("-D - " + url(s, "hello.txt"));
  EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page;
  EXPECT_EQ(s.stop(), 1);
}

}  // namespace
}  // namespace kvtest
