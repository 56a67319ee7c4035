// The "Server response" page that STRING, CLOSE and CONTROL show to an HTTP
// client.
#pragma once

#include "base/transdata.h"

namespace kv {

// Sends text as the "Server response" page over HTTP, or as a plain line over
// Gopher and in send mode. Does not complete the response. 0 or the first
// failing header or send result.
int send_response_page(TRANSDATA* t, const char* text);

}  // namespace kv
