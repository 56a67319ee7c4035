#include "platform/tls.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/memory.h"

namespace kv {

namespace {

// The intermediate list: forward secrecy and AEAD only, in this order.
constexpr char kCiphers12[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";
constexpr char kCiphers13[] =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr char kGroups[] = "X25519:prime256v1:secp384r1";
// Sessions (cached or in tickets) resume for this long.
constexpr long kSessionSeconds = 12 * 3600;
// Entries of the server's session cache (TLS 1.2 clients without tickets).
constexpr long kSessionCacheEntries = 4096;
constexpr unsigned char kSessionIdContext[] = "kelvane";
constexpr size_t kFileRecord = 16384;

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using UniqueCtx = std::unique_ptr<SSL_CTX, CtxFree>;
using UniqueX509 = std::unique_ptr<X509, X509Free>;
using UniquePkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using UniqueBio = std::unique_ptr<BIO, BioFree>;

// The reason of the oldest error in this thread's queue ("" when none); the
// queue is emptied.
std::string library_reason() {
  unsigned long e = ERR_get_error();
  std::string text;
  if (e != 0) {
    const char* r = ERR_reason_error_string(e);
    if (r != nullptr) {
      text = r;
    } else {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      text = buf;
    }
  }
  ERR_clear_error();
  return text;
}

std::string errno_text(int err) { return std::strerror(err); }

// One receive of the handshake's first bytes, never waiting: kDone with *got
// bytes, kWantRead when none has come, kFailed (why in *failure) on an error
// or the client's close ("before" or "during" the handshake).
TlsStep receive_handshake_bytes(int fd, void* buf, size_t len, int flags, const char* when,
                                std::string* failure, ssize_t* got = nullptr) {
  ssize_t n;
  do {
    n = ::recv(fd, buf, len, flags | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return TlsStep::kWantRead;
  if (n < 0) {
    *failure = errno_text(errno);
    return TlsStep::kFailed;
  }
  if (n == 0) {
    *failure = std::string("the client closed the connection ") + when + " the handshake";
    return TlsStep::kFailed;
  }
  if (got != nullptr) *got = n;
  return TlsStep::kDone;
}


// No PEM pair is a megabyte.
constexpr size_t kPemFileMax = size_t(1) << 20;


TlsLoadResult failed(TlsLoad code, std::string message) { return {code, std::move(message)}; }

TlsLoadResult file_failure(const std::string& path, int err) {
  if (err == ENOENT) return failed(TlsLoad::kNotFound, path + ": file not found");
  return failed(TlsLoad::kUnreadable, path + ": cannot be read (" + errno_text(err) + ")");
}

// The key's passphrase: none can be given, so asking fails and says so.
int no_passphrase(char*, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  return -1;
}

bool pem_at_end() {
  unsigned long e = ERR_peek_last_error();
  bool end = ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
  if (end) ERR_clear_error();
  return end;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// The certificate's DNS names; its subject's common name when it has none.
std::vector<std::string> certificate_names(X509* leaf) {
  std::vector<std::string> names;
  auto* sans =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
  if (sans != nullptr) {
    for (int i = 0; i < sk_GENERAL_NAME_num(sans); i++) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(sans, i);
      if (g->type != GEN_DNS) continue;
      const ASN1_IA5STRING* s = g->d.dNSName;
      names.push_back(lower(std::string_view(
          reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), size_t(ASN1_STRING_length(s)))));
    }
    GENERAL_NAMES_free(sans);
  }
  if (!names.empty()) return names;
  X509_NAME* subject = X509_get_subject_name(leaf);
  int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at >= 0) {
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
    if (n > 0) names.push_back(lower(std::string_view(reinterpret_cast<char*>(utf8), size_t(n))));
    OPENSSL_free(utf8);
  }
  return names;
}

int ctx_keys_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Seals (enc 1) or opens (enc 0) a session ticket with the shared keys:
// 1 sealed, 2 opened (sealed anew; with the current key or the previous one),
// 0 an unknown key (a full handshake), -1 a failure.
int on_ticket_key(SSL* ssl, unsigned char name[16], unsigned char* iv, EVP_CIPHER_CTX* cipher,
                  EVP_MAC_CTX* mac, int enc) {
  auto* keys = static_cast<const TlsTicketKeys*>(
      SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ctx_keys_index()));
  if (keys == nullptr) return 0;
  TlsTicketKeys::Key key;
  bool is_current = true;
  if (enc == 1) {
    keys->current(&key);
    std::memcpy(name, key.name, 16);
    if (RAND_bytes(iv, 16) != 1) return -1;
  } else if (!keys->find(name, &key, &is_current)) {
    return 0;
  }
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_end()};
  bool ok = EVP_MAC_init(mac, key.hmac, sizeof key.hmac, params) == 1 &&
            (enc == 1 ? EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.aes, iv)
                      : EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.aes, iv)) == 1;
  OPENSSL_cleanse(&key, sizeof key);
  if (!ok) return -1;
  // A new ticket (2) after every resumption: a TLS 1.3 client uses a ticket
  // once, and a TLS 1.2 client keeps the session of its last connection,
  // so without one every other handshake of a client would be a full one.
  (void)is_current;
  return enc == 1 ? 1 : 2;
}

