// The transaction record: one per accepted connection, owned by one
// std::unique_ptr from accept to end_transaction (the accepting loop's, then
// the thread's that serves it, or its loop's parked table while it waits for
// input). It is
// made of three parts that live differently:
//   TRANSDATA itself   what lives for the connection (identity, socket and
//                      NETDATA, the filter in force, the state that a kept
//                      connection carries from one request to the next);
//   t->request         what lives for one request; a kept connection gets a
//                      fresh RequestState for each further request, so a new
//                      field needs no reset of its own;
//   t->watch           the part other threads touch (see TransactionWatch).
// The watch counts are Relaxed: each is read on its own. The halt is
// Published: halted is stored after halt_code and halt_amount, and the owner
// reads those only once it has seen halted set. So is a kept connection's
// wait: its phase (and awaiting_request) is stored after wait_began_ms, and
// the Watchdog reads the start only once it has seen the wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "base/proxy_header.h"
#include "base/send_buffer.h"
#include "platform/mutex.h"
#include "platform/published.h"
#include "platform/relaxed.h"
#include "platform/socket.h"
#include "platform/tls.h"
#include "platform/thread.h"

namespace kv {

struct Filter;  // the filter host's: a filter's path with its tokenised image
class RequestBodyDecoder;  // the request layer's decoder of a chunked request body
struct TRANSDATA;

inline constexpr size_t kNetBufferSize = 1000;

// The connection's buffers, which the connection I/O (net/connection.h)
// works on. The socket stays the transaction's (TRANSDATA::socket).
struct NETDATA {
  bool aborted = false;  // net_abort has shut the socket down
  size_t read_pos = 0;
  size_t data_end = 0;
  uint8_t buffer_changed = 0;
  char buffer[kNetBufferSize + 1];
  // Small sends wait here until the command ends, the response completes, or
  // the connection reads, so an answer leaves in one segment, not five. Made
  // at the first such send and given back while the connection waits for a
  // request (net_idle), so an idle connection costs little; the thread keeps
  // it for its next connection (base/send_buffer.h).
  size_t out_len = 0;
  SendBuffer out;
  // A chunked body: where the chunk being gathered in out begins (its size
  // is written there when it leaves), or kNoChunk; and the bytes still owed
  // to a chunk whose size has already left (a file sent by sendfile).
  static constexpr size_t kNoChunk = ~size_t(0);
  size_t chunk_at = kNoChunk;
  uint64_t chunk_owed = 0;
  // A Gopher text body: the next byte begins a line.
  bool line_start = true;
  // Sends take only what the socket takes at once (net_send_unwaited).
  bool unwaited = false;
};

// How the body of an answer is delimited on the wire. Set once per answer,
// by decide_answer: at the composition of the server's header over HTTP,
// else (Gopher, or an HTTP answer whose header is the filter's own) at the
// answer's first byte, through answer_framing below.
enum class Framing : uint8_t {
  kUndecided,   // nothing of the answer has been sent
  kOwn,         // no header of the server's: the filter's bytes go as they are
  kLength,      // Content-Length (or no body at all)
  kChunked,     // Transfer-Encoding: chunked; the completion sends the last chunk
  kUntilClose,  // the close ends the body
  kGopherText,  // a line beginning with "." gets one more; a line "." ends it
};

// What becomes of the connection once the answer is complete. Decided with
// the framing (or at the completion when no header was composed); after that
// only close_after_answer changes it.
enum class Fate : uint8_t { kUndecided, kKeep, kClose };

// Why the connection closes once its answer is complete: the first
// close_after_answer of the request says (DIAG2 shows it at the close).
enum class CloseReason : uint8_t {
  kNone,           // none asked: the answer's plan alone decides
  kCloseCommand,   // the filter's CLOSE
  kNowait,         // NOWAIT on CONTROL, NODATA, SEND, VAR or FILE
  kSendFailed,     // a send to the client failed
  kFileShort,      // a file came short of the length the client was told
  kServerClosing,  // the server closes
  kDraining,       // the server drains
  kBodyUnread,     // the request body was left unread: the next request cannot be found
  kBodyRefused,    // READ could not take the body
  kBodyFraming,    // the body was framed two ways (or with a coding over HTTP/1.0)
  kHalt,           // READ halted its own transaction at a limit
  kEarlyAnswer,    // the server answered before the filter (a broken request, a 503, an error)
  kRefused,        // the request was refused before it was taken (PROXY, plain on TLS)
  kHealthAnswer,   // a health answer that does not keep the connection
  kNotCompleted,   // nothing completed the answer: only the close ends it
  kCut,            // the answer was given up (cut_response)
};

// The words DIAG2 shows for a reason.
const char* close_reason_text(CloseReason reason);

// Where a connection is on its road, as one value. Its owner changes it, in
// enter_phase alone; the Watchdog and the close read it (TransactionWatch).
enum class ConnPhase : uint8_t {
  kArriving,         // its request has not come whole (a kept connection's from its first byte)
  kKeptWaiting,      // kept: its answer is whole and nothing of its next request has come
  kWaitingForPlace,  // whole, in the admission queue for a place under LIMITCLIENTS
  kInFilter,         // whole and served: the filter, or the server's own answer
  kSending,          // its answer is whole and its last bytes leave before the close
  kClosing,          // off the watch list, being ended
};
inline constexpr int kConnPhaseCount = 6;

// The table of allowed steps (pure): from one phase to another. Entering
// the phase a connection is in already is no step and always allowed.
bool phase_step_allowed(ConnPhase from, ConnPhase to);
// A phase's name, for DIAG2 and the tests.
const char* phase_name(ConnPhase phase);
// Steps taken that the table does not allow (release builds record them
// and go on; debug builds stop at the first).
uint32_t phase_strays();

// A header line; the lists are kept in arrival order.
using HEADERLINE = std::string;

// What has arrived of a request before it is whole: its request line, and
// its header when it names a protocol. It is collected wherever the bytes
// come (on its loop for a parked connection) by transaction/request_reader.h.
struct ArrivingRequest {
  uint8_t phase = 0;      // 0 the request line, 1 the header, 2 whole or judged
  uint8_t verdict = 0;    // an Arrival (transaction/request_reader.h)
  uint8_t fault = 0;      // a FramingFault, for a bad request
  uint8_t line_done = 0;  // the request line is in request_line
  uint8_t line_noted = 0; // its S record has been written
  uint8_t health = 0;     // the line asks for the server's own health answer
  uint8_t cr = 0;         // the last byte was a CR
  uint8_t faulty = 0;     // the current line holds a NUL or a bare CR
  uint32_t line_length = 0;   // the current line's length so far
  uint32_t header_bytes = 0;  // the request line and header lines, with line ends
  std::string line;           // the current line, up to its limit
  std::string tail;           // the last characters of an over-long request line
  std::string request_line;
  std::vector<std::string> lines;  // header lines, continuations joined
};

// What threads other than the Response thread touch of a transaction. The
// Watchdog reads the progress counts (under the server lock), request_since,
// the phase, awaiting_request and wait_began_ms; a halt (from the Watchdog, or from the
// Response thread itself at a size limit) writes the halt fields under the
// server lock and asks the interpreter to halt response_thread. Besides
// these, a halt reaches only the socket and its NETDATA's aborted mark, under
// net_lock (net_abort). Everything else in the record is the Response
// thread's alone.
struct TransactionWatch {
  // Bytes of the connection over all its requests; those of a long
  // connection pass 4 GiB.
  Relaxed<uint64_t> bytes_read{0};
  Relaxed<uint64_t> bytes_sent{0};
  // clock_ms when the kept connection began waiting for its next request,
  // its answer complete: the keep-alive wait counts from here.
  Relaxed<uint32_t> wait_began_ms{0};
  // The request line of a kept connection's next request has not come
  // whole (from the end of the answer to that line; the keep-alive wait
  // itself is the phase kKeptWaiting). The close reads it for the time a
  // connection it ends has waited.
  Published<uint8_t> awaiting_request{0};  // publishes wait_began_ms
  // The connection's phase (enter_phase): the Watchdog's scan, its end of
  // kept connections and the close's sweep read it under the watch-list
  // lock, without the owner's. Stored after wait_began_ms on entering
  // kKeptWaiting.
  Published<ConnPhase> phase{ConnPhase::kArriving};  // publishes wait_began_ms
  // Seconds when the request now being read began (the accept, or the first
  // byte of a further request), or when a header read for the filter began;
  // 0 while none is being read. The Watchdog holds it to LIMITTIMEINACTIVE.
  Relaxed<time_t> request_since{0};
  // Seconds when the current request began (the accept for the first, the
  // first byte of a further one): LIMITTIMETOTAL counts from here.
  Relaxed<time_t> request_began{0};
  // Written once, by the first halt_transaction before it publishes halted;
  // read only after halted has been seen set.
  int32_t halt_amount = 0;
  int32_t halt_code = 0;
  Published<uint8_t> halted{0};  // publishes halt_code and halt_amount
  ThreadId response_thread{};
  // response_thread serves this transaction now (cleared while it is parked);
  // both are set and read under the server lock.
  Published<uint8_t> thread_known{0};  // publishes response_thread
  // The transaction's place on the watch list and what the Watchdog last
  // saw of it: the list's own, read and written only under the watch-list
  // lock (transaction/watch_list.cc), so adding and removing cost no
  // allocation and no search.
  struct WatchLink {
    TRANSDATA* newer = nullptr;
    TRANSDATA* older = nullptr;
    bool listed = false;
    uint64_t progress = 0;
    time_t last_progress = 0;
  } link;
};

// The state of one request and its response.
struct RequestState {
  ArrivingRequest arrival;
  std::vector<HEADERLINE> request_lines;
  std::string read_buffer;
  const char* selector = "";  // into the Response thread's request buffers
  // What the file cache knows this request by: the selector over HTTP, the
  // whole request line over Gopher (search part included).
  const char* cache_key = "";
  uint32_t request_number = 0;
  uint32_t header_bytes = 0;
  int32_t if_modified_since = 0;
  std::vector<HEADERLINE> added_header_lines;
  const char* status_override = nullptr;
  std::string response_line;  // empty when none
  bool has_response_line = false;
  std::string send_as_name;
  bool has_send_as_name = false;
  time_t last_modified = 0;
  time_t expires_time = 0;
  // The server's lines on the file it answers with (ETag, Accept-Ranges,
  // Content-Range), each ending in CR LF; sent with the server's own lines.
  std::string file_lines;
  int32_t request_start_ms = 0;  // 0 for the first request of a connection
  int32_t response_ms = 0;
  int32_t read_wait_ms = 0;
  int32_t read_wait_at_response_ms = 0;
  int32_t cache_answer_rc = 0;

