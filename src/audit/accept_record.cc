// The owed A record.
#include "audit/accept_record.h"

#include "audit/audit_file.h"
#include "base/run_state.h"

namespace kv {

void settle_accept_record(TRANSDATA* t) {
  if (!t->accept_owed) return;
  t->accept_owed = 0;
  // As the acceptor writes it for every other connection. A failed write has
  // ended the server already (the audit's failure is fatal).
  if (t->server_address == g_primary_address)
    audit_write("A %d %s", int(t->transaction_number), t->client_address_text);
  else
    audit_write("A %d %s %s", int(t->transaction_number), t->client_address_text,
                t->server_address_text);
}

}  // namespace kv
