// IPv4 and IPv6 sockets over the BSD socket calls.
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "platform/thread.h"

namespace kv {

// Turns NetAddress values into the structures of the socket calls and back, and wraps those calls
// so that failures come back as -1 with errno left for the caller. The caller passes that errno to
// the error class functions, which decide what the failure means. Accepted connections are
// non-blocking, so the receive and send calls return at once and the poll waits are where a caller
// blocks. Name lookups and the scan of the kernel's TCP tables stand apart from this and work on
// no socket of the caller's.
static_assert(kAddressTextSize == INET6_ADDRSTRLEN);

namespace {

// An address and port as the socket calls take them.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};

// Only the family, port and address are filled in; the rest stays zero from the initializer, so an
// IPv6 address carries no scope. The length must fit the family, as bind and getnameinfo are given
// it.
SocketAddress to_socket_address(const NetAddress& a, unsigned port) {
  SocketAddress s;
  if (a.v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&s.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(uint16_t(port));
    std::memcpy(&in6->sin6_addr, a.bytes, 16);
    s.length = sizeof(sockaddr_in6);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&s.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(uint16_t(port));
    std::memcpy(&in->sin_addr, a.bytes, 4);
    s.length = sizeof(sockaddr_in);
  }
  return s;
}

// The address of a socket address; an IPv4-mapped IPv6 address becomes the
// IPv4 address it carries.
NetAddress from_socket_address(const sockaddr_storage& s, unsigned* port) {
  NetAddress a;
  if (s.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&s);
    if (port != nullptr) *port = ntohs(in6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      std::memcpy(a.bytes, in6->sin6_addr.s6_addr + 12, 4);
    } else {
      a.v6 = true;
      std::memcpy(a.bytes, in6->sin6_addr.s6_addr, 16);
    }
  } else if (s.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&s);
    if (port != nullptr) *port = ntohs(in->sin_port);
    std::memcpy(a.bytes, &in->sin_addr, 4);
  }
  return a;
}

}  // namespace

NetAddress ipv4_address(uint32_t value) {
  NetAddress a;
  // Network order puts the high byte first: 0x7f000001 becomes the bytes 7f 00 00 01, which is
  // 127.0.0.1.
  const uint32_t n = htonl(value);
  std::memcpy(a.bytes, &n, 4);
  return a;
}

bool is_loopback(const NetAddress& a) {
  if (!a.v6) return a == ipv4_address(0x7f000001u);
  in6_addr in6;
  std::memcpy(&in6, a.bytes, 16);
  return IN6_IS_ADDR_LOOPBACK(&in6);
}

// Equality covers all sixteen bytes, so whoever fills in an IPv4 address must leave the last
// twelve at zero.
bool is_unspecified(const NetAddress& a) { return a == NetAddress{} || a == NetAddress{true, {}}; }

bool parse_address(const char* text, NetAddress* address) {
  NetAddress a;
  if (::inet_pton(AF_INET, text, a.bytes) == 1) {
    *address = a;
    return true;
  }
  // inet_pton takes no zone, so a link-local address with its "%lo" is
  // refused here.
  sockaddr_storage s{};
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&s);
  // from_socket_address goes by the family, so it must be set here; the detour through it turns a
  // mapped literal into plain IPv4. On failure *address is left untouched.
  s.ss_family = AF_INET6;
  if (::inet_pton(AF_INET6, text, &in6->sin6_addr) != 1) return false;
  *address = from_socket_address(s, nullptr);
  return true;
}

bool parse_address_literal(std::string_view text, NetAddress* address) {
  // At most 45 characters pass, which leaves the last byte of the buffer for the NUL that
  // inet_pton needs and a string_view does not promise.
  if (text.empty() || text.size() >= kAddressTextSize) return false;
  char buffer[kAddressTextSize];
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return parse_address(buffer, address);
}

void format_address(const NetAddress& a, char* out) {
  if (::inet_ntop(a.v6 ? AF_INET6 : AF_INET, a.bytes, out, kAddressTextSize) == nullptr)
    out[0] = '\0';
}

int socket_errno() { return errno; }

int socket_create(Socket* out, bool v6) {
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // From here the descriptor has an owner, so the failure return below closes it.
  Socket s(fd);
  int off = 0;
  // Set explicitly because the default for new sockets is a system setting.
  if (v6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) return -1;
  *out = std::move(s);
  return 0;
}

