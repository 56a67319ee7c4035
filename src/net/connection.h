// Connection I/O: every byte a transaction reads from or writes to its client
// passes through here. Each connection has a 1000-byte receive buffer
// (NETDATA, kept in the transaction record); the operations count bytes per
// transaction and for the server, report lost connections as N records and
// other failures as E records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/transdata.h"

namespace kv {

inline constexpr size_t kMaxSendPiece = 31744;

// What an operation on the connection came to. Every failure has written its
// record (N or E) before it returns; kHalted is the transaction's halt, whose
// own code is t->watch.halt_code.
enum class [[nodiscard]] NetResult : uint8_t {
  kOk,             // done: received, sent, or waiting in the send buffer
  kNoInput,        // net_fill without wait: nothing has arrived
  kNotTls,         // net_fill on a TLS port: the client sent a plain request (nothing taken)
  kWouldWait,      // net_flush_unwaited: the socket took less than waits; the rest is kept
  kNotSendable,    // net_send_file: this file cannot be sent so, and nothing of it was sent
  kNoMemory,       // net_open: no memory for the NETDATA
  kReceiveFailed,  // the connection was lost (or unusable) during a receive
  kSendFailed,     // the connection was lost (or unusable) during a send
  kHalted,         // the transaction is halted (halt_noticed is set)
};

// The result code that r has always given as an RC (base/result_codes.h): 0,
// kRcNoMemory, kRcReceiveFailed, kRcSendFailed, the halt's own code; 1, 2, 3
// and 1 for kNoInput, kNotTls, kWouldWait and kNotSendable. Where a net result
// goes on as a command's RC, it goes through this.
int net_result_code(const TRANSDATA* t, NetResult r);

// kOk when the connection has its NETDATA; kNoMemory when there is no memory.
NetResult net_open(TRANSDATA* t);

// Mode 1 reads a line into buffer (length + 1 bytes: the line end removed, CR
// dropped, NUL made a blank, a terminating NUL added); any other mode reads
// exactly length bytes as received. *count gets the count stored; kOk,
// kReceiveFailed when the connection is lost, or kHalted.
NetResult net_receive(TRANSDATA* t, int mode, char* buffer, size_t length, size_t* count);

// What the receive buffer holds unread, and taking count bytes of it.
std::string_view net_buffered(TRANSDATA* t);
void net_consume(TRANSDATA* t, size_t count);

// A TLS connection waiting without a thread should be woken by room to
// write, not by input: its handshake must send, or the session holds
// decrypted bytes already.
bool net_wait_for_room(TRANSDATA* t);
// The PROXY header has been read: what the receive buffer holds past it is
// the start of the client's handshake, and goes to the session.
void net_begin_tls(TRANSDATA* t);
// The connection's sends go plain from now on (the answer to a plain request
// on a TLS port); the session is given up.
void net_plain_answer(TRANSDATA* t);

// Fills the receive buffer once it is empty: kOk when bytes are buffered;
// with wait it waits for them (what waits to be sent goes first), without it
// it takes only what has arrived and returns kNoInput when nothing has. On a
// TLS port whose client sent a plain request kNotTls: it gets a plain answer
// (net_plain_answer). Else as net_receive: kReceiveFailed or kHalted.
NetResult net_fill(TRANSDATA* t, bool wait);

// Sends an interim answer (a 1xx status) at once, before the answer proper:
// it is counted as sent but does not begin the answer. kOk, kSendFailed, or
// kHalted.
NetResult net_send_interim(TRANSDATA* t, const char* data, size_t length);

// True when input is buffered or arrives within ms milliseconds (at most
// 60 s). Waits in 73 ms slices so a halt ends it quickly.
bool net_wait_input(TRANSDATA* t, unsigned ms);

// Sends bytes of the answer's body in the answer's framing (each send, or
// several gathered, a chunk of a chunked body; the dot rule of Gopher text);
// the first byte of an answer without a header of the server's decides its
// framing. kOk when all bytes were sent (or wait in the send buffer, see
// net_flush); kSendFailed when the connection is lost or unusable; kHalted
// once the transaction is halted. The byte counts count what the wire
// carries.
NetResult net_send(TRANSDATA* t, const char* data, size_t length);

// True when a receive would not wait now, or no longer after ms
// milliseconds (at most 60 s): input is buffered or has arrived, the client
// has closed, the socket failed, or the transaction was halted.
bool net_receive_ready(TRANSDATA* t, unsigned ms);

// The connection waits for a request with nothing to send: gives back its
// send buffer.
void net_idle(TRANSDATA* t);

// Sends the server's response header: its bytes go before the body and
// outside its framing. Results as net_send.
NetResult net_send_header(TRANSDATA* t, const char* data, size_t length);

// Ends the body on the wire as its framing asks: the last chunk of a chunked
// body, the terminator line of Gopher text (after a line end when the last
// line had none); nothing for the other framings. A chunked body that came
// short gets no last chunk and the connection closes after the answer.
// Results as net_send.
NetResult net_end_body(TRANSDATA* t);

// Sends length bytes of an open file from offset straight from the file
// system (what waits in the send buffer goes first), as one chunk of a
// chunked body; *sent counts what left of the file. kOk (also when the file
// ended early), kSendFailed, kHalted, or kNotSendable when this file cannot
// be sent so (Gopher text, or a file the kernel cannot send) and nothing of
// it was sent: read it and net_send it then.
NetResult net_send_file(TRANSDATA* t, int file_fd, int64_t offset, int64_t length, int64_t* sent);

// Sends what waits in the send buffer: kOk, kSendFailed, or kHalted.
NetResult net_flush(TRANSDATA* t);

// From now on t's sends never wait: they take what the socket takes at once,
// and a client that has not read what was sent before (its window full) is
// a lost connection: its N record, kSendFailed, the close after the answer. For an
// answer sent by a thread that serves other connections.
void net_send_unwaited(TRANSDATA* t);

// As net_flush, but sends only what the socket takes at once: kWouldWait,
// with the rest kept in the send buffer for a later flush, when it takes
// less. The end of a loop's turn flushes so, and leaves a client that does
// not read to a thread that may wait.
NetResult net_flush_unwaited(TRANSDATA* t);

// Closes the connection (exactly once) and frees its NETDATA.
void net_close(TRANSDATA* t);

// Shuts the socket down from any thread so that a blocked receive or send
// returns; the descriptor itself is closed later by net_close.
void net_abort(TRANSDATA* t);

// A name for an address: the host name for the primary address and the
// loopback addresses (127.0.0.1, ::1), else the reverse name (at most 100
// characters), else the address's text. out holds 101 bytes.
void address_to_name(const NetAddress& address, char* out);

}  // namespace kv
