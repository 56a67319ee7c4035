// The shipped Markdown documents render as written on the forge: every
// fenced code block ends at a fence of its own (an unclosed fence swallows
// the rest of the document), every table renders as a table, and every link
// lands: on a file of the source tree, and on a heading of its document when
// it names an anchor. Rendered with cmark-gfm and its table extension;
// cmark-gfm gives headings no ids, so the anchors are made the way GitHub
// makes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace kvtest {
namespace {

namespace fs = std::filesystem;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Undoes the XML escapes cmark-gfm writes.
std::string unescape_xml(std::string s) {
  static const std::pair<const char*, const char*> kEntities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (const auto& [entity, text] : kEntities) {
    for (size_t at = s.find(entity); at != std::string::npos; at = s.find(entity, at + 1))
      s.replace(at, std::strlen(entity), text);
  }
  return s;
}

// %-escapes decoded, as a browser compares a fragment with an id.
std::string unescape_url(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Whether the code point is one GitHub keeps in an anchor: a letter, mark,
// number or connector (\p{Word}), a '-' or a blank. Outside ASCII the
// punctuation and symbol blocks a heading here may hold are dropped and the
// rest is taken for letters.
bool kept_in_anchor(char32_t c) {
  if (c < 0x80) return std::isalnum(int(c)) || c == '_' || c == '-' || c == ' ';
  if (c <= 0xBF || c == 0xD7 || c == 0xF7) return false;      // Latin-1 signs
  if (c >= 0x2000 && c <= 0x2BFF) return false;               // punctuation, arrows, math
  if (c >= 0x3000 && c <= 0x303F) return false;               // CJK punctuation
  return true;
}

// A heading's anchor as GitHub makes it: lower case, every character but
// letters, digits, '-', '_' and blanks dropped, each blank a '-'.
std::string anchor_of(const std::string& heading) {
  std::string a;
  for (size_t i = 0; i < heading.size();) {
    unsigned char c = heading[i];
    size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = c < 0x80 ? c : c < 0xE0 ? c & 0x1F : c < 0xF0 ? c & 0x0F : c & 0x07;
    for (size_t k = 1; k < n && i + k < heading.size(); k++) cp = (cp << 6) | (heading[i + k] & 0x3F);
    if (kept_in_anchor(cp)) {
      if (c == ' ')
        a += '-';
      else if (c < 0x80)
        a += char(std::tolower(c));
      else
        a += heading.substr(i, n);
    }
    i += n;
  }
  return a;
}

// A line that opens or closes a fence: up to three blanks, then ``` or ~~~.
bool is_fence(const std::string& line) {
  size_t i = line.find_first_not_of(' ');
  if (i == std::string::npos || i > 3) return false;
  return line.compare(i, 3, "```") == 0 || line.compare(i, 3, "~~~") == 0;
}

// One document rendered: its XML, and the anchors of its headings.
struct Rendering {
  bool ok = false;
  std::string xml;
  std::set<std::string> anchors;
};

Rendering render(const std::string& path) {
  Rendering r;
  int rc = -1;
  r.xml = run_command("cmark-gfm -e table --to xml --sourcepos '" + path + "'", &rc);
  r.ok = rc == 0 && !r.xml.empty();
  // The heading's text is its text and code, not its inline HTML; a second
  // heading of the same anchor gets "-1", a third "-2".
  static const std::regex kHeading(R"re(<heading[^>]*>([\s\S]*?)</heading>)re");
  static const std::regex kText(R"re(<(text|code)[^>]*>([^<]*)</(?:text|code)>)re");
  std::map<std::string, int> seen;
  for (std::sregex_iterator i(r.xml.begin(), r.xml.end(), kHeading), end; i != end; ++i) {
    const std::string inner = (*i)[1].str();
    std::string text;
    for (std::sregex_iterator t(inner.begin(), inner.end(), kText); t != end; ++t) text += (*t)[2].str();
    std::string anchor = anchor_of(unescape_xml(text));
    int n = seen[anchor]++;
    r.anchors.insert(n == 0 ? anchor : anchor + "-" + std::to_string(n));
  }
  return r;
}

// The first and last source lines of each element named tag.
std::vector<std::pair<size_t, size_t>> line_ranges(const std::string& xml, const std::string& tag) {
  std::vector<std::pair<size_t, size_t>> ranges;
  const std::regex element("<" + tag + R"re( sourcepos="(\d+):\d+-(\d+):\d+")re");
  for (std::sregex_iterator i(xml.begin(), xml.end(), element), end; i != end; ++i)
    ranges.emplace_back(std::stoul((*i)[1]), std::stoul((*i)[2]));
  return ranges;
}

bool within(const std::vector<std::pair<size_t, size_t>>& ranges, size_t line) {
  for (const auto& [first, last] : ranges)
    if (line >= first && line <= last) return true;
  return false;
}

std::vector<std::string> check_document(const std::string& path, const std::string& root) {
  std::vector<std::string> problems;
  const std::vector<std::string> source = lines_of(read_file(path));
  const Rendering doc = render(path);
  if (!doc.ok) return {"cmark-gfm failed on " + path};
  const std::string& xml = doc.xml;
  // Code blocks: one that begins at a fence must end at one below it.
  const auto code = line_ranges(xml, "code_block");
  for (const auto& [first, last] : code) {
    if (first == 0 || first > source.size() || !is_fence(source[first - 1])) continue;
    if (last <= first || last > source.size() || !is_fence(source[last - 1]))
      problems.push_back(path + ":" + std::to_string(first) + ": fence not closed");
  }
  // Tables: every line outside code that begins with '|' is a table's.
  const auto tables = line_ranges(xml, "table");
  for (size_t n = 1; n <= source.size(); n++) {
    const std::string& line = source[n - 1];
    size_t at = line.find_first_not_of(' ');
    if (at == std::string::npos || line[at] != '|' || within(code, n)) continue;
    if (!within(tables, n)) problems.push_back(path + ":" + std::to_string(n) + ": not rendered as a table");
  }
  // Links and images: a file of the tree, and a heading of the document.
  std::map<std::string, std::set<std::string>> anchors_of = {{fs::weakly_canonical(path).string(), doc.anchors}};
  static const std::regex kLink(R"re(<(?:link|image) sourcepos="(\d+):[^"]*" destination="([^"]*)")re");
  static const std::regex kScheme(R"re(^[A-Za-z][A-Za-z0-9+.-]*:)re");
  const fs::path dir = fs::path(path).parent_path();
  const std::string top = fs::weakly_canonical(root).string();
  for (std::sregex_iterator i(xml.begin(), xml.end(), kLink), end; i != end; ++i) {
    const std::string at = path + ":" + (*i)[1].str() + ": ";
    const std::string target = unescape_xml((*i)[2].str());
    if (std::regex_search(target, kScheme)) continue;  // another site, a mail address
    const size_t hash = target.find('#');
    const std::string file = unescape_url(target.substr(0, hash));
    std::string doc_path = fs::weakly_canonical(path).string();
    if (!file.empty()) {
      doc_path = fs::weakly_canonical(dir / file).string();
      if (doc_path != top && doc_path.compare(0, top.size() + 1, top + "/") != 0) {
        problems.push_back(at + "link " + target + " leads out of the source tree");
        continue;
      }
      if (!fs::exists(doc_path)) {
        problems.push_back(at + "link " + target + " names no file");
        continue;
      }
    }
    if (hash == std::string::npos) continue;
    const std::string anchor = unescape_url(target.substr(hash + 1));
    if (fs::path(doc_path).extension() != ".md") {
      problems.push_back(at + "link " + target + " names an anchor in a file that has none");
      continue;
    }
    if (anchors_of.count(doc_path) == 0) anchors_of[doc_path] = render(doc_path).anchors;
    if (anchors_of[doc_path].count(anchor) == 0)
      problems.push_back(at + "link " + target + " lands nowhere");
  }
  return problems;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& p : lines) all += p + "\n";
  return all;
}