// ALPN: http/1.1 when the client offers it; anything else (h2 alone, say)
// gets no protocol and the handshake goes on.
int on_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
            unsigned int inlen, void*) {
  static const unsigned char kHttp11[] = "http/1.1";
  for (unsigned i = 0; i < inlen;) {
    unsigned len = in[i];
    if (i + 1 + len > inlen) break;
    if (len == 8 && std::memcmp(in + i + 1, kHttp11, 8) == 0) {
      *out = in + i + 1;
      *outlen = 8;
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// A context with the fixed settings and no certificate yet.
UniqueCtx new_server_context(bool ktls) {
  UniqueCtx ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return ctx;
  SSL_CTX* c = ctx.get();
  uint64_t options =
      SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE;
  if (ktls) options |= SSL_OP_ENABLE_KTLS;
  SSL_CTX_set_options(c, options);
  // Parked handshakes and idle connections give their record buffers back.
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                          SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A record is read in one receive (its header and body together, and
  // what follows it), not two.
  SSL_CTX_set_read_ahead(c, 1);
  bool ok = SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) == 1 &&
            SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) == 1 &&
            SSL_CTX_set_cipher_list(c, kCiphers12) == 1 &&
            SSL_CTX_set_ciphersuites(c, kCiphers13) == 1 &&
            SSL_CTX_set1_groups_list(c, kGroups) == 1 && SSL_CTX_set_dh_auto(c, 1) == 1 &&
            SSL_CTX_set_session_id_context(c, kSessionIdContext, sizeof kSessionIdContext - 1) == 1;
  if (!ok) return UniqueCtx();
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_SERVER);
  SSL_CTX_sess_set_cache_size(c, kSessionCacheEntries);
  SSL_CTX_set_timeout(c, kSessionSeconds);
  SSL_CTX_set_tlsext_ticket_key_evp_cb(c, on_ticket_key);
  SSL_CTX_set_alpn_select_cb(c, on_alpn, nullptr);
  return ctx;
}

void random_key(TlsTicketKeys::Key* k) {
  if (RAND_bytes(reinterpret_cast<unsigned char*>(k), sizeof *k) != 1) {
    // Without random bytes no ticket can be sealed safely: a name no ticket
    // carries still lets tickets fail over to full handshakes.
    std::memset(k, 0, sizeof *k);
  }
}

}  // namespace

// ---- ticket keys ----

TlsTicketKeys::TlsTicketKeys(uint32_t now_ms) {
  MutexLock hold(lock_);
  random_key(&current_);
  std::memset(&previous_, 0, sizeof previous_);
  rotated_at_ms_ = now_ms;
}

TlsTicketKeys::~TlsTicketKeys() {
  MutexLock hold(lock_);
  OPENSSL_cleanse(&current_, sizeof current_);
  OPENSSL_cleanse(&previous_, sizeof previous_);
}

void TlsTicketKeys::rotate(uint32_t now_ms) {
  Key fresh;
  random_key(&fresh);
  MutexLock hold(lock_);
  previous_ = current_;
  has_previous_ = true;
  current_ = fresh;
  rotated_at_ms_ = now_ms;
  rotations_++;
  OPENSSL_cleanse(&fresh, sizeof fresh);
}

bool TlsTicketKeys::rotate_if_due(uint32_t now_ms) {
  {
    MutexLock hold(lock_);
    if (now_ms - rotated_at_ms_ < kPeriodMs) return false;
  }
  rotate(now_ms);
  return true;
}

