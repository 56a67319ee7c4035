// The Run thread: opens the audit file, listens on the server's port and
// accepts connections one by one, giving each a transaction record and a
// Response thread, under the client limit.
#pragma once

namespace kv {

// The Run thread's entry point (its argument is unused).
void run_thread_main(void*);

}  // namespace kv
