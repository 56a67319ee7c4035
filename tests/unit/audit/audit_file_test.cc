// The audit line format: cleaning of record lines and the date line with its
// suffixes.
#include "audit/audit_file.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "base/settings.h"
#include "base/settings_table.h"
#include "platform/clock.h"

namespace kv {
namespace {

std::string clean(const std::string& line) {
  std::string buf = line;
  buf.resize(line.size() + 16, '\x7f');  // room for the NUL and a visible overrun
  size_t n = audit_clean_line(buf.data(), line.size());
  EXPECT_EQ(std::strlen(buf.c_str()), n) << "returned length and NUL disagree";
  return buf.substr(0, n);
}

TEST(AuditCleanLine, ControlCharactersInRecordText) {
  const std::pair<std::string, std::string> cases[] = {
      {"123456 U 1 a\r\nb", "123456 U 1 a[]b"},
      {"123456 U 1 text\n", "123456 U 1 text"},
      {"123456 U 1 a\n\n", "123456 U 1 a]"},  // only one trailing line feed goes
      {"123456 U 1 a\r\n", "123456 U 1 a["},
      {"123456 U 1 a\x1az", "123456 U 1 a#z"},
      {"123456 U 1 \t tab stays", "123456 U 1 \t tab stays"},
      {"123456 ", "123456 "},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean(in), out);
}

TEST(AuditCleanLine, LongLineIsCutTo2107) {
  std::string line = "123456 U 7 " + std::string(3000 - 11, 'x');
  std::string out = clean(line);
  EXPECT_EQ(out.size(), kAuditLineMax);
  EXPECT_EQ(out, line.substr(0, kAuditLineMax));

  // Exactly 2107 characters stay as they are.
  EXPECT_EQ(clean(line.substr(0, kAuditLineMax)), line.substr(0, kAuditLineMax));
}

TEST(AuditCleanLine, LineFeedEndingTheCutLineIsDropped) {
  // The cut comes first: a line feed that lands on the last kept place is the
  // trailing one and goes; the line feed at the true end was cut away.
  std::string line = "123456 U 7 " + std::string(kAuditLineMax - 12, 'x') + "\nmore\n";
  std::string out = clean(line);
  EXPECT_EQ(out.size(), kAuditLineMax - 1);
  EXPECT_EQ(out.find_first_of("\n]"), std::string::npos);
}

struct tm sample_tm() {
  struct tm tm {};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;  // March
  tm.tm_mday = 5;
  tm.tm_hour = 14;
  tm.tm_min = 7;
  tm.tm_sec = 9;
  return tm;
}

TEST(AuditDateLine, SuffixFollowsTheLastDateKey) {
  struct Case {
    const char* key;
    bool gmt;
    const char* line;
  };
  const Case cases[] = {
      {"", false, "140709 D 42 20240305 ----- KelvaneW 3.00 -----"},
      {"", true, "140709 D 42 20240305 GMT ----- KelvaneW 3.00 -----"},
      {"?", false, "140709 D 42 20240305 New audit"},
      {"-", false, "140709 D 42 20240305 Local time"},
      {"-0240304", false, "140709 D 42 20240305 Local time"},
      {"+", false, "140709 D 42 20240305"},
      {"+", true, "140709 D 42 20240305 GMT"},
      {"+0240305", true, "140709 D 42 20240305 GMT"},
      {"20240304", false, "140709 D 42 20240305 New day"},
      {"20240304", true, "140709 D 42 20240305 GMT New day"},
      {"?", true, "140709 D 42 20240305 GMT New audit"},
  };
  for (const auto& c : cases) {
    char out[128], key[9];
    std::memset(out, 0x7f, sizeof out);
    audit_date_line(sample_tm(), 42, c.gmt, c.key, out, key);
    EXPECT_STREQ(out, c.line) << "key '" << c.key << "' gmt " << c.gmt;
    EXPECT_STREQ(key, "20240305");
  }
}

TEST(AuditDateLine, PadsTimeAndDateToFixedWidth) {
  struct tm tm {};
  tm.tm_year = 99;  // 1999
  tm.tm_mon = 0;
  tm.tm_mday = 1;
  char out[128], key[9];
  audit_date_line(tm, 0, false, "19981231", out, key);
  EXPECT_STREQ(out, "000000 D 0 19990101 New day");
  EXPECT_STREQ(key, "19990101");
}

TEST(AuditDateLine, StaysWithin100BytesForAnyFieldValues) {
  // out is documented as 100 bytes. Fields out of their calendar ranges make
  // the head as wide as it gets; the line must still fit, and the key must be
  // the eight characters that end the head (a NUL within 9 bytes).
  struct tm tm {};
  tm.tm_hour = tm.tm_min = tm.tm_sec = INT_MIN;
  tm.tm_year = INT_MIN;
  tm.tm_mon = INT_MIN;
  tm.tm_mday = INT_MIN;
  char out[200], key[9];
  std::memset(out, 0x7f, sizeof out);
  audit_date_line(tm, INT_MIN, true, "", out, key);
  EXPECT_LT(std::strlen(out), 100u) << out;
  EXPECT_EQ(std::strlen(key), 8u);
}


// Which settings keep the audit file open comes from the settings table:
// each of the eight selections alone does, the two modes do not.
// The stamp and the date key follow the second and the zone: across a
// second, a midnight, a clock set back and a change to GMT and back.
TEST(AuditStamp, FollowsTheSecondAndTheZone) {
  struct Case {
    time_t now;
    bool gmt;
    const char* stamp;
    const char* key;
  };
  const Case cases[] = {
      {86399, true, "235959 ", "19700101"},  {86399, true, "235959 ", "19700101"},
      {86400, true, "000000 ", "19700102"},  {86401, true, "000001 ", "19700102"},
      {86399, true, "235959 ", "19700101"},  {951782400, true, "000000 ", "20000229"},
  };
  for (const Case& c : cases) {
    const AuditStamp& s = audit_stamp(c.now, c.gmt);
    EXPECT_STREQ(s.stamp, c.stamp) << c.now;
    EXPECT_STREQ(s.key, c.key) << c.now;
    EXPECT_EQ(s.second, c.now);
  }
  // Local time differs from GMT by the zone's offset only; the stamp is made
  // again when the zone changes within one second.
  const time_t now = 951782400;
  struct tm local = clock_local(now);
  EXPECT_EQ(audit_stamp(now, false).tm.tm_hour, local.tm_hour);
  EXPECT_FALSE(audit_stamp(now, false).gmt);
  EXPECT_EQ(audit_stamp(now, true).tm.tm_hour, 0);
  EXPECT_TRUE(audit_stamp(now, true).gmt);
}

TEST(AuditingOn, EachSelectionAloneKeepsTheFileOpenAndTheModesDoNot) {
  const struct {
    const char* name;
    bool selects;
  } cases[] = {
      {"AUDITACCEPT", true}, {"AUDITCOMPLETE", true}, {"AUDITERROR", true},
      {"AUDITFAIL", true},   {"AUDITINFO", true},     {"AUDITLIMIT", true},
      {"AUDITSELECT", true}, {"AUDITUSER", true},     {"AUDITGMT", false},
      {"AUDITLAZY", false},
  };
  std::vector<const SettingDef*> audit;
  for (const SettingDef& s : kSettingTable)
    if (s.role == SettingRole::kAuditSelection || s.role == SettingRole::kAuditMode)
      audit.push_back(&s);
  ASSERT_EQ(audit.size(), std::size(cases));
  std::vector<uint8_t> saved;
  for (const SettingDef* s : audit) saved.push_back(g_settings.*s->flag);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const SettingDef* s : audit) g_settings.*s->flag = 0;
    EXPECT_FALSE(auditing_on());
    const SettingDef* def = nullptr;
    for (const SettingDef* s : audit)
      if (std::strcmp(s->name, c.name) == 0) def = s;
    ASSERT_NE(def, nullptr);
    g_settings.*def->flag = 1;
    EXPECT_EQ(auditing_on(), c.selects);
  }
  for (size_t i = 0; i < audit.size(); i++) g_settings.*audit[i]->flag = saved[i];
}

}  // namespace
}  // namespace kv