unsigned TlsTicketKeys::rotations() const {
  MutexLock hold(lock_);
  return rotations_;
}

void TlsTicketKeys::current(Key* out) const {
  MutexLock hold(lock_);
  *out = current_;
}

bool TlsTicketKeys::find(const uint8_t name[16], Key* out, bool* is_current) const {
  MutexLock hold(lock_);
  if (std::memcmp(name, current_.name, 16) == 0) {
    *out = current_;
    *is_current = true;
    return true;
  }
  if (has_previous_ && std::memcmp(name, previous_.name, 16) == 0) {
    *out = previous_;
    *is_current = false;
    return true;
  }
  return false;
}

// ---- kernel offload ----

namespace {

bool ulp_listed() {
  int fd = ::open("/proc/sys/net/ipv4/tcp_available_ulp", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[256];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  for (char* word = std::strtok(buf, " \n"); word != nullptr; word = std::strtok(nullptr, " \n"))
    if (std::strcmp(word, "tls") == 0) return true;
  return false;
}

// Sets the tls upper layer on a connected loopback socket, which loads the
// module when the system lets it be loaded.
bool ulp_settable() {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bool ok = false;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::listen(listener, 1) == 0 &&
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client >= 0 && ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
      ok = ::setsockopt(client, SOL_TCP, TCP_ULP, "tls", sizeof "tls") == 0;
    if (client >= 0) ::close(client);
  }
  ::close(listener);
  return ok;
}

}  // namespace

bool tls_kernel_offload_available() {
  static const bool available = ulp_listed() || ulp_settable();
  return available;
}

const char* tls_file_sending_text() {
  return tls_kernel_offload_available()
             ? "files over TLS: kTLS sendfile where the cipher allows"
             : "files over TLS: buffered writes (the kernel offers no tls module)";
}

// ---- names ----

bool tls_name_matches(std::string_view pattern, std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || pattern.empty()) return false;
  auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
      char x = a[i], y = b[i];
      if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
      if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
      if (x != y) return false;
    }
    return true;
  };
  if (pattern.size() > 2 && pattern[0] == '*' && pattern[1] == '.') {
    std::string_view base = pattern.substr(2);
    // "*.org" covers nothing: a wildcard stands beside two labels at least.
    if (base.find('.') == std::string_view::npos) return false;
    size_t dot = host.find('.');
    if (dot == 0 || dot == std::string_view::npos) return false;
    return same(host.substr(dot + 1), base);
  }
  return same(pattern, host);
}

// ---- context ----

struct TlsContext::Pair {
  UniqueCtx ctx;
  std::vector<std::string> names;
};

TlsContext::TlsContext() = default;
TlsContext::~TlsContext() = default;

std::vector<std::vector<std::string>> TlsContext::names() const {
  std::vector<std::vector<std::string>> out;
  for (const auto& p : pairs_) out.push_back(p->names);
  return out;
}

size_t TlsContext::pair_for(std::string_view host) const {
  for (size_t i = 0; i < pairs_.size(); i++)
    for (const std::string& n : pairs_[i]->names)
      if (n.rfind("*.", 0) != 0 && tls_name_matches(n, host)) return i;
  for (size_t i = 0; i < pairs_.size(); i++)
    for (const std::string& n : pairs_[i]->names)
      if (n.rfind("*.", 0) == 0 && tls_name_matches(n, host)) return i;
  return 0;
}

SSL_CTX* TlsContext::default_context() const { return pairs_.front()->ctx.get(); }

int TlsContext::on_server_name(SSL* ssl, int*, void* arg) {
  const auto* self = static_cast<const TlsContext*>(arg);
  const char* host = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (host == nullptr) return SSL_TLSEXT_ERR_OK;
  size_t at = self->pair_for(host);
  if (at != 0 && SSL_set_SSL_CTX(ssl, self->pairs_[at]->ctx.get()) == nullptr)
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  return SSL_TLSEXT_ERR_OK;
}

