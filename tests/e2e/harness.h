// End-to-end harness: starts the real server binary in a fresh temporary
// working directory (HOME and XDG_CONFIG_HOME inside it) on a free loopback
// port with a real filter, and talks to it over sockets.
#pragma once

// KV_SANITIZED: built with AddressSanitizer or ThreadSanitizer, whose
// allocators keep freed memory and whose threads are slower, so memory and
// thread bounds mean nothing there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KV_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KV_SANITIZED 1
#endif
#endif

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace kvtest {

// A free TCP port on 127.0.0.1 (bound once and released), drawn by no other
// test process on the machine while this one runs.
int free_port();

// The settings store of port relative to a server's working directory (the
// harness sets XDG_CONFIG_HOME to <dir>/config): "config/Quorvan/Kelvane/<port>".
std::string store_dir(int port);

// A saved settings string with the given LIMITCLIENTS, LIMITTIMETOTAL,
// LIMITTIMEINACTIVE and LIMITTIMEWAIT, the other words at their defaults. A
// small LIMITTIMEINACTIVE or LIMITTIMETOTAL makes the Watchdog cycle every
// second.
std::string limit_settings(int clients, int total, int inactive, int wait);

struct ServerSetup {
  bool http = true;
  // Extra command-line arguments after the protocol and port.
  std::vector<std::string> args;
  // The filter file, written into the working directory. Its name gets the
  // port as extension when filter_name has no "."; empty name: KvFilter.
  std::string filter_name;
  std::string filter_source = "return 'STRING ok'\n";
  // More files to write, relative to the working directory.
  std::map<std::string, std::string> files;
  // Values to put into the port's settings store ("Settings", "Filter",
  // "DataDir"), written with the files.
  std::map<std::string, std::string> store;
  // Environment changes (TZ, say); an empty value unsets the variable.
  std::map<std::string, std::string> env;
  // Use this port instead of a free one (for two servers on one port).
  int port = 0;
  // Use this working directory instead of a new one.
  std::string dir;
  // The server binary to run; empty: the one of this build.
  std::string binary;
  // When set, args is the whole command line (no protocol and port are
  // put in front); port still names the filter and the audit file.
  bool whole_command_line = false;
  // A socket handed to the server as a service manager hands one over:
  // descriptor 3, with LISTEN_FDS=1 and LISTEN_PID its own. -1: none.
  int handed_fd = -1;
};

// A server whose arguments are exactly args (no protocol and port put in
// front); the filter KvFilter.<port> answers "ok" unless filter_source is
// changed.
ServerSetup command_line(int port, std::vector<std::string> args);

// The whole file at path, or "" when unreadable.
std::string read_file(const std::string& path);

// A file of the source tree, named from its top ("docs/filters.md").
std::string read_source(const std::string& relative);

// A server on a copy of the directory root: its filter (the file named
// filter there) under the name the harness gives it, every other file at its
// place below root.
ServerSetup directory_server(const std::string& root, const std::string& filter, bool http);
// The same for the shipped example examples/<example>.
ServerSetup example_server(const std::string& example, const std::string& filter, bool http);

class Server {
 public:
  explicit Server(ServerSetup setup);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts the binary; with wait_ready, waits (at most 30 s) for the
  // "Waiting for clients" line. False when it did not come.
  bool start(bool wait_ready = true);

  int port() const { return port_; }
  const std::string& dir() const { return dir_; }
  pid_t pid() const { return pid_; }

  // Standard output and standard error so far.
  std::string console() const;
  std::string errors() const;
  // The audit file "kvaudit.<port>" as it stands on disk.
  std::string audit() const;

  // Polls (every 20 ms, at most timeout) until text appears.
  bool wait_console(const std::string& text, int timeout_ms = 5000) const;
  bool wait_audit(const std::string& text, int timeout_ms = 5000) const;
  bool wait_errors(const std::string& text, int timeout_ms = 5000) const;

  void signal(int sig) const;
  // The exit code, or -1 when the process did not end within timeout_ms
  // (-2 when it ended by a signal).
  int wait_exit(int timeout_ms = 10000);
  // SIGINT, then the exit code.
  int stop(int timeout_ms = 10000);

 private:
  ServerSetup setup_;
  std::string dir_;
  bool own_dir_ = false;
  int port_ = 0;
  pid_t pid_ = -1;
  int exit_code_ = -1;
};

// A client connection on loopback with bounded waits.
class Client {
 public:
  // Connects to 127.0.0.1:port; from source_address (another loopback
  // address, say) when one is given.
  explicit Client(int port, const std::string& source_address = "");
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool connected() const { return fd_ >= 0; }
  bool send(const std::string& data);
  // Reads until the peer closes or timeout_ms passes; what arrived.
  std::string read_all(int timeout_ms = 5000);
  // Reads until text has arrived (or close, or time-out).
  std::string read_until(const std::string& text, int timeout_ms = 5000);
  // True when the peer has closed (reads EOF within timeout_ms).
  bool closed_by_peer(int timeout_ms = 2000);
  // Closes with a reset (SO_LINGER 0).
  void reset();
  void close();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string buffered_;
};

// Sends request on a new connection and returns everything until the close.
std::string exchange(int port, const std::string& request, int timeout_ms = 5000);

// Runs a command (through /bin/sh) and returns its standard output.
std::string run_command(const std::string& command, int* exit_code = nullptr);

// True when the shell finds program.
bool have_program(const std::string& program);

// A new directory below /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Lines of text split at LF, with CR removed.
std::vector<std::string> lines_of(const std::string& text);

// The audit lines with the time stamp (first 7 characters) removed.
std::vector<std::string> audit_records(const std::string& audit);

// Every byte but letters and digits as a %-escape, so that any text (REXX
// source, say) travels as the selector unchanged.
std::string escaped(const std::string& s);

// The text of the server response page (what STRING sent), or "<no page>".
std::string page_text(const std::string& response);

// How often part occurs in text (overlapping occurrences counted).
size_t count_of(const std::string& text, const std::string& part);

// A body as one chunk and the last chunk, as the server sends an answer of
// open length to HTTP/1.1 ("" gives the last chunk alone).
std::string chunked(const std::string& body);

// The body after the first empty line of an HTTP response.
std::string body_of(const std::string& response);

// The server's HTML response page around text (text gets CR LF unless it
// already ends with it).
std::string response_page(const std::string& text);

// The audit records (time stamp removed) that begin with prefix.
std::vector<std::string> records_starting(const std::string& audit, const std::string& prefix);

// How many transactions (connections) of an audit file have more than one
// S record: the connections a client kept for a further request.
size_t reused_connections(const std::string& audit);

// True when one audit record (time stamp removed) is exactly record.
bool has_record(const std::string& audit, const std::string& record);

// The amount in the L record "Transaction halted after <amount><suffix>" of
// transaction n (the last such record), or -1.
int halt_amount(const std::string& audit, int n, const std::string& suffix);

// A figure of a process's /proc/<pid>/status ("Threads:", "VmRSS:"), or -1.
long status_figure(pid_t pid, const std::string& key);

// How many connections this process can hold besides what it needs: at
// most want, fewer when the open-file limit is low (raised first as far as
// it may be).
int connections_allowed(int want);

// Moves the server's audit file aside (to "kvaudit.<port>.old", where its
// records go on until the server closes it) and puts a directory in its
// place, so the next reopen of the audit file (the filter's CONTROL
// MOVEAUDIT) fails: a fatal failure while the server serves. The path of the
// moved file, or "" when the move failed.
std::string break_audit_reopen(const Server& s);

// Reads the server's audit until at least count records begin with prefix
// (at most timeout_ms); the audit as it then stands.
std::string audit_with(const Server& s, const std::string& prefix, size_t count, int timeout_ms);

}  // namespace kvtest
