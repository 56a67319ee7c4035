// File reading helpers over POSIX descriptors.
#include "platform/file_read.h"

#include <unistd.h>

#include <cerrno>

namespace kv {

// Seeks with lseek, which moves the descriptor's own position, but reads with pread, which neither
// uses nor moves it, so file_read_at depends only on its offset argument.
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

}  // namespace kv
