// The saved settings end to end: settings changed with SET survive a
// restart, the Watchdog saves them while the server runs, each port has a
// store of its own, stored strings are restored word by word or ignored, and
// faults of the store itself are reported on the console.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace kvtest {
namespace {

// The directory above every port's store.
const char kStoreRoot[] = "config/Quorvan/Kelvane";

// A selector starting with "!" is run as REXX; any other is a list of
// EXTRACT items whose values are answered, separated by blanks.
const char kFilter[] =
    "parse arg src, req, sel\n"
    "signal on syntax\n"
    "if left(sel, 1) = '!' then interpret substr(sel, 2)\n"
    "v = ''\n"
    "do i = 1 to words(sel)\n"
    "  it = word(sel, i)\n"
    "  'EXTRACT' it\n"
    "  v = v value(it)\n"
    "end\n"
    "return 'STRING' strip(v)\n"
    "syntax: return 'STRING err' rc\n";

std::string ask(const Server& s, const std::string& selector) {
  return page_text(kvtest::exchange(s.port(), "GET /" + escaped(selector) + " HTTP/1.0\r\n\r\n"));
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string store_value(const Server& s, const std::string& name) {
  return read_file(s.dir() + "/" + store_dir(s.port()) + "/" + name);
}

// Before another server starts in the same directory: the harness appends
// to the console files and waits for the listening line in them.
void drop_console_files(const Server& s) {
  std::remove((s.dir() + "/stdout.txt").c_str());
  std::remove((s.dir() + "/stderr.txt").c_str());
}

std::string with_port(const char* format, int port) {
  char b[256];
  std::snprintf(b, sizeof b, format, port);
  return b;
}

// Settings changed in one run are written at the close and restored by the
// next run on the port, which binds at once although the first run's closed
// connections linger. A server on another port of the same user keeps a
// store of its own: it starts from the defaults, and its filter and data
// directory from the command line are saved there, leaving the first port's
// values alone.
TEST(SavedSettings, RoundTripAndOneStorePerPort) {
  ServerSetup setup;
  setup.filter_source = kFilter;
  setup.files["data2/x"] = "";
  Server first(setup);
  ASSERT_TRUE(first.start());
  EXPECT_EQ(ask(first, "!'SET LIMITCLIENTS 33'; a = rc; 'SET FASTFILE ON'; b = rc;"
                       " 'SET AUDITSELECT ON'; return 'STRING' a b rc"),
            "0 0 0");
  const std::string datadir = ask(first, "DATADIR");
  EXPECT_EQ(first.stop(), 1);
  const std::string saved =
      with_port("KelvaneW 3.00 %d 33 75 0 1111111110 1200 60 600 1110110 5 10 50 5 100 333 0",
                first.port());
  const std::string filter = "KvFilter." + std::to_string(first.port());
  EXPECT_EQ(store_value(first, "Settings"), saved);
  EXPECT_EQ(store_value(first, "Filter"), filter);
  EXPECT_EQ(store_value(first, "DataDir"), datadir);
  const std::string first_console = first.console();
  EXPECT_EQ(first_console.find("failed"), std::string::npos) << first_console;
  drop_console_files(first);

  ServerSetup again = setup;
  again.dir = first.dir();
  again.port = first.port();
  again.files.clear();
  {
    Server second(again);
    ASSERT_TRUE(second.start());
    EXPECT_EQ(ask(second, "LIMITCLIENTS FASTFILE AUDITSELECT LIMITTIMETOTAL"), "33 ON ON 1200");
    EXPECT_EQ(second.stop(), 1);
    // AUDITSELECT is in force from the start: the request has its S record.
    EXPECT_EQ(records_starting(second.audit(), "S 1 GET /").size(), 1u) << second.audit();
    EXPECT_EQ(store_value(second, "Settings"), saved);
    drop_console_files(second);
  }

  ServerSetup other;
  other.dir = first.dir();
  other.filter_name = "other";
  other.filter_source = kFilter;
  other.args = {"FILTER", "other", "DATADIR", first.dir() + "/data2"};
  Server third(other);
  ASSERT_NE(third.port(), first.port());
  ASSERT_TRUE(third.start());
  const std::string port3 = std::to_string(third.port());
  EXPECT_EQ(ask(third, "LIMITCLIENTS FASTFILE AUDITSELECT FILTER"), "20 OFF OFF other." + port3);
  const std::string datadir3 = ask(third, "DATADIR");
  EXPECT_NE(datadir3.find("/data2"), std::string::npos) << datadir3;
  EXPECT_EQ(third.stop(), 1);
  // Nothing was changed with SET: no settings string for this port.
  EXPECT_FALSE(exists(third.dir() + "/" + store_dir(third.port()) + "/Settings"));
  EXPECT_EQ(store_value(third, "Filter"), "other." + port3);
  EXPECT_EQ(store_value(third, "DataDir"), datadir3);
  EXPECT_EQ(third.console().find("failed"), std::string::npos) << third.console();
  EXPECT_EQ(store_value(first, "Settings"), saved);
  EXPECT_EQ(store_value(first, "Filter"), filter);
  EXPECT_EQ(store_value(first, "DataDir"), datadir);
}

// Two servers of one user (one store root) in their own directories, each
// with only its default filter, as the HTTP and the Gopher example are run:
// the second neither takes the first one's saved filter or data directory
// nor gives it its own, while both run and after restarts of each.
TEST(SavedSettings, TwoServersOfOneUserKeepTheirOwnFilters) {
  ServerSetup web;
  web.filter_source = "return 'STRING web'\n";
  Server http(web);
  const std::string config = http.dir() + "/config";
  ASSERT_TRUE(http.start());
  EXPECT_EQ(body_of(exchange(http.port(), "GET / HTTP/1.0\r\n\r\n")), response_page("web"));
  EXPECT_EQ(http.stop(), 1);
  ASSERT_EQ(store_value(http, "Filter"), "KvFilter." + std::to_string(http.port()));
  drop_console_files(http);

  ServerSetup hole;
  hole.http = false;
  hole.filter_source = "return 'STRING hole'\n";
  hole.env["XDG_CONFIG_HOME"] = config;
  Server gopher(hole);
  ASSERT_TRUE(gopher.start()) << gopher.errors();
  ServerSetup web_again = web;
  web_again.dir = http.dir();
  web_again.port = http.port();
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    Server restarted(web_again);
    ASSERT_TRUE(restarted.start()) << restarted.errors();
    EXPECT_EQ(body_of(exchange(restarted.port(), "GET / HTTP/1.0\r\n\r\n")),
              response_page("web"));
    EXPECT_EQ(exchange(gopher.port(), "\r\n"), "hole\r\n.\r\n");
    EXPECT_EQ(restarted.stop(), 1);
    drop_console_files(restarted);
  }
  EXPECT_EQ(gopher.stop(), 1);
  EXPECT_EQ(read_file(http.dir() + "/" + store_dir(gopher.port()) + "/Filter"),
            "KvFilter." + std::to_string(gopher.port()));
  EXPECT_EQ(read_file(http.dir() + "/" + store_dir(gopher.port()) + "/DataDir"),
            gopher.dir() + "/KvGopher/");
  EXPECT_EQ(store_value(http, "Filter"), "KvFilter." + std::to_string(http.port()));
  EXPECT_EQ(store_value(http, "DataDir"), http.dir() + "/KvHTTP/");
  EXPECT_FALSE(exists(gopher.dir() + "/config")) << "the gopher server used its own store";
}

// A SET is in the store before the filter goes on: a kill -9 right after
// its answer loses nothing, and the next run has the value. Only the values
// that changed are written, once.
TEST(SavedSettings, SetIsStoredBeforeItsAnswer) {
  ServerSetup setup;
  setup.filter_source = kFilter;
  setup.args = {"DIAG"};
  Server s(setup);
  ASSERT_TRUE(s.start());
  EXPECT_EQ(ask(s, "!'SET LIMITBODY 77'; return 'STRING' rc"), "0");
  const std::string saved = with_port(
      "KelvaneW 3.00 %d 20 75 0 1011111110 1200 60 600 1110100 5 10 77 5 100 333 0", s.port());
  EXPECT_EQ(store_value(s, "Settings"), saved);
  EXPECT_EQ(store_value(s, "Filter"), "KvFilter." + std::to_string(s.port()));
  // A SET that stores the value in force writes nothing again.
  EXPECT_EQ(ask(s, "!'SET LIMITBODY 77'; return 'STRING' rc"), "0");
  std::string console = s.console();
  EXPECT_EQ(count_of(console, "Set string '" + saved + "' saved\n"), 1u) << console;
  s.signal(SIGKILL);
  EXPECT_EQ(s.wait_exit(5000), -2);
  drop_console_files(s);

  ServerSetup again = setup;
  again.dir = s.dir();
  again.port = s.port();
  again.files.clear();
  Server next(again);
  ASSERT_TRUE(next.start());
  EXPECT_EQ(ask(next, "LIMITBODY"), "77");
  EXPECT_EQ(next.stop(), 1);
}

// The Watchdog's save stays for a change SET could not store: with the
// settings value a directory SET's save fails (said on the console); once the
// directory is gone, the Watchdog (cycling every second with
// LIMITTIMEINACTIVE 1) writes the change at its ninth cycle while the server
// runs, and nothing is left for the close.
TEST(SavedSettings, WatchdogSavesWhatSetCouldNotStore) {
  ServerSetup setup;
  setup.filter_source = kFilter;
  setup.store["Settings/inside"] = "";
  setup.args = {"DIAG"};
  Server s(setup);
  ASSERT_TRUE(s.start());
  EXPECT_EQ(ask(s, "!'SET LIMITTIMETOTAL 60'; a = rc; 'SET LIMITTIMEINACTIVE 1'; b = rc;"
                   " 'SET LIMITCLIENTS 44'; return 'STRING' a b rc"),
            "0 0 0");
  EXPECT_TRUE(s.wait_console("RSVE failed 21\n", 2000)) << s.console();
  const std::string value = s.dir() + "/" + store_dir(s.port()) + "/Settings";
  ASSERT_EQ(::unlink((value + "/inside").c_str()), 0);
  ASSERT_EQ(::rmdir(value.c_str()), 0);

  const std::string saved = with_port(
      "KelvaneW 3.00 %d 44 75 0 1011111110 60 1 600 1110100 5 10 50 5 100 333 0", s.port());
  bool changed = false;
  for (int i = 0; i < 200 && !changed; i++) {
    changed = store_value(s, "Settings") == saved;
    if (!changed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(changed) << store_value(s, "Settings");
  EXPECT_EQ(s.wait_exit(0), -1) << "the server ended";
  EXPECT_TRUE(s.wait_console("Set string '" + saved + "' saved\n", 2000)) << s.console();
  EXPECT_EQ(ask(s, "LIMITCLIENTS"), "44");

  // Nothing is left to save at the close.
  EXPECT_EQ(s.stop(), 1);
  std::string console = s.console();
  EXPECT_EQ(console.find("Set string"), console.rfind("Set string")) << console;
}

// First run: no store, defaults, nothing printed; the close creates the store
// with the filter name and the data directory but no settings string, as no
// setting was changed.
TEST(SavedSettings, MissingStoreIsCreatedAtTheClose) {
  ServerSetup setup;
  setup.filter_source = kFilter;
  Server s(setup);
  ASSERT_TRUE(s.start());
  EXPECT_EQ(ask(s, "LIMITCLIENTS LIMITTIMETOTAL"), "20 1200");
  const std::string datadir = ask(s, "DATADIR");
  EXPECT_EQ(s.stop(), 1);
  EXPECT_EQ(s.console().find("failed"), std::string::npos) << s.console();
  EXPECT_EQ(store_value(s, "Filter"), "KvFilter." + std::to_string(s.port()));
  EXPECT_EQ(store_value(s, "DataDir"), datadir);
  EXPECT_FALSE(exists(s.dir() + "/" + store_dir(s.port()) + "/Settings"));
}

// A store that is a regular file, the directory above every port's store or
// the port's own, can be neither read nor created.
TEST(SavedSettings, StoreThatIsAFile) {
  for (bool root : {true, false}) {
    SCOPED_TRACE(root ? "the root of the stores" : "the port's store");
    ServerSetup setup;
    setup.filter_source = kFilter;
    setup.port = free_port();
    const std::string file = root ? kStoreRoot : store_dir(setup.port);
    setup.files[file] = "not a directory";
    Server s(setup);
    ASSERT_TRUE(s.start());
    std::string console = s.console();
    size_t rok = console.find("ROK failed 20\n");
    EXPECT_NE(rok, std::string::npos) << console;
    EXPECT_LT(rok, console.find("Waiting for clients")) << console;
    EXPECT_EQ(ask(s, "!'SET LIMITCLIENTS 30'; return 'STRING' rc"), "0");
    EXPECT_EQ(s.stop(), 1);
    EXPECT_NE(s.console().find("RCKE failed 20\n"), std::string::npos) << s.console();
    EXPECT_EQ(read_file(s.dir() + "/" + file), "not a directory");
  }
}

// A settings value that is a directory cannot be read (defaults stay) nor
// written: the save stops there, so neither DataDir nor Filter is written.
TEST(SavedSettings, SettingsValueThatCannotBeWritten) {
  ServerSetup setup;
  setup.filter_source = kFilter;
  setup.store["Settings/inside"] = "KelvaneW 3.00 80 33";
  Server s(setup);
  ASSERT_TRUE(s.start());
  EXPECT_EQ(ask(s, "!'SET LIMITCLIENTS 30'; return 'STRING' rc"), "0");
  EXPECT_EQ(s.stop(), 1);
  std::string console = s.console();
  EXPECT_NE(console.find("RSVE failed 21\n"), std::string::npos) << console;
  EXPECT_EQ(console.find("ROK failed"), std::string::npos) << console;
  EXPECT_FALSE(exists(s.dir() + "/" + store_dir(s.port()) + "/Filter"));
  EXPECT_FALSE(exists(s.dir() + "/" + store_dir(s.port()) + "/DataDir"));
}

const char kItems[] =
    "LIMITCLIENTS LIMITWARNING AUDITACCEPT AUDITSELECT AUDITCOMPLETE AUDITINFO AUDITERROR "
    "AUDITFAIL AUDITUSER AUDITGMT AUDITLIMIT AUDITLAZY LIMITTIMETOTAL LIMITTIMEINACTIVE "
    "LIMITSTARTWAIT MENUBAR SURFACE RESPONSEGOALSHOW SOUNDS SOUNDALL FASTFILE FASTFILTER "
    "LIMITFILES LIMITHEADER LIMITBODY RESPONSEGOAL LIMITTIMEWAIT";
const char kDefaults[] =
    "20 75 ON OFF ON ON ON ON ON ON ON OFF 1200 60 600 ON ON ON OFF ON OFF OFF 5 10 50 0.333 0";

struct StoredCase {
  const char* name;
  std::string stored;
  std::string values;  // of kItems after the start
};

std::string padded(std::string s, size_t length) {
  s.resize(length, ' ');
  return s;
}

TEST(SavedSettings, StoredStringsRestoredWordByWordOrIgnored) {
  const std::string full = "KelvaneW 3.00 8080 33 50 0 0100111001 900 30 100 0110011 7 20 60 5 50 500 15";
  const std::string full_values =
      "33 50 OFF ON OFF OFF ON ON ON OFF OFF ON 900 30 100 ON ON ON OFF OFF ON ON 7 20 60 0.5 15";
  const std::vector<StoredCase> cases = {
      {"every word restored", full, full_values},
      {"port word not a number",
       "KelvaneW 3.00 x 33 50 0 0100111001 900 30 100 0110011 7 20 60 5 50 500 15", kDefaults},
      {"port word 0", "KelvaneW 3.00 0 33 50 0 0100111001 900 30 100 0110011 7 20 60 5 50 500 15",
       kDefaults},
      {"port word 65536",
       "KelvaneW 3.00 65536 33 50 0 0100111001 900 30 100 0110011 7 20 60 5 50 500 15", kDefaults},
      {"port word 65535",
       "KelvaneW 3.00 65535 33 50 0 0100111001 900 30 100 0110011 7 20 60 5 50 500 15",
       full_values},
      {"only seven words", "KelvaneW 3.00 80 33 50 0 0111111110",
       "33 50 OFF ON ON ON ON ON ON ON ON OFF 1200 60 600 ON ON ON OFF ON OFF OFF 5 10 50 0.333 0"},
      {"flag word of seven characters",
       "KelvaneW 3.00 80 20 75 0 1011111 1200 60 600 1110100 5 10 50 5 100 333 0",
       "20 75 ON OFF ON ON ON ON ON OFF ON OFF 1200 60 600 ON ON ON OFF ON OFF OFF 5 10 50 0.333 0"},
      {"flag word of five characters",
       "KelvaneW 3.00 80 20 75 0 01000 1200 60 600 1110100 5 10 50 5 100 333 0", kDefaults},
      {"words outside their bounds",
       "KelvaneW 3.00 80 0 0 0 1011111110 1000000000 60 600 0110100 0 0 1000001 0 0 10001 "
       "1000000000",
       kDefaults},
      {"bounds that are allowed",
       "KelvaneW 3.00 80 1000001 100 0 1011111110 0 0 0 1110100 100 1000000 0 1 1 10000 "
       "999999999",
       "1000001 100 ON OFF ON ON ON ON ON ON ON OFF 0 0 0 ON ON ON OFF ON OFF OFF 100 1000000 0 "
       "10 999999999"},
      {"LIMITTIMEINACTIVE above LIMITTIMETOTAL",
       "KelvaneW 3.00 80 20 75 0 1011111110 60 90 600 1110100 5 10 50 5 100 333 0",
       "20 75 ON OFF ON ON ON ON ON ON ON OFF 90 90 600 ON ON ON OFF ON OFF OFF 5 10 50 0.333 0"},
      {"words that are not numbers",
       "KelvaneW 3.00 80 abc 50 0 1011111110 12x 30 +5 1110100 5 -1 1.5 5 100 333 7",
       "20 50 ON OFF ON ON ON ON ON ON ON OFF 1200 30 5 ON ON ON OFF ON OFF OFF 5 10 50 0.333 7"},
      {"180 characters with a word after the eighteenth", padded(full + " 99", 180), full_values},
      {"181 characters", padded(full, 181), kDefaults},
      {"a line end after the value, as an editor leaves it", full + "\n", full_values},
      {"a CR LF after the value", full + "\r\n", full_values},
  };
  for (const StoredCase& c : cases) {
    SCOPED_TRACE(c.name);
    ServerSetup setup;
    setup.filter_source = kFilter;
    setup.store["Settings"] = c.stored;
    Server s(setup);
    ASSERT_TRUE(s.start());
    EXPECT_EQ(ask(s, kItems), c.values);
    EXPECT_EQ(s.stop(), 1);
    EXPECT_EQ(s.console().find("failed"), std::string::npos) << s.console();
    EXPECT_EQ(s.errors(), "");
  }
}

// A saved LIMITFILES above 100 is a fatal failure at the start: the server
// never listens and ends with code 8 by itself.
TEST(SavedSettings, LimitFilesAbove100IsFatal) {
  ServerSetup setup;
  setup.filter_source = kFilter;
  setup.store["Settings"] =
      "KelvaneW 3.00 80 20 75 0 1011111110 1200 60 600 1110100 101 10 50 5 100 333 0";
  Server s(setup);
  ASSERT_TRUE(s.start(false));
  EXPECT_EQ(s.wait_exit(), 8);
  EXPECT_NE(s.errors().find("Bad value to NewFilesPer: 101"), std::string::npos) << s.errors();
  EXPECT_EQ(s.console().find("Waiting for clients"), std::string::npos) << s.console();
}

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// A kill during a save leaves "<value>.tmp.<pid>" beside the values; the next
// start removes those whose process is gone, and leaves a running one's.
TEST(SavedSettings, StaleTemporaryFilesAreRemovedAtTheStart) {
  pid_t gone = ::fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  int status;
  ::waitpid(gone, &status, 0);
  const std::string dead = std::to_string(gone), alive = std::to_string(::getpid());
  ServerSetup setup;
  setup.filter_source = kFilter;
  setup.store["Settings.tmp." + dead] = "KelvaneW 3.00 half a sa";
  setup.store["Filter.tmp." + dead] = "";
  setup.store["DataDir.tmp." + alive] = "/in/progress/";
  setup.store["notes.tmp.x"] = "not ours";
  Server s(setup);
  ASSERT_TRUE(s.start());
  const std::string store = s.dir() + "/" + store_dir(s.port()) + "/";
  EXPECT_FALSE(file_exists(store + "Settings.tmp." + dead));
  EXPECT_FALSE(file_exists(store + "Filter.tmp." + dead));
  EXPECT_TRUE(file_exists(store + "DataDir.tmp." + alive));
  EXPECT_TRUE(file_exists(store + "notes.tmp.x"));
  EXPECT_EQ(s.stop(), 1);
}

}  // namespace
}  // namespace kvtest
