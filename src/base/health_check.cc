// Which request lines ask for the server's own health answer.
#include "base/health_check.h"

namespace kv {
namespace {

bool is_gap(char c) { return c == ' ' || c == '\t'; }

// The text up to the first of stops.
std::string_view before_any(std::string_view v, std::string_view stops) {
  const size_t at = v.find_first_of(stops);
  return at == std::string_view::npos ? v : v.substr(0, at);
}

}  // namespace

bool is_health_line(std::string_view line, bool http, std::string_view path) {
  if (path.empty()) return false;
  if (!http) return before_any(line, "\t?") == path;
  size_t p = 0;
  while (p < line.size() && is_gap(line[p])) p++;
  size_t start = p;
  while (p < line.size() && !is_gap(line[p])) p++;
  const std::string_view method = line.substr(start, p - start);
  if (method != "GET" && method != "HEAD") return false;
  while (p < line.size() && is_gap(line[p])) p++;
  start = p;
  while (p < line.size() && !is_gap(line[p])) p++;
  return before_any(line.substr(start, p - start), "?") == path;
}

}  // namespace kv
