// The tutorial at the top of docs/filters.md works as printed: its shell
// block makes the site, its filter passes --check and serves it on the real
// server, and every curl command of its transcript prints what the
// transcript shows, with nothing refused or failed on the way.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "harness.h"

namespace kvtest {
namespace {

// The blocks of the tutorial by name: the fenced text between
// "<!-- begin tutorial: name -->" and "<!-- end tutorial -->".
std::map<std::string, std::string> tutorial_blocks(const std::string& doc) {
  std::map<std::string, std::string> blocks;
  const std::string begin = "<!-- begin tutorial: ", end = "```\n<!-- end tutorial -->";
  for (size_t at = doc.find(begin); at != std::string::npos; at = doc.find(begin, at)) {
    at += begin.size();
    const size_t name_end = doc.find(" -->\n```", at);
    if (name_end == std::string::npos) break;
    const std::string name = doc.substr(at, name_end - at);
    const size_t text = doc.find('\n', name_end + 5);  // past the fence's info string
    const size_t stop = doc.find(end, text);
    if (text == std::string::npos || stop == std::string::npos) break;
    blocks[name] = doc.substr(text + 1, stop - text - 1);
    at = stop;
  }
  return blocks;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

struct Step {
  std::string command, output;
};

// A console transcript: "$ command" lines, each followed by its output.
std::vector<Step> transcript(const std::string& text) {
  std::vector<Step> steps;
  for (const std::string& line : lines_of(text)) {
    if (line.rfind("$ ", 0) == 0)
      steps.push_back({line.substr(2), ""});
    else if (!steps.empty())
      steps.back().output += line + "\n";
  }
  return steps;
}

TEST(Tutorial, RunsAsPrinted) {
  if (!have_program("curl")) GTEST_SKIP() << "curl is not installed";
  const auto blocks = tutorial_blocks(read_source("docs/filters.md"));
  for (const char* name : {"setup", "KvFilter.8080", "try"})
    ASSERT_EQ(blocks.count(name), 1u) << "no tutorial block " << name;

  TempDir dir;
  {
    std::ofstream(dir.path() + "/setup.sh") << blocks.at("setup");
  }
  int rc = -1;
  run_command("cd '" + dir.path() + "' && sh -e setup.sh && rm setup.sh", &rc);
  ASSERT_EQ(rc, 0) << blocks.at("setup");

  ServerSetup setup;
  setup.dir = dir.path();
  setup.filter_source = blocks.at("KvFilter.8080");
  Server server(setup);
  const std::string port = std::to_string(server.port());
  const std::string check = run_command(
      "cd '" + dir.path() + "' && '" KELVANE_BINARY "' --check http port " + port + " 2>&1", &rc);
  ASSERT_EQ(rc, 0) << check;
  ASSERT_TRUE(server.start()) << server.console();

  const std::vector<Step> steps = transcript(blocks.at("try"));
  ASSERT_GE(steps.size(), 6u);
  for (const Step& step : steps) {
    const std::string command = replaced(step.command, "localhost:8080", "127.0.0.1:" + port);
    const std::string want = replaced(step.output, "localhost:8080", "127.0.0.1:" + port);
    EXPECT_EQ(run_command(command, &rc), want) << command;
    EXPECT_EQ(rc, 0) << command;
  }
  EXPECT_EQ(server.stop(), 1);
  // Each request was answered by the filter as written: no refused command,
  // no limit, no REXX error reported by its handler.
  const std::string audit = server.audit();
  for (const char* kind : {"E ", "L ", "F ", "U "})
    EXPECT_TRUE(records_starting(audit, kind).empty()) << kind << "records in\n" << audit;
  EXPECT_EQ(records_starting(audit, "C ").size(), steps.size()) << audit;
}

}  // namespace
}  // namespace kvtest
