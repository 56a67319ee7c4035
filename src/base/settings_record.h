// The server settings: process-wide values named by their SET keywords.
// Their defaults, bounds and uses are in base/settings_table.h. Changes are
// made under the server lock; other threads read single values without it,
// each a switch or number on its own, so Relaxed. FILTER and DATADIR are
// texts, read through copies taken under the lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/server_state.h"
#include "platform/published.h"
#include "platform/relaxed.h"

namespace kv {

inline constexpr size_t kSettingTextMax = 255;
using SettingText = char[kSettingTextMax + 1];

struct Settings {
  // Every value starts at its default from the settings table.
  Settings();

  // Diagnostics (not saved).
  Relaxed<uint8_t> diag, diag2, diagmsg, test, trace;
  // Switches without further effect, kept for EXTRACT and the saved string.
  Relaxed<uint8_t> sounds, soundall, responsegoalshow, surface, menubar, hidden;
  // File cache.
  Relaxed<uint8_t> fastfile, fastfilter;
  // Audit selections and modes; changed only through audit_set_flag.
  Relaxed<uint8_t> auditaccept, auditcomplete, auditerror, auditfail, auditgmt, auditinfo,
      auditlazy, auditlimit, auditselect, audituser;
  // Limits. LIMITBODY and LIMITHEADER are held in bytes.
  Relaxed<uint32_t> limitclients, limitfiles, limitbody, limitheader, limittimeinactive,
      limittimetotal, limittimewait, limitstartwait, limitwarning;
  Relaxed<int32_t> responsegoal;  // thousandths of a second
  // Only the saved settings change these two.
  Relaxed<uint32_t> reserved_count, response_window;
  // Set by SET and CONTROL RESET after the values they stored; the Watchdog
  // takes it (reads and clears it in one step) before it saves, so it sees
  // every value stored ahead of the mark it took.
  Published<uint8_t> changed{0};

  // Reached by name or through SettingDef::text. The analysis checks reads
  // and writes of their characters by name, not a pointer to them or a
  // member pointer: take the lock (or use base/settings.h) for those too.
  SettingText filter GUARDED_BY(g_server.lock) = {};
  SettingText datadir GUARDED_BY(g_server.lock) = {};
};

extern Settings g_settings;

}  // namespace kv
