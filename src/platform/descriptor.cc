// Closing descriptors.
#include "platform/descriptor.h"

#include <unistd.h>

namespace kv {

void Descriptor::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace kv
