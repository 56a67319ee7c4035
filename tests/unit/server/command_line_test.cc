// The command line: which argument lists are valid, what they set, and the
// console echo shown while DIAG is on.
#include "server/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/settings.h"

namespace kv {
namespace {

// Builds the argv that a real start would pass. The pointers borrow the strings in args, and those
// strings go away with the call, while the tests read the returned CommandLine afterwards.
CommandLine parse(std::vector<std::string> args, std::string* echo) {
  // Stands where main's argv[0] does, so a case's own words begin at index 1 and an empty list
  // still gives a count of 1.
  std::vector<const char*> argv{"kelvane"};
  // The loop variable has to be a reference: with a copy, c_str() would point into a string that
  // dies at the end of each round. args is not changed after this, so the pointers hold until the
  // parser returns.
  for (const auto& a : args) argv.push_back(a.c_str());
  return parse_command_line(int(argv.size()), argv.data(), echo);
}

// For tests that look only at the parsed result. The echo still goes to a real string, so the
// parser gets a non-null pointer from either overload.
CommandLine parse(std::vector<std::string> args) {
  std::string echo;
  return parse(std::move(args), &echo);
}

// Drops the parsed result and keeps the console text, so it serves refused command lines as well
// as valid ones.
std::string echo_of(std::vector<std::string> args) {
  std::string echo;
  parse(std::move(args), &echo);
  return echo;
}

// Each refused word is named, in order, with its value as given; a valid
// command line names none.
TEST(ParseCommandLine, FaultsNameTheWordAndWhy) {
  // One command line and the complete list of faults it must give; an empty list means the line is
  // valid.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> faults;  // "what: why"
  };
  // A fault shows the keyword in capitals but the value as typed: "Port" "+0" gives "PORT +0". A
  // word that is no keyword keeps its own case. When the value is absent the keyword stands alone,
  // whereas an empty value leaves a trailing blank, hence "ACCESSLOG : an empty file name". In a
  // conflict between two words, the later one is named.
  const Case cases[] = {
      {{"http", "port", "8080", "diag"}, {}},
      {{"Port", "+0"}, {"PORT +0: not a port from 1 to 65535"}},
      {{"port"}, {"PORT: no port number follows"}},
      {{"address"}, {"ADDRESS: no address follows"}},
      {{"proxy"}, {"PROXY: no list of addresses follows (such as 10.0.0.0/8,::1)"}},
      {{"realip", "10.0.0.1,"},
       {"REALIP 10.0.0.1,: an empty item in the list (two commas, or one at an end)"}},
      {{"proxy", "10.1.0.0/8"}, {"PROXY 10.1.0.0/8: '10.1.0.0/8' has address bits set past its prefix length"}},
      {{"PROXY", "lb.example"},
       {"PROXY lb.example: 'lb.example' is not an IPv4 or IPv6 address (nor a block such as "
        "10.0.0.0/8)"}},
      {{"http", "proxy", "10.0.0.0/8,::1", "realip", "127.0.0.1"}, {}},
      {{"gopher", "HTTP"}, {"HTTP: GOPHER came before it; a server speaks one protocol"}},
      {{"datadir"}, {"DATADIR: no value follows"}},
      {{"--HELP", "-v"},
       {"--HELP: not a keyword of the command line", "-v: not a keyword of the command line"}},
      {{"set"}, {"SET: no NAME=VALUE follows"}},
      {{"SET", "LIMITCLIENTS"}, {"SET LIMITCLIENTS: not NAME=VALUE, such as SET LIMITCLIENTS=500"}},
      {{"SET", "=5"}, {"SET =5: not NAME=VALUE, such as SET LIMITCLIENTS=500"}},
      {{"accesslog"}, {"ACCESSLOG: no file name follows"}},
      {{"ACCESSLOG", ""}, {"ACCESSLOG : an empty file name"}},
      {{"cert"}, {"CERT: no certificate file follows"}},
      {{"CERT", "a.pem"}, {"CERT a.pem: no KEY follows for this certificate"}},
      {{"KEY", "a.key"}, {"KEY a.key: no CERT before it names the certificate of this key"}},
      {{"CERT", "a.pem", "CERT", "b.pem", "KEY", "b.key"},
       {"CERT b.pem: the CERT before it has no KEY yet"}},
      {{"CERT", "a.pem", "KEY", "a.key", "KEY", "b.key"},
       {"KEY b.key: no CERT before it names the certificate of this key"}},
      // A value is taken whatever it is, so "frob" is PORT's, not a word.
      {{"port", "frob", "x"},
       {"PORT frob: not a port from 1 to 65535", "x: not a keyword of the command line"}},
  };
  for (const Case& c : cases) {
    CommandLine cl = parse(c.args);
    std::vector<std::string> faults;
    // Joins both halves of a fault so that one string comparison covers the word and the reason.
    for (const CommandLineFault& f : cl.faults) faults.push_back(f.what + ": " + f.why);
    // Compares whole lists, so an extra fault, a lost one or a changed order fails. The first
    // argument labels the failure, so a case here needs at least one argument.
    EXPECT_EQ(faults, c.faults) << c.args[0];
    // Ties the two results together: a line is valid exactly when it has no faults.
    EXPECT_EQ(cl.valid, c.faults.empty()) << c.args[0];
  }
}

// SET words are kept in order, each split at its first "=" (the value may
// hold more, or be empty); the name is checked only when they are applied.
TEST(ParseCommandLine, SetWordsAndTheAccessLog) {
  // SET words add up while ACCESSLOG replaces: three SETs give three entries, but of the two log
  // names only "final.log" remains. The keywords come in mixed case on purpose, and "logs/a b.log"
  // is one argument despite its blank.
  CommandLine cl = parse({"http", "SET", "LIMITCLIENTS=500", "accesslog", "logs/a b.log", "set",
                          "DIAGMSG=a=b", "Set", "FROB=", "ACCESSLOG", "final.log"});
  ASSERT_TRUE(cl.valid);
  // Must stop the test on a mismatch, as the lines below index the list and would otherwise read
  // past its end.
  ASSERT_EQ(cl.sets.size(), 3u);
  EXPECT_EQ(cl.sets[0].name + "|" + cl.sets[0].value, "LIMITCLIENTS|500");
  // The bar shows where the split fell: at the first "=" the result is "DIAGMSG|a=b", at the last
  // it would be "DIAGMSG=a|b".
  EXPECT_EQ(cl.sets[1].name + "|" + cl.sets[1].value, "DIAGMSG|a=b");
  EXPECT_EQ(cl.sets[2].name + "|" + cl.sets[2].value, "FROB|");
  EXPECT_EQ(cl.access_log, "final.log");
}

// CERT and KEY pairs, in order, each CERT with the KEY after it.
TEST(ParseCommandLine, CertificatePairsInOrder) {
  // The test creates none of these files, so a valid result here says only that the words pair up,
  // not that a certificate can be read.
  CommandLine cl = parse({"http", "port", "443", "cert", "a.pem", "key", "a.key", "CERT",
                          "/etc/b/full chain.pem", "KEY", "b.key"});
  ASSERT_TRUE(cl.valid);
  ASSERT_EQ(cl.tls_pairs.size(), 2u);
  EXPECT_EQ(cl.tls_pairs[0].cert + "|" + cl.tls_pairs[0].key, "a.pem|a.key");
  EXPECT_EQ(cl.tls_pairs[1].cert + "|" + cl.tls_pairs[1].key, "/etc/b/full chain.pem|b.key");
  EXPECT_TRUE(parse({"http"}).tls_pairs.empty());
}

TEST(ParseCommandLine, ProtocolAndPort) {
  // The last three fields count only in rows where valid is true. A port of 0 means that none was
  // given, which cannot be confused with a typed one because "PORT 0" is refused.
  struct Case {
    std::vector<std::string> args;
    bool valid, http, gopher;
    int port;
  };
  // Repeating the same protocol is accepted, while naming both is a conflict in either order. Port
  // numbers may carry a plus sign or leading zeros ("+80" and "0080" are both 80), the ends 1 and
  // 65535 are taken, and 0 and 65536 just outside them are refused.
  const Case cases[] = {
      {{}, true, false, false, 0},
      {{"http", "port", "8080"}, true, true, false, 8080},
      {{"port", "8080", "HTTP"}, true, true, false, 8080},
      {{"Gopher"}, true, false, true, 0},
      {{"PORT", "+80"}, true, false, false, 80},
      {{"PORT", "0080"}, true, false, false, 80},
      {{"PORT", "1"}, true, false, false, 1},
      {{"PORT", "65535"}, true, false, false, 65535},
      {{"PORT", "81", "PORT", "82"}, true, false, false, 82},
      {{"HTTP", "HTTP"}, true, true, false, 0},
      {{"PORT", "0"}, false, false, false, 0},
      {{"PORT", "65536"}, false, false, false, 0},
      {{"PORT", "-80"}, false, false, false, 0},
      {{"PORT", "x"}, false, false, false, 0},
      {{"PORT", "1234567890"}, false, false, false, 0},
      {{"PORT"}, false, false, false, 0},
      {{"HTTP", "GOPHER"}, false, true, false, 0},
      {{"GOPHER", "HTTP"}, false, false, true, 0},
      // A keyword with a value takes the next argument even when it is refused.
      {{"PORT", "HTTP"}, false, false, false, 0},
      {{"frob", "PORT", "81"}, false, false, false, 81},  // the rest is still read
  };
  for (const auto& c : cases) {
    std::string shown;
    // The label is built from all the words because the first case has none, so args[0] could not
    // be used here.
    for (const auto& a : c.args) shown += a + " ";
    CommandLine cl = parse(c.args);
    EXPECT_EQ(cl.valid, c.valid) << shown;
    if (!c.valid) continue;  // start-up ends then; the other fields do not matter
    EXPECT_EQ(cl.http, c.http) << shown;
    EXPECT_EQ(cl.gopher, c.gopher) << shown;
    EXPECT_EQ(cl.port, c.port) << shown;
  }
}

TEST(ParseCommandLine, DataDirAndFilterTakeTheirValueUpTo255Characters) {
  // One string on each side of the limit: 255 characters must pass and 256 must fail.
  const std::string at_limit(255, 'd'), over_limit(256, 'd');
  CommandLine cl = parse({"DATADIR", "d:\\web", "filter", "DIAG"});
  EXPECT_TRUE(cl.valid);
  EXPECT_EQ(cl.text("DATADIR"), "d:\\web");
  EXPECT_EQ(cl.text("FILTER"), "DIAG");  // taken as the value, not as the keyword
  EXPECT_FALSE(cl.given("DIAG"));

  // Both keywords at full length on one line, so neither value may cut into or shorten the other.
  cl = parse({"DATADIR", at_limit, "FILTER", at_limit});
  EXPECT_TRUE(cl.valid);
  EXPECT_EQ(cl.text("DATADIR"), at_limit);
  EXPECT_EQ(cl.text("FILTER"), at_limit);

  for (const char* kw : {"DATADIR", "FILTER"}) {
    EXPECT_FALSE(parse({kw, over_limit}).valid) << kw;
    EXPECT_FALSE(parse({kw}).valid) << kw;
    // The line as a whole is refused, yet HTTP is still recognised: an overlong value is consumed
    // with its keyword and reading goes on at the word after it.
    EXPECT_TRUE(parse({kw, over_limit, "HTTP"}).http) << kw;  // value consumed, HTTP read
  }
}

TEST(ParseCommandLine, SwitchesInAnyCase) {
  // Words are typed in mixed case but looked up in capitals: given("DIAG2") must find "Diag2".
  CommandLine cl = parse({"quietfail", "Diag2", "REUSE", "trace", "DiagMsg", "test"});
  EXPECT_TRUE(cl.valid);
  EXPECT_TRUE(cl.quietfail);
  EXPECT_TRUE(cl.given("DIAG2"));
  EXPECT_TRUE(cl.reuse);
  EXPECT_TRUE(cl.given("TRACE"));
  EXPECT_TRUE(cl.given("DIAGMSG"));
  EXPECT_TRUE(cl.given("TEST"));
  EXPECT_FALSE(cl.given("DIAG"));  // DIAG2 implies DIAG only after the whole line was read
  EXPECT_TRUE(parse({"diag"}).given("DIAG"));
}

TEST(ParseCommandLine, AddressTakesAnIPv4OrIPv6Literal) {
  struct Case {
    std::vector<std::string> args;
    bool valid;
    const char* address;  // as the server shows it
    bool v6;
  };
  const Case cases[] = {
      {{"HTTP"}, true, "0.0.0.0", false},  // none given: any IPv4 address
      {{"address", "127.0.0.1", "HTTP"}, true, "127.0.0.1", false},
      {{"ADDRESS", "0.0.0.0"}, true, "0.0.0.0", false},
      {{"Address", "255.255.255.255"}, true, "255.255.255.255", false},
      {{"ADDRESS", "10.1.2.3", "ADDRESS", "192.168.0.9"}, true, "192.168.0.9", false},  // the last counts
      {{"ADDRESS", "::1"}, true, "::1", true},
      {{"ADDRESS", "::"}, true, "::", true},  // the dual-stack listener
      {{"ADDRESS", "2001:DB8:0:0:0:0:0:5"}, true, "2001:db8::5", true},
      {{"ADDRESS", "::ffff:10.0.0.1"}, true, "10.0.0.1", false},  // an IPv4 listener
      {{"ADDRESS", "256.0.0.1"}, false, "", false},
      {{"ADDRESS", "1.2.3"}, false, "", false},
      {{"ADDRESS", "1.2.3.4.5"}, false, "", false},
      {{"ADDRESS", "1.2.3.4 "}, false, "", false},
      {{"ADDRESS", "localhost"}, false, "", false},
      {{"ADDRESS", "fe80::1%lo"}, false, "", false},  // no zones
      {{"ADDRESS", "[::1]"}, false, "", false},
      {{"ADDRESS", ":::"}, false, "", false},
      {{"ADDRESS", "1::2::3"}, false, "", false},
      {{"ADDRESS", ""}, false, "", false},
      {{"ADDRESS"}, false, "", false},
      {{"ADDRESS", "HTTP"}, false, "", false},  // the value is taken even when refused
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    CommandLine cl = parse(c.args);
    EXPECT_EQ(cl.valid, c.valid) << shown;
    // A refused line promises nothing about the address, so its text is compared only for valid
    // rows.
    if (c.valid) {
      char text[kAddressTextSize];
      format_address(cl.address, text);
      EXPECT_STREQ(text, c.address) << shown;
      EXPECT_EQ(cl.address.v6, c.v6) << shown;
    }
  }
  // HTTP was used up as the address, so it must not also select the protocol.
  EXPECT_FALSE(parse({"ADDRESS", "HTTP"}).http);
}

// The GNU options are exact words beside the keywords, which keep their
// meaning around them.
// PROXY and REALIP each take a list; the last one given counts.
TEST(ParseCommandLine, ProxyAndRealipTakeTheirLists) {
  NetAddress a, b;
  ASSERT_TRUE(parse_address("10.9.8.7", &a));
  ASSERT_TRUE(parse_address("::1", &b));
  CommandLine cl = parse({"http", "PROXY", "10.0.0.0/8,::1", "realip", "::1"});
  EXPECT_TRUE(cl.valid);
  EXPECT_TRUE(cl.proxy_peers.contains(a));
  EXPECT_TRUE(cl.proxy_peers.contains(b));
  // Shows that the lists are kept apart: a is in the PROXY list only, so finding it here would
  // mean that one list had spilled into the other.
  EXPECT_FALSE(cl.realip_peers.contains(a));
  EXPECT_TRUE(cl.realip_peers.contains(b));
  cl = parse({"proxy", "10.0.0.0/8", "proxy", "::1"});
  EXPECT_FALSE(cl.proxy_peers.contains(a));
  EXPECT_TRUE(parse({"http"}).proxy_peers.empty());
  // The echo repeats the keyword as typed, unlike the faults, which put it in capitals. A refused
  // list is quoted after "bad list".
  EXPECT_EQ(echo_of({"diag", "proxy", "::1", "realip", "x"}),
            "KelvaneW: 'diag' requested\nKelvaneW: 'proxy' requested -- ::1\n\n"
            "KelvaneW: 'realip' requested -- bad list 'x'\n\n");
}

TEST(ParseCommandLine, GnuOptionsBesideTheKeywords) {
  CommandLine cl = parse({"--check", "http", "port", "8080", "filter", "f.rex"});
  EXPECT_TRUE(cl.valid);
  EXPECT_TRUE(cl.check);
  EXPECT_FALSE(cl.help || cl.version);
  EXPECT_TRUE(cl.http);
  EXPECT_EQ(cl.port, 8080);
  EXPECT_EQ(cl.text("FILTER"), "f.rex");
  EXPECT_TRUE(parse({"--help"}).help);
  EXPECT_TRUE(parse({"gopher", "--version"}).version);
  EXPECT_FALSE(parse({"gopher"}).check);
  // Near misses of the options: wrong case, a short form, an unknown name, no dashes, and a value
  // attached. Each must be refused, since the options match as exact words while the keywords
  // ignore case.
  for (const char* other : {"--HELP", "-h", "--verbose", "check", "--check=1"})
    EXPECT_FALSE(parse({other}).valid) << other;
  // Every keyword appears in the usage text.
  const std::string usage = usage_text();
  // A new keyword or option is checked against the usage text only once it is added to this list.
  for (const char* word : {"HTTP", "GOPHER", "PORT", "ADDRESS", "PROXY", "REALIP", "DATADIR", "FILTER", "DIAG",
                           "DIAG2", "TRACE", "DIAGMSG", "TEST", "REUSE", "QUIETFAIL", "--check",
                           "--help", "--version", "kelvane(1)"})
    EXPECT_NE(usage.find(word), std::string::npos) << word;
}

// The switches set their settings; what a flag implies is turned on after
// the whole line was read, implied flags implying in turn.
TEST(ApplySettingSwitches, SwitchesAndWhatTheyImply) {
  struct Case {
    std::vector<std::string> args;
    uint8_t diag2, diag, trace, diagmsg, test;
  };
  // The implications form a chain in one direction: DIAG2 turns on DIAG, which turns on TRACE.
  // TRACE alone raises nothing else, and DIAGMSG and TEST stand outside the chain.
  const Case cases[] = {
      {{}, 0, 0, 0, 0, 0},
      {{"TRACE"}, 0, 0, 1, 0, 0},
      {{"diag"}, 0, 1, 1, 0, 0},
      {{"DIAG2"}, 1, 1, 1, 0, 0},
      {{"DIAGMSG", "TEST"}, 0, 0, 0, 1, 1},
  };
  // g_settings is shared by the whole process, so the test works from a copy and puts it back. The
  // zeros in the table also rely on these switches being off in that copy.
  const Settings saved = g_settings;
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    // Without this reset, flags would carry over between rows: diag2 set by the DIAG2 row would
    // still be 1 in the DIAGMSG row, which expects 0.
    g_settings = saved;
    apply_setting_switches(parse(c.args));
    EXPECT_EQ(g_settings.diag2.get(), c.diag2) << shown;
    EXPECT_EQ(g_settings.diag.get(), c.diag) << shown;
    EXPECT_EQ(g_settings.trace.get(), c.trace) << shown;
    EXPECT_EQ(g_settings.diagmsg.get(), c.diagmsg) << shown;
    EXPECT_EQ(g_settings.test.get(), c.test) << shown;
  }
  g_settings = saved;
  apply_setting_switches(parse({"DATADIR", "d:\\web", "FILTER", "f.rex"}));
  EXPECT_STREQ(g_settings.datadir, "d:\\web");
  EXPECT_STREQ(g_settings.filter, "f.rex");
  // Reached even after a failed check, because the EXPECT macros do not leave the test; an ASSERT
  // above could skip this and leave changed settings to later tests.
  g_settings = saved;
}

