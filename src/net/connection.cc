// Connection I/O over the platform's sockets.
#include "net/connection.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "audit/accept_record.h"
#include "audit/audit_file.h"
#include "audit/error_report.h"
#include "audit/statistics.h"
#include "base/blocking_hook.h"
#include "base/result_codes.h"
#include "base/settings.h"
#include "net/chunk_framing.h"
#include "net/send_path.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/socket.h"
#include "base/run_state.h"
#include "base/server_state.h"

namespace kv {

int net_result_code(const TRANSDATA* t, NetResult r) {
  switch (r) {
    case NetResult::kOk:
      return kRcDone;
    case NetResult::kNoInput:
      return 1;
    case NetResult::kNotTls:
      return 2;
    case NetResult::kWouldWait:
      return 3;
    case NetResult::kNotSendable:
      return 1;
    case NetResult::kNoMemory:
      return kRcNoMemory;
    case NetResult::kReceiveFailed:
      return kRcReceiveFailed;
    case NetResult::kSendFailed:
      return kRcSendFailed;
    case NetResult::kHalted:
      return t->watch.halt_code;
  }
  return kRcSendFailed;  // not reached: every result is named above
}

NetResult net_open(TRANSDATA* t) {
  if (t->netdata != nullptr) return NetResult::kOk;
  std::unique_ptr<NETDATA> n(new (std::nothrow) NETDATA);
  if (n == nullptr) {
    report_transaction_error(t, "Unable to allocate storage for NETDATA");
    return NetResult::kNoMemory;
  }
  MutexLock g(t->net_lock);
  t->netdata = std::move(n);
  return NetResult::kOk;
}

namespace {

// A receive or send met the halt.
NetResult halt_result(TRANSDATA* t) {
  t->halt_noticed = 1;
  return NetResult::kHalted;
}

// How a refill receives: waiting for as long as it takes, or not at all.
enum class Receive { kWait, kNow };

// What a receive through the connection's TLS came to.
enum class TlsGot { kBytes, kNothingYet, kClosed, kReset, kHandshakeFailed, kNotTls };

// A wait for as long as it takes waits in slices of this, so a halt is seen
// between them (our own shutdown also ends a slice at once). Every
// connection's socket is non-blocking: a receive or a send that cannot go on
// at once waits for the socket in such slices, after before_blocking().
constexpr uint32_t kWaitSliceMs = 1000;

// The client's PROXY header, plain bytes, comes before its handshake.
bool plain_bytes_due(const TRANSDATA* t) {
  return t->proxy_expected && t->proxy.verdict == ProxyVerdict::kMore;
}

// A connection that asked for health answers only, closed or reset
// between its requests, ends without a record, as it began. True when t is
// such a connection (then marked gone).
bool health_only_gone(TRANSDATA* t) {
  if (!(t->health_answered && t->accept_owed && t->watch.phase == ConnPhase::kKeptWaiting))
    return false;
  t->accept_owed = 0;
  t->request.client_gone = 1;
  return true;
}

// One receive through the session: its handshake first, then decrypted
// bytes into the receive buffer (*got of them).
TlsGot tls_receive(TRANSDATA* t, Receive how, long* got) {
  if (how == Receive::kWait && on_loop_thread()) {
    // A loop's thread waits only once it has given its loop away.
    const TlsGot now = tls_receive(t, Receive::kNow, got);
    if (now != TlsGot::kNothingYet) return now;
    before_blocking();
  }
  TlsSession& s = *t->tls;
  t->tls_wants_write = 0;
  const uint32_t slice = kWaitSliceMs;
  if (!t->tls_ready) {
    TlsStep st;
    for (;;) {
      st = how == Receive::kNow ? s.handshake_step() : tls_handshake_by(s, clock_ms() + slice);
      if (st == TlsStep::kTimedOut && how == Receive::kWait && !t->watch.halted) continue;
      break;
    }
    switch (st) {
      case TlsStep::kDone:
        t->tls_ready = 1;
        if (g_settings.diag2)
          console_printf("TLS %d %s %s%s%s\n", t->transaction_number, s.version(), s.cipher(),
                         *s.sni() != '\0' ? " SNI " : "", s.sni());
        break;
      case TlsStep::kWantWrite:
        t->tls_wants_write = 1;
        return TlsGot::kNothingYet;
      case TlsStep::kWantRead:
      case TlsStep::kTimedOut:
        return TlsGot::kNothingYet;
      case TlsStep::kNotTls:
        return TlsGot::kNotTls;
      case TlsStep::kFailed:
        return TlsGot::kHandshakeFailed;
    }
  }
  NETDATA* n = t->netdata.get();
  TlsIoResult r;
  for (;;) {
    r = how == Receive::kNow ? s.read(n->buffer, kNetBufferSize)
                             : tls_read_by(s, n->buffer, kNetBufferSize, clock_ms() + slice);
    if (r.what == TlsIo::kTimedOut && how == Receive::kWait && !t->watch.halted) continue;
    break;
  }
  switch (r.what) {
    case TlsIo::kBytes:
      *got = long(r.bytes);
      return TlsGot::kBytes;
    case TlsIo::kWantWrite:
      t->tls_wants_write = 1;
      return TlsGot::kNothingYet;
    case TlsIo::kWantRead:
    case TlsIo::kTimedOut:
      return TlsGot::kNothingYet;
    case TlsIo::kClosed:
      return TlsGot::kClosed;
    case TlsIo::kFailed:
      break;
  }
  return TlsGot::kReset;
}

// A refill through the connection's TLS: as refill, the records of a lost
// connection the same as a plain one's.
NetResult refill_tls(TRANSDATA* t, Receive how, long* got) {
  const TlsGot g = tls_receive(t, how, got);
  if (g == TlsGot::kBytes) return NetResult::kOk;
  if (g == TlsGot::kNothingYet && !t->watch.halted) return NetResult::kNoInput;
  if (g == TlsGot::kNotTls) return NetResult::kNotTls;
  if (t->watch.halted) {
    // The halt's L record says why; this one says that no request came.
    if (!t->tls_ready && g_settings.auditcomplete) {
      settle_accept_record(t);
      audit_write("N %d TLS handshake not finished [halted]", t->transaction_number);
    }
    return halt_result(t);
  }
  if (g != TlsGot::kHandshakeFailed && health_only_gone(t)) return NetResult::kReceiveFailed;
  settle_accept_record(t);
  t->request.client_gone = 1;
  if (g_settings.auditcomplete) {
    if (g == TlsGot::kHandshakeFailed)
      audit_write("N %d TLS handshake failed [%s]", t->transaction_number,
                  t->tls->failure().c_str());
    else
      audit_write("N %d Connection %s by client [during read]", t->transaction_number,
                  g == TlsGot::kClosed ? "closed" : "reset");
  }
  return NetResult::kReceiveFailed;
}

// Refills the buffer; kOk on success, kNoInput when not waiting (or not
// long enough) and nothing has arrived, kNotTls for a plain request to a
// TLS port, else the receive's result.
NetResult refill(TRANSDATA* t, Receive how = Receive::kWait) {
  NETDATA* n = t->netdata.get();
  int32_t before = elapsed_ms(t);
  long got = 0;
  int err = 0;
  if (t->tls != nullptr && !plain_bytes_due(t)) {
    n->read_pos = n->data_end = 0;
    NetResult rc = refill_tls(t, how, &got);
    if (how != Receive::kNow) t->request.read_wait_ms += elapsed_ms(t) - before;
    if (rc != NetResult::kOk) return rc;
  } else {
    for (;;) {
      got = socket_recv_now(t->socket.fd(), n->buffer, kNetBufferSize);
      err = got < 0 ? socket_errno() : 0;
      if (got < 0 && how == Receive::kWait && socket_error_is_would_block(err) &&
          !t->watch.halted) {
        before_blocking();
        socket_wait_readable(t->socket.fd(), kWaitSliceMs);
        continue;
      }
      break;
    }
    if (how != Receive::kNow) t->request.read_wait_ms += elapsed_ms(t) - before;
    n->read_pos = n->data_end = 0;
    if (got < 0 && how == Receive::kNow && socket_error_is_would_block(err) && !t->watch.halted)
      return NetResult::kNoInput;
    // Our own shutdown of a halted transaction reads as an end of input.
    if (got <= 0 && t->watch.halted) return halt_result(t);
    if (got <= 0 && health_only_gone(t)) return NetResult::kReceiveFailed;
    if (got <= 0) settle_accept_record(t);  // a PROXY peer lost before its header
    if (got == 0) {
      t->request.client_gone = 1;
      if (g_settings.auditcomplete)
        audit_write("N %d Connection closed by client [during read]", t->transaction_number);
      return NetResult::kReceiveFailed;
    }
    if (got < 0) {
      if (socket_error_is_reset(err)) {
        t->request.client_gone = 1;
        if (g_settings.auditcomplete)
          audit_write("N %d Connection reset by client [during read]", t->transaction_number);
      } else if (socket_error_is_aborted(err)) {
        report_transaction_error(t, "Recv() call failed, out of resources");
        g_accept_pause = 1;
      } else if (socket_error_is_network_down(err)) {
        t->request.client_gone = 1;
        if (g_settings.auditcomplete)
          audit_write("N %d Client became unreachable [during receive]", t->transaction_number);
      } else {
        report_transaction_error(t, "Recv() call failed, sock_errno=%d", err);
      }
      return NetResult::kReceiveFailed;
    }
  }
  t->watch.bytes_read = t->watch.bytes_read + uint64_t(got);
  // The first byte of a further request on a kept connection starts the
  // time in which the request must arrive whole, and its total time.
  if (t->watch.phase == ConnPhase::kKeptWaiting) next_request_begun(t);
  add_bytes(uint32_t(got), &g_stats.bytes_read);
  n->data_end = size_t(got);
  return NetResult::kOk;
}

}  // namespace

NetResult net_receive(TRANSDATA* t, int mode, char* buffer, size_t length, size_t* count) {
  *count = 0;
  NETDATA* n = t->netdata.get();
  if (n == nullptr) {
    report_transaction_error(t, "Recv() failed, socket already closed");
    return NetResult::kReceiveFailed;
  }
  // The client may be waiting for what we have to say; a failed send has
  // written its record, and the receive meets the lost connection itself.
  (void)net_flush(t);
  size_t& stored = *count;
  for (;;) {
    if (stored == length) {
      if (mode == 1) buffer[stored] = '\0';
      return NetResult::kOk;
    }
    if (n->read_pos == n->data_end) {
      NetResult rc = refill(t);
      if (rc != NetResult::kOk) return rc;
    }
    if (mode == 1) {
      char c = n->buffer[n->read_pos++];
      if (c == '\r') continue;
      if (c == '\n') {
        buffer[stored] = '\0';
        return NetResult::kOk;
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

std::string_view net_buffered(TRANSDATA* t) {
  NETDATA* n = t->netdata.get();
  if (n == nullptr) return {};
  return std::string_view(n->buffer + n->read_pos, n->data_end - n->read_pos);
}

void net_consume(TRANSDATA* t, size_t count) {
  NETDATA* n = t->netdata.get();
  if (n != nullptr) n->read_pos += count < n->data_end - n->read_pos ? count : n->data_end - n->read_pos;
}

NetResult net_fill(TRANSDATA* t, bool wait) {
  NETDATA* n = t->netdata.get();
  if (n == nullptr) {
    report_transaction_error(t, "Recv() failed, socket already closed");
    return NetResult::kReceiveFailed;
  }
  if (n->read_pos != n->data_end) return NetResult::kOk;
  // The client may be waiting for what we have to say; a failed send has
  // written its record, and the receive meets the lost connection itself.
  if (wait) (void)net_flush(t);
  return refill(t, wait ? Receive::kWait : Receive::kNow);
}

bool net_receive_ready(TRANSDATA* t, unsigned ms) {
  NETDATA* n = t->netdata.get();
  if (n == nullptr || n->read_pos != n->data_end || t->watch.halted) return true;
  if (t->tls != nullptr && t->tls->pending() > 0) return true;
  if (ms != 0 && on_loop_thread()) {
    if (socket_wait_readable(t->socket.fd(), 0) != 0) return true;
    before_blocking();
  }
  int32_t before = elapsed_ms(t);
  int rc = socket_wait_readable(t->socket.fd(), ms > 60000 ? 60000 : ms);
  if (ms != 0) t->request.read_wait_ms += elapsed_ms(t) - before;
  return rc != 0 || t->watch.halted;
}

void net_idle(TRANSDATA* t) {
  NETDATA* n = t->netdata.get();
  if (n != nullptr && n->out_len == 0) n->out.reset();
}

bool net_wait_input(TRANSDATA* t, unsigned ms) {
  NETDATA* n = t->netdata.get();
  if (n == nullptr) return false;
  if (n->read_pos != n->data_end) return true;
  if (t->tls != nullptr && t->tls->pending() > 0) return true;
  if (ms == 0) return false;
  (void)net_flush(t);  // a failed send has written its record; the wait goes on
  if (on_loop_thread()) {
    if (socket_wait_readable(t->socket.fd(), 0) == 1) return true;
    before_blocking();
  }
  long budget = ms > 60000 ? 60000 : long(ms);
  while (budget > 0) {
    int32_t before = elapsed_ms(t);
    int rc = socket_wait_readable(t->socket.fd(), 73);
    t->request.read_wait_ms += elapsed_ms(t) - before;
    if (rc == 1) return true;
    if (rc < 0 || t->watch.halted) return false;
    budget -= 73;
  }
  return false;
}

namespace {

// A send that sent nothing: the halt, or the failure reported once.
// kSendFailed or kHalted.
NetResult send_failure(TRANSDATA* t, int err) {
  if (t->watch.halted) return halt_result(t);
  t->request.send_failed = 1;
  close_after_answer(t, CloseReason::kSendFailed);
  // A health answer on a connection that has asked for nothing else: a
  // client gone away leaves no record, as its checks leave none.
  const bool quiet = t->health_answered && t->accept_owed && t->request.arrival.health;
  if (quiet && (socket_error_is_reset(err) || socket_error_is_network_down(err))) {
    t->accept_owed = 0;
  } else if (socket_error_is_reset(err)) {
    if (g_settings.auditcomplete)
      audit_write("N %d Connection closed by client [during send]", t->transaction_number);
  } else if (socket_error_is_would_block(err) && t->netdata != nullptr && t->netdata->unwaited) {
    // A send that may not wait found the client's window full.
    if (g_settings.auditcomplete)
      audit_write("N %d Client not reading [during send]", t->transaction_number);
  } else if (socket_error_is_network_down(err)) {
    if (g_settings.auditcomplete)
      audit_write("N %d Client became unreachable [during send]", t->transaction_number);
  } else if (socket_error_is_aborted(err)) {
    report_transaction_error(t, "Send() failed, resource unavailable");
    g_accept_pause = 1;
  } else {
    report_transaction_error(t, "Send() failed, sock_errno=%d", err);
  }
  return NetResult::kSendFailed;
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

// A send through the connection's TLS that could not go on: the halt, or
// the failure reported once. kSendFailed or kHalted.
NetResult tls_send_failure(TRANSDATA* t, TlsIo what) {
  if (t->watch.halted) return halt_result(t);
  t->request.send_failed = 1;
  close_after_answer(t, CloseReason::kSendFailed);
  if (g_settings.auditcomplete) {
    if (what == TlsIo::kWantWrite || what == TlsIo::kWantRead)
      audit_write("N %d Client not reading [during send]", t->transaction_number);
    else
      audit_write("N %d Connection closed by client [during send]", t->transaction_number);
  }
  return NetResult::kSendFailed;
}

// As send_now, through the session. A write that must wait is retried with
// the same bytes, as the library asks.
NetResult tls_send_now(TRANSDATA* t, const char* data, size_t length, bool unwaited) {
  // Before the handshake is done (a 503 when no thread can be had) nothing
  // can reach the client: the connection just ends, with the answer's record.
  if (!t->tls_ready) {
    if (t->watch.halted) return halt_result(t);
    t->request.send_failed = 1;
    close_after_answer(t, CloseReason::kSendFailed);
    return NetResult::kSendFailed;
  }
  while (length > 0) {
    if (t->watch.halted) return halt_result(t);
    size_t piece = length > kMaxSendPiece ? kMaxSendPiece : length;
    TlsIoResult r = t->tls->write(data, piece);
    if (!unwaited && (r.what == TlsIo::kWantWrite || r.what == TlsIo::kWantRead)) {
      // Retried with the same bytes, as the library asks, once this thread
      // may wait.
      before_blocking();
      r = tls_write_all_by(*t->tls, data, piece, clock_ms() + kWaitSliceMs);
    }
    if (r.bytes > 0) {
      count_sent(t, long(r.bytes));
      data += r.bytes;
      length -= r.bytes;
    }
    if (r.what == TlsIo::kBytes || (r.what == TlsIo::kTimedOut && !t->watch.halted)) continue;
    return tls_send_failure(t, r.what);
  }
  return NetResult::kOk;
}

// Waits (after before_blocking) for room to send; false on a halt.
bool wait_for_room(TRANSDATA* t) {
  before_blocking();
  if (t->watch.halted) return false;
  socket_wait_writable(t->socket.fd(), kWaitSliceMs);
  return !t->watch.halted;
}

}  // namespace

// Sends length bytes to the socket, in pieces of at most 31744 bytes.
NetResult send_now(TRANSDATA* t, const char* data, size_t length) {
  const bool unwaited = t->netdata != nullptr && t->netdata->unwaited;
  if (t->tls != nullptr) return tls_send_now(t, data, length, unwaited);
  while (length > 0) {
    if (t->watch.halted) return halt_result(t);
    size_t piece = length > kMaxSendPiece ? kMaxSendPiece : length;
    long sent = socket_send_now(t->socket.fd(), data, piece);
    if (sent > 0) {
      count_sent(t, sent);
      data += sent;
      length -= size_t(sent);
      continue;
    }
    const int err = socket_errno();
    if (sent < 0 && !unwaited && socket_error_is_would_block(err)) {
      if (wait_for_room(t)) continue;
      return halt_result(t);
    }
    return send_failure(t, err);
  }
  return NetResult::kOk;
}

NetResult send_plain(TRANSDATA* t, const char* data, size_t length) {
  NETDATA* n = t->netdata.get();
  if (n->out == nullptr) {
    n->out = take_send_buffer();
    if (n->out == nullptr) return send_now(t, data, length);
  }
  if (n->out_len + length <= kSendBufferSize) {
    std::memcpy(n->out.get() + n->out_len, data, length);
    n->out_len += length;
    return NetResult::kOk;
  }
  // Fill the buffer first, so that a header and the start of a body leave
  // together rather than as a small segment of their own.
  size_t room = kSendBufferSize - n->out_len;
  std::memcpy(n->out.get() + n->out_len, data, room);
  n->out_len = kSendBufferSize;
  data += room;
  length -= room;
  NetResult rc = send_now(t, n->out.get(), n->out_len);
  n->out_len = 0;
  if (rc != NetResult::kOk) return rc;
  if (length < kSendBufferSize) {
    std::memcpy(n->out.get(), data, length);
    n->out_len = length;
    return NetResult::kOk;
  }
  return send_now(t, data, length);
}

namespace {

constexpr char kCrLf[] = "\r\n";

// A Gopher text piece: a line that begins with "." goes out with one more,
// so that only the terminator is a line of one dot.
NetResult send_dotted(TRANSDATA* t, const char* data, size_t length) {
  NETDATA* n = t->netdata.get();
  size_t from = 0;
  for (size_t i = 0; i < length; i++) {
    if (n->line_start && data[i] == '.') {
      NetResult rc = send_plain(t, data + from, i - from);
      if (rc == NetResult::kOk) rc = send_plain(t, ".", 1);
      if (rc != NetResult::kOk) return rc;
      from = i;
    }
    n->line_start = data[i] == '\n';
  }
  return send_plain(t, data + from, length - from);
}

// An answer without a header of the server's gets its framing at its first
// byte (or at its end, when it had none) from answer_framing
// (base/transdata.h), which asks decide_answer: net/ only reads it.

// The checks of every send; kOk when the bytes may go.
NetResult ready_to_send(TRANSDATA* t) {
  if (t->request.send_failed) return NetResult::kSendFailed;
  begin_answer(t);
  if (t->netdata == nullptr) {
    report_transaction_error(t, "Send() failed, socket already closed");
    return NetResult::kSendFailed;
  }
  if (t->watch.halted) return halt_result(t);
  return NetResult::kOk;
}

}  // namespace

namespace {

// The status code at the front of a status line the filter sends itself
// ("HTTP/1.1 404 ..."), or 0.
uint16_t status_of_line(const char* data, size_t length) {
  if (length < 12 || std::memcmp(data, "HTTP/", 5) != 0) return 0;
  const char* sp = static_cast<const char*>(std::memchr(data, ' ', length < 16 ? length : 16));
  if (sp == nullptr || data + length - sp < 4) return 0;
  uint16_t code = 0;
  for (int i = 1; i <= 3; i++) {
    if (sp[i] < '0' || sp[i] > '9') return 0;
    code = uint16_t(code * 10 + (sp[i] - '0'));
  }
  return code;
}

// Counts the body bytes of a send for the access log. An answer whose
// header is the filter's own (or the server's own page before the filter)
// sends header and body alike: when its first bytes are a status line, its
// bytes up to the empty line are header.
void count_body(TRANSDATA* t, Framing framing, const char* data, size_t length) {
  RequestState& r = t->request;
  if (framing == Framing::kOwn && r.full_request && r.own_header != RequestState::OwnHeader::kPassed) {
    if (r.own_header == RequestState::OwnHeader::kNotSeen) {
      const uint16_t code = status_of_line(data, length);
      r.own_header = code != 0 ? RequestState::OwnHeader::kInHeader : RequestState::OwnHeader::kPassed;
      if (r.status_code == 0) r.status_code = code;
    }
    static const char kEnd[] = "\r\n\r\n";
    size_t i = 0;
    while (r.own_header == RequestState::OwnHeader::kInHeader && i < length) {
      const char c = data[i++];
      r.own_header_matched = c == kEnd[r.own_header_matched] ? uint8_t(r.own_header_matched + 1)
                             : c == '\r'                    ? 1
                                                             : 0;
      if (r.own_header_matched == 4) r.own_header = RequestState::OwnHeader::kPassed;
    }
    length -= i;
  }
  r.body_bytes_sent += length;
}

}  // namespace

NetResult net_send(TRANSDATA* t, const char* data, size_t length) {
  if (NetResult rc = ready_to_send(t); rc != NetResult::kOk) return rc;
  const Framing framing = answer_framing(t);
  count_body(t, framing, data, length);
  switch (framing) {
    case Framing::kChunked:
      return send_chunked(t, data, length);
    case Framing::kGopherText:
      return send_dotted(t, data, length);
    default:
      return send_plain(t, data, length);
  }
}

NetResult net_send_header(TRANSDATA* t, const char* data, size_t length) {
  if (NetResult rc = ready_to_send(t); rc != NetResult::kOk) return rc;
  return send_plain(t, data, length);
}

NetResult net_end_body(TRANSDATA* t) {
  const Framing framing = answer_framing(t);
  if (framing != Framing::kChunked && framing != Framing::kGopherText) return NetResult::kOk;
  if (NetResult rc = ready_to_send(t); rc != NetResult::kOk) return rc;
  NETDATA* n = t->netdata.get();
  if (framing == Framing::kGopherText) {
    // The terminator is a line of its own also after a last line without
    // its line end.
    NetResult rc = n->line_start ? NetResult::kOk : send_plain(t, kCrLf, 2);
    n->line_start = true;
    return rc != NetResult::kOk ? rc : send_plain(t, ".\r\n", 3);
  }
  return end_chunked_body(t);
}

NetResult net_send_interim(TRANSDATA* t, const char* data, size_t length) {
  if (t->request.send_failed) return NetResult::kSendFailed;
  if (t->netdata == nullptr) {
    report_transaction_error(t, "Send() failed, socket already closed");
    return NetResult::kSendFailed;
  }
  return send_now(t, data, length);
}

NetResult net_send_file(TRANSDATA* t, int file_fd, int64_t offset, int64_t length, int64_t* sent) {
  *sent = 0;
  if (NetResult rc = ready_to_send(t); rc != NetResult::kOk) return rc;
  const Framing framing = answer_framing(t);
  // Gopher text must pass the dot rule, which a file sent by the kernel
  // would not: the caller reads it and sends it.
  if (framing == Framing::kGopherText) return NetResult::kNotSendable;
  const bool chunked = framing == Framing::kChunked && length > 0;
  if (chunked) {
    if (NetResult rc = begin_file_chunk(t, uint64_t(length)); rc != NetResult::kOk) return rc;
  }
  NetResult rc = net_flush(t);
  // A loop's thread tries the session's file send without waiting first.
  uint32_t first_slice = on_loop_thread() ? 0 : kWaitSliceMs;
  // Through the session: the kernel's encryption where it has it, else the
  // file read into records and written.
  while (rc == NetResult::kOk && t->tls != nullptr && *sent < length) {
    if (t->watch.halted) {
      rc = halt_result(t);
      break;
    }
    int64_t left = length - *sent;
    TlsIoResult r = tls_send_file_by(*t->tls, file_fd, &offset,
                                     size_t(left > (1 << 20) ? (1 << 20) : left),
                                     clock_ms() + first_slice);
    if (r.what == TlsIo::kTimedOut && first_slice == 0) {
      before_blocking();
      first_slice = kWaitSliceMs;
    }
    if (r.bytes > 0) {
      count_sent(t, long(r.bytes));
      t->request.body_bytes_sent += r.bytes;
      *sent += int64_t(r.bytes);
    }
    if (r.what == TlsIo::kBytes && r.bytes == 0) break;  // the file ended early
    if (r.what == TlsIo::kBytes || (r.what == TlsIo::kTimedOut && !t->watch.halted)) continue;
    rc = tls_send_failure(t, r.what);
  }
  while (rc == NetResult::kOk && t->tls == nullptr && *sent < length) {
    if (t->watch.halted) {
      rc = halt_result(t);
      break;
    }
    int64_t left = length - *sent;
    long got = socket_sendfile(t->socket.fd(), file_fd, &offset,
                               size_t(left > (1 << 20) ? (1 << 20) : left));
    if (got > 0) {
      count_sent(t, got);
      t->request.body_bytes_sent += uint64_t(got);
      *sent += got;
      continue;
    }
    if (got == 0) break;  // the file ended early
    int err = socket_errno();
    if (socket_error_is_would_block(err)) {
      if (wait_for_room(t)) continue;
      rc = halt_result(t);
      break;
    }
    rc = *sent == 0 && socket_error_is_no_sendfile(err) ? NetResult::kNotSendable : send_failure(t, err);
  }
  if (chunked) rc = end_file_chunk(t, uint64_t(*sent), rc);
  return rc;
}

NetResult net_flush(TRANSDATA* t) {
  NETDATA* n = t->netdata.get();
  if (n == nullptr || n->out_len == 0) return NetResult::kOk;
  end_gathered_chunk(n);
  size_t len = n->out_len;
  n->out_len = 0;
  if (t->request.send_failed) return NetResult::kSendFailed;
  return send_now(t, n->out.get(), len);
}

NetResult net_flush_unwaited(TRANSDATA* t) {
  NETDATA* n = t->netdata.get();
  if (n == nullptr || n->out_len == 0) return NetResult::kOk;
  if (t->request.send_failed) return NetResult::kSendFailed;
  end_gathered_chunk(n);
  if (t->tls != nullptr) {
    // A write the session could not finish is retried with the same bytes.
    if (!t->tls_ready) return net_flush(t);
    TlsIoResult r = t->tls->write(n->out.get(), n->out_len);
    if (r.what == TlsIo::kWantWrite || r.what == TlsIo::kWantRead) return NetResult::kWouldWait;
    if (r.what != TlsIo::kBytes) return net_flush(t);  // its failure, reported there
    count_sent(t, long(r.bytes));
    if (r.bytes < n->out_len) {
      std::memmove(n->out.get(), n->out.get() + r.bytes, n->out_len - r.bytes);
      n->out_len -= r.bytes;
      return NetResult::kWouldWait;
    }
    n->out_len = 0;
    return NetResult::kOk;
  }
  size_t done = 0;
  while (done < n->out_len) {
    if (t->watch.halted) return halt_result(t);
    long sent = socket_send_now(t->socket.fd(), n->out.get() + done, n->out_len - done);
    if (sent > 0) {
      count_sent(t, sent);
      done += size_t(sent);
      continue;
    }
    const int err = socket_errno();
    if (sent < 0 && socket_error_is_would_block(err)) {
      std::memmove(n->out.get(), n->out.get() + done, n->out_len - done);
      n->out_len -= done;
      return NetResult::kWouldWait;
    }
    n->out_len = 0;
    return send_failure(t, err);
  }
  n->out_len = 0;
  return NetResult::kOk;
}

void net_send_unwaited(TRANSDATA* t) {
  if (t->netdata != nullptr) t->netdata->unwaited = true;
}

void net_close(TRANSDATA* t) {
  // The close tells a client its answer has ended: the C records a loop's
  // turn holds are in the file first.
  audit_write_held();
  (void)net_flush(t);  // the close goes on: a failed send has written its record
  // close_notify, when the socket takes it at once.
  if (t->tls != nullptr && t->tls_ready && !t->request.send_failed && t->netdata != nullptr &&
      !t->watch.halted)
    t->tls->shutdown();
  std::unique_ptr<NETDATA> n;  // freed once the lock is given back
  // The session borrows the socket: it goes first.
  t->tls.reset();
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

bool net_wait_for_room(TRANSDATA* t) {
  // Decrypted bytes already held would not wake a wait for input; the
  // socket's room to write wakes it at once.
  return t->tls != nullptr && (t->tls_wants_write || t->tls->pending() > 0);
}

void net_begin_tls(TRANSDATA* t) {
  NETDATA* n = t->netdata.get();
  if (t->tls == nullptr || t->tls_ready || n == nullptr || n->read_pos == n->data_end) return;
  t->tls->give_back(n->buffer + n->read_pos, n->data_end - n->read_pos);
  n->read_pos = n->data_end;
}

void net_plain_answer(TRANSDATA* t) { t->tls.reset(); }

void net_abort(TRANSDATA* t) {
  MutexLock g(t->net_lock);
  NETDATA* n = t->netdata.get();
  if (n != nullptr && !n->aborted) {
    socket_shutdown(t->socket.fd());
    n->aborted = true;
  }
}

void address_to_name(const NetAddress& address, char* out) {
  if (address == g_primary_address || is_loopback(address)) {
    std::snprintf(out, 101, "%s", g_host_name);
    return;
  }
  std::string name;
  before_blocking();  // the resolver may take seconds
  if (reverse_lookup(address, &name) && name.size() <= 100) {
    std::snprintf(out, 101, "%s", name.c_str());
    return;
  }
  format_address(address, out);
}

}  // namespace kv
