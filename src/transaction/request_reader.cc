// The request collector and its framing rules.
#include "transaction/request_reader.h"

#include <algorithm>
#include <cstring>

#include "transaction/request.h"

namespace kv {
namespace {

constexpr uint8_t kLinePhase = 0, kHeaderPhase = 1, kDonePhase = 2;
constexpr size_t kTailMax = 16;  // room for a version word at the end of a long line

bool is_gap(char c) { return c == ' ' || c == '\t'; }

// A control byte: below a blank, or DEL. TAB is one too; callers that allow
// it say so.
bool is_control(char c) { return (unsigned char)c < 0x20 || c == 0x7f; }

// The line is a field of this name (lower case, without its colon), in any
// case: the name and the colon begin the line.
bool field_named(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (size_t i = 0; i < name.size(); i++) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
    if (c != name[i]) return false;
  }
  return true;
}

// The fields whose value says where the request ends, or whom it is for: a
// fold would let whoever passed the request on read them otherwise.
bool frames_request(std::string_view line) {
  return field_named(line, "content-length") || field_named(line, "transfer-encoding") ||
         field_named(line, "host");
}

void judge(ArrivingRequest& a, Arrival verdict, FramingFault fault = FramingFault::kNone) {
  a.verdict = uint8_t(verdict);
  a.fault = uint8_t(fault);
  a.phase = kDonePhase;
}

// The last word of an over-long request line (its tail) is a version.
bool tail_names_version(const std::string& tail) {
  size_t end = tail.size();
  while (end > 0 && is_gap(tail[end - 1])) end--;
  size_t start = end;
  while (start > 0 && !is_gap(tail[start - 1])) start--;
  // The word must begin inside the tail: a gap comes before it.
  if (start == 0) return false;
  return tail.compare(start, 5, "HTTP/") == 0 && end - start > 5;
}

void end_request_line(ArrivingRequest& a, const ArrivalRules& rules) {
  if (rules.http && a.line_length == 0 && !a.faulty) {
    // Empty lines before a request line are not requests (a CRLF after a
    // body, which some clients send).
    a.header_bytes += 2;
    if (a.header_bytes > rules.limit_header) judge(a, Arrival::kHeaderLimit);
    return;
  }
  a.header_bytes += a.line_length + 2;
  const bool over = a.line_length > rules.line_max;
  a.request_line = std::move(a.line);
  a.line.clear();
  a.line_done = 1;
  if (!rules.http) return judge(a, Arrival::kWhole);
  if (a.faulty) return judge(a, Arrival::kBadRequest, FramingFault::kControlCharacter);
  if (const FramingFault f = request_line_fault(a.request_line); f != FramingFault::kNone)
    return judge(a, Arrival::kBadRequest, f);
  if (over && (names_protocol(a.request_line) || tail_names_version(a.tail)))
    return judge(a, Arrival::kUriTooLong);
  if (a.header_bytes > rules.limit_header) return judge(a, Arrival::kHeaderLimit);
  // An over-long line without a version is a request without a header; the
  // rest of it is dropped.
  if (over || !names_protocol(a.request_line)) return judge(a, Arrival::kWhole);
  a.phase = kHeaderPhase;
}

void end_header_line(ArrivingRequest& a, const ArrivalRules& rules) {
  if (a.line_length == 0 && !a.faulty) {
    if (!content_lengths_sound(a.lines))
      return judge(a, Arrival::kBadRequest, FramingFault::kContentLength);
    if (!single_host(a.lines)) return judge(a, Arrival::kBadRequest, FramingFault::kTwoHosts);
    return judge(a, Arrival::kWhole);
  }
  a.header_bytes += a.line_length + 2;
  if (a.faulty) return judge(a, Arrival::kBadRequest, FramingFault::kControlCharacter);
  if (const FramingFault f = field_line_fault(a.line, a.lines); f != FramingFault::kNone)
    return judge(a, Arrival::kBadRequest, f);
  if (a.header_bytes > rules.limit_header) return judge(a, Arrival::kHeaderLimit);
  add_header_line(&a.lines, a.line.c_str());
  a.line.clear();
}

void end_line(ArrivingRequest& a, const ArrivalRules& rules) {
  if (a.phase == kLinePhase)
    end_request_line(a, rules);
  else
    end_header_line(a, rules);
  a.line_length = 0;
  a.faulty = 0;
  a.cr = 0;
  a.tail.clear();
}

}  // namespace

size_t take_request_bytes(ArrivingRequest& a, const char* data, size_t length,
                          const ArrivalRules& rules) {
  size_t i = 0;
  while (i < length && a.phase != kDonePhase) {
    char c = data[i++];
    if (c == '\n') {
      end_line(a, rules);
      continue;
    }
    // A CR ends a line only together with the LF after it; Gopher drops
    // every CR, as it always did.
    if (a.cr && rules.http) a.faulty = 1;
    a.cr = 0;
    if (c == '\r') {
      a.cr = 1;
      continue;
    }
    if (c == '\0') {
      if (rules.http) a.faulty = 1;
      c = ' ';  // shown as a blank in the records
    }
    const size_t limit = a.phase == kLinePhase ? rules.line_max : rules.field_max;
    if (a.line_length < limit && c == data[i - 1]) {
      // The run of plain bytes from here goes onto the line at once, as far
      // as the line has room: none of them has a rule of its own, and the
      // line stays within its limit.
      const size_t from = i - 1;
      const size_t stop = std::min(length, from + (limit - a.line_length));
      size_t end = i;
      while (end < stop && data[end] != '\n' && data[end] != '\r' && data[end] != '\0') end++;
      a.line.append(data + from, end - from);
      a.line_length += end - from;
      i = end;
      continue;
    }
    if (a.line_length < limit) {
      a.line += c;
    } else if (a.phase == kLinePhase) {
      if (a.tail.size() == kTailMax) a.tail.erase(0, 1);
      a.tail += c;
    }
    a.line_length++;
    if (a.phase == kHeaderPhase && a.line_length > rules.field_max)
      judge(a, Arrival::kFieldsTooLarge);
  }
  return i;
}

