// The mime.types parser and the extension lookup behind MIMETYPE().
#include "commands/mime_types.h"

#include <gtest/gtest.h>

#include <string>

namespace kv {
namespace {

// The shapes the system file has: comments, blank lines, tabs between the
// words, types without extensions, a comment after the extensions, CR LF.
const char kSample[] =
    "# This is a comment.\n"
    "\n"
    "application/json\t\t\t\tjson\n"
    "application/octet-stream\t\t\tbin deb exe\n"
    "application/x-empty-type\n"
    "image/jpeg\t\t\t\t\tjpeg jpg jpe\n"
    "text/html\t\t\t\t\thtml htm shtml  # an end comment\n"
    "text/plain\t\t\t\t\ttxt text pot brf srt\r\n"
    "Text/X-Upper\t\t\t\tUPX\n"
    "text/x-second\t\t\t\thtml\n"
    "notatype  foo\n"
    "   image/png png";

TEST(MimeTypes, ParsesTypesAndTheirExtensions) {
  MimeTable t = parse_mime_types(kSample);
  EXPECT_EQ(t.at("json"), "application/json");
  EXPECT_EQ(t.at("jpg"), "image/jpeg");
  EXPECT_EQ(t.at("jpe"), "image/jpeg");
  EXPECT_EQ(t.at("htm"), "text/html");
  EXPECT_EQ(t.at("srt"), "text/plain");  // the CR of a CR LF line is no part of the word
  EXPECT_EQ(t.at("png"), "image/png");   // leading blanks and no line end
  EXPECT_EQ(t.at("upx"), "text/x-upper");
  EXPECT_EQ(t.at("html"), "text/html");  // the first line that names it wins
  EXPECT_EQ(t.count("an"), 0u);          // words of a comment are no extensions
  EXPECT_EQ(t.count("end"), 0u);
  EXPECT_EQ(t.count("foo"), 0u);         // a line that begins with no type names nothing
  EXPECT_EQ(t.count(""), 0u);
}

TEST(MimeTypes, LooksUpTheLastExtensionOfTheLastPartCaseInsensitively) {
  MimeTable t = parse_mime_types(kSample);
  struct Case {
    const char* name;
    std::string_view type;
  } cases[] = {
      {"index.html", "text/html"},
      {"INDEX.HTML", "text/html"},
      {"photo.JpG", "image/jpeg"},
      {"site/sub/a.b.txt", "text/plain"},
      {"archive.tar.json", "application/json"},
      {"dir.d/readme", kUnknownMediaType},      // the "." is in a directory's name
      {"dir.d\\readme", kUnknownMediaType},
      {"readme", kUnknownMediaType},
      {"trailing.", kUnknownMediaType},
      {".profile", kUnknownMediaType},
      {"sub/.html", kUnknownMediaType},
      {"file.unknownext", kUnknownMediaType},
      {"", kUnknownMediaType},
  };
  for (auto& c : cases) EXPECT_EQ(media_type_for(t, c.name), c.type) << c.name;
}

TEST(MimeTypes, TheSystemFileKnowsTheCommonTypes) {
  // Debian's media-types package; the parser must read it as it is.
  FILE* f = std::fopen(kMimeTypesPath, "r");
  if (f == nullptr) GTEST_SKIP() << kMimeTypesPath << " is not installed";
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  MimeTable t = parse_mime_types(text);
  EXPECT_EQ(media_type_for(t, "a.html"), "text/html");
  EXPECT_EQ(media_type_for(t, "a.css"), "text/css");
  EXPECT_EQ(media_type_for(t, "a.png"), "image/png");
  EXPECT_EQ(media_type_for(t, "a.json"), "application/json");
  EXPECT_EQ(media_type_for(t, "a.txt"), "text/plain");
}

}  // namespace
}  // namespace kv
