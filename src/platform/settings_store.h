// The per-user settings store: the key "Software\Quorvan\Kelvane" is the
// directory ${XDG_CONFIG_HOME:-$HOME/.config}/Quorvan/Kelvane/, and each text
// value is one file holding exactly the value's text. Values are written
// atomically, so a crash during a save leaves the old or the new value.
#pragma once

#include <cstddef>
#include <string>

namespace kv {

// The store's directory (with a trailing slash).
std::string settings_store_path();

// 0 when the key exists and can be read; ENOENT when it does not exist; else
// the errno of the failure.
int settings_store_open_read();

// Reads a value of at most max_chars characters. 0, or an errno value
// (EMSGSIZE when the value is longer).
int settings_store_read(const char* name, size_t max_chars, std::string* value);

// Makes the key (every missing directory). 0 or an errno value.
int settings_store_create();

// Writes a value atomically: a temporary file in the same directory, synced,
// then renamed over the value. 0 or an errno value.
int settings_store_write(const char* name, const std::string& value);

}  // namespace kv
