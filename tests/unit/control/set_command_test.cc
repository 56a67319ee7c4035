// SET marks the settings changed only when it stored a value, so that a
// refused value or an unknown item sets off no save.
#include "control/set_command.h"

#include <gtest/gtest.h>

#include <string>

#include "base/result_codes.h"
#include "base/server_state.h"
#include "base/settings.h"

namespace kv {
namespace {

class SetCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = g_settings;
    saved_gmt_ = g_server.gmt_available;
    g_server.gmt_available = 0;
  }
  void TearDown() override {
    g_settings = saved_;
    g_server.gmt_available = saved_gmt_;
  }
  Settings saved_;
  uint8_t saved_gmt_ = 0;
};

TEST_F(SetCommand, OnlyAStoredValueMarksTheSettingsChanged) {
  struct Case {
    const char* command;
    int rc;
    bool changed;
  };
  const Case cases[] = {
      {"LIMITCLIENTS 30", kRcDone, true},
      {"responsegoal 0.5", kRcDone, true},
      {"FASTFILE INVERT", kRcDone, true},
      {"DIAG OFF", kRcDone, true},  // stored, though the value was the same
      {"LIMITCLIENTS x", kRcBadValue, false},
      {"LIMITCLIENTS 0", kRcBadValue, false},
      {"RESPONSEGOAL 2", kRcBadValue, false},
      {"FASTFILE MAYBE", kRcBadValue, false},
      {"AUDITGMT ON", kRcBadValue, false},  // GMT unavailable
      {"DIAG ON OFF", kRcJunk, false},
      {"FROB 1", kRcUnknownItem, false},
      {"", kRcNothingGiven, false},
      {"MENUBAR OFF", kRcDone, false},    // accepted; the setting keeps its value
      {"NETBUFFER OFF", kRcDone, false},  // the connection's, not the server's
  };
  for (const Case& c : cases) {
    g_settings.changed = 0;
    TRANSDATA t;
    std::string rest = c.command;
    EXPECT_EQ(set_command(&t, rest.data()), c.rc) << c.command;
    EXPECT_EQ(g_settings.changed.get(), c.changed ? 1 : 0) << c.command;
  }
  EXPECT_EQ(g_settings.limitclients.get(), 30u);
  EXPECT_EQ(g_settings.diag.get(), 0);
}

}  // namespace
}  // namespace kv
