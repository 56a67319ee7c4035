// The settings table: every entry is reachable by the code driven from it
// (its field matches its kind, its place in the saved string is its own).
#include "base/settings_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kv {
namespace {

// A flag must have a field exactly when its role is not kConnection, hence the comparison of two
// conditions. The other kinds need their own member pointer whatever their role.
bool has_field_of_its_kind(const SettingDef& s) {
  switch (s.kind) {
    case SettingKind::kFlag:
      return (s.flag != nullptr) != (s.role == SettingRole::kConnection);
    case SettingKind::kNumber:
      return s.number != nullptr;
    case SettingKind::kDecimal:
      return s.decimal != nullptr;
    case SettingKind::kText:
      return s.text != nullptr;
  }
  return false;
}

TEST(SettingsTable, EntriesAreWholeAndNamedOnce) {
  std::set<std::string> names;
  for (const SettingDef& s : kSettingTable) {
    EXPECT_TRUE(names.insert(s.name).second) << s.name << " twice";
    EXPECT_TRUE(has_field_of_its_kind(s)) << s.name;
    // Word 0 means no place in the saved string. Connection settings have none, and text settings
    // name a store value instead.
    if (s.role == SettingRole::kConnection) {
      EXPECT_EQ(s.saved.word, 0) << s.name;
    }
    if (s.kind == SettingKind::kText) {
      EXPECT_NE(s.saved.store_value, nullptr) << s.name;
      EXPECT_EQ(s.saved.word, 0) << s.name;
    }
    // The initial value is held after multiplication while the bounds apply before it, so with a
    // multiplier of 1000 an initial 5000 is checked as 5. Settings that take a bound from
    // elsewhere are skipped, as they have no fixed range to compare with.
    if (s.settable && s.kind == SettingKind::kNumber && s.lower_from == nullptr &&
        s.upper_from == nullptr) {
      const int64_t given = s.initial / int64_t(s.multiplier);
      EXPECT_GE(given, s.lower) << s.name << ": default outside what SET accepts";
      EXPECT_LE(given, s.upper) << s.name << ": default outside what SET accepts";
    }
  }
}

TEST(SettingsTable, SavedWordsHoldTheirSettingsInOrder) {
  size_t placed = 0;
  for (size_t w = 1; w <= kSavedWordCount; w++) {
    const SavedWord what = kSavedWords[w - 1].what;
    if (what == SavedWord::kNumber) {
      const SettingDef* s = saved_setting_at(w, 0);
      ASSERT_NE(s, nullptr) << "word " << w << " has no setting";
      EXPECT_TRUE(s->kind == SettingKind::kNumber || s->kind == SettingKind::kDecimal) << s->name;
      placed++;
    } else if (what == SavedWord::kFlags) {
      // Flag characters count from 1, and the first place without a setting ends the word. Three
      // flags leave c at 4, so c - 1 is the number found.
      size_t c = 1;
      for (; const SettingDef* s = saved_setting_at(w, c); c++) {
        EXPECT_EQ(s->kind, SettingKind::kFlag) << s->name;
        placed++;
      }
      EXPECT_GE(c - 1, kSavedWords[w - 1].least_length) << "word " << w;
    } else {
      EXPECT_EQ(saved_setting_at(w, 0), nullptr) << "word " << w << " is fixed";
    }
  }
  // Every setting with a word was found there, and nothing sits twice.
  size_t with_word = 0;
  // Looking up each setting by its own place must lead back to the same entry, so two settings
  // sharing a place fail here. A flag behind a gap is missed by the walk above and makes the two
  // totals differ.
  for (const SettingDef& s : kSettingTable) {
    if (s.saved.word == 0) continue;
    with_word++;
    EXPECT_LE(s.saved.word, kSavedWordCount) << s.name;
    EXPECT_EQ(saved_setting_at(s.saved.word, s.saved.character), &s) << s.name;
  }
  EXPECT_EQ(placed, with_word);
}

TEST(SettingsTable, ANewRecordStartsAtTheDefaults) {
  Settings s;
  for (const SettingDef& d : kSettingTable) {
    // Entries with none of these three fields, such as text settings, fall through to their own
    // initial value; text is checked separately below as an empty string.
    int64_t value = d.flag != nullptr      ? (s.*d.flag).get()
                    : d.number != nullptr  ? int64_t((s.*d.number).get())
                    : d.decimal != nullptr ? (s.*d.decimal).get()
                                           : d.initial;
    EXPECT_EQ(value, d.initial) << d.name;
    if (d.text != nullptr) {
      EXPECT_STREQ(s.*d.text, "") << d.name;
    }
  }
  EXPECT_EQ(s.changed.get(), 0);
}

}  // namespace
}  // namespace kv
