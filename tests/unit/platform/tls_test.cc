// The TLS layer against an OpenSSL client in the test, over a socket pair:
// protocol versions and ciphers, SNI choosing the pair, ALPN, resumption
// across key rotation and reload, load errors and warnings, plain text on
// the TLS port, a handshake fed a byte at a time, a client that stalls, and
// a file sent over TLS without the kernel's help. The certificates (a root,
// an intermediate, ECDSA P-256 and RSA leaves) are made by the openssl
// command in a fresh directory; the tests skip without it.
#include "platform/tls.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// Succeeds on exit status 0 alone, so a missing program and a failing one look the same to the
// caller. Both output streams are thrown away.
bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The stream is a temporary, so the file is flushed and closed when the statement ends and an
// openssl command run next reads it whole.
void write_text(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// Binary mode keeps the bytes as they are. A file that cannot be opened gives "" rather than an
// error.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- the client ----

struct ClientOptions {
  int min_version = TLS1_2_VERSION;
  // 0 sets no ceiling, so the client goes up to the highest version it shares with the server.
  int max_version = 0;
  std::string sni;
  std::vector<std::string> alpn;
  // An OpenSSL cipher list for TLS 1.2 and below; the TLS 1.3 suites are set apart from it and
  // stay at their defaults. Empty leaves the library's list.
  std::string ciphers12;
  // Borrowed: SSL_set_session takes a reference of its own, so the caller still frees this one.
  SSL_SESSION* session = nullptr;
  bool no_ticket = false;
  bool low_security = false;  // lets the client offer TLS 1.1
};

// A client over memory BIOs; Link moves its bytes to and from the socket.
class Client {
 public:
  Client(const fs::path& ca, const ClientOptions& o) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (o.low_security) {
      // At OpenSSL's usual security level the client may refuse to offer TLS 1.0 or 1.1 at all.
      // Level 0 puts the old version on the wire, so that the refusal under test is the server's.
      SSL_CTX_set_security_level(ctx_, 0);
      SSL_CTX_set_cipher_list(ctx_, "DEFAULT:@SECLEVEL=0");
    }
    SSL_CTX_set_min_proto_version(ctx_, o.min_version);
    if (o.max_version != 0) SSL_CTX_set_max_proto_version(ctx_, o.max_version);
    if (!o.ciphers12.empty()) SSL_CTX_set_cipher_list(ctx_, o.ciphers12.c_str());
    if (o.no_ticket) SSL_CTX_set_options(ctx_, SSL_OP_NO_TICKET);
    SSL_CTX_load_verify_locations(ctx_, ca.c_str(), nullptr);
    // The chain is still checked, but a bad result does not end the handshake. A test can thus
    // connect to the self-signed cn.test pair and look at verify_result() when it cares.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    ssl_ = SSL_new(ctx_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    // An empty memory BIO would otherwise read as end of file. With -1 it asks for a retry, which
    // step() sees as SSL_ERROR_WANT_READ and reports as still going on.
    BIO_set_mem_eof_return(in_, -1);
    // The SSL object takes ownership of both BIOs here, so the destructor frees them through
    // SSL_free and must not free them itself.
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_connect_state(ssl_);
    if (!o.sni.empty()) SSL_set_tlsext_host_name(ssl_, o.sni.c_str());
    if (!o.alpn.empty()) {
      std::string wire;
      // ALPN's wire form is a length byte before each name: {"h2", "http/1.1"} becomes 2, "h2", 8,
      // "http/1.1". A name must therefore stay under 256 bytes.
      for (const std::string& p : o.alpn) wire += char(p.size()) + p;
      SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()),
                          unsigned(wire.size()));
    }
    if (o.session != nullptr) SSL_set_session(ssl_, o.session);
  }
  ~Client() {
    // As if closed in order, so the library keeps the session resumable.
    SSL_set_shutdown(ssl_, SSL_SENT_SHUTDOWN);
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // 1 done, 0 going on, -1 failed.
  int step() {
    // A final result sticks: once the handshake is done or failed, later calls return it without
    // touching the SSL object, so Link can call step() freely in its loop.
    if (state_ != 0) return state_;
    int rc = SSL_do_handshake(ssl_);
    if (rc == 1) return state_ = 1;
    int e = SSL_get_error(ssl_, rc);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) state_ = -1;
    // OpenSSL's error queue belongs to the thread, and the server's session runs in this same
    // thread. An entry left here could make its next SSL_get_error report a failure that was not
    // its own.
    ERR_clear_error();
    return state_;
  }
  std::string take_output() {
    char* p = nullptr;
    long n = BIO_get_mem_data(out_, &p);
    // The pointer leads into the BIO's own memory, so the bytes are copied out before the reset
    // below empties it.
    std::string s(p, size_t(n > 0 ? n : 0));
    (void)BIO_reset(out_);
    return s;
  }
  // The bytes only queue up in the input BIO; they are processed by the next step() or read_all().
  void give_input(const char* p, size_t n) { BIO_write(in_, p, int(n)); }
  // What has come of the application data, taking tickets as it goes.
  std::string read_all() {
    std::string got;
    char buf[16384];
    size_t n = 0;
    while (SSL_read_ex(ssl_, buf, sizeof buf, &n) == 1) got.append(buf, n);
    ERR_clear_error();
    return got;
  }
  // Encrypts into the output BIO and sends nothing. The server sees the data once Link::to_server
  // has moved it to the socket.
  void write(const std::string& s) {
    size_t n = 0;
    SSL_write_ex(ssl_, s.data(), s.size(), &n);
  }
  std::string peer_common_name() const {
    // The get1 call adds a reference, which is released below after the name has been copied out.
    X509* peer = SSL_get1_peer_certificate(ssl_);
    if (peer == nullptr) return "";
    char cn[256] = "";
    X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
    X509_free(peer);
    return cn;
  }
  long verify_result() const { return SSL_get_verify_result(ssl_); }
  // Returns a reference the caller must free, which lets the session outlive this client.
  // UniqueSession does the freeing.
  SSL_SESSION* session() const { return SSL_get1_session(ssl_); }
  SSL* ssl() const { return ssl_; }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
  // The result of step(): 0 while the handshake goes on, 1 or -1 for good after that.
  int state_ = 0;
};

// Lets a unique_ptr give back the reference that Client::session() hands out.
struct SessionFree {
  void operator()(SSL_SESSION* s) const { SSL_SESSION_free(s); }
};
using UniqueSession = std::unique_ptr<SSL_SESSION, SessionFree>;

