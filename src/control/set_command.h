// The SET command: a filter changes any server setting at run time. Which
// items there are, their bounds and what a change involves come from the
// settings table.
#pragma once

#include "base/settings_table.h"
#include "base/transdata.h"

namespace kv {

// "SET item value": 0, or 21 no item, 23 bad value, 24 junk, 26 unknown item.
int set_command(TRANSDATA* t, char* rest);

// The value readers for the kinds of setting: each checks the value text,
// then stores it and carries out what the setting's role asks. 0, 23 or 24
// (after reporting); nothing changes on a refusal.
int set_flag_value(TRANSDATA* t, const SettingDef& s, const char* item, char* value);
// Bounds are compared as unsigned numbers, so a negative value is above all.
int set_integer_value(TRANSDATA* t, const SettingDef& s, const char* item, char* value);
int set_decimal_value(TRANSDATA* t, const SettingDef& s, const char* item, char* value);

}  // namespace kv
