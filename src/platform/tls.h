// TLS over OpenSSL 3: the server's certificates (one or more PEM pairs, the
// one whose names match the client's SNI serving), the ticket keys shared by
// every context so a reload keeps resumption working, and one connection's
// session over a non-blocking socket (or over memory, for fuzzing) with named
// results for each step. Nothing here waits unless its name says "_by": those
// wait on the socket with poll, up to a deadline.
//
// The settings are fixed: TLS 1.2 and 1.3 only, no renegotiation, no
// compression, the intermediate cipher list with the server's order, the
// groups X25519, P-256, P-384, ALPN "http/1.1" only, session tickets and a
// server session cache, kernel TLS when the kernel offers it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;

namespace kv {

// One certificate file (the leaf first, then its chain) and its key file.
struct TlsPairFiles {
  std::string cert;
  std::string key;
};

// Why a set of pairs could not become a context.
enum class TlsLoad : uint8_t {
  kOk,
  kNoPairs,       // no pair was given
  kNotFound,      // a file does not exist
  kUnreadable,    // a file exists but cannot be read
  kBadPem,        // no certificate, no key, or a broken PEM block
  kKeyEncrypted,  // the key needs a passphrase, which the server cannot ask for
  kKeyMismatch,   // the key is not the certificate's
  kRefused,       // the library will not use it (a key too small, ...)
  kLibrary,       // the library could not make a context
};

// The result of a load: the code and, unless kOk, a one-line message for the
// console naming the file ("site.key: key does not match certificate site.pem").
struct [[nodiscard]] TlsLoadResult {
  TlsLoad code = TlsLoad::kOk;
  std::string message;
  bool ok() const { return code == TlsLoad::kOk; }
};

// A warning about a pair that loads: kinds the console says once at start.
enum class TlsWarningKind : uint8_t {
  kKeyWorldReadable,  // the key file's mode lets every user read it
  kExpired,           // the certificate's notAfter has passed
  kNotYetValid,       // the certificate's notBefore is still to come
};
struct TlsWarning {
  TlsWarningKind kind;
  std::string message;
};

// Warnings for one pair; files that do not load give none (the load says why).
// now: seconds since 1970.
std::vector<TlsWarning> tls_check_pair(const TlsPairFiles& pair, int64_t now);

// The session ticket keys: a current key that seals new tickets and the one
// before it, which still opens tickets (which are then sealed anew). Shared by
// every context made with it, so tickets survive a reload. Thread-safe.
class TlsTicketKeys {
 public:
  // How often rotate_if_due rotates: a ticket opens for at most twice this.
  static constexpr uint32_t kPeriodMs = 12u * 3600u * 1000u;

  explicit TlsTicketKeys(uint32_t now_ms);
  TlsTicketKeys(const TlsTicketKeys&) = delete;
  TlsTicketKeys& operator=(const TlsTicketKeys&) = delete;
  ~TlsTicketKeys();

  // A new current key; the current one becomes the previous one, and the
  // previous one is forgotten (its tickets give full handshakes).
  void rotate(uint32_t now_ms) EXCLUDES(lock_);
  // Rotates when kPeriodMs has passed since the last rotation (now_ms from
  // clock_ms(), compared with wrapping). True when it rotated.
  bool rotate_if_due(uint32_t now_ms) EXCLUDES(lock_);
  // How many rotations so far (for a DIAG line).
  unsigned rotations() const EXCLUDES(lock_);

  struct Key {
    uint8_t name[16];
    uint8_t aes[32];
    uint8_t hmac[32];
  };
  // For the library's ticket callback: the current key (seal) or the key
  // named name, saying whether it is the current one (open).
  void current(Key* out) const EXCLUDES(lock_);
  bool find(const uint8_t name[16], Key* out, bool* is_current) const EXCLUDES(lock_);

 private:
  mutable Mutex lock_;
  Key current_ GUARDED_BY(lock_);
  Key previous_ GUARDED_BY(lock_);
  bool has_previous_ GUARDED_BY(lock_) = false;
  uint32_t rotated_at_ms_ GUARDED_BY(lock_);
  unsigned rotations_ GUARDED_BY(lock_) = 0;
};

// Whether the kernel offers TLS offload (its "tls" upper-layer protocol):
// asked once, then remembered.
bool tls_kernel_offload_available();
// For a DIAG line: how files leave over TLS on this machine.
const char* tls_file_sending_text();

// The certificates in force, with the fixed settings. Made whole by
// load_tls_context and never changed after (a reload makes a new one):
// sessions hold it by shared_ptr, so connections in progress keep theirs.
class TlsContext {
 public:
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // The names of each pair, as matched (lower case), in the order given.
  std::vector<std::vector<std::string>> names() const;
  // The pair that serves host (an SNI name): the first whose names hold it
  // exactly, else the first with a wildcard that covers it, else the first.
  size_t pair_for(std::string_view host) const;
  bool kernel_offload() const { return ktls_; }

  // For TlsSession: the library's context of the default pair.
  SSL_CTX* default_context() const;

  struct Pair;  // one pair's library context and names (tls.cc)

 private:
  friend TlsLoadResult load_tls_context(const std::vector<TlsPairFiles>&,
                                        std::shared_ptr<TlsTicketKeys>,
                                        std::shared_ptr<const TlsContext>*);
  TlsContext();
  static int on_server_name(SSL* ssl, int* alert, void* arg);

