// EXTRACT and QUERY end to end: every item with its value form, the upper-
// cased variables, the console lines of QUERY, the time-zone items and the
// refusals with their result codes and error records.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <map>
#include <regex>

#include "harness.h"

namespace kvtest {
namespace {

// A filter that runs its selector as REXX.
const char kSnippetFilter[] =
    "parse arg src, req, sel\n"
    "signal on syntax\n"
    "interpret sel\n"
    "return 'STRING none'\n"
    "syntax: return 'STRING err' rc\n";

// Sends the REXX text as the selector of one GET and returns the page's text. Each call is one
// transaction for the server, so the calls made before it fix the transaction numbers that later
// checks expect.
std::string run(int port, const std::string& rexx) {
  return page_text(kvtest::exchange(port, "GET /" + escaped(rexx) + " HTTP/1.0\r\n\r\n"));
}

// Zero-padded fields, largest unit first, make 19 characters whose string order is also time
// order; the range checks below compare them as plain strings. The zone is that of the test
// process.
std::string time_text(time_t t) {
  struct tm tm;
  localtime_r(&t, &tm);
  char b[32];
  std::snprintf(b, sizeof b, "%04d.%02d.%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return b;
}

const char kTime[] = "[0-9]{4}\\.[0-9]{2}\\.[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";
// Seconds with at most three decimals and no trailing zero: "0", "12", "0.05" and "1.333" match,
// "0.50" and "1.000" do not.
const char kSeconds[] = "(0|[1-9][0-9]*(\\.[0-9]{0,2}[1-9])?|0\\.[0-9]{0,2}[1-9])";

// The items in the order the server tests them, each asked in its own
// request through the EXTRACT command, the EXTRACT function and QUERY.
TEST(Extract, EveryItemWithItsValueForm) {
  ServerSetup setup;
  // One run asks for the item three ways. The command sets a variable named by the upper-cased
  // item, which value() reads back, then the function returns it, then QUERY prints it. LIMITBODY
  // answers "0 0|50|50|", and the bars keep an empty value or outer blanks visible.
  setup.filter_source =
      "parse arg src, req, item\n"
      "'EXTRACT' item\n"
      "r1 = rc\n"
      "v = value(translate(item))\n"
      "f = EXTRACT(item)\n"
      "'QUERY' item\n"
      "return 'STRING' r1 rc'|'v'|'f'|'\n";
  Server s(setup);
  ASSERT_TRUE(s.start());
  const std::vector<std::string> items = {
      "DIAG", "DIAG2", "DIAGMSG", "TEST", "TRACE", "AUDITACCEPT", "AUDITCOMPLETE", "AUDITERROR",
      "AUDITLIMIT", "AUDITFAIL", "AUDITGMT", "AUDITLAZY", "AUDITINFO", "AUDITSELECT",
      "AUDITUSER", "MENUBAR", "SURFACE", "HIDDEN", "SOUNDS", "SOUNDALL", "FASTFILE",
      "FASTFILTER", "NETBUFFER", "RESPONSEGOALSHOW", "FILTER", "DATADIR", "BYTESREAD",
      "BYTESSENT", "BYTESREADTOTAL", "BYTESSENTTOTAL", "LASTACCEPT", "LASTIDLE", "LASTRESET",
      "LASTSTART", "LASTSECOND", "LIMITCLIENTS", "LIMITFILES", "LIMITBODY", "LIMITHEADER",
      "LIMITTIMEINACTIVE", "LIMITTIMETOTAL", "LIMITTIMEWAIT", "LIMITSTARTWAIT", "LIMITWARNING",
      "CLIENTADDR", "CLIENTMETHOD", "CLIENTPORT", "CLIENTPROTOCOL", "ELAPSED", "CLIENTS",
      "ERRORS", "LIMITS", "PEAKCLIENTS", "GMTOFFSET", "GMTSET", "RESPONSEOVER", "RESPONSETIME",
      "READWAITTIME", "RESPONSEGOAL", "SELECTOR", "SERVERADDR", "SERVERPORT", "SERVERSOFTWARE",
      "SERVERPROTOCOL", "TRANSACTION", "TRANSACTIONS", "REQUEST", "REQUESTS"};
  // Values that must hold whichever request asks. They are plain text, and the loop turns only
  // their dots into pattern form, so an entry with another regex sign would need escaping there
  // too. BYTESSENT is 0 because the filter asks before its answer goes out.
  const std::map<std::string, std::string> fixed = {
      {"DIAG", "OFF"}, {"DIAG2", "OFF"}, {"DIAGMSG", "OFF"}, {"TEST", "OFF"}, {"TRACE", "OFF"},
      {"AUDITACCEPT", "ON"}, {"AUDITCOMPLETE", "ON"}, {"AUDITERROR", "ON"}, {"AUDITLIMIT", "ON"},
      {"AUDITFAIL", "ON"}, {"AUDITGMT", "ON"}, {"AUDITLAZY", "OFF"}, {"AUDITINFO", "ON"}, {"AUDITSELECT", "OFF"},
      {"AUDITUSER", "ON"}, {"MENUBAR", "ON"}, {"SURFACE", "ON"}, {"HIDDEN", "OFF"},
      {"SOUNDS", "OFF"}, {"SOUNDALL", "ON"}, {"FASTFILE", "OFF"}, {"FASTFILTER", "OFF"},
      {"NETBUFFER", "ON"}, {"RESPONSEGOALSHOW", "ON"}, {"BYTESSENT", "0"},
      {"LIMITCLIENTS", "20"}, {"LIMITFILES", "5"}, {"LIMITBODY", "50"}, {"LIMITHEADER", "10"},
      {"LIMITTIMEINACTIVE", "60"}, {"LIMITTIMETOTAL", "1200"}, {"LIMITTIMEWAIT", "0"},
      {"LIMITSTARTWAIT", "600"}, {"LIMITWARNING", "75"}, {"CLIENTADDR", "127.0.0.1"},
      {"CLIENTMETHOD", "GET"}, {"CLIENTPROTOCOL", "HTTP/1.0"},
      {"ERRORS", "0"}, {"LIMITS", "0"}, {"GMTOFFSET", "0"},
      {"GMTSET", "OFF"}, {"RESPONSEGOAL", "0.333"}, {"SERVERADDR", "127.0.0.1"},
      {"SERVERSOFTWARE", "KelvaneW/3.00"}, {"SERVERPROTOCOL", "HTTP/1.0"},
  };
  // The test's own sums, kept to predict the server's totals. "GET /DIAG" with its line ends is 22
  // bytes and "GET /diag2" is 23, so read_total is 45 after two requests.
  size_t read_total = 0, sent_total = 0;
  std::map<std::string, std::string> got;
  for (size_t i = 0; i < items.size(); i++) {
    const std::string& item = items[i];
    const int n = int(i) + 1;  // transaction and request number
    // Odd requests ask in lower case: names are matched without regard to case.
    std::string asked = item;
    if (i % 2 == 1)
      for (char& c : asked) c = char(std::tolower(static_cast<unsigned char>(c)));
    const std::string request = "GET /" + asked + " HTTP/1.0\r\n\r\n";
    read_total += request.size();
    Client c(s.port());
    ASSERT_TRUE(c.connected());
    // The client's own port is picked by the system, so it has to be read from the connected
    // socket to know what CLIENTPORT should say.
    sockaddr_in me{};
    socklen_t len = sizeof me;
    ::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&me), &len);
    const time_t before = time(nullptr);
    ASSERT_TRUE(c.send(request));
    const std::string response = c.read_all();
    const time_t after = time(nullptr);

    // From here on want is a regular expression, not a literal value; it must match the whole
    // answer.
    std::string want;
    if (auto f = fixed.find(item); f != fixed.end()) {
      // Without the escape, the dot in "0.333" would accept any character; it becomes "0\.333".
      want = std::regex_replace(f->second, std::regex("[.]"), "\\.");
    } else if (item == "CLIENTS" || item == "PEAKCLIENTS") {
      // A connection is closed before its completion record is written and it
      // leaves the client count, so earlier ones may still be counted.
      want = "[1-9]";
    } else if (item == "FILTER") {
      want = "(.*/)?KvFilter\\." + std::to_string(s.port());
    } else if (item == "DATADIR") {
      want = ".+";
    } else if (item == "BYTESREAD") {
      want = std::to_string(request.size());
    } else if (item == "BYTESREADTOTAL") {
      // This request is already in read_total, as the server has read it by the time the filter
      // runs.
      want = std::to_string(read_total);
    } else if (item == "BYTESSENTTOTAL") {
      // Holds only the earlier responses: this one is added at the end of the pass, since the
      // filter asks before it is sent.
      want = std::to_string(sent_total);
    } else if (item.compare(0, 4, "LAST") == 0) {
      want = kTime;
    } else if (item == "CLIENTPORT") {
      want = std::to_string(ntohs(me.sin_port));
    } else if (item == "ELAPSED" || item == "RESPONSETIME" || item == "READWAITTIME") {
      want = kSeconds;
    } else if (item == "RESPONSEOVER") {
      // The request that asks is not yet counted. RESPONSEOVER is the 56th item, so 55 is
      // expected.
      want = std::to_string(n - 1);
    } else if (item == "SELECTOR") {
      // The selector comes back in the case it was sent, so this compares with asked and not item.
      // SELECTOR has the odd index 59 and is therefore expected as "selector".
      want = asked;
    } else if (item == "SERVERPORT") {
      want = std::to_string(s.port());
    } else {  // TRANSACTION, TRANSACTIONS, REQUEST, REQUESTS
      want = std::to_string(n);
    }
    const std::string text = page_text(response);
    std::smatch m;
    // The two zeros are the RCs of EXTRACT and QUERY. The match must be fatal on failure because
    // the groups are read right after it.
    ASSERT_TRUE(std::regex_match(text, m, std::regex("0 0\\|(.*)\\|(.*)\\|"))) << item << ": " << text;
    const std::string value = m[1], function_value = m[2];
    EXPECT_TRUE(std::regex_match(value, std::regex(want))) << item << " = '" << value << "'";
    // These two can move on between the three askings, so the function's value is not compared and
    // only the item's name is looked for on the console.
    if (item == "LASTSECOND" || item == "ELAPSED") {
      EXPECT_TRUE(s.wait_console("\n" + item + " ", 2000)) << item;
    } else {
      EXPECT_EQ(function_value, value) << item;
      EXPECT_TRUE(s.wait_console("\n" + item + " " + value + "\n", 2000)) << item;
    }
    if (item == "LASTSECOND" || item == "LASTACCEPT") {
      EXPECT_GE(value, time_text(before)) << item;
      EXPECT_LE(value, time_text(after)) << item;
    }
    got[item] = value;
    sent_total += response.size();
  }
  // Nothing resets the statistics in this run, so the reset time is still the start time.
  EXPECT_EQ(got["LASTRESET"], got["LASTSTART"]);
  EXPECT_LE(got["LASTSTART"], got["LASTIDLE"]);
  // QUERY shows the upper-cased name and the value on a line of its own.
  std::smatch m;
  const std::string console = s.console();
  EXPECT_TRUE(std::regex_search(console, m, std::regex("\nLIMITBODY 50\r?\n"))) << console;
  EXPECT_TRUE(std::regex_search(console, m, std::regex("\nDIAG2 OFF\r?\n"))) << console;
  EXPECT_EQ(s.stop(), 1);
  // No error record at all shows that each name was accepted, those asked in lower case included.
  EXPECT_TRUE(records_starting(s.audit(), "E ").empty()) << s.audit();
}

TEST(Extract, TimeZoneItems) {
  // An empty report_line means the statistics must not mention the offset.
  struct Case {
    std::string tz, gmtset, offset, function, report_line;
  };
  // EST5 is five hours west of GMT: -5 * 3600 = -18000. With GMTSET OFF the item still gives 0
  // while the function GMTOFFSET() gives "?".
  const Case cases[] = {
      {"", "OFF", "0", "?", ""},
      {"EST5", "ON", "-18000", "-18000", "Offset from GMT: -18000s"},
  };
  for (const Case& c : cases) {
    ServerSetup setup;
    setup.env = {{"TZ", c.tz}};
    setup.filter_source = kSnippetFilter;
    Server s(setup);
    ASSERT_TRUE(s.start());
    // REXX upper-cases plain symbols, so gmtset and gmtoffset read the variables EXTRACT has just
    // set, while the name followed by parentheses calls the function.
    EXPECT_EQ(run(s.port(), "'EXTRACT GMTSET GMTOFFSET'; return 'STRING' gmtset gmtoffset GMTOFFSET()"),
              c.gmtset + " " + c.offset + " " + c.function)
        << c.tz;
    const std::string report = run(s.port(), "'CONTROL STATISTICS'");
    EXPECT_EQ(report.find("Offset from GMT"), c.report_line.empty() ? std::string::npos
                                                                   : report.find(c.report_line))
        << c.tz << "\n" << report;
    // The comparison above also holds when both searches find nothing, so the presence of the
    // line, with its line end, needs this check of its own.
    if (!c.report_line.empty()) {
      EXPECT_NE(report.find(c.report_line + "\r\n"), std::string::npos);
    }
    // LASTSECOND is local time of the zone the server runs in.
    const std::string now = run(s.port(), "return 'STRING' EXTRACT('LASTSECOND')");
    time_t t = time(nullptr);
    struct tm tm;
    gmtime_r(&t, &tm);
    // Works from GMT so that the test's own zone plays no part. Adding 24 before the remainder
    // handles the day change: 03 GMT gives -2, then 22.
    int hour = tm.tm_hour - (c.tz.empty() ? 0 : 5);
    hour = (hour + 24) % 24;
    // Guards the substr and stoi below, which would throw on a short or odd answer. The hour
    // starts at position 11, after the date and a blank.
    ASSERT_EQ(now.size(), 19u) << now;
    const int shown = std::stoi(now.substr(11, 2));
    // The hour may have just turned; accept the next one too.
    EXPECT_TRUE(shown == hour || shown == (hour + 1) % 24) << c.tz << " " << now;
    EXPECT_EQ(s.stop(), 1);
  }
}

// SERVERPROTOCOL names the version the server speaks on the request, the
// one of its own status line; per request, also on a kept connection.
TEST(Extract, ServerProtocolIsTheVersionOfTheAnswer) {
  ServerSetup setup;
  setup.filter_source =
      "'EXTRACT SERVERPROTOCOL'\n"
      "v = serverprotocol'|'EXTRACT('serverprotocol')\n"
      "'VAR TYPE text/plain NAME v'\n";
  Server s(setup);
  ASSERT_TRUE(s.start());
  struct Case {
    std::string request_line;
    std::string version;  // of the status line and SERVERPROTOCOL; "" for no header
  };
  const Case cases[] = {
      {"GET /p HTTP/1.0", "HTTP/1.0"}, {"GET /p HTTP/1.1", "HTTP/1.1"},
      {"GET /p HTTP/1.2", "HTTP/1.1"}, {"GET /p HTTP/2.0", "HTTP/1.1"},
      {"GET /p HTTP/0.9", "HTTP/1.0"}, {"GET /p", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request_line);
    const bool header = !c.version.empty();
    const std::string response = exchange(
        s.port(), c.request_line + "\r\n" + (header ? "Host: x\r\nConnection: close\r\n\r\n" : ""));
    if (header) {
      EXPECT_EQ(response.substr(0, c.version.size() + 4), c.version + " 200") << response;
      EXPECT_EQ(body_of(response), c.version + "|" + c.version);
    } else {
      EXPECT_EQ(response, "HTTP/1.0|HTTP/1.0");
    }
  }
  // Two requests of a kept connection, each with its own version.
  const std::string both =
      exchange(s.port(), "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.0\r\n\r\n");
  const size_t second = both.find("HTTP/1.0 200");
  ASSERT_NE(second, std::string::npos) << both;
  EXPECT_EQ(both.substr(0, 12), "HTTP/1.1 200") << both;
  EXPECT_EQ(body_of(both.substr(0, second)), "HTTP/1.1|HTTP/1.1") << both;
  EXPECT_EQ(body_of(both.substr(second)), "HTTP/1.0|HTTP/1.0") << both;
  EXPECT_EQ(s.stop(), 1);
}

TEST(Extract, CommandFormsAndRefusals) {
  ServerSetup setup;
  setup.filter_source = kSnippetFilter;
  Server s(setup);
  ASSERT_TRUE(s.start());
  const int port = s.port();
  const std::string name50(50, 'Q');
  // The last ten letters differ from the first fifty, so a name cut at the wrong place would show
  // in the message.
  const std::string name60 = std::string(50, 'R') + "STUVWXYZAB";
  struct Case {
    std::string rexx, want, error;  // error: the E record's message, if any
  };
  // All cases share one server and run in order, so a case's position is its transaction number.
  // Inserting one shifts the numbers written into the expected texts and into the record checks
  // below. Variables preset to 'x' show what was set: in the fourth case TRANSACTION is filled in
  // before FOO is refused, and foo keeps its 'x'. Cases that change a limit put it back.
  const Case cases[] = {
      {"transaction = 'x'; clients = 'x'; 'EXTRACT clients transaction';"
       " return 'STRING' rc clients transaction",
       "0 1 1", ""},
      {"'extract LimitBody'; return 'STRING' rc limitbody LIMITBODY", "0 50 50", ""},
      // The connection of the request before may still count, just closed.
      {"'EXTRACT  CLIENTS   TRANSACTION '; return 'STRING' rc (clients >= 1) transaction", "0 1 3",
       ""},
      {"transaction = 'x'; foo = 'x'; 'EXTRACT TRANSACTION FOO'; return 'STRING' rc transaction foo",
       "26 4 x", "'FOO' is an unknown item for EXTRACT"},
      {"'EXTRACT TRANSACTION foo CLIENTS'; return 'STRING' rc", "26",
       "'FOO' is an unknown item for EXTRACT"},
      {"'QUERY FOO'; return 'STRING' rc", "26", "'FOO' is an unknown item for EXTRACT"},
      {"'EXTRACT'; return 'STRING' rc", "21", "No item given.  Try 'EXTRACT item [item]...'"},
      {"'EXTRACT   '; return 'STRING' rc", "21", "No item given.  Try 'EXTRACT item [item]...'"},
      {"'query'; return 'STRING' rc", "21", "No item given.  Try 'QUERY item [item]...'"},
      {"'EXTRACT " + name50 + "'; return 'STRING' rc", "26",
       "'" + name50 + "' is an unknown item for EXTRACT"},
      // A name longer than a word is cut at 50 characters.
      {"'EXTRACT " + name60 + "'; return 'STRING' rc", "26",
       "'" + std::string(50, 'R') + "' is an unknown item for EXTRACT"},
      // The function gives the name back unchanged for no item.
      {"return 'STRING' EXTRACT('NOSUCHITEM') EXTRACT('nosuch') EXTRACT('limitheader')",
       "NOSUCHITEM nosuch 10", ""},
      {"'SET LIMITBODY 64'; 'EXTRACT LIMITBODY'; r = limitbody; 'SET LIMITBODY 50';"
       " return 'STRING' r",
       "64", ""},
      {"'SET LIMITBODY 1000000'; 'SET LIMITCLIENTS 1000000'; 'EXTRACT LIMITBODY LIMITCLIENTS';"
       " 'SET LIMITBODY 50'; 'SET LIMITCLIENTS 20'; return 'STRING' limitbody limitclients",
       "1000000 1000000", ""},
      {"'SET DIAGMSG ON'; a = EXTRACT('DIAGMSG'); 'SET DIAGMSG OFF'; return 'STRING' a", "ON", ""},
  };
  int errors = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(run(port, c.rexx), c.want) << c.rexx;
    if (!c.error.empty()) {
      errors++;
      // The text carries no transaction number and three cases share the 'FOO' message, so this
      // wait cannot tell them apart; the numbered records and the final count below do.
      EXPECT_TRUE(s.wait_audit(c.error)) << c.rexx;
    }
  }
  // Each refusal counted once, as an error of its transaction.
  EXPECT_EQ(run(port, "return 'STRING' EXTRACT('ERRORS')"), std::to_string(errors));
  EXPECT_EQ(s.stop(), 1);
  const std::string audit = s.audit();
  EXPECT_TRUE(has_record(audit, "E 4 'FOO' is an unknown item for EXTRACT")) << audit;
  EXPECT_TRUE(has_record(audit, "E 6 'FOO' is an unknown item for EXTRACT")) << audit;
  EXPECT_TRUE(has_record(audit, "E 9 No item given.  Try 'QUERY item [item]...'")) << audit;
  EXPECT_EQ(int(records_starting(audit, "E ").size()), errors) << audit;
  // QUERY printed nothing for its refused item.
  EXPECT_EQ(s.console().find("FOO "), std::string::npos);
}

// The totals use the two-part count: beyond a million the units keep their
// six digits.
TEST(Extract, ByteTotalsPastAMillion) {
  ServerSetup setup;
  setup.filter_source = kSnippetFilter;
  Server s(setup);
  ASSERT_TRUE(s.start());
  const std::string big =
      kvtest::exchange(s.port(), "GET /" + escaped("x = copies('abcdefghij', 100005); 'VAR NAME x'") +
                             " HTTP/1.0\r\n\r\n");
  // Ten characters times 100005 copies. The exact size also shows that the variable went out
  // without a header. Split at a million this is 1 and 50, so units printed without padding would
  // read "150".
  ASSERT_EQ(big.size(), 1000050u);
  const std::string total = run(s.port(), "return 'STRING' EXTRACT('BYTESSENTTOTAL')");
  // The total covers the big answer alone, as the page reporting it has not been sent yet.
  EXPECT_EQ(total, std::to_string(big.size()));
  EXPECT_EQ(s.stop(), 1);
}

}  // namespace
}  // namespace kvtest
