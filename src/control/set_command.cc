// The SET command and its value readers, one for each kind of setting.
#include "control/set_command.h"

#include <cstdio>
#include <cstring>

#include "audit/audit_file.h"
#include "audit/error_report.h"
#include "audit/statistics.h"
#include "base/command_hook.h"
#include "control/saved_settings.h"
#include "base/result_codes.h"
#include "transaction/admission.h"
#include "transaction/file_cache.h"
#include "base/words.h"
#include "base/settings.h"
#include "rexx/filter_host.h"
#include "base/server_state.h"
#include "transaction/response_header.h"

namespace kv {
namespace {

// The value word, and no junk after it; 0 or 24.
int take_value(TRANSDATA* t, const char* item, char* value, char* word, bool upper) {
  next_word(value, word);
  if (upper) upper_case(word);
  if (!is_blank(value)) {
    report_transaction_error(t, "Junk '%s' on end of 'SET %s %s'", value, item, word);
    return kRcJunk;
  }
  return kRcDone;
}

// ON, OFF or INVERT of current into *out; 0, 23 or 24.
int read_flag(TRANSDATA* t, const SettingDef& s, const char* item, char* value, uint8_t current,
              uint8_t* out) {
  char word[kWordLimit + 1];
  int rc = take_value(t, item, value, word, true);
  if (rc != 0) return rc;
  if (keyword_equals(word, "ON")) {
    *out = 1;
  } else if (keyword_equals(word, "OFF")) {
    *out = 0;
  } else if (keyword_equals(word, "INVERT")) {
    *out = current ? 0 : 1;
  } else {
    report_transaction_error(t, bad_value_message(s), word, item);
    return kRcBadValue;
  }
  return kRcDone;
}

uint32_t bound(int32_t fixed, Relaxed<uint32_t> Settings::*from) {
  return from != nullptr ? (g_settings.*from).get() : uint32_t(fixed);
}

// FILTER: the name taken whole, given the port as extension when it has
// none, checked and loaded.
int set_filter(TRANSDATA* t, const SettingDef& s, const char* item, const char* value) {
  char name[kSettingTextMax + 1];
  std::snprintf(name, sizeof name, "%s", value);
  if (name[0] != '\0') add_default_extension(name, g_server.port_text);
  if (std::strlen(value) > kSettingTextMax || !filter_exists(name)) {
    report_transaction_error(t, bad_value_message(s), name, item);
    return kRcBadValue;
  }
  const bool loaded = !add_filter(name).empty();
  file_cache_clear();
  if (!loaded) {
    report_transaction_error(t, bad_value_message(s), name, item);
    return kRcBadValue;
  }
  return kRcDone;
}

// DATADIR: the directory taken whole and stored as given.
int set_directory(TRANSDATA* t, const SettingDef& s, const char* item, const char* value) {
  if (std::strlen(value) > kSettingTextMax || !data_directory_exists(value)) {
    report_transaction_error(t, bad_value_message(s), value, item);
    return kRcBadValue;
  }
  store_setting_text(s, value);
  file_cache_clear();
  return kRcDone;
}

// The value readers for the kinds of setting: each checks the value text,
// then stores it and carries out what the setting's role asks. 0, 23 or 24
// (after reporting); nothing changes on a refusal.
int set_flag_value(TRANSDATA* t, const SettingDef& s, const char* item, char* value) {
  const bool connection = s.role == SettingRole::kConnection;
  const uint8_t current = connection ? t->net_buffering : (g_settings.*s.flag).get();
  uint8_t v = current;
  int rc = read_flag(t, s, item, value, current, &v);
  // Also when the value was refused: the setting is ON and cannot stay so.
  if (s.needs_gmt && v && !g_server.gmt_available) {
    report_transaction_error(t, "Cannot SET %s ON unless GMT available", item);
    return kRcBadValue;
  }
  if (rc != 0) return rc;
  switch (s.role) {
    case SettingRole::kKept:
      break;
    case SettingRole::kConnection:
      return set_net_buffering(t, v);
    case SettingRole::kAuditSelection:
    case SettingRole::kAuditMode:
      audit_set_flag(s, v);
      break;
    default: {
      MutexLock g(g_server.lock);
      g_settings.*s.flag = v;
    }
  }
  return kRcDone;
}

// Bounds are compared as unsigned numbers, so a negative value is above all.
int set_integer_value(TRANSDATA* t, const SettingDef& s, const char* item, char* value) {
  char word[kWordLimit + 1];
  int rc = take_value(t, item, value, word, false);
  if (rc != 0) return rc;
  int32_t n = parse_integer(word);
  if (n == NOT_A_NUMBER) {
    report_transaction_error(t, bad_value_message(s), word, item);
    return kRcBadValue;
  }
  const uint32_t u = uint32_t(n), lower = bound(s.lower, s.lower_from),
                 upper = bound(s.upper, s.upper_from);
  if (u < lower) {
    report_transaction_error(t, "'%s' must be greater than or equal to %d for SET %s", word,
                             int(lower), item);
    return kRcBadValue;
  }
  if (u > upper) {
    report_transaction_error(t, "'%s' must be less than or equal to %d for SET %s", word,
                             int(upper), item);
    return kRcBadValue;
  }
  MutexLock g(g_server.lock);
  g_settings.*s.number = u * s.multiplier;
  return kRcDone;
}

int set_decimal_value(TRANSDATA* t, const SettingDef& s, const char* item, char* value) {
  char word[kWordLimit + 1];
  int rc = take_value(t, item, value, word, false);
  if (rc != 0) return rc;
  int32_t n = parse_thousandths(word);
  if (n == NOT_A_NUMBER) {
    report_transaction_error(t, bad_value_message(s), word, item);
    return kRcBadValue;
  }
  char text[32];
  if (n < s.lower) {
    report_transaction_error(t, "'%s' must be greater than or equal to %s for SET %s", word,
                             seconds_text(s.lower, text), item);
    return kRcBadValue;
  }
  if (n > s.upper) {
    report_transaction_error(t, "'%s' must be less than or equal to %s for SET %s", word,
                             seconds_text(s.upper, text), item);
    return kRcBadValue;
  }
  MutexLock g(g_server.lock);
  g_settings.*s.decimal = n * int32_t(s.multiplier);
  return kRcDone;
}

int apply_set(TRANSDATA* t, char* rest, bool save_now) {
  char text[kCommandMax + 1];
  std::snprintf(text, sizeof text, "%s", rest);
  char item[kWordLimit + 1];
  next_word(text, item);
  upper_case(item);
  if (item[0] == '\0') {
    report_transaction_error(t, "No item given.  Try 'SET item value'");
    return kRcNothingGiven;
  }
  char* value = text;  // after the one blank that followed the item
  const SettingDef* s = find_setting(item);
  int rc;
  if (s == nullptr || !s->settable) {
    report_transaction_error(t, "'%s' is an unknown item for SET", item);
    rc = kRcUnknownItem;
  } else if (s->kind == SettingKind::kFlag) {
    rc = set_flag_value(t, *s, item, value);
  } else if (s->kind == SettingKind::kNumber) {
    rc = set_integer_value(t, *s, item, value);
  } else if (s->kind == SettingKind::kDecimal) {
    rc = set_decimal_value(t, *s, item, value);
  } else if (s->role == SettingRole::kFilter) {
    rc = set_filter(t, *s, item, value);
  } else {
    rc = set_directory(t, *s, item, value);
  }
  // Only a value that was stored is a change to save: a refused value or an
  // unknown item leaves the settings as they were, and a kept setting or the
  // connection's NETBUFFER stores nothing in them.
  // The change is in the store before the filter goes on, so a crash right
  // after SET keeps it; the mark stays for the Watchdog, whose save tries
  // again when this one could not write.
  if (rc == kRcDone && s->role != SettingRole::kKept && s->role != SettingRole::kConnection) {
    g_settings.changed = 1;
    if (save_now) save_settings();
  }
  // A raised client limit lets waiting requests in at once.
  if (rc == kRcDone && s->number == &Settings::limitclients) admit_waiting_requests();
  return rc;
}

}  // namespace

int set_command(TRANSDATA* t, char* rest) { return apply_set(t, rest, true); }

int set_command_unsaved(TRANSDATA* t, char* rest) { return apply_set(t, rest, false); }

}  // namespace kv
