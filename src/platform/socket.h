// IPv4 TCP sockets, name lookups and the error classes the server tells apart.
// Addresses and ports are in host byte order; error values are errno numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/descriptor.h"

namespace kv {

using Socket = Descriptor;

// The last socket error of the calling thread.
int socket_errno();

// Each returns 0 on success or -1 with socket_errno() set.
int socket_create(Socket* out);
int socket_set_reuse(int fd);
// address 0 is any local address.
int socket_bind(int fd, uint32_t address, unsigned port);
int socket_listen(int fd, int backlog);
// A listener hands over a new connection only once its first bytes have
// come (or after about seconds when none come), so an acceptor's first
// receive finds the request already there.
int socket_set_defer_accept(int fd, int seconds);
// Wakes every thread blocked in socket_accept on the listener fd: their
// accepts fail from then on. The descriptor stays open.
void socket_stop_accepting(int fd);

// Accepts one connection; the new descriptor, or -1.
int socket_accept(int fd, uint32_t* peer_address, unsigned* peer_port);
int socket_local_address(int fd, uint32_t* address);
int socket_set_send_buffer(int fd, int bytes);
int socket_set_linger(int fd, bool on, int seconds);
// Nagle's algorithm on (buffered) or off (each send leaves at once).
int socket_set_nagle(int fd, bool on);

// Receive and send, retried on EINTR; send never raises SIGPIPE.
long socket_recv(int fd, char* buf, size_t len);
long socket_send(int fd, const char* buf, size_t len);

// Sends up to count bytes of the file file_fd from *offset (advanced by what
// was sent) without copying them through the caller. The count sent, 0 at the
// end of the file, -1 on failure (socket_errno(): EINVAL or ENOSYS when the
// file cannot be sent this way).
long socket_sendfile(int fd, int file_fd, int64_t* offset, size_t count);

// 1 readable (or an exceptional condition), 0 time-out, -1 failure.
int socket_wait_readable(int fd, unsigned ms);

// Reads and drops whatever input has already arrived (a bounded amount), so
// that closing the socket does not reset the connection and lose the answer.
void socket_discard_pending(int fd);

// Wakes any receive or send blocked on fd without closing it.
void socket_shutdown(int fd);
void socket_close(int fd);

// Error classes.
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

// The host's name; false when the system cannot say.
bool host_name(char* out, size_t size);
// The first IPv4 address of name; 0 when it does not resolve.
uint32_t resolve_first_ipv4(const char* name);
// The reverse name of address; false when there is none.
bool reverse_lookup(uint32_t address, std::string* name);

// Reads a dotted IPv4 address ("127.0.0.1": four decimal numbers of 0 to
// 255); false for anything else.
bool parse_ipv4(const char* text, uint32_t* address);

// "%d.%d.%d.%d", first octet first; out holds at least 16 bytes.
void format_ipv4(uint32_t address, char* out);

}  // namespace kv