bool request_begun(const ArrivingRequest& a) {
  return a.phase != kLinePhase || a.line_length > 0 || a.cr || a.line_done;
}

bool names_protocol(std::string_view line) {
  size_t i = 0, n = line.size();
  auto skip_gaps = [&] {
    while (i < n && is_gap(line[i])) i++;
  };
  auto skip_word = [&] {
    while (i < n && !is_gap(line[i])) i++;
  };
  skip_gaps();
  skip_word();  // the method
  skip_gaps();
  skip_word();  // the path
  skip_gaps();
  return i < n;
}

bool blank_before_colon(std::string_view line) {
  if (line.empty() || is_gap(line[0])) return false;  // a continuation line
  size_t colon = line.find(':');
  return colon != std::string_view::npos && colon > 0 && is_gap(line[colon - 1]);
}

FramingFault request_line_fault(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && is_gap(line[i])) i++;
  for (; i < line.size() && !is_gap(line[i]); i++)
    if (is_control(line[i])) return FramingFault::kControlInMethod;
  while (i < line.size() && is_gap(line[i])) i++;
  // A %00 would end the decoded selector early: the filter would judge one
  // name and open another.
  for (; i < line.size() && !is_gap(line[i]); i++)
    if (line[i] == '%' && line.compare(i + 1, 2, "00") == 0) return FramingFault::kNulInTarget;
  return FramingFault::kNone;
}

FramingFault field_line_fault(std::string_view line, const std::vector<std::string>& before) {
  for (char c : line)
    if (is_control(c) && c != '\t') return FramingFault::kControlInField;
  if (line.empty()) return FramingFault::kNone;
  if (is_gap(line[0])) {
    // A continuation: joined to the field before as written, unless that
    // field frames the request.
    return !before.empty() && frames_request(before.back()) ? FramingFault::kFoldedFraming
                                                            : FramingFault::kNone;
  }
  if (line[0] == ':') return FramingFault::kEmptyName;
  if (blank_before_colon(line)) return FramingFault::kBlankBeforeColon;
  const size_t colon = line.find(':');
  for (char c : line.substr(0, colon))
    if (is_gap(c)) return FramingFault::kBlankInName;
  return FramingFault::kNone;
}

bool single_host(const std::vector<std::string>& lines) {
  int hosts = 0;
  for (const std::string& l : lines)
    if (field_named(l, "host") && ++hosts > 1) return false;
  return true;
}

bool content_lengths_sound(const std::vector<std::string>& lines) {
  static constexpr std::string_view kName = "content-length";
  bool seen = false;
  std::string_view first;
  for (const std::string& l : lines) {
    if (!field_named(l, kName)) continue;
    std::string_view v(l);
    v.remove_prefix(kName.size() + 1);
    while (!v.empty() && is_gap(v.front())) v.remove_prefix(1);
    while (!v.empty() && is_gap(v.back())) v.remove_suffix(1);
    // Up to 18 digits: a length this server can hold.
    if (v.empty() || v.size() > 18) return false;
    for (char c : v)
      if (c < '0' || c > '9') return false;
    // Leading zeros name the same number.
    while (v.size() > 1 && v.front() == '0') v.remove_prefix(1);
    if (seen && v != first) return false;
    seen = true;
    first = v;
  }
  return true;
}

const char* arrival_status(Arrival verdict) {
  switch (verdict) {
    case Arrival::kUriTooLong:
      return "414 URI Too Long";
    case Arrival::kFieldsTooLarge:
    case Arrival::kHeaderLimit:
      return "431 Request Header Fields Too Large";
    default:
      return "400 Bad Request";
  }
}

const char* arrival_reason(const ArrivingRequest& a) {
  switch (Arrival(a.verdict)) {
    case Arrival::kUriTooLong:
      return "Request line too long";
    case Arrival::kFieldsTooLarge:
      return "Request header line too long";
    default:
      break;
  }
  switch (FramingFault(a.fault)) {
    case FramingFault::kBlankBeforeColon:
      return "Bad request: blank before the colon of a header field";
    case FramingFault::kContentLength:
      return "Bad request: Content-Length is not one decimal number";
    case FramingFault::kControlInMethod:
      return "Bad request: control character in the method";
    case FramingFault::kNulInTarget:
      return "Bad request: %00 in the request target";
    case FramingFault::kControlInField:
      return "Bad request: control character in a header field";
    case FramingFault::kBlankInName:
      return "Bad request: blank inside a header field name";
    case FramingFault::kEmptyName:
      return "Bad request: header field without a name";
    case FramingFault::kTwoHosts:
      return "Bad request: more than one Host field";
    case FramingFault::kFoldedFraming:
      return "Bad request: Content-Length, Transfer-Encoding or Host folded over lines";
    default:
      return "Bad request: NUL or bare CR in the request";
  }
}

}  // namespace kv
