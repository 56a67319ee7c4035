// Fuzzes the server's side of a TLS handshake with arbitrary bytes as the
// client's record layer: over memory, and over a socket pair fed whole and
// in pieces of a size taken from the input, where the first record is
// gathered before the library's session is made. Each way must end in the
// same verdict; plain text must be told apart by its first byte alone, and a
// failed session must stay failed.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/tls.h"
#include "../tests/unit/support/self_signed_pair.h"

using namespace kv;

namespace {

std::shared_ptr<const TlsContext> g_context;

// A self-signed P-256 certificate and its key, written to files for the load.
bool make_context() {
  char cert_path[] = "/tmp/kelvane-fuzz-cert-XXXXXX";
  char key_path[] = "/tmp/kelvane-fuzz-key-XXXXXX";
  int cfd = mkstemp(cert_path), kfd = mkstemp(key_path);
  if (cfd < 0 || kfd < 0) return false;
  close(cfd);
  close(kfd);
  bool ok = kvtest::write_self_signed_pair(EVP_EC_gen("P-256"), "fuzz.test", cert_path, key_path) &&
            load_tls_context({{cert_path, key_path}}, nullptr, &g_context).ok();
  unlink(cert_path);
  unlink(key_path);
  return ok;
}

bool over(TlsStep s) { return s != TlsStep::kWantRead && s != TlsStep::kWantWrite; }

TlsStep over_memory(const uint8_t* data, size_t size) {
  TlsSession s(g_context);
  s.feed(reinterpret_cast<const char*>(data), size);
  TlsStep st = s.handshake_step();
  std::string out;
  s.drain(&out);
  if (st == TlsStep::kFailed && s.handshake_step() != TlsStep::kFailed) abort();
  return st;
}

TlsStep over_socket(const uint8_t* data, size_t size, size_t piece) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) abort();
  TlsStep st = TlsStep::kWantRead;
  {
    TlsSession s(g_context, fds[0]);
    for (size_t at = 0; at < size && !over(st); at += piece) {
      size_t n = size - at < piece ? size - at : piece;
      if (send(fds[1], data + at, n, MSG_NOSIGNAL) != ssize_t(n)) abort();
      st = s.handshake_step();
    }
    if (st == TlsStep::kFailed && (s.handshake_step() != TlsStep::kFailed || s.valid())) abort();
  }
  close(fds[0]);
  close(fds[1]);
  return st;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!make_context()) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const TlsStep memory = over_memory(data, size);
  const TlsStep whole = over_socket(data, size, size);
  const TlsStep split = over_socket(data, size, 1 + size % 13);
  const uint8_t first = data[0];
  const bool plain =
      first == '\t' || first == '\n' || first == '\r' || (first >= 0x20 && first < 0x7f);
  if ((memory == TlsStep::kNotTls) != plain || (whole == TlsStep::kNotTls) != plain) abort();
  if (whole != split || whole != memory) abort();
  return 0;
}
