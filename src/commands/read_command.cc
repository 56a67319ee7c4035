// READ command: fetching the request header or body on the filter's demand.
#include "commands/read_command.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include "base/result_codes.h"
#include "commands/dispatcher.h"
#include "commands/file_command.h"
#include "base/words.h"
#include "base/settings.h"
#include "net/connection.h"
#include "platform/console.h"
#include "platform/file_status.h"
#include "platform/files.h"
#include "rexx/variables.h"
#include "base/server_state.h"
#include "transaction/request_body_decoder.h"
#include "transaction/completion.h"
#include "transaction/request.h"
#include "transaction/response_header.h"
#include "transaction/watch_list.h"

namespace kv {
namespace {

// Carries out READ, which puts the request header, the body or a chunk of it into a file or a Rexx
// variable. The command is parsed completely into a ReadRequest before the transaction is touched.
// The amount is then settled and checked against the limit, the buffer is prepared, any file is
// opened, and the data is copied from the stored header lines or received from the connection.
// Data for a file passes through in pieces, while data for a variable is gathered whole.
std::string trimmed(const char* s) {
  while (*s == ' ') s++;
  size_t n = std::strlen(s);
  while (n > 0 && s[n - 1] == ' ') n--;
  return std::string(s, n);
}

}  // namespace

int parse_read_command(char* rest, ReadRequest* r, std::string* message) {
  char word[kWordLimit + 1];
  bool body = false;
  // Only VAR or NAME leaves the loop normally, and what is left in rest is then the name. FILE
  // must come before APPEND and NAME, and rules out VAR.
  for (;;) {
    next_word(rest, word);
    if (keyword_equals(word, "BODY")) {
      body = true;
    } else if (keyword_equals(word, "HEADER")) {
      r->header = true;
    } else if (keyword_equals(word, "CHUNK")) {
      if (r->chunk) {
        *message = "CHUNK found twice, on READ command";
        return kRcBadKeyword;
      }
      char count[kWordLimit + 1];
      next_word(rest, count);
      int32_t n = parse_integer(count);
      if (n == NOT_A_NUMBER || n < 0) {
        *message = std::string("'") + count +
                   "' should be an integer (of nine or fewer digits) for READ CHUNK";
        return kRcBadValue;
      }
      r->chunk = true;
      r->chunk_count = n;
    } else if (keyword_equals(word, "VAR")) {
      if (r->file) {
        *message = "VAR found after FILE, on READ command";
        return kRcBadKeyword;
      }
      break;
    } else if (keyword_equals(word, "FILE")) {
      r->file = true;
    } else if (keyword_equals(word, "APPEND")) {
      if (!r->file) {
        *message = "APPEND found without FILE, on READ command";
        return kRcBadKeyword;
      }
      r->append = true;
    } else if (keyword_equals(word, "NAME")) {
      if (!r->file) {
        *message = "NAME found without FILE, on READ command";
        return kRcBadKeyword;
      }
      break;
    } else if (word[0] == '\0') {
      *message = "Neither FILE NAME nor VAR were specified on READ";
      return kRcBadKeyword;
    } else {
      *message = std::string("Unknown READ keyword '") + word + "'";
      return kRcBadKeyword;
    }
  }
  if (body && r->header) {
    *message = "Both BODY and HEADER were specified on READ";
    return kRcBadKeyword;
  }
  // The body is the default: "VAR x" reads the body, while "CHUNK 10 VAR x" and "HEADER VAR x" do
  // not. With both BODY and CHUNK the body is read and the count is unused.
  r->body = body || (!r->header && !r->chunk);
  // Everything after the keyword is the name, so a file name may contain blanks.
  r->name = trimmed(rest);
  if (r->name.empty()) {
    *message = std::string("Name missing after '") + word + "' on READ";
    return kRcBadValue;
  }
  if (r->file && has_upward_reference(r->name.c_str())) {
    *message = "File name \"" + r->name + "\" for READ has upwards reference";
    return kRcBadValue;
  }
  return kRcDone;
}

std::string content_length_word(const char* value) {
  size_t n = 0;
  while (n < kWordLimit && value[n] != '\0' && value[n] != ' ' && value[n] != '\t') n++;
  // Stops at a blank or tab, so "42 x" gives "42", and at kWordLimit characters, which bounds the
  // word quoted in the error message.
  return std::string(value, n);
}

namespace {

const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

bool is_100_continue(const char* v) {
  static const char kWord[] = "100-continue";
  size_t n = std::strlen(v);
  while (n > 0 && (v[n - 1] == ' ' || v[n - 1] == '\t')) n--;
  if (n != sizeof kWord - 1) return false;
  std::string word(v, n);
  return keyword_equals(word.c_str(), kWord);
}

// A client that sent "Expect: 100-continue" holds its body back until it is
// asked for it (or a second or so has passed): ask once, when READ first
// wants body bytes and none has arrived. An answer already begun tells the
// client instead.
int ask_for_body(TRANSDATA* t) {
  RequestState& q = t->request;
  if (q.continue_sent || q.body_read || !q.http11 || q.data_sent) return kRcDone;
  const char* v = find_request_field(t, "Expect", 1);
  if (v == nullptr || !is_100_continue(v)) return kRcDone;
  if (net_receive_ready(t, 0)) return kRcDone;  // the body is on its way
  q.continue_sent = 1;
  return net_result_code(t, net_send_interim(t, kContinue, sizeof kContinue - 1));
}

// The server's own answer to a body it cannot read, when no answer has
// begun: the status line, a known length, and the completion, which closes
// the connection (its fate is set to close first). The filter's header
// lines were meant for its own answer.
void answer_status(TRANSDATA* t, const char* status) {
  RequestState& q = t->request;
  q.status_override = status;
  q.added_header_lines.clear();
  q.header_noauto = 0;
  const std::string body = std::string(status) + "\r\n";
  // A failed send has written its record; the completion below meets it.
  if (send_response_header(t, "text/plain", long(body.size())) == kRcDone && !q.no_body)
    (void)net_send(t, body.data(), body.size());
  complete_response(t, "status", status, "");
}

// READ ends its own transaction at a limit of the body's: the server's own
// answer (status) unless the filter's has begun, then the halt, which the L
// record tells and which halts the filter too.
int halt_reading(TRANSDATA* t, int32_t code, int32_t amount, const char* status) {
  close_after_answer(t, CloseReason::kHalt);
  if (!t->request.data_sent) answer_status(t, status);
  // The answer leaves before the halt shuts the socket (a loop's thread
  // leaves it for its turn's end).
  (void)net_flush(t);
  halt_transaction(t, code, amount);
  t->halt_noticed = 1;
  t->halt_told = 1;
  return code;
}

// Receives more of the body once the receive buffer is empty, held to the
// body's minimum rate: 0 with bytes buffered, the failed receive's result,
// the halt code, or kRcHaltBodySlow once the body has taken too long.
int fill_body(TRANSDATA* t) {
  if (!net_buffered(t).empty()) return kRcDone;
  NetResult got = net_fill(t, false);
  if (got != NetResult::kNoInput) return net_result_code(t, got);
  // The client may be waiting for what we have to say; a failed send has
  // written its record, and the body's wait goes on.
  (void)net_flush(t);
  RequestState& q = t->request;
  for (;;) {
    const int64_t allowed = body_wait_allowed_ms(q.body_bytes_read);
    if (q.body_wait_ms > allowed)
      return halt_reading(t, kRcHaltBodySlow, int32_t(q.body_wait_ms / 1000),
                          "408 Request Timeout");
    // Bytes, the client's close or a halt end the wait early.
    const int32_t before = elapsed_ms(t);
    net_receive_ready(t, unsigned(std::min<int64_t>(allowed - q.body_wait_ms + 1, 60000)));
    q.body_wait_ms += elapsed_ms(t) - before;
    got = net_fill(t, false);
    if (got != NetResult::kNoInput) return net_result_code(t, got);
  }
}

// What is left of a body of known length; a request without a
// Content-Length (or with 0) has no body. READ takes nothing past it: what
// follows is the client's next request.
uint64_t plain_body_left(const RequestState& q) {
  if (!q.body_length_seen || q.body_length_unknown || q.body_length <= 0) return 0;
  const uint64_t length = uint64_t(q.body_length);
  return length > q.body_bytes_read ? length - q.body_bytes_read : 0;
}

// READ met a body it cannot take: the record, and the connection ends after
// the answer (what follows the body cannot be found); the server answers
// itself unless the filter's answer has begun.
int refuse_body(TRANSDATA* t, int rc, const char* status, const std::string& message) {
  report_transaction_error(t, "%s", message.c_str());
  close_after_answer(t, CloseReason::kBodyRefused);
  if (!t->request.data_sent) answer_status(t, status);
  return rc;
}

struct ChunkFailure {
  ChunkResult result;
  const char* text;
  const char* status;  // the server's own answer, while none has begun
};

// A body past LIMITBODY is well framed but too large: 413 tells the client
// that, where 400 would say its request was malformed.
const ChunkFailure kChunkFailures[] = {
    {ChunkResult::kBadSize, "chunk size is not a hexadecimal number", "400 Bad Request"},
    {ChunkResult::kBadLineEnd, "chunk size or trailer line not ended by CR LF", "400 Bad Request"},
    {ChunkResult::kNoCrlfAfterData, "chunk data not followed by CR LF", "400 Bad Request"},
    {ChunkResult::kTooLarge, "body larger than LIMITBODY", "413 Content Too Large"},
    {ChunkResult::kLineTooLong, "chunk size or trailer line too long", "400 Bad Request"},
};

const char* chunk_failure_status(ChunkResult r) {
  for (const ChunkFailure& f : kChunkFailures)
    if (f.result == r) return f.status;
  return "400 Bad Request";
}

std::string chunk_failure_text(ChunkResult r, uint32_t limit) {
  std::string text = "Bad chunked body for READ: ";
  for (const ChunkFailure& f : kChunkFailures)
    if (f.result == r) text += f.text;
  if (r == ChunkResult::kTooLarge) text += " (" + std::to_string(limit / 1000) + "kB)";
  if (r == ChunkResult::kLineTooLong) text += " (over " + std::to_string(kChunkLineMax) + " characters)";
  return text;
}

// Where READ puts what it takes: a file, written piece by piece, or the
// bytes of the variable, gathered in read_buffer.
class Target {
 public:
  Target(TRANSDATA* t, const ReadRequest& r) : t_(t), r_(r) {}

