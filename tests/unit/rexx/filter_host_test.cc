// The filter in force and its lifetime: a filter that a transaction holds
// keeps its path, source and image when a reload or a drop replaces it, and
// runs on unchanged.
#include "rexx/filter_host.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/settings.h"
#include "support/scratch_dir.h"

namespace kv {
namespace {

class FilterInForce : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memcpy(saved_name_, g_settings.filter, sizeof saved_name_);
    rexx_thread_setup();
  }
  void TearDown() override {
    free_filter_list();
    std::memcpy(g_settings.filter, saved_name_, sizeof saved_name_);
  }
  // Writes the filter file with a last-write time of its own.
  void write(const std::string& source) {
    {
      std::ofstream(dir_ / kName) << source;
    }
    std::filesystem::last_write_time(dir_ / kName, stamp_);
    stamp_ += std::chrono::seconds(1);
  }
  static std::string run(const Filter& f) {
    const char* args[1] = {""};
    const size_t lengths[1] = {0};
    char result[kResultMax + 1];
    int rc = run_filter(f, args, lengths, 1, result);
    return rc == 0 ? result : "rc " + std::to_string(rc);
  }
  static constexpr const char* kName = "held.rex";
  ScratchDir scratch_;
  const std::filesystem::path& dir_ = scratch_.path();
  SettingText saved_name_;
  std::filesystem::file_time_type stamp_ =
      std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
};

TEST_F(FilterInForce, HeldFilterOutlivesReloadDropAndTheListsEnd) {
  write("return 'one'");
  ASSERT_FALSE(add_filter(kName).empty());
  const std::shared_ptr<const Filter> first = filter_in_force();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->path, (dir_ / kName).string());
  EXPECT_EQ(first->image, nullptr);  // nothing is read before the first check

  ASSERT_EQ(check_filter_cache(filter_head_path()).outcome, FilterCheck::kLoaded);
  const std::shared_ptr<const Filter> held = filter_in_force();
  ASSERT_NE(held->image, nullptr);
  EXPECT_NE(check_filter_cache(filter_head_path()).outcome, FilterCheck::kLoaded);  // unchanged: not read again
  EXPECT_EQ(filter_in_force(), held);

  write("return 'two'");
  ASSERT_EQ(check_filter_cache(filter_head_path()).outcome, FilterCheck::kLoaded);
  const std::shared_ptr<const Filter> now = filter_in_force();
  EXPECT_NE(now, held);
  EXPECT_EQ(run(*held), "one");
  EXPECT_EQ(run(*now), "two");

  // Dropped, the filter in force runs the file by name; the held ones keep
  // their images.
  drop_filter_cache();
  EXPECT_EQ(filter_in_force()->path, now->path);
  EXPECT_EQ(filter_in_force()->image, nullptr);
  write("return 'three'");
  EXPECT_EQ(run(*filter_in_force()), "three");
  free_filter_list();
  EXPECT_EQ(filter_in_force(), nullptr);
  EXPECT_EQ(run(*held), "one");
  EXPECT_EQ(run(*now), "two");
}

// A file away for a moment (a deploy that removes it, then copies the new
// one in) keeps the filter in force with its image: said once, again by a
// reload, and once more when it goes away again after it came back.
TEST_F(FilterInForce, VanishedFileKeepsTheFilterInForceAndIsSaidOnce) {
  write("return 'here'");
  ASSERT_FALSE(add_filter(kName).empty());
  ASSERT_EQ(check_filter_cache(filter_head_path()).outcome, FilterCheck::kLoaded);
  const std::shared_ptr<const Filter> held = filter_in_force();
  const std::string said =
      "Filter 'held.rex' not reloaded: the file cannot be opened (No such file or directory)";
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    std::filesystem::remove(dir_ / kName);
    FilterCheck first = check_filter_cache(filter_head_path());
    EXPECT_EQ(first.outcome, FilterCheck::kUnreadable);
    EXPECT_EQ(first.console_line, said);
    EXPECT_EQ(check_filter_cache(filter_head_path()).console_line, "");
    EXPECT_EQ(check_filter_cache(filter_head_path(), true).console_line, said);
    ASSERT_NE(filter_in_force()->image, nullptr);
    EXPECT_EQ(run(*filter_in_force()), round == 0 ? "here" : "back");
    write("return 'back'");
    ASSERT_EQ(check_filter_cache(filter_head_path()).outcome, FilterCheck::kLoaded);
    EXPECT_EQ(run(*filter_in_force()), "back");
  }
  EXPECT_EQ(run(*held), "here");
}

