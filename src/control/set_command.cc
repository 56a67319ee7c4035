// The SET command and its three value readers.
#include "control/set_command.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "audit/audit_file.h"
#include "audit/statistics.h"
#include "commands/dispatcher.h"
#include "commands/file_cache.h"
#include "commands/words.h"
#include "control/settings.h"
#include "rexx/filter_host.h"
#include "server/server.h"
#include "transaction/response_header.h"

namespace kv {
namespace {

// The value word, and no junk after it; 0 or 24.
int take_value(TRANSDATA* t, const char* item, char* value, char* word, bool upper) {
  next_word(value, word);
  if (upper) upper_case(word);
  if (!is_blank(value)) {
    report_transaction_error(t, "Junk '%s' on end of 'SET %s %s'", value, item, word);
    return 24;
  }
  return 0;
}

struct FlagItem {
  const char* name;
  Relaxed<uint8_t>* flag;
};

}  // namespace

int set_flag_value(TRANSDATA* t, const char* item, char* value, Relaxed<uint8_t>* flag) {
  char word[kWordLimit + 1];
  int rc = take_value(t, item, value, word, true);
  if (rc != 0) return rc;
  int v;
  if (std::strcmp(word, "ON") == 0)
    v = 1;
  else if (std::strcmp(word, "OFF") == 0)
    v = 0;
  else if (std::strcmp(word, "INVERT") == 0)
    v = *flag ? 0 : 1;
  else {
    report_transaction_error(t, "'%s' should be ON, OFF, or INVERT for SET %s", word, item);
    return 23;
  }
  std::lock_guard<std::mutex> g(g_server.lock);
  *flag = uint8_t(v);
  return 0;
}

int set_integer_value(TRANSDATA* t, const char* item, char* value, Relaxed<uint32_t>* setting,
                      uint32_t lower, uint32_t upper, uint32_t multiplier) {
  char word[kWordLimit + 1];
  int rc = take_value(t, item, value, word, false);
  if (rc != 0) return rc;
  int32_t n = parse_integer(word);
  if (n == NOT_A_NUMBER) {
    report_transaction_error(t, "'%s' should be an integer (of nine or fewer digits) for SET %s",
                             word, item);
    return 23;
  }
  uint32_t u = uint32_t(n);
  if (u < lower) {
    report_transaction_error(t, "'%s' must be greater than or equal to %d for SET %s", word,
                             int(lower), item);
    return 23;
  }
  if (u > upper) {
    report_transaction_error(t, "'%s' must be less than or equal to %d for SET %s", word,
                             int(upper), item);
    return 23;
  }
  std::lock_guard<std::mutex> g(g_server.lock);
  *setting = u * multiplier;
  return 0;
}

int set_decimal_value(TRANSDATA* t, const char* item, char* value, Relaxed<int32_t>* setting,
                      int32_t lower, int32_t upper, int32_t multiplier) {
  char word[kWordLimit + 1];
  int rc = take_value(t, item, value, word, false);
  if (rc != 0) return rc;
  int32_t n = parse_thousandths(word);
  if (n == NOT_A_NUMBER) {
    report_transaction_error(
        t, "'%s' should be a number (with up to three decimal places) for SET %s", word, item);
    return 23;
  }
  char bound[32];
  if (n < lower) {
    report_transaction_error(t, "'%s' must be greater than or equal to %s for SET %s", word,
                             seconds_text(lower, bound), item);
    return 23;
  }
  if (n > upper) {
    report_transaction_error(t, "'%s' must be less than or equal to %s for SET %s", word,
                             seconds_text(upper, bound), item);
    return 23;
  }
  std::lock_guard<std::mutex> g(g_server.lock);
  *setting = n * multiplier;
  return 0;
}

int set_command(TRANSDATA* t, char* rest) {
  char text[kCommandMax + 1];
  std::snprintf(text, sizeof text, "%s", rest);
  char item[kWordLimit + 1];
  next_word(text, item);
  upper_case(item);
  if (item[0] == '\0') {
    report_transaction_error(t, "No item given.  Try 'SET item value'");
    return 21;
  }
  char* value = text;
  g_settings.changed = 1;
  Settings& s = g_settings;

  const FlagItem plain_flags[] = {
      {"DIAG", &s.diag},         {"DIAG2", &s.diag2},           {"DIAGMSG", &s.diagmsg},
      {"TEST", &s.test},         {"TRACE", &s.trace},           {"SOUNDS", &s.sounds},
      {"SOUNDALL", &s.soundall}, {"FASTFILE", &s.fastfile},     {"FASTFILTER", &s.fastfilter},
      {"RESPONSEGOALSHOW", &s.responsegoalshow},                {"SURFACE", &s.surface},
  };
  for (const FlagItem& f : plain_flags)
    if (std::strcmp(item, f.name) == 0) return set_flag_value(t, item, value, f.flag);

  if (std::strcmp(item, "MENUBAR") == 0 || std::strcmp(item, "HIDDEN") == 0) {
    // Accepted, but these keep their values.
    Relaxed<uint8_t> copy(std::strcmp(item, "MENUBAR") == 0 ? s.menubar.get() : s.hidden.get());
    return set_flag_value(t, item, value, &copy);
  }
  if (std::strcmp(item, "NETBUFFER") == 0) {
    Relaxed<uint8_t> copy(t->net_buffering);
    int rc = set_flag_value(t, item, value, &copy);
    if (rc != 0) return rc;
    return set_net_buffering(t, copy);
  }
  const FlagItem audit_flags[] = {
      {"AUDITACCEPT", &s.auditaccept}, {"AUDITCOMPLETE", &s.auditcomplete},
      {"AUDITERROR", &s.auditerror},   {"AUDITFAIL", &s.auditfail},
      {"AUDITINFO", &s.auditinfo},     {"AUDITLAZY", &s.auditlazy},
      {"AUDITLIMIT", &s.auditlimit},   {"AUDITSELECT", &s.auditselect},
      {"AUDITUSER", &s.audituser},
  };
  for (const FlagItem& f : audit_flags) {
    if (std::strcmp(item, f.name) != 0) continue;
    Relaxed<uint8_t> copy(f.flag->get());
    int rc = set_flag_value(t, item, value, &copy);
    if (rc == 0) audit_set_flag(item, copy);
    return rc;
  }
  if (std::strcmp(item, "AUDITGMT") == 0) {
    Relaxed<uint8_t> copy(s.auditgmt.get());
    int rc = set_flag_value(t, item, value, &copy);
    if (copy && !g_server.gmt_available) {
      report_transaction_error(t, "Cannot SET %s ON unless GMT available", item);
      return 23;
    }
    if (rc == 0) audit_set_flag(item, copy);
    return rc;
  }
  if (std::strcmp(item, "FILTER") == 0) {
    char name[256];
    std::snprintf(name, sizeof name, "%s", value);
    if (name[0] != '\0') add_default_extension(name, g_server.port_text);
    if (std::strlen(value) > 255 || !filter_exists(name)) {
      report_transaction_error(t, "'%s' is not valid for SET %s", name, item);
      return 23;
    }
    const char* loaded = add_filter(name);
    file_cache_clear();
    if (loaded == nullptr) {
      report_transaction_error(t, "'%s' is not valid for SET %s", name, item);
      return 23;
    }
    return 0;
  }
  if (std::strcmp(item, "DATADIR") == 0) {
    if (std::strlen(value) > 255 || !data_directory_exists(value)) {
      report_transaction_error(t, "'%s' is not valid for SET %s", value, item);
      return 23;
    }
    settings_set_datadir(value);
    file_cache_clear();
    return 0;
  }
  struct IntItem {
    const char* name;
    Relaxed<uint32_t>* setting;
    uint32_t lower, upper, multiplier;
  };
  const IntItem integers[] = {
      {"LIMITCLIENTS", &s.limitclients, 1, 1000000, 1},
      {"LIMITFILES", &s.limitfiles, 1, 100, 1},
      {"LIMITBODY", &s.limitbody, 0, 1000000, 1000},
      {"LIMITHEADER", &s.limitheader, 1, 1000000, 1000},
      {"LIMITTIMEINACTIVE", &s.limittimeinactive, 0, s.limittimetotal, 1},
      {"LIMITTIMETOTAL", &s.limittimetotal, s.limittimeinactive, 1000000000, 1},
      {"LIMITTIMEWAIT", &s.limittimewait, 0, 1000000000, 1},
      {"LIMITSTARTWAIT", &s.limitstartwait, 0, 1000000000, 1},
      {"LIMITWARNING", &s.limitwarning, 0, 100, 1},
  };
  for (const IntItem& i : integers)
    if (std::strcmp(item, i.name) == 0)
      return set_integer_value(t, item, value, i.setting, i.lower, i.upper, i.multiplier);
  if (std::strcmp(item, "RESPONSEGOAL") == 0)
    return set_decimal_value(t, item, value, &s.responsegoal, 0, 1000, 1);
  report_transaction_error(t, "'%s' is an unknown item for SET", item);
  return 26;
}

}  // namespace kv
