// The scan that lets a run skip emptying the data queue: every way a program
// can queue lines must be seen, in any case and at the text's edges.
#include <gtest/gtest.h>

#include <cstring>

#include "rexx/filter_host.h"

namespace kv {
namespace {

bool scan(const char* text) { return could_queue(text, std::strlen(text)); }

TEST(CouldQueue, SeesEveryWayToQueue) {
  const char* const queues[] = {
      "push 'x'",
      "x = 1; Queue x",
      "PUSH",                                   // at the text's end
      "address system 'ls' with output fifo ''",  // a command's output
      "interpret 'pu' || 'sh 1'",
      "call helper",                            // a routine out of sight
      "x = helper(1)",
      "x = 'helper'(1)",
      "x = \"helper\"(1)",
      "x = a.b(1)",
      "x = substr(y, 1)",                       // built-ins count too: no list to trust
  };
  for (const char* text : queues) EXPECT_TRUE(scan(text)) << text;
}

TEST(CouldQueue, PlainFiltersCannot) {
  const char* const plain[] = {
      "parse arg , , sel\nx = '<html>' sel'</html>'\n'VAR TYPE text/html NAME x'",
      "return 'STRING Hello, world'",
      "x = (a + b) * 2",  // grouping, not a call
      "x = a (b)",        // a blank: concatenation
      "pushed = 1; queued = 2; recall = 3",  // the words only inside longer symbols
      "",
  };
  for (const char* text : plain) EXPECT_FALSE(scan(text)) << text;
}

}  // namespace
}  // namespace kv
