// The media types of file name extensions, as the system's mime.types file
// (/etc/mime.types, Debian's media-types package) lists them: one type a
// line followed by its extensions, "#" beginning a comment.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace kv {

inline constexpr const char* kMimeTypesPath = "/etc/mime.types";
inline constexpr std::string_view kUnknownMediaType = "application/octet-stream";

// Extension (lower case, without its ".") to media type. The first line that
// names an extension wins.
using MimeTable = std::unordered_map<std::string, std::string>;

MimeTable parse_mime_types(std::string_view text);

// The extension of a file name, lower case: what follows the last "." of its
// last part (after the last "/" or "\"); empty when there is none, when the
// name ends in ".", and for a name whose only "." begins it (".profile").
std::string file_extension(std::string_view name);

// The media type for a file name; kUnknownMediaType when its extension is
// unknown or it has none.
std::string_view media_type_for(const MimeTable& table, std::string_view name);

}  // namespace kv
