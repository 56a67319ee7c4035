// The settings record, started from the table's defaults.
#include "base/settings_table.h"

namespace kv {

// Starts the settings from the table's defaults, and looks up an entry's message or the entry at a
// saved-string position.
Settings::Settings() {
  for (const SettingDef& s : kSettingTable) {
    if (s.flag != nullptr) this->*s.flag = uint8_t(s.initial);
    // The default is already in stored units, so the multiplier is not applied: LIMITBODY starts
    // at 50000, which is 50 in SET's units.
    if (s.number != nullptr) this->*s.number = uint32_t(s.initial);
    if (s.decimal != nullptr) this->*s.decimal = s.initial;
  }
}

Settings g_settings;

const char* bad_value_message(const SettingDef& s) {
  if (s.bad_value != nullptr) return s.bad_value;
  switch (s.kind) {
    case SettingKind::kFlag:
      return "'%s' should be ON, OFF, or INVERT for SET %s";
    case SettingKind::kNumber:
      return "'%s' should be an integer (of nine or fewer digits) for SET %s";
    case SettingKind::kDecimal:
      return "'%s' should be a number (with up to three decimal places) for SET %s";
    case SettingKind::kText:
      break;
  }
  return "'%s' is not valid for SET %s";
}

// Words count from 1; entries outside the saved string carry word 0, so asking for (0, 0) would
// return DIAG.
const SettingDef* saved_setting_at(size_t word, size_t character) {
  for (const SettingDef& s : kSettingTable)
    if (s.saved.word == word && s.saved.character == character) return &s;
  return nullptr;
}

}  // namespace kv