namespace {

// Reads one pair into ctx; its names into *names.
TlsLoadResult load_pair(const TlsPairFiles& files, SSL_CTX* ctx, std::vector<std::string>* names) {
  std::string cert_pem, key_pem;
  if (int err = read_small_file(files.cert, kPemFileMax, &cert_pem))
    return file_failure(files.cert, err);
  if (int err = read_small_file(files.key, kPemFileMax, &key_pem))
    return file_failure(files.key, err);
  ERR_clear_error();

  UniqueBio cert_bio(BIO_new_mem_buf(cert_pem.data(), int(cert_pem.size())));
  if (!cert_bio) return failed(TlsLoad::kLibrary, "no memory for the certificate");
  UniqueX509 leaf(PEM_read_bio_X509_AUX(cert_bio.get(), nullptr, nullptr, nullptr));
  if (!leaf) {
    std::string why = pem_at_end() || cert_pem.find("-----BEGIN") == std::string::npos
                          ? "no certificate"
                          : library_reason();
    ERR_clear_error();
    return failed(TlsLoad::kBadPem, files.cert + ": bad PEM (" + why + ")");
  }
  std::vector<UniqueX509> chain;
  for (;;) {
    UniqueX509 next(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
    if (!next) break;
    chain.push_back(std::move(next));
  }
  if (!pem_at_end())
    return failed(TlsLoad::kBadPem,
                  files.cert + ": bad PEM in the chain (" + library_reason() + ")");

  UniqueBio key_bio(BIO_new_mem_buf(key_pem.data(), int(key_pem.size())));
  if (!key_bio) return failed(TlsLoad::kLibrary, "no memory for the key");
  bool asked = false;
  UniquePkey key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, no_passphrase, &asked));
  const bool key_has_pem = key_pem.find("-----BEGIN") != std::string::npos;
  OPENSSL_cleanse(key_pem.data(), key_pem.size());
  if (!key) {
    if (asked) {
      ERR_clear_error();
      return failed(TlsLoad::kKeyEncrypted,
                    files.key + ": the key needs a passphrase (give it unencrypted)");
    }
    std::string why = pem_at_end() || !key_has_pem ? "no private key" : library_reason();
    ERR_clear_error();
    return failed(TlsLoad::kBadPem, files.key + ": bad PEM (" + why + ")");
  }
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return failed(TlsLoad::kKeyMismatch,
                  files.key + ": key does not match certificate " + files.cert);
  }
  if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1)
    return failed(TlsLoad::kRefused,
                  files.cert + ": certificate refused (" + library_reason() + ")");
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1)
    return failed(TlsLoad::kRefused, files.key + ": key refused (" + library_reason() + ")");
  for (UniqueX509& c : chain) {
    if (SSL_CTX_add1_chain_cert(ctx, c.get()) != 1)
      return failed(TlsLoad::kRefused,
                    files.cert + ": chain certificate refused (" + library_reason() + ")");
  }
  *names = certificate_names(leaf.get());
  return {};
}

}  // namespace

TlsLoadResult load_tls_context(const std::vector<TlsPairFiles>& pairs,
                               std::shared_ptr<TlsTicketKeys> keys,
                               std::shared_ptr<const TlsContext>* out) {
  if (pairs.empty()) return failed(TlsLoad::kNoPairs, "no certificate and key given");
  if (!keys) keys = std::make_shared<TlsTicketKeys>(clock_ms());
  std::shared_ptr<TlsContext> made(new TlsContext());
  made->ktls_ = tls_kernel_offload_available();
  made->keys_ = keys;
  for (const TlsPairFiles& files : pairs) {
    auto pair = std::make_unique<TlsContext::Pair>();
    pair->ctx = new_server_context(made->ktls_);
    if (!pair->ctx)
      return failed(TlsLoad::kLibrary,
                    "the TLS library made no context (" + library_reason() + ")");
    SSL_CTX_set_ex_data(pair->ctx.get(), ctx_keys_index(), keys.get());
    TlsLoadResult r = load_pair(files, pair->ctx.get(), &pair->names);
    if (!r.ok()) return r;
    made->pairs_.push_back(std::move(pair));
  }
  SSL_CTX* first = made->default_context();
  SSL_CTX_set_tlsext_servername_callback(first, TlsContext::on_server_name);
  SSL_CTX_set_tlsext_servername_arg(first, made.get());
  *out = std::move(made);
  return {};
}