// A socket pair: the server's session over one end (non-blocking), the
// client's bytes through the other.
class Link {
 public:
  explicit Link(std::shared_ptr<const TlsContext> ctx) {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds_), 0);
    // The session works on the first descriptor, but Link keeps and closes it. Both ends are
    // non-blocking, since one thread plays both sides and a blocking call would wait for itself.
    server = std::make_unique<TlsSession>(std::move(ctx), fds_[0]);
  }
  ~Link() {
    // The session goes before its descriptor is closed, so it never holds a number that the system
    // may already have given to another file.
    server.reset();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int client_fd() const { return fds_[1]; }
  int server_fd() const { return fds_[0]; }

  // Moves what the client wrote to the server's socket, piece bytes at a
  // time with a server step after each when stepping; true when any moved.
  bool to_server(Client& c, size_t piece, bool stepping) {
    std::string out = c.take_output();
    for (size_t at = 0; at < out.size(); at += piece) {
      size_t n = std::min(piece, out.size() - at);
      // The send must take the whole piece at once. The socket is non-blocking, so output larger
      // than its free buffer space fails this check instead of waiting.
      EXPECT_EQ(::send(fds_[1], out.data() + at, n, MSG_NOSIGNAL), ssize_t(n));
      // After a final step the handshake is not driven again; the remaining pieces are still sent
      // and wait in the socket for a later read.
      if (stepping && !server_over()) last = server->handshake_step();
    }
    return !out.empty();
  }
  // Drains the socket into the client's input BIO, stopping when it is empty or closed. The client
  // processes nothing until it is stepped or read.
  bool to_client(Client& c) {
    char buf[65536];
    bool moved = false;
    for (;;) {
      ssize_t n = ::recv(fds_[1], buf, sizeof buf, 0);
      if (n <= 0) break;
      c.give_input(buf, size_t(n));
      moved = true;
    }
    return moved;
  }
  // The three results after which handshake_step() has nothing more to do. The want-read and
  // want-write results leave the handshake open.
  bool server_over() const {
    return last == TlsStep::kDone || last == TlsStep::kFailed || last == TlsStep::kNotTls;
  }
  // Runs both sides until neither can go on.
  void handshake(Client& c, size_t piece = 1 << 20) {
    // The bound turns two sides waiting for each other into a test failure instead of a hang.
    for (int i = 0; i < 2000; i++) {
      c.step();
      bool moved = to_server(c, piece, true);
      if (!server_over()) last = server->handshake_step();
      // The |= makes the call happen whatever moved already holds; a short-circuiting || would
      // leave the server's bytes in the socket after a round in which the client had sent
      // something.
      moved |= to_client(c);
      // Both sides being finished is not enough. One more round that moves nothing is needed, so
      // that a last alert or ticket has also reached the client before the test looks at it.
      if (c.step() != 0 && server_over() && !moved) return;
    }
    ADD_FAILURE() << "the handshake did not end";
  }
  // Server to client application data, and back.
  std::string server_says(Client& c, const std::string& text) {
    // Sends the text with a single write and returns what the client decrypts, so it suits short
    // texts that fit the socket's buffer. Reading also makes the client take any tickets sent
    // after the handshake.
    EXPECT_EQ(server->write(text.data(), text.size()).what, TlsIo::kBytes);
    to_client(c);
    return c.read_all();
  }

  std::unique_ptr<TlsSession> server;
  // The latest result of the server's handshake_step(), which server_over() judges. It starts as
  // waiting, since no step has been made.
  TlsStep last = TlsStep::kWantRead;

 private:
  int fds_[2] = {-1, -1};
};

// ---- the certificates ----

class Tls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A write to a socket whose other end has gone then returns an error, where the signal would
    // end the whole test program.
    std::signal(SIGPIPE, SIG_IGN);
    // Leaving early keeps ready_ false, and SetUp() then skips the tests instead of failing them.
    if (!run("openssl version")) return;
    char tmpl[] = "/tmp/kelvane-tls-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir_ = new fs::path(tmpl);
    const std::string d = dir_->string();
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    // Used when the root signs the intermediate. Without CA:TRUE and the right to sign
    // certificates, the intermediate could not vouch for the a.test leaf, and verification from
    // the root alone would fail.
    write_text(*dir_ / "ca.ext",
               "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n");
    write_text(*dir_ / "ec.ext", "subjectAltName=DNS:a.test,DNS:*.wild.test\n");
    write_text(*dir_ / "rsa.ext", "subjectAltName=DNS:b.test\n");
    const std::string cd = "cd " + d + " && ";
    // The order follows the signing: the root signs the intermediate and the RSA leaf, the
    // intermediate signs the ECDSA leaf, and cn.pem signs itself and names no alternative name.
    // The && chain stops at the first command that fails, as later ones need the files of earlier
    // ones.
    bool ok =
        run(cd + "openssl req -x509 " + ec +
            " -keyout ca.key -out ca.pem -subj /CN=TestRoot "
            "-days 30 -addext basicConstraints=critical,CA:TRUE "
            "-addext keyUsage=critical,keyCertSign,cRLSign") &&
        run(cd + "openssl req " + ec +
            " -keyout int.key -out int.csr -subj /CN=TestIntermediate") &&
        run(cd +
            "openssl x509 -req -in int.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
            "-days 30 -extfile ca.ext -out int.pem") &&
        run(cd + "openssl req " + ec + " -keyout ec.key -out ec.csr -subj /CN=a.test") &&
        run(cd +
            "openssl x509 -req -in ec.csr -CA int.pem -CAkey int.key -CAcreateserial "
            "-days 30 -extfile ec.ext -out ec.leaf") &&
        run(cd +
            "openssl req -newkey rsa:2048 -nodes -keyout rsa.key -out rsa.csr -subj /CN=b.test") &&
        run(cd +
            "openssl x509 -req -in rsa.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
            "-days 30 -extfile rsa.ext -out rsa.pem") &&
        run(cd + "openssl req -x509 " + ec +
            " -keyout cn.key -out cn.pem -subj /CN=cn.test -days 30") &&
        run(cd + "openssl pkey -in ec.key -aes256 -passout pass:secret -out enc.key") &&
        run(cd + "chmod 600 *.key");
    // The directory is already recorded in dir_, so TearDownTestSuite() removes it even when the
    // certificates were not all made.
    if (!ok) return;
    // The ECDSA pair's file carries its chain.
    write_text(*dir_ / "ec.pem", read_text(*dir_ / "ec.leaf") + read_text(*dir_ / "int.pem"));
    // Here the PEM markers are in order but the body is no certificate, while empty.pem below has
    // no PEM block at all. The loader words the two cases differently.
    write_text(
        *dir_ / "bad.pem",
        "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n");
    write_text(*dir_ / "empty.pem", "nothing here\n");
    // Must come after the openssl commands, as it signs with the ec.key they made.
    make_expired();
    ready_ = true;
  }
  static void TearDownTestSuite() {
    if (dir_ != nullptr) fs::remove_all(*dir_);
    delete dir_;
    dir_ = nullptr;
  }
  // expired.pem: self-signed with ec.key, its validity over a day ago.
  static void make_expired() {
    FILE* f = std::fopen((*dir_ / "ec.key").c_str(), "r");
    if (f == nullptr) return;
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    // Times are seconds relative to now: valid from three days ago until one day ago, 86400
    // seconds being a day.
    X509_gmtime_adj(X509_getm_notBefore(x), -3 * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(x), -86400L);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("old.test"), -1, -1, 0);
    // Issuer and subject are the same name, which makes the certificate self-signed. The signing
    // comes last because the signature covers the fields set before it.
    X509_set_issuer_name(x, name);
    X509_sign(x, key, EVP_sha256());
    f = std::fopen((*dir_ / "expired.pem").c_str(), "w");
    PEM_write_X509(f, x);
    std::fclose(f);
    X509_free(x);
    EVP_PKEY_free(key);
  }

  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "no openssl command to make the test certificates";
    // New ticket keys for each test, so one test's rotations cannot touch another's tickets.
    // Contexts loaded within a test share them, which is what lets a ticket outlive a reload.
    keys_ = std::make_shared<TlsTicketKeys>(clock_ms());
    // The order matters: the ec pair is first and so is the one served when no name matches. The
    // names() checks also rely on the positions 0 to 2.
    TlsLoadResult r =
        load({{"ec.pem", "ec.key"}, {"rsa.pem", "rsa.key"}, {"cn.pem", "cn.key"}}, &ctx_);
    ASSERT_TRUE(r.ok()) << r.message;
  }

  static fs::path at(const std::string& name) { return *dir_ / name; }
  // Names are taken relative to the suite's directory, as certificate then key. The context in
  // *out is sealed with the current keys_, and the caller decides what it held beforehand.
  TlsLoadResult load(const std::vector<std::pair<std::string, std::string>>& names,
                     std::shared_ptr<const TlsContext>* out) {
    std::vector<TlsPairFiles> pairs;
    for (const auto& [c, k] : names) pairs.push_back({at(c).string(), at(k).string()});
    return load_tls_context(pairs, keys_, out);
  }

  // Shared by Tls and TlsResume, which are separate suites to GoogleTest: each makes a directory
  // of its own at its start and removes it at its end.
  static inline fs::path* dir_ = nullptr;
  static inline bool ready_ = false;
  std::shared_ptr<TlsTicketKeys> keys_;
  std::shared_ptr<const TlsContext> ctx_;
};

