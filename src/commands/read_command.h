// READ: the request header, the request body or a given number of bytes from
// the connection, stored in a filter variable or in a file.
#pragma once

#include <cstdint>
#include <string>

#include "base/transdata.h"

namespace kv {

inline constexpr size_t kReadPiece = 2048;

// A body must keep a minimum rate once READ has begun to wait for it: READ
// may wait for its bytes 20 seconds in all, and one second more for every 500
// bytes of it that have come. Past that the transaction is halted (the
// server answers 408 while no answer has begun).
inline constexpr int64_t kBodyWaitBaseMs = 20000;
inline constexpr int64_t kBodyMinRate = 500;  // bytes a second

// How long READ may have waited for a body of which received bytes came.
constexpr int64_t body_wait_allowed_ms(uint64_t received) {
  return kBodyWaitBaseMs + int64_t(received * 1000 / kBodyMinRate);
}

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
