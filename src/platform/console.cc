// Console output guarded by one lock so lines of different threads never mix.
#include "platform/console.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace kv {
namespace {
std::mutex g_console_lock;
}

void console_printf(const char* fmt, ...) {
  std::lock_guard<std::mutex> g(g_console_lock);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stdout, fmt, ap);
  va_end(ap);
  std::fflush(stdout);
}

void console_error(const char* fmt, ...) {
  std::lock_guard<std::mutex> g(g_console_lock);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fflush(stderr);
}

}  // namespace kv