  int open() {
    if (!r_.file) return kRcDone;
    if (file_open_write(r_.name.c_str(), r_.append, &file_) != 0) {
      report_transaction_error(t_, "Open file \"%s\" for write failed", r_.name.c_str());
      return kRcOpenFailed;
    }
    if (g_settings.diag)
      console_printf("%d: Opened file \"%s\" [%s]\n", t_->transaction_number, r_.name.c_str(),
                     r_.append ? "ab" : "wb");
    return kRcDone;
  }

  // Writes a piece to the file; false once a write fell short (the transfer
  // stops there).
  bool write(const char* data, size_t n) {
    if (r_.file && !write_failed_ && file_write_all(file_, data, n) != 0) write_failed_ = true;
    return !write_failed_;
  }

  // Closes the file, or sets the variable to length bytes of read_buffer.
  int finish(size_t length) {
    if (r_.file) {
      if (file_close(&file_) != 0) write_failed_ = true;
      if (write_failed_) {
        report_transaction_error(t_, "Write to file \"%s\" failed", r_.name.c_str());
        return kRcWriteFailed;
      }
      return kRcDone;
    }
    int rc = set_variable(r_.name.c_str(), t_->request.read_buffer.data(), length);
    if (rc == kVarDone) return kRcDone;
    if (rc == kVarBadName) {
      report_transaction_error(t_, "Bad READ VAR variable name \"%s\"", r_.name.c_str());
      return kRcBadVariableName;
    }
    report_transaction_error(t_, "Could not set variable \"%s\"", r_.name.c_str());
    return kRcSetVariableFailed;
  }

