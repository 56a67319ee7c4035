// TLS handshakes on several threads at once, resuming their sessions while
// the ticket keys rotate and a reload puts a new context beside the old one:
// every handshake ends, and the sessions still resume across rotations.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/tls.h"
#include "support/self_signed_pair.h"

namespace kv {
namespace {

// A self-signed P-256 pair in files under dir.
bool write_pair(const std::string& dir, TlsPairFiles* out) {
  out->cert = dir + "/keys.pem";
  out->key = dir + "/keys.key";
  return kvtest::write_self_signed_pair(EVP_EC_gen("P-256"), "keys.test", out->cert, out->key);
}

// One handshake over memory with a client resuming session (may be null);
// the client's session afterwards, or null when the handshake failed.
SSL_SESSION* connect_once(SSL_CTX* client_ctx, const std::shared_ptr<const TlsContext>& server_ctx,
                          SSL_SESSION* session, bool* resumed) {
  SSL* c = SSL_new(client_ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(in, -1);
  SSL_set_bio(c, in, out);
  SSL_set_connect_state(c);
  if (session != nullptr) SSL_set_session(c, session);
  TlsSession s(server_ctx);
  TlsStep st = TlsStep::kWantRead;
  std::string wire;
  for (int i = 0; i < 50 && st != TlsStep::kDone && st != TlsStep::kFailed; i++) {
    SSL_do_handshake(c);
    char* p = nullptr;
    long n = BIO_get_mem_data(out, &p);
    if (n > 0) s.feed(p, size_t(n));
    (void)BIO_reset(out);
    st = s.handshake_step();
    wire.clear();
    s.drain(&wire);
    BIO_write(in, wire.data(), int(wire.size()));
  }
  SSL_SESSION* got = nullptr;
  if (st == TlsStep::kDone) {
    s.write("x", 1);
    wire.clear();
    s.drain(&wire);
    BIO_write(in, wire.data(), int(wire.size()));
    char b[8];
    size_t n = 0;
    SSL_read_ex(c, b, sizeof b, &n);  // takes the tickets
    *resumed = s.resumed();
    got = SSL_get1_session(c);
  }
  ERR_clear_error();
  SSL_set_shutdown(c, SSL_SENT_SHUTDOWN);
  SSL_free(c);
  return got;
}

TEST(TlsThreads, HandshakesResumeWhileKeysRotateAndContextsChange) {
  char tmpl[] = "/tmp/kelvane-tlskeys-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  TlsPairFiles pair;
  ASSERT_TRUE(write_pair(dir, &pair));
  auto keys = std::make_shared<TlsTicketKeys>(clock_ms());
  std::shared_ptr<const TlsContext> first, second;
  ASSERT_TRUE(load_tls_context({pair}, keys, &first).ok());
  ASSERT_TRUE(load_tls_context({pair}, keys, &second).ok());

  constexpr int kThreads = 4, kRounds = 40;
  std::atomic<int> failures{0}, resumed_count{0};  // counts only, read after the joins
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
      if (t % 2 == 1) SSL_CTX_set_max_proto_version(client_ctx, TLS1_2_VERSION);
      SSL_SESSION* session = nullptr;
      for (int i = 0; i < kRounds; i++) {
        bool resumed = false;
        SSL_SESSION* next = connect_once(client_ctx, i % 2 ? first : second, session, &resumed);
        if (next == nullptr) failures++;
        if (resumed) resumed_count++;
        if (session != nullptr) SSL_SESSION_free(session);
        session = next;
      }
      if (session != nullptr) SSL_SESSION_free(session);
      SSL_CTX_free(client_ctx);
    });
  }
  for (int i = 0; i < 20; i++) {
    keys->rotate(clock_ms());
    sleep_ms(2);
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // A session resumes unless two rotations came between its two handshakes.
  EXPECT_GT(resumed_count.load(), kThreads * kRounds / 4);
  EXPECT_EQ(keys->rotations(), 20u);
  std::remove(pair.cert.c_str());
  std::remove(pair.key.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace kv
