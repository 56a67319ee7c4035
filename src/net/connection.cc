// Connection I/O over the platform's sockets.
#include "net/connection.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "audit/audit_file.h"
#include "audit/statistics.h"
#include "commands/dispatcher.h"
#include "control/settings.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/socket.h"
#include "server/run_thread.h"

namespace kv {

int net_open(TRANSDATA* t) {
  if (t->netdata != nullptr) return 0;
  auto* n = new (std::nothrow) NETDATA;
  if (n == nullptr) {
    report_transaction_error(t, "Unable to allocate storage for NETDATA");
    return -5;
  }
  n->socket = t->socket;
  n->buffer_changed = 0;
  n->read_pos = n->data_end = 0;
  std::lock_guard<std::mutex> g(t->net_lock);
  t->netdata = n;
  return 0;
}

namespace {

// A receive or send met the halt.
int halt_result(TRANSDATA* t) {
  t->halt_noticed = 1;
  return t->halt_code;
}

// Refills the buffer; 0 on success, else the receive's result.
int refill(TRANSDATA* t) {
  NETDATA* n = t->netdata;
  int32_t before = elapsed_ms(t);
  long got = socket_recv(n->socket, n->buffer, kNetBufferSize);
  int err = got < 0 ? socket_errno() : 0;
  t->read_wait_ms += elapsed_ms(t) - before;
  n->read_pos = n->data_end = 0;
  // Our own shutdown of a halted transaction reads as an end of input.
  if (got <= 0 && t->halted) return halt_result(t);
  if (got == 0) {
    if (g_settings.auditcomplete)
      audit_write("N %d Connection closed by client [during read]", t->transaction_number);
    return -6;
  }
  if (got < 0) {
    if (socket_error_is_reset(err)) {
      if (g_settings.auditcomplete)
        audit_write("N %d Connection reset by client [during read]", t->transaction_number);
    } else if (socket_error_is_aborted(err)) {
      report_transaction_error(t, "Recv() call failed, out of resources");
      g_accept_pause = 1;
    } else if (socket_error_is_network_down(err)) {
      if (g_settings.auditcomplete)
        audit_write("N %d Client became unreachable [during receive]", t->transaction_number);
    } else {
      report_transaction_error(t, "Recv() call failed, sock_errno=%d", err);
    }
    return -6;
  }
  t->bytes_read = t->bytes_read + uint32_t(got);
  add_bytes(uint32_t(got), &g_stats.bytes_read);
  n->data_end = size_t(got);
  return 0;
}

}  // namespace

int net_receive(TRANSDATA* t, int mode, char* buffer, size_t length) {
  NETDATA* n = t->netdata;
  if (n == nullptr) {
    report_transaction_error(t, "Recv() failed, socket already closed");
    return -6;
  }
  net_flush(t);  // the client may be waiting for what we have to say
  size_t stored = 0;
  for (;;) {
    if (stored == length) {
      if (mode == 1) buffer[stored] = '\0';
      return int(length);
    }
    if (n->read_pos == n->data_end) {
      int rc = refill(t);
      if (rc != 0) return rc;
    }
    if (mode == 1) {
      char c = n->buffer[n->read_pos++];
      if (c == '\r') continue;
      if (c == '\n') {
        buffer[stored] = '\0';
        return int(stored);
      }
      buffer[stored++] = c == '\0' ? ' ' : c;
    } else {
      size_t take = n->data_end - n->read_pos;
      if (take > length - stored) take = length - stored;
      std::memcpy(buffer + stored, n->buffer + n->read_pos, take);
      n->read_pos += take;
      stored += take;
    }
  }
}

int net_wait_input(TRANSDATA* t, unsigned ms) {
  NETDATA* n = t->netdata;
  if (n == nullptr) return 0;
  if (n->read_pos != n->data_end) return 1;
  if (ms == 0) return 0;
  net_flush(t);
  long budget = ms > 60000 ? 60000 : long(ms);
  while (budget > 0) {
    int32_t before = elapsed_ms(t);
    int rc = socket_wait_readable(n->socket, 73);
    t->read_wait_ms += elapsed_ms(t) - before;
    if (rc == 1) return 1;
    if (rc < 0 || t->halted) return 0;
    budget -= 73;
  }
  return 0;
}

namespace {

// A send that sent nothing: the halt, or the failure reported once. -7 or
// the halt code.
int send_failure(TRANSDATA* t, int err) {
  if (t->halted) return halt_result(t);
  t->send_failed = 1;
  if (socket_error_is_reset(err)) {
    if (g_settings.auditcomplete)
      audit_write("N %d Connection closed by client [during send]", t->transaction_number);
  } else if (socket_error_is_network_down(err)) {
    if (g_settings.auditcomplete)
      audit_write("N %d Client became unreachable [during send]", t->transaction_number);
  } else if (socket_error_is_aborted(err)) {
    report_transaction_error(t, "Send() failed, resource unavailable");
    g_accept_pause = 1;
  } else {
    report_transaction_error(t, "Send() failed, sock_errno=%d", err);
  }
  return -7;
}

void count_sent(TRANSDATA* t, long sent) {
  add_bytes(uint32_t(sent), &g_stats.bytes_sent);
  t->bytes_sent = t->bytes_sent + uint32_t(sent);
}

// Sends length bytes to the socket, in pieces of at most 31744 bytes.
int send_now(TRANSDATA* t, const char* data, size_t length) {
  NETDATA* n = t->netdata;
  while (length > 0) {
    if (t->halted) return halt_result(t);
    size_t piece = length > kMaxSendPiece ? kMaxSendPiece : length;
    long sent = socket_send(n->socket, data, piece);
    if (sent > 0) {
      count_sent(t, sent);
      data += sent;
      length -= size_t(sent);
      continue;
    }
    return send_failure(t, socket_errno());
  }
  return 0;
}

}  // namespace

int net_send(TRANSDATA* t, const char* data, size_t length) {
  if (t->send_failed) return -7;
  if (!t->data_sent) {
    t->data_sent = 1;
    t->response_ms = elapsed_ms(t);
    t->read_wait_at_response_ms = t->read_wait_ms;
  }
  NETDATA* n = t->netdata;
  if (n == nullptr) {
    report_transaction_error(t, "Send() failed, socket already closed");
    return -7;
  }
  if (t->halted) return halt_result(t);
  if (n->out_len + length <= kSendBufferSize) {
    std::memcpy(n->out + n->out_len, data, length);
    n->out_len += length;
    return 0;
  }
  // Fill the buffer first, so that a header and the start of a body leave
  // together rather than as a small segment of their own.
  size_t room = kSendBufferSize - n->out_len;
  std::memcpy(n->out + n->out_len, data, room);
  n->out_len = kSendBufferSize;
  data += room;
  length -= room;
  int rc = net_flush(t);
  if (rc != 0) return rc;
  if (length < kSendBufferSize) {
    std::memcpy(n->out, data, length);
    n->out_len = length;
    return 0;
  }
  return send_now(t, data, length);
}

int net_send_file(TRANSDATA* t, int file_fd, int64_t offset, int64_t length, int64_t* sent) {
  *sent = 0;
  if (t->send_failed) return -7;
  if (!t->data_sent) {
    t->data_sent = 1;
    t->response_ms = elapsed_ms(t);
    t->read_wait_at_response_ms = t->read_wait_ms;
  }
  if (t->netdata == nullptr) {
    report_transaction_error(t, "Send() failed, socket already closed");
    return -7;
  }
  int rc = net_flush(t);
  if (rc != 0) return rc;
  while (*sent < length) {
    if (t->halted) return halt_result(t);
    int64_t left = length - *sent;
    long n = socket_sendfile(t->netdata->socket, file_fd, &offset,
                             size_t(left > (1 << 20) ? (1 << 20) : left));
    if (n > 0) {
      count_sent(t, n);
      *sent += n;
      continue;
    }
    if (n == 0) return 0;  // the file ended early
    int err = socket_errno();
    if (*sent == 0 && (err == EINVAL || err == ENOSYS)) return 1;
    return send_failure(t, err);
  }
  return 0;
}

int net_flush(TRANSDATA* t) {
  NETDATA* n = t->netdata;
  if (n == nullptr || n->out_len == 0) return 0;
  size_t len = n->out_len;
  n->out_len = 0;
  if (t->send_failed) return -7;
  return send_now(t, n->out, len);
}

void net_close(TRANSDATA* t) {
  net_flush(t);
  NETDATA* n;
  {
    std::lock_guard<std::mutex> g(t->net_lock);
    n = t->netdata;
    t->netdata = nullptr;
    if (n == nullptr) {
      // A connection that never got its buffer still owns its socket.
      if (t->socket >= 0) socket_close(t->socket);
      t->socket = -1;
      return;
    }
    if (!n->aborted) {
      // Unread input (the rest of an over-long request line, an unread body)
      // would make the close a reset that can overtake the answer.
      socket_discard_pending(n->socket);
      int rc = socket_set_linger(n->socket, false, 30);
      if (rc != 0 && g_settings.diag)
        console_printf("SetSockOpt() call failed, rc=%d, sock_errno()=%d", rc, socket_errno());
    }
    socket_close(n->socket);
    t->socket = -1;
  }
  delete n;
}

void net_abort(TRANSDATA* t) {
  std::lock_guard<std::mutex> g(t->net_lock);
  NETDATA* n = t->netdata;
  if (n != nullptr && !n->aborted) {
    socket_shutdown(n->socket);
    n->aborted = true;
  }
}

void address_to_name(uint32_t address, char* out) {
  if (address == g_primary_address || address == 0x7f000001u) {
    std::snprintf(out, 101, "%s", g_host_name);
    return;
  }
  std::string name;
  if (reverse_lookup(address, &name) && name.size() <= 100) {
    std::snprintf(out, 101, "%s", name.c_str());
    return;
  }
  format_ipv4(address, out);
}

}  // namespace kv
