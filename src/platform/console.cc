// Console output guarded by one lock so lines of different threads never mix.
#include "platform/console.h"

#include <cstdarg>
#include <cstdio>

#include "platform/mutex.h"

namespace kv {
namespace {
Mutex g_console_lock;

void print_to(FILE* stream, const char* fmt, va_list ap) {
  MutexLock g(g_console_lock);
  std::vfprintf(stream, fmt, ap);
  std::fflush(stream);
}

}  // namespace

void console_printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  print_to(stdout, fmt, ap);
  va_end(ap);
}

void console_error(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  print_to(stderr, fmt, ap);
  va_end(ap);
}

}  // namespace kv
