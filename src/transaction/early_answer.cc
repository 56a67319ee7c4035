// The server's own answers before the filter.
#include "transaction/early_answer.h"

#include <cstdio>

#include "audit/error_report.h"
#include "base/server_state.h"
#include "net/connection.h"
#include "transaction/completion.h"
#include "transaction/request.h"
#include "transaction/response_header.h"

namespace kv {

void answer_before_filter(TRANSDATA* t, const char* status, const char* reason) {
  if (reason != nullptr) report_transaction_error(t, "%s", reason);
  close_after_answer(t, CloseReason::kEarlyAnswer);
  t->request.status_code = status_code_of(status);
  char answer[512];
  int n;
  if (g_server.http) {
    // A status line of the version the client named; a short text body. The
    // header and the body leave together, from the send buffer.
    char body[64];
    int body_length = std::snprintf(body, sizeof body, "%s\r\n", status);
    n = std::snprintf(answer, sizeof answer,
                      "HTTP/1.%c %s\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n"
                      "Connection: close\r\n\r\n",
                      t->request.http11 ? '1' : '0', status, body_length);
    NetResult rc = net_send_header(t, answer, size_t(n));
    if (rc == NetResult::kOk && !t->request.no_body) rc = net_send(t, body, size_t(body_length));
    if (rc == NetResult::kOk) complete_response(t, "error", status, "");
    return;
  }
  // A Gopher error item; the completion adds the terminator line.
  n = std::snprintf(answer, sizeof answer, "3%s\t\terror.host\t1\r\n", status + 4);
  t->request.text_mode = 1;
  if (net_send(t, answer, size_t(n)) == NetResult::kOk) complete_response(t, "error", status, "");
}

void answer_filter_error(TRANSDATA* t, const char* text) {
  if (!t->request.data_sent) {
    answer_before_filter(t, "500 Internal Server Error", text);
    return;
  }
  report_transaction_error(t, "%s", text);
  cut_response(t);
}

void answer_unavailable(TRANSDATA* t) {
  // Sent by the poller or an acceptor, which serve everyone else: a client
  // that does not read must not hold them.
  net_send_unwaited(t);
  // The request line was collected but never parsed: its version still
  // names the status line's.
  RequestState& r = t->request;
  if (g_server.http && !r.full_request && r.arrival.line_done)
    r.http11 = request_line_is_http11(r.arrival.request_line) ? 1 : 0;
  answer_before_filter(t, "503 Service Unavailable", "Unable to start Response thread");
}

}  // namespace kv
