// End-to-end harness: starts the real server binary in a fresh temporary
// working directory (HOME and XDG_CONFIG_HOME inside it) on a free loopback
// port with a real filter, and talks to it over sockets.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace kvtest {

// A free TCP port on 127.0.0.1 (bound once and released).
int free_port();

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
  // Environment changes (TZ, say); an empty value unsets the variable.
  std::map<std::string, std::string> env;
  // Use this port instead of a free one (for two servers on one port).
  int port = 0;
  // Use this working directory instead of a new one.
  std::string dir;
  // When set, args is the whole command line (no protocol and port are
  // put in front); port still names the filter and the audit file.
  bool whole_command_line = false;
};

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
  explicit Client(int port);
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

// The body after the first empty line of an HTTP response.
std::string body_of(const std::string& response);

// The server's HTML response page around text (text gets CR LF unless it
// already ends with it).
std::string response_page(const std::string& text);

// The audit records (time stamp removed) that begin with prefix.
std::vector<std::string> records_starting(const std::string& audit, const std::string& prefix);

// True when one audit record (time stamp removed) is exactly record.
bool has_record(const std::string& audit, const std::string& record);

}  // namespace kvtest
