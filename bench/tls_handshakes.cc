// The server side's cost of a TLS handshake: full and resumed, TLS 1.3 and
// 1.2, with an ECDSA P-256 and an RSA 2048 certificate made here. Client and
// server run in one thread over memory; only the server's calls are timed
// (the thread's CPU clock), so the figure is the server's CPU per handshake
// and the handshakes one core could do. Prints; asserts nothing. The client
// offers X25519 and P-256, as browsers do, unless the row names its group (a
// system's OpenSSL configuration may put another first for its clients).
// Build and run (from the checkout), on one line:
//   g++ -std=c++20 -O2 -Isrc -o /tmp/tls_handshakes bench/tls_handshakes.cc
//       src/platform/tls.cc src/platform/clock.cc src/platform/files.cc
//       src/platform/descriptor.cc src/platform/memory.cc -lssl -lcrypto -pthread
//   /tmp/tls_handshakes [handshakes per row, default 2000]
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/tls.h"
#include "../tests/unit/support/self_signed_pair.h"

using namespace kv;

namespace {

bool write_pair(EVP_PKEY* key, const std::string& stem, TlsPairFiles* out) {
  out->cert = stem + ".pem";
  out->key = stem + ".key";
  return kvtest::write_self_signed_pair(key, "bench.test", out->cert, out->key);
}

double thread_cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// One handshake; adds the server's CPU seconds to *server_cpu. The client's
// session afterwards (to resume with), or null on failure.
SSL_SESSION* handshake(SSL_CTX* client_ctx, const std::shared_ptr<const TlsContext>& ctx,
                       SSL_SESSION* resume, double* server_cpu, bool* resumed) {
  SSL* c = SSL_new(client_ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(in, -1);
  SSL_set_bio(c, in, out);
  SSL_set_connect_state(c);
  if (resume) SSL_set_session(c, resume);
  double t0 = thread_cpu_seconds();
  TlsSession s(ctx);
  double spent = thread_cpu_seconds() - t0;
  TlsStep st = TlsStep::kWantRead;
  std::string wire;
  for (int i = 0; i < 20 && st != TlsStep::kDone && st != TlsStep::kFailed; i++) {
    SSL_do_handshake(c);
    char* p = nullptr;
    long n = BIO_get_mem_data(out, &p);
    t0 = thread_cpu_seconds();
    if (n > 0) s.feed(p, size_t(n));
    st = s.handshake_step();
    wire.clear();
    s.drain(&wire);
    spent += thread_cpu_seconds() - t0;
    (void)BIO_reset(out);
    BIO_write(in, wire.data(), int(wire.size()));
  }
  SSL_SESSION* got = nullptr;
  if (st == TlsStep::kDone) {
    char b[8];
    size_t n = 0;
    SSL_read_ex(c, b, sizeof b, &n);  // takes the tickets
    *resumed = s.resumed();
    got = SSL_get1_session(c);
  }
  ERR_clear_error();
  SSL_set_shutdown(c, SSL_SENT_SHUTDOWN);
  SSL_free(c);
  *server_cpu += spent;
  return got;
}

void row(const char* what, const std::shared_ptr<const TlsContext>& ctx, int max_version,
         bool resume, int count, const char* groups = "X25519:prime256v1") {
  SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
  if (max_version) SSL_CTX_set_max_proto_version(client_ctx, max_version);
  SSL_CTX_set1_groups_list(client_ctx, groups);
  double cpu = 0, ignored = 0;
  bool r = false;
  SSL_SESSION* session = resume ? handshake(client_ctx, ctx, nullptr, &ignored, &r) : nullptr;
  int resumed = 0, failed = 0;
  for (int i = 0; i < count; i++) {
    SSL_SESSION* next = handshake(client_ctx, ctx, session, &cpu, &r);
    if (next == nullptr) failed++;
    if (r) resumed++;
    if (resume && next) {
      SSL_SESSION_free(session);
      session = next;
    } else if (next) {
      SSL_SESSION_free(next);
    }
  }
  if (session) SSL_SESSION_free(session);
  SSL_CTX_free(client_ctx);
  std::printf("%-28s %8.1f us server CPU each  %8.0f /s per core  (%d resumed, %d failed)\n", what,
              cpu / count * 1e6, count / cpu, resumed, failed);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
  char dir[] = "/tmp/kelvane-tlsbench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  TlsPairFiles ec, rsa;
  if (!write_pair(EVP_EC_gen("P-256"), std::string(dir) + "/ec", &ec) ||
      !write_pair(EVP_RSA_gen(2048), std::string(dir) + "/rsa", &rsa))
    return 1;
  auto keys = std::make_shared<TlsTicketKeys>(clock_ms());
  std::shared_ptr<const TlsContext> ec_ctx, rsa_ctx;
  TlsLoadResult a = load_tls_context({ec}, keys, &ec_ctx);
  TlsLoadResult b = load_tls_context({rsa}, keys, &rsa_ctx);
  for (const auto& f : {ec.cert, ec.key, rsa.cert, rsa.key}) unlink(f.c_str());
  rmdir(dir);
  if (!a.ok() || !b.ok()) {
    std::fprintf(stderr, "%s%s\n", a.message.c_str(), b.message.c_str());
    return 1;
  }
  std::printf("%s, %d handshakes per row\n", OpenSSL_version(OPENSSL_VERSION), count);
  row("TLS 1.3 ECDSA P-256 full", ec_ctx, 0, false, count);
  row("TLS 1.3 ECDSA P-256 resumed", ec_ctx, 0, true, count);
  row("TLS 1.2 ECDSA P-256 full", ec_ctx, TLS1_2_VERSION, false, count);
  row("TLS 1.2 ECDSA P-256 resumed", ec_ctx, TLS1_2_VERSION, true, count);
  row("TLS 1.3 RSA 2048 full", rsa_ctx, 0, false, count / 4);
  row("TLS 1.3 RSA 2048 resumed", rsa_ctx, 0, true, count);
  row("TLS 1.3 ECDSA full, P-256 share", ec_ctx, 0, false, count, "prime256v1");
  row("TLS 1.3 ECDSA full, P-384 share", ec_ctx, 0, false, count / 4, "secp384r1");
  return 0;
}
