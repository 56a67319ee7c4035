// The buffer where a connection's small sends wait (NETDATA::out). Given
// back, it stays with the thread that gave it back for that thread's next
// connection, so a connection per request costs no allocation for it.
#pragma once

#include <cstddef>
#include <memory>

namespace kv {

inline constexpr size_t kSendBufferSize = 8192;

// Gives a buffer back: kept as the thread's spare when it has none, else
// freed.
struct SendBufferGiveBack {
  void operator()(char* buffer) const noexcept;
};
using SendBuffer = std::unique_ptr<char[], SendBufferGiveBack>;

// The thread's spare, or a new buffer of kSendBufferSize bytes; empty when
// there is no memory.
SendBuffer take_send_buffer();

}  // namespace kv
