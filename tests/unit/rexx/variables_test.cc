// Variable access from inside a running filter, through a command handler
// registered only in this test binary.
#include "rexx/variables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "rexx/rexx_api.h"

namespace kv {
namespace {

// Commands of the test environment: "GET name" fetches name and stores
// "<code>:<value>" in the variable RESULT.; "PUT name value" sets it.
APIRET APIENTRY test_handler(PRXSTRING command, PUSHORT flags, PRXSTRING ret) {
  // The command comes with a length, so the copy does not count on a terminating null.
  std::string c(command->strptr, command->strlength);
  std::string verb = c.substr(0, 3), rest = c.size() > 4 ? c.substr(4) : "";
  int rc = 0;
  if (verb == "GET") {
    std::string value;
    // The code is 0 for a set variable, 1 for an unset one, whose value is then its own derived
    // name, and -1 for a name that is not valid.
    rc = fetch_variable(rest.c_str(), &value);
    std::string out = std::to_string(rc) + ":" + value;
    set_variable("RESULT.", out.data(), out.size());
  } else if (verb == "PUT") {
    size_t sp = rest.find(' ');
    std::string name = rest.substr(0, sp), value = sp == std::string::npos ? "" : rest.substr(sp + 1);
    rc = set_variable(name.c_str(), value.data(), value.size());
  }
  *flags = RXSUBCOM_OK;
  // Rexx puts this string into RC, which the PUT programs return. Sixteen bytes hold any 32-bit
  // int with its sign and null.
  std::snprintf(ret->strptr, 16, "%d", rc);
  ret->strlength = ULONG(std::strlen(ret->strptr));
  return 0;
}

// Runs source (by an in-store program) and returns its result string.
std::string run(const std::string& source) {
  // The programs issue bare strings as commands, so the handler must be registered before
  // RexxStart names KVTEST as their environment.
  RexxRegisterSubcomExe("KVTEST", test_handler, nullptr);
  RXSTRING instore[2];
  instore[0].strptr = const_cast<char*>(source.data());
  instore[0].strlength = ULONG(source.size());
  // An empty second entry makes the interpreter translate the source in the first; the image it
  // may leave here is freed below.
  instore[1].strptr = nullptr;
  instore[1].strlength = 0;
  short rc = 0;
  RXSTRING result{0, nullptr};
  LONG r = RexxStart(0, nullptr, "variables_test", instore, "KVTEST", RXSUBROUTINE, nullptr, &rc,
                     &result);
  // The result is copied before its memory is freed. A failed start becomes text, so it shows up
  // as a mismatch in the comparison.
  std::string out = r == 0 && result.strptr != nullptr ? std::string(result.strptr, result.strlength)
                                                        : "rexx error " + std::to_string(r);
  if (result.strptr != nullptr) RexxFreeMemory(result.strptr);
  if (instore[1].strptr != nullptr) RexxFreeMemory(instore[1].strptr);
  return out;
}

TEST(VariableAccess, FetchesSimpleCompoundAndUnsetNames) {
  const struct {
    const char* program;
    const char* expected;
  } cases[] = {
      {"x = 'abc'; 'GET x'; return result.", "0:abc"},
      {"i = 3; s.3 = 'three'; 'GET s.i'; return result.", "0:three"},
      {"'GET never'; return result.", "1:NEVER"},
      {"'GET a-b'; return result.", "-1:"},
      {"'GET a b'; return result.", "-1:"},
      {"x = 2; 'GET s.x.x'; return result.", "1:S.2.2"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.program), c.expected) << c.program;
}

TEST(VariableAccess, SetsSimpleAndCompoundNames) {
  // Only the first blank after the name separates, so the value keeps its own blank; "return rc y"
  // then joins 0 and the value with another.
  EXPECT_EQ(run("'PUT y hello world'; return rc y"), "0 hello world");
  EXPECT_EQ(run("t = 3; 'PUT s.t three'; return rc s.3"), "0 three");
  EXPECT_EQ(run("'PUT x+y 1'; return rc"), "-1");
}

// X is a valid name, so -2 can come only from the new thread having no program running, not from
// the name check.
TEST(VariableAccess, NoProgramOnThisThreadAnswersMinusTwo) {
  int fetch_rc = 0, set_rc = 0;
  std::thread other([&] {
    std::string v;
    fetch_rc = fetch_variable("X", &v);
    set_rc = set_variable("X", "1", 1);
  });
  // The lambda writes to locals of this function, so they are read only after the join.
  other.join();
  EXPECT_EQ(fetch_rc, -2);
  EXPECT_EQ(set_rc, -2);
}

}  // namespace
}  // namespace kv