  uint8_t full_request = 0;
  uint8_t http11 = 0;
  uint8_t is_get = 0;
  uint8_t is_head = 0;
  uint8_t header_read = 0;
  uint8_t body_read = 0;
  Framing framing = Framing::kUndecided;
  Fate fate = Fate::kUndecided;
  CloseReason close_reason = CloseReason::kNone;  // the first close_after_answer's
  // What the header said of a body: body_announced for a Content-Length
  // above 0 or any Transfer-Encoding; body_length the first Content-Length,
  // body_length_unknown when the length cannot be told (a Transfer-Encoding,
  // a value that is not a number, two different values); body_bytes_read is
  // what READ gave the filter of the body (a chunked body without its
  // framing).
  uint8_t body_announced = 0;
  uint8_t body_length_seen = 0;
  uint8_t body_length_unknown = 0;
  int64_t body_length = 0;
  uint64_t body_bytes_read = 0;
  // A chunked body is decoded across the READs of the request by the one
  // decoder made at the first (owned here; the deleter comes with it, as the
  // decoder's type is the request layer's); body_complete once it has taken
  // the body to its end, so the input goes on with the next request.
  std::unique_ptr<RequestBodyDecoder, void (*)(RequestBodyDecoder*)> body_decoder{nullptr, nullptr};
  uint8_t body_complete = 0;
  // Milliseconds READ has waited for the body's bytes so far: its minimum
  // rate holds this against body_bytes_read.
  int64_t body_wait_ms = 0;
  // "100 Continue" went to a client that expects it before its body.
  uint8_t continue_sent = 0;
  char method_text[26] = "";
  char protocol_text[12] = "";
  uint8_t data_sent = 0;
  uint8_t no_body = 0;
  uint8_t send_failed = 0;
  // The client closed, reset or became unreachable while the request (its
  // body) was read: the server's default answer is not sent after it.
  uint8_t client_gone = 0;
  uint8_t cache_answered = 0;
  uint8_t response_complete = 0;
  uint8_t header_noauto = 0;
  uint8_t text_mode = 0;  // set at accept for Gopher; 0 for every later request
  uint8_t send_mode = 0;
  // The server refuses the request before any of it is taken as one (a
  // PROXY header where none belongs, none where one must come): the E
  // record's text, and whether a 400 goes with it or the connection just ends.
  std::string refusal;
  uint8_t refusal_answered = 0;
  uint8_t start_checked = 0;  // the request's first bytes were looked at for a PROXY header
  // REALIP's client for this request, from X-Forwarded-For (forwarded set);
  // else the connection's client is this request's.
  uint8_t forwarded = 0;
  NetAddress forwarded_client;
  char forwarded_client_text[kAddressTextSize] = "";
  // For the access log: the status the client got (0 until a header of the
  // server's, a page of its own or the filter's own status line told it),
  // the body bytes handed to the connection, and, for an answer whose
  // header is the filter's own bytes, where its sends stand in that header
  // and how much of its end ("\r\n\r\n") has been matched.
  uint16_t status_code = 0;
  enum class OwnHeader : uint8_t { kNotSeen, kInHeader, kPassed } own_header = OwnHeader::kNotSeen;
  uint8_t own_header_matched = 0;
  uint64_t body_bytes_sent = 0;
  uint8_t access_logged = 0;  // its line is in the access log's hands
};

struct TRANSDATA {
  // Identity of the connection, set at creation.
  uint32_t transaction_number = 0;
  NetAddress server_address;
  NetAddress client_address;
  unsigned client_port = 0;
  uint32_t accept_ms = 0;
  // Dotted for IPv4 (also an IPv4 client of a dual-stack listener), RFC 5952
  // text for IPv6; never a blank inside, so each is one word of the source.
  char server_address_text[kAddressTextSize] = "";
  char client_address_text[kAddressTextSize] = "";
  char client_port_text[8] = "";
  // The TCP peer the connection came from (PEERADDR). The client above is
  // the peer, unless the peer is a PROXY peer whose header names another.
  NetAddress peer_address;
  char peer_address_text[kAddressTextSize] = "";
  // The peer is a PROXY peer: the connection begins with a PROXY header,
  // read once before its first request (transaction/proxy_intake.h).
  uint8_t proxy_expected = 0;
  ProxyHeaderReader proxy;
  // The A record waits for the PROXY header, to name the client it names;
  // it is written before any other record of the transaction
  // (audit/accept_record.h).
  uint8_t accept_owed = 0;
  // A health answer was given on this connection. With HEALTH the A record
  // is owed until the first other request line is whole; a connection that
  // ends with it still owed asked for nothing but health answers, and its A
  // record is dropped.
  uint8_t health_answered = 0;
  // The filter in force at accept: every request of the connection runs it,
  // whatever SET FILTER or a reload does meanwhile.
  std::shared_ptr<const Filter> filter;

