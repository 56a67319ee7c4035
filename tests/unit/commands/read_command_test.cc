// Parsing of READ commands and of the Content-Length value.
#include "commands/read_command.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace kv {
namespace {

TEST(ReadCommand, AcceptedKeywordCombinations) {
  struct Case {
    const char* command;
    bool body, header, chunk;
    int32_t count;
    bool file, append;
    const char* name;
  };
  // Without BODY, HEADER or CHUNK the body is read, so "VAR body" sets body. CHUNK alone leaves
  // both body and header false, and HEADER turns the default off.
  const Case cases[] = {
      {"VAR body", true, false, false, 0, false, false, "body"},
      {"body var  x  ", true, false, false, 0, false, false, "x"},
      {"HEADER VAR hdr", false, true, false, 0, false, false, "hdr"},
      {"CHUNK 5 VAR a", false, false, true, 5, false, false, "a"},
      {"CHUNK +0 VAR a", false, false, true, 0, false, false, "a"},
      {"BODY CHUNK 5 VAR a", true, false, true, 5, false, false, "a"},
      {"HEADER CHUNK 7 VAR h", false, true, true, 7, false, false, "h"},
      {"FILE APPEND NAME log.txt", true, false, false, 0, true, true, "log.txt"},
      {"FILE NAME  my file.txt ", true, false, false, 0, true, false, "my file.txt"},
      {"FILE NAME x..", true, false, false, 0, true, false, "x.."},
      {"FILE BODY NAME x", true, false, false, 0, true, false, "x"},
  };
  for (const auto& c : cases) {
    char text[200];
    // The parser takes a writable buffer, so each literal is copied first. A command added here
    // must fit in 200 bytes with its NUL.
    std::strcpy(text, c.command);
    ReadRequest r;
    std::string message;
    // Stops the test at the first refusal, because the fields of a request that failed to parse
    // are not worth comparing.
    ASSERT_EQ(parse_read_command(text, &r, &message), 0) << c.command << ": " << message;
    EXPECT_EQ(r.body, c.body) << c.command;
    EXPECT_EQ(r.header, c.header) << c.command;
    EXPECT_EQ(r.chunk, c.chunk) << c.command;
    // A count of 0 is valid with CHUNK, as "CHUNK +0" shows, so only the chunk flag tells it from
    // a READ without CHUNK.
    EXPECT_EQ(r.chunk_count, c.count) << c.command;
    EXPECT_EQ(r.file, c.file) << c.command;
    EXPECT_EQ(r.append, c.append) << c.command;
    // The name is the rest of the command with outer blanks removed and inner ones kept: "FILE
    // NAME  my file.txt " gives "my file.txt". Dots that end a name, as in "x..", are no upwards
    // reference.
    EXPECT_EQ(r.name, c.name) << c.command;
  }
}

TEST(ReadCommand, RefusalsAndTheirMessages) {
  struct Case {
    const char* command;
    int rc;
    const char* message;
  };
  // In these rows 22 stands for a keyword that is unknown, repeated, missing or in conflict, and
  // 23 for a bad operand: a count, a name or a path.
  const Case cases[] = {
      {"", 22, "Neither FILE NAME nor VAR were specified on READ"},
      {"BODY", 22, "Neither FILE NAME nor VAR were specified on READ"},
      {"Frob VAR x", 22, "Unknown READ keyword 'Frob'"},
      {"CHUNK 1 CHUNK 2 VAR x", 22, "CHUNK found twice, on READ command"},
      {"CHUNK abc VAR x", 23,
       "'abc' should be an integer (of nine or fewer digits) for READ CHUNK"},
      {"CHUNK 1234567890 VAR x", 23,
       "'1234567890' should be an integer (of nine or fewer digits) for READ CHUNK"},
      {"CHUNK -1 VAR x", 23, "'-1' should be an integer (of nine or fewer digits) for READ CHUNK"},
      {"CHUNK", 23, "'' should be an integer (of nine or fewer digits) for READ CHUNK"},
      {"FILE VAR x", 22, "VAR found after FILE, on READ command"},
      {"APPEND FILE NAME x", 22, "APPEND found without FILE, on READ command"},
      {"NAME x", 22, "NAME found without FILE, on READ command"},
      {"BODY HEADER VAR x", 22, "Both BODY and HEADER were specified on READ"},
      {"VAR", 23, "Name missing after 'VAR' on READ"},
      {"file name   ", 23, "Name missing after 'name' on READ"},
      {"FILE NAME ../up", 23, "File name \"../up\" for READ has upwards reference"},
      {"FILE NAME a\\..\\b", 23, "File name \"a\\..\\b\" for READ has upwards reference"},
  };
  for (const auto& c : cases) {
    char text[200];
    std::strcpy(text, c.command);
    ReadRequest r;
    std::string message;
    EXPECT_EQ(parse_read_command(text, &r, &message), c.rc) << c.command;
    // The texts are compared whole, including the user's own spelling of a keyword: "file name   "
    // is answered with 'name', not 'NAME'.
    EXPECT_EQ(message, c.message) << c.command;
  }
}

TEST(ReadCommand, ContentLengthFirstWord) {
  EXPECT_EQ(content_length_word("11"), "11");
  EXPECT_EQ(content_length_word("11 extra"), "11");
  EXPECT_EQ(content_length_word("11\textra"), "11");
  EXPECT_EQ(content_length_word(""), "");
  // The word is cut at 50 characters, so 60 digits come back as 50. The function returns text and
  // leaves judging the number to its caller.
  EXPECT_EQ(content_length_word(std::string(60, '1').c_str()), std::string(50, '1'));
}

// The body's minimum rate: 20 s to wait in all, 1 s more per 500 bytes
// come, counted by the byte (a 40000-byte body earns 80 s only as it comes).
TEST(ReadCommand, BodyWaitGrowsWithTheBytesReceived) {
  // The rule works out to 20000 + 2 * received milliseconds, so 499 bytes give 20998 without
  // rounding to whole 500s. The last row needs 64-bit arithmetic: twice UINT32_MAX is 8589934590,
  // which would wrap in 32 bits and shorten the wait.
  const std::pair<uint64_t, int64_t> cases[] = {
      {0, 20000}, {1, 20002}, {499, 20998}, {500, 21000}, {20, 20040}, {40000, 100000},
      {UINT32_MAX, 20000 + int64_t(UINT32_MAX) * 2},
  };
  for (const auto& [received, allowed] : cases) EXPECT_EQ(body_wait_allowed_ms(received), allowed) << received;
}

}  // namespace
}  // namespace kv
