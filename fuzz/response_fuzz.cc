// Fuzzes the RESPONSE value check (check_response_value) on command texts of
// up to 1000 characters: an accepted value is at most 100 characters, taken
// from the text after its leading blanks, begins with "HTTP/", has a
// three-digit code and a blank after its first word, and holds no line end.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "commands/header_commands.h"

using namespace kv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1000) size = 1000;
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.substr(0, std::strlen(text.c_str()));  // commands hold no NUL
  std::string value = "unchanged", message;
  int rc = check_response_value(text.c_str(), &value, &message);
  if (rc == 23) {
    if (message.empty() || value != "unchanged") abort();
    return 0;
  }
  if (rc != 0) abort();
  size_t start = text.find_first_not_of(' ');
  if (start == std::string::npos) abort();
  if (value.size() > kResponseLineMax) abort();
  if (text.compare(start, value.size(), value) != 0) abort();
  if (value.size() != std::min(kResponseLineMax, text.size() - start)) abort();
  if (value.compare(0, 5, "HTTP/") != 0) abort();
  if (value.find_first_of("\r\n") != std::string::npos) abort();
  size_t i = value.find(' ');
  if (i == std::string::npos) abort();
  i = value.find_first_not_of(' ', i);
  if (i == std::string::npos || i + 3 >= value.size()) abort();
  for (size_t k = i; k < i + 3; k++)
    if (value[k] < '0' || value[k] > '9') abort();
  if (value[i + 3] != ' ') abort();
  return 0;
}
