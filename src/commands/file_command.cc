// The FILE command.
#include "commands/file_command.h"

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "commands/dispatcher.h"
#include "commands/file_cache.h"
#include "commands/file_dates.h"
#include "commands/words.h"
#include "control/settings.h"
#include "net/connection.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/file_read.h"
#include "platform/files.h"
#include "server/server.h"
#include "transaction/completion.h"
#include "transaction/request.h"
#include "transaction/response_header.h"

namespace kv {
namespace {

constexpr char kEndOfFile = 26;  // Ctrl-Z, the end of a text file
constexpr size_t kPiece = 32768;
constexpr size_t kSmallPiece = 2048;  // used when no larger buffer can be had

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

struct Keywords {
  bool binary = false, text = false, nocache = false, nowait = false, erase = false;
  bool type_given = false;
  char type[kLongWordLimit + 1] = "";
};

// Step through the keywords up to NAME; 0, or the refusal's result.
int parse_keywords(TRANSDATA* t, char* rest, Keywords* k) {
  char word[kWordLimit + 1];
  for (;;) {
    next_word(rest, word);
    if (word[0] == '\0') {
      report_transaction_error(t, "NAME keyword missing on FILE");
      return 22;
    }
    if (keyword_equals(word, "NAME")) break;
    if (keyword_equals(word, "BINARY")) {
      k->binary = true;
    } else if (keyword_equals(word, "TEXT")) {
      k->text = true;
    } else if (keyword_equals(word, "NOCACHE")) {
      k->nocache = true;
    } else if (keyword_equals(word, "NOWAIT")) {
      k->nowait = true;
    } else if (keyword_equals(word, "ERASE")) {
      k->erase = true;
    } else if (keyword_equals(word, "TYPE")) {
      if (!g_server.http) {
        report_transaction_error(t, "TYPE on FILE is only allowed if %s started with HTTP",
                                 kProgramWord);
        return 22;
      }
      if (t->data_sent) {
        report_transaction_error(t, "TYPE on FILE is not allowed after data sent");
        return 22;
      }
      if (k->type_given) {
        report_transaction_error(t, "FILE has TYPE keyword twice");
        return 22;
      }
      k->type_given = true;
      next_long_word(rest, k->type);
      if (is_blank(k->type)) {
        report_transaction_error(t, "FILE had TYPE without a type");
        return 23;
      }
    } else {
      report_transaction_error(t, "Unknown FILE keyword '%s'", word);
      return 22;
    }
  }
  if (k->binary && k->text) {
    report_transaction_error(t, "Both BINARY and TEXT were specified on FILE");
    return 22;
  }
  return 0;
}

// The name with leading and trailing blanks removed, in place.
char* trim_blanks(char* s) {
  while (*s == ' ') s++;
  size_t n = std::strlen(s);
  while (n > 0 && s[n - 1] == ' ') s[--n] = '\0';
  return s;
}

// The conditional-request test: reads the rest of the header when it is on
// its way, then compares If-Modified-Since with last_modified. 0, or the
// failed header read's result.
int check_if_modified_since(TRANSDATA* t) {
  if (!t->header_read && net_wait_input(t, 200)) {
    int rc = read_request_header(t, false);
    if (rc != 0) return rc;
  }
  const char* value = find_request_field(t, "If-Modified-Since", 1);
  if (value == nullptr) return 0;
  int64_t since = parse_date_rfc1123(value);
  const int64_t first_code = since;
  if (since <= 0) since = parse_date_rfc850(value);
  if (since <= 0) {
    if (g_settings.diag)
      console_printf("Non-standard 'If-Modified-Since: %s' [%d]\n", value, int(first_code));
    t->if_modified_since = 0;
    return 0;
  }
  t->if_modified_since = since > INT32_MAX ? INT32_MAX : int32_t(since);
  if (since >= int64_t(t->last_modified)) {
    t->status_override = "304 Not Modified";
    t->no_body = 1;
  }
  return 0;
}

// Sends at most length bytes (all there is when length is -1) from the
// file's current position. 0, or the failed send's result; *read_error gets
// the errno of a failed read, *sent the count sent.
int send_body(TRANSDATA* t, const File& f, int64_t length, int* read_error, int64_t* sent) {
  // Straight from the file system when it can; the length already leaves out
  // a text file's final Ctrl-Z.
  *read_error = 0;
  if (length >= 0) {
    int rc = net_send_file(t, f.fd(), 0, length, sent);
    if (rc <= 0) return rc;
  }
  std::unique_ptr<char[]> heap(new (std::nothrow) char[kPiece]);
  char small[kSmallPiece];
  char* buf = heap ? heap.get() : small;
  const size_t piece = heap ? kPiece : kSmallPiece;
  *read_error = 0;
  *sent = 0;
  for (;;) {
    size_t want = piece;
    if (length >= 0) {
      if (*sent >= length) return 0;
      if (length - *sent < int64_t(want)) want = size_t(length - *sent);
    }
    long n = file_read(f, buf, want);
    if (n < 0) {
      *read_error = errno != 0 ? errno : EIO;
      return 0;
    }
    if (n == 0) return 0;  // the file ended early (it shrank while sent)
    int rc = net_send(t, buf, size_t(n));
    if (rc != 0) return rc;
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

  Keywords k;
  int rc = parse_keywords(t, rest, &k);
  if (rc != 0) return rc;
  const char* name = trim_blanks(rest);
  if (name[0] == '\0') {
    report_transaction_error(t, "Name missing on FILE command");
    return 23;
  }
  if (has_upward_reference(name)) {
    report_transaction_error(t, "FILE name \"%s\" has upwards reference", name);
    return 23;
  }
  if (k.binary) t->text_mode = 0;
  if (k.text) t->text_mode = 1;
  if (k.nowait) {
    t->close_after = 1;
    t->close_decided = 1;
  }

  OpenFile of;
  if (file_open_read(name, &of.file) != 0) {
    report_transaction_error(t, "Open file \"%s\" failed", name);
    return 31;
  }
  of.name = name;
  of.erase = k.erase;
  if (g_settings.diag) console_printf("%d: Opened file \"%s\"\n", t->transaction_number, name);

  int64_t length = file_seek(of.file, 0, kSeekEnd);
  if (t->text_mode && length > 0) {
    char last;
    if (file_read_at(of.file, &last, 1, length - 1) == 1 && last == kEndOfFile) {
      length--;
      if (g_settings.diag2) console_printf("EOF removed\n");
    }
  }
  file_seek(of.file, 0, kSeekStart);

  if (g_server.http && (k.type_given || !t->added_header_lines.empty()) && t->full_request &&
      !t->data_sent) {
    if (g_server.gmt_available) {
      bool regular = false;
      int64_t mtime = 0;
      if (k.erase || t->send_mode) {
        t->expires_time = clock_seconds();
      } else if (file_kind_and_time(of.file, &regular, &mtime) == 0 && regular) {
        t->last_modified = time_t(mtime);
        if (!t->has_response_line && !t->no_body) {
          if ((rc = check_if_modified_since(t)) != 0) return rc;
        }
      }
    }
    rc = send_response_header(t, k.type, t->send_mode ? -1 : long(length));
    if (rc < 0) return rc;
  }

  const char* description = "no body for file";
  if (!t->no_body) {
    description = "file";
    int read_error = 0;
    int64_t sent = 0;
    rc = send_body(t, of.file, length, &read_error, &sent);
    of.finish();
    if (rc != 0) return rc;
    if (read_error != 0) {
      report_transaction_error(t, "Read file \"%s\" failed [fread rc=%d]", name, read_error);
      return 32;
    }
    // A file that shrank while it was sent leaves the client short of the
    // length it was told; the connection cannot carry a further response.
    if (length >= 0 && sent < length) {
      t->close_after = 1;
      t->close_decided = 1;
    }
  }
  of.finish();

  rc = 0;
  if (!t->send_mode) rc = complete_response(t, description, name, "");
  if (g_settings.fastfile && !k.nocache && !k.erase && !t->send_mode && !t->no_body &&
      (t->is_get || !g_server.http))
    file_cache_store(t, copy);
  return rc;
}

}  // namespace kv