// The echo starts with the DIAG word itself: words before it are not shown afterwards, so "PORT 80
// diag" prints one line. DIAG2 prints nothing, since the DIAG it implies is turned on only after
// parsing.
TEST(ParseCommandLineEcho, ShownOnlyFromDiagOn) {
  EXPECT_EQ(echo_of({"PORT", "80"}), "");
  EXPECT_EQ(echo_of({"DIAG2", "PORT", "80"}), "");
  EXPECT_EQ(echo_of({"PORT", "80", "diag"}), "KelvaneW: 'diag' requested\n");
}

TEST(ParseCommandLineEcho, OutcomeOfEachArgument) {
  const std::string diag = "KelvaneW: 'DIAG' requested\n";
  // Each case begins with DIAG, so the second string holds only what follows that word's own line.
  // Overlong values are reported without being repeated. "ignored" for an unknown word describes
  // the echo only: such a word still makes the command line invalid.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"DIAG", "PORT", "80"}, "KelvaneW: 'PORT' requested-- 80\n\n"},
      {{"DIAG", "PORT", "x"}, "KelvaneW: 'PORT' requested -- bad number 'x'\n\n"},
      {{"DIAG", "PORT", "0"}, "KelvaneW: 'PORT' requested -- bad number '0'\n\n"},
      {{"DIAG", "PORT"}, "KelvaneW: 'PORT' requested -- without number\n\n"},
      {{"DIAG", "HTTP", "gopher"},
       "KelvaneW: 'HTTP' requested\nKelvaneW: 'gopher' requested -- protocol conflict\n\n"},
      {{"DIAG", "DATADIR", "d:\\web"}, "KelvaneW: 'DATADIR' requested -- d:\\web\n\n"},
      {{"DIAG", "DATADIR"}, "KelvaneW: 'DATADIR' requested -- without directory\n\n"},
      {{"DIAG", "DATADIR", std::string(256, 'd')},
       "KelvaneW: 'DATADIR' requested -- directory too long\n\n"},
      {{"DIAG", "FILTER", "kv"}, "KelvaneW: 'FILTER' requested -- kv\n\n"},
      {{"DIAG", "FILTER"}, "KelvaneW: 'FILTER' requested -- without name\n\n"},
      {{"DIAG", "FILTER", std::string(256, 'f')},
       "KelvaneW: 'FILTER' requested -- filter name too long\n\n"},
      {{"DIAG", "ADDRESS", "127.0.0.1"}, "KelvaneW: 'ADDRESS' requested -- 127.0.0.1\n\n"},
      {{"DIAG", "ADDRESS", "1.2.3"}, "KelvaneW: 'ADDRESS' requested -- bad address '1.2.3'\n\n"},
      {{"DIAG", "ADDRESS"}, "KelvaneW: 'ADDRESS' requested -- without address\n\n"},
      {{"DIAG", "--check"}, "KelvaneW: '--check' requested\n"},
      {{"DIAG", "frob"}, "KelvaneW: 'frob' requested -- ignored\n"},
      {{"DIAG", "TRACE", "REUSE"},
       "KelvaneW: 'TRACE' requested\nKelvaneW: 'REUSE' requested\n"},
  };
  // The comparison is exact, down to blanks and the empty line that follows a value or a refusal,
  // so any rewording of the echo has to be made here too.
  for (const auto& [args, after_diag] : cases) EXPECT_EQ(echo_of(args), diag + after_diag);
}

}  // namespace
}  // namespace kv