  std::vector<std::unique_ptr<Pair>> pairs_;
  std::shared_ptr<TlsTicketKeys> keys_;
  bool ktls_ = false;
};

// Reads every pair and makes a new context (into *out, untouched on failure).
// keys: the ticket keys to share (a reload passes the same ones).
TlsLoadResult load_tls_context(const std::vector<TlsPairFiles>& pairs,
                               std::shared_ptr<TlsTicketKeys> keys,
                               std::shared_ptr<const TlsContext>* out);

// True when pattern (a certificate name, "*.example.org" covering one label)
// names host; both compared without case, a final dot of host ignored.
bool tls_name_matches(std::string_view pattern, std::string_view host);

// What one handshake step came to.
enum class TlsStep : uint8_t {
  kDone,       // the handshake is over: read and write
  kWantRead,   // wait until the socket is readable, then step again
  kWantWrite,  // wait until the socket is writable, then step again
  kFailed,     // the handshake failed (failure() says why): close
  kNotTls,     // the client's first byte is plain text (an HTTP or Gopher
               // request); nothing was taken from the socket
  kTimedOut,   // (tls_handshake_by only) the deadline passed
};

// What one read, write or file send came to.
enum class TlsIo : uint8_t {
  kBytes,  // `bytes` moved (0 only for a file send at the file's end)
  kWantRead,
  kWantWrite,  // a write: call again with the same bytes (they may move)
  kClosed,     // the client closed (with or without close_notify)
  kFailed,     // failure() says why
  kTimedOut,   // (the _by helpers only) the deadline passed
};
struct TlsIoResult {
  TlsIo what;
  size_t bytes = 0;
};

// One connection's TLS, server side. Owns its SSL; borrows the socket, which
// must be non-blocking and outlive the session. Over a socket the SSL is made
// only once the client's first record (its ClientHello) is whole, so a client
// that stalls before costs the bytes of that record read so far. Not
// thread-safe: one owner at a time (a loop, then the thread that serves it).
class TlsSession {
 public:
  // Over the socket fd.
  TlsSession(std::shared_ptr<const TlsContext> context, int fd);
  // Over memory: the client's bytes go in by feed(), the server's come out
  // by drain().
  explicit TlsSession(std::shared_ptr<const TlsContext> context);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // False once the session has failed (or memory ran short making it).
  bool valid() const { return !broken_; }

  TlsStep handshake_step();
  TlsIoResult read(char* buf, size_t n);
  TlsIoResult write(const char* buf, size_t n);
  // Sends up to count bytes of file_fd from *offset (advanced by what was
  // sent): SSL_sendfile when the kernel encrypts for this connection, else
  // the bytes read into a record buffer and written (a write that must wait
  // keeps them for the next call, which must name the same file and offset).
  TlsIoResult send_file(int file_fd, int64_t* offset, size_t count);
  // Sends close_notify if it can without waiting; the socket stays open.
  void shutdown();

  // Why the last step failed ("unsupported protocol", "the client closed
  // the connection during the handshake", ...).
  const std::string& failure() const { return failure_; }
  // After the handshake: "TLSv1.3", the cipher's name, the SNI host name
  // ("" without one), the ALPN protocol chosen ("" without one).
  const char* version() const;
  const char* cipher() const;
  const char* sni() const;
  std::string alpn() const;
  bool resumed() const;
  // Decrypted bytes the library holds that a read would give at once (the
  // socket may have nothing more to say).
  size_t pending() const;
  // Whether files leave by the kernel (kTLS sendfile), and its DIAG text.
  bool kernel_sends() const;
  const char* file_sending_text() const;

  int fd() const { return fd_; }
  // Over a socket, before the first step: bytes of the client's first
  // record that were read from the socket already (behind a PROXY header),
  // taken as if they came first from it.
  void give_back(const char* data, size_t n);
  // Memory transport only.
  void feed(const char* data, size_t n);
  size_t drain(std::string* out);

 private:
  TlsStep fail_step(int ssl_error);
  TlsIoResult fail_io(int ssl_error);
  TlsIoResult not_ready();
  TlsStep look_first_byte();
  TlsStep gather_first_record();
  TlsStep start_ssl();
  void read_from_socket();

  static constexpr size_t kRecordHeader = 5;
  static constexpr uint8_t kHandshakeRecord = 22;
  // A plaintext record's longest body.
  static constexpr size_t kMaxRecordBody = 16384;

  std::shared_ptr<const TlsContext> context_;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  BIO* in_ = nullptr;  // memory transport: owned by ssl_
  BIO* out_ = nullptr;
  bool looked_ = false;  // the first byte was seen to be a handshake's
  bool broken_ = false;  // failed: nothing more is tried
  // Over a socket: the client's first record while it arrives, then the
  // library's input until it has read it.
  std::string first_record_;
  bool on_first_record_ = false;
  std::string failure_;
  // The file send fallback's record buffer (made by the first send_file)
  // and the bytes in it that the connection has not taken yet.
  std::unique_ptr<char[]> file_buf_;
  size_t file_pending_ = 0;
};

// Waiting helpers for a thread that serves one connection: each steps or
// retries, waiting on the socket with poll between want_read and want_write,
// until done or deadline_ms (a clock_ms() value) has passed.
TlsStep tls_handshake_by(TlsSession& s, uint32_t deadline_ms);
// Reads at least one byte.
TlsIoResult tls_read_by(TlsSession& s, char* buf, size_t n, uint32_t deadline_ms);
// Writes all n bytes; bytes says how many were written (all, unless it failed
// or timed out).
TlsIoResult tls_write_all_by(TlsSession& s, const char* buf, size_t n, uint32_t deadline_ms);
// Sends count bytes of the file from *offset (advanced), or up to its end;
// bytes says how many were sent.
TlsIoResult tls_send_file_by(TlsSession& s, int file_fd, int64_t* offset, size_t count,
                             uint32_t deadline_ms);

}  // namespace kv
