// The access log: one line per answer in the combined log format that web
// log tools read, for the ACCESSLOG command-line word. Lines are composed
// on the answering thread and appended to a shared block under a short
// lock; a writer thread of its own writes the block out at least every
// 200 ms, so no answer waits for the disk. SIGUSR1 has the file reopened
// (for logrotate); the end of the process writes what is left and closes it.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace kv {

// One answer's fields; a field that is empty is written as "-".
struct AccessFields {
  std::string_view client;        // the client's address
  std::string_view request_line;  // as received
  std::string_view referer;
  std::string_view user_agent;
  int status = 200;
  uint64_t body_bytes = 0;        // 0 is written "-"
};

// "[04/Jan/2027:13:41:23 +0000]" for the local time of when, with its UTC
// offset; the calling thread formats it once per second.
std::string_view access_time_stamp(time_t when);

// Appends one line (with its LF) to *out: %h - - %t "%r" %>s %b
// "%{Referer}i" "%{User-agent}i". Quote, backslash, control bytes and bytes
// above 126 in the quoted fields and the address are escaped as \" \\ \xhh.
void format_access_line(const AccessFields& f, std::string_view stamp, std::string* out);

// Opens (appends to, creating) path and starts the writer thread. 0, or an
// errno value (the file could not be opened, or -1: no thread).
int access_log_open(const char* path);

// Whether lines are taken (the log is open).
bool access_log_on();

// Takes one line, composed already, for the writer. Never waits for I/O.
void access_log_take(std::string_view line);

// Has the writer reopen the file by its name before its next write (the
// file was moved away by a rotation).
void access_log_reopen();

// Writes out what is pending, stops the writer and closes the file; waits
// at most two seconds for the writer.
void access_log_close();

// Lines refused since the start because the writer had fallen more than
// 8 MB behind.
uint64_t access_log_dropped();

}  // namespace kv
