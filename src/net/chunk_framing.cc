// The send side's chunked framing.
#include "net/chunk_framing.h"

#include <cstdio>
#include <cstring>

#include "base/send_buffer.h"
#include "net/send_path.h"

namespace kv {

namespace {

// The line end after a chunk's bytes.
constexpr char kCrLf[] = "\r\n";

// The size line of the largest chunk the send buffer gathers fits its room.
static_assert(kSendBufferSize - kChunkSizeRoom - 2 <= 0xffff);

}  // namespace

size_t chunk_size_line(uint64_t size, char* out) {
  return size_t(std::snprintf(out, kChunkSizeLineMax, "%llx\r\n", (unsigned long long)size));
}

void end_gathered_chunk(NETDATA* n) {
  if (n->chunk_at == NETDATA::kNoChunk) return;
  char* chunk = n->out.get() + n->chunk_at;
  size_t size = n->out_len - n->chunk_at - kChunkSizeRoom;
  n->chunk_at = NETDATA::kNoChunk;
  if (size == 0) {
    n->out_len -= kChunkSizeRoom;
    return;
  }
  char line[kChunkSizeLineMax];
  size_t len = chunk_size_line(size, line);
  std::memmove(chunk + len, chunk + kChunkSizeRoom, size);
  std::memcpy(chunk, line, len);
  n->out_len -= kChunkSizeRoom - len;
  std::memcpy(n->out.get() + n->out_len, kCrLf, 2);  // room was kept for it
  n->out_len += 2;
}

NetResult send_chunked(TRANSDATA* t, const char* data, size_t length) {
  NETDATA* n = t->netdata.get();
  if (length == 0) return NetResult::kOk;
  if (n->chunk_owed > 0) {
    // The rest of a chunk whose size has left already.
    size_t part = length < n->chunk_owed ? length : size_t(n->chunk_owed);
    NetResult rc = send_plain(t, data, part);
    if (rc != NetResult::kOk) return rc;
    n->chunk_owed -= part;
    if (n->chunk_owed == 0 && (rc = send_plain(t, kCrLf, 2)) != NetResult::kOk) return rc;
    return send_chunked(t, data + part, length - part);
  }
  if (n->out == nullptr) n->out = take_send_buffer();
  if (n->out != nullptr) {
    size_t need = length + 2 + (n->chunk_at == NETDATA::kNoChunk ? kChunkSizeRoom : 0);
    if (n->out_len + need <= kSendBufferSize) {
      if (n->chunk_at == NETDATA::kNoChunk) {
        n->chunk_at = n->out_len;
        n->out_len += kChunkSizeRoom;
      }
      std::memcpy(n->out.get() + n->out_len, data, length);
      n->out_len += length;
      return NetResult::kOk;
    }
    end_gathered_chunk(n);
  }
  char line[kChunkSizeLineMax];
  size_t len = chunk_size_line(length, line);
  NetResult rc = send_plain(t, line, len);
  if (rc == NetResult::kOk) rc = net_flush(t);
  if (rc == NetResult::kOk) rc = send_now(t, data, length);
  if (rc == NetResult::kOk) rc = send_plain(t, kCrLf, 2);
  return rc;
}

NetResult begin_file_chunk(TRANSDATA* t, uint64_t size) {
  NETDATA* n = t->netdata.get();
  if (n->out != nullptr) end_gathered_chunk(n);
  char line[kChunkSizeLineMax];
  size_t len = chunk_size_line(size, line);
  if (NetResult rc = send_plain(t, line, len); rc != NetResult::kOk) return rc;
  // What the kernel does not send of it (none of it when the file cannot be
  // sent so), the caller's net_send owes the chunk.
  n->chunk_owed = size;
  return NetResult::kOk;
}

NetResult end_file_chunk(TRANSDATA* t, uint64_t sent, NetResult so_far) {
  NETDATA* n = t->netdata.get();
  n->chunk_owed -= sent;
  if (n->chunk_owed == 0 && so_far == NetResult::kOk) return send_plain(t, kCrLf, 2);
  return so_far;
}

NetResult end_chunked_body(TRANSDATA* t) {
  NETDATA* n = t->netdata.get();
  if (n->chunk_owed > 0) {
    close_after_answer(t, CloseReason::kFileShort);
    return NetResult::kOk;
  }
  if (n->out != nullptr) end_gathered_chunk(n);
  return send_plain(t, "0\r\n\r\n", 5);
}

}  // namespace kv
