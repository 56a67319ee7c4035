// The health answer the server gives itself (HEALTH path): no filter, no
// place under LIMITCLIENTS, no audit record, no access-log line and no count
// of a request or an answer, so a balancer's checks neither wait behind busy
// filters nor fill the audit file. The connection is kept or closed as for
// any answer.
#pragma once

#include "base/transdata.h"

namespace kv {

// Answers t's whole health request: over HTTP "200 OK" with "ok", or
// "503 Service Unavailable" while a drain or a close goes on (text/plain,
// its length known, no body for HEAD); over Gopher one text line. line and
// decoded are the thread's request buffers of kRequestLineMax + 1 bytes.
// Afterwards t->request.fate says whether the connection is kept (it is
// closed already otherwise).
void answer_health(TRANSDATA* t, char* line, char* decoded);

}  // namespace kv
