// Entity tags and their conditions.
#include "commands/entity_tag.h"

#include <cstdio>

#include "commands/file_dates.h"

namespace kv {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string entity_tag(int64_t size, int64_t mtime_ns) {
  char b[48];
  std::snprintf(b, sizeof b, "\"%llx-%llx\"", static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(mtime_ns));
  return b;
}

bool entity_tag_listed(std::string_view value, std::string_view tag, bool strong) {
  value = trim(value);
  if (value == "*") return true;
  size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && (is_blank(value[i]) || value[i] == ',')) i++;
    const bool weak = value.substr(i, 2) == "W/";
    if (weak) i += 2;
    if (i < value.size() && value[i] == '"') {
      // A quoted tag may hold commas; it ends at the next quote.
      const size_t close = value.find('"', i + 1);
      if (close == std::string_view::npos) return false;
      if (!(weak && strong) && value.substr(i, close + 1 - i) == tag) return true;
      i = close + 1;
    }
    // Whatever is not a tag is passed over up to the next element.
    while (i < value.size() && value[i] != ',') i++;
  }
  return false;
}

bool if_range_holds(const char* value, std::string_view tag, time_t last_modified) {
  const std::string_view v = trim(value);
  if (!v.empty() && (v.front() == '"' || v.substr(0, 2) == "W/")) return v == tag;
  const int64_t date = parse_http_date(value);
  return date > 0 && last_modified > 0 && date == int64_t(last_modified);
}

}  // namespace kv