// ---- versions and ciphers ----

TEST_F(Tls, VersionsAndCiphersFollowTheServersList) {
  struct Case {
    const char* what;
    int max_version;
    std::string sni, ciphers12;
    bool low_security;
    bool works;
    const char* version;
    const char* cipher;  // "" any
  };
  // In the "server's order wins" row the client prefers ChaCha20 and the server still picks
  // AES-256, the second on the client's list. The rows that fail have no cipher or no version in
  // common with the server.
  const Case cases[] = {
      {"TLS 1.3", 0, "a.test", "", false, true, "TLSv1.3", "TLS_AES_128_GCM_SHA256"},
      {"TLS 1.2, ECDSA", TLS1_2_VERSION, "a.test", "", false, true, "TLSv1.2",
       "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"TLS 1.2, RSA", TLS1_2_VERSION, "b.test", "", false, true, "TLSv1.2",
       "ECDHE-RSA-AES128-GCM-SHA256"},
      {"server's order wins", TLS1_2_VERSION, "a.test",
       "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384", false, true, "TLSv1.2",
       "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {"finite-field DHE", TLS1_2_VERSION, "b.test", "DHE-RSA-AES128-GCM-SHA256", false, true,
       "TLSv1.2", "DHE-RSA-AES128-GCM-SHA256"},
      {"no forward secrecy", TLS1_2_VERSION, "b.test", "AES128-GCM-SHA256:AES128-SHA", false, false,
       "", ""},
      {"CBC only", TLS1_2_VERSION, "a.test", "ECDHE-ECDSA-AES128-SHA", false, false, "", ""},
      {"TLS 1.1", TLS1_1_VERSION, "a.test", "", true, false, "", ""},
      {"TLS 1.0", TLS1_VERSION, "a.test", "", true, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClientOptions o;
    // For the TLS 1.0 and 1.1 rows the floor has to drop as well. A floor of 1.2 over a ceiling of
    // 1.1 would leave the client no version to offer, and the server would not be tested.
    o.min_version = c.low_security ? TLS1_VERSION : TLS1_2_VERSION;
    o.max_version = c.max_version;
    o.sni = c.sni;
    o.ciphers12 = c.ciphers12;
    o.low_security = c.low_security;
    Client client(at("ca.pem"), o);
    Link link(ctx_);
    link.handshake(client);
    if (!c.works) {
      EXPECT_EQ(link.last, TlsStep::kFailed);
      EXPECT_FALSE(link.server->failure().empty());
      // The client fails too, which shows that the handshake was ended for both sides and the
      // client was not left waiting.
      EXPECT_EQ(client.step(), -1);
      continue;
    }
    ASSERT_EQ(link.last, TlsStep::kDone) << link.server->failure();
    EXPECT_EQ(client.step(), 1);
    EXPECT_STREQ(link.server->version(), c.version);
    EXPECT_STREQ(link.server->cipher(), c.cipher);
    EXPECT_EQ(link.server_says(client, "hello"), "hello");
  }
}

TEST_F(Tls, NoCompressionNoRenegotiation) {
  ClientOptions o;
  // Held to TLS 1.2 because TLS 1.3 has no renegotiation to ask for.
  o.max_version = TLS1_2_VERSION;
  Client client(at("ca.pem"), o);
  Link link(ctx_);
  link.handshake(client);
  ASSERT_EQ(link.last, TlsStep::kDone);
  EXPECT_EQ(SSL_get_current_compression(client.ssl()), nullptr);
  // A renegotiation the client asks for is refused by an alert; the
  // server's side stays usable and the client gives up.
  ASSERT_EQ(SSL_renegotiate(client.ssl()), 1);
  // SSL_renegotiate only marks the wish. This read makes the client write its new ClientHello into
  // the output BIO, from where the next line sends it.
  client.read_all();
  link.to_server(client, 1 << 20, false);
  char buf[16];
  TlsIoResult r = link.server->read(buf, sizeof buf);
  // The server's read took in the handshake message and found no application data behind it.
  // Wanting more input, rather than failing, is what shows that the connection survived.
  EXPECT_EQ(r.what, TlsIo::kWantRead) << link.server->failure();
  link.to_client(client);
  size_t n = 0;
  // Emptied first, so that the reason looked at below comes from this read and not from an earlier
  // call.
  ERR_clear_error();
  EXPECT_NE(SSL_read_ex(client.ssl(), buf, sizeof buf, &n), 1);
  EXPECT_EQ(ERR_GET_REASON(ERR_peek_error()), SSL_R_NO_RENEGOTIATION);
  ERR_clear_error();
}

// ---- SNI, the chain, ALPN ----

TEST_F(Tls, SniChoosesThePair) {
  struct Case {
    std::string sni;
    const char* common_name;
  };
  // Case and a trailing dot are ignored. A name that matches nothing, or no name, gets the first
  // pair, which is a.test; so y.x.wild.test lands there by default and not through the wildcard,
  // which covers a single label.
  const Case cases[] = {
      {"a.test", "a.test"},        {"A.Test", "a.test"},    {"x.wild.test", "a.test"},
      {"b.test", "b.test"},        {"b.test.", "b.test"},   {"cn.test", "cn.test"},
      {"y.x.wild.test", "a.test"}, {"none.test", "a.test"}, {"", "a.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("SNI " + c.sni);
    ClientOptions o;
    o.sni = c.sni;
    Client client(at("ca.pem"), o);
    Link link(ctx_);
    link.handshake(client);
    ASSERT_EQ(link.last, TlsStep::kDone) << link.server->failure();
    EXPECT_EQ(client.peer_common_name(), c.common_name);
    // The session reports the name as the client sent it, so "A.Test" keeps its capitals although
    // matching ignored them.
    EXPECT_EQ(link.server->sni(), c.sni);
    // The ECDSA pair's file carries its intermediate: the root alone verifies it.
    if (std::string(c.common_name) != "cn.test") {
      EXPECT_EQ(client.verify_result(), X509_V_OK);
    }
  }
}

TEST_F(Tls, NamesAndWildcards) {
  struct Case {
    const char* pattern;
    const char* host;
    bool match;
  };
  // The star stands for exactly one label that is not empty, so neither wild.test nor
  // y.x.wild.test matches. "*.test" matches nothing here, having a single label after the star.
  const Case cases[] = {
      {"a.test", "a.test", true},
      {"a.test", "A.TEST", true},
      {"a.test", "a.test.", true},
      {"a.test", "b.test", false},
      {"*.wild.test", "x.wild.test", true},
      {"*.wild.test", "wild.test", false},
      {"*.wild.test", "y.x.wild.test", false},
      {"*.wild.test", ".wild.test", false},
      {"*.test", "a.test", false},
      {"a.test", "", false},
      {"", "a.test", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tls_name_matches(c.pattern, c.host), c.match) << c.pattern << " ~ " << c.host;
  // One entry for each pair, in the order they were loaded. The common name counts only for a
  // certificate without alternative names.
  auto names = ctx_->names();
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], (std::vector<std::string>{"a.test", "*.wild.test"}));
  EXPECT_EQ(names[2], (std::vector<std::string>{"cn.test"}));  // no SAN: the CN
}

TEST_F(Tls, AlpnChoosesHttp11Only) {
  struct Case {
    std::vector<std::string> offer;
    const char* chosen;
  };
  // With no protocol in common the handshake still succeeds and simply selects none; a client
  // offering h2 alone is not turned away by an alert.
  const Case cases[] = {{{"http/1.1"}, "http/1.1"},
                        {{"h2", "http/1.1"}, "http/1.1"},
                        {{"h2"}, ""},
                        {{"spdy/3", "h2c"}, ""},
                        {{}, ""}};
  for (const Case& c : cases) {
    ClientOptions o;
    o.alpn = c.offer;
    Client client(at("ca.pem"), o);
    Link link(ctx_);
    link.handshake(client);
    ASSERT_EQ(link.last, TlsStep::kDone) << link.server->failure();
    EXPECT_EQ(link.server->alpn(), c.chosen);
    const unsigned char* p = nullptr;
    unsigned len = 0;
    // The client's view is checked as well, since the server's alpn() alone would not show that
    // the choice was sent.
    SSL_get0_alpn_selected(client.ssl(), &p, &len);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), len), c.chosen);
  }
}

