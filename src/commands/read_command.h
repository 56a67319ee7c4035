// READ: the request header, the request body or a given number of bytes from
// the connection, stored in a filter variable or in a file.
#pragma once

#include <cstdint>
#include <string>

#include "base/transdata.h"

namespace kv {

inline constexpr size_t kReadPiece = 2048;

// The words of a READ command once examined.
struct ReadRequest {
  bool body = false;  // BODY given, or none of BODY, HEADER, CHUNK
  bool header = false;
  bool chunk = false;
  int32_t chunk_count = 0;
  bool file = false;  // FILE NAME; otherwise VAR
  bool append = false;
  std::string name;  // file or variable name, blanks trimmed
};

// Parses the words of READ (after the command word; rest is changed in
// place). 0 with *request filled, else the result code with the message.
int parse_read_command(char* rest, ReadRequest* request, std::string* message);

// The value's first word of a Content-Length field (ended by a blank, a tab
// or the end, at most 50 characters).
std::string content_length_word(const char* value);

int read_command(TRANSDATA* t, char* rest);

}  // namespace kv
