// IPv4 sockets over the BSD socket calls.
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kv {

int socket_errno() { return errno; }

int socket_create(Socket* out) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  out->reset(fd);
  return 0;
}

int socket_set_reuse(int fd) {
  int one = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 ? 0 : -1;
}

int socket_bind(int fd, uint32_t address, unsigned port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  a.sin_port = htons(uint16_t(port));
  return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : -1;
}

int socket_listen(int fd, int backlog) { return ::listen(fd, backlog) == 0 ? 0 : -1; }

int socket_set_defer_accept(int fd, int seconds) {
  return ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds) == 0 ? 0 : -1;
}

// On Linux a shut-down listener fails every accept, blocked or new, with EINVAL.
void socket_stop_accepting(int fd) { ::shutdown(fd, SHUT_RD); }

int socket_accept(int fd, uint32_t* peer_address, unsigned* peer_port) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  int c = ::accept4(fd, reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC);
  if (c < 0) return -1;
  *peer_address = ntohl(a.sin_addr.s_addr);
  *peer_port = ntohs(a.sin_port);
  return c;
}

int socket_local_address(int fd, uint32_t* address) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
  *address = ntohl(a.sin_addr.s_addr);
  return 0;
}

int socket_set_send_buffer(int fd, int bytes) {
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0 ? 0 : -1;
}

int socket_set_linger(int fd, bool on, int seconds) {
  linger l{on ? 1 : 0, seconds};
  return ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0 ? 0 : -1;
}

int socket_set_nagle(int fd, bool on) {
  int nodelay = on ? 0 : 1;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay) == 0 ? 0 : -1;
}

long socket_recv(int fd, char* buf, size_t len) {
  for (;;) {
    ssize_t n = ::recv(fd, buf, len, 0);
    if (n >= 0 || errno != EINTR) return long(n);
  }
}

long socket_send(int fd, const char* buf, size_t len) {
  for (;;) {
    ssize_t n = ::send(fd, buf, len, MSG_NOSIGNAL);
    if (n >= 0 || errno != EINTR) return long(n);
  }
}

long socket_sendfile(int fd, int file_fd, int64_t* offset, size_t count) {
  for (;;) {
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
  if (p.revents & POLLNVAL) return -1;
  return 1;
}

void socket_discard_pending(int fd) {
  char buf[4096];
  for (int i = 0; i < 16; i++) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0 && !(n < 0 && errno == EINTR)) return;
  }
}

void socket_shutdown(int fd) { ::shutdown(fd, SHUT_RDWR); }

void socket_close(int fd) { ::close(fd); }

bool socket_error_is_reset(int err) { return err == ECONNRESET || err == EPIPE; }

bool socket_error_is_aborted(int err) { return err == ECONNABORTED; }

bool socket_error_is_network_down(int err) {
  return err == ENETDOWN || err == ENETUNREACH || err == EHOSTUNREACH || err == EHOSTDOWN ||
         err == ETIMEDOUT || err == ENETRESET;
}

bool socket_error_is_shortage(int err) {
  return err == ENOBUFS || err == ENOMEM || err == EMFILE || err == ENFILE;
}

bool socket_error_is_in_use(int err) { return err == EADDRINUSE; }

bool socket_error_is_unbound(int err) { return err == EINVAL; }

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
  out[size - 1] = '\0';
  return true;
}

uint32_t resolve_first_ipv4(const char* name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &res) != 0 || res == nullptr) return 0;
  uint32_t a = ntohl(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr);
  ::freeaddrinfo(res);
  return a;
}

bool reverse_lookup(uint32_t address, std::string* name) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  char host[NI_MAXHOST];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&a), sizeof a, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) != 0)
    return false;
  *name = host;
  return true;
}

bool parse_ipv4(const char* text, uint32_t* address) {
  in_addr a{};
  if (::inet_pton(AF_INET, text, &a) != 1) return false;
  *address = ntohl(a.s_addr);
  return true;
}

void format_ipv4(uint32_t address, char* out) {
  std::snprintf(out, 16, "%u.%u.%u.%u", (address >> 24) & 255u, (address >> 16) & 255u,
                (address >> 8) & 255u, address & 255u);
}

}  // namespace kv
