// The watch list of running transactions, the calling thread's current
// transaction, and halting a transaction from outside.
#pragma once

#include <cstdint>

#include "transaction/transdata.h"

namespace kv {

// Makes t the calling thread's current transaction, then adds it to the watch
// list (add) or removes its entry (!add).
void watch_transaction(TRANSDATA* t, bool add);

// The calling thread's current transaction, or null.
TRANSDATA* current_transaction();
// Forgets the calling thread's current transaction (between connections).
void clear_current_transaction();

// Ends t from outside: the halt fields under the server lock, the socket shut
// down, the filter asked to halt. Returns code.
int32_t halt_transaction(TRANSDATA* t, int32_t code, int32_t amount);

}  // namespace kv
