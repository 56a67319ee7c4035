// The mime.types parser.
#include "commands/mime_types.h"

namespace kv {
namespace {

// A line feed is not in the set because parse_mime_types has already cut the text at it. The CR
// is, so a file with CR LF line ends doesn't leave a CR on its last extension.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

}  // namespace

// A line "text/html html HTM # pages" loses its comment, then gives two entries, "html" and "htm",
// both mapped to "text/html". A type with no extensions after it adds nothing.
MimeTable parse_mime_types(std::string_view text) {
  MimeTable table;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a line feed is still parsed; the empty view then ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::string_view type;
    for (size_t i = 0; i < line.size();) {
      while (i < line.size() && is_space(line[i])) i++;
      size_t from = i;
      while (i < line.size() && !is_space(line[i])) i++;
      if (i == from) break;
      std::string_view word = line.substr(from, i - from);
      if (type.empty()) {
        // A type names its kind and subtype; anything else is no type line.
        if (word.find('/') == std::string_view::npos) break;
        type = word;
      } else {
        // emplace leaves an existing entry alone, which is what lets the first line naming an
        // extension win.
        table.emplace(lowered(word), lowered(type));
      }
    }
  }
  return table;
}

std::string file_extension(std::string_view name) {
  size_t part = name.find_last_of("/\\");
  if (part != std::string_view::npos) name = name.substr(part + 1);
  size_t dot = name.rfind('.');
  // The test for 0 comes after the directory part is cut, so "home/.profile" has no extension
  // either, while "a.tar.gz" gives "gz".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return lowered(name.substr(dot + 1));
}

std::string_view media_type_for(const MimeTable& table, std::string_view name) {
  std::string ext = file_extension(name);
  if (ext.empty()) return kUnknownMediaType;
  auto it = table.find(ext);
  // The view points into the table's own string, so it must not outlive the table or that entry.
  return it == table.end() ? kUnknownMediaType : std::string_view(it->second);
}

}  // namespace kv
