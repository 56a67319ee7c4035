// The audit file: formatting, the pending queue, the file and its syncing
// thread.
//
// Group commit: lines join the pending queue under the queue lock, which no
// write ever holds. A line that must be in the file before its caller goes on
// makes its thread wait while another thread writes; when that write ends,
// the line is either in it (nothing more to do) or one of the waiting
// threads takes the writer's turn and writes the whole pending queue as one
// block. A write is a plain append: when it returns the kernel has the
// lines, so a killed server loses none of them. Waiting threads sleep on a
// futex (WaitWord) at once: a spin-then-yield wait cost a sched_yield per
// few answers under load and put the waits behind other threads' turns.
// One thread may answer many requests and write their records at once: it
// holds its forced lines (AuditHold) and writes them with
// audit_write_pending() before its answers leave.
//
// The device: one syncing thread brings what was written to the storage
// device, a sync every kSyncPace while there is anything new (back to back
// when a sync takes longer). Each sync covers every byte written before it
// began, so a line is on the device at most a pace and a sync after its
// write (two syncs when one takes longer than the pace: the sync in flight
// then, and the one after it), and no writing thread waits for the device.
// A thread that waits for the device (a close, the end of the process) has
// the next sync begin at once. A handle is given up (a close, the archive, a
// failed write) only once a sync has covered everything written to it.
#include "audit/audit_file.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "audit/failure.h"
#include "audit/statistics.h"
#include "base/result_codes.h"
#include "base/settings.h"
#include "base/settings_table.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/file_read.h"
#include "platform/files.h"
#include "platform/mutex.h"
#include "platform/thread.h"
#include "platform/wait_word.h"
#include "base/server_state.h"

namespace kv {
namespace {

struct AuditState {
  // The writer lock: guards the handle and the writer's block, and is held
  // across every write and every change of the handle (open, close,
  // archive), so blocks reach the file in the order they were taken from the
  // queue. Re-entrant: the archive reopens the file under it, and a failure
  // there is reported under it (the close that follows closes the file
  // through audit_close). Taken before the
  // queue lock, and before the server lock that such a report takes to count;
  // a thread holding it never waits for the writer's turn.
  RecursiveMutex writer_lock ACQUIRED_BEFORE(queue_lock, sync_lock, g_server.lock);
  // Shared with the syncing thread, which may be syncing it as it is given up.
  std::shared_ptr<File> file GUARDED_BY(writer_lock);
  // The file's size after this server's last write: a smaller size at the
  // next write means that someone else cut it (a copy-and-truncate rotation).
  int64_t file_end GUARDED_BY(writer_lock) = 0;
  bool syncer_started GUARDED_BY(writer_lock) = false;
  std::string block GUARDED_BY(writer_lock);

  // The queue lock: guards the pending lines with their counts, the lines
  // lost to a failed write, the last date key and every change of the open
  // flag. Held only while lines are added, taken or counted: never across a
  // write, so threads go on queueing while a write is in flight.
  Mutex queue_lock ACQUIRED_BEFORE(g_server.lock);
  std::string pending GUARDED_BY(queue_lock);  // whole lines, CR LF each, in queue order
  // Lines queued so far; a line's number is the count with it.
  uint64_t queued GUARDED_BY(queue_lock) = 0;
  uint64_t taken GUARDED_BY(queue_lock) = 0;  // lines taken by a writer, or dropped
  // The lines of the last failed write.
  uint64_t lost_first GUARDED_BY(queue_lock) = 1;
  uint64_t lost_last GUARDED_BY(queue_lock) = 0;
  char last_date_key[12] GUARDED_BY(queue_lock) = "";

  // The writer's turn, without a lock, so that the threads a write carried
  // wake and return without queueing for a lock: `writing` is taken by
  // compare-and-swap; a thread that waits for the turn or for its line sleeps
  // on `turn_ended`, which counts up (and wakes every sleeper) each time a
  // write ends or the turn is given back.
  std::atomic<uint64_t> written{0};  // lines whose write has ended
  std::atomic<bool> writing{false};
  WaitWord turn_ended;
  std::atomic<bool> lines_lost{false};  // some write failed: check lost_first..lost_last

