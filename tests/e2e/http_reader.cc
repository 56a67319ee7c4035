// The strict reader of HTTP/1.1 answers.
#include "http_reader.h"

#include <cctype>

namespace kvtest {
namespace {

// The cast matters because tolower is undefined for negative char values, which bytes above 127
// can be.
std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool is_token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string("!#$%&'*+-.^_`|~").find(c) != std::string::npos;
}

// Reads one answer from wire at *at; closed: the wire ends with the close.
std::string read_one(const std::string& wire, size_t* at, bool head, HttpAnswer* a) {
  // Kept so that wire_bytes can count the whole answer, status line and framing included.
  const size_t start = *at;
  // Hands out one line without its CR LF and moves *at past it. An error text comes back instead
  // of "" on a fault, and *at then stays put.
  auto line = [&](std::string* out) -> std::string {
    size_t eol = wire.find('\n', *at);
    if (eol == std::string::npos) return "a line without its end at " + std::to_string(*at);
    // The first test keeps wire[eol - 1] from looking at a byte before this line.
    if (eol == *at || wire[eol - 1] != '\r') return "a line ending in LF alone at " + std::to_string(*at);
    *out = wire.substr(*at, eol - 1 - *at);
    if (out->find('\r') != std::string::npos) return "a bare CR in a line at " + std::to_string(*at);
    *at = eol + 1;
    return "";
  };
  std::string status;
  if (std::string e = line(&status); !e.empty()) return "status line: " + e;
  // The size test comes first, so that the indexes up to 11 exist: "HTTP/1.1 200" has exactly 12
  // characters.
  if (status.size() < 12 || status.compare(0, 5, "HTTP/") != 0 || !std::isdigit(status[5]) ||
      status[6] != '.' || !std::isdigit(status[7]) || status[8] != ' ' ||
      !std::isdigit(status[9]) || !std::isdigit(status[10]) || !std::isdigit(status[11]) ||
      (status.size() > 12 && status[12] != ' '))
    return "not a status line: '" + status + "'";
  a->version = status.substr(0, 8);
  a->code = std::stoi(status.substr(9, 3));
  a->reason = status.size() > 13 ? status.substr(13) : "";
  for (;;) {
    std::string f;
    if (std::string e = line(&f); !e.empty()) return "header: " + e;
    if (f.empty()) break;
    if (f[0] == ' ' || f[0] == '\t') return "a folded field line: '" + f + "'";
    size_t colon = f.find(':');
    if (colon == std::string::npos || colon == 0) return "a field without a name: '" + f + "'";
    // A blank is no token character, so "Content-Length : 0" fails here.
    for (size_t i = 0; i < colon; i++)
      if (!is_token_char(f[i])) return "a field name with '" + std::string(1, f[i]) + "': '" + f + "'";
    std::string v = f.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(0, 1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
    a->fields.emplace_back(f.substr(0, colon), v);
  }
  std::string lengths;
  int length_fields = 0;
  for (auto& [n, v] : a->fields)
    if (lower(n) == "content-length") {
      // Repeated fields pass if their text is the same; "3" and "03" count as different.
      if (length_fields++ > 0 && v != lengths) return "two different Content-Length values";
      lengths = v;
    }
  const std::string coding = lower(a->field("Transfer-Encoding"));
  if (length_fields > 0 && a->has_field("Transfer-Encoding"))
    return "both Content-Length and Transfer-Encoding";
  if (length_fields > 0 &&
      (lengths.empty() || lengths.find_first_not_of("0123456789") != std::string::npos))
    return "Content-Length is not a number: '" + lengths + "'";
  if (a->has_field("Transfer-Encoding") && a->version == "HTTP/1.0")
    return "Transfer-Encoding in an HTTP/1.0 answer";
  // These answers end at the blank line whatever their fields announce. Body bytes sent all the
  // same stay in wire and fail the next status line or the check for leftover bytes.
  const bool no_body = head || a->code / 100 == 1 || a->code == 204 || a->code == 304;
  if (!no_body) {
    if (a->has_field("Transfer-Encoding")) {
      if (coding != "chunked") return "a transfer coding other than chunked: '" + coding + "'";
      a->chunked = true;
      for (;;) {
        std::string size_line;
        if (std::string e = line(&size_line); !e.empty()) return "chunk size: " + e;
        // Chunk extensions are refused too, since ';' is not hex. Fifteen digits stay below 2^60,
        // which a 64-bit size holds.
        if (size_line.empty() || size_line.size() > 15 ||
            size_line.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
          return "a chunk size that is not hex: '" + size_line + "'";
        size_t size = std::stoul(size_line, nullptr, 16);
        // The last chunk has no data and no CR LF of its own; the blank line after it belongs to
        // the trailer loop.
        if (size == 0) break;
        // The 2 is the CR LF after the data, so the reads below stay inside wire.
        if (wire.size() < *at + size + 2) return "a chunk of " + size_line + " cut short";
        a->body += wire.substr(*at, size);
        a->chunk_sizes.push_back(size);
        *at += size;
        // With size 3 and "abcd", *at now stands on the 'd' and the answer fails.
        if (wire.compare(*at, 2, "\r\n") != 0) return "a chunk not followed by CR LF";
        *at += 2;
      }
      // Trailer fields are read and dropped. Even without any, the closing blank line must be
      // consumed here, or the next answer would start with it.
      for (;;) {
        std::string trailer;
        if (std::string e = line(&trailer); !e.empty()) return "trailer: " + e;
        if (trailer.empty()) break;
      }
    } else if (length_fields > 0) {
      size_t n = std::stoul(lengths);
      if (wire.size() < *at + n) return "a body shorter than its Content-Length " + lengths;
      a->body = wire.substr(*at, n);
      *at += n;
    } else {
      // Nothing frames the body, so it takes the rest of wire, and a further expected answer finds
      // no status line.
      a->until_close = true;
      a->body = wire.substr(*at);
      *at = wire.size();
    }
  }
  a->wire_bytes = *at - start;
  return "";
}

}  // namespace

// The first field of that name wins, in any case of letters. An absent field and an empty one both
// give "", which has_field tells apart.
std::string HttpAnswer::field(const std::string& name) const {
  for (auto& [n, v] : fields)
    if (lower(n) == lower(name)) return v;
  return "";
}

bool HttpAnswer::has_field(const std::string& name) const {
  for (auto& f : fields)
    if (lower(f.first) == lower(name)) return true;
  return false;
}

// HTTP/1.0 must ask for keep-alive; later versions stay open unless "close" appears, as in
// "keep-alive, close".
bool HttpAnswer::keeps_connection() const {
  if (until_close) return false;
  std::string c = lower(field("Connection"));
  if (version == "HTTP/1.0") return c == "keep-alive";
  return c.find("close") == std::string::npos;
}

// heads has one entry per expected answer, true for a HEAD request, as the wire alone does not
// show that no body follows. On a fault, answers holds those read whole before it.
std::string read_http_answers(const std::string& wire, const std::vector<bool>& heads,
                              std::vector<HttpAnswer>* answers) {
  size_t at = 0;
  answers->clear();
  for (size_t i = 0; i < heads.size(); i++) {
    HttpAnswer a;
    std::string e = read_one(wire, &at, heads[i], &a);
    if (!e.empty()) return "answer " + std::to_string(i + 1) + ": " + e;
    answers->push_back(a);
  }
  if (at != wire.size())
    return std::to_string(wire.size() - at) + " bytes after the last answer: '" +
           wire.substr(at, 60) + "'";
  return "";
}

// Bytes after the answer set error but still return the answer; a fault within it returns an empty
// one.
HttpAnswer read_http_answer(const std::string& wire, std::string* error) {
  std::vector<HttpAnswer> a;
  *error = read_http_answers(wire, {false}, &a);
  return a.empty() ? HttpAnswer{} : a[0];
}

}  // namespace kvtest
