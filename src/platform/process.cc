// The process over POSIX.
#include "platform/process.h"

#include <unistd.h>

#include <cstdlib>

namespace kv {

// Thin calls into the C library; environment_value returns a pointer into the environment, which
// callers must not free.
const char* environment_value(const char* name) { return std::getenv(name); }

bool set_environment_value(const char* name, const char* value) {
  return ::setenv(name, value, 1) == 0;
}

void end_process_now(int code) { _exit(code); }

}  // namespace kv