  // The connection's socket, owned here to the end of the connection: the
  // connection I/O borrows it, net_close closes it.
  Socket socket;
  // The loop whose poller waits on the socket while the connection waits
  // for input (-1 until it first parks), and whether the socket is in that
  // poller already (then it is only armed again).
  int16_t loop = -1;
  uint8_t loop_polled = 0;
  // Made by net_open, freed by net_close (or, failing that, with the
  // record).
  std::unique_ptr<NETDATA> netdata;
  // net_abort and net_close exclude each other: the owner changes netdata
  // (and closes the socket) under it, the Watchdog's net_abort reads it under
  // it; the owner's own reads need no lock. A leaf lock.
  Mutex net_lock;
  // The connection's TLS (a port with CERT): made at accept over the
  // socket, which is then non-blocking; every receive and send of net/ goes
  // through it. Its owner is the transaction's owner (net_abort touches only
  // the socket); it holds the certificates it began with. Null on a plain
  // port, and once a plain request to a TLS port is being answered.
  std::unique_ptr<TlsSession> tls;
  uint8_t tls_ready = 0;        // its handshake is done
  uint8_t tls_wants_write = 0;  // its last step waits for room to write
  int32_t elapsed_ms_last = 0;

  // Carried from one request of a kept connection to the next.
  uint8_t header_notime = 0;   // HEADER NOTIME holds for the connection
  uint8_t net_buffering = 0;   // the connection's NETBUFFER state
  uint8_t halt_noticed = 0;
  // The server halted the request itself at a limit and told the client so
  // first (the 431 of a header, the 408 of a slow body): that answer is
  // whole, and the halt still has its L record.
  uint8_t halt_told = 0;
  // The current request holds a place under LIMITCLIENTS
  // (transaction/admission.h); its owner's alone.
  uint8_t holds_place = 0;
  // The phases the connection went through, each one more than its value
  // in four bits (0: none), the latest lowest, the first lost past eight
  // (DIAG2 shows them at the end); its owner's alone.
  uint32_t phase_trail = uint32_t(ConnPhase::kArriving) + 1;

