// File reading helpers over POSIX descriptors.
#include "platform/file_read.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kv {

int64_t file_seek(const File& f, int64_t offset, int whence) {
  off_t r = ::lseek(f.fd(), off_t(offset), whence == kSeekEnd ? SEEK_END : SEEK_SET);
  return r < 0 ? -1 : int64_t(r);
}

long file_read_at(const File& f, char* buf, size_t len, int64_t offset) {
  for (;;) {
    ssize_t n = ::pread(f.fd(), buf, len, off_t(offset));
    if (n >= 0 || errno != EINTR) return long(n);
  }
}

int file_kind_and_time(const File& f, bool* regular, int64_t* mtime_seconds) {
  struct stat st;
  if (::fstat(f.fd(), &st) != 0) return errno;
  *regular = S_ISREG(st.st_mode);
  *mtime_seconds = int64_t(st.st_mtim.tv_sec);
  return 0;
}

}  // namespace kv
