// FILE: answers a request with the contents of a file, with an optional
// response header (length, modification time, content type), a "304 Not
// Modified" answer to a conditional request, the text-mode end-of-file rule,
// deletion after sending (ERASE) and a place in the file cache.
#pragma once

#include "base/transdata.h"

namespace kv {

// FILE [BINARY|TEXT] [NOCACHE] [NOWAIT] [ERASE] [TYPE t] NAME name.
int file_command(TRANSDATA* t, char* rest);

// True when two dots followed by "/" or a backslash occur anywhere in name
// (a name that merely ends in two dots is not refused). Such names are
// refused so that a filter cannot be led out of the directories it means.
bool has_upward_reference(const char* name);

}  // namespace kv
