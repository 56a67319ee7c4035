// Composition of the HTTP response header.
#include "transaction/response_header.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "audit/error_report.h"
#include "base/result_codes.h"
#include "base/settings.h"
#include "net/connection.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/socket.h"
#include "base/server_state.h"
#include "transaction/completion.h"

namespace kv {

namespace {

char* two_digits(char* at, int v) {
  at[0] = char('0' + v / 10 % 10);
  at[1] = char('0' + v % 10);
  return at + 2;
}

}  // namespace

char* http_date(time_t t, char* buf) {
  struct tm tm = clock_gmt(t);
  static const char days[] = "SunMonTueWedThuFriSat";
  static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const int year = tm.tm_year + 1900;
  if (year < 0 || year > 9999) {
    buf[0] = '\0';
    return buf;
  }
  // Fixed fields: composed directly, as this runs for every header.
  char* at = buf;
  std::memcpy(at, days + 3 * (tm.tm_wday % 7), 3);
  at[3] = ',';
  at[4] = ' ';
  at = two_digits(at + 5, tm.tm_mday);
  *at++ = ' ';
  std::memcpy(at, months + 3 * (tm.tm_mon % 12), 3);
  at[3] = ' ';
  at = two_digits(at + 4, year / 100);
  at = two_digits(at, year % 100);
  *at++ = ' ';
  at = two_digits(at, tm.tm_hour);
  *at++ = ':';
  at = two_digits(at, tm.tm_min);
  *at++ = ':';
  at = two_digits(at, tm.tm_sec);
  std::memcpy(at, " GMT", 5);
  return buf;
}

const char* current_http_date(time_t now) {
  // Each thread formats the date once per second it answers in; the text is
  // the thread's own, so nothing is published between threads.
  thread_local time_t second = -1;
  thread_local char text[30];
  if (now != second) {
    http_date(now, text);
    second = now;
  }
  return text;
}

int send_line(TRANSDATA* t, const char* text, size_t len) {
  NetResult rc = net_send(t, text, len);
  if (rc == NetResult::kOk && !(len >= 2 && text[len - 2] == '\r' && text[len - 1] == '\n'))
    rc = net_send(t, "\r\n", 2);
  return net_result_code(t, rc);
}

int send_line(TRANSDATA* t, const char* text) { return send_line(t, text, std::strlen(text)); }

int set_net_buffering(TRANSDATA* t, int state) {
  NETDATA* n = t->netdata.get();
  // A call that asks for the current state does not use up the one change the connection is
  // allowed.
  if (n != nullptr && uint8_t(state) != t->net_buffering && !n->buffer_changed) {
    n->buffer_changed = 1;
    t->net_buffering = uint8_t(state);
    // NETBUFFER is the connection's send buffering: with it off (a kept
    // connection) each answer leaves at once instead of waiting for the
    // client to acknowledge the one before.
    socket_set_nagle(t->socket.fd(), state != 0);
  }
  return kRcDone;
}

namespace {

// name, value and CR LF onto the header.
void add_line(std::string* h, std::string_view name, std::string_view value) {
  h->append(name);
  h->append(value);
  h->append("\r\n", 2);
}

}  // namespace

uint16_t status_code_of(const char* status) {
  const char* p = status;
  // A status line: the code follows the version.
  if (std::strncmp(p, "HTTP/", 5) == 0) {
    p = std::strchr(p, ' ');
    if (p == nullptr) return 200;
    while (*p == ' ') p++;
  }
  uint16_t code = 0;
  for (int i = 0; i < 3; i++) {
    if (p[i] < '0' || p[i] > '9') return 200;
    code = uint16_t(code * 10 + (p[i] - '0'));
  }
  return code;
}

bool response_header_due(const TRANSDATA* t, bool type_given) {
  return g_server.http && (type_given || !t->request.added_header_lines.empty()) &&
         t->request.full_request;
}

int send_response_header(TRANSDATA* t, const char* content_type, long length) {
  if (!t->request.full_request) return kRcDone;
  if (g_settings.diag2)
    console_printf("%d: Send header: type '%s', for length '%ld'\n", t->transaction_number,
                   content_type, length);
  // The framing and the connection's fate are decided here, once, before
  // the first line is composed.
  const AnswerPlan plan = decide_answer(t, true, length >= 0);
  const char* version = plan.status_http11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  t->request.status_code = t->request.status_override != nullptr ? status_code_of(t->request.status_override)
                           : t->request.has_response_line
                               ? status_code_of(t->request.response_line.c_str())
                               : 200;
  std::string h;
  try {
    size_t room = 512 + std::strlen(content_type) + t->request.response_line.size();
    room += t->request.file_lines.size();
    for (const HEADERLINE& l : t->request.added_header_lines) room += l.size() + 2;
    h.reserve(room);
    if (t->request.status_override != nullptr) {
      h += version;
      h += t->request.status_override;
      h += "\r\n";
    } else if (t->request.has_response_line) {
      h += t->request.response_line;
      h += "\r\n";
    } else {
      h += version;
      h += "200 OK\r\n";
    }
    if (!t->request.header_noauto) {
      add_line(&h, "Server: ", g_server.software);
      char date[30];
      if (g_server.gmt_available) add_line(&h, "Date: ", current_http_date(clock_seconds()));
      if (g_settings.test) {
        char id[128];
        std::snprintf(id, sizeof id, "Message-ID: <%s.%s.%d@%s>\r\n", g_server.start_stamp,
                      g_server.port_text, int(t->transaction_number), t->server_address_text);
        h += id;
      }
      if (plan.line == ConnectionLine::kKeepAlive)
        add_line(&h, "Connection: ", connection_options(t->request.request_lines).reply);
      else if (plan.line == ConnectionLine::kClose)
        h += "Connection: close\r\n";
      if (content_type[0] != '\0') add_line(&h, "Content-Type: ", content_type);
      if (length >= 0) {
        char len[24];
        const auto end = std::to_chars(len, len + sizeof len, length).ptr;
        add_line(&h, "Content-Length: ", std::string_view(len, size_t(end - len)));
      }
      if (plan.framing == Framing::kChunked) h += "Transfer-Encoding: chunked\r\n";
      if (length > 0) h += "Content-Transfer-Encoding: binary\r\n";
      if (!t->header_notime) {
        if (t->request.expires_time > 0)
          add_line(&h, "Expires: ", http_date(t->request.expires_time, date));
        if (t->request.last_modified > 0)
          add_line(&h, "Last-Modified: ", http_date(t->request.last_modified, date));
      }
      h += t->request.file_lines;
    }
    for (const HEADERLINE& l : t->request.added_header_lines) {
      h += l;
      h += "\r\n";
    }
    h += "\r\n";
  } catch (const std::bad_alloc&) {
    report_transaction_error(t, "Out of memory for header");
    return kRcNoMemory;
  }
  // On a kept connection the answers must not wait for the client's delayed
  // acknowledgement of the one before (sends are gathered per answer anyway).
  if (t->request.fate == Fate::kKeep) set_net_buffering(t, 0);
  return net_result_code(t, net_send_header(t, h.data(), h.size()));
}

}  // namespace kv
