// Connection I/O over the platform's sockets.
#include "net/connection.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "audit/audit_file.h"
#include "audit/error_report.h"
#include "audit/statistics.h"
#include "base/result_codes.h"
#include "base/settings.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/socket.h"
#include "base/run_state.h"

namespace kv {

int net_open(TRANSDATA* t) {
  if (t->netdata != nullptr) return 0;
  std::unique_ptr<NETDATA> n(new (std::nothrow) NETDATA);
  if (n == nullptr) {
    report_transaction_error(t, "Unable to allocate storage for NETDATA");
    return kRcNoMemory;
  }
  MutexLock g(t->net_lock);
  t->netdata = std::move(n);
  return 0;
}

namespace {

// A receive or send met the halt.
int halt_result(TRANSDATA* t) {
  t->halt_noticed = 1;
  return t->watch.halt_code;
}

// Refills the buffer; 0 on success, else the receive's result.
int refill(TRANSDATA* t) {
  NETDATA* n = t->netdata.get();
  int32_t before = elapsed_ms(t);
  long got = socket_recv(t->socket.fd(), n->buffer, kNetBufferSize);
  int err = got < 0 ? socket_errno() : 0;
  t->request.read_wait_ms += elapsed_ms(t) - before;
  n->read_pos = n->data_end = 0;
  // Our own shutdown of a halted transaction reads as an end of input.
  if (got <= 0 && t->watch.halted) return halt_result(t);
  if (got == 0) {
    if (g_settings.auditcomplete)
      audit_write("N %d Connection closed by client [during read]", t->transaction_number);
    return kRcReceiveFailed;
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
    return kRcReceiveFailed;
  }
  t->watch.bytes_read = t->watch.bytes_read + uint64_t(got);
  // The first byte of a further request on a kept connection starts the
  // time in which the request must arrive whole.
  if (t->watch.awaiting_request && t->watch.request_since == 0)
    t->watch.request_since = clock_seconds();
  add_bytes(uint32_t(got), &g_stats.bytes_read);
  n->data_end = size_t(got);
  return 0;
}

}  // namespace

int net_receive(TRANSDATA* t, int mode, char* buffer, size_t length) {
  NETDATA* n = t->netdata.get();
  if (n == nullptr) {
    report_transaction_error(t, "Recv() failed, socket already closed");
    return kRcReceiveFailed;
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

int net_peek_input(TRANSDATA* t, const char** data, size_t* length) {
  NETDATA* n = t->netdata.get();
  *length = 0;
  if (n == nullptr) {
    report_transaction_error(t, "Recv() failed, socket already closed");
    return kRcReceiveFailed;
  }
  if (n->read_pos == n->data_end) {
    net_flush(t);  // the client may be waiting for what we have to say
    if (int rc = refill(t)) return rc;
  }
  *data = n->buffer + n->read_pos;
  *length = n->data_end - n->read_pos;
  return 0;
}

void net_take_input(TRANSDATA* t, size_t n) { t->netdata->read_pos += n; }

bool net_receive_ready(TRANSDATA* t, unsigned ms) {
  NETDATA* n = t->netdata.get();
  if (n == nullptr || n->read_pos != n->data_end || t->watch.halted) return true;
  int32_t before = elapsed_ms(t);
  int rc = socket_wait_readable(t->socket.fd(), ms > 60000 ? 60000 : ms);
  if (ms != 0) t->request.read_wait_ms += elapsed_ms(t) - before;
  return rc != 0 || t->watch.halted;
}

void net_idle(TRANSDATA* t) {
  NETDATA* n = t->netdata.get();
  if (n != nullptr && n->out_len == 0) n->out.reset();
}

int net_wait_input(TRANSDATA* t, unsigned ms) {
  NETDATA* n = t->netdata.get();
  if (n == nullptr) return 0;
  if (n->read_pos != n->data_end) return 1;
  if (ms == 0) return 0;
  net_flush(t);
  long budget = ms > 60000 ? 60000 : long(ms);
  while (budget > 0) {
    int32_t before = elapsed_ms(t);
    int rc = socket_wait_readable(t->socket.fd(), 73);
    t->request.read_wait_ms += elapsed_ms(t) - before;
    if (rc == 1) return 1;
    if (rc < 0 || t->watch.halted) return 0;
    budget -= 73;
  }
  return 0;
}

namespace {

// A send that sent nothing: the halt, or the failure reported once. -7 or
// the halt code.
int send_failure(TRANSDATA* t, int err) {
  if (t->watch.halted) return halt_result(t);
  t->request.send_failed = 1;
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
  return kRcSendFailed;
}

// Marks the first send of a response; the request's own time is over then.
void begin_answer(TRANSDATA* t) {
  if (t->request.data_sent) return;
  t->request.data_sent = 1;
  t->request.response_ms = elapsed_ms(t);
  t->request.read_wait_at_response_ms = t->request.read_wait_ms;
  t->watch.request_since = 0;
}

void count_sent(TRANSDATA* t, long sent) {
  add_bytes(uint32_t(sent), &g_stats.bytes_sent);
  t->watch.bytes_sent = t->watch.bytes_sent + uint64_t(sent);
}

// Sends length bytes to the socket, in pieces of at most 31744 bytes.
int send_now(TRANSDATA* t, const char* data, size_t length) {
  while (length > 0) {
    if (t->watch.halted) return halt_result(t);
    size_t piece = length > kMaxSendPiece ? kMaxSendPiece : length;
    long sent = socket_send(t->socket.fd(), data, piece);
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
  if (t->request.send_failed) return kRcSendFailed;
  begin_answer(t);
  NETDATA* n = t->netdata.get();
  if (n == nullptr) {
    report_transaction_error(t, "Send() failed, socket already closed");
    return kRcSendFailed;
  }
  if (t->watch.halted) return halt_result(t);
  if (n->out == nullptr) {
    n->out.reset(new (std::nothrow) char[kSendBufferSize]);
    if (n->out == nullptr) return send_now(t, data, length);
  }
  if (n->out_len + length <= kSendBufferSize) {
    std::memcpy(n->out.get() + n->out_len, data, length);
    n->out_len += length;
    return 0;
  }
  // Fill the buffer first, so that a header and the start of a body leave
  // together rather than as a small segment of their own.
  size_t room = kSendBufferSize - n->out_len;
  std::memcpy(n->out.get() + n->out_len, data, room);
  n->out_len = kSendBufferSize;
  data += room;
  length -= room;
  int rc = net_flush(t);
  if (rc != 0) return rc;
  if (length < kSendBufferSize) {
    std::memcpy(n->out.get(), data, length);
    n->out_len = length;
    return 0;
  }
  return send_now(t, data, length);
}

int net_send_interim(TRANSDATA* t, const char* data, size_t length) {
  if (t->request.send_failed) return kRcSendFailed;
  if (t->netdata == nullptr) {
    report_transaction_error(t, "Send() failed, socket already closed");
    return kRcSendFailed;
  }
  return send_now(t, data, length);
}

int net_send_file(TRANSDATA* t, int file_fd, int64_t offset, int64_t length, int64_t* sent) {
  *sent = 0;
  if (t->request.send_failed) return kRcSendFailed;
  begin_answer(t);
  if (t->netdata == nullptr) {
    report_transaction_error(t, "Send() failed, socket already closed");
    return kRcSendFailed;
  }
  int rc = net_flush(t);
  if (rc != 0) return rc;
  while (*sent < length) {
    if (t->watch.halted) return halt_result(t);
    int64_t left = length - *sent;
    long n = socket_sendfile(t->socket.fd(), file_fd, &offset,
                             size_t(left > (1 << 20) ? (1 << 20) : left));
    if (n > 0) {
      count_sent(t, n);
      *sent += n;
      continue;
    }
    if (n == 0) return 0;  // the file ended early
    int err = socket_errno();
    if (*sent == 0 && socket_error_is_no_sendfile(err)) return 1;
    return send_failure(t, err);
  }
  return 0;
}

int net_flush(TRANSDATA* t) {
  NETDATA* n = t->netdata.get();
  if (n == nullptr || n->out_len == 0) return 0;
  size_t len = n->out_len;
  n->out_len = 0;
  if (t->request.send_failed) return kRcSendFailed;
  return send_now(t, n->out.get(), len);
}

void net_close(TRANSDATA* t) {
  net_flush(t);
  std::unique_ptr<NETDATA> n;  // freed once the lock is given back
  {
    MutexLock g(t->net_lock);
    n = std::move(t->netdata);
    if (n != nullptr && !n->aborted) {
      // Unread input (the rest of an over-long request line, an unread body)
      // would make the close a reset that can overtake the answer.
      socket_discard_pending(t->socket.fd());
      int rc = socket_set_linger(t->socket.fd(), false, 30);
      if (rc != 0 && g_settings.diag)
        console_printf("SetSockOpt() call failed, rc=%d, sock_errno()=%d", rc, socket_errno());
    }
    // Also the socket of a connection that never got its buffer; a second
    // close finds nothing to close.
    t->socket.reset();
  }
}

void net_abort(TRANSDATA* t) {
  MutexLock g(t->net_lock);
  NETDATA* n = t->netdata.get();
  if (n != nullptr && !n->aborted) {
    socket_shutdown(t->socket.fd());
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
