// Command-line parsing with its console echo.
#include "server/command_line.h"

#include <cstdio>
#include <cstring>

#include "commands/words.h"
#include "server/server.h"

namespace kv {
namespace {

void append(std::string* echo, const char* fmt, const char* value) {
  char buf[600];
  std::snprintf(buf, sizeof buf, fmt, value);
  *echo += buf;
}

void requested(std::string* echo, const char* arg) {
  *echo += kProgramWord;
  *echo += ": '";
  *echo += arg;
  *echo += "' requested";
}

}  // namespace

CommandLine parse_command_line(int argc, const char* const* argv, std::string* echo) {
  CommandLine c;
  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    bool diag_before = c.diag;
    if (c.diag) requested(echo, arg);
    std::string out;
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (keyword_equals(arg, "PORT")) {
      if (value == nullptr) {
        out = " -- without number\n";
        c.valid = false;
      } else {
        i++;
        int32_t n = parse_integer(value);
        if (n == NOT_A_NUMBER || n < 1 || n > 65535) {
          append(&out, " -- bad number '%s'\n", value);
          c.valid = false;
        } else {
          char b[32];
          std::snprintf(b, sizeof b, "-- %li\n", long(n));
          out = b;
          c.port = n;
        }
      }
    } else if (keyword_equals(arg, "HTTP") || keyword_equals(arg, "GOPHER")) {
      bool http = keyword_equals(arg, "HTTP");
      if (http ? c.gopher : c.http) {
        out = " -- protocol conflict\n";
        c.valid = false;
      } else if (http) {
        c.http = true;
      } else {
        c.gopher = true;
      }
    } else if (keyword_equals(arg, "DATADIR") || keyword_equals(arg, "FILTER")) {
      bool dir = keyword_equals(arg, "DATADIR");
      if (value == nullptr) {
        out = dir ? " -- without directory\n" : " -- without name\n";
        c.valid = false;
      } else {
        i++;
        if (std::strlen(value) > 255) {
          out = dir ? " -- directory too long\n" : " -- filter name too long\n";
          c.valid = false;
        } else {
          append(&out, " -- %s\n", value);
          (dir ? c.datadir : c.filter) = value;
        }
      }
    } else if (keyword_equals(arg, "QUIETFAIL")) {
      c.quietfail = true;
    } else if (keyword_equals(arg, "DIAG")) {
      c.diag = true;
    } else if (keyword_equals(arg, "DIAG2")) {
      c.diag2 = true;
    } else if (keyword_equals(arg, "REUSE")) {
      c.reuse = true;
    } else if (keyword_equals(arg, "TRACE")) {
      c.trace = true;
    } else if (keyword_equals(arg, "DIAGMSG")) {
      c.diagmsg = true;
    } else if (keyword_equals(arg, "TEST")) {
      c.test = true;
    } else {
      out = " -- ignored";
      c.valid = false;
    }
    if (c.diag) {
      if (!diag_before) requested(echo, arg);
      *echo += out;
      *echo += "\n";
    }
  }
  return c;
}

}  // namespace kv
