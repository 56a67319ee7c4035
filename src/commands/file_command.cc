// The FILE command.
#include "commands/file_command.h"

#include <cstdio>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "base/result_codes.h"
#include "commands/byte_range.h"
#include "commands/data_request.h"
#include "commands/entity_tag.h"
#include "commands/dispatcher.h"
#include "transaction/file_cache.h"
#include "commands/file_dates.h"
#include "base/words.h"
#include "base/settings.h"
#include "net/connection.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/file_read.h"
#include "platform/file_status.h"
#include "platform/files.h"
#include "base/server_state.h"
#include "transaction/completion.h"
#include "transaction/request.h"
#include "transaction/response_header.h"

namespace kv {
namespace {

constexpr char kEndOfFile = 26;  // Ctrl-Z, the end of a text file
constexpr size_t kPiece = 32768;
// The largest body read whole before its header, and the piece used when
// no larger buffer can be had.
constexpr size_t kSmallPiece = 2048;

// The open file of one FILE command: closed, and deleted with ERASE, by
// finish() or at the latest when the command returns.
struct OpenFile {
  File file;
  const char* name = nullptr;
  bool erase = false;
  void finish() {
    if (!file.valid()) return;
    file.reset();
    if (erase) file_delete(name);
  }
  ~OpenFile() { finish(); }
};

// The If-Modified-Since test against last_modified: 304 when the file has
// not changed since the client's copy.
void check_if_modified_since(TRANSDATA* t) {
  const char* value = find_request_field(t, "If-Modified-Since", 1);
  if (value == nullptr) return;
  const int64_t since = parse_http_date(value);
  if (since <= 0) {
    if (g_settings.diag)
      console_printf("Non-standard 'If-Modified-Since: %s' [%d]\n", value, int(since));
    t->request.if_modified_since = 0;
    return;
  }
  t->request.if_modified_since = since > INT32_MAX ? INT32_MAX : int32_t(since);
  if (since >= int64_t(t->request.last_modified)) {
    t->request.status_override = "304 Not Modified";
    t->request.no_body = 1;
  }
}

// The bytes of the file that leave: all of them, or the part a Range asked for.
struct BodyPart {
  int64_t offset = 0;
  int64_t count = 0;
};

// The Range test for a GET whose answer would be the whole file with 200:
// a part gives 206 with its Content-Range, a range past the end 416 without
// a body, anything else (If-Range not holding among it) leaves the whole.
void check_range(TRANSDATA* t, int64_t length, const std::string& tag, BodyPart* part) {
  const char* value = find_request_field(t, "Range", 1);
  // Two Range fields are no single range.
  if (value == nullptr || find_request_field(t, "Range", 2) != nullptr) return;
  const char* if_range = find_request_field(t, "If-Range", 1);
  if (if_range != nullptr && !if_range_holds(if_range, tag, t->request.last_modified)) return;
  const ByteRange r = parse_byte_range(value, length);
  char line[96];
  if (r.answer == RangeAnswer::kUnsatisfiable) {
    t->request.status_override = "416 Range Not Satisfiable";
    t->request.no_body = 1;
    std::snprintf(line, sizeof line, "Content-Range: bytes */%lld\r\n",
                  static_cast<long long>(length));
    t->request.file_lines += line;
    part->count = 0;
  } else if (r.answer == RangeAnswer::kPart) {
    t->request.status_override = "206 Partial Content";
    std::snprintf(line, sizeof line, "Content-Range: bytes %lld-%lld/%lld\r\n",
                  static_cast<long long>(r.first), static_cast<long long>(r.last),
                  static_cast<long long>(length));
    t->request.file_lines += line;
    part->offset = r.first;
    part->count = r.count();
  }
}

// If-Match, or without it If-Unmodified-Since, that does not hold for the
// file: the client's copy is not this one, and any method is answered 412
// before the other conditions are looked at (RFC 9110, section 13.2.2). A
// date that does not parse, or no GMT, leaves If-Unmodified-Since unused.
bool precondition_failed(TRANSDATA* t, const std::string& tag) {
  if (const char* match = find_request_field(t, "If-Match", 1))
    return !entity_tag_listed(match, tag, true);
  const char* value = find_request_field(t, "If-Unmodified-Since", 1);
  if (value == nullptr || t->request.last_modified <= 0) return false;
  const int64_t since = parse_http_date(value);
  return since > 0 && int64_t(t->request.last_modified) > since;
}

// The conditions of a request for a regular file of known length answered
// as itself (not erased, not a piece of a longer answer): its entity tag,
// If-None-Match (which, when present, stands in for If-Modified-Since), and
// for GET and HEAD of what would be a 200 with the server's own header
// lines, the byte ranges. The header is whole before the filter runs.
void check_conditions(TRANSDATA* t, const FileFacts& facts, int64_t length, BodyPart* part) {
  const std::string tag = entity_tag(length, facts.mtime_ns);
  t->request.file_lines = "ETag: " + tag + "\r\n";
  // A status the filter set is its own answer: no 304, no part of it.
  if (t->request.has_response_line) return;
  const bool get_or_head = t->request.is_get || t->request.is_head;
  if (!get_or_head && t->request.no_body) return;
  if (precondition_failed(t, tag)) {
    t->request.status_override = "412 Precondition Failed";
    t->request.no_body = 1;
    part->count = 0;  // no body, and a length that says so
    return;
  }
  if (const char* none_match = find_request_field(t, "If-None-Match", 1)) {
    if (get_or_head && entity_tag_listed(none_match, tag)) {
      t->request.status_override = "304 Not Modified";
      t->request.no_body = 1;
    }
  } else if (t->request.last_modified > 0 && !t->request.no_body) {
    check_if_modified_since(t);
  }
  // With HEADER NOAUTO the filter writes the lines a part would need.
  if (!get_or_head || t->request.status_override != nullptr || t->request.header_noauto)
    return;
  t->request.file_lines += "Accept-Ranges: bytes\r\n";
  if (t->request.is_get && !t->request.no_body) check_range(t, length, tag, part);
}

// A small regular file, read whole before its header is sent: the read
// tells the length with a text file's final Ctrl-Z, and the body leaves with
// the header as one segment and one system call.
struct SmallBody {
  char bytes[kSmallPiece];
  long length = -1;  // -1: not read (larger, not regular, or it changed)
};

// Reads a regular file of at most kSmallPiece bytes whole; the file
// position is then at its end.
void read_small_body(const File& f, const FileFacts& facts, SmallBody* body) {
  if (!facts.regular || facts.size <= 0 || facts.size > int64_t(kSmallPiece)) return;
  long n = file_read(f, body->bytes, size_t(facts.size));
  if (n == long(facts.size))
    body->length = n;
  else
    file_seek(f, 0, kSeekStart);  // it changed under us: the general way
}

// Sends at most length bytes (all there is when length is -1) from offset
// (above 0 only for a regular file; the file's position is at its start).
// 0, or the failed send's result; *read_error gets the error code of a
// failed read, *sent the count sent.
int send_body(TRANSDATA* t, const File& f, int64_t offset, int64_t length, int* read_error,
              int64_t* sent) {
  *read_error = 0;
  // A large body goes straight from the file system (the length already
  // leaves out a text file's final Ctrl-Z); a small one, or one of open
  // length, is read piece by piece into the send buffer.
  if (length > int64_t(kSmallPiece)) {
    const NetResult rc = net_send_file(t, f.fd(), offset, length, sent);
    if (rc != NetResult::kNotSendable) return net_result_code(t, rc);
  }
  if (offset > 0 && file_seek(f, offset, kSeekStart) != offset) {
    *read_error = file_error_code();
    return kRcDone;
  }
  char small[kSmallPiece];
  std::unique_ptr<char[]> heap;
  if (length < 0 || length > int64_t(kSmallPiece)) heap.reset(new (std::nothrow) char[kPiece]);
  char* buf = heap ? heap.get() : small;
  const size_t piece = heap ? kPiece : kSmallPiece;
  *sent = 0;
  for (;;) {
    size_t want = piece;
    if (length >= 0) {
      if (*sent >= length) return kRcDone;
      if (length - *sent < int64_t(want)) want = size_t(length - *sent);
    }
    long n = file_read(f, buf, want);
    if (n < 0) {
      *read_error = file_error_code();
      return kRcDone;
    }
    if (n == 0) return kRcDone;  // the file ended early (it shrank while sent)
    if (NetResult rc = net_send(t, buf, size_t(n)); rc != NetResult::kOk)
      return net_result_code(t, rc);
    *sent += n;
  }
}

}  // namespace

bool has_upward_reference(const char* name) {
  const size_t len = std::strlen(name);
  for (size_t i = 0; i + 3 <= len; i++)
    if (name[i] == '.' && name[i + 1] == '.' && (name[i + 2] == '/' || name[i + 2] == '\\'))
      return true;
  return false;
}

int file_command(TRANSDATA* t, char* rest) {
  char copy[kCommandMax + 1];  // what the cache stores: the command as received
  std::snprintf(copy, sizeof copy, "%s", rest);

  DataRequest r;
  std::string message;
  int rc = parse_file_command(command_state(t), rest, &r, &message);
  if (rc != kRcDone) return report_refusal(t, rc, message);
  const char* name = r.name;
  if (r.binary) t->request.text_mode = 0;
  if (r.text) t->request.text_mode = 1;
  if (r.nowait) close_after_answer(t, CloseReason::kNowait);

  OpenFile of;
  FileFacts facts;
  if (file_open_read(name, &of.file, &facts) != 0) {
    report_transaction_error(t, "Open file \"%s\" failed", name);
    return kRcOpenFailed;
  }
  of.name = name;
  of.erase = r.erase;
  if (g_settings.diag) console_printf("%d: Opened file \"%s\"\n", t->transaction_number, name);

  SmallBody small;
  read_small_body(of.file, facts, &small);
  // A regular file's size is known from its open; a device's, or an empty
  // regular file's (a /proc file reads more than it says), from a seek.
  const bool seek_size = small.length < 0 && !(facts.regular && facts.size > 0);
  int64_t length = small.length >= 0 ? small.length
                   : seek_size       ? file_seek(of.file, 0, kSeekEnd)
                                     : facts.size;
  if (t->request.text_mode && length > 0) {
    char last;
    if (small.length > 0)
      last = small.bytes[small.length - 1];
    else if (file_read_at(of.file, &last, 1, length - 1) != 1)
      last = 0;
    if (last == kEndOfFile) {
      length--;
      if (g_settings.diag2) console_printf("EOF removed\n");
    }
  }
  if (seek_size) file_seek(of.file, 0, kSeekStart);

  BodyPart part{0, length};
  if (response_header_due(t, r.type_given) && !t->request.data_sent) {
    // A file whose length is not known (a /proc file) has no validator and
    // no parts to give.
    const bool as_itself = facts.regular && length >= 0 && !r.erase && !t->request.send_mode;
    if (g_server.gmt_available) {
      if (r.erase || t->request.send_mode)
        t->request.expires_time = clock_seconds();
      else if (facts.regular)
        t->request.last_modified = time_t(facts.mtime_seconds);
    }
    if (as_itself) check_conditions(t, facts, length, &part);
    rc = send_response_header(t, r.type, t->request.send_mode ? kLengthOpen : long(part.count));
    if (rc < 0) return rc;
  }

  const char* description = "no body for file";
  if (!t->request.no_body) {
    description = "file";
    int read_error = 0;
    int64_t sent = 0;
    if (small.length >= 0) {
      rc = part.count > 0
               ? net_result_code(t, net_send(t, small.bytes + part.offset, size_t(part.count)))
               : kRcDone;
      if (rc == 0) sent = part.count;
    } else {
      rc = send_body(t, of.file, part.offset, part.count, &read_error, &sent);
    }
    of.finish();
    if (rc != 0) return rc;
    if (read_error != 0) {
      report_transaction_error(t, "Read file \"%s\" failed [fread rc=%d]", name, read_error);
      return kRcReadFailed;
    }
    // A file that shrank while it was sent leaves the client short of the
    // length it was told; the connection cannot carry a further response,
    // and the record says the file did not go whole.
    if (part.count >= 0 && sent < part.count) {
      close_after_answer(t, CloseReason::kFileShort);
      description = "file cut short";
    }
  }
  of.finish();

  // Stored before the completion closes the connection, so a client that has
  // its answer finds the entry on its next request.
  if (g_settings.fastfile && !r.nocache && !r.erase && !t->request.send_mode &&
      !t->request.no_body && (t->request.is_get || !g_server.http))
    file_cache_store(t, copy);
  rc = kRcDone;
  if (!t->request.send_mode) rc = complete_response(t, description, name, "");
  return rc;
}

}  // namespace kv
