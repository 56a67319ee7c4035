// The settings string that the server saves and compares between runs.
#include "control/saved_settings.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/settings_table.h"
#include "base/settings.h"
#include "base/server_state.h"

namespace kv {
namespace {

// Restores the port and every setting a test changes.
class FormatSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_port_ = g_server.port;
    g_server.port = 80;
  }
  void TearDown() override {
    g_server.port = saved_port_;
    g_settings.limitheader = 10000;
    g_settings.limitbody = 50000;
    g_settings.auditlazy = 0;
    g_settings.auditaccept = 1;
    g_settings.fastfilter = 0;
    g_settings.menubar = 1;
    g_settings.limittimewait = 0;
  }
  unsigned saved_port_ = 0;
};

TEST_F(FormatSettings, AllDefaultsOnPort80) {
  char out[200];
  format_settings(out);
  EXPECT_STREQ(out, "KelvaneW 3.00 80 20 75 0 1011111110 1200 60 600 1110100 5 10 50 5 100 333 0");
  EXPECT_LE(std::strlen(out), kSettingsStringMax);
}

TEST_F(FormatSettings, KilobyteLimitsDropTheRemainderAndFlagsKeepTheirPlaces) {
  g_settings.limitheader = 10999;
  g_settings.limitbody = 999;
  g_settings.auditaccept = 0;   // first audit flag
  g_settings.auditlazy = 1;     // last audit flag
  g_settings.menubar = 0;       // first of the seven switches
  g_settings.fastfilter = 1;    // last of them
  g_settings.limittimewait = 999999999;
  char out[200];
  format_settings(out);
  EXPECT_STREQ(out,
               "KelvaneW 3.00 80 20 75 0 0011111111 1200 60 600 0110101 5 10 0 5 100 333 999999999");
}

// Each saved setting, alone away from its default, comes back from the string
// formed with it: its word and character are read where they were written.
TEST_F(FormatSettings, EverySavedSettingComesBackFromItsString) {
  const Settings defaults;
  for (const SettingDef& d : kSettingTable) {
    if (d.saved.word == 0 || d.role == SettingRole::kKept) continue;
    g_settings = defaults;
    int64_t want;
    if (d.kind == SettingKind::kFlag) {
      want = d.initial ? 0 : 1;
      g_settings.*d.flag = uint8_t(want);
    } else {
      int64_t v = d.initial / int64_t(d.multiplier) + 1;
      if (v > d.saved.upper) v = d.saved.lower;
      want = v * int64_t(d.multiplier);
      if (d.kind == SettingKind::kDecimal)
        g_settings.*d.decimal = int32_t(want);
      else
        g_settings.*d.number = uint32_t(want);
    }
    char out[200];
    format_settings(out);
    g_settings = defaults;
    apply_settings_string(out);
    int64_t got = d.kind == SettingKind::kFlag      ? (g_settings.*d.flag).get()
                  : d.kind == SettingKind::kDecimal ? (g_settings.*d.decimal).get()
                                                    : (g_settings.*d.number).get();
    EXPECT_EQ(got, want) << d.name << " from '" << out << "'";
  }
  g_settings = defaults;
}

}  // namespace
}  // namespace kv
