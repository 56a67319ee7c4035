// What became of file operations: closing a file written to, with the
// answer of the close, and the error of a failed read or write.
#pragma once

#include "platform/files.h"

namespace kv {

// Closes f. 0, or the error code of the close (what was written may not have
// reached the file). Nothing to close is no failure.
int file_close(File* f);

// The error code of the file operation that failed last on this thread; a
// general input/output error when it left none.
int file_error_code();

}  // namespace kv
