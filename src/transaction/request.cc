// Request-line parsing and the on-demand request header.
#include "transaction/request.h"

#include <cstring>
#include <new>

#include "commands/dispatcher.h"
#include "control/settings.h"
#include "net/connection.h"
#include "platform/console.h"
#include "server/watchdog.h"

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
    if (n < sizeof t->method_text - 1) t->method_text[n++] = *p;
    p++;
  }
  t->method_text[n] = '\0';
  if (std::strcmp(t->method_text, "GET") == 0) t->is_get = 1;
  if (std::strcmp(t->method_text, "HEAD") == 0) {
    t->is_head = 1;
    t->no_body = 1;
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
  t->selector = decoded;
  while (is_gap(*p)) p++;
  if (*p == '\0') {
    std::strcpy(t->protocol_text, "HTTP/0.9");
    return;
  }
  const char* token = p;
  n = 0;
  while (*p && !is_gap(*p)) {
    if (n < sizeof t->protocol_text - 1) t->protocol_text[n++] = *p;
    p++;
  }
  t->protocol_text[n] = '\0';
  size_t token_len = size_t(p - token);
  t->full_request = 1;
  t->http11 = 0;
  if (token_len >= 8 && token[5] <= '9' && token[7] <= '9') {
    if (token[5] > '1' || (token[5] == '1' && token[7] > '0')) t->http11 = 1;
  }
  if (g_settings.diag2) console_printf("HTTP: %s [%d]\n", t->protocol_text, t->http11);
}

void parse_gopher_request_line(TRANSDATA* t, char* line) {
  t->selector = line;
  std::strcpy(t->method_text, "GET");
  std::strcpy(t->protocol_text, "GOPHER");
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

int read_request_header(TRANSDATA* t, bool discard) {
  if (t->header_read) return 0;
  t->header_read = 1;
  if (!t->full_request) return 0;
  char line[kHeaderLineMax + 1];
  for (;;) {
    int n = net_receive(t, 1, line, kHeaderLineMax);
    if (n < 0) return n;
    if (n == 0) return 0;
    t->header_bytes += uint32_t(n) + 2;
    uint32_t limit = g_settings.limitheader;
    if (t->header_bytes > limit) return halt_transaction(t, -3, int32_t(limit / 1000));
    if (discard) continue;
    try {
      add_header_line(&t->request_lines, line);
    } catch (const std::bad_alloc&) {
      report_transaction_error(t, "Out of memory for header");
      return -5;
    }
  }
}

const char* find_field(const std::vector<HEADERLINE>& lines, const char* name, int occurrence) {
  size_t len = std::strlen(name);
  if (len > 0 && name[len - 1] == ':') len--;
  if (len == 0) return nullptr;
  const char* found = nullptr;
  int seen = 0;
  for (const HEADERLINE& l : lines) {
    if (l.size() <= len || l[len] != ':') continue;
    bool same = true;
    for (size_t i = 0; i < len && same; i++) {
      char a = l[i], b = name[i];
      if (a >= 'a' && a <= 'z') a = char(a - 32);
      if (b >= 'a' && b <= 'z') b = char(b - 32);
      same = a == b;
    }
    if (!same) continue;
    const char* v = l.c_str() + len + 1;
    while (*v == ' ' || *v == '\t') v++;
    found = v;
    if (occurrence > 0 && ++seen == occurrence) return found;
  }
  return occurrence == 0 ? found : nullptr;
}

const char* find_request_field(TRANSDATA* t, const char* name, int occurrence) {
  if (!t->header_read) return nullptr;
  return find_field(t->request_lines, name, occurrence);
}

}  // namespace kv
