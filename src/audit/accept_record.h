// The A record of a connection from a PROXY peer is written once its PROXY
// header has been read, so that it names the client the header names; it
// is owed until then (TRANSDATA::accept_owed), and whatever record of the
// transaction comes first (its E record, the N record of a lost connection,
// the end of the transaction) writes it first, naming the peer.
#pragma once

#include "base/server_state.h"
#include "base/transdata.h"

namespace kv {

// Writes t's owed A record, if any: "A %d %s", or "A %d %s %s" with the
// local address when that is not the primary one.
void settle_accept_record(TRANSDATA* t) EXCLUDES(g_server.lock);

}  // namespace kv