  // Lines are accepted while set. Changed under both locks; read without one
  // only as a first look (a line is queued only if it is set under the queue
  // lock), so Relaxed.
  Relaxed<uint8_t> open{0};
  char name[16] = "";
  std::atomic<AuditWriteHook> write_hook{nullptr};

  // The sync lock: what the syncing thread is to bring to the device. Held
  // only for plain reads and writes of these fields and the waits on its two
  // conditions; never across a sync.
  Mutex sync_lock;
  CondVar sync_wake;  // to the syncing thread: bytes written that no sync covers
  CondVar sync_done;  // to threads waiting for a sync: one ended or failed
  std::shared_ptr<File> sync_file GUARDED_BY(sync_lock);  // the file being written
  // Run totals over every file: bytes written, and those a completed sync
  // covers (never more than the written ones).
  uint64_t bytes_written GUARDED_BY(sync_lock) = 0;
  uint64_t bytes_synced GUARDED_BY(sync_lock) = 0;
  int sync_error GUARDED_BY(sync_lock) = 0;  // of a failed sync, until the next open
  // The syncing thread is syncing, or looks again within kSyncPace: a write
  // need not wake it.
  bool syncer_awake GUARDED_BY(sync_lock) = false;
  // Threads waiting for a sync (a close, the end of the process): the next
  // sync begins at once instead of at its pace.
  int sync_waiters GUARDED_BY(sync_lock) = 0;
  std::atomic<AuditSyncHook> sync_hook{nullptr};
};

AuditState& audit() {
  // Never destroyed: the syncing thread waits on it until the process ends.
  static AuditState* s = new AuditState;
  return *s;
}

// A sync begins at least kSyncPace after the one before it began (at once
// when a thread waits for it). On a fast device syncing back to back cost a
// sync (a data write, an inode write and a cache flush, with their
// interrupts) every quarter of a millisecond, a sixth of the server's CPU
// under load; at this pace each sync covers the records of a few
// milliseconds for the same cost. While it has synced in the last
// kSyncPollFor, the syncing thread looks for new bytes at that pace instead
// of being woken by each write: under load the writers then never wake it,
// and an idle server has it asleep.
constexpr auto kSyncPace = std::chrono::milliseconds(kAuditSyncPaceMs);
constexpr auto kSyncPollFor = std::chrono::milliseconds(50);

// A block the writer keeps for the next write up to this size; a larger one
// (after a burst) goes back to the allocator.
constexpr size_t kBlockKeep = 1 << 20;

// The longest torn line: a whole line and its line end.
constexpr size_t kTornMax = kAuditLineMax + 2;

void echo(const char* line, size_t len) {
  if (g_settings.trace) console_printf("=> %s\n", len > 7 ? line + 7 : "");
}

// With the queue lock held: adds a line (text without its CR LF) to the
// pending queue while the file is open. Returns the line's number, 0 when it
// is dropped; throws bad_alloc, leaving the queue as it was.
uint64_t enqueue_locked(AuditState& a, const char* line, size_t len) REQUIRES(a.queue_lock) {
  if (!a.open) return 0;
  a.pending.reserve(a.pending.size() + len + 2);
  a.pending.append(line, len);
  a.pending.append("\r\n", 2);
  return ++a.queued;
}

// Cuts a last line that has no line end (left by a failed write or a killed
// process) so that later records never continue it. Only a tail as short as
// a line is cut: a file without a line end near its end is not ours to cut.
void cut_torn_tail(const File& f) {
  int64_t size = 0;
  if (file_stat(f, &size, nullptr) != 0 || size <= 0) return;
  char buf[kTornMax + 1];
  int64_t from = size > int64_t(sizeof buf) ? size - int64_t(sizeof buf) : 0;
  long n = file_read_at(f, buf, size_t(size - from), from);
  if (n != long(size - from) || buf[n - 1] == '\n') return;
  for (long i = n - 1; i >= 0; i--)
    if (buf[i] == '\n') {
      file_truncate(f, from + i + 1);
      return;
    }
  if (from == 0) file_truncate(f, 0);
}

// With the queue lock held, after a failed write or reopen: the file takes
// no more lines, and lines `first` to the last queued are lost (their
// waiting threads return kAuditFailed).
void lose_queued_locked(AuditState& a, uint64_t first) REQUIRES(a.queue_lock) {
  a.open = 0;
  a.pending.clear();
  a.lost_first = first;
  a.lost_last = a.queued;
  a.taken = a.queued;
  a.lines_lost = true;
}

// Wakes every thread waiting for the writer's turn or for its line.
void end_turn_notify(AuditState& a) { a.turn_ended.change_and_wake_all(); }

// The time of a record and whether it is given in GMT.
struct tm audit_now(bool* gmt) {
  *gmt = g_settings.auditgmt && g_server.gmt_available;
  return audit_stamp(clock_seconds(), *gmt).tm;
}

// Waits until a sync has covered every byte written so far. 0, or the errno
// of the sync that failed.
int wait_synced(AuditState& a) EXCLUDES(a.sync_lock) {
  MutexLock s(a.sync_lock);
  const uint64_t upto = a.bytes_written;
  if (a.bytes_synced < upto && a.sync_error == 0) {
    a.sync_waiters++;
    a.sync_wake.notify_one();
    while (a.bytes_synced < upto && a.sync_error == 0) a.sync_done.wait(a.sync_lock);
    a.sync_waiters--;
  }
  return a.bytes_synced >= upto ? 0 : a.sync_error;
}

// With the writer lock held: gives the handle up, once a sync has covered
// what was written to it, and takes f (or none) in its place. 0, or the errno
// of a failed sync.
int replace_file(AuditState& a, std::shared_ptr<File> f) REQUIRES(a.writer_lock) {
  int err = a.file ? wait_synced(a) : 0;
  a.file = f;
  MutexLock s(a.sync_lock);
  a.sync_file = std::move(f);
  if (a.file) {
    // A new start: what a failed sync left uncovered is not waited for.
    a.bytes_synced = a.bytes_written;
    a.sync_error = 0;
  }
  return err;
}

// With the writer lock held, before a block goes to a file that someone else
// cut: the block is headed by a date line, so its records can be dated, and
// the file's torn last line (if the cut left one) goes first.
void head_block_with_date(AuditState& a) REQUIRES(a.writer_lock) EXCLUDES(a.queue_lock) {
  cut_torn_tail(*a.file);
  bool gmt;
  struct tm tm = audit_now(&gmt);
  char line[100], key[9];
  audit_date_line(tm, g_stats.transactions, gmt, "?", line, key);
  echo(line, std::strlen(line));
  a.block.insert(0, "\r\n");
  a.block.insert(0, line);
  MutexLock q(a.queue_lock);
  std::snprintf(a.last_date_key, sizeof a.last_date_key, "%s", key);
}

// With the writer lock held: writes the block to the file. 0, or the errno
// of the failed write (-1 when none), after which the file is cut back to
// its last whole line.
int write_block(AuditState& a) REQUIRES(a.writer_lock) EXCLUDES(a.sync_lock) {
  // The end is found by a seek, not a stat: a stat before each write would
  // make the file system give every write a fresh time stamp (and rewrite
  // the inode for it), since someone looked at the last one. The seek stays
  // before every block, so the first record after a rotation's cut is dated;
  // a thread that writes many answers' records in one block (audit_write_pending)
  // pays it once for all of them.
  int64_t size = file_seek(*a.file, 0, kSeekEnd);
  if (size < 0) size = a.file_end;  // a file that cannot seek is never cut
  if (size < a.file_end) {
    head_block_with_date(a);
    size = file_seek(*a.file, 0, kSeekEnd);
    if (size < 0) size = 0;
  }
  int err = file_write_all_err(*a.file, a.block.data(), a.block.size());
  if (err != 0) {
    cut_torn_tail(*a.file);
    return err;
  }
  a.file_end = size + int64_t(a.block.size());
  MutexLock s(a.sync_lock);
  a.bytes_written += a.block.size();
  if (!a.syncer_awake) a.sync_wake.notify_one();
  return 0;
}

// With the writer lock held: takes every pending line and writes them as one
// block. `stop` clears the open flag as the lines are taken, so later lines
// are dropped; `new_audit` sets the last date key to "?" at the same moment,
// so the next line is the date line of a new file; `end_turn` gives up the
// writer's turn when the write has ended. Returns 0, or the errno of the
// failed write (-1 when none); then the file is cut back to its last whole
// line and closed, and the lines taken or queued meanwhile are lost.
int write_pending(AuditState& a, bool stop, bool new_audit, bool end_turn = false)
    REQUIRES(a.writer_lock) EXCLUDES(a.queue_lock) {
  uint64_t first, last;
  {
    MutexLock q(a.queue_lock);
    a.block.swap(a.pending);
    first = a.taken + 1;
    last = a.queued;
    a.taken = last;
    if (stop) a.open = 0;
    if (new_audit) std::snprintf(a.last_date_key, sizeof a.last_date_key, "?");
  }
  int err = 0;
  if (!a.block.empty() && a.file) {
    if (AuditWriteHook hook = a.write_hook.load()) hook(size_t(last - first + 1));
    err = write_block(a);
  }
  a.block.clear();
  if (a.block.capacity() > kBlockKeep) a.block.shrink_to_fit();
  if (err != 0) replace_file(a, nullptr);
  uint64_t done;
  {
    MutexLock q(a.queue_lock);
    if (err != 0) lose_queued_locked(a, first);
    done = a.taken;
  }
  a.written.store(done, std::memory_order_release);
  if (end_turn) a.writing.store(false, std::memory_order_release);
  end_turn_notify(a);
  return err;
}

void report_write_failure(AuditState& a, int err) {
  std::string why = err > 0 ? error_text(err) : std::string("nothing written");
  report_fatal_failure("Unable to write audit file '%s' [rc=%d]: %s", a.name, int(kAuditFailed),
                       why.c_str());
}

void report_open_failure(const char* name, int err) {
  std::string dir;
  const std::string path =
      "audit file " + (current_directory(&dir) ? dir : std::string(".")) + "/" + name;
  if (file_error_is_held(err)) {
    // Told before the failure, whose report may end the process.
    explain_failure(path, "held by another server running in this directory on this port");
    report_fatal_failure("Audit file '%s' is already in use", name);
  } else {
    explain_failure(path, error_text(err));
    report_fatal_failure("Unable to open audit file '%s' [rc=%d]", name, err);
  }
}

// What a forced line whose write has ended returns: kAuditFailed when a
// failed write, or a reopen that failed meanwhile, lost it.
int line_result(AuditState& a, uint64_t line) EXCLUDES(a.queue_lock) {
  if (!a.lines_lost.load(std::memory_order_acquire)) return kAuditDone;
  MutexLock q(a.queue_lock);
  return line >= a.lost_first && line <= a.lost_last ? kAuditFailed : kAuditDone;
}

// Makes sure that line number `upto` has reached the file. While another
// thread writes, waits: its block may carry the line, and then this thread
// returns without a write of its own; else it takes the writer's turn and
// writes everything pending. With `close`, or after a line could not be
// stored (`alloc_failed`), writes what is pending and closes the file.
// 0, or -1 after report_fatal_failure.
int commit(uint64_t upto, bool close, bool alloc_failed) {
  AuditState& a = audit();
  int err;
  if (close || alloc_failed) {
    RecursiveMutexLock w(a.writer_lock);
    err = write_pending(a, true, false);
    int sync_err = replace_file(a, nullptr);  // the close ends when the device has it all
    if (err == 0) err = sync_err;
  } else {
    for (;;) {
      uint32_t turn = a.turn_ended.load();
      if (a.written.load(std::memory_order_acquire) >= upto) return line_result(a, upto);
      bool idle = false;
      if (a.writing.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) break;
      a.turn_ended.wait(turn);
    }
    RecursiveMutexLock w(a.writer_lock);
    err = write_pending(a, false, false, true);
  }
  if (alloc_failed) {
    report_fatal_failure("Unable to allocate memory for auditing to '%s'", a.name);
    return kAuditFailed;
  }
  if (err != 0) {
    report_write_failure(a, err);
    return kAuditFailed;
  }
  // A reopen that failed meanwhile (the archive) may have lost the line.
  return line_result(a, upto);
}

// With the writer lock held: takes a newly opened file, its torn last line
// cut, as the audit file.
void use_file(AuditState& a, File f) REQUIRES(a.writer_lock) {
  cut_torn_tail(f);
  int64_t size = 0;
  file_stat(f, &size, nullptr);
  a.file_end = size;
  replace_file(a, std::make_shared<File>(std::move(f)));
}

// On the syncing thread, after a failed sync: the lines not yet written are
// lost, the file is given up, and the failure is reported.
void fail_after_sync(AuditState& a, int err) {
  {
    RecursiveMutexLock w(a.writer_lock);
    if (a.file) {  // else a close gave it up meanwhile
      {
        MutexLock q(a.queue_lock);
        lose_queued_locked(a, a.taken + 1);
        a.written.store(a.queued, std::memory_order_release);
      }
      replace_file(a, nullptr);
      end_turn_notify(a);
    }
  }
  report_write_failure(a, err);
}

// The syncing thread: while bytes are written that no sync covers, a sync
// every kSyncPace (back to back when a sync takes longer, at once for a
// waiting thread); when it has caught up, a look at that pace for a while,
// then asleep until a write wakes it (and after a failed sync until the next
// open). A line written while a sync is in flight is covered by the next
// one, which begins when that one ends or a pace after it began: so a line
// is on the device at most kSyncPace and a sync after its write, or two
// syncs when a sync takes longer than the pace.
void sync_thread_main(void*) {
  using Clock = std::chrono::steady_clock;
  AuditState& a = audit();
  Clock::time_point last_start = Clock::now() - kSyncPace;
  Clock::time_point last_sync = Clock::now();
  for (;;) {
    std::shared_ptr<File> f;
    uint64_t upto;
    {
      MutexLock s(a.sync_lock);
      for (;;) {
        Clock::time_point now = Clock::now();
        const bool news = a.sync_error == 0 && a.bytes_synced < a.bytes_written;
        const Clock::time_point due = last_start + kSyncPace;
        if (news && (now >= due || a.sync_waiters > 0)) break;
        a.syncer_awake = news || (a.sync_error == 0 && now - last_sync < kSyncPollFor);
        if (a.syncer_awake)
          a.sync_wake.wait_until(a.sync_lock, due > now ? due : now + kSyncPace);
        else
          a.sync_wake.wait(a.sync_lock);
      }
      a.syncer_awake = true;
      upto = a.bytes_written;
      f = a.sync_file;
    }
    last_start = Clock::now();
    int err = f ? file_sync_data(*f) : 0;
    f.reset();
    last_sync = Clock::now();
    {
      MutexLock s(a.sync_lock);
      if (err != 0)
        a.sync_error = err;
      else if (upto > a.bytes_synced)
        a.bytes_synced = upto;
    }
    a.sync_done.notify_all();
    if (err != 0) {
      fail_after_sync(a, err);
      continue;
    }
    if (AuditSyncHook hook = a.sync_hook.load()) hook(upto);
  }
}

// The forced lines of this thread's AuditHold: the last one's number, 0 when
// none is owed (or no hold is on).
thread_local bool t_holding = false;
}  // namespace
namespace audit_detail {
thread_local uint64_t t_owed = 0;
}  // namespace audit_detail
namespace {
using audit_detail::t_owed;

// The queue operation for one line (text without CR LF, NUL after it).
int queue_line(const char* line, size_t len, bool force) {
  AuditState& a = audit();
  echo(line, len);
  uint64_t number = 0;
  bool alloc_failed = false;
  {
    MutexLock q(a.queue_lock);
    try {
      number = enqueue_locked(a, line, len);
    } catch (const std::bad_alloc&) {
      alloc_failed = true;
    }
  }
  if (alloc_failed) return commit(0, false, true);
  if (!force || number == 0) return 0;
  if (t_holding) {
    t_owed = number;
    return 0;
  }
  return commit(number, false, false);
}

bool is_audit_setting(const SettingDef& s) {
  return s.kind == SettingKind::kFlag && s.flag != nullptr &&
         (s.role == SettingRole::kAuditSelection || s.role == SettingRole::kAuditMode);
}

// Copies what is left to read of in to the end of out; false when a read or
// a write failed.
bool copy_rest(const File& in, const File& out, std::string& chunk) {
  for (;;) {
    long n = file_read(in, chunk.data(), chunk.size());
    if (n < 0) return false;
    if (n == 0) return true;
    if (file_write_all(out, chunk.data(), size_t(n)) != 0) return false;
  }
}

}  // namespace

const char* audit_file_name() {
  AuditState& a = audit();
  if (a.name[0] == '\0') std::snprintf(a.name, sizeof a.name, "kvaudit.%u", g_server.port);
  return a.name;
}

void audit_set_write_hook(AuditWriteHook hook) { audit().write_hook = hook; }

void audit_set_sync_hook(AuditSyncHook hook) { audit().sync_hook = hook; }

AuditSyncCounts audit_sync_counts() {
  AuditState& a = audit();
  MutexLock s(a.sync_lock);
  return {a.bytes_written, a.bytes_synced};
}

int audit_wait_synced() { return wait_synced(audit()) == 0 ? kAuditDone : kAuditFailed; }

size_t audit_pending_lines() {
  AuditState& a = audit();
  MutexLock q(a.queue_lock);
  return size_t(a.queued - a.taken);
}

bool auditing_on() {
  for (const SettingDef& s : kSettingTable)
    if (s.role == SettingRole::kAuditSelection && g_settings.*s.flag) return true;
  return false;
}

size_t audit_clean_line(char* line, size_t len) {
  if (len > kAuditLineMax) len = kAuditLineMax;
  line[len] = '\0';
  if (len > 0 && line[len - 1] == '\n') line[--len] = '\0';
  for (size_t i = 7; i < len; i++) {
    if (line[i] == '\n')
      line[i] = ']';
    else if (line[i] == '\r')
      line[i] = '[';
    else if (line[i] == 26)
      line[i] = '#';
  }
  return len;
}

void audit_date_line(const struct tm& tm, int transactions, bool gmt, const char* last_key,
                     char* out, char* date_key) {
  char head[96];
  int n = std::snprintf(head, sizeof head, "%02d%02d%02d D %d %04d%02d%02d", tm.tm_hour, tm.tm_min,
                        tm.tm_sec, transactions, int(tm.tm_year + 1900L), tm.tm_mon + 1,
                        tm.tm_mday);
  if (n > int(sizeof head) - 1) n = int(sizeof head) - 1;
  if (n < 8) n = 8;
  std::snprintf(date_key, 9, "%s", head + n - 8);
  const char* suffix;
  char banner[40];
  switch (last_key[0]) {
    case '\0':
      std::snprintf(banner, sizeof banner, " ----- %s %s -----", kProgramWord, kVersion);
      suffix = banner;
      break;
    case '?': suffix = " New audit"; break;
    case '-': suffix = " Local time"; break;
    case '+': suffix = ""; break;
    default: suffix = " New day"; break;
  }
  // Real dates keep the line short; the bound only guards out-of-range fields.
  std::snprintf(out, 100, "%.50s%s%s", head, gmt ? " GMT" : "", suffix);
}

const AuditStamp& audit_stamp(time_t now, bool gmt) {
  // Each thread makes the stamp once per second it writes in; the fields are
  // the thread's own, so nothing is published between threads.
  thread_local AuditStamp s;
  if (now != s.second || gmt != s.gmt) {
    s.tm = gmt ? clock_gmt(now) : clock_local(now);
    s.second = now;
    s.gmt = gmt;
    std::snprintf(s.stamp, sizeof s.stamp, "%02d%02d%02d ", s.tm.tm_hour % 100, s.tm.tm_min % 100,
                  s.tm.tm_sec % 100);
    std::snprintf(s.key, sizeof s.key, "%04d%02d%02d", int((s.tm.tm_year + 1900L) % 10000),
                  (s.tm.tm_mon + 1) % 100, s.tm.tm_mday % 100);
  }
  return s;
}

namespace {

// The record's time stamp as the start of line (kStampLength characters), and
// the date line queued ahead of it when the date has changed since the last
// one. False when the date line could not be stored (after the fatal failure
// has been reported through *rc).
constexpr size_t kStampLength = 7;

bool begin_record(AuditState& a, char* line, int* rc) {
  const bool gmt = g_settings.auditgmt && g_server.gmt_available;
  const AuditStamp& st = audit_stamp(clock_seconds(), gmt);
  std::memcpy(line, st.stamp, kStampLength);
  char date_line[100] = "";
  bool alloc_failed = false;
  {
    MutexLock q(a.queue_lock);
    if (std::strcmp(a.last_date_key, st.key) != 0) {
      char date[9];
      audit_date_line(st.tm, g_stats.transactions, gmt, a.last_date_key, date_line, date);
      try {
        if (enqueue_locked(a, date_line, std::strlen(date_line)) != 0)
          std::snprintf(a.last_date_key, sizeof a.last_date_key, "%s", date);
        else
          date_line[0] = '\0';
      } catch (const std::bad_alloc&) {
        alloc_failed = true;
      }
    }
  }
  if (alloc_failed) {
    *rc = commit(0, false, true);
    return false;
  }
  if (date_line[0] != '\0') echo(date_line, std::strlen(date_line));
  return true;
}

// Cleans and queues the record of len characters at line (stamp included),
// forced by its letter as the audit settings say.
int finish_record(char* line, size_t len) {
  len = audit_clean_line(line, len);
  char letter = line[kStampLength];
  bool force = g_settings.auditlazy ? (letter == 'D' || letter == 'E' || letter == 'F')
                                    : !(letter == 'A' || letter == 'S' || letter == 'I');
  return queue_line(line, len, force);
}

}  // namespace

int audit_write(const char* fmt, ...) {
  AuditState& a = audit();
  if (!a.open) return 0;
  char line[kAuditLineMax + 64];
  int rc = 0;
  if (!begin_record(a, line, &rc)) return rc;
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(line + kStampLength, sizeof line - kStampLength, fmt, ap);
  va_end(ap);
  if (n < 0) return 0;
  size_t len = kStampLength + size_t(n);
  if (len > sizeof line - 1) len = sizeof line - 1;
  return finish_record(line, len);
}

int audit_write_text(const char* text, size_t len) {
  AuditState& a = audit();
  if (!a.open) return 0;
  char line[kAuditLineMax + 64];
  int rc = 0;
  if (!begin_record(a, line, &rc)) return rc;
  if (len > sizeof line - 1 - kStampLength) len = sizeof line - 1 - kStampLength;
  std::memcpy(line + kStampLength, text, len);
  return finish_record(line, kStampLength + len);
}

int audit_open() {
  AuditState& a = audit();
  RecursiveMutexLock w(a.writer_lock);
  if (a.open) return 0;
  if (!a.syncer_started) {
    ThreadId id;
    if (!start_thread(64 * 1024, sync_thread_main, nullptr, &id)) {
      report_fatal_failure("Unable to start audit sync thread");
      return kAuditNotOpened;
    }
    a.syncer_started = true;
  }
  const char* name = audit_file_name();
  File f;
  int err = file_open_exclusive_append(name, &f);
  if (err != 0) {
    report_open_failure(name, err);
    return kAuditNotOpened;
  }
  use_file(a, std::move(f));
  MutexLock q(a.queue_lock);
  a.open = 1;
  return 0;
}

int audit_flush() {
  AuditState& a = audit();
  uint64_t upto;
  {
    MutexLock q(a.queue_lock);
    if (a.taken == a.queued) return 0;
    upto = a.queued;
  }
  return commit(upto, false, false);
}

int audit_write_pending() {
  AuditState& a = audit();
  t_owed = 0;
  uint64_t upto;
  {
    MutexLock q(a.queue_lock);
    upto = a.queued;
  }
  if (upto == 0 || a.written.load(std::memory_order_acquire) >= upto) return line_result(a, upto);
  return commit(upto, false, false);
}

AuditHold::AuditHold() : outer_(t_holding) { t_holding = true; }

AuditHold::~AuditHold() {
  t_holding = outer_;
  if (!outer_ && t_owed != 0) audit_write_pending();
}

void audit_hold_begin() { t_holding = true; }

void audit_hold_end() {
  t_holding = false;
  if (t_owed != 0) audit_write_pending();
}

int audit_close() {
  AuditState& a = audit();
  RecursiveMutexLock w(a.writer_lock);
  if (!a.open) return 0;
  return commit(0, true, false);
}

int audit_archive() {
  if (g_server.closing) return kArchiveClosing;
  char archive_name[24], temp_name[32];
  std::snprintf(archive_name, sizeof archive_name, "kvarch.%u", g_server.port);
  std::snprintf(temp_name, sizeof temp_name, "kvarch.%u.tmp", g_server.port);
  // The new archive is made under a temporary name, the old archive's lines
  // first, and takes the archive's name in one step once it is on the device:
  // a copy that fails (a full disk) leaves the archive as it was and keeps the
  // audit file, which the next move then copies once. The temporary file's
  // lock keeps two moves apart; what a killed move left in it goes first.
  File temp;
  if (file_open_exclusive_append(temp_name, &temp) != 0) return kArchiveNotOpened;
  std::string chunk(1 << 16, '\0');
  bool copy_failed = file_truncate(temp, 0) != 0;
  {
    // The old archive changes only by a move, so it is copied before the
    // audit file is taken, while records go on being written.
    File old;
    int err = file_open_read(archive_name, &old);
    if (err != 0 && !file_error_is_missing(err)) {
      file_delete(temp_name);
      return kArchiveNotOpened;
    }
    if (err == 0 && !copy_rest(old, temp, chunk)) copy_failed = true;
  }
  if (copy_failed) {
    file_delete(temp_name);
    return kArchiveCopyFailed;
  }
  AuditState& a = audit();
  RecursiveMutexLock w(a.writer_lock);
  // What is pending goes to the old file; lines queued from here on wait for
  // the new one, behind its " New audit" date line.
  bool was_open = a.open;
  if (was_open) {
    int err = write_pending(a, false, true);
    if (err != 0) {
      report_write_failure(a, err);
      was_open = false;
    }
  } else {
    MutexLock q(a.queue_lock);
    std::snprintf(a.last_date_key, sizeof a.last_date_key, "?");
  }
  // A failed sync is the syncing thread's to report; the copy reads what
  // was written all the same.
  replace_file(a, nullptr);
  {
    File in;
    if (file_open_read(audit_file_name(), &in) != 0 || !copy_rest(in, temp, chunk))
      copy_failed = true;
  }
  if (!copy_failed && file_sync_data(temp) != 0) copy_failed = true;
  if (!copy_failed && file_rename(temp_name, archive_name) != 0) copy_failed = true;
  if (copy_failed)
    file_delete(temp_name);
  else
    file_delete(audit_file_name());
  temp.reset();
  if (was_open) {
    File f;
    int err = file_open_exclusive_append(audit_file_name(), &f);
    if (err == 0) {
      use_file(a, std::move(f));
    } else {
      {
        MutexLock q(a.queue_lock);
        lose_queued_locked(a, a.taken + 1);
        a.written.store(a.queued, std::memory_order_release);
      }
      end_turn_notify(a);
      report_open_failure(audit_file_name(), err);
    }
  }
  return copy_failed ? kArchiveCopyFailed : kArchiveDone;
}

void audit_set_flag(const SettingDef& setting, int value) {
  if (!is_audit_setting(setting)) return;
  // The writer lock is held from the decision to the open or close, so two
  // SETs at once are carried out in the order they were decided, and the
  // file ends open exactly when a selection is ON.
  AuditState& a = audit();
  RecursiveMutexLock w(a.writer_lock);
  Relaxed<uint8_t>* flag = &(g_settings.*setting.flag);
  bool was_on, now_on;
  uint8_t gmt_before, gmt_after;
  {
    MutexLock g(g_server.lock);
    was_on = auditing_on();
    gmt_before = g_settings.auditgmt;
    *flag = uint8_t(value ? 1 : 0);
    now_on = auditing_on();
    gmt_after = g_settings.auditgmt;
  }
  if (was_on != now_on) {
    if (now_on)
      audit_open();
    else
      audit_close();
  }
  if (gmt_before != gmt_after) {
    MutexLock q(a.queue_lock);
    // Before the first date line of the run the opening banner says enough.
    if (a.last_date_key[0] != '\0') a.last_date_key[0] = gmt_after ? '+' : '-';
  }
}

}  // namespace kv
