// Completion, connection maintenance and the end of a transaction.
#include "transaction/completion.h"

#include <cstring>
#include <mutex>

#include "audit/audit_file.h"
#include "audit/statistics.h"
#include "commands/words.h"
#include "control/settings.h"
#include "net/connection.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "server/run_thread.h"
#include "server/server.h"
#include "server/watchdog.h"
#include "transaction/request.h"

namespace kv {

void test_keep_alive(TRANSDATA* t) {
  if (!t->keepalive_tested && !t->length_unknown && g_settings.limittimewait != 0) {
    read_request_header(t, false);
    const char* v = find_request_field(t, "Connection", 1);
    if (v != nullptr) {
      size_t n = std::strlen(v);
      if ((n == 10 && keyword_equals(v, "keep-alive")) || (n == 8 && keyword_equals(v, "maintain"))) {
        std::snprintf(t->connection_reply, sizeof t->connection_reply, "%s", v);
        t->keep_connection = 1;
      }
    }
  }
  t->keepalive_tested = 1;
}

void test_client_close(TRANSDATA* t) {
  if (t->close_decided) {
    if (t->close_after) t->keep_connection = 0;
    return;
  }
  read_request_header(t, false);
  const char* v = find_request_field(t, "Connection", 1);
  if (v != nullptr && std::strlen(v) >= 5) {
    char first[6];
    std::memcpy(first, v, 5);
    first[5] = '\0';
    if (keyword_equals(first, "close")) {
      t->close_after = 1;
      t->keep_connection = 0;
    }
  }
  if (g_settings.diag2) console_printf("Leaving testclos [%d]\n", t->close_after);
  t->close_decided = 1;
}

int complete_response(TRANSDATA* t, const char* description, const char* detail,
                      const char* suffix) {
  // What the answering command sent must have left before it counts as sent.
  int result = net_flush(t);
  if (result != 0 && description != nullptr) return result;
  result = 0;
  if (t->text_mode && !g_server.http && !t->no_body) {
    result = net_send(t, ".\r\n", 3);
    if (result == 0) result = net_flush(t);
  }
  if (t->http11) {
    t->keep_connection = 1;
  } else if (!t->keepalive_tested && description != nullptr) {
    test_keep_alive(t);
  }
  if (t->close_after) {
    t->keep_connection = 0;
  } else if (t->keep_connection && t->http11) {
    test_client_close(t);
  }
  // A response of open length ends only when the connection does: an HTTP/1.1
  // client would otherwise wait for more.
  if (t->http11 && t->length_unknown) t->keep_connection = 0;
  if (!t->keep_connection) {
    // Drain an unread header so the close does not reset the connection. A
    // request without a protocol token (and every Gopher request) has none to
    // wait for.
    if (!t->header_read && t->full_request && net_wait_input(t, 200))
      read_request_header(t, true);
    net_close(t);
  }
  if (description != nullptr) {
    int32_t response_time = t->response_ms - t->request_start_ms - t->read_wait_at_response_ms;
    record_response(response_time, t->read_wait_at_response_ms);
    if (g_settings.auditcomplete) {
      char response[32], sending[32];
      seconds_text(response_time, response);
      seconds_text(long(elapsed_ms(t)) - t->response_ms, sending);
      if (detail != nullptr)
        audit_write("C %d %s Sent %s \"%s\"%s [%d bytes in %ss]", t->transaction_number, response,
                    description, detail, suffix ? suffix : "", int(t->bytes_sent.get()), sending);
      else
        audit_write("C %d %s Sent %s [%d bytes in %ss]", t->transaction_number, response,
                    description, int(t->bytes_sent.get()), sending);
    }
  }
  t->response_complete = 1;
  return result;
}

void end_transaction(TRANSDATA* t) {
  if (!t->response_complete) complete_response(t, nullptr, nullptr, nullptr);
  net_close(t);
  watch_transaction(t, false);
  {
    std::lock_guard<std::mutex> g(g_server.lock);
    g_stats.clients = g_stats.clients - 1;
    if (g_stats.clients == 0) g_stats.last_idle = clock_seconds();
  }
  client_slot_freed();
  if (t->halt_noticed) {
    int32_t code = t->halt_code;
    if (code == -97) {
      if (g_settings.diag)
        console_printf("%d: %s %d seconds waiting for more\n", t->transaction_number,
                       "Transaction halted after", int(t->halt_amount.get()));
    } else {
      if (code != -1) count_limit();
      if (g_settings.auditlimit) {
        const char* unit = code == -1   ? " seconds inactive"
                           : code == -2 ? " seconds total"
                           : code == -3 ? "kB of header read"
                                        : "kB of body data requested";
        audit_write("L %d %s %d%s", t->transaction_number, "Transaction halted after",
                    int(t->halt_amount.get()), unit);
      }
    }
  }
  free_request_storage(t);
  delete t;
}

}  // namespace kv
