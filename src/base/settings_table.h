// Every server setting described once: keyword, kind, default, the bounds SET
// applies, the message for a word that is no value of its kind, its place in
// the saved settings, whether EXTRACT and QUERY show it, and what a change
// involves besides storing the value. SET, EXTRACT, QUERY, the saved settings
// string and its parser, and the command-line switches all work from this
// table, so a new setting is its field in Settings and one entry here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "base/settings_record.h"

namespace kv {

enum class SettingKind : uint8_t {
  kFlag,     // one byte, 0 (OFF) or 1 (ON)
  kNumber,   // unsigned 32 bits; SET and EXTRACT count in units of `multiplier`
  kDecimal,  // signed thousandths, shown as seconds
  kText,     // at most 255 characters
};

// What a change involves besides storing the value.
enum class SettingRole : uint8_t {
  kPlain,
  kKept,            // SET accepts a value but the setting keeps its own; never restored
  kConnection,      // the flag belongs to the connection (`net_buffering`), not the server
  kAuditSelection,  // through audit_set_flag; the audit file is open while one of these is ON
  kAuditMode,       // through audit_set_flag
  kFilter,          // a filter file name: completed with the port, checked and loaded
  kDirectory,       // must name an existing directory
};

// What restoring a number from the saved settings string sets off.
enum class AfterRestore : uint8_t {
  kNothing,
  kFileBudget,        // the file-handle budget is sized again
  kFileBudgetOrStop,  // likewise; when that fails the rest of the string is ignored
  kRaiseTotal,        // LIMITTIMETOTAL is raised to this value when lower (whether or not
                      // the word was taken)
};

// Where the saved settings keep a setting.
struct SavedPlace {
  uint8_t word = 0;       // word of the settings string, from 1; 0: not in it
  uint8_t character = 0;  // flags: the character of a flag word, from 1
  char absent = '\0';     // flags: the character assumed when the word is shorter
  int32_t lower = 0, upper = 0;  // numbers: restored only when within these
  AfterRestore after = AfterRestore::kNothing;
  const char* store_value = nullptr;  // texts: the settings-store value that holds it
};

// A setting that is also a start-up switch.
struct SwitchUse {
  bool is_switch = false;           // a flag switch turns the setting ON
  const char* implies = nullptr;    // the flag setting a flag switch also turns ON
  const char* without_value = nullptr;  // texts: echo when no value follows
  const char* too_long = nullptr;       // texts: echo when the value passes 255 characters
};

struct SettingDef {
  const char* name;  // the keyword; a name with a blank is no keyword
  SettingKind kind;
  SettingRole role = SettingRole::kPlain;
  // The field for the kind; none for a kConnection flag.
  Relaxed<uint8_t> Settings::*flag = nullptr;
  Relaxed<uint32_t> Settings::*number = nullptr;
  Relaxed<int32_t> Settings::*decimal = nullptr;
  SettingText Settings::*text = nullptr;
  int32_t initial = 0;  // the default; texts get theirs at start-up
  // SET: bounds of a number or decimal in the units SET takes, either fixed
  // or the current value of another number.
  bool settable = true;
  int32_t lower = 0, upper = 0;
  Relaxed<uint32_t> Settings::*lower_from = nullptr;
  Relaxed<uint32_t> Settings::*upper_from = nullptr;
  uint32_t multiplier = 1;           // stored value = value given times this
  const char* bad_value = nullptr;   // null: the kind's message (bad_value_message)
  bool needs_gmt = false;            // ON only while GMT is available
  bool echoed = true;                // an EXTRACT and QUERY item
  SavedPlace saved = {};
  SwitchUse command_line = {};
};

inline constexpr int32_t kNoUpperBound = INT32_MAX;

// In the order SET tests its items (the order is not visible to a filter).
// DATADIR comes before FILTER because the settings store is written in this
// order and a failed write stops the rest.
inline constexpr SettingDef kSettingTable[] = {
    {.name = "DIAG", .kind = SettingKind::kFlag, .flag = &Settings::diag,
     .command_line = {.is_switch = true, .implies = "TRACE"}},
    {.name = "DIAG2", .kind = SettingKind::kFlag, .flag = &Settings::diag2,
     .command_line = {.is_switch = true, .implies = "DIAG"}},
    {.name = "DIAGMSG", .kind = SettingKind::kFlag, .flag = &Settings::diagmsg,
     .command_line = {.is_switch = true}},
    {.name = "TEST", .kind = SettingKind::kFlag, .flag = &Settings::test,
     .command_line = {.is_switch = true}},
    {.name = "TRACE", .kind = SettingKind::kFlag, .flag = &Settings::trace,
     .command_line = {.is_switch = true}},
    {.name = "SOUNDS", .kind = SettingKind::kFlag, .flag = &Settings::sounds,
     .saved = {.word = 11, .character = 4}},
    {.name = "SOUNDALL", .kind = SettingKind::kFlag, .flag = &Settings::soundall, .initial = 1,
     .saved = {.word = 11, .character = 5}},
    {.name = "FASTFILE", .kind = SettingKind::kFlag, .flag = &Settings::fastfile,
     .saved = {.word = 11, .character = 6}},
    {.name = "FASTFILTER", .kind = SettingKind::kFlag, .flag = &Settings::fastfilter,
     .saved = {.word = 11, .character = 7}},
    {.name = "RESPONSEGOALSHOW", .kind = SettingKind::kFlag, .flag = &Settings::responsegoalshow,
     .initial = 1, .saved = {.word = 11, .character = 3}},
    {.name = "SURFACE", .kind = SettingKind::kFlag, .flag = &Settings::surface, .initial = 1,
     .saved = {.word = 11, .character = 2}},
    {.name = "MENUBAR", .kind = SettingKind::kFlag, .role = SettingRole::kKept,
     .flag = &Settings::menubar, .initial = 1, .saved = {.word = 11, .character = 1}},
    {.name = "HIDDEN", .kind = SettingKind::kFlag, .role = SettingRole::kKept,
     .flag = &Settings::hidden},
    {.name = "NETBUFFER", .kind = SettingKind::kFlag, .role = SettingRole::kConnection,
     .initial = 1},
    {.name = "AUDITACCEPT", .kind = SettingKind::kFlag, .role = SettingRole::kAuditSelection,
     .flag = &Settings::auditaccept, .initial = 1, .saved = {.word = 7, .character = 1}},
    {.name = "AUDITCOMPLETE", .kind = SettingKind::kFlag, .role = SettingRole::kAuditSelection,
     .flag = &Settings::auditcomplete, .initial = 1, .saved = {.word = 7, .character = 3}},
    {.name = "AUDITERROR", .kind = SettingKind::kFlag, .role = SettingRole::kAuditSelection,
     .flag = &Settings::auditerror, .initial = 1, .saved = {.word = 7, .character = 5}},
    {.name = "AUDITFAIL", .kind = SettingKind::kFlag, .role = SettingRole::kAuditSelection,
     .flag = &Settings::auditfail, .initial = 1, .saved = {.word = 7, .character = 6}},
    {.name = "AUDITGMT", .kind = SettingKind::kFlag, .role = SettingRole::kAuditMode,
     .flag = &Settings::auditgmt, .initial = 1, .needs_gmt = true,
     .saved = {.word = 7, .character = 8, .absent = '0'}},
    {.name = "AUDITINFO", .kind = SettingKind::kFlag, .role = SettingRole::kAuditSelection,
     .flag = &Settings::auditinfo, .initial = 1, .saved = {.word = 7, .character = 4}},
    {.name = "AUDITLAZY", .kind = SettingKind::kFlag, .role = SettingRole::kAuditMode,
     .flag = &Settings::auditlazy, .saved = {.word = 7, .character = 10}},
    {.name = "AUDITLIMIT", .kind = SettingKind::kFlag, .role = SettingRole::kAuditSelection,
     .flag = &Settings::auditlimit, .initial = 1, .saved = {.word = 7, .character = 9}},
    {.name = "AUDITSELECT", .kind = SettingKind::kFlag, .role = SettingRole::kAuditSelection,
     .flag = &Settings::auditselect, .saved = {.word = 7, .character = 2}},
    {.name = "AUDITUSER", .kind = SettingKind::kFlag, .role = SettingRole::kAuditSelection,
     .flag = &Settings::audituser, .initial = 1, .saved = {.word = 7, .character = 7}},
    {.name = "DATADIR", .kind = SettingKind::kText, .role = SettingRole::kDirectory,
     .text = &Settings::datadir, .saved = {.store_value = "DataDir"},
     .command_line = {.is_switch = true, .without_value = " -- without directory\n",
                      .too_long = " -- directory too long\n"}},
    {.name = "FILTER", .kind = SettingKind::kText, .role = SettingRole::kFilter,
     .text = &Settings::filter, .saved = {.store_value = "Filter"},
     .command_line = {.is_switch = true, .without_value = " -- without name\n",
                      .too_long = " -- filter name too long\n"}},
    {.name = "LIMITCLIENTS", .kind = SettingKind::kNumber, .number = &Settings::limitclients,
     .initial = 20, .lower = 1, .upper = 1000000,
     .saved = {.word = 4, .lower = 1, .upper = kNoUpperBound,
               .after = AfterRestore::kFileBudgetOrStop}},
    {.name = "LIMITFILES", .kind = SettingKind::kNumber, .number = &Settings::limitfiles,
     .initial = 5, .lower = 1, .upper = 100,
     .saved = {.word = 12, .lower = 1, .upper = kNoUpperBound,
               .after = AfterRestore::kFileBudget}},
    {.name = "LIMITBODY", .kind = SettingKind::kNumber, .number = &Settings::limitbody,
     .initial = 50000, .lower = 0, .upper = 1000000, .multiplier = 1000,
     .saved = {.word = 14, .lower = 0, .upper = 1000000}},
    {.name = "LIMITHEADER", .kind = SettingKind::kNumber, .number = &Settings::limitheader,
     .initial = 10000, .lower = 1, .upper = 1000000, .multiplier = 1000,
     .saved = {.word = 13, .lower = 1, .upper = 1000000}},
    {.name = "LIMITTIMEINACTIVE", .kind = SettingKind::kNumber,
     .number = &Settings::limittimeinactive, .initial = 60, .lower = 0,
     .upper_from = &Settings::limittimetotal,
     .saved = {.word = 9, .lower = 0, .upper = kNoUpperBound,
               .after = AfterRestore::kRaiseTotal}},
    {.name = "LIMITTIMETOTAL", .kind = SettingKind::kNumber, .number = &Settings::limittimetotal,
     .initial = 1200, .upper = 1000000000, .lower_from = &Settings::limittimeinactive,
     .saved = {.word = 8, .lower = 0, .upper = kNoUpperBound}},
    {.name = "LIMITTIMEWAIT", .kind = SettingKind::kNumber, .number = &Settings::limittimewait,
     .lower = 0, .upper = 1000000000, .saved = {.word = 18, .lower = 0, .upper = 1000000000}},
    {.name = "LIMITSTARTWAIT", .kind = SettingKind::kNumber, .number = &Settings::limitstartwait,
     .initial = 600, .lower = 0, .upper = 1000000000,
     .saved = {.word = 10, .lower = 0, .upper = kNoUpperBound}},
    {.name = "LIMITWARNING", .kind = SettingKind::kNumber, .number = &Settings::limitwarning,
     .initial = 75, .lower = 0, .upper = 100,
     .saved = {.word = 5, .lower = 1, .upper = kNoUpperBound}},
    {.name = "RESPONSEGOAL", .kind = SettingKind::kDecimal, .decimal = &Settings::responsegoal,
     .initial = 333, .lower = 0, .upper = 1000, .saved = {.word = 17, .lower = 0, .upper = 10000}},
    // Only the saved settings carry these two.
    {.name = "reserved count", .kind = SettingKind::kNumber, .number = &Settings::reserved_count,
     .initial = 5, .settable = false, .echoed = false,
     .saved = {.word = 15, .lower = 1, .upper = 10}},
    {.name = "response average window", .kind = SettingKind::kNumber,
     .number = &Settings::response_window, .initial = 100, .settable = false, .echoed = false,
     .saved = {.word = 16, .lower = 1, .upper = 100}},
};

inline constexpr size_t kSettingCount = std::size(kSettingTable);

// The message for a word that is no value of the setting's kind, filled with
// the word and the item.
const char* bad_value_message(const SettingDef& s);

// The words of the saved settings string, in order; the settings sit in the
// words the table gives them.
enum class SavedWord : uint8_t {
  kProgram,  // the program word, skipped on load
  kVersion,  // the version, skipped on load
  kPort,     // the port of the server that wrote it; not a port: the string is ignored
  kZero,     // always 0, skipped on load
  kNumber,   // one number or decimal setting
  kFlags,    // one digit for each of its flag settings, in character order
};

struct SavedWordDef {
  SavedWord what;
  uint8_t least_length = 0;  // flags: the word is looked at only when this long
};

inline constexpr SavedWordDef kSavedWords[] = {
    {SavedWord::kProgram}, {SavedWord::kVersion}, {SavedWord::kPort},
    {SavedWord::kNumber},  {SavedWord::kNumber},  {SavedWord::kZero},
    {SavedWord::kFlags, 6}, {SavedWord::kNumber}, {SavedWord::kNumber},
    {SavedWord::kNumber},  {SavedWord::kFlags},   {SavedWord::kNumber},
    {SavedWord::kNumber},  {SavedWord::kNumber},  {SavedWord::kNumber},
    {SavedWord::kNumber},  {SavedWord::kNumber},  {SavedWord::kNumber},
};

inline constexpr size_t kSavedWordCount = std::size(kSavedWords);

// The setting kept in word (from 1) at character (0 for a number word), or
// null.
const SettingDef* saved_setting_at(size_t word, size_t character);

}  // namespace kv
