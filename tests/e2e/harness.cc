// End-to-end harness over fork/exec and loopback sockets.
#include "harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#ifndef KELVANE_BINARY
#error "KELVANE_BINARY must name the server binary"
#endif
#ifndef KELVANE_SOURCE_DIR
#error "KELVANE_SOURCE_DIR must name the source tree"
#endif

namespace kvtest {
namespace {

// The parent directory is whatever precedes the last '/', so path must hold one; the callers here
// pass a name below a server's working directory. When mkdir fails, nothing is written and the
// caller is not told.
void write_file(const std::string& path, const std::string& text) {
  std::string dir = path.substr(0, path.rfind('/'));
  std::string cmd = "mkdir -p '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) return;
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Tests the condition before the clock, so done runs at least once even with a time-out of 0, and
// once more after the last sleep. The steady clock keeps a change of the system time from
// stretching or cutting the wait.
bool poll_until(const std::function<bool()>& done, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

ServerSetup command_line(int port, std::vector<std::string> args) {
  ServerSetup setup;
  setup.port = port;
  setup.whole_command_line = true;
  setup.args = std::move(args);
  return setup;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {

// The shared file of claims, open for the life of the process; -1 without it.
int port_claims() {
  // Initialised once, even when threads race to the first call. The descriptor is never closed
  // here, because closing it would release every claim at once.
  static const int fd = [] {
    // The umask cuts the mode given to open, so the fchmod below has to set it in full.
    const int f = ::open("/tmp/kelvane-e2e-ports", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    // Open to every user's suite (another user's file stays as it is).
    if (f >= 0) ::fchmod(f, 0666);
    return f;
  }();
  return fd;
}

// Claims port for this process (F_WRLCK) or gives the claim up (F_UNLCK).
// False when another process holds it.
bool claim_port(int port, short type) {
  if (port_claims() < 0) return true;
  // F_OFD_SETLK wants l_pid to be 0, which the empty braces provide.
  struct flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  // Port 12345 is byte 12345. A lock may lie beyond the end of a file, so nothing has to be
  // written to it.
  lock.l_start = port;
  lock.l_len = 1;
  // Does not wait: a conflict fails at once. Locks taken through the same open file description do
  // not conflict, so this cannot tell that this process already holds the port; free_port keeps
  // its own set for that.
  return ::fcntl(port_claims(), F_OFD_SETLK, &lock) == 0;
}

}  // namespace

// The kernel hands the ports of its local range (ip_local_port_range) to
// every outgoing connection on the machine, and a connection that holds the
// chosen port makes the server's bind fail. Under parallel suites that
// happens, so a server's port is drawn from below that range, and never twice
// in one test process.
//
// Nor by two test processes at once: the suite runs its tests as parallel
// processes (and other checkouts' suites may run beside it), and a port found
// free by one may be another's, drawn a moment before and not yet bound by
// its server (which takes a while to start under a sanitizer), or given back
// by a server that is to start on it again. Each drawn port is claimed, until
// the process that drew it ends, by a lock on its byte of a file every test
// process shares: an open file description's lock, which ends with the
// process, and which a server it starts does not keep (the descriptor is
// closed at exec). Without that file, the bind check alone.
int free_port() {
  // Guards given and draw, which the threads of the process share.
  static std::mutex mu;
  static std::set<int> given;
  // With the process id mixed in, processes that start together get different sequences even if
  // random_device gave them the same value.
  static std::mt19937 draw(std::random_device{}() ^ unsigned(::getpid()));
  // Stands when the range cannot be read or its lower end is not positive.
  int local_low = 32768;
  {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    if (range >> low && low > 0) local_low = low;
  }
  const int first = 10000, last = local_low - 1;
  std::lock_guard<std::mutex> g(mu);
  // Draws only when the span is wide enough; with a local range from 1024, last would be 1023,
  // below first, and the distribution would have no valid bounds. After 200 misses the kernel
  // chooses.
  for (int attempt = 0; last - first >= 1000 && attempt < 200; attempt++) {
    const int port = std::uniform_int_distribution<int>(first, last)(draw);
    // The set is asked first, since claim_port succeeds again on a port this process holds. Were
    // such a port to go on to the bind test and fail it, the unlock below would drop a claim still
    // in use.
    if (given.count(port) != 0 || !claim_port(port, F_WRLCK)) continue;
    // Free when a listener could bind it as the server does.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(uint16_t(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (!free) {
      // The port is not entered in given, so this process or another may draw it again later.
      claim_port(port, F_UNLCK);
      continue;
    }
    given.insert(port);
    return port;
  }
  // No room below the local range: the kernel's choice.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick, and getsockname reads its pick back. A port from here is neither
  // entered in given nor claimed.
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string read_source(const std::string& relative) {
  return read_file(std::string(KELVANE_SOURCE_DIR) + "/" + relative);
}

ServerSetup directory_server(const std::string& root, const std::string& filter, bool http) {
  namespace fs = std::filesystem;
  ServerSetup setup;
  setup.http = http;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    // The path below root serves both as the key in files and for the comparison with filter:
    // root/sub/a.txt becomes "sub/a.txt". When no file matches filter, the default filter_source
    // of ServerSetup stays.
    std::string rel = fs::relative(e.path(), root).string();
    if (rel == filter)
      setup.filter_source = read_file(e.path().string());
    else
      setup.files[rel] = read_file(e.path().string());
  }
  return setup;
}

ServerSetup example_server(const std::string& example, const std::string& filter, bool http) {
  return directory_server(std::string(KELVANE_SOURCE_DIR) + "/examples/" + example, filter, http);
}

std::string store_dir(int port) { return "config/Quorvan/Kelvane/" + std::to_string(port); }

// The words are told apart by position: clients is the 4th, total the 8th, inactive the 9th and
// wait the last. So (2, 30, 5, 1) gives "KelvaneW 3.00 1 2 75 0 1011111110 30 5 600 1110100 5 10
// 50 5 100 333 1".
std::string limit_settings(int clients, int total, int inactive, int wait) {
  return "KelvaneW 3.00 1 " + std::to_string(clients) + " 75 0 1011111110 " +
         std::to_string(total) + " " + std::to_string(inactive) + " 600 1110100 5 10 50 5 100 333 " +
         std::to_string(wait);
}

// Only lays out the files; no process runs until start(). The port is settled before anything is
// written, because the filter's name and the store's path contain it.
Server::Server(ServerSetup setup) : setup_(std::move(setup)) {
  if (setup_.dir.empty()) {
    char tmpl[] = "/tmp/kelvane-e2e-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // The destructor removes only a directory made here; one named in the setup is left, since
    // another server may be using it.
    own_dir_ = true;
  } else {
    dir_ = setup_.dir;
  }
  port_ = setup_.port != 0 ? setup_.port : free_port();
  std::string name = setup_.filter_name.empty() ? "KvFilter" : setup_.filter_name;
  // On port 12345 "KvFilter" becomes "KvFilter.12345", while a name that has a '.' stays as given.
  if (name.find('.') == std::string::npos) name += "." + std::to_string(port_);
  // A filter that is named but has an empty source is not written, so a test can name one that
  // does not exist or comes with files.
  if (!setup_.filter_source.empty() || setup_.filter_name.empty())
    write_file(dir_ + "/" + name, setup_.filter_source);
  for (auto& [path, text] : setup_.files) write_file(dir_ + "/" + path, text);
  for (auto& [value, text] : setup_.store)
    write_file(dir_ + "/" + store_dir(port_) + "/" + value, text);
}

Server::~Server() {
  // A server built with a sanitizer reports on its standard error; any report
  // fails the test that ran it.
  std::string err = errors();
  for (const char* sign : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                           "WARNING: ThreadSanitizer", "runtime error:"})
    if (err.find(sign) != std::string::npos) ADD_FAILURE() << "server: " << err.substr(0, 4000);
  // exit_code_ is -1 until the process has been reaped. After that its pid may belong to another
  // process and must not be signalled. The blocking waitpid makes sure that the server is gone
  // before its directory is removed.
  if (pid_ > 0 && exit_code_ == -1) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  // The variable's presence is what counts: even an empty value keeps the directory.
  if (own_dir_ && std::getenv("KELVANE_KEEP_E2E") == nullptr) {
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }
}

bool Server::start(bool wait_ready) {
  // With http on port 12345 and args {"x"} this becomes "<binary> http port 12345 x". A relative
  // binary path would be resolved inside dir_, because execv comes after the chdir.
  std::vector<std::string> argv = {setup_.binary.empty() ? KELVANE_BINARY : setup_.binary};
  if (!setup_.whole_command_line) {
    argv.push_back(setup_.http ? "http" : "gopher");
    argv.push_back("port");
    argv.push_back(std::to_string(port_));
  }
  for (auto& a : setup_.args) argv.push_back(a);
  pid_ = ::fork();
  if (pid_ == 0) {
    // The child leaves by _exit on failure, so the exit handlers and the unflushed output it
    // copied from the test process do not run a second time.
    if (::chdir(dir_.c_str()) != 0) _exit(127);
    setenv("HOME", dir_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    unsetenv("TZ");
    // A service manager that runs the tests must not hear from their servers.
    for (const char* manager : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"})
      unsetenv(manager);
    // Applied after the defaults above so that a test can override them, TZ for instance.
    for (auto& [k, v] : setup_.env) {
      if (v.empty())
        unsetenv(k.c_str());
      else
        setenv(k.c_str(), v.c_str(), 1);
    }
    // The relative names land in dir_, where console() and errors() read them. Appending keeps the
    // output of an earlier run in the same directory in front of the new one.
    int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_APPEND, 0644);
    int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (setup_.handed_fd >= 0) {
      // dup2 onto itself would keep close-on-exec.
      if (setup_.handed_fd == 3)
        ::fcntl(3, F_SETFD, 0);
      else
        ::dup2(setup_.handed_fd, 3);
      setenv("LISTEN_FDS", "1", 1);
      // Has to be set in the child: only here is the server's pid known, and exec keeps it.
      setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    // Reached only when execv failed; start() then reports an end with 127.
    _exit(127);
  }
  // Without the wait, true says only that the fork worked. A binary that could not be run shows up
  // later, as 127 from wait_exit().
  if (!wait_ready) return pid_ > 0;
  // A server that ended (a port taken, say) is not waited for; a start that
  // fails says why. The bound is far above a start under a sanitizer on a
  // loaded machine (tens of milliseconds).
  int status = 0;
  bool ended = false;
  // True for the ready line as well as for an ended process. The check below tells them apart and
  // reads the console again, since the line may have been written between the read and the
  // waitpid.
  const bool ready = poll_until(
      [&] {
        if (console().find("Waiting for clients") != std::string::npos) return true;
        ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
        return ended;
      },
      30000);
  // The waitpid above has reaped the process, so its status must be kept now: a second wait would
  // not find it, and wait_exit() and the destructor go by this field.
  if (ended) exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
  // One that ended at once after its ready line has started all the same.
  if (ready && (!ended || console().find("Waiting for clients") != std::string::npos)) return true;
  std::cerr << "kelvane on port " << port_ << " did not start: "
            << (ended ? "it ended with " + std::to_string(exit_code_) : "no ready line in 30 s")
            << "\n--- console:\n" << console() << "--- errors:\n" << errors() << "---\n";
  // After a time-out the process may still be running; exit_code_ is then -1, so the destructor
  // kills it.
  return false;
}

std::string Server::console() const { return read_file(dir_ + "/stdout.txt"); }
std::string Server::errors() const { return read_file(dir_ + "/stderr.txt"); }
std::string Server::audit() const { return read_file(dir_ + "/kvaudit." + std::to_string(port_)); }

std::string break_audit_reopen(const Server& s) {
  const std::string name = s.dir() + "/kvaudit." + std::to_string(s.port());
  const std::string moved = name + ".old";
  // A renamed file stays the same file to a process that has it open. Opening a directory for
  // writing fails even for root, whom file permissions would not stop.
  if (::rename(name.c_str(), moved.c_str()) != 0 || ::mkdir(name.c_str(), 0755) != 0) return "";
  return moved;
}

bool Server::wait_console(const std::string& text, int timeout_ms) const {
  return poll_until([&] { return console().find(text) != std::string::npos; }, timeout_ms);
}

bool Server::wait_audit(const std::string& text, int timeout_ms) const {
  return poll_until([&] { return audit().find(text) != std::string::npos; }, timeout_ms);
}

bool Server::wait_errors(const std::string& text, int timeout_ms) const {
  return poll_until([&] { return errors().find(text) != std::string::npos; }, timeout_ms);
}

void Server::signal(int sig) const {
  // Before start(), or after a failed fork, pid_ is -1, and kill(-1) would signal every process
  // the user may signal.
  if (pid_ > 0) ::kill(pid_, sig);
}

int Server::wait_exit(int timeout_ms) {
  // A process can be reaped only once, so later calls return the kept code. After a time-out the
  // field stays -1 and the call may be repeated.
  if (exit_code_ != -1) return exit_code_;
  int status = 0;
  bool ended = poll_until(
      [&] {
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        return r == pid_;
      },
      timeout_ms);
  if (!ended) return -1;
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
  return exit_code_;
}

int Server::stop(int timeout_ms) {
  signal(SIGINT);
  return wait_exit(timeout_ms);
}

Client::Client(int port, const std::string& source_address) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!source_address.empty()) {
    // The source port stays 0, so the kernel picks one and only the address is fixed.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source_address.c_str(), &from.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Client::~Client() { close(); }

bool Client::send(const std::string& data) {
  size_t at = 0;
  while (at < data.size()) {
    // The kernel may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error return; otherwise SIGPIPE would end the test process.
    ssize_t n = ::send(fd_, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += size_t(n);
  }
  return true;
}

std::string Client::read_until(const std::string& text, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Starts with what an earlier call read past its text, so nothing is lost between calls.
  std::string got = std::move(buffered_);
  buffered_.clear();
  // Searches everything gathered, not just the newest bytes, so a text split between two reads is
  // found. An empty text needs its own test because find("") matches at once; with it the loop
  // runs until close or time-out.
  while (fd_ >= 0 && (text.empty() || got.find(text) == std::string::npos)) {
    // Computed anew each round, so that the time-out bounds the whole call and not each wait.
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                       end - std::chrono::steady_clock::now())
                       .count());
    if (left <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) break;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  // With text "hi!" and "hi!HTTP" received, "hi!" is returned and "HTTP" is kept for the next
  // call. If text never came, what did arrive is returned and nothing is kept.
  if (!text.empty()) {
    size_t at = got.find(text);
    if (at != std::string::npos) {
      buffered_ = got.substr(at + text.size());
      got.resize(at + text.size());
    }
  }
  return got;
}

std::string Client::read_all(int timeout_ms) { return read_until("", timeout_ms); }

bool Client::closed_by_peer(int timeout_ms) {
  // Bytes read but not yet handed out count as a connection still in use.
  if (!buffered_.empty()) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  char c;
  // Peeking leaves a waiting byte for the next read. 0 is the peer's orderly close, and an error
  // such as a reset counts as closed too.
  return ::recv(fd_, &c, 1, MSG_PEEK) <= 0;
}

void Client::reset() {
  if (fd_ < 0) return;
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close();
}

void Client::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close, such as the destructor's, do nothing.
  fd_ = -1;
}

// An empty result can mean no connection, a failed send or an empty answer. If the server keeps
// the connection open, the call lasts the full time-out and returns what came.
std::string exchange(int port, const std::string& request, int timeout_ms) {
  Client c(port);
  if (!c.connected() || !c.send(request)) return "";
  return c.read_all(timeout_ms);
}

std::string run_command(const std::string& command, int* exit_code) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  // -1 stands for a command ended by a signal. When popen fails, *exit_code is not touched, which
  // is why have_program starts its rc at -1.
  if (exit_code) *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

bool have_program(const std::string& program) {
  int rc = -1;
  run_command("command -v '" + program + "' >/dev/null 2>&1", &rc);
  return rc == 0;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/kelvane-e2e-XXXXXX";
  const char* made = ::mkdtemp(tmpl);
  // The fallback is the shared /tmp itself, which the destructor must recognise and leave alone.
  path_ = made != nullptr ? made : "/tmp";
}

TempDir::~TempDir() {
  if (path_ != "/tmp" && std::getenv("KELVANE_KEEP_E2E") == nullptr)
    run_command("rm -rf '" + path_ + "'");
}

// A last line without LF is kept, but no empty line is added after a final LF: "a\r\n\nb" gives
// "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(line);
      line.clear();
    } else if (c != '\r') {
      line += c;
    }
  }
  if (!line.empty()) out.push_back(line);
  return out;
}

std::vector<std::string> audit_records(const std::string& audit) {
  std::vector<std::string> out;
  for (auto& l : lines_of(audit)) out.push_back(l.size() > 7 ? l.substr(7) : l);
  return out;
}

std::string escaped(const std::string& s) {
  std::string out;
  // Room for '%', two digits and the closing zero. The loop's unsigned char keeps bytes from 0x80
  // up from turning negative, which would print more digits and is not allowed for isalnum. "a b"
  // becomes "a%20b".
  char b[4];
  for (unsigned char c : s) {
    if (std::isalnum(c)) {
      out += char(c);
    } else {
      std::snprintf(b, sizeof b, "%%%02X", c);
      out += b;
    }
  }
  return out;
}

std::string page_text(const std::string& response) {
  size_t from = response.find("<pre>\r\n");
  size_t to = response.find("\r\n</pre>");
  // 7 is the length of "<pre>\r\n". "<pre>\r\nok\r\n</pre>" gives "ok"; in "<pre>\r\n</pre>" the
  // two marks share their CR LF, so to is less than from + 7 and there is no page.
  if (from == std::string::npos || to == std::string::npos || to < from + 7) return "<no page>";
  return response.substr(from + 7, to - from - 7);
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

std::string body_of(const std::string& response) {
  size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

std::string response_page(const std::string& text) {
  std::string line = text;
  // The size test comes first because size() - 2 would wrap around on a shorter text.
  if (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) line += "\r\n";
  return "<!doctype html public \"-//IETF//DTD HTML 2.0//EN\">\r\n"
         "<html><head><title>Server response</title></head>\r\n"
         "<body><h2>Server response</h2><hr><p><pre>\r\n" +
         line + "</pre><hr></body></html>\r\n";
}

std::vector<std::string> records_starting(const std::string& audit, const std::string& prefix) {
  std::vector<std::string> out;
  for (auto& r : audit_records(audit))
    if (r.compare(0, prefix.size(), prefix) == 0) out.push_back(r);
  return out;
}

size_t reused_connections(const std::string& audit) {
  std::map<std::string, int> requests;
  // The key is the word after "S ": in "S 12 x" the next blank is at 4, so substr(2, 2) gives
  // "12". Two such records and one of "S 13" make one reused connection.
  for (auto& r : records_starting(audit, "S ")) requests[r.substr(2, r.find(' ', 2) - 2)]++;
  size_t reused = 0;
  for (auto& [transaction, n] : requests) reused += n > 1 ? 1 : 0;
  return reused;
}

bool has_record(const std::string& audit, const std::string& record) {
  for (auto& r : audit_records(audit))
    if (r == record) return true;
  return false;
}

int halt_amount(const std::string& audit, int n, const std::string& suffix) {
  // suffix goes into the pattern as regular expression text, and the whole record has to match.
  // For n = 3 and suffix " bytes", "L 3 Transaction halted after 250 bytes" gives 250.
  const std::regex want("L " + std::to_string(n) + " Transaction halted after ([0-9]+)" + suffix);
  int amount = -1;
  for (auto& r : records_starting(audit, "L " + std::to_string(n) + " ")) {
    std::smatch m;
    if (std::regex_match(r, m, want)) amount = std::stoi(m[1]);
  }
  return amount;
}

std::string chunked(const std::string& body) {
  // A chunk of size 0 ends the body, so an empty body must not be written as a chunk of its own.
  // Sizes are hexadecimal: 26 bytes are announced as "1a".
  if (body.empty()) return "0\r\n\r\n";
  char size[24];
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  return size + body + "\r\n0\r\n\r\n";
}

long status_figure(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // key needs its colon, as the number is read right behind it; stol skips the blanks and stops at
  // a unit such as "kB".
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  return -1;
}

int connections_allowed(int want) {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  // With want 1000, a soft limit of 1024 and a hard one of 4096, the soft limit rises to 1200 and
  // 1000 is returned. With both at 1024 nothing can be raised, and 1024 - 100 = 924 is returned.
  if (r.rlim_cur < r.rlim_max && r.rlim_cur < rlim_t(want + 200)) {
    r.rlim_cur = r.rlim_max < rlim_t(want + 200) ? r.rlim_max : rlim_t(want + 200);
    ::setrlimit(RLIMIT_NOFILE, &r);
    ::getrlimit(RLIMIT_NOFILE, &r);
  }
  long room = long(r.rlim_cur) - 100;
  return room < want ? int(room) : want;
}

std::string audit_with(const Server& s, const std::string& prefix, size_t count, int timeout_ms) {
  std::string audit;
  // Counts only the sleeps, so slow reads lengthen the wait. The audit is returned even when count
  // was not reached; the caller has to check.
  for (int waited = 0; waited <= timeout_ms; waited += 20) {
    audit = s.audit();
    if (records_starting(audit, prefix).size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return audit;
}

}  // namespace kvtest
