// SET marks the settings changed only when it stored a value, so that a
// refused value or an unknown item sets off no save; a stored value is in the
// settings store when SET returns.
#include "control/set_command.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <cstdlib>
#include <string>

#include "../support/scratch_dir.h"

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
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    had_xdg_ = xdg != nullptr;
    if (had_xdg_) xdg_ = xdg;
    ::setenv("XDG_CONFIG_HOME", scratch_.path().c_str(), 1);  // SET saves into it
  }
  void TearDown() override {
    g_settings = saved_;
    g_server.gmt_available = saved_gmt_;
    if (had_xdg_)
      ::setenv("XDG_CONFIG_HOME", xdg_.c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
  }
  // The port's saved settings string, "" when there is none.
  std::string saved_string() const {
    return read_all(scratch_.path().string() + "/Quorvan/Kelvane/" +
                    std::to_string(g_server.port) + "/Settings");
  }
  static std::string read_all(const std::string& path) {
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
      char b[256];
      size_t n;
      while ((n = std::fread(b, 1, sizeof b, f)) > 0) text.append(b, n);
      std::fclose(f);
    }
    return text;
  }
  ScratchDir scratch_;
  bool had_xdg_ = false;
  std::string xdg_;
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

// The value is saved before SET returns; a refused one saves nothing.
TEST_F(SetCommand, StoredValueIsSavedBeforeSetReturns) {
  TRANSDATA t;
  std::string refused = "LIMITBODY x";
  EXPECT_EQ(set_command(&t, refused.data()), kRcBadValue);
  EXPECT_EQ(saved_string(), "");
  std::string body = "LIMITBODY 77";
  EXPECT_EQ(set_command(&t, body.data()), kRcDone);
  const std::string saved = saved_string();
  EXPECT_NE(saved.find(" 10 77 5 100 "), std::string::npos) << saved;
}

}  // namespace
}  // namespace kv