// ---- resumption ----

// A full handshake, then one with its session: whether that one resumed.
struct Resumption {
  bool first_full = false;
  bool second_resumed = false;
};

class TlsResume : public Tls {
 protected:
  // The session is taken after the server has spoken, because TLS 1.3 tickets follow the
  // handshake. One taken before that read would have nothing to resume with.
  UniqueSession first_session(const ClientOptions& o) {
    Client client(at("ca.pem"), o);
    Link link(ctx_);
    link.handshake(client);
    EXPECT_EQ(link.last, TlsStep::kDone) << link.server->failure();
    EXPECT_FALSE(link.server->resumed());
    EXPECT_EQ(link.server_says(client, "x"), "x");  // takes the tickets
    return UniqueSession(client.session());
  }
  // The options come by value, as the session is added to this copy alone. The context is a
  // parameter so that a ticket from one context can be shown to another.
  bool resumes(ClientOptions o, SSL_SESSION* s, const std::shared_ptr<const TlsContext>& ctx) {
    o.session = s;
    Client client(at("ca.pem"), o);
    Link link(ctx);
    link.handshake(client);
    EXPECT_EQ(link.last, TlsStep::kDone) << link.server->failure();
    EXPECT_EQ(link.server_says(client, "y"), "y");
    return link.server->resumed();
  }
};

