// The settings as the commands use them: lookup by keyword, and copies of the
// text settings taken under the server lock. The record and its table are in
// base/settings_record.h and base/settings_table.h.
#pragma once

#include <string>

#include "base/settings_record.h"
#include "base/settings_table.h"

namespace kv {

// The setting named by keyword (any case), or null.
const SettingDef* find_setting(const char* keyword);

// A copy of a text setting, taken under the server lock.
std::string setting_text(const SettingDef& s) EXCLUDES(g_server.lock);
// Stores a text setting (cut to 255 characters) under the server lock.
void store_setting_text(const SettingDef& s, const char* value) EXCLUDES(g_server.lock);

// A copy of the data directory, taken under the server lock.
std::string settings_datadir() EXCLUDES(g_server.lock);

}  // namespace kv
