// Fuzzes the HEADER command parser (parse_header_command) and HEADER DROP
// (drop_header_lines). The first byte splits the input: the command text,
// then header lines separated by LF. An accepted ADD line holds no line end;
// a DROP name is one word ending in ":"; a drop removes exactly the first
// matching line and the tab-led lines right after it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands/header_commands.h"

using namespace kv;

namespace {

char fold(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

bool begins_with(const std::string& line, const std::string& name) {
  if (line.size() < name.size()) return false;
  for (size_t k = 0; k < name.size(); k++)
    if (fold(line[k]) != fold(name[k])) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t split = data[0];
  data++;
  size--;
  if (split > size) split = size;
  std::string command(reinterpret_cast<const char*>(data), split);
  command = command.substr(0, std::strlen(command.c_str()));
  if (command.size() > 1000) command.resize(1000);
  std::vector<HEADERLINE> lines;
  std::string rest(reinterpret_cast<const char*>(data) + split, size - split);
  for (size_t at = 0; at <= rest.size() && lines.size() < 64;) {
    size_t end = rest.find('\n', at);
    if (end == std::string::npos) end = rest.size();
    lines.push_back(rest.substr(at, end - at));
    at = end + 1;
  }

  char text[1001];
  std::memcpy(text, command.c_str(), command.size() + 1);
  HeaderRequest r;
  std::string message;
  int rc = parse_header_command(text, &r, &message);
  if (r.noauto && r.notime) abort();
  if (rc != 0) {
    if (rc != 21 && rc != 22 && rc != 23 && rc != 24) abort();
    if (message.empty()) abort();
  } else if (r.action == HeaderRequest::kAdd) {
    if (r.text.empty() || r.text[0] == ' ') abort();
    if (r.text.find_first_of("\r\n") != std::string::npos) abort();
  } else if (r.action == HeaderRequest::kDrop) {
    if (r.text.empty() || r.text.size() > 50 || r.text.back() != ':') abort();
    if (r.text.find(' ') != std::string::npos) abort();
  } else if (!r.noauto) {
    abort();  // nothing to do is accepted only after NOAUTO
  }

  // Drop with the DROP name when there is one, else the first line as name.
  std::string name = r.action == HeaderRequest::kDrop ? r.text : lines[0];
  std::vector<HEADERLINE> before = lines;
  bool found = drop_header_lines(&lines, name.c_str());
  size_t first = 0;
  while (first < before.size() && !begins_with(before[first], name)) first++;
  if (found != (first < before.size())) abort();
  if (!found) {
    if (lines != before) abort();
    return 0;
  }
  size_t end = first + 1;
  while (end < before.size() && !before[end].empty() && before[end][0] == '\t') end++;
  std::vector<HEADERLINE> want(before.begin(), before.begin() + long(first));
  want.insert(want.end(), before.begin() + long(end), before.end());
  if (lines != want) abort();
  return 0;
}
