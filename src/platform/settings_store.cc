// The settings store over a directory of small files.
#include "platform/settings_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/files.h"

namespace kv {

namespace {

// Maps a port and a value name to a file below the user's config directory and moves text to and
// from it. The directory is worked out again from the port and the environment on each use, so
// nothing is held between calls. A write needs the directory to exist already; it fills a
// temporary file marked with the process id and renames it into place. The stale sweep reads that
// id back from the name to tell a leftover from a save under way.
constexpr char kTempMark[] = ".tmp.";

std::string temp_name(const std::string& path) { return path + kTempMark + std::to_string(::getpid()); }

// The process id of a temporary file's name, or 0 when the name is none.
pid_t temp_owner(const char* name) {
  const char* mark = std::strstr(name, kTempMark);
  if (mark == nullptr || mark == name) return 0;
  // sizeof counts the NUL, hence the - 1: in "port.tmp.4711" the mark is at 4 and the digits start
  // at 9.
  const char* digits = mark + sizeof kTempMark - 1;
  // Nine digits at most keep the number below 1000000000, so it cannot overflow pid_t.
  if (*digits == '\0' || std::strlen(digits) > 9) return 0;
  long pid = 0;
  for (const char* p = digits; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') return 0;
    pid = pid * 10 + (*p - '0');
  }
  return pid_t(pid);
}

// Signal 0 checks without delivering anything. EPERM still proves that the process exists; only
// ESRCH means it is gone.
bool process_runs(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

}  // namespace

std::string settings_store_path(unsigned port) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  if (xdg != nullptr && xdg[0] != '\0') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home != nullptr ? home : ".") + "/.config";
  }
  return base + "/Quorvan/Kelvane/" + std::to_string(port) + "/";
}

int settings_store_open_read(unsigned port) {
  std::string dir = settings_store_path(port);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return errno;
  ::closedir(d);
  return 0;
}

bool settings_store_error_is_missing(int err) { return err == ENOENT; }

int settings_store_read(unsigned port, const char* name, size_t max_chars, std::string* value) {
  std::string path = settings_store_path(port) + name;
  std::string text;
  // Room for a line end, removed below.
  if (int err = read_small_file(path, max_chars + 2, &text))
    return err == EFBIG ? EMSGSIZE : err;
  // A text value ends at its first NUL, as the store's values are C strings;
  // a line end that an editor left after it is not part of it.
  size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.size() > max_chars) return EMSGSIZE;
  *value = text;
  return 0;
}

int settings_store_create(unsigned port) {
  std::string dir = settings_store_path(port);
  // Skips the leading slash and relies on the trailing one to make the last part: "/a/b/" makes
  // "/a", then "/a/b".
  for (size_t at = 1; at < dir.size(); at++) {
    if (dir[at] != '/') continue;
    std::string part = dir.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return errno;
  return 0;
}

int settings_store_write(unsigned port, const char* name, const std::string& value) {
  std::string dir = settings_store_path(port);
  std::string path = dir + name;
  std::string temp = temp_name(path);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  const char* p = value.data();
  size_t left = value.size();
  int err = 0;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes nothing sets no errno, so EIO stands in and the loop cannot spin.
      err = n < 0 ? errno : EIO;
      break;
    }
    p += n;
    left -= size_t(n);
  }
  // The bytes must reach the disk before the rename, or a crash could leave the value's name on an
  // incomplete file.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return err;
  }
  // Makes the rename itself durable. A failure here is not reported, as the new value is already
  // in place.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return 0;
}

int settings_store_remove_stale(unsigned port) {
  std::string dir = settings_store_path(port);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  int removed = 0;
  while (const dirent* e = ::readdir(d)) {
    pid_t owner = temp_owner(e->d_name);
    // A file with this process's own id goes too, so this must not run while another thread here
    // is saving.
    if (owner <= 0 || (owner != ::getpid() && process_runs(owner))) continue;
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) removed++;
  }
  ::closedir(d);
  return removed;
}

}  // namespace kv
