// The SET command: a filter changes any server setting at run time. Which
// items there are, their bounds and what a change involves come from the
// settings table.
#pragma once

#include "base/settings_table.h"
#include "base/transdata.h"

namespace kv {

// "SET item value": 0, or 21 no item, 23 bad value, 24 junk, 26 unknown item.
// A stored change is in the settings store before it returns.
int set_command(TRANSDATA* t, char* rest);

// The same, with the store left to the caller's save_settings() (the start
// applies the command line's SETs all or none).
int set_command_unsaved(TRANSDATA* t, char* rest);

}  // namespace kv
