// The settings string and the settings store that keeps it, the data
// directory and the filter name between runs.
#include "control/saved_settings.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "audit/audit_file.h"
#include "audit/failure.h"
#include "base/words.h"
#include "base/settings.h"
#include "platform/console.h"
#include "platform/mutex.h"
#include "platform/settings_store.h"
#include "base/server_state.h"

namespace kv {
namespace {

constexpr size_t kFormattedMax = 200;  // the room format_settings is given

// The Watchdog and a close may save at once. Held across the store's I/O;
// under it a save takes only the server lock, for a copy of a text.
Mutex g_save_lock ACQUIRED_BEFORE(g_server.lock);
std::string g_last_settings GUARDED_BY(g_save_lock);
bool g_last_settings_known GUARDED_BY(g_save_lock) = false;
// The text settings as last read from or written to the store.
std::string g_last_text[kSettingCount] GUARDED_BY(g_save_lock);

std::string& last_text(const SettingDef& s) REQUIRES(g_save_lock) {
  return g_last_text[&s - kSettingTable];
}

// The next word as a number, or NOT_A_NUMBER when missing or not a number.
int32_t next_number(char* text) {
  char word[kWordLimit + 1];
  next_word(text, word);
  return parse_integer(word);
}

void append(char* out, size_t* at, const char* text) {
  int n = std::snprintf(out + *at, kFormattedMax - *at, "%s", text);
  if (n > 0) *at = std::min(kFormattedMax - 1, *at + size_t(n));
}

void append(char* out, size_t* at, int value) {
  char number[16];
  std::snprintf(number, sizeof number, "%d", value);
  append(out, at, number);
}

// A flag word: a character changes its setting only away from the default,
// so loading at start-up gives each flag its saved value.
void restore_flags(size_t word_number, const char* word, const SavedWordDef& layout) {
  const size_t n = std::strlen(word);
  if (n < layout.least_length) return;
  for (size_t c = 1;; c++) {
    const SettingDef* s = saved_setting_at(word_number, c);
    if (s == nullptr) return;
    const char ch = c <= n ? word[c - 1] : s->saved.absent;
    if (s->role == SettingRole::kKept || ch != (s->initial ? '0' : '1')) continue;
    const uint8_t v = s->initial ? 0 : 1;
    if (s->role == SettingRole::kAuditSelection || s->role == SettingRole::kAuditMode)
      audit_set_flag(*s, v);
    else
      g_settings.*s->flag = v;
  }
}

// A number word; false when the rest of the string is to be ignored.
bool restore_number(const SettingDef& s, int32_t v) {
  const SavedPlace& p = s.saved;
  const bool taken = v != NOT_A_NUMBER && v >= p.lower && v <= p.upper;
  if (taken && s.kind == SettingKind::kDecimal) g_settings.*s.decimal = v;
  if (taken && s.kind == SettingKind::kNumber) g_settings.*s.number = uint32_t(v) * s.multiplier;
  switch (p.after) {
    case AfterRestore::kNothing:
      break;
    case AfterRestore::kFileBudget:
      if (taken) new_files_per(int(g_settings.limitfiles.get()));
      break;
    case AfterRestore::kFileBudgetOrStop:
      if (taken && new_files_per(int(g_settings.limitfiles.get())) != 0) return false;
      break;
    case AfterRestore::kRaiseTotal:
      if (g_settings.limittimetotal < g_settings.*s.number)
        g_settings.limittimetotal = (g_settings.*s.number).get();
      break;
  }
  return true;
}

}  // namespace

void format_settings(char* out) {
  size_t at = 0;
  out[0] = '\0';
  for (size_t w = 1; w <= kSavedWordCount; w++) {
    if (w > 1) append(out, &at, " ");
    switch (kSavedWords[w - 1].what) {
      case SavedWord::kProgram:
        append(out, &at, kProgramWord);
        break;
      case SavedWord::kVersion:
        append(out, &at, kVersion);
        break;
      case SavedWord::kPort:
        append(out, &at, int(g_server.port));
        break;
      case SavedWord::kZero:
        append(out, &at, "0");
        break;
      case SavedWord::kNumber: {
        const SettingDef* s = saved_setting_at(w, 0);
        if (s->kind == SettingKind::kDecimal)
          append(out, &at, int((g_settings.*s->decimal).get()));
        else
          append(out, &at, int((g_settings.*s->number).get() / s->multiplier));
        break;
      }
      case SavedWord::kFlags:
        for (size_t c = 1; const SettingDef* s = saved_setting_at(w, c); c++)
          append(out, &at, (g_settings.*s->flag).get());
        break;
    }
  }
}

void apply_settings_string(const char* saved) {
  char text[256];
  std::snprintf(text, sizeof text, "%s", saved);
  char word[kWordLimit + 1];
  for (size_t w = 1; w <= kSavedWordCount; w++) {
    const SavedWordDef& layout = kSavedWords[w - 1];
    switch (layout.what) {
      case SavedWord::kPort: {
        int32_t port = next_number(text);
        if (port == NOT_A_NUMBER || port < 1 || port > 65535) return;
        break;
      }
      case SavedWord::kNumber:
        if (!restore_number(*saved_setting_at(w, 0), next_number(text))) return;
        break;
      case SavedWord::kFlags:
        next_word(text, word);
        restore_flags(w, word, layout);
        break;
      default:
        next_word(text, word);  // taken and dropped
    }
  }
}

void load_settings() {
  const unsigned port = g_server.port;  // each port has its own key
  int rc = settings_store_open_read(port);
  if (settings_store_error_is_missing(rc)) return;
  if (rc != 0) {
    console_printf("ROK failed %d\n", rc);
    return;
  }
  std::string value;
  if (settings_store_read(port, "Settings", kSettingsStringMax, &value) == 0)
    apply_settings_string(value.c_str());
  for (const SettingDef& s : kSettingTable) {
    if (s.saved.store_value == nullptr) continue;
    if (setting_text(s).empty() &&
        settings_store_read(port, s.saved.store_value, kSettingTextMax, &value) == 0) {
      store_setting_text(s, value.c_str());
      MutexLock g(g_save_lock);
      last_text(s) = value;
    }
  }
}

void save_settings() {
  MutexLock g(g_save_lock);
  const unsigned port = g_server.port;
  int rc = settings_store_create(port);
  if (rc != 0) {
    console_printf("RCKE failed %d\n", rc);
    return;
  }
  if (!g_last_settings_known) {
    g_last_settings = g_server.initial_settings;
    g_last_settings_known = true;
  }
  char now[kFormattedMax];
  format_settings(now);
  if (g_last_settings != now) {
    if ((rc = settings_store_write(port, "Settings", now)) != 0) {
      console_printf("RSVE failed %d\n", rc);
      return;
    }
    if (g_settings.diag) console_printf("Set string '%s' saved\n", now);
    g_last_settings = now;
  }
  for (const SettingDef& s : kSettingTable) {
    if (s.saved.store_value == nullptr) continue;
    std::string text = setting_text(s);
    if (text == last_text(s) || is_blank(text.c_str())) continue;
    if ((rc = settings_store_write(port, s.saved.store_value, text)) != 0) {
      console_printf("RSVE failed %d\n", rc);
      return;
    }
    if (g_settings.diag) console_printf("%s '%s' saved\n", s.saved.store_value, text.c_str());
    last_text(s) = text;
  }
}

}  // namespace kv
