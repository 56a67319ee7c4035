// Request-line parsing and the on-demand request header.
#include "transaction/request.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "audit/error_report.h"
#include "base/result_codes.h"
#include "base/settings.h"
#include "net/connection.h"
#include "platform/clock.h"
#include "platform/console.h"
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
}  // namespace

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
  size_t token_len = size_t(p - token);
  t->request.full_request = 1;
  t->request.http11 = 0;
  if (token_len >= 8 && token[5] <= '9' && token[7] <= '9') {
    if (token[5] > '1' || (token[5] == '1' && token[7] > '0')) t->request.http11 = 1;
  }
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

// Counts n bytes of a header line (and its line end) towards LIMITHEADER;
// 0, or the halt result.
int count_header_bytes(TRANSDATA* t, int n) {
  t->request.header_bytes += uint32_t(n) + 2;
  uint32_t limit = g_settings.limitheader;
  if (t->request.header_bytes > limit)
    return halt_transaction(t, kRcHaltHeaderLimit, int32_t(limit / 1000));
  return kRcDone;
}

// Reads and drops the rest of a line longer than kHeaderLineMax, up to its
// line end: it must never read as a field of its own. 0, or the failure.
int drop_rest_of_line(TRANSDATA* t) {
  char rest[kHeaderLineMax + 1];
  for (;;) {
    int n = net_receive(t, 1, rest, kHeaderLineMax);
    if (n <= 0) return n;
    if (int rc = count_header_bytes(t, n)) return rc;
    if (n < int(kHeaderLineMax)) return kRcDone;
  }
}

int read_header_lines(TRANSDATA* t, bool discard) {
  char line[kHeaderLineMax + 1];
  for (;;) {
    int n = net_receive(t, 1, line, kHeaderLineMax);
    if (n <= 0) return n;
    if (int rc = count_header_bytes(t, n)) return rc;
    if (n == int(kHeaderLineMax))
      if (int rc = drop_rest_of_line(t)) return rc;
    note_body_field(t, line, size_t(n));
    if (discard) continue;
    try {
      add_header_line(&t->request.request_lines, line);
    } catch (const std::bad_alloc&) {
      report_transaction_error(t, "Out of memory for header");
      return kRcNoMemory;
    }
  }
}

}  // namespace

int read_request_header(TRANSDATA* t, bool discard) {
  if (t->request.header_read) return kRcDone;
  t->request.header_read = 1;
  if (!t->request.full_request) return kRcDone;
  // A header that the filter (or the completion) asks for must arrive whole
  // within LIMITTIMEINACTIVE of the start of the read, as a request line
  // must; one read before the filter runs is part of the request's own time.
  const bool timed = t->watch.request_since == 0;
  if (timed) t->watch.request_since = clock_seconds();
  int rc = read_header_lines(t, discard);
  if (timed) t->watch.request_since = 0;
  return rc;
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
