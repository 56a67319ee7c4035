// One spare send buffer per thread.
#include "base/send_buffer.h"

#include <new>

namespace kv {
namespace {

// The thread's spare; freed when the thread ends.
struct Spare {
  char* buffer = nullptr;
  ~Spare() {
    delete[] buffer;
    buffer = nullptr;
  }
};
thread_local Spare t_spare;

}  // namespace

void SendBufferGiveBack::operator()(char* buffer) const noexcept {
  if (t_spare.buffer == nullptr) {
    t_spare.buffer = buffer;
    return;
  }
  delete[] buffer;
}

SendBuffer take_send_buffer() {
  char* b = t_spare.buffer;
  t_spare.buffer = nullptr;
  if (b == nullptr) b = new (std::nothrow) char[kSendBufferSize];
  return SendBuffer(b);
}

}  // namespace kv