std::vector<TlsWarning> tls_check_pair(const TlsPairFiles& pair, int64_t now) {
  std::vector<TlsWarning> out;
  struct stat st;
  if (::stat(pair.key.c_str(), &st) == 0 && (st.st_mode & S_IROTH) != 0)
    out.push_back(
        {TlsWarningKind::kKeyWorldReadable, pair.key + ": the key file is readable by every user"});
  std::string pem;
  if (read_small_file(pair.cert, kPemFileMax, &pem) != 0) return out;
  UniqueBio bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
  UniqueX509 leaf(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  if (!leaf) return out;
  time_t t = time_t(now);
  if (X509_cmp_time(X509_get0_notAfter(leaf.get()), &t) < 0)
    out.push_back({TlsWarningKind::kExpired, pair.cert + ": the certificate has expired"});
  if (X509_cmp_time(X509_get0_notBefore(leaf.get()), &t) > 0)
    out.push_back({TlsWarningKind::kNotYetValid, pair.cert + ": the certificate is not valid yet"});
  return out;
}

// ---- session ----

// Over a socket the library's session is made only once the client's first
// record (its ClientHello) is whole: a client that stalls before costs the
// bytes it sent, not a session.
TlsSession::TlsSession(std::shared_ptr<const TlsContext> context, int fd)
    : context_(std::move(context)), fd_(fd) {}

TlsSession::TlsSession(std::shared_ptr<const TlsContext> context) : context_(std::move(context)) {
  ssl_ = SSL_new(context_->default_context());
  if (ssl_ != nullptr) {
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    if (in_ == nullptr || out_ == nullptr) {
      BIO_free(in_);
      BIO_free(out_);
      in_ = out_ = nullptr;
      SSL_free(ssl_);
      ssl_ = nullptr;
    } else {
      // An empty input reads as "more to come", not as the end.
      BIO_set_mem_eof_return(in_, -1);
      SSL_set_bio(ssl_, in_, out_);
      SSL_set_accept_state(ssl_);
    }
  }
  ERR_clear_error();
}

namespace {
// Handshakes given up with the library's state made (clients that stalled
// after their ClientHello and timed out or left, handshakes that failed):
// each frees some 40 kB into the arena of the thread that ends it (the
// poller's, mostly), which glibc keeps resident; after this many (about
// 12 MB) the Watchdog's next cycle gives the free memory back.
constexpr unsigned kGivenUpPerRelease = 256;
// Only the count itself: relaxed.
std::atomic<unsigned> g_given_up{0};
}  // namespace

TlsSession::~TlsSession() {
  if (ssl_ == nullptr) return;
  const bool finished = SSL_is_init_finished(ssl_);
  // A connection that ends without close_notify (most clients just close)
  // would otherwise lose its session from the cache; one that failed has
  // lost it already, by the library's fatal alert.
  if (finished && failure_.empty())
    SSL_set_shutdown(ssl_, SSL_get_shutdown(ssl_) | SSL_SENT_SHUTDOWN);
  SSL_free(ssl_);
  if (!finished &&
      (g_given_up.fetch_add(1, std::memory_order_relaxed) + 1) % kGivenUpPerRelease == 0)
    ask_memory_release();
}

void TlsSession::feed(const char* data, size_t n) {
  if (in_ != nullptr && n > 0) BIO_write(in_, data, int(n));
}

size_t TlsSession::drain(std::string* out) {
  if (out_ == nullptr) return 0;
  char* p = nullptr;
  long n = BIO_get_mem_data(out_, &p);
  if (n <= 0) return 0;
  out->append(p, size_t(n));
  (void)BIO_reset(out_);
  return size_t(n);
}

void TlsSession::give_back(const char* data, size_t n) {
  if (fd_ >= 0 && ssl_ == nullptr && n > 0) first_record_.append(data, n);
}

// A TLS client begins with a handshake record (22); a plain request begins
// with a printable letter, a blank or an end of line.
TlsStep TlsSession::look_first_byte() {
  unsigned char first = 0;
  if (!first_record_.empty()) {
    first = static_cast<unsigned char>(first_record_[0]);
  } else if (fd_ < 0) {
    if (in_ == nullptr) {
      failure_ = "no TLS session";
      return TlsStep::kFailed;
    }
    char* p = nullptr;
    if (BIO_get_mem_data(in_, &p) <= 0) return TlsStep::kWantRead;
    first = static_cast<unsigned char>(p[0]);
  } else {
    if (TlsStep st = receive_handshake_bytes(fd_, &first, 1, MSG_PEEK, "before", &failure_);
        st != TlsStep::kDone)
      return st;
  }
  looked_ = true;
  if (first == '\t' || first == '\n' || first == '\r' || (first >= 0x20 && first < 0x7f))
    return TlsStep::kNotTls;
  return TlsStep::kDone;
}

TlsStep TlsSession::fail_step(int ssl_error) {
  switch (ssl_error) {
    case SSL_ERROR_WANT_READ:
      return TlsStep::kWantRead;
    case SSL_ERROR_WANT_WRITE:
      return TlsStep::kWantWrite;
    case SSL_ERROR_SYSCALL: {
      int err = errno;
      std::string why = library_reason();
      failure_ = !why.empty() ? why
                 : err != 0   ? errno_text(err)
                              : "the client closed the connection during the handshake";
      return TlsStep::kFailed;
    }
    case SSL_ERROR_ZERO_RETURN:
      ERR_clear_error();
      failure_ = "the client closed the connection during the handshake";
      return TlsStep::kFailed;
    default:
      failure_ = library_reason();
      if (failure_.empty()) failure_ = "handshake failed";
      return TlsStep::kFailed;
  }
}

// Reads the client's first record into first_record_, no byte past it,
// while it looks like a ClientHello's (a handshake record of TLS 1.x, no
// longer than a record may be); anything else goes to the library as it
// is, which judges it as it would have read it from the socket. The record
// grows with what arrives, never to the length its header claims: a client
// that claims 16 kB and stalls costs the bytes it sent.
TlsStep TlsSession::gather_first_record() {
  for (;;) {
    const size_t have = first_record_.size();
    size_t need = kRecordHeader;
    if (have >= 1 && uint8_t(first_record_[0]) != kHandshakeRecord) return TlsStep::kDone;
    if (have >= kRecordHeader) {
      size_t body = (size_t(uint8_t(first_record_[3])) << 8) | uint8_t(first_record_[4]);
      if (uint8_t(first_record_[1]) != 3 || body > kMaxRecordBody) return TlsStep::kDone;
      need = kRecordHeader + body;
    }
    if (have >= need) return TlsStep::kDone;
    char buf[kRecordHeader + kMaxRecordBody];
    ssize_t n = 0;
    if (TlsStep st = receive_handshake_bytes(fd_, buf, need - have, 0, "during", &failure_, &n);
        st != TlsStep::kDone)
      return st;
    first_record_.append(buf, size_t(n));
  }
}

// The library's session over the socket, its input the first record first.
TlsStep TlsSession::start_ssl() {
  ssl_ = SSL_new(context_->default_context());
  BIO* first = BIO_new_mem_buf(first_record_.data(), int(first_record_.size()));
  BIO* socket = BIO_new_socket(fd_, BIO_NOCLOSE);
  if (ssl_ == nullptr || first == nullptr || socket == nullptr) {
    BIO_free(first);
    BIO_free(socket);
    SSL_free(ssl_);
    ssl_ = nullptr;
    ERR_clear_error();
    failure_ = "no memory for a TLS session";
    return TlsStep::kFailed;
  }
  // Read to its end, the buffer reads as "more to come" until the socket
  // takes its place.
  BIO_set_mem_eof_return(first, -1);
  SSL_set_bio(ssl_, first, socket);
  SSL_set_accept_state(ssl_);
  on_first_record_ = true;
  return TlsStep::kDone;
}

// The first record has been read: the socket's BIO, the output until now,
// is the input too (one BIO for both ways, a reference for each), and the
// memory that held the record goes.
void TlsSession::read_from_socket() {
  BIO* socket = SSL_get_wbio(ssl_);
  BIO_up_ref(socket);
  SSL_set0_rbio(ssl_, socket);
  on_first_record_ = false;
  std::string().swap(first_record_);
}

TlsStep TlsSession::handshake_step() {
  if (broken_) return TlsStep::kFailed;
  if (!looked_) {
    TlsStep first = look_first_byte();
    if (first != TlsStep::kDone) return first;
  }
  if (ssl_ == nullptr) {
    TlsStep gathered = gather_first_record();
    if (gathered == TlsStep::kDone) gathered = start_ssl();
    if (gathered != TlsStep::kDone) {
      broken_ = gathered == TlsStep::kFailed;
      return gathered;
    }
  }
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int rc = SSL_do_handshake(ssl_);
    int e = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
    // The first record has been read: the socket is the input from now on
    // (the memory holding it was only borrowed).
    if (on_first_record_ && BIO_ctrl_pending(SSL_get_rbio(ssl_)) == 0) {
      read_from_socket();
      if (e == SSL_ERROR_WANT_READ) continue;
    }
    if (rc == 1) return TlsStep::kDone;
    TlsStep st = fail_step(e);
    if (st == TlsStep::kFailed) broken_ = true;
    return st;
  }
}