  TransactionWatch watch;
  RequestState request;
};

// The client's address as the current request shows it (the source
// argument, CLIENTADDR, CLIENTNAME(), the access log): REALIP's choice from
// X-Forwarded-For, else the connection's client (a PROXY header's source,
// else the TCP peer).
inline const char* client_address_text_of(const TRANSDATA* t) {
  return t->request.forwarded ? t->request.forwarded_client_text : t->client_address_text;
}
inline const NetAddress& client_address_of(const TRANSDATA* t) {
  return t->request.forwarded ? t->request.forwarded_client : t->client_address;
}

// The one change of t's phase, by its owner: checked against the table of
// allowed steps, and kept in t's trail of phases. On entering kKeptWaiting
// the store publishes wait_began_ms, written before it.
void enter_phase(TRANSDATA* t, ConnPhase to);

// A new zeroed record, or null when there is no memory.
std::unique_ptr<TRANSDATA> make_transaction();

// Milliseconds since accept_ms, never decreasing for one transaction.
int32_t elapsed_ms(TRANSDATA* t);

// The calling thread's current transaction (null between connections): the
// filter's callbacks find their transaction through it.
TRANSDATA* current_transaction();
void set_current_transaction(TRANSDATA* t);
// Forgets the calling thread's current transaction (between connections).
inline void clear_current_transaction() { set_current_transaction(nullptr); }

// The connection closes once the current answer is complete, for reason
// (CLOSE, NOWAIT, a failed send, a body that cannot be framed, the close of
// the server, ...): the one change of a decided fate. Also before the
// decision, which then keeps it. The first reason of the request stands.
inline void close_after_answer(TRANSDATA* t, CloseReason reason) {
  if (t->request.close_reason == CloseReason::kNone) t->request.close_reason = reason;
  t->request.fate = Fate::kClose;
}

// The framing of an answer that has no header of the server's: Gopher text
// with its dot rule, a Gopher binary answer ended by the close, or the
// filter's own bytes over HTTP. Pure: decide_answer (transaction/completion.h)
// is what stores it.
inline Framing framing_without_header(bool http, bool text_mode) {
  if (http) return Framing::kOwn;
  return text_mode ? Framing::kGopherText : Framing::kUntilClose;
}

// The connection I/O needs an answer's framing at its first byte (or at its
// end) when no header of the server's decided it, and sits below the layer
// that decides: the decision (decide_answer) installs itself here at
// start-up, before any thread serves.
using AnswerDecider = void (*)(TRANSDATA* t);
void install_answer_decider(AnswerDecider decide);
// The current answer's framing, decided through the installed decider when
// it is still undecided. Without one (a test of the layers below the
// decision) the framing without a header is taken as it is.
Framing answer_framing(TRANSDATA* t);

// Prepares a maintained connection's record for its next request, once its
// answer is complete: a fresh request record, the connection's own fields
// left as they are, and its wait for that request begun.
void reset_for_next_request(TRANSDATA* t);

// The first bytes of a kept connection's next request have come: its time
// begins (LIMITTIMEINACTIVE, LIMITTIMETOTAL) and its wait has ended.
void next_request_begun(TRANSDATA* t);

}  // namespace kv
