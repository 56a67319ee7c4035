// The health check the server answers itself (HEALTH path): which request
// lines ask for it. Pure: no state, no I/O.
#pragma once

#include <string_view>

namespace kv {

// Whether the request line asks for the health answer at path. Over HTTP a
// GET or HEAD whose target, before any "?", is exactly path (no decoding:
// the balancer sends the path it was given); over Gopher a selector, before
// any TAB or "?", that is exactly path. An empty path matches nothing.
bool is_health_line(std::string_view line, bool http, std::string_view path);

}  // namespace kv
