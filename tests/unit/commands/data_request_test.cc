// The words of FILE, VAR and SEND: one keyword loop, judged by the server's
// protocol and the response's state.
#include "commands/data_request.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace kv {
namespace {

// Picks the parser that a table row runs through parse().
enum Command { kFile, kVar, kSend };

// Gives the three parsers one call form so that the tables can mix commands. The text goes into a
// local buffer of command size, and anything beyond kCommandMax characters would be cut. SEND is
// handled after the switch, so every path returns a value.
int parse(Command c, const CommandState& state, const char* text, DataRequest* r,
          std::string* message) {
  char rest[kCommandMax + 1];
  std::snprintf(rest, sizeof rest, "%s", text);
  switch (c) {
    case kFile:
      return parse_file_command(state, rest, r, message);
    case kVar:
      return parse_var_command(state, rest, r, message);
    case kSend:
      break;
  }
  return parse_send_command(state, rest, r, message);
}

// The three values say, in order, whether the request began as HTTP, whether response data has
// already been sent, and whether a SEND is in progress. Each state below differs from this one in
// a single value, so a changed outcome can be tied to that value.
const CommandState kHttp{true, false, false};
const CommandState kGopher{false, false, false};
const CommandState kDataSent{true, true, false};
const CommandState kSendMode{true, false, true};

// Keywords are taken in either case and, before NAME, in free order. For FILE everything after
// NAME is the file name: inner blanks stay and outer ones go, as in "my file.txt". VAR takes a
// single word. Repeating TEXT is harmless, unlike repeating AS or TYPE.
TEST(DataRequest, AcceptedWordsFillTheRequest) {
  struct Case {
    Command command;
    CommandState state;
    const char* text;
    const char* flags;  // b binary, t text, c nocache, w nowait, e erase, C complete
    const char* as_name;  // null: no AS
    const char* type;     // null: no TYPE
    const char* name;
  };
  // The name "x.." passes because its two dots are part of a longer name; the refusal for an
  // upwards reference needs ".." as a whole path part.
  const Case cases[] = {
      {kFile, kHttp, "NAME a.txt", "", nullptr, nullptr, "a.txt"},
      {kFile, kHttp, "binary nocache NoWait erase type text/html NAME  my file.txt ", "bcwe",
       nullptr, "text/html", "my file.txt"},
      {kFile, kGopher, "TEXT TEXT NAME x..", "t", nullptr, nullptr, "x.."},
      {kVar, kHttp, "NAME x  ", "", nullptr, nullptr, "x"},
      {kVar, kHttp, "text nowait AS shown TYPE text/plain NAME v", "tw", "shown", "text/plain",
       "v"},
      {kSend, kHttp, "", "", nullptr, nullptr, ""},
      {kSend, kHttp, "binary AS a TYPE t/x", "b", "a", "t/x", ""},
      {kSend, kSendMode, "complete", "C", nullptr, nullptr, ""},
      {kSend, kSendMode, "COMPLETE nowait  ", "Cw", nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    // A fresh request for each row, so that nothing set by an earlier row can satisfy a later one.
    DataRequest r;
    std::string message;
    // Stops at the first refusal, since the fields of a refused request say nothing about the
    // parsing of its words.
    ASSERT_EQ(parse(c.command, c.state, c.text, &r, &message), 0) << c.text << ": " << message;
    const std::string f = c.flags;
    // Each flag is checked in both directions: a letter absent from the row means the flag must be
    // false, so a keyword that sets a second flag by mistake is noticed.
    EXPECT_EQ(r.binary, f.find('b') != f.npos) << c.text;
    EXPECT_EQ(r.text, f.find('t') != f.npos) << c.text;
    EXPECT_EQ(r.nocache, f.find('c') != f.npos) << c.text;
    EXPECT_EQ(r.nowait, f.find('w') != f.npos) << c.text;
    EXPECT_EQ(r.erase, f.find('e') != f.npos) << c.text;
    EXPECT_EQ(r.complete, f.find('C') != f.npos) << c.text;
    // The flag is compared apart from the text because an AS that was not given and an empty name
    // would both read as "".
    EXPECT_EQ(r.as_given, c.as_name != nullptr) << c.text;
    EXPECT_STREQ(r.as_name, c.as_name ? c.as_name : "") << c.text;
    EXPECT_EQ(r.type_given, c.type != nullptr) << c.text;
    EXPECT_STREQ(r.type, c.type ? c.type : "") << c.text;
    EXPECT_STREQ(r.name, c.name) << c.text;
  }
}

// Code 22 stands for a keyword that is unknown, repeated, missing or not allowed here, 23 for a
// missing or bad value, 24 for extra words at the end, and 12 for a SEND after data was sent.
TEST(DataRequest, RefusalsInTheOrderTheyAreFound) {
  struct Case {
    Command command;
    CommandState state;
    const char* text;
    int rc;
    const char* message;
  };
  // Rows with two faults fix the order of the checks. "BINARY TEXT NAME a b" on VAR reports the
  // junk before the conflict, while FILE reports the conflict before the missing name. After data
  // was sent, SEND is refused before its keyword "frob" is looked at. "COMPLETE NOWAIT x" reports
  // junk although no SEND came before. SEND quotes an unknown keyword in upper case, FILE and VAR
  // as it was typed.
  const Case cases[] = {
      {kFile, kHttp, "", 22, "NAME keyword missing on FILE"},
      {kFile, kHttp, "Frob NAME x", 22, "Unknown FILE keyword 'Frob'"},
      {kFile, kHttp, "AS a NAME x", 22, "Unknown FILE keyword 'AS'"},
      {kFile, kHttp, "TYPE a TYPE b NAME x", 22, "FILE has TYPE keyword twice"},
      {kFile, kHttp, "TYPE", 23, "FILE had TYPE without a type"},
      {kFile, kGopher, "TYPE a NAME x", 22, "TYPE on FILE is only allowed if KelvaneW started with HTTP"},
      {kFile, kDataSent, "TYPE a NAME x", 22, "TYPE on FILE is not allowed after data sent"},
      {kFile, kHttp, "BINARY TEXT NAME x", 22, "Both BINARY and TEXT were specified on FILE"},
      {kFile, kHttp, "BINARY TEXT NAME ", 22, "Both BINARY and TEXT were specified on FILE"},
      {kFile, kHttp, "NAME    ", 23, "Name missing on FILE command"},
      {kFile, kHttp, "NAME a/..\\b", 23, "FILE name \"a/..\\b\" has upwards reference"},
      {kVar, kHttp, "", 22, "NAME keyword missing on VAR"},
      {kVar, kHttp, "nocache NAME x", 22, "Unknown VAR keyword 'nocache'"},
      {kVar, kHttp, "NAME", 23, "VAR had NAME without a name"},
      {kVar, kHttp, "NAME a b", 24, "Junk 'b' on end of VAR"},
      {kVar, kHttp, "BINARY TEXT NAME a b", 24, "Junk 'b' on end of VAR"},
      {kVar, kHttp, "BINARY TEXT NAME a", 22, "Both BINARY and TEXT were specified on VAR"},
      {kVar, kHttp, "AS a AS b NAME x", 22, "VAR has AS keyword twice"},
      {kVar, kSendMode, "AS a NAME x", 22, "AS on VAR is not allowed after SEND command"},
      {kVar, kHttp, "AS", 23, "VAR had AS without a name"},
      {kVar, kDataSent, "TYPE t NAME x", 22, "TYPE on VAR is not allowed after data sent"},
      {kSend, kHttp, "frob", 22, "Unknown SEND keyword 'FROB'"},
      {kSend, kHttp, "NAME x", 22, "Unknown SEND keyword 'NAME'"},
      {kSend, kHttp, "binary COMPLETE", 22, "Unknown SEND keyword 'COMPLETE'"},
      {kSend, kHttp, "AS a AS b", 22, "SEND has AS keyword twice"},
      {kSend, kHttp, "AS", 23, "SEND had AS without a name"},
      {kSend, kGopher, "TYPE x", 22, "TYPE on SEND is only allowed if KelvaneW started with HTTP"},
      {kSend, kHttp, "TYPE", 23, "SEND had TYPE without a type"},
      {kSend, kHttp, "TEXT BINARY", 22, "Both BINARY and TEXT were specified on SEND"},
      {kSend, kDataSent, "frob", 12, "SEND without COMPLETE is not allowed after data sent"},
      {kSend, kHttp, "COMPLETE", 22, "SEND COMPLETE must follow a valid SEND"},
      {kSend, kSendMode, "COMPLETE later", 22, "'LATER' is not valid for SEND COMPLETE"},
      {kSend, kHttp, "COMPLETE NOWAIT x", 24, "Junk 'x' on end of SEND COMPLETE"},
  };
  for (const Case& c : cases) {
    DataRequest r;
    std::string message;
    EXPECT_EQ(parse(c.command, c.state, c.text, &r, &message), c.rc) << c.text;
    // The whole text is compared, so a changed wording, quote mark or letter case in a message
    // fails here.
    EXPECT_EQ(message, c.message) << c.text;
  }
}

}  // namespace
}  // namespace kv
