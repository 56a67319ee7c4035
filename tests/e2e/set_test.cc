// The SET command end to end: every item with its bounds and refusals and
// the E records they write, flags inverted and read back with EXTRACT,
// AUDITGMT and the time zone, SET FILTER taking effect after the server was
// idle, SET DATADIR, and the audit file closed and reopened by the audit
// selections.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace kvtest {
namespace {

// A filter that runs its selector as REXX; who tells which filter ran.
std::string snippet_filter(const std::string& who) {
  return "parse arg src, req, sel\n"
         "who = '" + who + "'\n"
         "signal on syntax\n"
         "interpret sel\n"
         "return 'STRING none'\n"
         "syntax: return 'STRING err' rc\n";
}

std::string run(int port, const std::string& rexx) {
  return page_text(kvtest::exchange(port, "GET /" + escaped(rexx) + " HTTP/1.0\r\n\r\n"));
}

// The E records of transaction n (texts after "E n "), once its completion
// record is in the file.
std::vector<std::string> errors_of(const Server& s, int n) {
  const std::string c = "C " + std::to_string(n) + " ";
  for (int i = 0; i < 100 && records_starting(s.audit(), c).empty(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string e = "E " + std::to_string(n) + " ";
  std::vector<std::string> out;
  for (auto& r : records_starting(s.audit(), e)) out.push_back(r.substr(e.size()));
  return out;
}

struct SetCase {
  std::string command;              // the whole command, "SET" included
  int rc;
  std::vector<std::string> errors;  // E records it writes
  std::string item;                 // read back with EXTRACT when not empty
  std::string value;
};

// One request per case: the filter issues the command, then EXTRACTs the
// item, and answers with its transaction number, RC and the value.
TEST(Set, ItemsBoundsAndMessages) {
  ServerSetup setup;
  setup.filter_source = snippet_filter("main");
  setup.files["data/a.txt"] = "a";
  setup.files["plain"] = "not a directory";
  setup.files["dir.rex/x"] = "";
  Server s(setup);
  ASSERT_TRUE(s.start());
  const std::string port = std::to_string(s.port());
  const std::string data = s.dir() + "/data";

  const std::vector<SetCase> cases = {
      {"SET", 21, {"No item given.  Try 'SET item value'"}, "", ""},
      {"SET ", 21, {"No item given.  Try 'SET item value'"}, "", ""},
      {"SET FOO ON", 26, {"'FOO' is an unknown item for SET"}, "", ""},
      {"set foo on", 26, {"'FOO' is an unknown item for SET"}, "", ""},
      {"set diag on", 0, {}, "DIAG", "ON"},
      {"SET DIAG OFF", 0, {}, "DIAG", "OFF"},
      {"SET DIAG ON OFF", 24, {"Junk 'OFF' on end of 'SET DIAG ON'"}, "DIAG", "OFF"},
      {"SET DIAG", 23, {"'' should be ON, OFF, or INVERT for SET DIAG"}, "DIAG", "OFF"},
      {"SET DIAG yes", 23, {"'YES' should be ON, OFF, or INVERT for SET DIAG"}, "DIAG", "OFF"},
      {"SET SOUNDS ON ", 0, {}, "SOUNDS", "ON"},
      {"SET SOUNDS OFF", 0, {}, "SOUNDS", "OFF"},
      // Integers: bounds, signs, digits and junk.
      {"SET LIMITCLIENTS 0", 23, {"'0' must be greater than or equal to 1 for SET LIMITCLIENTS"},
       "LIMITCLIENTS", "20"},
      {"SET LIMITCLIENTS -5", 23,
       {"'-5' must be less than or equal to 1000000 for SET LIMITCLIENTS"}, "LIMITCLIENTS", "20"},
      {"SET LIMITCLIENTS 1000000000", 23,
       {"'1000000000' should be an integer (of nine or fewer digits) for SET LIMITCLIENTS"},
       "LIMITCLIENTS", "20"},
      {"SET LIMITCLIENTS 12x", 23,
       {"'12x' should be an integer (of nine or fewer digits) for SET LIMITCLIENTS"},
       "LIMITCLIENTS", "20"},
      {"SET LIMITCLIENTS 5 6", 24, {"Junk '6' on end of 'SET LIMITCLIENTS 5'"}, "LIMITCLIENTS",
       "20"},
      {"SET LIMITCLIENTS 1000001", 23,
       {"'1000001' must be less than or equal to 1000000 for SET LIMITCLIENTS"}, "LIMITCLIENTS",
       "20"},
      {"SET LIMITCLIENTS 1000000", 0, {}, "LIMITCLIENTS", "1000000"},
      {"SET LIMITCLIENTS +20", 0, {}, "LIMITCLIENTS", "20"},
      {"SET LIMITFILES 0", 23, {"'0' must be greater than or equal to 1 for SET LIMITFILES"},
       "LIMITFILES", "5"},
      {"SET LIMITFILES 101", 23, {"'101' must be less than or equal to 100 for SET LIMITFILES"},
       "LIMITFILES", "5"},
      {"SET LIMITFILES 100", 0, {}, "LIMITFILES", "100"},
      {"SET LIMITFILES 5", 0, {}, "LIMITFILES", "5"},
      {"SET LIMITBODY 64", 0, {}, "LIMITBODY", "64"},
      {"SET LIMITBODY 0", 0, {}, "LIMITBODY", "0"},
      {"SET LIMITBODY 1000001", 23,
       {"'1000001' must be less than or equal to 1000000 for SET LIMITBODY"}, "LIMITBODY", "0"},
      {"SET LIMITBODY 50", 0, {}, "LIMITBODY", "50"},
      {"SET LIMITHEADER 0", 23, {"'0' must be greater than or equal to 1 for SET LIMITHEADER"},
       "LIMITHEADER", "10"},
      {"SET LIMITHEADER 1000000", 0, {}, "LIMITHEADER", "1000000"},
      {"SET LIMITHEADER 10", 0, {}, "LIMITHEADER", "10"},
      {"SET LIMITWARNING 101", 23,
       {"'101' must be less than or equal to 100 for SET LIMITWARNING"}, "LIMITWARNING", "75"},
      {"SET LIMITWARNING 0", 0, {}, "LIMITWARNING", "0"},
      {"SET LIMITWARNING 75", 0, {}, "LIMITWARNING", "75"},
      {"SET LIMITSTARTWAIT 0", 0, {}, "LIMITSTARTWAIT", "0"},
      {"SET LIMITSTARTWAIT 1000000001", 23,
       {"'1000000001' should be an integer (of nine or fewer digits) for SET LIMITSTARTWAIT"},
       "LIMITSTARTWAIT", "0"},
      {"SET LIMITSTARTWAIT 600", 0, {}, "LIMITSTARTWAIT", "600"},
      {"SET LIMITTIMEWAIT -1", 23,
       {"'-1' must be less than or equal to 1000000000 for SET LIMITTIMEWAIT"}, "LIMITTIMEWAIT",
       "0"},
      {"SET LIMITTIMEWAIT 999999999", 0, {}, "LIMITTIMEWAIT", "999999999"},
      {"SET LIMITTIMEWAIT 0", 0, {}, "LIMITTIMEWAIT", "0"},
      // LIMITTIMEINACTIVE and LIMITTIMETOTAL bound each other.
      {"SET LIMITTIMETOTAL 30", 23,
       {"'30' must be greater than or equal to 60 for SET LIMITTIMETOTAL"}, "LIMITTIMETOTAL",
       "1200"},
      {"SET LIMITTIMEINACTIVE 1201", 23,
       {"'1201' must be less than or equal to 1200 for SET LIMITTIMEINACTIVE"},
       "LIMITTIMEINACTIVE", "60"},
      {"SET LIMITTIMEINACTIVE 1200", 0, {}, "LIMITTIMEINACTIVE", "1200"},
      {"SET LIMITTIMETOTAL 1199", 23,
       {"'1199' must be greater than or equal to 1200 for SET LIMITTIMETOTAL"}, "LIMITTIMETOTAL",
       "1200"},
      {"SET LIMITTIMEINACTIVE 0", 0, {}, "LIMITTIMEINACTIVE", "0"},
      {"SET LIMITTIMETOTAL 30", 0, {}, "LIMITTIMETOTAL", "30"},
      {"SET LIMITTIMETOTAL 999999999", 0, {}, "LIMITTIMETOTAL", "999999999"},
      {"SET LIMITTIMETOTAL 0", 0, {}, "LIMITTIMETOTAL", "0"},
      {"SET LIMITTIMEINACTIVE 1", 23,
       {"'1' must be less than or equal to 0 for SET LIMITTIMEINACTIVE"}, "LIMITTIMEINACTIVE",
       "0"},
      {"SET LIMITTIMETOTAL 1200", 0, {}, "LIMITTIMETOTAL", "1200"},
      {"SET LIMITTIMEINACTIVE 60", 0, {}, "LIMITTIMEINACTIVE", "60"},
      // Decimals in thousandths, bounds shown as seconds.
      {"SET RESPONSEGOAL 1.5", 23, {"'1.5' must be less than or equal to 1 for SET RESPONSEGOAL"},
       "RESPONSEGOAL", "0.333"},
      {"SET RESPONSEGOAL -0.001", 23,
       {"'-0.001' must be greater than or equal to 0 for SET RESPONSEGOAL"}, "RESPONSEGOAL",
       "0.333"},
      {"SET RESPONSEGOAL 0.1234", 23,
       {"'0.1234' should be a number (with up to three decimal places) for SET RESPONSEGOAL"},
       "RESPONSEGOAL", "0.333"},
      {"SET RESPONSEGOAL abc", 23,
       {"'abc' should be a number (with up to three decimal places) for SET RESPONSEGOAL"},
       "RESPONSEGOAL", "0.333"},
      {"SET RESPONSEGOAL .25", 0, {}, "RESPONSEGOAL", "0.25"},
      {"SET RESPONSEGOAL 1", 0, {}, "RESPONSEGOAL", "1"},
      {"SET RESPONSEGOAL 0", 0, {}, "RESPONSEGOAL", "0"},
      {"SET RESPONSEGOAL 0.333 x", 24, {"Junk 'x' on end of 'SET RESPONSEGOAL 0.333'"},
       "RESPONSEGOAL", "0"},
      {"SET RESPONSEGOAL 0.333", 0, {}, "RESPONSEGOAL", "0.333"},
      // AUDITGMT without TZ: ON is refused, also together with a bad value.
      {"SET AUDITGMT ON", 23, {"Cannot SET AUDITGMT ON unless GMT available"}, "AUDITGMT", "ON"},
      {"SET AUDITGMT FOO", 23,
       {"'FOO' should be ON, OFF, or INVERT for SET AUDITGMT",
        "Cannot SET AUDITGMT ON unless GMT available"},
       "AUDITGMT", "ON"},
      {"SET AUDITGMT OFF", 0, {}, "AUDITGMT", "OFF"},
      {"SET AUDITGMT INVERT", 23, {"Cannot SET AUDITGMT ON unless GMT available"}, "AUDITGMT",
       "OFF"},
      {"SET AUDITGMT ON", 23, {"Cannot SET AUDITGMT ON unless GMT available"}, "AUDITGMT", "OFF"},
      {"SET AUDITGMT OFF x", 24, {"Junk 'x' on end of 'SET AUDITGMT OFF'"}, "AUDITGMT", "OFF"},
      // NETBUFFER belongs to the connection and changes once.
      {"SET NETBUFFER maybe", 23, {"'MAYBE' should be ON, OFF, or INVERT for SET NETBUFFER"},
       "NETBUFFER", "ON"},
      {"SET NETBUFFER OFF", 0, {}, "NETBUFFER", "OFF"},
      // FILTER: plain file names that exist, with the port as default
      // extension in the message.
      {"SET FILTER a/b", 23, {"'a/b." + port + "' is not valid for SET FILTER"}, "FILTER",
       "KvFilter." + port},
      {"SET FILTER missing", 23, {"'missing." + port + "' is not valid for SET FILTER"}, "FILTER",
       "KvFilter." + port},
      {"SET FILTER dir.rex", 23, {"'dir.rex' is not valid for SET FILTER"}, "FILTER",
       "KvFilter." + port},
      {"SET FILTER two words", 23, {"'two words." + port + "' is not valid for SET FILTER"},
       "FILTER", "KvFilter." + port},
      {"SET FILTER", 23, {"'' is not valid for SET FILTER"}, "FILTER", "KvFilter." + port},
      // DATADIR: an existing absolute directory, stored as given.
      {"SET DATADIR " + data, 0, {}, "DATADIR", data},
      {"SET DATADIR " + data + "/", 0, {}, "DATADIR", data + "/"},
      {"SET DATADIR data", 23, {"'data' is not valid for SET DATADIR"}, "DATADIR", data + "/"},
      {"SET DATADIR " + data + "/missing", 23,
       {"'" + data + "/missing' is not valid for SET DATADIR"}, "DATADIR", data + "/"},
      {"SET DATADIR " + s.dir() + "/plain", 23,
       {"'" + s.dir() + "/plain' is not valid for SET DATADIR"}, "DATADIR", data + "/"},
      {"SET DATADIR " + data + " ", 23, {"'" + data + " ' is not valid for SET DATADIR"},
       "DATADIR", data + "/"},
      {"SET DATADIR", 23, {"'' is not valid for SET DATADIR"}, "DATADIR", data + "/"},
  };
  for (const SetCase& c : cases) {
    SCOPED_TRACE(c.command);
    std::string rexx = "'" + c.command + "'; r = rc; v = '';";
    if (!c.item.empty()) rexx += " 'EXTRACT " + c.item + "'; v = " + c.item + ";";
    rexx += " return 'STRING' word(src, 3) r'|'v";
    std::string text = run(s.port(), rexx);
    size_t blank = text.find(' ');
    ASSERT_NE(blank, std::string::npos) << text;
    int n = std::atoi(text.substr(0, blank).c_str());
    EXPECT_EQ(text.substr(blank + 1), std::to_string(c.rc) + "|" + c.value);
    EXPECT_EQ(errors_of(s, n), c.errors);
  }
  // A new connection starts with NETBUFFER ON again.
  EXPECT_EQ(run(s.port(), "'EXTRACT NETBUFFER'; return 'STRING' netbuffer"), "ON");
  EXPECT_EQ(s.stop(), 1);
}

// ON, INVERT twice and a lower-case OFF, read back after each step; MENUBAR
// and HIDDEN accept every value but keep theirs.
TEST(Set, FlagsOnInvertAndOff) {
  ServerSetup setup;
  setup.filter_source = snippet_filter("main");
  Server s(setup);
  ASSERT_TRUE(s.start());
  struct Flag {
    const char* name;
    const char* original;
    const char* seen;  // the four values read back
  };
  const Flag flags[] = {
      {"DIAG", "OFF", "ON OFF ON OFF"},          {"DIAG2", "OFF", "ON OFF ON OFF"},
      {"DIAGMSG", "OFF", "ON OFF ON OFF"},       {"TEST", "OFF", "ON OFF ON OFF"},
      {"TRACE", "OFF", "ON OFF ON OFF"},         {"SOUNDS", "OFF", "ON OFF ON OFF"},
      {"SOUNDALL", "ON", "ON OFF ON OFF"},       {"FASTFILE", "OFF", "ON OFF ON OFF"},
      {"FASTFILTER", "OFF", "ON OFF ON OFF"},    {"RESPONSEGOALSHOW", "ON", "ON OFF ON OFF"},
      {"SURFACE", "ON", "ON OFF ON OFF"},        {"AUDITACCEPT", "ON", "ON OFF ON OFF"},
      {"AUDITCOMPLETE", "ON", "ON OFF ON OFF"},  {"AUDITERROR", "ON", "ON OFF ON OFF"},
      {"AUDITFAIL", "ON", "ON OFF ON OFF"},      {"AUDITINFO", "ON", "ON OFF ON OFF"},
      {"AUDITLAZY", "OFF", "ON OFF ON OFF"},     {"AUDITLIMIT", "ON", "ON OFF ON OFF"},
      {"AUDITSELECT", "OFF", "ON OFF ON OFF"},   {"AUDITUSER", "ON", "ON OFF ON OFF"},
      {"MENUBAR", "ON", "ON ON ON ON"},          {"HIDDEN", "OFF", "OFF OFF OFF OFF"},
  };
  for (const Flag& f : flags) {
    SCOPED_TRACE(f.name);
    std::string n = f.name, lower;
    for (char ch : n) lower += char(std::tolower(static_cast<unsigned char>(ch)));
    std::string read = "'EXTRACT " + n + "'; v = v " + n + ";";
    std::string rexx = "v = ''; 'SET " + n + " ON'; a = rc;" + read + " 'SET " + n +
                       " INVERT'; b = rc;" + read + " 'SET " + n + " INVERT'; c = rc;" + read +
                       " 'set " + lower + " off'; d = rc;" + read + " 'SET " + n + " " +
                       f.original + "'; return 'STRING' a b c d'|'strip(v)";
    EXPECT_EQ(run(s.port(), rexx), std::string("0 0 0 0|") + f.seen);
  }
  // Every flag is back at its original value (two requests, as a request
  // line holds at most 1000 characters).
  for (size_t from = 0; from < std::size(flags); from += 11) {
    std::string rexx = "v = '';", want;
    for (size_t i = from; i < from + 11 && i < std::size(flags); i++) {
      rexx += " 'EXTRACT " + std::string(flags[i].name) + "'; v = v " + flags[i].name + ";";
      want += std::string(want.empty() ? "" : " ") + flags[i].original;
    }
    rexx += " return 'STRING' strip(v)";
    EXPECT_EQ(run(s.port(), rexx), want);
  }
  EXPECT_EQ(s.stop(), 1);
  for (auto& r : records_starting(s.audit(), "E ")) ADD_FAILURE() << r;
}

// With TZ set, GMT is available and AUDITGMT may be turned on again.
TEST(Set, AuditGmtWithTimeZone) {
  ServerSetup setup;
  setup.filter_source = snippet_filter("main");
  setup.env["TZ"] = "UTC";
  Server s(setup);
  ASSERT_TRUE(s.start());
  EXPECT_EQ(run(s.port(),
                "'SET AUDITGMT OFF'; a = rc; 'EXTRACT AUDITGMT'; v = auditgmt;"
                " 'SET AUDITGMT INVERT'; b = rc; 'EXTRACT AUDITGMT';"
                " return 'STRING' a b v auditgmt"),
            "0 0 OFF ON");
  EXPECT_EQ(s.stop(), 1);
  EXPECT_TRUE(records_starting(s.audit(), "E ").empty()) << s.audit();
}

// SET FILTER makes the new filter the one in force at once (EXTRACT FILTER),
// but the cached old source keeps running until a connection arrives after
// the server was idle for a whole Watchdog period (one second here).
TEST(Set, FilterTakesEffectAfterIdlePeriod) {
  ServerSetup setup;
  setup.filter_source = snippet_filter("old");
  setup.store["Settings"] = limit_settings(20, 60, 1, 0);
  setup.port = free_port();
  const std::string port = std::to_string(setup.port);
  setup.files["myfilter." + port] = snippet_filter("new");
  setup.files["my.rex"] = snippet_filter("rex");
  Server s(setup);
  ASSERT_TRUE(s.start());
  const std::string who = "return 'STRING' who";
  EXPECT_EQ(run(s.port(), who), "old");
  EXPECT_EQ(run(s.port(),
                "'SET FILTER myfilter'; r = rc; 'EXTRACT FILTER'; return 'STRING' who r filter"),
            "old 0 myfilter." + port);
  EXPECT_EQ(run(s.port(), who), "old");
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_EQ(run(s.port(), who), "new");
  EXPECT_EQ(run(s.port(), who), "new");

  // A name with its own extension keeps it.
  EXPECT_EQ(run(s.port(), "'SET FILTER my.rex'; r = rc; 'EXTRACT FILTER'; return 'STRING' r filter"),
            "0 my.rex");
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_EQ(run(s.port(), who), "rex");
  EXPECT_EQ(s.stop(), 1);
  EXPECT_TRUE(records_starting(s.audit(), "E ").empty()) << s.audit();
}

// A filter runs under its own name (PARSE SOURCE): until the server has been
// idle, connections accepted after SET FILTER run the old filter and say so;
// afterwards the new one, even when its file bears the very same time as the
// old one's.
TEST(Set, FilterRunsUnderItsOwnPathUntilTheNextOneIsLoaded) {
  ServerSetup setup;
  setup.filter_source = snippet_filter("old");
  setup.store["Settings"] = limit_settings(20, 60, 1, 0);
  setup.port = free_port();
  const std::string port = std::to_string(setup.port);
  setup.files["same.rex"] = snippet_filter("new");
  Server s(setup);
  ASSERT_TRUE(s.start());
  const std::string old_path = s.dir() + "/KvFilter." + port, new_path = s.dir() + "/same.rex";
  const auto when = std::filesystem::last_write_time(old_path);
  std::filesystem::last_write_time(new_path, when);
  const std::string who = "parse source . . name; return 'STRING' who name";
  EXPECT_EQ(run(s.port(), who), "old " + old_path);
  EXPECT_EQ(run(s.port(), "'SET FILTER same.rex'; return 'STRING' rc"), "0");
  EXPECT_EQ(run(s.port(), who), "old " + old_path);
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_EQ(run(s.port(), who), "new " + new_path);
  EXPECT_EQ(s.stop(), 1);
  EXPECT_TRUE(records_starting(s.audit(), "E ").empty()) << s.audit();
}

// True when the server process holds the audit file open.
bool audit_file_open(const Server& s) {
  const std::string fd_dir = "/proc/" + std::to_string(s.pid()) + "/fd";
  const std::string audit = s.dir() + "/kvaudit." + std::to_string(s.port());
  std::string listing = run_command("ls -l " + fd_dir + " 2>/dev/null");
  return listing.find(audit) != std::string::npos;
}

// Turning the last of the eight audit selections OFF closes the audit file;
// records meanwhile are dropped; turning one ON reopens it and appends.
TEST(Set, AuditSelectionsCloseAndReopenTheAuditFile) {
  ServerSetup setup;
  setup.filter_source = snippet_filter("main");
  Server s(setup);
  ASSERT_TRUE(s.start());
  const char* selections[] = {"AUDITACCEPT", "AUDITSELECT", "AUDITCOMPLETE", "AUDITINFO",
                              "AUDITERROR",  "AUDITLIMIT",  "AUDITFAIL",     "AUDITUSER"};
  EXPECT_EQ(run(s.port(), "'AUDIT before'; return 'STRING' rc"), "0");
  ASSERT_TRUE(s.wait_audit("U 1 before"));
  EXPECT_TRUE(audit_file_open(s));

  // All but the last off: the file stays open.
  std::string rexx = "r = '';";
  for (int i = 0; i < 7; i++) rexx += " 'SET " + std::string(selections[i]) + " OFF'; r = r rc;";
  rexx += " 'AUDIT seven off'; return 'STRING' strip(r) rc";
  EXPECT_EQ(run(s.port(), rexx), "0 0 0 0 0 0 0 0");
  ASSERT_TRUE(s.wait_audit("U 2 seven off"));
  EXPECT_TRUE(audit_file_open(s));

  EXPECT_EQ(run(s.port(), "'SET AUDITUSER OFF'; a = rc; 'AUDIT hidden one'; return 'STRING' a rc"),
            "0 0");
  EXPECT_FALSE(audit_file_open(s));
  const std::string closed = s.audit();
  EXPECT_EQ(run(s.port(), "'AUDIT hidden two'; 'SET FOO'; return 'STRING' rc"), "26");
  EXPECT_FALSE(audit_file_open(s));

  EXPECT_EQ(run(s.port(), "'SET AUDITUSER ON'; a = rc; 'AUDIT visible'; return 'STRING' a rc"),
            "0 0");
  ASSERT_TRUE(s.wait_audit("U 5 visible")) << s.audit();
  EXPECT_TRUE(audit_file_open(s));
  std::string after = s.audit();
  EXPECT_EQ(after.compare(0, closed.size(), closed), 0) << "the file was not appended to";
  EXPECT_EQ(after.find("hidden"), std::string::npos) << after;
  EXPECT_EQ(after.find("'FOO'"), std::string::npos) << after;

  // With the selections back on, a request writes its A and C records.
  rexx = "r = '';";
  for (const char* sel : selections) rexx += " 'SET " + std::string(sel) + " ON'; r = r rc;";
  rexx += " 'SET AUDITSELECT OFF'; return 'STRING' strip(r)";
  EXPECT_EQ(run(s.port(), rexx), "0 0 0 0 0 0 0 0");
  EXPECT_EQ(run(s.port(), "return 'STRING last'"), "last");
  EXPECT_EQ(s.stop(), 1);
  std::string audit = s.audit();
  EXPECT_TRUE(has_record(audit, "A 7 127.0.0.1")) << audit;
  EXPECT_EQ(records_starting(audit, "C 7 ").size(), 1u) << audit;
  EXPECT_EQ(records_starting(audit, "C 4 ").size(), 0u) << audit;
}

}  // namespace
}  // namespace kvtest
