// Closing with its answer, and the error of the last failed operation.
#include "platform/file_status.h"

#include <unistd.h>

#include <cerrno>

namespace kv {

int file_close(File* f) {
  const int fd = f->release();
  if (fd < 0) return 0;
  return ::close(fd) == 0 ? 0 : errno;
}

int file_error_code() { return errno != 0 ? errno : EIO; }

}  // namespace kv