TlsIoResult TlsSession::fail_io(int ssl_error) {
  switch (ssl_error) {
    case SSL_ERROR_WANT_READ:
      return {TlsIo::kWantRead};
    case SSL_ERROR_WANT_WRITE:
      return {TlsIo::kWantWrite};
    case SSL_ERROR_ZERO_RETURN:
      ERR_clear_error();
      return {TlsIo::kClosed};
    case SSL_ERROR_SYSCALL: {
      int err = errno;
      std::string why = library_reason();
      // The end of the stream without close_notify: many clients just close.
      if (why.empty() && err == 0) return {TlsIo::kClosed};
      failure_ = !why.empty() ? why : errno_text(err);
      return {TlsIo::kFailed};
    }
    default: {
      // OpenSSL 3 reports a close without close_notify as an error of its own.
      const unsigned long e = ERR_peek_error();
      if (ERR_GET_LIB(e) == ERR_LIB_SSL &&
          ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        return {TlsIo::kClosed};
      }
      std::string why = library_reason();
      failure_ = why.empty() ? "TLS failure" : why;
      return {TlsIo::kFailed};
    }
  }
}

TlsIoResult TlsSession::not_ready() {
  if (failure_.empty()) failure_ = "the handshake is not done";
  return {TlsIo::kFailed};
}

