// Completion, connection maintenance and the end of a transaction.
#include "transaction/completion.h"

#include <charconv>
#include <cstring>
#include <string_view>

#include "audit/accept_record.h"
#include "audit/access_log.h"
#include "audit/audit_file.h"
#include "audit/statistics.h"
#include "base/blocking_hook.h"
#include "base/result_codes.h"
#include "base/words.h"
#include "base/settings.h"
#include "net/connection.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "base/run_state.h"
#include "base/server_state.h"
#include "transaction/admission.h"
#include "transaction/watch_list.h"
#include "transaction/request.h"

namespace kv {

namespace {

// Whether word (lower case) equals the len characters at v, in any case.
bool equals_folded(const char* v, size_t len, const char* word) {
  if (std::strlen(word) != len) return false;
  for (size_t i = 0; i < len; i++) {
    char c = v[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// Whether the comma-separated list v names option (lower case), in any case.
bool lists_option(const char* v, const char* option) {
  for (;;) {
    while (*v == ' ' || *v == '\t' || *v == ',') v++;
    if (*v == '\0') return false;
    const char* start = v;
    while (*v != '\0' && *v != ',') v++;
    const char* end = v;
    while (end > start && (end[-1] == ' ' || end[-1] == '\t')) end--;
    if (equals_folded(start, size_t(end - start), option)) return true;
  }
}

// No further request is read once a close (or its drain) has begun, nor
// from input that still holds the rest of a request body: which of them
// holds, or kNone.
CloseReason must_close_reason(const TRANSDATA* t) {
  if (g_server.closing) return CloseReason::kServerClosing;
  if (g_server.draining) return CloseReason::kDraining;
  if (body_left_unread(t)) return CloseReason::kBodyUnread;
  return CloseReason::kNone;
}

StatusLine status_line_of(const TRANSDATA* t) {
  if (t->request.status_override != nullptr || !t->request.has_response_line)
    return StatusLine::kServer;
  return t->request.response_line.compare(0, 9, "HTTP/1.1 ") == 0 ? StatusLine::kFilterHttp11
                                                                 : StatusLine::kFilterOther;
}

// An audit record's text, appended piece by piece; what does not fit the
// longest record is cut, as the audit file would cut it.
class RecordText {
 public:
  RecordText& add(std::string_view v) {
    const size_t n = v.size() < sizeof text_ - len_ ? v.size() : sizeof text_ - len_;
    std::memcpy(text_ + len_, v.data(), n);
    len_ += n;
    return *this;
  }
  RecordText& add_number(long long v) {
    char digits[24];
    return add(std::string_view(digits, size_t(std::to_chars(digits, digits + 24, v).ptr - digits)));
  }
  RecordText& add_number(unsigned long long v) {
    char digits[24];
    return add(std::string_view(digits, size_t(std::to_chars(digits, digits + 24, v).ptr - digits)));
  }
  const char* data() const { return text_; }
  size_t size() const { return len_; }

 private:
  char text_[kAuditLineMax];
  size_t len_ = 0;
};

// The answer's line in the access log. Composed here, on the answering
// thread, into a buffer of the thread's own; the log's writer does the I/O.
void log_answer(const TRANSDATA* t) {
  const RequestState& r = t->request;
  const std::vector<HEADERLINE>& lines = r.header_read ? r.request_lines : r.arrival.lines;
  const char* referer = find_field(lines, "Referer", 1);
  const char* agent = find_field(lines, "User-Agent", 1);
  AccessFields f;
  f.client = client_address_text_of(t);
  f.request_line = r.arrival.request_line;
  f.referer = referer != nullptr ? referer : "";
  f.user_agent = agent != nullptr ? agent : "";
  f.status = r.status_code != 0 ? r.status_code : 200;
  f.body_bytes = r.body_bytes_sent;
  const time_t began = t->watch.request_began.get();
  thread_local std::string line;
  line.clear();
  format_access_line(f, access_time_stamp(began != 0 ? began : clock_seconds()), &line);
  access_log_take(line);
}

// DIAG2: the phases the connection went through, the first of them lost
// past eight.
void show_phases(const TRANSDATA* t) {
  char text[8 * 20] = "";
  size_t at = 0;
  for (int shift = 28; shift >= 0; shift -= 4) {
    const uint32_t p = (t->phase_trail >> shift) & 0xF;
    if (p == 0) continue;
    const char* name = phase_name(ConnPhase(p - 1));
    const size_t n = std::strlen(name);
    if (at + n + 2 >= sizeof text) break;
    if (at > 0) text[at++] = ' ';
    std::memcpy(text + at, name, n);
    at += n;
    text[at] = '\0';
  }
  console_printf("%d: Phases: %s\n", int(t->transaction_number), text);
}

}  // namespace

ConnectionOptions connection_options(const std::vector<HEADERLINE>& lines) {
  ConnectionOptions o;
  const char* first = find_field(lines, "Connection", 1);
  for (int i = 1; const char* v = find_field(lines, "Connection", i); i++)
    if (lists_option(v, "close")) {
      o.ask = ConnectionAsk::kClose;
      return o;
    }
  const size_t n = first != nullptr ? std::strlen(first) : 0;
  if (first != nullptr &&
      (equals_folded(first, n, "keep-alive") || equals_folded(first, n, "maintain"))) {
    o.ask = ConnectionAsk::kKeepAlive;
    o.reply = first;
  }
  return o;
}

AnswerPlan plan_answer(const AnswerFacts& f) {
  AnswerPlan p;
  p.fate = Fate::kClose;
  if (!f.http) {
    p.framing = framing_without_header(false, f.text_mode);
    return p;
  }
  p.framing = Framing::kOwn;
  if (!f.full_request) return p;
  if (f.header_composed) {
    p.status_http11 = f.http11 && f.auto_lines;
    const bool chunks = f.http11 && f.auto_lines && f.status != StatusLine::kFilterOther;
    p.framing = f.length_known ? Framing::kLength
                : chunks       ? Framing::kChunked
                               : Framing::kUntilClose;
  }
  // The filter's own bytes (no header of the server's) carry nothing the
  // server can frame them by: only the close tells the client they ended.
  bool kept;
  if (f.must_close || f.ask == ConnectionAsk::kClose || p.framing == Framing::kUntilClose ||
      p.framing == Framing::kOwn)
    kept = false;
  else if (f.http11)
    kept = true;
  else
    kept = f.ask == ConnectionAsk::kKeepAlive && f.wait_allowed;
  p.fate = kept ? Fate::kKeep : Fate::kClose;
  if (f.header_composed && f.auto_lines) {
    if (f.http11 && !kept) p.line = ConnectionLine::kClose;
    if (!f.http11 && kept) p.line = ConnectionLine::kKeepAlive;
  }
  return p;
}

AnswerPlan decide_answer(TRANSDATA* t, bool composed, bool length_known) {
  RequestState& r = t->request;
  AnswerFacts f;
  f.http = g_server.http;
  f.text_mode = r.text_mode;
  f.full_request = r.full_request;
  f.header_composed = composed;
  f.auto_lines = !r.header_noauto;
  f.status = status_line_of(t);
  f.http11 = r.http11;
  f.length_known = length_known;
  f.wait_allowed = g_settings.limittimewait != 0;
  // HTTP/1.0 keeps a connection only for an answer of known length while
  // LIMITTIMEWAIT allows it; only then does its header's Connection count.
  if (f.http && f.full_request && (f.http11 || (length_known && f.wait_allowed)))
    f.ask = connection_options(r.request_lines).ask;
  const CloseReason forced = must_close_reason(t);
  f.must_close = r.fate == Fate::kClose || forced != CloseReason::kNone;
  if (r.close_reason == CloseReason::kNone) r.close_reason = forced;
  AnswerPlan p = plan_answer(f);
  // The one writer of the framing: a composed header's, or the framing
  // without one, which the connection I/O asks for at the answer's first
  // byte (answer_framing, base/transdata.h).
  if (composed || r.framing == Framing::kUndecided) r.framing = p.framing;
  r.fate = p.fate;
  return p;
}

void decide_answer_at_first_byte(TRANSDATA* t) { (void)decide_answer(t, false, true); }

namespace {

// The first half of a completion: the end of the body (its last chunk, the
// Gopher terminator), the flush of what the answering command sent, the
// access log's line, and the connection's fate. 0, or the failed send's
// code; *kept tells the fate, decided unless an answered request's send
// failed (then nothing more is done: the caller returns the code).
int end_body_and_decide(TRANSDATA* t, bool completed, bool* kept) {
  // What the answering command sent must have left before it counts as
  // sent; the end of the body leaves with its last bytes.
  NetResult sent = NetResult::kOk;
  if (!t->request.no_body) sent = net_end_body(t);
  if (sent == NetResult::kOk) sent = net_flush(t);
  const int result = net_result_code(t, sent);
  // The access log has a line for every answer begun, also one cut short
  // by a failed send or a halt; once per request.
  if ((completed || t->request.data_sent) && !t->request.access_logged && access_log_on()) {
    t->request.access_logged = 1;
    log_answer(t);
  }
  *kept = false;
  if (result != 0 && completed) return result;
  // An answer without a header of the server's is decided now (its first
  // byte decided it already, if it had one); one that nobody completed ends
  // with its connection.
  if (!completed)
    close_after_answer(t, CloseReason::kNotCompleted);
  else if (t->request.fate == Fate::kUndecided)
    decide_answer(t, false, true);
  if (t->request.fate == Fate::kKeep) {
    if (const CloseReason why = must_close_reason(t); why != CloseReason::kNone)
      close_after_answer(t, why);
  }
  *kept = t->request.fate == Fate::kKeep;
  return result;
}

// The second half: the response time and the C record (with a
// description), then the connection kept, or closed (a loop's turn closes
// at its end, when end_transaction does: its C record is written first).
void record_and_settle(TRANSDATA* t, const char* description, const char* detail,
                       const char* suffix, bool kept, bool in_turn) {
  // The completion record is in the audit file before the close tells the
  // client that its answer is whole.
  if (description != nullptr) {
    int32_t response_time = t->request.response_ms - t->request.request_start_ms -
                            t->request.read_wait_at_response_ms;
    record_response(response_time, t->request.read_wait_at_response_ms);
    if (g_settings.auditcomplete) {
      char response[32], sending[32];
      seconds_text(response_time, response);
      seconds_text(long(elapsed_ms(t)) - t->request.response_ms, sending);
      // Composed by appending, not through a format: this runs for every
      // answer. The text is made before any audit lock is taken.
      RecordText r;
      r.add("C ").add_number((long long)int(t->transaction_number)).add(" ").add(response).add(" Sent ");
      r.add(description);
      if (detail != nullptr) r.add(" \"").add(detail).add("\"").add(suffix ? suffix : "");
      r.add(" [").add_number((unsigned long long)t->watch.bytes_sent.get()).add(" bytes in ").add(sending).add("s]");
      audit_write_text(r.data(), r.size());
    }
  }
  if (!kept) {
    if (g_settings.diag2 && t->request.close_reason != CloseReason::kNone)
      console_printf("%d: Closing after the answer: %s\n", int(t->transaction_number),
                     close_reason_text(t->request.close_reason));
    if (!in_turn) net_close(t);
  }
  t->request.response_complete = 1;
}

}  // namespace

int complete_response(TRANSDATA* t, const char* description, const char* detail,
                      const char* suffix) {
  const bool in_turn = on_loop_thread();
  bool kept = false;
  const int result = end_body_and_decide(t, description != nullptr, &kept);
  if (result != 0 && description != nullptr) return result;
  record_and_settle(t, description, detail, suffix, kept, in_turn);
  return result;
}

void cut_response(TRANSDATA* t) {
  close_after_answer(t, CloseReason::kCut);
  if (t->request.response_complete) return;
  (void)net_flush(t);  // a failed send has written its own record
  // Nothing is to complete it: the close after it is all its end.
  t->request.response_complete = 1;
}

void end_transaction(std::unique_ptr<TRANSDATA> owner) {
  TRANSDATA* t = owner.get();
  // Still owed after a health answer: every request was a health check, and
  // the connection leaves no record, unless a limit cut a later request
  // short (its L record below names the connection).
  const bool limit_record = t->halt_noticed && !t->request.response_complete &&
                            t->watch.halt_code != kRcHaltWaiting;
  if (t->health_answered && !limit_record) t->accept_owed = 0;
  settle_accept_record(t);
  // A halt that lands once the answer has gone out whole (its C record is
  // written: a halt before that fails the answer's last send or flush)
  // still ends the transaction, but no limit cut the answer: no L record,
  // no count. The Watchdog may find a transaction whose answer is complete
  // at any time until it is taken off the watch list below. The server's own
  // answer to a limit it met (halt_told) is the halt's, and keeps it.
  const bool answered = t->request.response_complete && !t->halt_told;
  if (!t->request.response_complete) complete_response(t, nullptr, nullptr, nullptr);
  net_close(t);
  watch_transaction(t, false);
  // Off the watch list: no other thread looks at it any more.
  enter_phase(t, ConnPhase::kClosing);
  if (g_settings.diag2) show_phases(t);
  if (t->halt_noticed && !answered) {
    int32_t code = t->watch.halt_code;
    if (code == kRcHaltWaiting) {
      if (g_settings.diag)
        console_printf("%d: %s %d seconds waiting for more\n", t->transaction_number,
                       "Transaction halted after", int(t->watch.halt_amount));
    } else {
      if (code != kRcHaltInactive) count_limit();
      if (g_settings.auditlimit) {
        const char* unit = code == kRcHaltInactive      ? " seconds inactive"
                           : code == kRcHaltTotal       ? " seconds total"
                           : code == kRcHaltHeaderLimit ? "kB of header read"
                           : code == kRcHaltBodySlow    ? " seconds waiting for the body"
                                                        : "kB of body data requested";
        audit_write("L %d %s %d%s", t->transaction_number, "Transaction halted after",
                    int(t->watch.halt_amount), unit);
      }
    }
  }
  // Last, its records written: its place, then the connection's count,
  // which a close waits on.
  give_place(t);
  g_open_connections.fetch_sub(1, std::memory_order_release);
  client_slot_freed();
  // The record, with its request storage, goes with its owner, off the watch
  // list already.
}

}  // namespace kv
