// The Run thread: opens the audit file, listens on the server's port and
// accepts connections one by one, giving each a transaction record and a
// Response thread, under the client limit.
#pragma once

#include <cstdint>

#include "platform/relaxed.h"

namespace kv {

// Set before any connection is accepted; read by the connection layer.
extern char g_host_name[101];
extern uint32_t g_primary_address;

// Set by the network layer when resources run short; the accept loop pauses.
extern Relaxed<uint8_t> g_accept_pause;
// Set at start and by the Watchdog when the server has been idle for a whole
// period; the next connection accepted while idle runs the filter check.
extern Relaxed<uint8_t> g_filter_check;

// Called when a transaction has left CLIENTS: the accept loop, waiting at the
// client limit, takes the next connection at once instead of at its next look.
void client_slot_freed();

// The Run thread's entry point (its argument is unused).
void run_thread_main(void*);

}  // namespace kv