TlsIoResult TlsSession::read(char* buf, size_t n) {
  if (ssl_ == nullptr) return not_ready();
  ERR_clear_error();
  errno = 0;
  size_t got = 0;
  if (SSL_read_ex(ssl_, buf, n, &got) == 1) return {TlsIo::kBytes, got};
  return fail_io(SSL_get_error(ssl_, 0));
}

TlsIoResult TlsSession::write(const char* buf, size_t n) {
  if (ssl_ == nullptr) return not_ready();
  if (n == 0) return {TlsIo::kBytes, 0};
  ERR_clear_error();
  errno = 0;
  size_t put = 0;
  if (SSL_write_ex(ssl_, buf, n, &put) == 1) return {TlsIo::kBytes, put};
  return fail_io(SSL_get_error(ssl_, 0));
}

bool TlsSession::kernel_sends() const {
  return ssl_ != nullptr && BIO_get_ktls_send(SSL_get_wbio(ssl_));
}

const char* TlsSession::file_sending_text() const {
  return kernel_sends() ? "kTLS sendfile" : "buffered TLS writes";
}

TlsIoResult TlsSession::send_file(int file_fd, int64_t* offset, size_t count) {
  if (ssl_ == nullptr) return not_ready();
  if (count == 0) return {TlsIo::kBytes, 0};
  if (file_pending_ == 0 && kernel_sends()) {
    ERR_clear_error();
    errno = 0;
    ossl_ssize_t sent = SSL_sendfile(ssl_, file_fd, off_t(*offset), count, 0);
    if (sent >= 0) {
      *offset += sent;
      return {TlsIo::kBytes, size_t(sent)};
    }
    return fail_io(SSL_get_error(ssl_, int(sent)));
  }
  if (file_pending_ == 0) {
    if (!file_buf_) file_buf_ = std::make_unique<char[]>(kFileRecord);
    size_t want = count < kFileRecord ? count : kFileRecord;
    ssize_t got;
    do {
      got = ::pread(file_fd, file_buf_.get(), want, off_t(*offset));
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      failure_ = "file read: " + errno_text(errno);
      return {TlsIo::kFailed};
    }
    if (got == 0) return {TlsIo::kBytes, 0};
    file_pending_ = size_t(got);
  }
  TlsIoResult r = write(file_buf_.get(), file_pending_);
  if (r.what != TlsIo::kBytes) return r;
  if (r.bytes < file_pending_)
    std::memmove(file_buf_.get(), file_buf_.get() + r.bytes, file_pending_ - r.bytes);
  file_pending_ -= r.bytes;
  *offset += int64_t(r.bytes);
  return r;
}

