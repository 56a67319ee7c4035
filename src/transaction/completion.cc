// Completion, connection maintenance and the end of a transaction.
#include "transaction/completion.h"

#include <cstring>

#include "audit/audit_file.h"
#include "audit/statistics.h"
#include "base/result_codes.h"
#include "base/words.h"
#include "base/settings.h"
#include "net/connection.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "base/run_state.h"
#include "base/server_state.h"
#include "transaction/watch_list.h"
#include "transaction/request.h"

namespace kv {

namespace {

// The first Connection field begins with "close", in any case.
bool client_asked_close(TRANSDATA* t) {
  read_request_header(t, false);
  const char* v = find_request_field(t, "Connection", 1);
  if (v == nullptr || std::strlen(v) < 5) return false;
  char first[6];
  std::memcpy(first, v, 5);
  first[5] = '\0';
  return keyword_equals(first, "close");
}

// Whatever the client asked, no further request is read once a close has
// begun, nor from input that still holds the rest of a request body.
bool must_close(const TRANSDATA* t) { return g_server.closing || body_left_unread(t); }

}  // namespace

void test_keep_alive(TRANSDATA* t) {
  if (!t->request.keepalive_tested && !t->length_unknown && g_settings.limittimewait != 0) {
    read_request_header(t, false);
    const char* v = find_request_field(t, "Connection", 1);
    if (v != nullptr && !must_close(t)) {
      size_t n = std::strlen(v);
      if ((n == 10 && keyword_equals(v, "keep-alive")) || (n == 8 && keyword_equals(v, "maintain"))) {
        std::snprintf(t->request.connection_reply, sizeof t->request.connection_reply, "%s", v);
        t->request.keep_connection = 1;
      }
    }
  }
  t->request.keepalive_tested = 1;
}

void test_client_close(TRANSDATA* t) {
  if (t->request.close_decided) {
    if (t->close_after) t->request.keep_connection = 0;
    return;
  }
  if (client_asked_close(t)) {
    t->close_after = 1;
    t->request.keep_connection = 0;
  }
  if (g_settings.diag2) console_printf("Leaving testclos [%d]\n", t->close_after);
  t->request.close_decided = 1;
}

bool http11_connection_kept(TRANSDATA* t) {
  if (!t->request.http11 || t->length_unknown || t->close_after) return false;
  if (!t->request.close_decided && client_asked_close(t)) return false;
  return !must_close(t);
}

int complete_response(TRANSDATA* t, const char* description, const char* detail,
                      const char* suffix) {
  // What the answering command sent must have left before it counts as
  // sent; a Gopher text answer's terminator line leaves with its last bytes.
  int result = 0;
  if (t->request.text_mode && !g_server.http && !t->request.no_body)
    result = net_send(t, ".\r\n", 3);
  if (result == 0) result = net_flush(t);
  if (result != 0 && description != nullptr) return result;
  if (t->request.http11) {
    t->request.keep_connection = 1;
  } else if (!t->request.keepalive_tested && description != nullptr) {
    test_keep_alive(t);
  }
  if (t->close_after) {
    t->request.keep_connection = 0;
  } else if (t->request.keep_connection && t->request.http11) {
    test_client_close(t);
  }
  // A response of open length ends only when the connection does: an HTTP/1.1
  // client would otherwise wait for more.
  if (t->request.http11 && t->length_unknown) t->request.keep_connection = 0;
  if (t->request.keep_connection && must_close(t)) t->request.keep_connection = 0;
  // Drain an unread header so the close does not reset the connection. A
  // request without a protocol token (and every Gopher request) has none to
  // wait for.
  if (!t->request.keep_connection && !t->request.header_read && t->request.full_request &&
      net_wait_input(t, 200))
    read_request_header(t, true);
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
      if (detail != nullptr)
        audit_write("C %d %s Sent %s \"%s\"%s [%llu bytes in %ss]", t->transaction_number,
                    response, description, detail, suffix ? suffix : "",
                    (unsigned long long)t->watch.bytes_sent.get(), sending);
      else
        audit_write("C %d %s Sent %s [%llu bytes in %ss]", t->transaction_number, response,
                    description, (unsigned long long)t->watch.bytes_sent.get(), sending);
    }
  }
  if (!t->request.keep_connection) net_close(t);
  t->request.response_complete = 1;
  return result;
}

void end_transaction(std::unique_ptr<TRANSDATA> owner) {
  TRANSDATA* t = owner.get();
  if (!t->request.response_complete) complete_response(t, nullptr, nullptr, nullptr);
  net_close(t);
  watch_transaction(t, false);
  {
    MutexLock g(g_server.lock);
    g_stats.clients = g_stats.clients - 1;
    if (g_stats.clients == 0) g_stats.counts.last_idle = clock_seconds();
  }
  client_slot_freed();
  if (t->halt_noticed) {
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
                                                        : "kB of body data requested";
        audit_write("L %d %s %d%s", t->transaction_number, "Transaction halted after",
                    int(t->watch.halt_amount), unit);
      }
    }
  }
  // The record, with its request storage, goes with its owner, off the watch
  // list already.
}

}  // namespace kv
