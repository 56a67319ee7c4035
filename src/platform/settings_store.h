// The per-user settings store, one key per port: the key of port p is the
// directory ${XDG_CONFIG_HOME:-$HOME/.config}/Quorvan/Kelvane/<p>/, so that
// servers of one user on different ports never take each other's filter or
// data directory. Each text value is one file holding exactly the value's
// text. Values are written atomically, so a crash during a save leaves the
// old or the new value.
#pragma once

#include <cstddef>
#include <string>

namespace kv {

// The directory of port's key (with a trailing slash).
std::string settings_store_path(unsigned port);

// 0 when the key exists and can be read; ENOENT when it does not exist; else
// the errno of the failure.
int settings_store_open_read(unsigned port);
// The result of settings_store_open_read when the key does not exist.
bool settings_store_error_is_missing(int err);

// Reads a value of at most max_chars characters. 0, or an errno value
// (EMSGSIZE when the value is longer).
int settings_store_read(unsigned port, const char* name, size_t max_chars, std::string* value);

// Makes the key (every missing directory). 0 or an errno value.
int settings_store_create(unsigned port);

// Writes a value atomically: a temporary file in the same directory, synced,
// then renamed over the value. 0 or an errno value.
int settings_store_write(unsigned port, const char* name, const std::string& value);

// Removes the temporary files a save cut short left in port's key
// ("<value>.tmp.<pid>", from a process killed while it saved): those of
// processes that no longer run, and any with this process's id (an earlier
// process had it). Others are a running server's save in progress and stay.
// Returns how many were removed.
int settings_store_remove_stale(unsigned port);

}  // namespace kv
