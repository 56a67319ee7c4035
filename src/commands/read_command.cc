// READ command: fetching the request header or body on the filter's demand.
#include "commands/read_command.h"

#include <cstring>
#include <new>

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
#include "transaction/watch_list.h"
#include "transaction/request.h"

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

int read_command(TRANSDATA* t, char* rest) {
  ReadRequest r;
  std::string message;
  int rc = parse_read_command(rest, &r, &message);
  if (rc != kRcDone) return report_refusal(t, rc, message);
  // Nothing to read in these cases: the command succeeds and leaves the file or variable
  // untouched.
  if (!g_server.http || !t->request.full_request) return kRcDone;
  // Must come first, since both the header lines and Content-Length are taken from what it reads.
  if ((rc = read_request_header(t, false)) != 0) return rc;

  // HEADER with CHUNK reads the header; the count plays no part.
  const bool from_connection = !r.header;
  uint64_t amount = 0;
  if (r.body) {
    // A chunk read sets body_read too, so BODY is refused after CHUNK, while CHUNK may be
    // repeated.
    if (t->request.body_read) {
      report_transaction_error(t, "READ BODY requested more than once");
      return kRcBodyTwice;
    }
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
    amount = uint64_t(n);
  } else if (r.chunk && !r.header) {
    amount = uint64_t(r.chunk_count);
  }
  if (from_connection) {
    const uint32_t limit = g_settings.limitbody;
    // Tested before the buffer is sized, so a huge announced length halts the transaction instead
    // of being allocated. An amount equal to the limit passes.
    if (amount > limit) return halt_transaction(t, kRcHaltBodyLimit, int32_t(limit / 1000));
  } else {
    // The 2 is for the CR and LF appended to each line below; lines of 14 and 10 characters need
    // 16 + 12 = 28 bytes. The two loops must agree, or the copy would overrun the buffer.
    for (const HEADERLINE& l : t->request.request_lines) amount += l.size() + 2;
  }

  // A file fed from the connection reuses one piece-sized buffer; other targets need the full
  // amount at once.
  const size_t size = r.file && from_connection ? kReadPiece : size_t(amount);
  try {
    t->request.read_buffer.assign(size, '\0');
  } catch (const std::bad_alloc&) {
    report_transaction_error(t, "Out of memory for READ");
    return kRcNoMemory;
  }
  char* buffer = t->request.read_buffer.data();

  File file;
  if (r.file) {
    // Opened only after the checks and the allocation, so a READ refused by them does not create
    // or truncate a file.
    if (file_open_write(r.name.c_str(), r.append, &file) != 0) {
      report_transaction_error(t, "Open file \"%s\" for write failed", r.name.c_str());
      return kRcOpenFailed;
    }
    if (g_settings.diag)
      console_printf("%d: Opened file \"%s\" [%s]\n", t->transaction_number, r.name.c_str(),
                     r.append ? "ab" : "wb");
  }

  bool write_failed = false;
  if (!from_connection) {
    size_t at = 0;
    for (const HEADERLINE& l : t->request.request_lines) {
      std::memcpy(buffer + at, l.data(), l.size());
      at += l.size();
      buffer[at++] = '\r';
      buffer[at++] = '\n';
    }
    if (r.file && file_write_all(file, buffer, at) != 0) write_failed = true;
  } else {
    // Set before receiving, so a read that fails partway still counts as the one body read.
    t->request.body_read = 1;
    uint64_t done = 0;
    while (done < amount) {
      // For an amount of two pieces and 5 bytes the loop asks for a full piece, another full piece
      // and then 5.
      const size_t piece = amount - done > kReadPiece ? kReadPiece : size_t(amount - done);
      char* into = r.file ? buffer : buffer + done;
      int got = net_receive(t, 0, into, piece);
      if (got < 0) return got;  // the file closes with `file`, keeping what it holds
      // Advances by piece, not by got: any result that is not negative is taken to mean the whole
      // piece arrived.
      done += piece;
      t->request.body_bytes_read += piece;
      if (r.file && file_write_all(file, into, piece) != 0) {
        write_failed = true;
        break;
      }
    }
  }

  if (r.file) {
    // Buffered data may reach the disk only on closing, so a failed close counts as a failed
    // write.
    if (file_close(&file) != 0) write_failed = true;
    if (write_failed) {
      report_transaction_error(t, "Write to file \"%s\" failed", r.name.c_str());
      return kRcWriteFailed;
    }
    return kRcDone;
  }
  // The length is passed along because a body may contain NUL bytes; an amount of 0 passes length
  // 0.
  rc = set_variable(r.name.c_str(), buffer, size_t(amount));
  if (rc == kVarDone) return kRcDone;
  if (rc == kVarBadName) {
    report_transaction_error(t, "Bad READ VAR variable name \"%s\"", r.name.c_str());
    return kRcBadVariableName;
  }
  report_transaction_error(t, "Could not set variable \"%s\"", r.name.c_str());
  return kRcSetVariableFailed;
}

}  // namespace kv