TEST_F(TlsResume, TicketsAndTheCacheResume) {
  struct Case {
    const char* what;
    int max_version;
    bool no_ticket;
  };
  // With tickets off, a TLS 1.2 client can resume only by session id, so the last row depends on
  // the server's own cache rather than on the ticket keys.
  const Case cases[] = {{"TLS 1.3 ticket", 0, false},
                        {"TLS 1.2 ticket", TLS1_2_VERSION, false},
                        {"TLS 1.2 session cache", TLS1_2_VERSION, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClientOptions o;
    o.max_version = c.max_version;
    o.no_ticket = c.no_ticket;
    o.sni = "a.test";
    UniqueSession s = first_session(o);
    ASSERT_TRUE(s);
    EXPECT_TRUE(resumes(o, s.get(), ctx_));
  }
}

TEST_F(TlsResume, RotationKeepsOneKeyBackAndReloadKeepsTickets) {
  for (int max_version : {0, TLS1_2_VERSION}) {
    SCOPED_TRACE(max_version == 0 ? "TLS 1.3" : "TLS 1.2");
    ClientOptions o;
    o.max_version = max_version;
    UniqueSession s = first_session(o);
    // The ticket's key becomes the previous one, which still opens tickets. The session is kept as
    // it was, so the later attempts present the same old ticket.
    keys_->rotate(clock_ms());
    EXPECT_TRUE(resumes(o, s.get(), ctx_)) << "sealed by the previous key";
    // A reload with the same keys: the new context opens the old tickets.
    std::shared_ptr<const TlsContext> reloaded;
    ASSERT_TRUE(load({{"ec.pem", "ec.key"}}, &reloaded).ok());
    EXPECT_TRUE(resumes(o, s.get(), reloaded));
    // With the rotation above, this makes three since the ticket was sealed. One key is kept back,
    // so the ticket can no longer be opened and a full handshake takes place, which still
    // succeeds.
    keys_->rotate(clock_ms());
    keys_->rotate(clock_ms());
    EXPECT_FALSE(resumes(o, s.get(), ctx_)) << "its key is gone: a full handshake";
  }
}

TEST_F(Tls, RotationIsDueAfterItsPeriod) {
  // The argument is the starting time in milliseconds, so rotation is due at 1000 + kPeriodMs and
  // not one millisecond earlier.
  TlsTicketKeys keys(1000);
  EXPECT_FALSE(keys.rotate_if_due(1000 + TlsTicketKeys::kPeriodMs - 1));
  EXPECT_TRUE(keys.rotate_if_due(1000 + TlsTicketKeys::kPeriodMs));
  // The rotation just made restarts the period, so five milliseconds later nothing is due.
  EXPECT_FALSE(keys.rotate_if_due(1000 + TlsTicketKeys::kPeriodMs + 5));
  // Across the millisecond clock's wrap.
  TlsTicketKeys late(0xFFFFFF00u);
  // The start lies 256 ms before the 32-bit clock wraps, so the sum comes out as a small number.
  // The elapsed time must be taken by unsigned subtraction; comparing the two times directly would
  // find the rotation not due.
  EXPECT_TRUE(late.rotate_if_due(0xFFFFFF00u + TlsTicketKeys::kPeriodMs));
  EXPECT_EQ(keys.rotations(), 1u);
  // Half a day, 43,200,000 ms, is the most a period may last. A ticket key serves one period and
  // is kept for one more, so it is gone within 24 hours when rotations are on time.
  EXPECT_LE(TlsTicketKeys::kPeriodMs, 24u * 3600u * 1000u / 2);
}

// ---- loading ----

TEST_F(Tls, LoadErrorsSayWhatAndKeepTheOldContext) {
  struct Case {
    const char* cert;
    const char* key;
    TlsLoad code;
    const char* says;
  };
  // Some rows give the right kind of file in the wrong place: ec.pem as a key holds certificates
  // but no key, and "." is the directory itself, which exists but cannot be read as a file. An
  // expired certificate with the wrong key is reported for the mismatch.
  const Case cases[] = {
      {"missing.pem", "ec.key", TlsLoad::kNotFound, "missing.pem: file not found"},
      {"ec.pem", "missing.key", TlsLoad::kNotFound, "missing.key: file not found"},
      {"bad.pem", "ec.key", TlsLoad::kBadPem, "bad.pem: bad PEM"},
      {"empty.pem", "ec.key", TlsLoad::kBadPem, "empty.pem: bad PEM (no certificate)"},
      {"ec.pem", "empty.pem", TlsLoad::kBadPem, "empty.pem: bad PEM (no private key)"},
      {"ec.pem", "ec.pem", TlsLoad::kBadPem, "ec.pem: bad PEM"},
      {"ec.pem", "rsa.key", TlsLoad::kKeyMismatch, "rsa.key: key does not match certificate"},
      {"expired.pem", "rsa.key", TlsLoad::kKeyMismatch, "key does not match certificate"},
      {"ec.pem", "enc.key", TlsLoad::kKeyEncrypted, "enc.key: the key needs a passphrase"},
      {"ec.pem", ".", TlsLoad::kUnreadable, "cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cert) + " + " + c.key);
    // Starts as the context in use, so the comparison at the end of the round shows that a failed
    // load left the caller's pointer alone.
    std::shared_ptr<const TlsContext> kept = ctx_;
    // A good pair first: one bad pair fails the whole set.
    TlsLoadResult r = load({{"rsa.pem", "rsa.key"}, {c.cert, c.key}}, &kept);
    EXPECT_EQ(r.code, c.code);
    EXPECT_NE(r.message.find(c.says), std::string::npos) << r.message;
    // The message stays on one line, whatever the reason was.
    EXPECT_EQ(r.message.find('\n'), std::string::npos);
    EXPECT_EQ(kept, ctx_);
  }
  std::shared_ptr<const TlsContext> none;
  EXPECT_EQ(load_tls_context({}, keys_, &none).code, TlsLoad::kNoPairs);
  EXPECT_FALSE(none);
}

TEST_F(Tls, ChecksWarnOfAKeyEveryoneReadsAndOfDates) {
  const int64_t now = clock_seconds();
  const TlsPairFiles ec{at("ec.pem").string(), at("ec.key").string()};
  EXPECT_TRUE(tls_check_pair(ec, now).empty());
  ASSERT_EQ(::chmod(at("ec.key").c_str(), 0644), 0);
  // The mode is put back right after the check and before any assertion can leave the test, so the
  // other tests find the key at 0600 again.
  auto w = tls_check_pair(ec, now);
  ::chmod(at("ec.key").c_str(), 0600);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].kind, TlsWarningKind::kKeyWorldReadable);
  EXPECT_EQ(w[0].message, ec.key + ": the key file is readable by every user");
  // Group-readable is the usual ssl-cert group: no warning.
  ASSERT_EQ(::chmod(at("ec.key").c_str(), 0640), 0);
  EXPECT_TRUE(tls_check_pair(ec, now).empty());
  ::chmod(at("ec.key").c_str(), 0600);

  w = tls_check_pair({at("expired.pem").string(), at("ec.key").string()}, now);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].kind, TlsWarningKind::kExpired);
  // The check takes the time from its caller. Moving it back a day puts it before the certificate
  // was made, which gives the not-yet-valid case without another file.
  w = tls_check_pair(ec, now - 86400);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].kind, TlsWarningKind::kNotYetValid);
  // The expired pair still loads: the warning is the caller's to give.
  std::shared_ptr<const TlsContext> old;
  EXPECT_TRUE(load({{"expired.pem", "ec.key"}}, &old).ok());
}

// ---- the first bytes, pieces, stalls ----

