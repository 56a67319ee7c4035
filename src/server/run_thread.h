// The Run thread: opens the audit file, listens on the server's port and
// accepts connections on as many threads as the server has cores (itself
// and the acceptors it starts), giving each connection a transaction record
// and a Response thread, under the client limit.
#pragma once

namespace kv {

// The Run thread's entry point (its argument is unused).
void run_thread_main(void*);

}  // namespace kv
