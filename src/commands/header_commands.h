// RESPONSE and HEADER: the status line and the filter's own header lines,
// kept in the transaction until a data command sends the response header.
// The parsing and checking are pure functions so they can be tested alone.
#pragma once

#include <string>
#include <vector>

#include "base/transdata.h"

namespace kv {

inline constexpr size_t kResponseLineMax = 100;

// Checks a RESPONSE value. Leading blanks are skipped and the value is cut to
// 100 characters; it must begin with "HTTP/", its second word must begin with
// three digits and a blank, and it must hold no CR or LF (a status line with
// a line end would let a filter that copies request text into it inject
// header lines). 0 with the value to store in *value, else 23 with the
// message in *message.
int check_response_value(const char* text, std::string* value, std::string* message);

// What a HEADER command asks for once its words have been examined.
struct HeaderRequest {
  bool noauto = false;  // set even when the rest is refused
  bool notime = false;  // likewise
  enum Action { kNone, kAdd, kDrop } action = kNone;
  std::string text;  // ADD: the line as typed; DROP: the name
};

// Parses the words of HEADER (after the command word; rest is changed in
// place). 0 with *request filled, else the result code with the message. The
// flags in *request are valid in both cases.
int parse_header_command(char* rest, HeaderRequest* request, std::string* message);

// Removes the first line that begins with name (compared without regard to
// case over the name's length) and the continuation lines (beginning with a
// tab) right after it. False when no line begins with name.
bool drop_header_lines(std::vector<HEADERLINE>* lines, const char* name);

int response_command(TRANSDATA* t, char* rest);
int header_command(TRANSDATA* t, char* rest);

}  // namespace kv