TEST_F(Tls, PlainTextOnTheTlsPortIsToldApart) {
  struct Case {
    std::string first;
    TlsStep step;
  };
  // A request line, a selector or a bare line end is told apart at once, while the last two rows
  // are waited on as the start of a handshake. Those two are built with an explicit length, since
  // a zero byte would end a plain C string early.
  const Case cases[] = {{"GET / HTTP/1.1\r\n", TlsStep::kNotTls},
                        {"POST /form HTTP/1.0\r\n", TlsStep::kNotTls},
                        {"/gopher/selector\r\n", TlsStep::kNotTls},
                        {"\r\n", TlsStep::kNotTls},
                        {std::string("\x80\x2e\x01\x03\x01", 5), TlsStep::kWantRead},
                        {std::string("\x16\x03\x01\x00", 4), TlsStep::kWantRead}};
  for (const Case& c : cases) {
    Link link(ctx_);
    // A step with nothing received just waits; it must not settle the question of TLS or plain
    // text yet.
    EXPECT_EQ(link.server->handshake_step(), TlsStep::kWantRead);
    ASSERT_EQ(::send(link.client_fd(), c.first.data(), c.first.size(), 0), ssize_t(c.first.size()));
    EXPECT_EQ(link.server->handshake_step(), c.step);
    if (c.step == TlsStep::kNotTls) {
      // Nothing was taken: the caller reads the request as it came.
      char buf[64];
      ssize_t n = ::recv(link.server_fd(), buf, sizeof buf, 0);
      EXPECT_EQ(std::string(buf, size_t(n > 0 ? n : 0)), c.first);
    }
  }
}

TEST_F(Tls, HandshakeInOneBytePieces) {
  for (int max_version : {0, TLS1_2_VERSION}) {
    ClientOptions o;
    o.max_version = max_version;
    o.sni = "b.test";
    o.alpn = {"http/1.1"};
    Client client(at("ca.pem"), o);
    Link link(ctx_);
    // The server is stepped after each byte, so each record header and body reaches it in
    // fragments and its state has to carry over between calls.
    link.handshake(client, 1);
    ASSERT_EQ(link.last, TlsStep::kDone) << link.server->failure();
    EXPECT_EQ(client.peer_common_name(), "b.test");
    EXPECT_EQ(link.server->alpn(), "http/1.1");
    client.write("GET / HTTP/1.1\r\n\r\n");
    link.to_server(client, 1, false);
    char buf[64];
    std::string got;
    // One read need not return the whole request, so the parts are gathered until its 18 bytes are
    // there. Any result other than bytes ends the loop, and the comparison below then fails.
    for (int i = 0; i < 100 && got.size() < 18; i++) {
      TlsIoResult r = link.server->read(buf, sizeof buf);
      if (r.what != TlsIo::kBytes) break;
      got.append(buf, r.bytes);
    }
    EXPECT_EQ(got, "GET / HTTP/1.1\r\n\r\n");
  }
}

// A ClientHello split over two records (the first one whole before the
// session is made, the second read from the socket), and its two records
// sent together with what follows in one write.
TEST_F(Tls, ClientHelloOverTwoRecords) {
  for (bool together : {false, true}) {
    SCOPED_TRACE(together ? "in one write" : "one record at a time");
    ClientOptions o;
    o.sni = "b.test";
    Client client(at("ca.pem"), o);
    Link link(ctx_);
    client.step();
    const std::string hello = client.take_output();
    // The value is the TLS record type for a handshake. The code below relies on it, and on the
    // hello being a single record, when it strips the five header bytes.
    ASSERT_EQ(hello[0], '\x16');
    const std::string body = hello.substr(5);
    const size_t cut = body.size() / 3;
    // Makes a record from the original type and version (three bytes) and a two-byte length, high
    // byte first: a part of 300 bytes gets 1 and 44, as 1 * 256 + 44 = 300.
    auto record = [&](const std::string& part) {
      return hello.substr(0, 3) + char(part.size() >> 8) + char(part.size() & 0xff) + part;
    };
    const std::string first = record(body.substr(0, cut)), second = record(body.substr(cut));
    if (together) {
      const std::string both = first + second;
      ASSERT_EQ(::send(link.client_fd(), both.data(), both.size(), 0), ssize_t(both.size()));
    } else {
      ASSERT_EQ(::send(link.client_fd(), first.data(), first.size(), 0), ssize_t(first.size()));
      // The first record is complete but the message in it is not, so the server must keep what it
      // has and ask for more.
      EXPECT_EQ(link.server->handshake_step(), TlsStep::kWantRead);
      ASSERT_EQ(::send(link.client_fd(), second.data(), second.size(), 0), ssize_t(second.size()));
    }
    // The client's hello has already been taken and sent by hand, so its first output here is
    // empty and the server's step reads the records from the socket.
    link.handshake(client);
    ASSERT_EQ(link.last, TlsStep::kDone) << link.server->failure();
    EXPECT_EQ(client.peer_common_name(), "b.test");
    EXPECT_EQ(link.server_says(client, "whole"), "whole");
  }
}

TEST_F(Tls, StalledClientLeavesTheSessionWaitingToRead) {
  ClientOptions o;
  Client client(at("ca.pem"), o);
  Link link(ctx_);
  client.step();
  std::string hello = client.take_output();
  // Makes sure that half the hello is a real fragment, not a handful of bytes.
  ASSERT_GT(hello.size(), 100u);
  // Half the ClientHello, then nothing.
  ASSERT_EQ(::send(link.client_fd(), hello.data(), hello.size() / 2, 0), ssize_t(hello.size() / 2));
  EXPECT_EQ(link.server->handshake_step(), TlsStep::kWantRead);
  // A second step without new input gives the same answer, so a caller woken for nothing does no
  // harm to the session.
  EXPECT_EQ(link.server->handshake_step(), TlsStep::kWantRead);
  // The rest: the server answers and waits for the client's Finished.
  ASSERT_EQ(
      ::send(link.client_fd(), hello.data() + hello.size() / 2, hello.size() - hello.size() / 2, 0),
      ssize_t(hello.size() - hello.size() / 2));
  EXPECT_EQ(link.server->handshake_step(), TlsStep::kWantRead);
  EXPECT_EQ(link.server->handshake_step(), TlsStep::kWantRead);
  // The waiting helper gives up at its deadline.
  EXPECT_EQ(tls_handshake_by(*link.server, clock_ms() + 30), TlsStep::kTimedOut);
  // A client that goes away: a failure with a reason.
  ::shutdown(link.client_fd(), SHUT_RDWR);
  EXPECT_EQ(link.server->handshake_step(), TlsStep::kFailed);
  EXPECT_FALSE(link.server->failure().empty());
}