int socket_set_reuse(int fd) {
  int one = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 ? 0 : -1;
}

int socket_bind(int fd, const NetAddress& address, unsigned port) {
  SocketAddress a = to_socket_address(address, port);
  return ::bind(fd, a.get(), a.length) == 0 ? 0 : -1;
}

int socket_listen(int fd, int backlog) { return ::listen(fd, backlog) == 0 ? 0 : -1; }

int socket_set_defer_accept(int fd, int seconds) {
  return ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds) == 0 ? 0 : -1;
}

// On Linux a shut-down listener fails every accept, blocked or new, with EINVAL.
void socket_stop_accepting(int fd) { ::shutdown(fd, SHUT_RD); }

int socket_listener_facts(int fd, ListenerFacts* out) {
  *out = ListenerFacts{};
  // The type, protocol, family and listening state are asked for first, since they decide whether
  // the bound address can be read as an IP address at all.
  int type = 0, protocol = 0, domain = 0, accepting = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return -1;
  len = sizeof protocol;
  if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) != 0) return -1;
  len = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) return -1;
  len = sizeof accepting;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0) return -1;
  out->tcp_stream =
      type == SOCK_STREAM && protocol == IPPROTO_TCP && (domain == AF_INET || domain == AF_INET6);
  out->listening = accepting != 0;
  out->v6 = domain == AF_INET6;
  // Another kind of socket, such as a Unix one, is still a successful answer: the caller sees
  // tcp_stream false, with address and port left at their zero values.
  if (!out->tcp_stream) return 0;
  SocketAddress a;
  a.length = sizeof a.storage;
  if (::getsockname(fd, a.get(), &a.length) != 0) return -1;
  // Kept as bound: a dual-stack :: stays IPv6, so the family can be compared.
  if (a.storage.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.storage);
    out->address.v6 = true;
    std::memcpy(out->address.bytes, in6->sin6_addr.s6_addr, 16);
    out->port = ntohs(in6->sin6_port);
  } else {
    out->address = from_socket_address(a.storage, &out->port);
  }
  return 0;
}

int socket_set_nonblocking(int fd) {
  // The flags are read first so that the others survive the change; F_SETFL replaces the whole
  // set.
  int fl = ::fcntl(fd, F_GETFL);
  return fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0 ? -1 : 0;
}

int socket_set_blocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  return fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0 ? -1 : 0;
}

int socket_prepare_handed(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  // O_NONBLOCK belongs to the open file description, so other holders of this listener see it as
  // well; FD_CLOEXEC below belongs to this descriptor alone.
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) return -1;
  int fdfl = ::fcntl(fd, F_GETFD);
  if (fdfl < 0 || ::fcntl(fd, F_SETFD, fdfl | FD_CLOEXEC) != 0) return -1;
  return 0;
}

ConnectionWait::ConnectionWait(int listener) {
  if (listener < 0) return;
  fd_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!fd_.valid()) return;
  // Level-triggered and exclusive: a waiting connection wakes one acceptor
  // (or a few), and wakes one again until it is taken.
  epoll_event e{};
  e.events = EPOLLIN | EPOLLEXCLUSIVE;
  // Without the listener in it the epoll descriptor would only ever time out, so it is dropped and
  // valid() tells the caller.
  if (::epoll_ctl(fd_.fd(), EPOLL_CTL_ADD, listener, &e) != 0) fd_.reset();
}

int ConnectionWait::wait(unsigned ms) {
  epoll_event e{};
  int n = ::epoll_wait(fd_.fd(), &e, 1, int(ms));
  // A signal counts as a time-out, so a wait may end before ms has passed.
  if (n < 0) return errno == EINTR ? 0 : -1;
  return n > 0 ? 1 : 0;
}

