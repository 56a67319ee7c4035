// The source folders form layers. A folder may include its own headers and
// those of the folders below it, never one above it; a higher layer that a
// lower one must reach (the command runner, the filter functions) installs
// itself through a small interface at start-up instead.
//
// The order, lowest first:
//   platform  the thin layer over Linux
//   base      plain records and process-wide state: settings and their table,
//             result codes, server state, connection and request records
//   audit     the audit file, statistics, error and failure reports
//   net       connection I/O
//   rexx      the filter host over Regina
//   transaction  request reading, admission, response header, completion,
//             the watch list, the file cache
//   serve     the loops (accepting, parking, serving), the Response
//             threads and their pool, a transaction's start
//   control   SET, EXTRACT, QUERY, CONTROL, saved settings, the close
//   commands  the dispatcher, the response commands, the filter functions
//   server    start-up, command line, the Run thread, the Watchdog
//
// Only platform talks to the system: no other folder includes a system
// header of Linux or calls the C library's process and environment functions.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

const std::vector<std::string> kLayers = {"platform", "base",    "audit",    "net",   "rexx",
                                          "transaction", "serve", "control", "commands", "server"};

int layer_of(const std::string& folder) {
  for (size_t i = 0; i < kLayers.size(); i++)
    if (kLayers[i] == folder) return int(i);
  return -1;
}

TEST(Layering, NoFolderIncludesOneAboveIt) {
  namespace fs = std::filesystem;
  const fs::path src = fs::path(KELVANE_SOURCE_DIR) / "src";
  const std::regex include_line(R"(^\s*#\s*include\s*"([a-z_]+)/[^"]+")");
  std::vector<std::string> faults;
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    const std::string folder = entry.path().parent_path().filename().string();
    const int own = layer_of(folder);
    if (own < 0) {
      faults.push_back(entry.path().string() + ": folder '" + folder + "' has no layer");
      continue;
    }
    files++;
    std::ifstream in(entry.path());
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
      number++;
      std::smatch m;
      if (!std::regex_search(line, m, include_line)) continue;
      const int used = layer_of(m[1].str());
      if (used < 0 || used > own)
        faults.push_back(entry.path().lexically_relative(src).string() + ":" +
                         std::to_string(number) + ": " + line);
    }
  }
  EXPECT_GT(files, 0) << "no sources under " << src;
  for (const auto& f : faults) ADD_FAILURE() << f;
}

TEST(Layering, OnlyPlatformTalksToTheSystem) {
  namespace fs = std::filesystem;
  const fs::path src = fs::path(KELVANE_SOURCE_DIR) / "src";
  const std::regex system_header(
      R"(^\s*#\s*include\s*<(unistd\.h|sys/.*|pthread\.h|signal\.h|csignal|errno\.h|cerrno|)"
      R"(fcntl\.h|netinet/.*|arpa/.*|netdb\.h|dirent\.h|poll\.h|malloc\.h|dlfcn\.h)>)");
  const std::regex system_call(
      R"(\b(getenv|setenv|unsetenv|_exit|errno|malloc_trim|signal|sigaction|pthread_\w+)\b)");
  const std::regex text_or_comment(R"("(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*'|//.*)");
  std::vector<std::string> faults;
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    if (entry.path().parent_path().filename() == "platform") continue;
    files++;
    std::ifstream in(entry.path());
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
      number++;
      const std::string code = std::regex_replace(line, text_or_comment, "\"\"");
      if (std::regex_search(line, system_header) || std::regex_search(code, system_call))
        faults.push_back(entry.path().lexically_relative(src).string() + ":" +
                         std::to_string(number) + ": " + line);
    }
  }
  EXPECT_GT(files, 0) << "no sources under " << src;
  for (const auto& f : faults) ADD_FAILURE() << f;
}

}  // namespace
