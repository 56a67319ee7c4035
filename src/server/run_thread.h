// The Run thread: opens the audit file, listens on the server's port and
// accepts connections on as many threads as the server has cores (itself
// and the acceptors it starts), giving each connection a transaction record
// and handing it on, up to the file-handle budget (the client limit is
// held where a whole request takes its place: transaction/admission.h).
#pragma once

#include <cstdint>

#include "platform/socket.h"

namespace kv {

// The Run thread's entry point (its argument is unused).
void run_thread_main(void*);

// Makes stop_listening (base/run_state.h), which every close calls first,
// close this listener: the one place where it is closed. Installed before
// the Run thread starts.
void install_close_listener();

// Tells the service manager what the server does ("serving HTTP on
// 0.0.0.0:8080, 3 clients"); the same text is not sent twice in a row.
void notify_serving_status();

// The listening address as the P record shows it: the ADDRESS given, else
// the host's primary address unless that is loopback or unknown, else the
// address listened on (0.0.0.0 or ::).
void listening_address_text(char out[kAddressTextSize]);

}  // namespace kv
