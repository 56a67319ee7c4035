// The send side's chunked framing of an answer's body. Small pieces are
// gathered in the send buffer as one chunk while they fit: room for the size
// line is kept in front, and the size is written there when the chunk is
// ended (before the buffer leaves). A piece that does not fit, and a file the
// kernel sends, go as a chunk of their own: its size line leaves first and
// the connection owes the chunk's bytes (NETDATA::chunk_owed) until they have
// gone. No empty chunk leaves before the last one. Used by net/connection.cc.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/transdata.h"
#include "net/connection.h"

namespace kv {

// Room kept in front of a chunk gathered in the send buffer for its size
// line: four hex digits (a gathered chunk never outgrows the buffer's 0x2000
// bytes) and CR LF.
inline constexpr size_t kChunkSizeRoom = 6;
// The room chunk_size_line writes into.
inline constexpr size_t kChunkSizeLineMax = 20;

// "<size in hex>\r\n" into out (kChunkSizeLineMax bytes); its length.
size_t chunk_size_line(uint64_t size, char* out);

// Ends the chunk gathered in n's send buffer, if there is one: its size line
// in front (the room it did not need closed up), CR LF behind; an empty one
// is taken out again. Nothing is sent.
void end_gathered_chunk(NETDATA* n);

// Sends a body piece as chunked: first what a chunk whose size has left is
// still owed; then gathered with the pieces before it while it fits the send
// buffer, else as a chunk of its own straight from data. Results as net_send.
NetResult send_chunked(TRANSDATA* t, const char* data, size_t length);

// Begins a chunk of size bytes that the kernel sends from a file: ends the
// gathered chunk, puts the size line in the send buffer and owes the bytes.
NetResult begin_file_chunk(TRANSDATA* t, uint64_t size);

// sent bytes of the file's chunk have left: once it is whole, and so_far is
// kOk, its CR LF follows. so_far, or the CR LF's result.
NetResult end_file_chunk(TRANSDATA* t, uint64_t sent, NetResult so_far);

// The last chunk. A chunk that came short (its file shrank) leaves no last
// chunk that could make the body whole: the connection closes after the
// answer instead, which tells the client so.
NetResult end_chunked_body(TRANSDATA* t);

}  // namespace kv
