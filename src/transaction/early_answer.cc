// The server's own answers before the filter.
#include "transaction/early_answer.h"

#include <cstdio>

#include "audit/error_report.h"
#include "base/server_state.h"
#include "net/connection.h"
#include "transaction/completion.h"

namespace kv {

void answer_before_filter(TRANSDATA* t, const char* status, const char* reason) {
  if (reason != nullptr) report_transaction_error(t, "%s", reason);
  close_after_answer(t);
  char answer[512];
  int n;
  if (g_server.http) {
    // A status line of the version the client named; a short text body.
    char body[64];
    int body_length = std::snprintf(body, sizeof body, "%s\r\n", status);
    n = std::snprintf(answer, sizeof answer,
                      "HTTP/1.%c %s\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n"
                      "Connection: close\r\n\r\n%s",
                      t->request.http11 ? '1' : '0', status, body_length,
                      t->request.no_body ? "" : body);
  } else {
    // A Gopher error item; the completion adds the terminator line.
    n = std::snprintf(answer, sizeof answer, "3%s\t\terror.host\t1\r\n", status + 4);
    t->request.text_mode = 1;
  }
  if (net_send(t, answer, size_t(n)) == 0) complete_response(t, "error", status, "");
}

void answer_unavailable(TRANSDATA* t) {
  // Sent by the poller or an acceptor, which serve everyone else: a client
  // that does not read must not hold them.
  net_send_unwaited(t);
  answer_before_filter(t, "503 Service Unavailable", "Unable to start Response thread");
}

}  // namespace kv
