// Files over POSIX descriptors.
#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace kv {

int file_open_read(const char* path, File* out, FileFacts* facts) {
  // Non-blocking, so that a named pipe cannot hold the open up; only regular
  // files and character devices are read.
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  // From here f owns fd, so every refusal below closes it on return, and *out keeps what it held
  // until the move at the end.
  File f(fd);
  struct stat st;
  // The kind is checked on the open descriptor rather than on the path, so the file judged is the
  // file later read, even if the name is given to another in between.
  if (::fstat(fd, &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode)) return EINVAL;
  // The flag changes nothing for a regular file (its reads never wait for
  // one), so only a device gets its blocking reads back.
  if (!S_ISREG(st.st_mode)) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  if (facts != nullptr) {
    facts->regular = S_ISREG(st.st_mode);
    facts->size = S_ISREG(st.st_mode) ? int64_t(st.st_size) : 0;
    facts->mtime_seconds = int64_t(st.st_mtim.tv_sec);
    // A last write at 5 s and 250 ns gives mtime_seconds 5 and mtime_ns 5000000250.
    facts->mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + int64_t(st.st_mtim.tv_nsec);
  }
  *out = std::move(f);
  return 0;
}

int file_open_write(const char* path, bool append, File* out) {
  // A named pipe without a reader fails here with ENXIO instead of waiting. The umask takes its
  // bits out of 0666.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | (append ? O_APPEND : O_TRUNC),
                  0666);
  if (fd < 0) return errno;
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  out->reset(fd);
  return 0;
}

int file_stat(const File& f, int64_t* size, int64_t* mtime_ns) {
  struct stat st;
  if (::fstat(f.fd(), &st) != 0) return errno;
  if (size) *size = int64_t(st.st_size);
  if (mtime_ns) *mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return 0;
}

long file_read(const File& f, char* buf, size_t len) {
  for (;;) {
    ssize_t n = ::read(f.fd(), buf, len);
    // A count, 0 included, returns before errno is looked at; only an interrupted read is tried
    // again.
    if (n >= 0 || errno != EINTR) return long(n);
  }
}

int file_write_all_err(const File& f, const char* buf, size_t len) {
  // A short write goes round again with the rest: of 10 bytes with 4 taken, buf moves on by 4 and
  // len becomes 6. With len 0 nothing is written and the answer is 0.
  while (len > 0) {
    ssize_t n = ::write(f.fd(), buf, len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno != 0 ? errno : -1;
    // Going round again with nothing stored could loop without end.
    if (n == 0) return -1;
    buf += n;
    len -= size_t(n);
  }
  return 0;
}

int file_write_all(const File& f, const char* buf, size_t len) {
  return file_write_all_err(f, buf, len) == 0 ? 0 : -1;
}

int file_truncate(const File& f, int64_t size) {
  for (;;) {
    if (::ftruncate(f.fd(), off_t(size)) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

int read_small_file(const std::string& path, size_t max_bytes, std::string* out) {
  Descriptor f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd() < 0) return errno;
  struct stat st;
  if (::fstat(f.fd(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  out->clear();
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(f.fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    out->append(buf, size_t(n));
    // Tested after the append, so exactly max_bytes passes; with a limit of 10000, two reads of
    // 8192 bytes end in EFBIG with 16384 bytes left in *out.
    if (out->size() > max_bytes) return EFBIG;
  }
}

std::string error_text(int err) {
  char buf[256];
  // The GNU strerror_r returns its text, which need not be in buf.
  return ::strerror_r(err, buf, sizeof buf);
}

int file_sync_data(const File& f) {
  for (;;) {
    if (::fdatasync(f.fd()) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

bool file_error_is_held(int err) { return err == EWOULDBLOCK; }

bool file_error_is_missing(int err) { return err == ENOENT; }

int file_open_exclusive_append(const char* path, File* out) {
  int fd = ::open(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  File f(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  // The lock belongs to this open of the file and ends when its last descriptor is closed, so *out
  // must live as long as the file is to be held. The open does not truncate, so a refused caller
  // leaves the holder's contents alone.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? EWOULDBLOCK : errno;
  *out = std::move(f);
  return 0;
}

bool is_directory(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool current_directory(std::string* out) {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return false;
  *out = buf;
  return true;
}

int file_delete(const char* path) { return ::unlink(path) == 0 ? 0 : errno; }

int file_rename(const char* from, const char* to) { return ::rename(from, to) == 0 ? 0 : errno; }

int raise_open_file_limit(int want) {
  rlimit r;
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return want;
  if (rlim_t(want) > r.rlim_cur) {
    rlimit n = r;
    // With a soft limit of 1024 and a hard one of 4096, want 2000 gives 2000 and want 10000 gives
    // 4096.
    n.rlim_cur = (r.rlim_max == RLIM_INFINITY || rlim_t(want) < r.rlim_max) ? rlim_t(want) : r.rlim_max;
    // r takes the new values only when the system accepted them, so a refused raise returns the
    // old limit.
    if (::setrlimit(RLIMIT_NOFILE, &n) == 0) r = n;
  }
  return r.rlim_cur > rlim_t(INT_MAX) ? INT_MAX : int(r.rlim_cur);
}

int open_file_limit() {
  rlimit r;
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 20;
  return r.rlim_cur > rlim_t(INT_MAX) ? INT_MAX : int(r.rlim_cur);
}

}  // namespace kv
