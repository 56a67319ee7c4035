// What the Run thread shares with the layers below it: the host's name and
// primary address, the accept pause flag, the count of open connections,
// the wake-up of a thread that waits for a connection or a place under the
// client limit to come free, and the close of the listener.
#pragma once

#include <atomic>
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

// Connections open now, from accept to end_transaction, whether or not
// their request holds a place under LIMITCLIENTS: the acceptors hold them
// to the file-handle budget, and a close waits until none is left. The
// decrement, a release, is a connection's last step and publishes its
// records; a close reads the count with acquire before its own records.
extern std::atomic<uint32_t> g_open_connections;

// Called when a connection has ended or a request has given back its place
// under LIMITCLIENTS: the acceptors waiting at the file-handle budget and a
// close waiting for the last connection look again at once instead of at
// their next look.
void client_slot_freed();

// A wait for a connection or a place to come free: at most ms
// milliseconds, ended early once slot_free() holds after one came free.
void wait_for_free_slot(unsigned ms, bool (*slot_free)());

// Closes the listener at once (new connections are refused from then on)
// and returns once no acceptor is left that could take one. Every close
// calls it; it does nothing before the Run thread has installed it, or
// after the first call has done it (a later one waits for that one).
void stop_listening();
void set_stop_listening(void (*stop)());

}  // namespace kv
