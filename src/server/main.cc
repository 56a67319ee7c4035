// The main thread: start-up, the wait for the close, and the tear-down.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "audit/statistics.h"
#include "commands/words.h"
#include "control/settings.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/console_events.h"
#include "platform/files.h"
#include "rexx/filter_host.h"
#include "server/command_line.h"
#include "server/run_thread.h"
#include "server/saved_settings.h"
#include "server/server.h"
#include "server/shutdown.h"
#include "server/watchdog.h"
#include "rexx/variables.h"

using namespace kv;

namespace {

// An unknown function name must be a REXX error, never a shell command.
void set_interpreter_options() {
  const char* old = std::getenv("REGINA_OPTIONS");
  std::string opts = old != nullptr ? old : "";
  if (opts.find("NOEXT_COMMANDS_AS_FUNCS") == std::string::npos) {
    if (!opts.empty()) opts += ' ';
    opts += "NOEXT_COMMANDS_AS_FUNCS";
  }
  setenv("REGINA_OPTIONS", opts.c_str(), 1);
}

void apply_command_line(const CommandLine& c) {
  g_server.http = c.http;
  g_server.protocol_given = c.http || c.gopher;
  g_server.port = c.port != 0 ? unsigned(c.port) : (c.http ? 80u : 70u);
  g_server.reuse = c.reuse;
  g_settings.diag = c.diag;
  g_settings.diag2 = c.diag2;
  g_settings.trace = c.trace;
  g_settings.diagmsg = c.diagmsg;
  g_settings.test = c.test;
  if (g_settings.diag2) g_settings.diag = 1;
  if (g_settings.diag) g_settings.trace = 1;
  std::snprintf(g_settings.datadir, sizeof g_settings.datadir, "%s", c.datadir.c_str());
  std::snprintf(g_settings.filter, sizeof g_settings.filter, "%s", c.filter.c_str());
}

int tear_down() {
  deregister_rexx();
  remove_console_handler();
  if (g_server.fatal) g_server.exit_code = 8;
  if (g_settings.diag && g_server.exit_code != 0) console_printf("ExitRC=%d\n", int(g_server.exit_code));
  std::fflush(stdout);
  std::fflush(stderr);
  // Other threads may still be running: end the process without running
  // static destructors under them.
  _exit(g_server.exit_code);
}

// The default data directory: the filter's directory and the protocol's folder.
void default_data_directory(const char* filter_path) {
  if (g_settings.datadir[0] == '\0') {
    std::string dir = filter_path;
    dir.erase(dir.rfind('/'));
    dir += g_server.http ? "/KvHTTP/" : "/KvGopher/";
    std::snprintf(g_settings.datadir, sizeof g_settings.datadir, "%s", dir.c_str());
  }
  for (char* p = g_settings.datadir; *p; p++)
    if (*p == '\\') *p = '/';
  size_t n = std::strlen(g_settings.datadir);
  if (n < 255 && (n == 0 || g_settings.datadir[n - 1] != '/')) {
    g_settings.datadir[n] = '/';
    g_settings.datadir[n + 1] = '\0';
  }
}

}  // namespace

int main(int argc, char** argv) {
  block_console_signals();
  install_filter_halt();
  set_interpreter_options();
  setvbuf(stdout, nullptr, _IOLBF, 0);

  time_t start = setup_time_zone();
  std::string echo;
  CommandLine c = parse_command_line(argc, argv, &echo);
  if (!echo.empty()) console_printf("%s", echo.c_str());
  apply_command_line(c);

  int rc = install_console_handler(console_control_handler);
  if (rc != 0 && g_settings.diag) console_printf("Unable to register Signal handler [%d]\n", rc);

  g_server.start_time = start;
  g_stats.start_time = g_stats.last_accept = g_stats.last_reset = g_stats.last_idle = start;
  struct tm lt = clock_local(start);
  std::snprintf(g_server.start_stamp, sizeof g_server.start_stamp, "%04d%02d%02d%02d%02d%02d",
                lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
  g_server.pid = process_id();
  g_server.file_budget = open_file_limit();
  new_files_per(int(g_settings.limitfiles));
  std::snprintf(g_server.port_text, sizeof g_server.port_text, "%u", g_server.port);
  std::snprintf(g_server.software, sizeof g_server.software, "%s/%s", kProgramWord, kVersion);

  format_settings(g_server.default_settings);
  if (g_settings.diag) console_printf("Default settings: %s\n", g_server.default_settings);
  load_settings();
  format_settings(g_server.initial_settings);
  if (g_settings.diag) console_printf("Initial settings: %s\n", g_server.initial_settings);

  if (g_settings.filter[0] == '\0') std::strcpy(g_settings.filter, "KvFilter");
  add_default_extension(g_settings.filter, g_server.port_text);
  std::string filter_name = g_settings.filter;
  const char* filter_path = add_filter(filter_name.c_str());
  if (!c.valid) {
    report_fatal_failure("%s was called with an invalid parameter", kProgramWord);
    return tear_down();
  }
  if (filter_path == nullptr) {
    report_fatal_failure("Could not find the filter '%s'", filter_name.c_str());
    return tear_down();
  }
  default_data_directory(filter_path);

  rc = register_rexx();
  if (rc != 0) console_printf("Unable to register Rexx handlers [%d]\n", rc);

  ThreadId id;
  if (!start_thread(64 * 1024, run_thread_main, nullptr, &id))
    report_fatal_failure("Unable to start Run thread");
  if (!start_thread(64 * 1024, watchdog_thread_main, nullptr, &id))
    report_fatal_failure("Unable to start Watchdog thread");
  g_server.close_event.wait();
  return tear_down();
}