// A changed file that does not load never replaces the filter in force: the
// check says why once (the interpreter's error, its line and message), a
// later check of the same file says nothing, a reload says it again, and a
// mended file is taken up.
TEST_F(FilterInForce, RefusedFileKeepsTheFilterInForceAndIsReportedOnce) {
  write("return 'good'");
  ASSERT_FALSE(add_filter(kName).empty());
  ASSERT_EQ(check_filter_cache(filter_head_path()).outcome, FilterCheck::kLoaded);
  const std::shared_ptr<const Filter> good = filter_in_force();
  struct Case {
    const char* name;
    std::string source;
    int error, line;
    std::string message;
  } cases[] = {
      {"END missing", "say 1\ndo i = 1 to 3\n  say i\n", 14, 3, "Incomplete DO/SELECT/IF"},
      {"unclosed comment", "say 1\n/* open\n", 6, 2, "Unmatched \"/*\" or quote"},
      {"NUL first", std::string("\0return 'x'", 12), 13, 1, "Invalid character in program"},
      {"zero-filled", std::string(4096, '\0'), 13, 1, "Invalid character in program"},
      {"NUL in line 2", std::string("say 1\nreturn '\0'\n", 17), 13, 2,
       "Invalid character in program"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.source);
    FilterCheck first = check_filter_cache(filter_head_path());
    ASSERT_EQ(first.outcome, FilterCheck::kRefused);
    EXPECT_EQ(first.fault.error, c.error);
    EXPECT_EQ(first.fault.line, c.line);
    EXPECT_EQ(first.fault.message, c.message);
    EXPECT_FALSE(first.first_load);
    EXPECT_EQ(first.console_line, "Filter 'held.rex' not reloaded: Error " +
                                      std::to_string(c.error) + " line " + std::to_string(c.line) +
                                      ": " + c.message);
    EXPECT_EQ(filter_in_force(), good);
    EXPECT_EQ(run(*filter_in_force()), "good");
    EXPECT_EQ(check_filter_cache(filter_head_path()).outcome, FilterCheck::kUnchanged);
    EXPECT_EQ(check_filter_cache(filter_head_path(), true).outcome, FilterCheck::kRefused);
    EXPECT_EQ(filter_in_force(), good);
  }
  write("return 'mended'");
  ASSERT_EQ(check_filter_cache(filter_head_path()).outcome, FilterCheck::kLoaded);
  EXPECT_EQ(run(*filter_in_force()), "mended");
  // A reload reads an unchanged file again all the same.
  const std::shared_ptr<const Filter> mended = filter_in_force();
  ASSERT_EQ(check_filter_cache(filter_head_path(), true).outcome, FilterCheck::kLoaded);
  EXPECT_NE(filter_in_force(), mended);
  EXPECT_EQ(run(*filter_in_force()), "mended");
}

// Before any source was in force the refusal says "not loaded"; the filter
// stays read by name. A file with no clause at all is an empty program that
// answers nothing.
TEST_F(FilterInForce, FirstLoadRefusedAndEmptyProgram) {
  write(std::string(10, '\0'));
  ASSERT_FALSE(add_filter(kName).empty());
  FilterCheck c = check_filter_cache(filter_head_path());
  ASSERT_EQ(c.outcome, FilterCheck::kRefused);
  EXPECT_TRUE(c.first_load);
  EXPECT_EQ(c.console_line,
            "Filter 'held.rex' not loaded: Error 13 line 1: Invalid character in program");
  EXPECT_EQ(filter_in_force()->image, nullptr);
  write("/* nothing to run */\n\n");
  ASSERT_EQ(check_filter_cache(filter_head_path()).outcome, FilterCheck::kLoaded);
  EXPECT_EQ(run(*filter_in_force()), "");
}

}  // namespace
}  // namespace kv
