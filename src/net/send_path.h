// The two sends that every framing of the send side is built on, shared by
// the files of net/ (connection.cc defines them); not for other layers,
// which send through net/connection.h.
#pragma once

#include <cstddef>

#include "base/transdata.h"
#include "net/connection.h"

namespace kv {

// Sends length bytes to the socket now, in pieces of at most kMaxSendPiece
// bytes, the records a loop's turn holds written first (no answer leaves
// before its C record). Waits for room unless the sends are unwaited.
NetResult send_now(TRANSDATA* t, const char* data, size_t length);

// Puts length bytes into the send buffer (sending it when full) or, when no
// buffer can be had, sends them now. No framing of the body.
NetResult send_plain(TRANSDATA* t, const char* data, size_t length);

}  // namespace kv