int socket_accept(int fd, NetAddress* peer_address, unsigned* peer_port) {
  SocketAddress a;
  a.length = sizeof a.storage;
  // Linux does not hand the listener's flags on to the new socket, so both are asked for here, in
  // one step that leaves no gap for a fork and exec to inherit the descriptor.
  int c = ::accept4(fd, a.get(), &a.length, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (c < 0) return -1;
  *peer_address = from_socket_address(a.storage, peer_port);
  return c;
}

int socket_local_address(int fd, NetAddress* address) {
  SocketAddress a;
  a.length = sizeof a.storage;
  if (::getsockname(fd, a.get(), &a.length) != 0) return -1;
  *address = from_socket_address(a.storage, nullptr);
  return 0;
}

int socket_set_send_buffer(int fd, int bytes) {
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0 ? 0 : -1;
}

int socket_set_linger(int fd, bool on, int seconds) {
  // With on set and seconds 0, closing a TCP socket drops unsent data and resets the connection.
  linger l{on ? 1 : 0, seconds};
  return ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0 ? 0 : -1;
}

int socket_set_nagle(int fd, bool on) {
  // The option is the reverse of the argument: TCP_NODELAY at 1 turns Nagle's algorithm off.
  int nodelay = on ? 0 : 1;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay) == 0 ? 0 : -1;
}

long socket_recv_now(int fd, char* buf, size_t len) {
  for (;;) {
    ssize_t n = ::recv(fd, buf, len, MSG_DONTWAIT);
    // A 0 is passed on as it is: the peer has ended its side of the stream.
    if (n >= 0 || errno != EINTR) return long(n);
  }
}

long socket_send_now(int fd, const char* buf, size_t len) {
  for (;;) {
    ssize_t n = ::send(fd, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0 || errno != EINTR) return long(n);
  }
}

long socket_sendfile(int fd, int file_fd, int64_t* offset, size_t count) {
  for (;;) {
    // The kernel advances this copy and leaves the file's own position alone, so *offset moves
    // only when bytes were sent, and a retry starts from the same place.
    off_t at = off_t(*offset);
    ssize_t n = ::sendfile(fd, file_fd, &at, count);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) *offset = int64_t(at);
    return long(n);
  }
}

int socket_wait_readable(int fd, unsigned ms) {
  pollfd p{fd, POLLIN | POLLPRI, 0};
  int rc = ::poll(&p, 1, int(ms));
  if (rc < 0) return errno == EINTR ? 0 : -1;
  if (rc == 0) return 0;
  // POLLNVAL means fd is not open. POLLERR and POLLHUP count as readable, so the next receive
  // reports the error or the end.
  if (p.revents & POLLNVAL) return -1;
  return 1;
}

int socket_wait_writable(int fd, unsigned ms) {
  pollfd p{fd, POLLOUT, 0};
  int rc = ::poll(&p, 1, int(ms));
  if (rc < 0) return errno == EINTR ? 0 : -1;
  if (rc == 0) return 0;
  if (p.revents & POLLNVAL) return -1;
  return 1;
}

void socket_discard_pending(int fd) {
  char buf[4096];
  // Sixteen rounds of 4096 bytes bound this at 65536, so a peer that keeps sending cannot hold the
  // caller here. An interrupted receive uses up a round.
  for (int i = 0; i < 16; i++) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0 && !(n < 0 && errno == EINTR)) return;
  }
}

void socket_shutdown(int fd) { ::shutdown(fd, SHUT_RDWR); }

void socket_close(int fd) { ::close(fd); }

bool socket_error_is_would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

bool socket_error_is_reset(int err) { return err == ECONNRESET || err == EPIPE; }

bool socket_error_is_aborted(int err) { return err == ECONNABORTED; }

bool socket_error_is_network_down(int err) {
  return err == ENETDOWN || err == ENETUNREACH || err == EHOSTUNREACH || err == EHOSTDOWN ||
         err == ETIMEDOUT || err == ENETRESET;
}

bool socket_error_is_shortage(int err) {
  // EMFILE is the process's own descriptor limit, ENFILE the whole system's.
  return err == ENOBUFS || err == ENOMEM || err == EMFILE || err == ENFILE;
}

bool socket_error_is_in_use(int err) { return err == EADDRINUSE; }

bool socket_error_is_unbound(int err) { return err == EINVAL; }

// EINVAL is also what socket_error_is_unbound accepts, so the class to ask depends on the call
// that failed.
bool socket_error_is_no_sendfile(int err) { return err == EINVAL || err == ENOSYS; }

bool socket_error_is_client_gone(int err) {
  // accept(2) passes on the pending errors of the new connection.
  return err == ECONNABORTED || err == EINTR || err == EPROTO || err == EAGAIN ||
         err == ENETDOWN || err == ENOPROTOOPT || err == EHOSTDOWN || err == ENONET ||
         err == EHOSTUNREACH || err == EOPNOTSUPP || err == ENETUNREACH || err == ECONNRESET ||
         err == ETIMEDOUT;
}

