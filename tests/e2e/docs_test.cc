// The shipped Markdown documents render as written: every fenced code block
// ends at a fence of its own (an unclosed fence swallows the rest of the
// document), and every link to "#anchor" lands on a heading. Rendered with
// cmark, the reference renderer of CommonMark; cmark gives headings no ids,
// so the anchors are made the way the common forges make them.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace kvtest {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Undoes the XML escapes cmark writes.
std::string unescape_xml(std::string s) {
  static const std::pair<const char*, const char*> kEntities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (const auto& [entity, text] : kEntities) {
    for (size_t at = s.find(entity); at != std::string::npos; at = s.find(entity, at + 1))
      s.replace(at, std::strlen(entity), text);
  }
  return s;
}

// A heading's anchor: lower case, punctuation dropped, blanks become '-'.
std::string anchor_of(const std::string& heading) {
  std::string a;
  for (unsigned char c : heading) {
    if (std::isalnum(c) || c == '-' || c == '_' || c >= 0x80)
      a += char(std::tolower(c));
    else if (c == ' ')
      a += '-';
  }
  return a;
}

// A line that opens or closes a fence: up to three blanks, then ``` or ~~~.
bool is_fence(const std::string& line) {
  size_t i = line.find_first_not_of(' ');
  if (i == std::string::npos || i > 3) return false;
  return line.compare(i, 3, "```") == 0 || line.compare(i, 3, "~~~") == 0;
}

struct Rendered {
  std::vector<std::string> problems;
};

Rendered check_document(const std::string& path) {
  Rendered r;
  const std::vector<std::string> source = lines_of(read_file(path));
  int rc = -1;
  const std::string xml = run_command("cmark --to xml --sourcepos '" + path + "'", &rc);
  if (rc != 0 || xml.empty()) {
    r.problems.push_back("cmark failed on " + path);
    return r;
  }
  // Code blocks: one that begins at a fence must end at one below it.
  static const std::regex kBlock(R"re(<code_block sourcepos="(\d+):\d+-(\d+):\d+")re");
  for (std::sregex_iterator i(xml.begin(), xml.end(), kBlock), end; i != end; ++i) {
    size_t first = std::stoul((*i)[1]), last = std::stoul((*i)[2]);
    if (first == 0 || first > source.size() || !is_fence(source[first - 1])) continue;
    if (last <= first || last > source.size() || !is_fence(source[last - 1]))
      r.problems.push_back(path + ":" + std::to_string(first) + ": fence not closed");
  }
  // Headings and their anchors, then every in-document link.
  std::set<std::string> anchors;
  static const std::regex kHeading(R"re(<heading[^>]*>([\s\S]*?)</heading>)re");
  static const std::regex kTag(R"re(<[^>]*>)re");
  for (std::sregex_iterator i(xml.begin(), xml.end(), kHeading), end; i != end; ++i) {
    std::string text = std::regex_replace((*i)[1].str(), kTag, "");
    text = std::regex_replace(text, std::regex(R"(\s*\n\s*)"), "");
    anchors.insert(anchor_of(unescape_xml(text)));
  }
  static const std::regex kLink(R"re(<link[^>]*destination="#([^"]*)")re");
  for (std::sregex_iterator i(xml.begin(), xml.end(), kLink), end; i != end; ++i) {
    std::string target = unescape_xml((*i)[1].str());
    if (anchors.count(target) == 0) r.problems.push_back(path + ": link #" + target + " lands nowhere");
  }
  return r;
}

class Docs : public ::testing::TestWithParam<const char*> {};

TEST_P(Docs, RenderWithEveryFenceClosedAndEveryContentsLinkOnAHeading) {
  if (!have_program("cmark")) GTEST_SKIP() << "cmark is not installed";
  Rendered r = check_document(std::string(KELVANE_SOURCE_DIR) + "/" + GetParam());
  std::string all;
  for (const std::string& p : r.problems) all += p + "\n";
  EXPECT_TRUE(r.problems.empty()) << all;
}

// The check itself finds both faults: a fence closed by a line that carries
// text after it (which CommonMark does not take as a closing fence) and a
// contents link to a heading swallowed by it.
TEST(DocsCheck, FindsAnUnclosedFenceAndALinkThatLandsNowhere) {
  if (!have_program("cmark")) GTEST_SKIP() << "cmark is not installed";
  TempDir dir;
  const std::string path = dir.path() + "/broken.md";
  std::ofstream(path) << "1. [Later](#2-later)\n\n# 1 First\n\n```rexx\nsay 1\n``` text\n\n"
                         "# 2 Later\n";
  Rendered r = check_document(path);
  ASSERT_EQ(r.problems.size(), 2u);
  EXPECT_NE(r.problems[0].find("fence not closed"), std::string::npos);
  EXPECT_NE(r.problems[1].find("#2-later lands nowhere"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Shipped, Docs,
                         ::testing::Values("docs/filters.md", "docs/proxy.md", "docs/pool.md", "README.md",
                                           "docs/architecture.md"));

}  // namespace
}  // namespace kvtest
