// Setting lookup and the two texts.
#include "base/settings.h"

#include <cstring>

#include "base/words.h"
#include "base/server_state.h"

namespace kv {

namespace {
// Finds settings by keyword and copies their texts in and out under the server lock, so callers
// get their own string, not a pointer into a text that may change.
void store(char* dst, const char* src) {
  std::strncpy(dst, src, kSettingTextMax);
  // strncpy adds no terminator when src has 255 or more characters.
  dst[kSettingTextMax] = '\0';
}
}  // namespace

const SettingDef* find_setting(const char* keyword) {
  for (const SettingDef& s : kSettingTable)
    if (keyword_equals(keyword, s.name)) return &s;
  return nullptr;
}

std::string setting_text(const SettingDef& s) {
  MutexLock g(g_server.lock);
  return g_settings.*s.text;
}

void store_setting_text(const SettingDef& s, const char* value) {
  MutexLock g(g_server.lock);
  store(g_settings.*s.text, value);
}

std::string settings_datadir() {
  MutexLock g(g_server.lock);
  return g_settings.datadir;
}

}  // namespace kv