TEST_F(Tls, ClosedAndGarbageEndTheHandshake) {
  {
    Link link(ctx_);
    ::shutdown(link.client_fd(), SHUT_WR);
    EXPECT_EQ(link.server->handshake_step(), TlsStep::kFailed);
    // Closing before the first byte has a wording of its own, apart from a handshake that broke
    // off midway.
    EXPECT_EQ(link.server->failure(), "the client closed the connection before the handshake");
  }
  {
    Link link(ctx_);
    // The header announces five bytes and five follow, so the server has a whole record and fails
    // over its content; a shorter one would only make it wait. The explicit length keeps the zero
    // bytes.
    const std::string junk("\x16\x03\x01\x00\x05\x01\x00\x00\x01\x00", 10);
    ASSERT_EQ(::send(link.client_fd(), junk.data(), junk.size(), 0), ssize_t(junk.size()));
    EXPECT_EQ(link.server->handshake_step(), TlsStep::kFailed);
    EXPECT_FALSE(link.server->failure().empty());
  }
}

// ---- data, files, the close ----

TEST_F(Tls, FileSentWithoutTheKernelArrivesWhole) {
  const fs::path file = at("data.bin");
  std::string content;
  // The i / 7 term makes the pattern repeat after 896 bytes instead of 256, so a block of 256 or
  // 4096 bytes that is lost, doubled or out of place shows up in the comparison.
  for (int i = 0; i < 300001; i++) content += char((i * 131 + i / 7) & 0xff);
  write_text(file, content);
  int file_fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file_fd, 0);

  ClientOptions o;
  Client client(at("ca.pem"), o);
  Link link(ctx_);
  link.handshake(client);
  ASSERT_EQ(link.last, TlsStep::kDone);
  // Checked only where the kernel offers no TLS offload; elsewhere the way of sending may differ
  // and the test looks at the arriving bytes alone.
  if (!tls_kernel_offload_available()) {
    EXPECT_FALSE(link.server->kernel_sends());
    EXPECT_STREQ(link.server->file_sending_text(), "buffered TLS writes");
    EXPECT_NE(std::string(tls_file_sending_text()).find("buffered writes"), std::string::npos);
  }
  // A small send buffer, so the sends must wait for the client to read.
  int small = 4096;
  ::setsockopt(link.server_fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  // Starting at 17 shows that the given offset is used and not the descriptor's own position. The
  // client should get 300001 - 17 = 299984 bytes.
  const int64_t from = 17;
  int64_t offset = from;
  std::string got;
  int waits = 0;
  for (int i = 0; i < 100000 && offset < int64_t(content.size()); i++) {
    // The call moves offset forward itself, and the count passed is always what remains from
    // there. After a wait the loop lets the client read, which frees buffer space for the next
    // call.
    TlsIoResult r = link.server->send_file(file_fd, &offset, content.size() - size_t(offset));
    if (r.what == TlsIo::kWantWrite) {
      waits++;
    } else {
      ASSERT_EQ(r.what, TlsIo::kBytes) << link.server->failure();
    }
    link.to_client(client);
    got += client.read_all();
  }
  // When the last byte has been handed over, some may still sit in the socket, so the client goes
  // on reading for a bounded number of rounds.
  for (int i = 0; i < 100 && got.size() < content.size() - from; i++) {
    link.to_client(client);
    got += client.read_all();
  }
  EXPECT_GT(waits, 0) << "the connection never made the send wait";
  EXPECT_EQ(offset, int64_t(content.size()));
  EXPECT_TRUE(got == content.substr(from)) << got.size() << " bytes came";
  // At the end of the file a request for 100 more bytes counts as success with zero bytes, so a
  // caller looping until done must watch the count and not just the result.
  TlsIoResult end = link.server->send_file(file_fd, &offset, 100);
  EXPECT_EQ(end.what, TlsIo::kBytes);
  EXPECT_EQ(end.bytes, 0u);
  ::close(file_fd);
}

TEST_F(Tls, WaitingHelpersAndTheClose) {
  ClientOptions o;
  Client client(at("ca.pem"), o);
  Link link(ctx_);
  link.handshake(client);
  ASSERT_EQ(link.last, TlsStep::kDone);
  char buf[64];
  // Nothing comes: the read gives up at its deadline.
  EXPECT_EQ(tls_read_by(*link.server, buf, sizeof buf, clock_ms() + 20).what, TlsIo::kTimedOut);
  client.write("ping");
  link.to_server(client, 1 << 20, false);
  TlsIoResult r = tls_read_by(*link.server, buf, sizeof buf, clock_ms() + 2000);
  ASSERT_EQ(r.what, TlsIo::kBytes);
  EXPECT_EQ(std::string(buf, r.bytes), "ping");
  // Far more than the reduced socket buffers take in while the client reads nothing, so the write
  // cannot finish before its deadline.
  const std::string big(200000, 'z');
  int small = 4096;
  ::setsockopt(link.server_fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  // Nobody reads: the write gives up at its deadline with what it wrote.
  TlsIoResult w = tls_write_all_by(*link.server, big.data(), big.size(), clock_ms() + 30);
  EXPECT_EQ(w.what, TlsIo::kTimedOut);
  // On a timeout the count tells how much was written, which is less than what was asked for.
  EXPECT_LT(w.bytes, big.size());
  // The client's close_notify reads as the close.
  SSL_shutdown(client.ssl());
  link.to_server(client, 1 << 20, false);
  TlsIoResult closed{TlsIo::kBytes};
  // Data may be read before the close comes up, so the loop passes over it. The bound keeps a
  // session that never reports the close from hanging the test.
  for (int i = 0; i < 1000 && closed.what == TlsIo::kBytes; i++)
    closed = link.server->read(buf, sizeof buf);
  EXPECT_EQ(closed.what, TlsIo::kClosed);
  link.server->shutdown();
}

TEST_F(Tls, CloseWithoutNotifyReadsAsClosed) {
  ClientOptions o;
  Client client(at("ca.pem"), o);
  Link link(ctx_);
  link.handshake(client);
  ASSERT_EQ(link.last, TlsStep::kDone);
  ::shutdown(link.client_fd(), SHUT_WR);
  char buf[64];
  TlsIoResult r{TlsIo::kBytes};
  // The client's side of the socket ends without a TLS close message. That has to read as an
  // ordinary close and not as a failure; the loop stops at either, so the check can tell them
  // apart.
  for (int i = 0; i < 10 && r.what != TlsIo::kClosed && r.what != TlsIo::kFailed; i++)
    r = link.server->read(buf, sizeof buf);
  EXPECT_EQ(r.what, TlsIo::kClosed) << link.server->failure();
}

// ---- memory of parked handshakes ----

// Heap bytes in use (the allocator's count), and the resident set.
size_t heap_in_use() { return mallinfo2().uordblks; }
// The first two fields of statm are the total and the resident size, both in pages. If the file
// cannot be read the result is 0.
size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * size_t(::sysconf(_SC_PAGESIZE));
}