bool host_name(char* out, size_t size) {
  if (::gethostname(out, size) != 0) return false;
  // A name cut to fit may come back without its NUL. size must be at least 1.
  out[size - 1] = '\0';
  return true;
}

namespace {

// A name lookup that its caller may stop waiting for: the lookup thread
// keeps it alive to its end. done publishes address.
struct NameLookup {
  std::string name;
  NetAddress address;
  Event done;
};

NetAddress first_ipv4_now(const char* name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // One socket type keeps the resolver from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &res) != 0 || res == nullptr) return NetAddress{};
  NetAddress a;
  std::memcpy(a.bytes, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, 4);
  ::freeaddrinfo(res);
  return a;
}

}  // namespace

bool resolve_first_ipv4(const char* name, unsigned wait_ms, NetAddress* out) {
  *out = NetAddress{};
  // The resolver waits on name servers with its own time-outs (seconds per
  // try, per server, per search domain), so it runs on a thread of its own.
  // The thread is not one of start_thread's: it serves nobody and ends by
  // itself.
  auto lookup = std::make_shared<NameLookup>();
  // Copied, because the thread may outlive the caller's string.
  lookup->name = name;
  try {
    // The lambda holds its own shared_ptr, so the lookup lives on when the caller stops waiting
    // and returns.
    std::thread([lookup] {
      lookup->address = first_ipv4_now(lookup->name.c_str());
      // Must follow the store to address: the waiting caller reads it as soon as the event is set.
      lookup->done.set();
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  // After a time-out the thread may still be writing address, so it is not read and *out stays
  // 0.0.0.0.
  if (!lookup->done.wait_for_ms(wait_ms)) return false;
  *out = lookup->address;
  return true;
}

bool reverse_lookup(const NetAddress& address, std::string* name) {
  SocketAddress a = to_socket_address(address, 0);
  char host[NI_MAXHOST];
  // NI_NAMEREQD makes an address without a name fail instead of returning its digits as text. The
  // lookup runs on the calling thread with no time limit of its own, unlike resolve_first_ipv4.
  if (::getnameinfo(a.get(), a.length, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
    return false;
  *name = host;
  return true;
}

namespace {

// Looks through one of /proc/net/tcp and tcp6 ("sl local rem st ..." with
// the local address as HEX:PORT in hex and the state in hex, 0A LISTEN).
// -1 when the table cannot be read, else whether a socket is bound to port
// (*listening when one of them listens).
int scan_tcp_table(const char* path, unsigned port, bool* listening) {
  std::FILE* f = std::fopen(path, "re");
  if (f == nullptr) return -1;
  char line[512];
  int found = 0;
  if (std::fgets(line, sizeof line, f) == nullptr) {  // the heading
    std::fclose(f);
    return -1;
  }
  while (std::fgets(line, sizeof line, f) != nullptr) {
    char local[80], remote[80];
    unsigned state = 0;
    // The widths leave room for the NUL in the 80-byte buffers. A line without all three fields is
    // skipped.
    if (std::sscanf(line, "%*s %79s %79s %x", local, remote, &state) != 3) continue;
    const char* colon = std::strrchr(local, ':');
    // The port is hex after the last colon: "0100007F:1F90" gives 0x1F90, port 8080.
    if (colon == nullptr || std::strtoul(colon + 1, nullptr, 16) != port) continue;
    found = 1;
    // Only ever set, never cleared, so one flag can gather the answer over both tables.
    if (state == 0x0A) *listening = true;
  }
  std::fclose(f);
  return found;
}

}  // namespace

PortHolder tcp_port_holder(unsigned port) {
  bool listening = false;
  // A table that cannot be read gives -1 and counts like one without the port, so the other table
  // can still settle the answer. A listener in either one outranks plain connections.
  int v4 = scan_tcp_table("/proc/net/tcp", port, &listening);
  int v6 = scan_tcp_table("/proc/net/tcp6", port, &listening);
  if (listening) return PortHolder::kListener;
  if (v4 > 0 || v6 > 0) return PortHolder::kConnections;
  return PortHolder::kUnknown;
}

}  // namespace kv
