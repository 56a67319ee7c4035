// The access log's lines and its writer thread.
#include "audit/access_log.h"

#include <charconv>
#include <cstring>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/mutex.h"
#include "platform/relaxed.h"
#include "platform/thread.h"

namespace kv {
namespace {

// Past this the writer is taken to be stuck (a full disk, a stalled
// network file system): further lines are counted and dropped rather than
// let the block grow without end.
constexpr size_t kPendingMax = size_t(8) << 20;
constexpr unsigned kWriteEveryMs = 200;

struct AccessLog {
  // A leaf lock: held only to append a line or to swap the block out.
  Mutex lock;
  std::string pending GUARDED_BY(lock);
  bool open GUARDED_BY(lock) = false;
  uint64_t dropped GUARDED_BY(lock) = 0;
  // Lines are composed only while the log is open; a switch of its own.
  Relaxed<uint8_t> on{0};
  // A rotation asked for a reopen; the writer takes it.
  Relaxed<uint8_t> reopen{0};
  // The writer's alone (and the closer's, once the writer has stopped).
  std::string path;
  File file;
  std::string block;
  bool failing = false;
  Event stop, stopped;
};

AccessLog& log() {
  static AccessLog* l = new AccessLog;  // lives to the end of the process
  return *l;
}

void reopen_file(AccessLog& l) {
  File f;
  int err = file_open_write(l.path.c_str(), true, &f);
  if (err != 0) {
    console_error("kelvane: access log %s could not be reopened: %s\n", l.path.c_str(),
                  error_text(err).c_str());
    return;  // the old file goes on taking lines
  }
  l.file = std::move(f);
}

// Takes the pending block and writes it; the lock is not held for the write.
void write_pending(AccessLog& l) {
  {
    MutexLock g(l.lock);
    l.block.swap(l.pending);
  }
  if (l.reopen.exchange(0) != 0) reopen_file(l);
  if (!l.block.empty()) {
    const bool failed = file_write_all(l.file, l.block.data(), l.block.size()) != 0;
    if (failed && !l.failing)
      console_error("kelvane: a write to the access log %s failed\n", l.path.c_str());
    l.failing = failed;
  }
  l.block.clear();
}

void writer_main(void*) {
  AccessLog& l = log();
  for (;;) {
    const bool last = l.stop.wait_for_ms(kWriteEveryMs);
    write_pending(l);
    if (last) break;
  }
  l.stopped.set();
}

void escape_into(std::string* out, std::string_view v) {
  static const char hex[] = "0123456789abcdef";
  if (v.empty()) {
    out->push_back('-');
    return;
  }
  for (char ch : v) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(ch);
    } else if (c < 0x20 || c > 0x7e) {
      const char e[4] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
      out->append(e, 4);
    } else {
      out->push_back(ch);
    }
  }
}

char* two_digits(char* at, int v) {
  at[0] = char('0' + v / 10 % 10);
  at[1] = char('0' + v % 10);
  return at + 2;
}

}  // namespace

std::string_view access_time_stamp(time_t when) {
  thread_local time_t second = -1;
  thread_local char text[40];
  thread_local size_t length = 0;
  if (when == second) return {text, length};
  static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const struct tm tm = clock_local(when);
  const int year = tm.tm_year + 1900;
  char* at = text;
  *at++ = '[';
  at = two_digits(at, tm.tm_mday);
  *at++ = '/';
  std::memcpy(at, months + 3 * (tm.tm_mon % 12), 3);
  at += 3;
  *at++ = '/';
  at = std::to_chars(at, at + 6, year < 0 ? 0 : year > 9999 ? 9999 : year).ptr;
  *at++ = ':';
  at = two_digits(at, tm.tm_hour);
  *at++ = ':';
  at = two_digits(at, tm.tm_min);
  *at++ = ':';
  at = two_digits(at, tm.tm_sec);
  *at++ = ' ';
  long offset = tm.tm_gmtoff / 60;
  *at++ = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  at = two_digits(at, int(offset / 60 % 100));
  at = two_digits(at, int(offset % 60));
  *at++ = ']';
  length = size_t(at - text);
  second = when;
  return {text, length};
}

void format_access_line(const AccessFields& f, std::string_view stamp, std::string* out) {
  escape_into(out, f.client);
  out->append(" - - ");
  out->append(stamp);
  out->append(" \"");
  escape_into(out, f.request_line);
  out->append("\" ");
  char n[24];
  out->append(n, size_t(std::to_chars(n, n + sizeof n, f.status).ptr - n));
  out->push_back(' ');
  if (f.body_bytes == 0)
    out->push_back('-');
  else
    out->append(n, size_t(std::to_chars(n, n + sizeof n, f.body_bytes).ptr - n));
  out->append(" \"");
  escape_into(out, f.referer);
  out->append("\" \"");
  escape_into(out, f.user_agent);
  out->append("\"\n");
}

int access_log_open(const char* path) {
  AccessLog& l = log();
  File f;
  int err = file_open_write(path, true, &f);
  if (err != 0) return err;
  l.path = path;
  l.file = std::move(f);
  {
    MutexLock g(l.lock);
    l.pending.reserve(size_t(64) << 10);
    l.open = true;
  }
  l.block.reserve(size_t(64) << 10);
  ThreadId id;
  if (!start_thread(size_t(256) << 10, writer_main, nullptr, &id)) {
    MutexLock g(l.lock);
    l.open = false;
    return -1;
  }
  l.on = 1;
  return 0;
}

bool access_log_on() { return log().on.get() != 0; }

void access_log_take(std::string_view line) {
  AccessLog& l = log();
  MutexLock g(l.lock);
  if (!l.open) return;
  if (l.pending.size() + line.size() > kPendingMax) {
    l.dropped++;
    return;
  }
  l.pending.append(line);
}

void access_log_reopen() {
  AccessLog& l = log();
  if (l.on.get() == 0) return;
  l.reopen = 1;
}

void access_log_close() {
  AccessLog& l = log();
  if (l.on.exchange(0) == 0) return;
  {
    MutexLock g(l.lock);
    l.open = false;  // what comes later is not taken: the writer's last turn is near
  }
  l.stop.set();
  // The writer's last turn writes what was pending; a writer stuck in a
  // write past the wait is left to the end of the process.
  if (l.stopped.wait_for_ms(2000)) l.file = File();
}

uint64_t access_log_dropped() {
  AccessLog& l = log();
  MutexLock g(l.lock);
  return l.dropped;
}

}  // namespace kv
