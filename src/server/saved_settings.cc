// The settings string and the settings store that keeps it, the data
// directory and the filter name between runs.
#include "server/saved_settings.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "audit/audit_file.h"
#include "commands/words.h"
#include "control/settings.h"
#include "platform/console.h"
#include "platform/settings_store.h"
#include "server/server.h"

namespace kv {
namespace {

std::mutex g_save_lock;  // the Watchdog and a close may save at once
// The values last known to be in the store, which save_settings compares against under the lock.
// load_settings sets two of them without it, which relies on being called before other threads
// start.
std::string g_last_settings;
bool g_last_settings_known = false;
std::string g_last_datadir;
std::string g_last_filter;

// The next word as a number, or NOT_A_NUMBER when missing or not a number.
int32_t next_number(char* text) {
  // next_word takes the word off the front of text, so each call moves on to the next one; the
  // extra byte is for the terminator.
  char word[kWordLimit + 1];
  next_word(text, word);
  return parse_integer(word);
}

// A missing or out-of-range number leaves the setting as it was. The range applies to the saved
// number, before the multiplier: 32 with a multiplier of 1000 stores 32000.
void restore(Relaxed<uint32_t>* setting, int32_t v, int32_t lower, int32_t upper,
             uint32_t multiplier = 1) {
  if (v != NOT_A_NUMBER && v >= lower && v <= upper) *setting = uint32_t(v) * multiplier;
}

}  // namespace

// out must have room for 200 bytes. apply_settings_string reads the words back by position, so a
// change of order or number here needs the same change there. The header and body limits are
// written in thousands, rounded down: 32500 is saved as 32 and comes back as 32000.
void format_settings(char* out) {
  const Settings& s = g_settings;
  std::snprintf(out, 200,
                "%s %s %d %d %d %d %d%d%d%d%d%d%d%d%d%d %d %d %d %d%d%d%d%d%d%d %d %d %d %d %d %d %d",
                kProgramWord, kVersion, int(g_server.port), int(s.limitclients.get()),
                int(s.limitwarning.get()), 0, s.auditaccept.get(), s.auditselect.get(),
                s.auditcomplete.get(), s.auditinfo.get(), s.auditerror.get(), s.auditfail.get(),
                s.audituser.get(), s.auditgmt.get(), s.auditlimit.get(), s.auditlazy.get(),
                int(s.limittimetotal.get()), int(s.limittimeinactive.get()),
                int(s.limitstartwait.get()), s.menubar.get(), s.surface.get(),
                s.responsegoalshow.get(), s.sounds.get(), s.soundall.get(), s.fastfile.get(),
                s.fastfilter.get(), int(s.limitfiles.get()), int(s.limitheader.get() / 1000),
                int(s.limitbody.get() / 1000), int(s.reserved_count.get()),
                int(s.response_window.get()), int(s.responsegoal.get()),
                int(s.limittimewait.get()));
}

void apply_settings_string(const char* saved) {
  // A working copy, because reading the words uses the text up.
  char text[256];
  std::snprintf(text, sizeof text, "%s", saved);
  char word[kWordLimit + 1];
  Settings& s = g_settings;
  next_word(text, word);  // program word
  next_word(text, word);  // version
  int32_t port = next_number(text);
  // The port only serves as a test of the string: a bad one means that nothing is restored, and a
  // good one does not replace the server's port.
  if (port == NOT_A_NUMBER || port < 1 || port > 65535) return;
  int32_t v = next_number(text);
  if (v != NOT_A_NUMBER && v > 0) {
    s.limitclients = uint32_t(v);
    // A failure here ends the restore: limitclients is already changed, and the settings after it
    // keep their values.
    if (new_files_per(int(s.limitfiles.get())) != 0) return;
  }
  restore(&s.limitwarning, next_number(text), 1, INT32_MAX);
  next_word(text, word);  // always 0
  next_word(text, word);
  size_t n = std::strlen(word);
  // A group of fewer than six digits is passed over as a whole; the digits after the sixth are
  // tested one by one against the length.
  if (n >= 6) {
    // Each digit can move its flag one way only, and the other digit leaves it alone. For example,
    // 0111111110 turns AUDITACCEPT off and AUDITSELECT on and touches no other flag.
    if (word[0] == '0') audit_set_flag("AUDITACCEPT", 0);
    if (word[1] == '1') audit_set_flag("AUDITSELECT", 1);
    if (word[2] == '0') audit_set_flag("AUDITCOMPLETE", 0);
    if (word[3] == '0') audit_set_flag("AUDITINFO", 0);
    if (word[4] == '0') audit_set_flag("AUDITERROR", 0);
    if (word[5] == '0') audit_set_flag("AUDITFAIL", 0);
    if (n >= 7 && word[6] == '0') audit_set_flag("AUDITUSER", 0);
    // Unlike its neighbours, a missing eighth digit counts as 0 and turns AUDITGMT off.
    if (n < 8 || word[7] == '0') audit_set_flag("AUDITGMT", 0);
    if (n >= 9 && word[8] == '0') audit_set_flag("AUDITLIMIT", 0);
    if (n >= 10 && word[9] == '1') audit_set_flag("AUDITLAZY", 1);
  }
  restore(&s.limittimetotal, next_number(text), 0, INT32_MAX);
  restore(&s.limittimeinactive, next_number(text), 0, INT32_MAX);
  // The total limit may not be below the inactive limit: saved values of 60 and 300 make both 300.
  if (s.limittimetotal < s.limittimeinactive) s.limittimetotal = s.limittimeinactive.get();
  restore(&s.limitstartwait, next_number(text), 0, INT32_MAX);
  next_word(text, word);
  n = std::strlen(word);
  // Character 1 (MENUBAR) is not restored.
  if (n >= 2 && word[1] == '0') s.surface = 0;
  if (n >= 3 && word[2] == '0') s.responsegoalshow = 0;
  if (n >= 4 && word[3] == '1') s.sounds = 1;
  if (n >= 5 && word[4] == '0') s.soundall = 0;
  if (n >= 6 && word[5] == '1') s.fastfile = 1;
  if (n >= 7 && word[6] == '1') s.fastfilter = 1;
  v = next_number(text);
  if (v != NOT_A_NUMBER && v > 0) {
    s.limitfiles = uint32_t(v);
    new_files_per(v);
  }
  // The largest saved number, 1000000, gives 1000000000, which still fits in 32 bits.
  restore(&s.limitheader, next_number(text), 1, 1000000, 1000);
  restore(&s.limitbody, next_number(text), 0, 1000000, 1000);
  restore(&s.reserved_count, next_number(text), 1, 10);
  restore(&s.response_window, next_number(text), 1, 100);
  v = next_number(text);
  if (v != NOT_A_NUMBER && v >= 0 && v <= 10000) s.responsegoal = v;
  restore(&s.limittimewait, next_number(text), 0, 1000000000);
}

void load_settings() {
  int rc = settings_store_open_read();
  // Nothing has been saved yet, as on a first run, so the settings stay as they are and no message
  // is printed.
  if (rc == ENOENT) return;
  if (rc != 0) {
    console_printf("ROK failed %d\n", rc);
    return;
  }
  std::string value;
  if (settings_store_read("Settings", kSettingsStringMax, &value) == 0)
    apply_settings_string(value.c_str());
  // A directory from the command line wins over the saved one. The last known value then stays
  // empty, so the next save writes the new directory.
  if (g_settings.datadir[0] == '\0' && settings_store_read("DataDir", 255, &value) == 0) {
    std::snprintf(g_settings.datadir, sizeof g_settings.datadir, "%s", value.c_str());
    g_last_datadir = value;
  }
  if (g_settings.filter[0] == '\0' && settings_store_read("Filter", 255, &value) == 0) {
    std::snprintf(g_settings.filter, sizeof g_settings.filter, "%s", value.c_str());
    g_last_filter = value;
  }
}

// Only values that differ from the last known ones are written. Each last known value is updated
// after its write succeeded, so a failed write is tried again at the next save.
void save_settings() {
  std::lock_guard<std::mutex> g(g_save_lock);
  int rc = settings_store_create();
  if (rc != 0) {
    console_printf("RCKE failed %d\n", rc);
    return;
  }
  // Start-up formats the initial string after loading, so it is picked up at the first save rather
  // than when the program's statics are set up.
  if (!g_last_settings_known) {
    g_last_settings = g_server.initial_settings;
    g_last_settings_known = true;
  }
  // The size must match the 200 bytes that format_settings writes at most.
  char now[200];
  format_settings(now);
  if (g_last_settings != now) {
    if ((rc = settings_store_write("Settings", now)) != 0) {
      console_printf("RSVE failed %d\n", rc);
      return;
    }
    if (g_settings.diag) console_printf("Set string '%s' saved\n", now);
    g_last_settings = now;
  }
  struct Value {
    const char* name;
    std::string text;
    // Points at the global that is updated once the write has succeeded.
    std::string* last;
    const char* saved_format;
  };
  Value values[] = {
      {"DataDir", settings_datadir(), &g_last_datadir, "DataDir '%s' saved\n"},
      {"Filter", settings_filter(), &g_last_filter, "Filter '%s' saved\n"},
  };
  for (Value& v : values) {
    // A blank name is not written, so the store keeps the one it had.
    if (v.text == *v.last || is_blank(v.text.c_str())) continue;
    // A failure on DataDir returns before Filter is tried; both wait for the next save.
    if ((rc = settings_store_write(v.name, v.text)) != 0) {
      console_printf("RSVE failed %d\n", rc);
      return;
    }
    if (g_settings.diag) console_printf(v.saved_format, v.text.c_str());
    *v.last = v.text;
  }
}

}  // namespace kv