// README.md and every document of docs/.
std::vector<std::string> shipped_documents() {
  std::vector<std::string> docs = {"README.md"};
  for (const auto& e : fs::directory_iterator(std::string(KELVANE_SOURCE_DIR) + "/docs"))
    if (e.path().extension() == ".md") docs.push_back("docs/" + e.path().filename().string());
  std::sort(docs.begin() + 1, docs.end());
  return docs;
}

class Docs : public ::testing::TestWithParam<std::string> {};

TEST_P(Docs, RenderWithFencesClosedTablesAsTablesAndEveryLinkLanding) {
  if (!have_program("cmark-gfm")) GTEST_SKIP() << "cmark-gfm is not installed";
  const std::vector<std::string> problems =
      check_document(std::string(KELVANE_SOURCE_DIR) + "/" + GetParam(), KELVANE_SOURCE_DIR);
  EXPECT_TRUE(problems.empty()) << joined(problems);
}

INSTANTIATE_TEST_SUITE_P(Shipped, Docs, ::testing::ValuesIn(shipped_documents()));

// The anchors are GitHub's: punctuation and symbols dropped, code kept,
// inline HTML not counted, repeated headings numbered; links into another
// document are checked against its headings.
TEST(DocsCheck, AcceptsLinksToHeadingsAsGitHubNamesThem) {
  if (!have_program("cmark-gfm")) GTEST_SKIP() << "cmark-gfm is not installed";
  TempDir dir;
  std::ofstream(dir.path() + "/other.md") << "# Other\n\n## The `READ` command: bodies & chunks\n";
  std::ofstream(dir.path() + "/good.md")
      << "# 1. Start — here?\n\n## Notes\n\n## Notes\n\n### Notes\n\n## A <em>b</em> c_d\n\n"
         "| Link | To |\n|---|---|\n| [a](#1-start--here) | [b](#notes-2) |\n\n"
         "[c](#notes-1) [d](#a-b-c_d) [e](other.md#the-read-command-bodies--chunks) "
         "[f](other.md) [g](./#notes) [h](https://example.org/x#y) [i](#1-start--here)\n";
  const std::vector<std::string> problems = check_document(dir.path() + "/good.md", dir.path());
  // "./#notes" names the directory, which has no anchors.
  ASSERT_EQ(problems.size(), 1u) << joined(problems);
  EXPECT_NE(problems[0].find("./#notes names an anchor in a file that has none"), std::string::npos);
}

