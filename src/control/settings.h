// The server settings: process-wide values named by their SET keywords, with
// their defaults. Changes are made under the server lock; other threads read
// single values without it. FILTER and DATADIR are texts and are read through
// the copy functions below, which take the lock.
#pragma once

#include <cstdint>
#include <string>

#include "platform/relaxed.h"

namespace kv {

struct Settings {
  // Diagnostics (not saved).
  Relaxed<uint8_t> diag{0}, diag2{0}, diagmsg{0}, test{0}, trace{0};
  // Switches without further effect, kept for EXTRACT and the saved string.
  Relaxed<uint8_t> sounds{0}, soundall{1}, responsegoalshow{1}, surface{1}, menubar{1}, hidden{0};
  // File cache.
  Relaxed<uint8_t> fastfile{0}, fastfilter{0};
  // Audit selections and modes; changed only through audit_set_flag.
  Relaxed<uint8_t> auditaccept{1}, auditcomplete{1}, auditerror{1}, auditfail{1}, auditgmt{1},
      auditinfo{1}, auditlazy{0}, auditlimit{1}, auditselect{0}, audituser{1};
  // Limits. LIMITBODY and LIMITHEADER are held in bytes.
  Relaxed<uint32_t> limitclients{20}, limitfiles{5}, limitbody{50000}, limitheader{10000},
      limittimeinactive{60}, limittimetotal{1200}, limittimewait{0}, limitstartwait{600},
      limitwarning{75};
  Relaxed<int32_t> responsegoal{333};  // thousandths of a second
  // Only the saved settings change these two.
  Relaxed<uint32_t> reserved_count{5}, response_window{100};
  // Set by SET and CONTROL RESET; the Watchdog saves and clears it.
  Relaxed<uint8_t> changed{0};

  // Guarded by the server lock; at most 255 characters each.
  char filter[256] = {};
  char datadir[256] = {};
};

extern Settings g_settings;

// Copies of the two texts, taken under the server lock.
std::string settings_filter();
std::string settings_datadir();
// Stores a text (cut to 255 characters) under the server lock.
void settings_set_filter(const char* name);
void settings_set_datadir(const char* dir);

}  // namespace kv
