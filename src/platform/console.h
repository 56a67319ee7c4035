// The console: standard output, one writer at a time, flushed per call.
#pragma once

#include <string>

namespace kv {

// printf-style output to standard output.
void console_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// printf-style output to standard error, for a person at a terminal.
void console_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Runs fn(arg) with standard error going to a store of its own, and appends
// the lines written there that begin with prefix to text (a library that
// writes its messages to standard error, the interpreter's syntax errors, is
// read so); other lines, of other threads meanwhile, are written to standard
// error afterwards. False when standard error could not be moved: fn then
// ran writing to it.
bool capture_standard_error(void (*fn)(void*), void* arg, const char* prefix,
                            std::string* text);

}  // namespace kv
