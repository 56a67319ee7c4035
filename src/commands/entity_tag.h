// The entity tag of a file and the fields that test it (RFC 9110, sections
// 8.8.3, 13.1.2 and 13.1.5). Pure functions of their arguments.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace kv {

// The file's strong entity tag, quotes included: "<size>-<mtime in ns>" in
// lower-case hex. Any change of the file's length or last write gives another.
std::string entity_tag(int64_t size, int64_t mtime_ns);

// If-None-Match: true when value is "*" or its list names tag (a weak tag
// W/"x" names "x", as the weak comparison has it). A malformed element names
// nothing. If-Match asks for the strong comparison (strong): there a weak
// tag names nothing.
bool entity_tag_listed(std::string_view value, std::string_view tag, bool strong = false);

// If-Range: true when value is the tag itself (strong comparison, so a weak
// tag never holds) or a date (either form of file_dates.h) equal to
// last_modified, the Last-Modified of the answer. Anything else is false:
// the whole file is sent then.
bool if_range_holds(const char* value, std::string_view tag, time_t last_modified);

}  // namespace kv
