// EXTRACT and QUERY: named values about the server and the transaction, set
// into REXX variables of the same name or shown on the console. The EXTRACT
// filter function uses the same lookup.
#pragma once

#include "base/transdata.h"

namespace kv {

// The value of item (any case) as text, or null when it is not an item. The
// result may point into buffer (at least 32 characters), a constant, a
// setting or t; copy it before the next call. t may be null only for the
// server-wide items (the transaction items then read as empty or 0).
const char* extract_item(TRANSDATA* t, const char* name, char* buffer);

// "EXTRACT item..." or "QUERY item...": 0, 21 no item, 26 unknown item, 41.
int extract_command(TRANSDATA* t, const char* command_word, char* rest);

}  // namespace kv
