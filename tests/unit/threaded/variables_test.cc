// Variable access from inside a running filter, through a command handler
// registered only in this test binary.
#include "rexx/variables.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "platform/halt_signal.h"
#include "rexx/rexx_api.h"

// ThreadSanitizer holds an asynchronous signal back until the thread calls
// into an intercepted library function, which a filter looping inside Regina
// (not instrumented) never does.
#if defined(__SANITIZE_THREAD__)
#define KV_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KV_TSAN 1
#endif
#endif

namespace kv {
namespace {

// Commands of the test environment: "GET name" fetches name and stores
// "<code>:<value>" in the variable RESULT.; "PUT name value" sets it.
APIRET APIENTRY test_handler(PRXSTRING command, PUSHORT flags, PRXSTRING ret) {
  std::string c(command->strptr, command->strlength);
  std::string verb = c.substr(0, 3), rest = c.size() > 4 ? c.substr(4) : "";
  int rc = 0;
  if (verb == "GET") {
    std::string value;
    rc = fetch_variable(rest.c_str(), &value);
    std::string out = std::to_string(rc) + ":" + value;
    set_variable("RESULT.", out.data(), out.size());
  } else if (verb == "PUT") {
    size_t sp = rest.find(' ');
    std::string name = rest.substr(0, sp), value = sp == std::string::npos ? "" : rest.substr(sp + 1);
    rc = set_variable(name.c_str(), value.data(), value.size());
  }
  *flags = RXSUBCOM_OK;
  std::snprintf(ret->strptr, 16, "%d", rc);
  ret->strlength = ULONG(std::strlen(ret->strptr));
  return 0;
}

// Runs source (by an in-store program) and returns its result string.
std::string run(const std::string& source) {
  RexxRegisterSubcomExe("KVTEST", test_handler, nullptr);
  RXSTRING instore[2];
  instore[0].strptr = const_cast<char*>(source.data());
  instore[0].strlength = ULONG(source.size());
  instore[1].strptr = nullptr;
  instore[1].strlength = 0;
  short rc = 0;
  RXSTRING result{0, nullptr};
  LONG r = RexxStart(0, nullptr, "variables_test", instore, "KVTEST", RXSUBROUTINE, nullptr, &rc,
                     &result);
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
  EXPECT_EQ(run("'PUT y hello world'; return rc y"), "0 hello world");
  EXPECT_EQ(run("t = 3; 'PUT s.t three'; return rc s.3"), "0 three");
  EXPECT_EQ(run("'PUT x+y 1'; return rc"), "-1");
}

TEST(VariableAccess, NoProgramOnThisThreadAnswersMinusTwo) {
  int fetch_rc = 0, set_rc = 0;
  std::thread other([&] {
    std::string v;
    fetch_rc = fetch_variable("X", &v);
    set_rc = set_variable("X", "1", 1);
  });
  other.join();
  EXPECT_EQ(fetch_rc, -2);
  EXPECT_EQ(set_rc, -2);
}

// A halt request names the transaction whose filter is to stop: one that
// reaches a thread running another transaction's filter (the thread has
// moved on since the request was made) stops nothing. ThreadSanitizer holds
// the signal back until the thread calls into the C library: a bare loop
// never does, a loop that calls time() does, so that one runs there too.
TEST(HaltRequest, StopsOnlyTheFilterOfTheTransactionNamed) {
  struct Case {
    const char* loop;
    bool bare;  // makes no call into the C library
  };
  const Case cases[] = {
      {"do forever; nop; end", true},
      {"do forever; x = time('L'); end", false},
  };
  install_filter_halt();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loop);
#ifdef KV_TSAN
    if (c.bare) continue;
#endif
    std::atomic<bool> started{false}, done{false};
    std::string result;
    std::thread runner([&] {
      accept_halt_signal();
      filter_run_begins(7);
      started = true;
      result = run(c.loop);
      filter_run_ends();
      done = true;
    });
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (uint32_t stale : {6u, 8u}) ASSERT_EQ(halt_filter(runner.native_handle(), stale), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done) << "a halt for another transaction stopped the filter";
    for (int i = 0; i < 100 && !done; i++) {
      halt_filter(runner.native_handle(), 7);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!done) {
      ADD_FAILURE() << "the halt for the running transaction did not stop it";
      runner.detach();
      return;
    }
    runner.join();
    EXPECT_EQ(result, "rexx error -4");
  }
}

}  // namespace
}  // namespace kv
