// Files: the few operations the server needs, over POSIX descriptors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/descriptor.h"

namespace kv {

using File = Descriptor;

// What the open of a file for reading learnt about it.
struct FileFacts {
  bool regular = false;        // a regular file (else a character device)
  int64_t size = 0;            // bytes, of a regular file
  int64_t mtime_seconds = 0;   // last write, whole seconds since 1970
  int64_t mtime_ns = 0;        // last write, nanoseconds since 1970
};

// Opens an existing file for reading; a directory is refused (EISDIR), and so
// is anything but a regular file or a character device (EINVAL). With
// `facts`, also says what kind of file it is, its size and its last write.
// Returns 0, or an errno value.
int file_open_read(const char* path, File* out, FileFacts* facts = nullptr);

// Opens name for writing, appending or replacing, creating it when missing.
// Opened without blocking, so a named pipe without a reader cannot hold the
// caller; writes then block as usual. 0, or an errno value.
int file_open_write(const char* path, bool append, File* out);

// Size and last-write time (nanoseconds since 1970) of an open file.
int file_stat(const File& f, int64_t* size, int64_t* mtime_ns);

// Reads up to len bytes; the count read, 0 at the end, -1 on failure.
long file_read(const File& f, char* buf, size_t len);

// Writes all len bytes; 0, or -1 on failure (a short write is a failure).
int file_write_all(const File& f, const char* buf, size_t len);

// Writes all len bytes like file_write_all, but says why it stopped: 0, or
// the errno of the write that failed (-1 when a write stored nothing and gave
// no reason).
int file_write_all_err(const File& f, const char* buf, size_t len);

// Cuts the file to size bytes. 0, or an errno value.
int file_truncate(const File& f, int64_t size);

// The system's text for an errno value, such as "No space left on device".
std::string error_text(int err);

// Reads a small regular file whole into *out: 0, an errno value (EISDIR or
// EINVAL for what is not a regular file), or EFBIG when it holds more than
// max_bytes.
int read_small_file(const std::string& path, size_t max_bytes, std::string* out);

// Opens path for appending, creating it when missing, and takes an advisory
// lock so that no other server writes it. Its writes go to the file at once
// and to the device at file_sync_data. Returns 0; EWOULDBLOCK when another
// holder has the lock; else an errno value.
int file_open_exclusive_append(const char* path, File* out);
// Brings what was written to f onto the device. 0, or an errno value.
int file_sync_data(const File& f);
// The result of file_open_exclusive_append when another holds the file.
bool file_error_is_held(int err);
// The result of an open of a file that does not exist.
bool file_error_is_missing(int err);

bool is_directory(const char* path);
bool current_directory(std::string* out);
int file_delete(const char* path);
// Gives the file `from` the name `to`, replacing a file of that name in one
// step. 0, or an errno value.
int file_rename(const char* from, const char* to);

// Raises the soft limit of open descriptors to at least want (as far as the
// hard limit allows); returns the limit now in force.
int raise_open_file_limit(int want);
int open_file_limit();

}  // namespace kv
