// Console output guarded by one lock so lines of different threads never mix.
#include "platform/console.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>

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

bool capture_standard_error(void (*fn)(void*), void* arg, const char* prefix,
                            std::string* text) {
  // Not under the console lock: the library may hold a lock of its own there
  // that it also holds when it calls back into us and we print.
  {
    MutexLock g(g_console_lock);
    std::fflush(stderr);
  }
  const int store = memfd_create("kelvane-stderr", MFD_CLOEXEC);
  const int saved = store >= 0 ? dup(2) : -1;
  if (saved < 0 || dup2(store, 2) < 0) {
    if (saved >= 0) close(saved);
    if (store >= 0) close(store);
    fn(arg);
    return false;
  }
  fn(arg);
  std::string said;
  {
    MutexLock g(g_console_lock);
    std::fflush(stderr);
    dup2(saved, 2);
  }
  close(saved);
  char buf[4096];
  long n;
  off_t at = 0;
  while ((n = pread(store, buf, sizeof buf, at)) > 0) {
    said.append(buf, size_t(n));
    at += n;
  }
  close(store);
  // What other threads wrote meanwhile goes where they meant it to.
  std::string others;
  for (size_t from = 0; from < said.size();) {
    size_t end = said.find('\n', from);
    end = end == std::string::npos ? said.size() : end + 1;
    std::string line = said.substr(from, end - from);
    (line.rfind(prefix, 0) == 0 ? *text : others) += line;
    from = end;
  }
  if (!others.empty()) console_error("%s", others.c_str());
  return true;
}

}  // namespace kv
