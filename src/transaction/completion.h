// Completion of a response, connection maintenance and the end of a
// transaction: the one decision of an answer's framing and its connection's
// fate, the C record, the response-time rings, and the L record of a halted
// transaction.
#pragma once

#include <memory>
#include <vector>

#include "base/transdata.h"

namespace kv {

// What the request's Connection fields ask for. A "close" option in any of
// them wins over everything else; keep-alive is HTTP/1.0's request to keep
// the connection: the first Connection field exactly "keep-alive" or
// "maintain" (any case).
enum class ConnectionAsk : uint8_t { kNothing, kKeepAlive, kClose };

struct ConnectionOptions {
  ConnectionAsk ask = ConnectionAsk::kNothing;
  const char* reply = "";  // keep-alive: the value as the client wrote it
};

ConnectionOptions connection_options(const std::vector<HEADERLINE>& lines);

// Who writes the status line of a composed header.
enum class StatusLine : uint8_t {
  kServer,        // the server (with FILE's not-modified status, say)
  kFilterHttp11,  // the filter's RESPONSE line, naming HTTP/1.1
  kFilterOther,   // the filter's RESPONSE line, naming another version
};

// What decides an answer's framing and its connection's fate.
struct AnswerFacts {
  bool http = true;             // the server speaks HTTP (else Gopher)
  bool text_mode = false;       // Gopher: a text answer
  bool full_request = true;     // the request line named a protocol
  bool header_composed = true;  // the server composes the header (else the filter's own)
  bool auto_lines = true;       // the server's own lines (not HEADER NOAUTO)
  StatusLine status = StatusLine::kServer;
  bool http11 = false;          // the request named HTTP/1.1 or later
  bool length_known = true;     // (or no body at all)
  ConnectionAsk ask = ConnectionAsk::kNothing;
  bool wait_allowed = true;     // LIMITTIMEWAIT above 0
  bool must_close = false;      // a close asked for or begun, a request body left unread
};

// The Connection line of a composed header.
enum class ConnectionLine : uint8_t { kNone, kClose, kKeepAlive };

struct AnswerPlan {
  Framing framing = Framing::kUndecided;
  Fate fate = Fate::kUndecided;
  ConnectionLine line = ConnectionLine::kNone;
  bool status_http11 = false;  // the server's status line says HTTP/1.1
};

// The decision itself, from the facts alone.
AnswerPlan plan_answer(const AnswerFacts& f);

// Decides the current answer's framing and fate once: reads the request
// header when the decision needs it, gathers the facts, and stores the
// framing (of a composed header) and the fate. composed: the server is about
// to send its header, with a known length or not. The plan is returned for
// the header's lines.
AnswerPlan decide_answer(TRANSDATA* t, bool composed, bool length_known);

// The decision of an answer with no header of the server's, at its first
// byte: the decider the connection I/O asks (install_answer_decider).
void decide_answer_at_first_byte(TRANSDATA* t);

// Completes the response, in two halves: the end of the body (the last
// chunk, the Gopher terminator), its flush and access-log line, and the fate
// of the connection when no header decided it; then (with a description)
// the response time and the C record, and the close when the connection is
// not kept (on a loop's thread left for the turn's end). 0, or the failed
// send of the body's end.
int complete_response(TRANSDATA* t, const char* description, const char* detail,
                      const char* suffix);

// Gives up an answer begun but not complete: what was sent leaves, the body
// gets no end (no last chunk, no Gopher terminator), so the client sees it
// cut, and the connection closes. No C record: nothing was sent whole.
void cut_response(TRANSDATA* t);

// Ends the transaction for good: completes the response if needed, closes the
// connection, takes it off the watch list and CLIENTS, reports a halt and
// frees the record, whose owner it takes.
void end_transaction(std::unique_ptr<TRANSDATA> t);

}  // namespace kv
