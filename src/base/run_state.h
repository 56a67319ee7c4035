// What the Run thread shares with the layers below it: the host's name and
// primary address, the accept pause flag, and the wake-up
// of an accept loop that waits at the client limit.
#pragma once

#include <cstdint>

#include "platform/relaxed.h"
#include "platform/socket.h"

namespace kv {

// Set before any connection is accepted; read by the connection layer.
extern char g_host_name[101];
extern NetAddress g_primary_address;  // the host's first IPv4 address, or 0.0.0.0

// Set by the network layer when resources run short; the accept loop pauses.
// A switch: no other field is read on its word, so Relaxed.
extern Relaxed<uint8_t> g_accept_pause;

// Set by the Run thread once its listener accepts connections, cleared when
// it stops listening; the Watchdog tells the service manager that the server
// is alive only while it is set. A switch of its own, so Relaxed.
extern Relaxed<uint8_t> g_listening;

// Called when a transaction has left CLIENTS (or an acceptor gave back a
// place it held): the acceptors waiting at the client limit take the next
// connection at once instead of at their next look.
void client_slot_freed();

// An acceptor's wait at the client limit: at most ms milliseconds, ended
// early once slot_free() holds after a place under the limit came free.
void wait_for_free_slot(unsigned ms, bool (*slot_free)());

}  // namespace kv