// The heap and resident bytes that came per session since a mark.
struct Mark {
  // The figures are taken when the object is made, so a Mark must be declared after the setup that
  // should not be counted.
  size_t heap = heap_in_use(), rss = resident_bytes();
  std::string per(size_t sessions) const {
    size_t h = heap_in_use(), r = resident_bytes();
    // The sizes are unsigned, so a figure that shrank is printed as 0 instead of wrapping round.
    // Growth of 5,000,000 bytes over 1000 sessions prints as 5000.
    return std::to_string(h > heap ? (h - heap) / sessions : 0) + " B heap, " +
           std::to_string(r > rss ? (r - rss) / sessions : 0) + " B resident";
  }
};

// Server sessions over sockets parked where a stalled client leaves them:
// half its ClientHello sent, the whole ClientHello sent (the server has
// answered and waits for the client's next flight), and after the handshake
// with nothing to read. Prints the memory each; no figure is asserted (a
// sanitizer build's allocator makes them meaningless). With
// KELVANE_TLS_SEEDS set, the ClientHellos are written there (fuzz seeds).
TEST_F(Tls, MemoryOfParkedHandshakes) {
  const char* seeds = std::getenv("KELVANE_TLS_SEEDS");
  struct Case {
    const char* what;
    int max_version;
    const char* sni;
  };
  const Case cases[] = {{"TLS 1.3, ECDSA", 0, "a.test"},
                        {"TLS 1.2, ECDSA", TLS1_2_VERSION, "a.test"},
                        {"TLS 1.3, RSA", 0, "b.test"}};
  // Each Link holds two descriptors and 100 are left for the rest of the program. A limit of 2200
  // would allow 1050 sessions, cut to 1000; a limit of 1024 allows 462.
  const size_t sessions = size_t(std::min(1000, (raise_open_file_limit(2200) - 100) / 2));
  ASSERT_GE(sessions, 100u);
  for (const Case& c : cases) {
    ClientOptions o;
    o.max_version = c.max_version;
    o.sni = c.sni;
    o.alpn = {"h2", "http/1.1"};
    std::string hello;
    {
      // One hello is made and later sent to all the sessions. The client is gone before the mark
      // is taken, so its memory is not counted.
      Client client(at("ca.pem"), o);
      client.step();
      hello = client.take_output();
    }
    if (seeds != nullptr)
      write_text(
          fs::path(seeds) / (std::string("hello-") + (c.max_version ? "12-" : "13-") + c.sni),
          hello);
    const size_t half = hello.size() / 2;
    std::vector<std::unique_ptr<Link>> links;
    // Room for the pointers is taken before the mark, so the vector's growth does not show up as
    // session memory.
    links.reserve(sessions);
    // Returns free heap pages to the system, so that memory left from the previous case does not
    // hide growth in the resident figure.
    malloc_trim(0);
    Mark mark;
    for (size_t i = 0; i < sessions; i++) {
      links.push_back(std::make_unique<Link>(ctx_));
      ASSERT_EQ(::send(links.back()->client_fd(), hello.data(), half, 0), ssize_t(half));
      ASSERT_EQ(links.back()->server->handshake_step(), TlsStep::kWantRead);
    }
    std::printf("[ parked  ] %s, half a ClientHello: %s per session\n", c.what,
                mark.per(sessions).c_str());
    for (auto& l : links) {
      ASSERT_EQ(::send(l->client_fd(), hello.data() + half, hello.size() - half, 0),
                ssize_t(hello.size() - half));
      // The server has written its answer, which stays unread in the socket, and now waits for a
      // flight that does not come.
      ASSERT_EQ(l->server->handshake_step(), TlsStep::kWantRead) << l->server->failure();
    }
    // Measured from the same mark as the first figure, so it is the total for a session and not
    // the increase since the half hello.
    std::printf("[ parked  ] %s, whole ClientHello: %s per session\n", c.what,
                mark.per(sessions).c_str());
    links.clear();
    malloc_trim(0);
    // Handshakes that end, their clients gone, the sessions idle.
    const size_t done = sessions / 4;
    Mark idle;
    for (size_t i = 0; i < done; i++) {
      links.push_back(std::make_unique<Link>(ctx_));
      // The client is destroyed at the end of each round, so the figure covers the server sessions
      // and their links but not the clients.
      Client client(at("ca.pem"), o);
      links.back()->handshake(client);
      ASSERT_EQ(links.back()->last, TlsStep::kDone);
      links.back()->server_says(client, "x");
    }
    std::printf("[ parked  ] %s, idle after the handshake: %s per session\n", c.what,
                idle.per(done).c_str());
  }
}

// Clients whose first record's header claims a whole 16 kB record and who
// stop after 200 bytes of it cost what they sent, not what they claim (the
// record once took the claimed length at its header). The figure is glibc's
// count of its heap in use: a sanitizer's allocator is not glibc's, and
// there the test only checks the sessions wait.
TEST_F(Tls, FirstRecordCostsWhatArrivedNotWhatItClaims) {
  // The header's length bytes, 0x40 and 0x00, claim 16384 bytes. The string holds 6 + 199 = 205
  // bytes: five of header and 200 of the record. The explicit 6 keeps the zero byte inside the
  // literal.
  const std::string bytes = std::string("\x16\x03\x01\x40\x00\x01", 6) + std::string(199, '\x01');
  constexpr size_t kSessions = 200;
  std::vector<std::unique_ptr<Link>> links;
  links.reserve(kSessions);
  malloc_trim(0);
  const size_t before = heap_in_use();
  for (size_t i = 0; i < kSessions; i++) {
    links.push_back(std::make_unique<Link>(ctx_));
    ASSERT_EQ(::send(links.back()->client_fd(), bytes.data(), bytes.size(), 0),
              ssize_t(bytes.size()));
    // Waiting is the right answer here, as the record is far from complete. This check runs in
    // sanitizer builds too.
    ASSERT_EQ(links.back()->server->handshake_step(), TlsStep::kWantRead);
  }
  // Taken while links still holds all the sessions; after they are freed there would be nothing to
  // measure.
  const size_t after = heap_in_use();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  const size_t each = after > before ? (after - before) / kSessions : 0;
  // The bound also covers the Link and session objects. Setting aside the claimed length would
  // cost over 16384 bytes for each session, eight times the limit, so the two behaviours cannot be
  // confused.
  EXPECT_LT(each, 2048u) << "heap bytes per session holding 205 bytes of a 16 kB record";
#else
  (void)before;
  (void)after;
#endif
}

}  // namespace
}  // namespace kv