// The check finds each fault: a fence closed by a line that carries text
// after it (which CommonMark does not take as a closing fence) and a link
// to a heading swallowed by it, a table without its delimiter row, a link
// to a missing file or out of the tree, and an anchor missing from another
// document.
TEST(DocsCheck, FindsEachFault) {
  if (!have_program("cmark-gfm")) GTEST_SKIP() << "cmark-gfm is not installed";
  TempDir dir;
  std::ofstream(dir.path() + "/other.md") << "# Other\n";
  std::ofstream(dir.path() + "/broken.md")
      << "1. [Later](#2-later)\n\n# 1 First\n\n| a | b |\n| c | d |\n\n"
         "[x](missing.md) [y](../outside.md) [z](other.md#nothing) [w](#notes-1)\n\n## Notes\n\n"
         "```rexx\nsay 1\n``` text\n\n# 2 Later\n";
  const std::vector<std::string> problems = check_document(dir.path() + "/broken.md", dir.path());
  const char* const expected[] = {
      ":12: fence not closed",
      ":5: not rendered as a table",
      ":6: not rendered as a table",
      ":1: link #2-later lands nowhere",
      ":8: link missing.md names no file",
      ":8: link ../outside.md leads out of the source tree",
      ":8: link other.md#nothing lands nowhere",
      ":8: link #notes-1 lands nowhere",
  };
  ASSERT_EQ(problems.size(), std::size(expected)) << joined(problems);
  for (size_t i = 0; i < problems.size(); i++)
    EXPECT_NE(problems[i].find(expected[i]), std::string::npos) << problems[i];
}

}  // namespace
}  // namespace kvtest
