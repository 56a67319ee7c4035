// The settings string that the server saves and compares between runs.
#include "server/saved_settings.h"

#include <gtest/gtest.h>

#include <cstring>

#include "control/settings.h"
#include "server/server.h"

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

}  // namespace
}  // namespace kv
