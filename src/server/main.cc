// The main thread: start-up, the wait for the close, and the tear-down.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "audit/access_log.h"
#include "audit/audit_file.h"
#include "audit/failure.h"
#include "audit/statistics.h"
#include "base/words.h"
#include "base/settings.h"
#include "commands/dispatcher.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/console_events.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/service_notify.h"
#include "platform/settings_store.h"
#include "rexx/filter_host.h"
#include "serve/response_thread.h"
#include "server/command_line.h"
#include "server/run_thread.h"
#include "server/tls_setup.h"
#include "control/saved_settings.h"
#include "base/server_state.h"
#include "control/shutdown.h"
#include "server/watchdog.h"
#include "rexx/variables.h"

using namespace kv;

namespace {

// An unknown function name must be a REXX error, never a shell command; and
// the interpreter's shortening of a deep error traceback writes past the end
// of its buffer (an untrapped error 30 or more calls deep), so the
// traceback is left whole.
void set_interpreter_options() {
  const char* old = environment_value("REGINA_OPTIONS");
  std::string opts = old != nullptr ? old : "";
  for (const char* option : {"NOEXT_COMMANDS_AS_FUNCS", "NOPRUNE_TRACE"}) {
    if (opts.find(option) != std::string::npos) continue;
    if (!opts.empty()) opts += ' ';
    opts += option;
  }
  set_environment_value("REGINA_OPTIONS", opts.c_str());
}

void apply_command_line(const CommandLine& c) {
  g_server.http = c.http;
  g_server.protocol_given = c.http || c.gopher;
  g_server.port = c.port != 0 ? unsigned(c.port) : (c.http ? 80u : 70u);
  g_server.address = c.address;
  g_server.proxy_peers = c.proxy_peers;
  g_server.realip_peers = c.realip_peers;
  g_server.health_path = c.health_path;
  g_server.drain_seconds = c.drain_seconds;
  apply_setting_switches(c);
}

int tear_down() {
  // The access log's last lines are written, and every audit record written
  // reaches the device, before the process ends.
  access_log_close();
  audit_wait_synced();
  deregister_rexx();
  remove_console_handler();
  if (g_server.fatal) g_server.exit_code = 8;
  if (g_settings.diag && g_server.exit_code != 0) console_printf("ExitRC=%d\n", int(g_server.exit_code));
  std::fflush(stdout);
  std::fflush(stderr);
  // Other threads may still be running: end the process without running
  // static destructors under them.
  end_process_now(g_server.exit_code);
}

// The default data directory: the filter's directory and the protocol's folder.
void default_data_directory(const char* filter_path) {
  MutexLock g(g_server.lock);
  if (g_settings.datadir[0] == '\0') {
    std::string dir = filter_path;
    // The path must contain a '/', since erase throws when rfind finds none. For HTTP,
    // /srv/web/KvFilter.80 gives /srv/web/KvHTTP/.
    dir.erase(dir.rfind('/'));
    dir += g_server.http ? "/KvHTTP/" : "/KvGopher/";
    std::snprintf(g_settings.datadir, sizeof g_settings.datadir, "%s", dir.c_str());
  }
  // This and the closing slash apply to a directory from the command line or the store as well,
  // not just to the default.
  for (char* p = g_settings.datadir; *p; p++)
    if (*p == '\\') *p = '/';
  size_t n = std::strlen(g_settings.datadir);
  // The bound puts the added slash at index 254 at most and the terminator at 255; a path of 255
  // characters stays as it is. The test for n == 0 keeps the index from going below zero.
  if (n < 255 && (n == 0 || g_settings.datadir[n - 1] != '/')) {
    g_settings.datadir[n] = '/';
    g_settings.datadir[n + 1] = '\0';
  }
}

// Why the filter file could not be taken, for the line that names it.
std::string filter_fault(const std::string& name, std::string* path) {
  std::string dir;
  if (!current_directory(&dir)) dir = ".";
  *path = dir + "/" + name;
  if (name.find_first_of(" /\\:") != std::string::npos || is_blank(name.c_str()))
    return "not a plain file name in the working directory";
  if (path->size() > 255) return "the path is longer than 255 characters";
  if (is_directory(path->c_str())) return "a directory, not a file";
  File f;
  int err = file_open_read(path->c_str(), &f);
  return err != 0 ? error_text(err) : "not readable";
}

// A start that failed before any thread was made: the reasons, then the end.
int refuse_start(const CommandLine& c, const std::string& filter_name) {
  if (!c.valid) {
    report_fatal_failure("%s was called with an invalid parameter", kProgramWord);
    for (const CommandLineFault& f : c.faults) explain_failure(f.what, f.why);
  } else if (!g_server.fatal) {
    report_fatal_failure("Could not find the filter '%s'", filter_name.c_str());
    std::string path;
    std::string why = filter_fault(filter_name, &path);
    explain_failure("filter " + path, why);
  }
  return tear_down();
}

// --check: the filter tokenises or not; nothing is served or written.
int check_filter(const char* filter_path) {
  std::vector<std::string> lines;
  int rc = check_filter_syntax(filter_path, &lines);
  for (const std::string& l : lines) console_error("%s\n", l.c_str());
  if (rc == 0) {
    console_printf("%s: filter '%s': syntax is ok\n", kProgramWord, filter_path);
    return 0;
  }
  if (rc < 0)
    console_error("%s: filter '%s' could not be read\n", kProgramWord, filter_path);
  else
    console_error("%s: filter '%s' does not tokenise (Rexx error %d); the check failed\n",
                  kProgramWord, filter_path, rc);
  return 8;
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
  if (c.help || c.version) {
    if (c.help)
      console_printf("%s", usage_text().c_str());
    else
      console_printf("%s %s\n", kProgramWord, kVersion);
    return 0;
  }
  apply_command_line(c);

  int rc = 0;
  if (!c.check) {
    // Before any close can come: every close shuts the listener first.
    install_close_listener();
    rc = install_console_handler(console_control_handler);
    if (rc != 0 && g_settings.diag) console_printf("Unable to register Signal handler [%d]\n", rc);
  }

  g_server.start_time = start;
  {
    MutexLock g(g_server.lock);
    LockedCounts& counts = g_stats.counts;
    counts.start_time = counts.last_accept = counts.last_reset = counts.last_idle = start;
  }
  struct tm lt = clock_local(start);
  std::snprintf(g_server.start_stamp, sizeof g_server.start_stamp, "%04d%02d%02d%02d%02d%02d",
                lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
  g_server.file_budget = open_file_limit();
  new_files_per(int(g_settings.limitfiles));
  std::snprintf(g_server.port_text, sizeof g_server.port_text, "%u", g_server.port);
  std::snprintf(g_server.software, sizeof g_server.software, "%s/%s", kProgramWord, kVersion);

  // What a save cut short by a kill left in the store.
  settings_store_remove_stale(g_server.port);
  format_settings(g_server.default_settings);
  if (g_settings.diag) console_printf("Default settings: %s\n", g_server.default_settings);
  load_settings();
  format_settings(g_server.initial_settings);
  if (g_settings.diag) console_printf("Initial settings: %s\n", g_server.initial_settings);
  // The command line's SETs win over the saved settings and, applied after
  // the settings the start began with were noted, are saved as a filter's
  // SET would be.
  {
    std::string refused, message;
    if (!apply_command_line_sets(c, &refused, &message)) {
      c.valid = false;
      c.faults.push_back({refused, message});
    }
    if (!c.sets.empty()) new_files_per(int(g_settings.limitfiles));
  }

  std::string filter_name;
  {
    MutexLock g(g_server.lock);
    if (g_settings.filter[0] == '\0') std::strcpy(g_settings.filter, "KvFilter");
    add_default_extension(g_settings.filter, g_server.port_text);
    filter_name = g_settings.filter;
  }
  const std::string filter_path = add_filter(filter_name.c_str());
  // A fatal failure so far (the saved settings' file budget) ends the start
  // as a bad command line does.
  if (!c.valid || filter_path.empty() || g_server.fatal) return refuse_start(c, filter_name);
  if (c.check) {
    g_server.exit_code = check_filter(filter_path.c_str());
    // The certificates too, as the start would read them.
    std::string why;
    if (!c.tls_pairs.empty() && !tls_pairs_load(c.tls_pairs, &why)) {
      console_error("%s: certificates: %s; the check failed\n", kProgramWord, why.c_str());
      g_server.exit_code = 8;
    }
    return tear_down();
  }
  default_data_directory(filter_path.c_str());
  if (!c.access_log.empty()) {
    if (int err = access_log_open(c.access_log.c_str()); err != 0) {
      report_fatal_failure("Could not open the access log '%s'", c.access_log.c_str());
      explain_failure("ACCESSLOG " + c.access_log, err > 0 ? error_text(err) : "no thread for its writer");
      return tear_down();
    }
  }

  if (!c.tls_pairs.empty() && !tls_start(c.tls_pairs)) return tear_down();

  install_commands();
  install_serving();
  rc = register_rexx();
  if (rc != 0) console_printf("Unable to register Rexx handlers [%d]\n", rc);

  // SIGUSR1 also has the access log reopened, for a rotation's postrotate.
  set_reload_handler([] {
    access_log_reopen();
    request_reload();
  });
  // The service manager hears of every reload: RELOADING=1, then READY=1.
  set_reload_hook([](ReloadStage stage) {
    if (stage == ReloadStage::kBegins)
      notify_reloading();
    else
      notify_ready();
  });

  ThreadId id;
  if (!start_thread(kInterpreterStackBytes, run_thread_main, nullptr, &id))
    report_fatal_failure("Unable to start Run thread");
  if (!start_thread(kInterpreterStackBytes, watchdog_thread_main, nullptr, &id))
    report_fatal_failure("Unable to start Watchdog thread");
  // A close ends here; so does a fatal failure, whose close this thread
  // carries out at once.
  g_server.main_wake.wait();
  if (g_server.fatal) close_after_failure();
  return tear_down();
}