void TlsSession::shutdown() {
  if (ssl_ == nullptr || !SSL_is_init_finished(ssl_)) return;
  ERR_clear_error();
  (void)SSL_shutdown(ssl_);
  ERR_clear_error();
}

const char* TlsSession::version() const { return ssl_ ? SSL_get_version(ssl_) : ""; }

const char* TlsSession::cipher() const {
  const char* c = ssl_ ? SSL_get_cipher_name(ssl_) : nullptr;
  return c != nullptr && std::strcmp(c, "(NONE)") != 0 ? c : "";
}

const char* TlsSession::sni() const {
  const char* h = ssl_ ? SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name) : nullptr;
  return h != nullptr ? h : "";
}

std::string TlsSession::alpn() const {
  const unsigned char* p = nullptr;
  unsigned len = 0;
  if (ssl_ != nullptr) SSL_get0_alpn_selected(ssl_, &p, &len);
  return p != nullptr ? std::string(reinterpret_cast<const char*>(p), len) : std::string();
}

bool TlsSession::resumed() const { return ssl_ != nullptr && SSL_session_reused(ssl_) == 1; }

size_t TlsSession::pending() const {
  if (ssl_ == nullptr || !SSL_is_init_finished(ssl_)) return 0;
  // Read ahead: bytes of a record not yet decrypted count too, as no input
  // would announce them.
  const int decrypted = SSL_pending(ssl_);
  return decrypted > 0 ? size_t(decrypted) : SSL_has_pending(ssl_) == 1 ? 1 : 0;
}

// ---- waiting helpers ----

namespace {

// Waits for the socket to become readable or writable until the deadline;
// false when the deadline passed (or the socket cannot be waited on).
bool wait_socket(int fd, bool for_write, uint32_t deadline_ms) {
  if (fd < 0) return false;
  for (;;) {
    int32_t left = int32_t(deadline_ms - clock_ms());
    if (left <= 0) return false;
    pollfd p{fd, short(for_write ? POLLOUT : POLLIN), 0};
    int rc = ::poll(&p, 1, left);
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

}  // namespace

TlsStep tls_handshake_by(TlsSession& s, uint32_t deadline_ms) {
  for (;;) {
    TlsStep st = s.handshake_step();
    if (st != TlsStep::kWantRead && st != TlsStep::kWantWrite) return st;
    if (!wait_socket(s.fd(), st == TlsStep::kWantWrite, deadline_ms)) return TlsStep::kTimedOut;
  }
}

TlsIoResult tls_read_by(TlsSession& s, char* buf, size_t n, uint32_t deadline_ms) {
  for (;;) {
    TlsIoResult r = s.read(buf, n);
    if (r.what != TlsIo::kWantRead && r.what != TlsIo::kWantWrite) return r;
    if (!wait_socket(s.fd(), r.what == TlsIo::kWantWrite, deadline_ms)) return {TlsIo::kTimedOut};
  }
}

TlsIoResult tls_write_all_by(TlsSession& s, const char* buf, size_t n, uint32_t deadline_ms) {
  size_t done = 0;
  while (done < n) {
    TlsIoResult r = s.write(buf + done, n - done);
    if (r.what == TlsIo::kBytes) {
      done += r.bytes;
      continue;
    }
    if (r.what != TlsIo::kWantRead && r.what != TlsIo::kWantWrite) return {r.what, done};
    if (!wait_socket(s.fd(), r.what == TlsIo::kWantWrite, deadline_ms))
      return {TlsIo::kTimedOut, done};
  }
  return {TlsIo::kBytes, n};
}

TlsIoResult tls_send_file_by(TlsSession& s, int file_fd, int64_t* offset, size_t count,
                             uint32_t deadline_ms) {
  size_t done = 0;
  while (done < count) {
    TlsIoResult r = s.send_file(file_fd, offset, count - done);
    if (r.what == TlsIo::kBytes) {
      if (r.bytes == 0) break;  // the file's end
      done += r.bytes;
      continue;
    }
    if (r.what != TlsIo::kWantRead && r.what != TlsIo::kWantWrite) return {r.what, done};
    if (!wait_socket(s.fd(), r.what == TlsIo::kWantWrite, deadline_ms))
      return {TlsIo::kTimedOut, done};
  }
  return {TlsIo::kBytes, done};
}

}  // namespace kv