 private:
  TRANSDATA* t_;
  const ReadRequest& r_;
  File file_;  // closes on every early return, keeping what it holds
  bool write_failed_ = false;
};

int allocate_buffer(TRANSDATA* t, size_t size) {
  try {
    t->request.read_buffer.assign(size, '\0');
  } catch (const std::bad_alloc&) {
    report_transaction_error(t, "Out of memory for READ");
    return kRcNoMemory;
  }
  return kRcDone;
}

int read_header_text(TRANSDATA* t, const ReadRequest& r) {
  size_t size = 0;
  for (const HEADERLINE& l : t->request.request_lines) size += l.size() + 2;
  if (int rc = allocate_buffer(t, size)) return rc;
  Target target(t, r);
  if (int rc = target.open()) return rc;
  char* buffer = t->request.read_buffer.data();
  size_t at = 0;
  for (const HEADERLINE& l : t->request.request_lines) {
    std::memcpy(buffer + at, l.data(), l.size());
    at += l.size();
    buffer[at++] = '\r';
    buffer[at++] = '\n';
  }
  target.write(buffer, at);
  return target.finish(at);
}

// Up to amount bytes of a body of known length (all of it, or a count), as
// they come from the connection; fewer at the body's end and none after it.
int read_plain(TRANSDATA* t, const ReadRequest& r, uint64_t amount) {
  RequestState& q = t->request;
  const uint32_t limit = g_settings.limitbody;
  if (amount > limit) return halt_transaction(t, kRcHaltBodyLimit, int32_t(limit / 1000));
  amount = std::min(amount, plain_body_left(q));
  if (int rc = allocate_buffer(t, r.file ? kReadPiece : size_t(amount))) return rc;
  Target target(t, r);
  if (int rc = target.open()) return rc;
  if (amount > 0)
    if (int rc = ask_for_body(t)) return rc;
  q.body_read = 1;
  char* buffer = q.read_buffer.data();
  uint64_t done = 0;
  while (done < amount) {
    // A file is written a whole piece at a time, the pieces of a variable
    // follow each other in the buffer.
    const size_t piece = amount - done > kReadPiece ? kReadPiece : size_t(amount - done);
    char* into = r.file ? buffer : buffer + done;
    for (size_t have = 0; have < piece;) {
      if (int rc = fill_body(t)) return rc;
      const std::string_view in = net_buffered(t);
      const size_t n = std::min(in.size(), piece - have);
      std::memcpy(into + have, in.data(), n);
      net_consume(t, n);
      have += n;
      q.body_bytes_read += n;
    }
    done += piece;
    if (!target.write(into, piece)) break;
  }
  return target.finish(size_t(amount));
}

RequestBodyDecoder* body_decoder(TRANSDATA* t) {
  auto& d = t->request.body_decoder;
  if (d == nullptr) {
    // The trailer's lines are header lines: they get what the header left
    // of LIMITHEADER.
    const uint64_t header_limit = g_settings.limitheader, header = t->request.header_bytes;
    const uint64_t trailer_limit = header_limit > header ? header_limit - header : 0;
    d = {new RequestBodyDecoder(g_settings.limitbody, trailer_limit),
         [](RequestBodyDecoder* p) { delete p; }};
  }
  return d.get();
}

// Up to wanted bytes of a chunked body (all of it for READ BODY), its
// framing taken and dropped; fewer once the body ends.
int read_chunked(TRANSDATA* t, const ReadRequest& r, uint64_t wanted) {
  RequestState& q = t->request;
  const uint32_t limit = g_settings.limitbody;
  if (!r.body && wanted > limit) return halt_transaction(t, kRcHaltBodyLimit, int32_t(limit / 1000));
  RequestBodyDecoder* decoder = body_decoder(t);
  if (int rc = allocate_buffer(t, r.file ? kReadPiece : 0)) return rc;
  Target target(t, r);
  if (int rc = target.open()) return rc;
  // A body already read to its end gives nothing more.
  ChunkResult result =
      decoder->state() == ChunkState::kEnd ? ChunkResult::kEnd : ChunkResult::kNeedInput;
  if (result != ChunkResult::kEnd)
    if (int rc = ask_for_body(t)) return rc;
  q.body_read = 1;
  uint64_t done = 0;
  // The decoder takes the framing that follows a chunk's last byte along
  // with it, so a body read by count to its last byte is whole when its
  // last chunk came with that byte.
  while (done < wanted && result != ChunkResult::kEnd) {
    if (int rc = fill_body(t)) return rc;
    const std::string_view input = net_buffered(t);
    const char* in = input.data();
    const size_t length = input.size();
    const size_t room = size_t(std::min<uint64_t>(wanted - done, kReadPiece));
    char* out = q.read_buffer.data();
    if (!r.file) {
      try {
        q.read_buffer.resize(size_t(done) + room);
      } catch (const std::bad_alloc&) {
        report_transaction_error(t, "Out of memory for READ");
        return kRcNoMemory;
      }
      out = q.read_buffer.data() + done;
    }
    const ChunkStep step = decoder->feed(in, length, out, room);
    net_consume(t, step.taken);
    result = step.result;
    if (result == ChunkResult::kTrailerTooLarge)
      return halt_reading(t, kRcHaltHeaderLimit, int32_t(g_settings.limitheader / 1000),
                          "431 Request Header Fields Too Large");
    if (chunk_failed(result))
      return refuse_body(t, kRcBadChunkedBody, chunk_failure_status(result),
                         chunk_failure_text(result, limit));
    done += step.produced;
    q.body_bytes_read += step.produced;
    if (!r.file) q.read_buffer.resize(size_t(done));
    if (!target.write(out, step.produced)) break;
  }
  if (result == ChunkResult::kEnd) q.body_complete = 1;
  return target.finish(size_t(done));
}

}  // namespace

int read_command(TRANSDATA* t, char* rest) {
  ReadRequest r;
  std::string message;
  int rc = parse_read_command(rest, &r, &message);
  if (rc != kRcDone) return report_refusal(t, rc, message);
  if (!g_server.http || !t->request.full_request) return kRcDone;
  // HEADER with CHUNK reads the header; the count plays no part.
  if (r.header) return read_header_text(t, r);

  RequestState& q = t->request;
  if (r.body && q.body_read) {
    report_transaction_error(t, "READ BODY requested more than once");
    return kRcBodyTwice;
  }
  std::string codings;
  const BodyCoding coding = request_body_coding(q.request_lines, &codings);
  if (coding == BodyCoding::kOther)
    return refuse_body(t, kRcUnsupportedCoding, "501 Not Implemented",
                       "Transfer-Encoding '" + codings + "' not supported for READ");
  if (coding == BodyCoding::kChunked) {
    // The chunked framing wins over a Content-Length beside it; a message
    // framed both ways (or an HTTP/1.0 one with a coding) may have been read
    // otherwise by whoever passed it on, so the connection ends with this
    // answer.
    if (find_request_field(t, "Content-Length", 1) != nullptr || !q.http11)
      close_after_answer(t, CloseReason::kBodyFraming);
    return read_chunked(t, r, r.body ? UINT64_MAX : uint64_t(r.chunk_count));
  }
  if (!r.body) return read_plain(t, r, uint64_t(r.chunk_count));
  const char* field = find_request_field(t, "Content-Length", 1);
  if (field == nullptr) {
    report_transaction_error(t, "No Content-Length found for READ BODY");
    return kRcNoContentLength;
  }
  std::string word = content_length_word(field);
  int32_t n = parse_integer(word.c_str());
  if (n == NOT_A_NUMBER || n < 0) {
    report_transaction_error(t, "Bad Content-Length value '%s' received for READ BODY\n",
                             word.c_str());
    return kRcBadContentLength;
  }
  return read_plain(t, r, uint64_t(n));
}

}  // namespace kv
