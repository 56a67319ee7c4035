// The server's own health answer.
#include "transaction/health_answer.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/server_state.h"
#include "net/connection.h"
#include "platform/clock.h"
#include "transaction/completion.h"
#include "transaction/request.h"
#include "transaction/response_header.h"

namespace kv {

// Answers a health check from the request line and header already gathered, without calling
// complete_response, so no C record or access-log line is written. Gopher gets one text line and a
// close; over HTTP decide_answer picks the fate, and the connection stays open only if that is
// keep and each send worked.
void answer_health(TRANSDATA* t, char* line, char* decoded) {
  RequestState& r = t->request;
  const std::string& arrived = r.arrival.request_line;
  // Cut to kRequestLineMax so that the terminating NUL still fits the buffer.
  const size_t n = std::min(arrived.size(), kRequestLineMax);
  std::memcpy(line, arrived.data(), n);
  line[n] = '\0';
  r.header_bytes = r.arrival.header_bytes;
  t->health_answered = 1;
  // A balancer takes a host out on this answer: from the drain's start on.
  const bool down = g_server.draining || g_server.closing;
  if (!g_server.http) {
    parse_gopher_request_line(t, line);
    // Set before the first send, whose framing decision reads it.
    r.text_mode = 1;
    const char* text = down ? "503 Service Unavailable\r\n" : "ok\r\n";
    NetResult rc = net_send(t, text, std::strlen(text));
    if (rc == NetResult::kOk) rc = net_end_body(t);
    // The connection closes below either way; a failed send has its record.
    if (rc == NetResult::kOk) (void)net_flush(t);
    close_after_answer(t, CloseReason::kHealthAnswer);
    net_close(t);
    r.response_complete = 1;
    return;
  }
  parse_http_request_line(t, line, decoded);
  take_arrived_header(t);
  const char* status = down ? "503 Service Unavailable" : "200 OK";
  const char* body = down ? "unavailable\n" : "ok\n";
  r.status_code = status_code_of(status);
  // Needs the parsed version and the Connection fields, so it follows both calls above.
  const AnswerPlan plan = decide_answer(t, true, true);
  NetResult rc = NetResult::kOk;
  // A request line that named no protocol gets the bare body, then the close.
  if (r.full_request) {
    std::string h = plan.status_http11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    h += status;
    h += "\r\nServer: ";
    h += g_server.software;
    if (g_server.gmt_available) {
      h += "\r\nDate: ";
      h += current_http_date(clock_seconds());
    }
    h += "\r\nContent-Type: text/plain\r\nContent-Length: ";
    // 3 for "ok\n", 12 for "unavailable\n"; HEAD gets the same length without the body.
    h += std::to_string(std::strlen(body));
    h += "\r\nCache-Control: no-store\r\n";
    if (plan.line == ConnectionLine::kKeepAlive) {
      h += "Connection: ";
      h += connection_options(r.request_lines).reply;
      h += "\r\n";
    } else if (plan.line == ConnectionLine::kClose) {
      h += "Connection: close\r\n";
    }
    h += "\r\n";
    rc = net_send_header(t, h.data(), h.size());
  }
  if (rc == NetResult::kOk && !r.no_body) rc = net_send(t, body, std::strlen(body));
  if (rc == NetResult::kOk) rc = net_flush(t);
  // A failed send closes even where the plan said keep.
  if (rc != NetResult::kOk || r.fate != Fate::kKeep) {
    close_after_answer(t, CloseReason::kHealthAnswer);
    net_close(t);
  }
  // Keeps end_transaction from completing this answer again, which could log it.
  r.response_complete = 1;
}

}  // namespace kv
