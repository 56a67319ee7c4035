// RESPONSE and HEADER: checking the filter's status line and header lines and
// keeping them in the transaction for the response header.
#include "commands/header_commands.h"

#include <string.h>  // strnlen

#include <cstring>
#include <new>

#include "base/result_codes.h"
#include "commands/dispatcher.h"
#include "base/words.h"
#include "base/server_state.h"

namespace kv {
namespace {

// Checks what a filter gives to RESPONSE and HEADER and stores it in the transaction's request.
// Each command first refuses to run once data has been sent, then parses its text with a function
// that touches no transaction, and only then changes stored state. For a server not speaking HTTP
// the text is still checked but the lines are not kept. Added lines stay in the order given, which
// matters because a line starting with a tab belongs to the one before it.
char fold(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

bool has_line_end(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

int check_response_value(const char* text, std::string* value, std::string* message) {
  while (*text == ' ') text++;
  // The cut comes before the checks, so they judge exactly the text that would be stored.
  std::string v(text, strnlen(text, kResponseLineMax));
  if (v.compare(0, 5, "HTTP/") != 0) {
    *message = "Response value does not start with 'HTTP/'";
    return kRcBadValue;
  }
  size_t i = 0;
  while (i < v.size() && v[i] != ' ') i++;
  while (i < v.size() && v[i] == ' ') i++;
  // The blank after the code is required: in "HTTP/1.1 200 OK" i is 9 and v[12] is the blank,
  // while "HTTP/1.1 200" ends too early and is refused. Testing i + 3 against the size first keeps
  // the indexing in bounds.
  if (!(i + 3 < v.size() && is_digit(v[i]) && is_digit(v[i + 1]) && is_digit(v[i + 2]) &&
        v[i + 3] == ' ')) {
    *message = "Response value does not include 3-digit code at '" + v.substr(i) + "'";
    return kRcBadValue;
  }
  if (has_line_end(v)) {
    *message = "Response value contains a line end";
    return kRcBadValue;
  }
  *value = std::move(v);
  return kRcDone;
}

int parse_header_command(char* rest, HeaderRequest* r, std::string* message) {
  char word[kWordLimit + 1];
  next_word(rest, word);
  upper_case(word);
  if (keyword_equals(word, "NOAUTO")) {
    r->noauto = true;
    next_word(rest, word);
    upper_case(word);
  } else if (keyword_equals(word, "NOTIME")) {
    r->notime = true;
    next_word(rest, word);
    upper_case(word);
  }
  if (word[0] == '\0') {
    // NOAUTO is a complete command by itself; otherwise ADD or DROP has to follow.
    if (r->noauto) return kRcDone;
    *message = "HEADER has no keywords";
    return kRcNothingGiven;
  }
  const bool add = keyword_equals(word, "ADD");
  if (!add && !keyword_equals(word, "DROP")) {
    *message = std::string("Invalid HEADER keyword '") + word + "'";
    return kRcBadKeyword;
  }
  const char* data = rest;
  while (*data == ' ') data++;
  if (*data == '\0') {
    *message = std::string("No data for HEADER ") + word;
    return kRcBadValue;
  }
  if (add) {
    // Kept as typed after the leading blanks, with case and trailing blanks intact.
    r->text = data;
    if (has_line_end(r->text)) {
      *message = "Header line contains a line end";
      return kRcBadValue;
    }
    r->action = HeaderRequest::kAdd;
    return kRcDone;
  }
  char name[kWordLimit + 1];
  next_word(rest, name);
  const size_t n = std::strlen(name);
  // The colon makes the prefix comparison in drop_header_lines match whole names: "X-A:" does not
  // match "X-AB: 1", because ':' meets 'B'.
  if (n == 0 || name[n - 1] != ':') {
    *message = std::string("'HEADER DROP ") + name + "' does not end with a ':'";
    return kRcBadValue;
  }
  if (!is_blank(rest)) {
    *message = std::string("'HEADER DROP ") + name + "' is followed by junk";
    return kRcJunk;
  }
  r->text = name;
  r->action = HeaderRequest::kDrop;
  return kRcDone;
}

bool drop_header_lines(std::vector<HEADERLINE>* lines, const char* name) {
  const size_t n = std::strlen(name);
  for (auto it = lines->begin(); it != lines->end(); ++it) {
    if (it->size() < n) continue;
    size_t k = 0;
    while (k < n && fold((*it)[k]) == fold(name[k])) k++;
    if (k < n) continue;
    // Continuation lines go with their header, or they would attach to the line before it. With
    // "A: 1", a tab line and "B: 2", dropping "a:" erases the first two. Returning right after the
    // erase matters, as it invalidates the iterators.
    auto end = it + 1;
    while (end != lines->end() && !end->empty() && (*end)[0] == '\t') ++end;
    lines->erase(it, end);
    return true;
  }
  return false;
}

int response_command(TRANSDATA* t, char* rest) {
  if (t->request.data_sent) {
    report_transaction_error(t, "RESPONSE is not allowed after data sent");
    return kRcAfterDataSent;
  }
  std::string value, message;
  int rc = check_response_value(rest, &value, &message);
  if (rc != kRcDone) return report_refusal(t, rc, message);
  if (!g_server.http) return kRcDone;
  try {
    t->request.response_line = value;
  } catch (const std::bad_alloc&) {
    report_transaction_error(t, "Out of memory for response");
    return kRcNoMemory;
  }
  // Set only after the line is stored, so running out of memory does not newly mark a line as
  // present.
  t->request.has_response_line = true;
  return kRcDone;
}

int header_command(TRANSDATA* t, char* rest) {
  if (t->request.data_sent) {
    report_transaction_error(t, "HEADER is not allowed after data sent");
    return kRcAfterDataSent;
  }
  HeaderRequest r;
  std::string message;
  int rc = parse_header_command(rest, &r, &message);
  // The switches take effect even when the rest of the command is refused.
  if (r.noauto) t->request.header_noauto = 1;
  if (r.notime) t->header_notime = 1;
  if (rc != kRcDone) return report_refusal(t, rc, message);
  // kNone arrives here when NOAUTO stood alone; its flag is already set above.
  if (r.action == HeaderRequest::kNone || !g_server.http) return kRcDone;
  if (r.action == HeaderRequest::kAdd) {
    try {
      t->request.added_header_lines.push_back(std::move(r.text));
    } catch (const std::bad_alloc&) {
      report_transaction_error(t, "Out of memory for header");
      return kRcNoMemory;
    }
    return kRcDone;
  }
  if (!drop_header_lines(&t->request.added_header_lines, r.text.c_str())) {
    report_transaction_error(t, "'HEADER DROP %s' did not find header", r.text.c_str());
    return kRcHeaderNotFound;
  }
  return kRcDone;
}

}  // namespace kv
