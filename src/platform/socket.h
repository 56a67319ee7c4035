// TCP sockets over IPv4 and IPv6, name lookups and the error classes the
// server tells apart. Ports are in host byte order; error values are errno
// numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/descriptor.h"

namespace kv {

using Socket = Descriptor;

// An IPv4 or an IPv6 address. An IPv4 client of a dual-stack listener is
// read back as the IPv4 address it is (never as ::ffff:a.b.c.d), so it is
// shown, compared and looked up as one. The zero value is IPv4 0.0.0.0.
struct NetAddress {
  bool v6 = false;
  uint8_t bytes[16] = {};  // network order; an IPv4 address in the first four
  bool operator==(const NetAddress&) const = default;
};

// Room for the text of any address with its NUL (INET6_ADDRSTRLEN).
inline constexpr size_t kAddressTextSize = 46;

// The IPv4 address a.b.c.d given as the number (a << 24) | ... | d.
NetAddress ipv4_address(uint32_t value);
// 127.0.0.1 or ::1.
bool is_loopback(const NetAddress& a);
// 0.0.0.0 or ::, a listener's "any address".
bool is_unspecified(const NetAddress& a);

// Reads an address literal: four decimal numbers of 0 to 255
// ("127.0.0.1"), or an IPv6 literal ("::1", "::", "2001:db8::5"); an
// IPv4-mapped literal ("::ffff:10.0.0.1") is the IPv4 address it carries. A
// zone ("fe80::1%lo") and everything else are refused: false.
bool parse_address(const char* text, NetAddress* address);
// The same for a literal that is part of a longer text (at most
// kAddressTextSize - 1 characters; an empty one is no address).
bool parse_address_literal(std::string_view text, NetAddress* address);

// An IPv4 address in dotted form, an IPv6 one in its RFC 5952 text; out holds
// kAddressTextSize bytes.
void format_address(const NetAddress& a, char* out);

// The last socket error of the calling thread.
int socket_errno();

// Each returns 0 on success or -1 with socket_errno() set.
// An IPv6 socket is made dual-stack (IPV6_V6ONLY off): bound to ::, it
// takes IPv4 clients as well.
int socket_create(Socket* out, bool v6 = false);
int socket_set_reuse(int fd);
// The address's family is the socket's; 0.0.0.0 and :: are any local address.
int socket_bind(int fd, const NetAddress& address, unsigned port);
int socket_listen(int fd, int backlog);
// A listener hands over a new connection only once its first bytes have
// come (or after about seconds when none come), so an acceptor's first
// receive finds the request already there.
int socket_set_defer_accept(int fd, int seconds);
// Wakes every thread blocked in socket_accept on the listener fd: their
// accepts fail from then on. The descriptor stays open. Never for a handed
// listener (below): the shutdown would end the socket for its other holders.
void socket_stop_accepting(int fd);

// What a listening socket handed to the process is.
struct ListenerFacts {
  bool tcp_stream = false;  // a TCP stream socket (SOCK_STREAM, IPPROTO_TCP)
  bool listening = false;   // listen() was called on it
  bool v6 = false;          // AF_INET6 (else AF_INET, when tcp_stream)
  NetAddress address;       // where it is bound, as getsockname tells
  unsigned port = 0;
};
// 0, or -1 with socket_errno() set when fd is no socket at all.
int socket_listener_facts(int fd, ListenerFacts* out);
// Makes the handed listener's accepts return at once (socket_accept then
// fails with socket_error_is_would_block when another acceptor took the
// connection), and keeps it from the filter's child processes.
int socket_prepare_handed(int fd);

// How an acceptor of a handed listener waits for a connection: each has its
// own, and the system wakes one of them per connection, not all of them. A
// handed listener is never shut down (others hold it: the service manager,
// the next process), so its acceptors cannot be woken that way: they wait a
// bounded time and look whether to stop.
class ConnectionWait {
 public:
  // Watches listener; none (not valid) for -1.
  explicit ConnectionWait(int listener);
  bool valid() const { return fd_.valid(); }
  // 1 a connection waits, 0 none came within ms, -1 failure.
  int wait(unsigned ms);

 private:
  Descriptor fd_;
};

// Accepts one connection; the new descriptor (non-blocking: every receive
// and send on it returns at once, and waits are the caller's), or -1.
int socket_accept(int fd, NetAddress* peer_address, unsigned* peer_port);
int socket_local_address(int fd, NetAddress* address);
int socket_set_send_buffer(int fd, int bytes);
int socket_set_linger(int fd, bool on, int seconds);
// Nagle's algorithm on (buffered) or off (each send leaves at once).
int socket_set_nagle(int fd, bool on);
// Receives and sends that never wait (a TLS session's socket).
int socket_set_nonblocking(int fd);
// Receives, sends and accepts that wait again.
int socket_set_blocking(int fd);

// Receive and send that never wait, retried on EINTR; send never raises
// SIGPIPE. The receive: -1 with socket_error_is_would_block when nothing has
// arrived; the send: what the socket takes now (-1 with
// socket_error_is_would_block when it takes nothing).
long socket_recv_now(int fd, char* buf, size_t len);
long socket_send_now(int fd, const char* buf, size_t len);

// Sends up to count bytes of the file file_fd from *offset (advanced by what
// was sent) without copying them through the caller. The count sent, 0 at the
// end of the file, -1 on failure (socket_errno(): EINVAL or ENOSYS when the
// file cannot be sent this way).
long socket_sendfile(int fd, int file_fd, int64_t* offset, size_t count);

// 1 readable (or an exceptional condition), 0 time-out, -1 failure.
int socket_wait_readable(int fd, unsigned ms);
// 1 when a send would take bytes (or the connection has ended), 0 time-out,
// -1 failure.
int socket_wait_writable(int fd, unsigned ms);

// Reads and drops whatever input has already arrived (a bounded amount), so
// that closing the socket does not reset the connection and lose the answer.
void socket_discard_pending(int fd);

// Wakes any receive or send blocked on fd without closing it.
void socket_shutdown(int fd);
void socket_close(int fd);

// Error classes.
bool socket_error_is_would_block(int err);  // nothing to read yet
bool socket_error_is_reset(int err);         // the peer reset the connection
bool socket_error_is_aborted(int err);       // the local stack gave the connection up
bool socket_error_is_network_down(int err);  // the peer's network went away
bool socket_error_is_shortage(int err);      // descriptors, buffers or memory ran short
bool socket_error_is_in_use(int err);        // address already in use
// Errors of accept() that belong to the connection being accepted, not the listener.
bool socket_error_is_client_gone(int err);
// The local address of an accepted socket cannot be told: the client went away.
bool socket_error_is_unbound(int err);
// socket_sendfile cannot send this file this way; plain sends can.
bool socket_error_is_no_sendfile(int err);

// Who holds a TCP port that a bind found in use, as the kernel's socket
// tables tell it: a listening socket (a server), only other sockets
// (connections made from that port), or not known.
enum class PortHolder { kListener, kConnections, kUnknown };
PortHolder tcp_port_holder(unsigned port);

// The host's name; false when the system cannot say.
bool host_name(char* out, size_t size);
// *out: the first IPv4 address of name, 0.0.0.0 when it does not resolve.
// Waits at most wait_ms for the resolver; false when it gave no answer in
// that time, or no thread could be had for it (*out is then 0.0.0.0, and a
// lookup under way ends in the background).
bool resolve_first_ipv4(const char* name, unsigned wait_ms, NetAddress* out);
// The reverse name of address; false when there is none.
bool reverse_lookup(const NetAddress& address, std::string* name);

}  // namespace kv
