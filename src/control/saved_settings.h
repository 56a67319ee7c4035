// The settings that survive a restart: the settings string (numbers and
// switches in one line), the data directory and the filter name.
#pragma once

#include <cstddef>

namespace kv {

inline constexpr size_t kSettingsStringMax = 180;

// The settings string of the current settings; out holds 200 bytes.
void format_settings(char* out);

// Applies a saved settings string to the settings (the restore rules of each
// word; a bad port word makes the whole string ignored).
void apply_settings_string(const char* saved);

// Reads the saved values at start-up (before the filter is looked for).
void load_settings();

// Writes the values that changed since they were last read or written.
void save_settings();

}  // namespace kv
