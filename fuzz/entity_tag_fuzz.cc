// Fuzzes the entity-tag conditions: the first sixteen bytes give the file's
// size and last write, the rest is an If-None-Match or If-Range value. The
// file's own tag is always listed and always allows a range, also at the end
// of a list whose earlier elements hold no quote; "*" always matches; no
// value makes either test read past its end.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string.h>  // strnlen

#include "commands/entity_tag.h"

using namespace kv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 16) return 0;
  int64_t file_size = 0, mtime_ns = 0;
  std::memcpy(&file_size, data, 8);
  std::memcpy(&mtime_ns, data + 8, 8);
  const std::string tag = entity_tag(file_size, mtime_ns);
  if (tag.size() < 5 || tag.front() != '"' || tag.back() != '"') abort();

  // A heap copy exactly as long as the value (it ends at its first NUL).
  const char* text = reinterpret_cast<const char*>(data) + 16;
  const size_t len = strnlen(text, size - 16);
  std::unique_ptr<char[]> copy(new char[len + 1]);
  std::memcpy(copy.get(), text, len);
  copy[len] = '\0';
  const std::string value(copy.get());

  entity_tag_listed(value, tag);
  if_range_holds(copy.get(), tag, time_t(mtime_ns / 1000000000));
  if (!entity_tag_listed(tag, tag) || !entity_tag_listed("*", tag)) abort();
  if (!if_range_holds(tag.c_str(), tag, 0)) abort();
  if (value.find('"') == std::string::npos && !entity_tag_listed(value + "," + tag, tag)) abort();
  return 0;
}
