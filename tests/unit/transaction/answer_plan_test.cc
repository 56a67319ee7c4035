// The one decision of an answer's framing and its connection's fate, as a
// table of the cases that differ, and the reading of the request's
// Connection fields that feeds it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transaction/completion.h"

namespace kv {
namespace {

using A = ConnectionAsk;
using F = Framing;
using L = ConnectionLine;
using S = StatusLine;

// One row of the table: the facts put in, then the four outputs expected of plan_answer. Rows are
// filled by position, so a field added or moved here has to be added or moved in each row too.
struct PlanCase {
  const char* name;
  AnswerFacts facts;
  F framing;
  Fate fate;
  // Checked apart from the fate, because the line is expected only where the protocol's default
  // doesn't already say it. HTTP/1.0 with nothing asked closes and expects kNone, while HTTP/1.1
  // asked to close expects kClose.
  L line;
  // Doesn't follow from the request's version alone: an HTTP/1.1 request under HEADER NOAUTO is
  // still kept with kLength, yet expects false here.
  bool status_http11;
};

// Facts of an HTTP request whose header the server composes.
AnswerFacts http(bool http11, bool length_known, A ask = A::kNothing) {
  // Facts not set below keep the defaults of AnswerFacts, so changing a default there changes what
  // the rows test.
  AnswerFacts f;
  f.http11 = http11;
  f.length_known = length_known;
  f.ask = ask;
  return f;
}
// Takes the facts by value and returns the changed copy, so a row can state its one difference
// inline: http(true, true) with must_close set is the known-length case that now closes. The
// parameter is a plain function pointer, so only lambdas without captures fit.
AnswerFacts with(AnswerFacts f, void (*change)(AnswerFacts&)) {
  change(f);
  return f;
}

// Neighbouring rows mostly differ in one fact, which shows what that fact decides. Clearing
// wait_allowed turns the HTTP/1.0 keep-alive row from kKeep to kClose, but leaves the HTTP/1.1 row
// at kKeep.
const PlanCase kPlanCases[] = {
    // HTTP/1.1: kept unless something asks for the close; open length is chunked.
    {"1.1 known length", http(true, true), F::kLength, Fate::kKeep, L::kNone, true},
    {"1.1 open length", http(true, false), F::kChunked, Fate::kKeep, L::kNone, true},
    {"1.1 open, client asks close", http(true, false, A::kClose), F::kChunked, Fate::kClose,
     L::kClose, true},
    {"1.1 known, close requested", with(http(true, true), [](AnswerFacts& f) { f.must_close = true; }),
     F::kLength, Fate::kClose, L::kClose, true},
    {"1.1 keep-alive option means nothing more", http(true, true, A::kKeepAlive), F::kLength,
     Fate::kKeep, L::kNone, true},
    {"1.1 kept also with LIMITTIMEWAIT 0",
     with(http(true, true), [](AnswerFacts& f) { f.wait_allowed = false; }), F::kLength,
     Fate::kKeep, L::kNone, true},
    {"1.1 HEADER NOAUTO, known", with(http(true, true), [](AnswerFacts& f) { f.auto_lines = false; }),
     F::kLength, Fate::kKeep, L::kNone, false},
    {"1.1 HEADER NOAUTO, open: not chunked, closes",
     with(http(true, false), [](AnswerFacts& f) { f.auto_lines = false; }), F::kUntilClose,
     Fate::kClose, L::kNone, false},
    {"1.1 filter's HTTP/1.0 status line, open",
     with(http(true, false), [](AnswerFacts& f) { f.status = S::kFilterOther; }), F::kUntilClose,
     Fate::kClose, L::kClose, true},
    {"1.1 filter's HTTP/1.1 status line, open",
     with(http(true, false), [](AnswerFacts& f) { f.status = S::kFilterHttp11; }), F::kChunked,
     Fate::kKeep, L::kNone, true},
    // HTTP/1.0: as before, kept only when asked, with a length, while LIMITTIMEWAIT allows.
    {"1.0 known, keep-alive", http(false, true, A::kKeepAlive), F::kLength, Fate::kKeep,
     L::kKeepAlive, false},
    {"1.0 known, keep-alive, LIMITTIMEWAIT 0",
     with(http(false, true, A::kKeepAlive), [](AnswerFacts& f) { f.wait_allowed = false; }),
     F::kLength, Fate::kClose, L::kNone, false},
    {"1.0 open, keep-alive", http(false, false, A::kKeepAlive), F::kUntilClose, Fate::kClose,
     L::kNone, false},
    {"1.0 known, nothing asked", http(false, true), F::kLength, Fate::kClose, L::kNone, false},
    {"1.0 known, keep-alive, close requested",
     with(http(false, true, A::kKeepAlive), [](AnswerFacts& f) { f.must_close = true; }),
     F::kLength, Fate::kClose, L::kNone, false},
    {"1.0 close wins over keep-alive", http(false, true, A::kClose), F::kLength, Fate::kClose,
     L::kNone, false},
    {"1.0 HEADER NOAUTO, keep-alive: kept, not announced",
     with(http(false, true, A::kKeepAlive), [](AnswerFacts& f) { f.auto_lines = false; }),
     F::kLength, Fate::kKeep, L::kNone, false},
    // No header of the server's: the filter's bytes, which nothing frames but
    // the close, whatever the request asks.
    {"1.1 filter's own header",
     with(http(true, true), [](AnswerFacts& f) { f.header_composed = false; }), F::kOwn,
     Fate::kClose, L::kNone, false},
    {"1.1 filter's own header, client asks close",
     with(http(true, true, A::kClose), [](AnswerFacts& f) { f.header_composed = false; }), F::kOwn,
     Fate::kClose, L::kNone, false},
    {"1.0 filter's own header, keep-alive",
     with(http(false, true, A::kKeepAlive), [](AnswerFacts& f) { f.header_composed = false; }),
     F::kOwn, Fate::kClose, L::kNone, false},
    {"no protocol token",
     with(http(false, true), [](AnswerFacts& f) { f.full_request = false; }), F::kOwn, Fate::kClose,
     L::kNone, false},
    // Gopher: one answer per connection, text with its dot rule.
    {"Gopher text", with(AnswerFacts{}, [](AnswerFacts& f) { f.http = false; f.text_mode = true; }),
     F::kGopherText, Fate::kClose, L::kNone, false},
    {"Gopher binary", with(AnswerFacts{}, [](AnswerFacts& f) { f.http = false; }), F::kUntilClose,
     Fate::kClose, L::kNone, false},
};

TEST(AnswerPlan, FramingFateAndConnectionLineOfEachCase) {
  for (const PlanCase& c : kPlanCases) {
    // Names the row in a failure message; the EXPECT checks don't stop the loop, so one run
    // reports every row that differs.
    SCOPED_TRACE(c.name);
    AnswerPlan p = plan_answer(c.facts);
    // The enums are compared as ints so that a failure prints plain numbers.
    EXPECT_EQ(int(p.framing), int(c.framing));
    EXPECT_EQ(int(p.fate), int(c.fate));
    EXPECT_EQ(int(p.line), int(c.line));
    EXPECT_EQ(p.status_http11, c.status_http11);
  }
}

TEST(AnswerPlan, ConnectionFieldsCloseWinsKeepAliveOnlyExactlyFirst) {
  struct Case {
    // Whole header lines in the order of the request. The order counts: keep-alive on a second
    // Connection line, after one with foo, asks for nothing.
    std::vector<HEADERLINE> lines;
    A ask;
    // The option as the client spelled it: Keep-Alive comes back with its capitals, and maintain
    // as maintain.
    const char* reply;
  };
  // Close counts wherever it stands: in any letter case, after another option or an empty list
  // element, or on a later line. It must be a whole option, so closed and xclose ask for nothing.
  // Keep-alive counts only as the sole option of its line, so adding foo after it cancels it.
  const Case cases[] = {
      {{}, A::kNothing, ""},
      {{"Host: x"}, A::kNothing, ""},
      {{"Connection: close"}, A::kClose, ""},
      {{"connection: CLOSE "}, A::kClose, ""},
      {{"Connection: Close, foo"}, A::kClose, ""},
      {{"Connection: keep-alive, close"}, A::kClose, ""},
      {{"Connection: keep-alive", "Connection: close"}, A::kClose, ""},
      {{"Connection: TE,,close"}, A::kClose, ""},
      {{"Connection: closed"}, A::kNothing, ""},
      {{"Connection: xclose"}, A::kNothing, ""},
      {{"Connection: keep-alive"}, A::kKeepAlive, "keep-alive"},
      {{"Connection: Keep-Alive"}, A::kKeepAlive, "Keep-Alive"},
      {{"Connection: maintain"}, A::kKeepAlive, "maintain"},
      {{"Connection: keep-alive, foo"}, A::kNothing, ""},
      {{"Connection: foo", "Connection: keep-alive"}, A::kNothing, ""},
  };
  for (const Case& c : cases) {
    // An empty vector has no back(), hence the separate text for it. With several lines only the
    // last is shown.
    SCOPED_TRACE(c.lines.empty() ? std::string("(none)") : c.lines.back());
    ConnectionOptions o = connection_options(c.lines);
    EXPECT_EQ(int(o.ask), int(c.ask));
    // Compares the characters, letter case included, and not the pointers.
    EXPECT_STREQ(o.reply, c.reply);
  }
}

}  // namespace
}  // namespace kv
