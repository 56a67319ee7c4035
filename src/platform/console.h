// The console: standard output, one writer at a time, flushed per call.
#pragma once

namespace kv {

// printf-style output to standard output.
void console_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// printf-style output to standard error, for a person at a terminal.
void console_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kv
