// File reading helpers for sending a file: seeking and reading at an offset.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/files.h"

namespace kv {

inline constexpr int kSeekStart = 0;
inline constexpr int kSeekEnd = 2;

// Moves the file position (whence kSeekStart or kSeekEnd); the new position,
// or -1 when the file cannot seek.
int64_t file_seek(const File& f, int64_t offset, int whence);

// Reads up to len bytes at offset without moving the file position; the
// count read, 0 at the end, -1 on failure.
long file_read_at(const File& f, char* buf, size_t len, int64_t offset);

}  // namespace kv
