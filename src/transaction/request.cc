// Request-line parsing and the on-demand request header.
#include "transaction/request.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

#include "audit/accept_record.h"
#include "audit/error_report.h"
#include "base/health_check.h"
#include "base/result_codes.h"
#include "base/settings.h"
#include "net/connection.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "audit/audit_file.h"
#include "audit/statistics.h"
#include "base/server_state.h"
#include "transaction/proxy_intake.h"
#include "transaction/request_reader.h"
#include "transaction/watch_list.h"

namespace kv {

unsigned hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return unsigned(c - '0');
  if (c >= 'A' && c <= 'F') return unsigned(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return unsigned(c - 'a' + 10);
  return 255;
}

namespace {
bool is_gap(char c) { return c == ' ' || c == '\t'; }

// A protocol token of len characters ("HTTP/1.1") names 1.1 or later.
bool names_http11(const char* token, size_t len) {
  if (len < 8 || token[5] > '9' || token[7] > '9') return false;
  return token[5] > '1' || (token[5] == '1' && token[7] > '0');
}
}  // namespace

bool request_line_is_http11(const std::string& line) {
  const char* p = line.c_str();
  for (int word = 0; word < 2; word++) {
    while (is_gap(*p)) p++;
    while (*p && !is_gap(*p)) p++;
  }
  while (is_gap(*p)) p++;
  const char* token = p;
  while (*p && !is_gap(*p)) p++;
  return names_http11(token, size_t(p - token));
}

void parse_http_request_line(TRANSDATA* t, const char* line, char* decoded) {
  const char* p = line;
  while (is_gap(*p)) p++;
  size_t n = 0;
  while (*p && !is_gap(*p)) {
    if (n < sizeof t->request.method_text - 1) t->request.method_text[n++] = *p;
    p++;
  }
  t->request.method_text[n] = '\0';
  if (std::strcmp(t->request.method_text, "GET") == 0) t->request.is_get = 1;
  if (std::strcmp(t->request.method_text, "HEAD") == 0) {
    t->request.is_head = 1;
    t->request.no_body = 1;
  }
  while (is_gap(*p)) p++;
  if (*p == '/') p++;
  char* d = decoded;
  while (*p && !is_gap(*p)) {
    if (*p == '%' && hex_digit_value(p[1]) <= 15 && hex_digit_value(p[2]) <= 15) {
      *d++ = char(16 * hex_digit_value(p[1]) + hex_digit_value(p[2]));
      p += 3;
    } else {
      *d++ = *p++;
    }
  }
  *d = '\0';
  t->request.selector = decoded;
  t->request.cache_key = decoded;
  while (is_gap(*p)) p++;
  if (*p == '\0') {
    std::strcpy(t->request.protocol_text, "HTTP/0.9");
    return;
  }
  const char* token = p;
  n = 0;
  while (*p && !is_gap(*p)) {
    if (n < sizeof t->request.protocol_text - 1) t->request.protocol_text[n++] = *p;
    p++;
  }
  t->request.protocol_text[n] = '\0';
  t->request.full_request = 1;
  t->request.http11 = names_http11(token, size_t(p - token)) ? 1 : 0;
  if (g_settings.diag2)
    console_printf("HTTP: %s [%d]\n", t->request.protocol_text, t->request.http11);
}

void parse_gopher_request_line(TRANSDATA* t, char* line) {
  t->request.selector = line;
  t->request.cache_key = line;
  std::strcpy(t->request.method_text, "GET");
  std::strcpy(t->request.protocol_text, "GOPHER");
}

void add_header_line(std::vector<HEADERLINE>* lines, const char* line) {
  if ((line[0] == ' ' || line[0] == '\t') && !lines->empty()) {
    HEADERLINE& last = lines->back();
    last += ' ';
    last += line + 1;
    return;
  }
  lines->emplace_back(line);
}

namespace {

// The value of a header line (after the ":" and the blanks and TABs that
// follow it) when the line is the field name (len characters, any case);
// else null.
const char* field_value(const char* line, size_t line_len, const char* name, size_t len) {
  if (line_len <= len || line[len] != ':') return nullptr;
  for (size_t i = 0; i < len; i++) {
    char a = line[i], b = name[i];
    if (a >= 'a' && a <= 'z') a = char(a - 32);
    if (b >= 'a' && b <= 'z') b = char(b - 32);
    if (a != b) return nullptr;
  }
  const char* v = line + len + 1;
  while (*v == ' ' || *v == '\t') v++;
  return v;
}

// A Content-Length value: its decimal digits up to a blank, a TAB or the end;
// kNotALength for anything else.
constexpr int64_t kNotALength = -1;
int64_t length_value(const char* v) {
  int64_t n = 0;
  const char* p = v;
  for (; *p >= '0' && *p <= '9'; p++) {
    if (n > (INT64_MAX - 9) / 10) return kNotALength;
    n = n * 10 + (*p - '0');
  }
  if (p == v || (*p != '\0' && *p != ' ' && *p != '\t')) return kNotALength;
  return n;
}

// Notes what a header line says of a request body.
void note_body_field(TRANSDATA* t, const char* line, size_t len) {
  static const char kEncoding[] = "Transfer-Encoding", kLength[] = "Content-Length";
  RequestState& r = t->request;
  if (field_value(line, len, kEncoding, sizeof kEncoding - 1) != nullptr) {
    r.body_announced = 1;
    r.body_length_unknown = 1;
    return;
  }
  const char* v = field_value(line, len, kLength, sizeof kLength - 1);
  if (v == nullptr) return;
  int64_t n = length_value(v);
  if (n != 0) r.body_announced = 1;
  if (n < 0 || (r.body_length_seen && n != r.body_length)) r.body_length_unknown = 1;
  if (!r.body_length_seen) r.body_length = n;
  r.body_length_seen = 1;
}

// Counts the request and writes its S record once its line is whole,
// wherever that line arrived.
void note_request_line(TRANSDATA* t) {
  ArrivingRequest& a = t->request.arrival;
  a.line_noted = 1;
  t->watch.awaiting_request = 0;
  // A health check is no request of the filter's: no count, no record, and
  // the connection's A record stays owed.
  if (is_health_line(a.request_line, g_server.http, g_server.health_path)) {
    a.health = 1;
    return;
  }
  count_request_line(t);
}

}  // namespace

void count_request_line(TRANSDATA* t) {
  ArrivingRequest& a = t->request.arrival;
  a.health = 0;
  settle_accept_record(t);
  {
    MutexLock g(g_server.lock);
    t->request.request_number = uint32_t(++g_stats.counts.requests);
  }
  const char* line = a.request_line.c_str();
  if (g_settings.diag2) console_printf("S %d %s\n", t->transaction_number, line);
  if (g_settings.auditselect) audit_write("S %d %s", t->transaction_number, line);
}

namespace {

// The most refills one call without waiting makes, so that one client's
// flood of bytes does not hold the poller from the others.
constexpr int kFillsAtOnce = 16;

}  // namespace

namespace {

// gather_request, with at most max_fills receives that do not wait.
int gather(TRANSDATA* t, bool wait, int max_fills) {
  ArrivingRequest& a = t->request.arrival;
  // Collected already (by the acceptor or the poller): a receive now would
  // take a client's close that came after its request for a lost request.
  if (Arrival(a.verdict) != Arrival::kMore) return kRcDone;
  const ArrivalRules rules{g_server.http, g_settings.limitheader, kRequestLineMax, kHeaderLineMax};
  for (int fills = 0;;) {
    std::string_view in = net_buffered(t);
    if (!in.empty()) {
      size_t used;
      try {
        // A PROXY peer's header comes first, once per connection.
        if (proxy_header_due(t)) {
          if (!take_proxy_header(t)) return kRcDone;
          // Behind the header comes the client's handshake.
          if (!proxy_header_due(t)) net_begin_tls(t);
        }
        in = net_buffered(t);
        if (!in.empty() && refuse_stray_proxy_header(t, in)) return kRcDone;
        used = take_request_bytes(a, in.data(), in.size(), rules);
      } catch (const std::bad_alloc&) {
        report_transaction_error(t, "Out of memory for header");
        return kRcNoMemory;
      }
      net_consume(t, used);
      if (refuse_stray_proxy_line(t)) return kRcDone;
      if (a.line_done && !a.line_noted) note_request_line(t);
      if (Arrival(a.verdict) != Arrival::kMore) return kRcDone;
    }
    if (!wait && fills++ == max_fills) return kRcDone;
    const NetResult got = net_fill(t, wait);
    if (got == NetResult::kNoInput) return kRcDone;
    if (got == NetResult::kNotTls) {
      refuse_plain_request(t);
      return kRcDone;
    }
    if (got != NetResult::kOk) return net_result_code(t, got);
  }
}

}  // namespace

int gather_request(TRANSDATA* t, bool wait) { return gather(t, wait, kFillsAtOnce); }

int gather_buffered_request(TRANSDATA* t) { return gather(t, false, 0); }

void take_arrived_header(TRANSDATA* t) {
  RequestState& r = t->request;
  r.header_read = 1;
  r.request_lines = std::move(r.arrival.lines);
  for (const HEADERLINE& l : r.request_lines) note_body_field(t, l.c_str(), l.size());
  choose_forwarded_client(t);
}

bool body_left_unread(const TRANSDATA* t) {
  const RequestState& r = t->request;
  if (!r.body_announced || r.body_complete) return false;
  return r.body_length_unknown || r.body_bytes_read < uint64_t(r.body_length);
}

const char* find_field(const std::vector<HEADERLINE>& lines, const char* name, int occurrence) {
  size_t len = std::strlen(name);
  if (len > 0 && name[len - 1] == ':') len--;
  if (len == 0) return nullptr;
  const char* found = nullptr;
  int seen = 0;
  for (const HEADERLINE& l : lines) {
    const char* v = field_value(l.c_str(), l.size(), name, len);
    if (v == nullptr) continue;
    found = v;
    if (occurrence > 0 && ++seen == occurrence) return found;
  }
  return occurrence == 0 ? found : nullptr;
}

const char* find_request_field(TRANSDATA* t, const char* name, int occurrence) {
  if (!t->request.header_read) return nullptr;
  return find_field(t->request.request_lines, name, occurrence);
}

}  // namespace kv
