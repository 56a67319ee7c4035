// Fuzzes the upward-reference rule for file names against its plain
// statement: a name is refused exactly when it holds "../" or "..\".
#include <cstdint>
#include <cstdlib>
#include <string>

#include "commands/file_command.h"

using namespace kv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1000) size = 1000;  // commands are cut to 1000 characters
  std::string name(reinterpret_cast<const char*>(data), size);
  name = name.c_str();
  const bool want = name.find("../") != std::string::npos || name.find("..\\") != std::string::npos;
  if (has_upward_reference(name.c_str()) != want) abort();
  return 0;
}
