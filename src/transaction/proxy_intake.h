// What the server takes of a load balancer: the PROXY header at the start
// of a connection from a PROXY peer (base/proxy_header.h), the refusal of a
// PROXY header anywhere else, and REALIP's client from X-Forwarded-For.
// The request collector (transaction/request.h) calls these as the bytes
// arrive, so the header is read wherever the request is (on the poller,
// under LIMITTIMEINACTIVE, holding no thread).
#pragma once

#include <string_view>

#include "base/transdata.h"
#include "transaction/request_reader.h"

namespace kv {

// A PROXY peer's connection whose header has not been read yet.
inline bool proxy_header_due(const TRANSDATA* t) {
  return t->proxy_expected && t->proxy.verdict == ProxyVerdict::kMore;
}

// Nothing of a request, nor of a PROXY header, has arrived: an idle
// connection, which may give way to a waiting client at LIMITCLIENTS.
inline bool nothing_arrived(const TRANSDATA* t) {
  return !request_begun(t->request.arrival) && t->proxy.held.empty();
}

// Takes what is buffered of the PROXY header: once it is whole, its source
// becomes the connection's client (a LOCAL or UNKNOWN header keeps the peer)
// and the A record is written; no header, or a malformed one, refuses the
// connection. False when the connection is refused. Throws std::bad_alloc
// when memory runs out.
bool take_proxy_header(TRANSDATA* t);

// A PROXY header at the start of a request that is not a PROXY peer's first
// (the peer is not listed, or the header came already): refuses the
// request, before its line is counted or written as an S record. Looks at
// what is buffered before it is collected (in, for a version 2 header) and
// at the request line collected so far; true when refused.
bool refuse_stray_proxy_header(TRANSDATA* t, std::string_view in);
bool refuse_stray_proxy_line(TRANSDATA* t);

// The request was refused by one of the above: its E record, and a 400
// when it was due; the connection ends after it.
void answer_refusal(TRANSDATA* t);

// A plain request came to a TLS port: judged at once (nothing of it is
// read), it gets a plain 400 that says the port speaks TLS, then the close.
void refuse_plain_request(TRANSDATA* t);

// With REALIP, a request from a REALIP peer (the connection's client, after
// any PROXY header) takes its client from its X-Forwarded-For fields.
void choose_forwarded_client(TRANSDATA* t);

}  // namespace kv
