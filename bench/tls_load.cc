// A load client over TLS for bench/tls.sh: each of N threads opens a
// connection, does the handshake, sends one GET with "Connection: close",
// reads the answer to its end and closes, for a number of seconds. Mode
// "full": every handshake is a full one (no session kept); "resumed": each
// thread keeps the session (ticket) of its last connection and offers it,
// so all handshakes after the first resume. Prints one RESULT line:
//   RESULT rps=... ok=... errors=... resumed=... seconds=...
// Mode "stall": opens --clients connections at once, sends them a
// ClientHello cut short, every --whole-every-th (default 2, 0 none) a whole
// one (the server answers and waits for the client's next flight), prints
// "STALLED n" and holds them for --hold seconds. With --claim B the record
// header of a ClientHello cut short claims a body of B bytes (a client that
// announces a long record and stalls).
// Build: g++ -std=c++20 -O2 -pthread -o tls_load bench/tls_load.cc -lssl -lcrypto
// Run:   tls_load --port P --clients N --duration S --mode full|resumed [--path /x]
//                  [--tls 1.2|1.3]
//        tls_load --port P --clients N --mode stall [--whole-every K] [--hold S]
//                  [--claim B] [--tls 1.2|1.3]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
  int port = 0;
  int clients = 8;
  int duration = 5;
  bool resumed = false;
  std::string path = "/";
  int tls = 0;  // 0: the best both sides have
  bool stall = false;
  int hold = 10;
  // Of the stalled connections, every how-many-th sends its whole ClientHello
  // (2: half of them; 0: none).
  int whole_every = 2;
  // The body length a cut ClientHello's record header claims (0: its own).
  int claim = 0;
};

std::atomic<long> g_ok{0}, g_errors{0}, g_resumed{0};
std::atomic<bool> g_stop{false};

// One connection: connect, handshake (offering *session), GET, read to the
// close. True when the answer began with a 200.
bool one(SSL_CTX* ctx, const Options& o, SSL_SESSION** session) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  int one_flag = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one_flag, sizeof one_flag);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(o.port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  SSL* ssl = nullptr;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      (ssl = SSL_new(ctx)) != nullptr) {
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "localhost");
    if (o.resumed && *session != nullptr) SSL_set_session(ssl, *session);
    if (SSL_connect(ssl) == 1) {
      if (SSL_session_reused(ssl)) g_resumed++;
      const std::string req =
          "GET " + o.path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
      if (SSL_write(ssl, req.data(), int(req.size())) == int(req.size())) {
        char buf[16384];
        std::string head;
        int n;
        while ((n = SSL_read(ssl, buf, sizeof buf)) > 0)
          if (head.size() < 16) head.append(buf, size_t(n));
        ok = head.compare(0, 12, "HTTP/1.1 200") == 0 || head.compare(0, 12, "HTTP/1.0 200") == 0;
      }
      if (o.resumed) {
        // The ticket of TLS 1.3 comes after the handshake: the session to
        // offer next is the one read with the answer.
        SSL_SESSION* s = SSL_get1_session(ssl);
        if (s != nullptr) {
          if (*session != nullptr) SSL_SESSION_free(*session);
          *session = s;
        }
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  }
  ::close(fd);
  ERR_clear_error();
  return ok;
}

// A ClientHello as this library sends it.
std::string client_hello(SSL_CTX* ctx) {
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_tlsext_host_name(ssl, "localhost");
  SSL_connect(ssl);
  char* p = nullptr;
  long n = BIO_get_mem_data(out, &p);
  std::string hello(p, size_t(n > 0 ? n : 0));
  SSL_free(ssl);
  return hello;
}

int stall(SSL_CTX* ctx, const Options& o) {
  const std::string hello = client_hello(ctx);
  std::vector<int> fds;
  for (int i = 0; i < o.clients; i++) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(o.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (fd >= 0) ::close(fd);
      g_errors++;
      continue;
    }
    const bool whole = o.whole_every > 0 && i % o.whole_every == o.whole_every - 1;
    const size_t len = whole ? hello.size() : hello.size() / 2;
    std::string bytes = hello.substr(0, len);
    if (!whole && o.claim > 0 && bytes.size() >= 5) {
      bytes[3] = char(o.claim >> 8);
      bytes[4] = char(o.claim & 0xff);
    }
    if (::send(fd, bytes.data(), len, MSG_NOSIGNAL) != ssize_t(len)) g_errors++;
    fds.push_back(fd);
  }
  std::printf("STALLED %zu errors=%ld\n", fds.size(), g_errors.load());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(o.hold));
  for (int fd : fds) ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--port") o.port = std::atoi(v.c_str());
    else if (k == "--clients") o.clients = std::atoi(v.c_str());
    else if (k == "--duration") o.duration = std::atoi(v.c_str());
    else if (k == "--mode") o.resumed = v == "resumed", o.stall = v == "stall";
    else if (k == "--hold") o.hold = std::atoi(v.c_str());
    else if (k == "--whole-every") o.whole_every = std::atoi(v.c_str());
    else if (k == "--claim") o.claim = std::atoi(v.c_str());
    else if (k == "--path") o.path = v;
    else if (k == "--tls") o.tls = v == "1.2" ? TLS1_2_VERSION : TLS1_3_VERSION;
  }
  if (o.port == 0) {
    std::fprintf(stderr,
                 "usage: tls_load --port P [--clients N] [--duration S] "
                 "[--mode full|resumed|stall]\n");
    return 2;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL);
  if (o.tls != 0) {
    SSL_CTX_set_min_proto_version(ctx, o.tls);
    SSL_CTX_set_max_proto_version(ctx, o.tls);
  }
  if (o.stall) return stall(ctx, o);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < o.clients; i++)
    threads.emplace_back([&] {
      SSL_SESSION* session = nullptr;
      while (!g_stop.load()) (one(ctx, o, &session) ? g_ok : g_errors)++;
      if (session != nullptr) SSL_SESSION_free(session);
    });
  std::this_thread::sleep_for(std::chrono::seconds(o.duration));
  g_stop = true;
  for (auto& t : threads) t.join();
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("RESULT rps=%.0f ok=%ld errors=%ld resumed=%ld seconds=%.2f\n", double(g_ok) / secs,
              g_ok.load(), g_errors.load(), g_resumed.load(), secs);
  SSL_CTX_free(ctx);
  return 0;
}
