// The audit file's queue, writer and syncing thread: lazy and forced lines,
// one write in flight while others queue, many threads forcing lines at once,
// the syncs that follow the writes, failed and short writes, a failed sync, a
// torn last line left by an earlier run, a file cut by someone else, SETs at
// once, and the archive.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audit/audit_file.h"
#include "base/settings.h"
#include "base/settings_table.h"
#include "platform/file_read.h"
#include "platform/files.h"
#include "support/scratch_dir.h"
#include "base/server_state.h"

namespace kv {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The lines of the file; false when a line is not whole (no CR LF at its end,
// or not "HHMMSS L n text").
bool whole_lines(const std::string& text, std::vector<std::string>* lines, std::string* bad) {
  static const std::regex record(R"(^\d{6} [A-Z] \d+( .*)?$)");
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) {
      *bad = "no line end: " + text.substr(at);
      return false;
    }
    std::string line = text.substr(at, end - at);
    if (!std::regex_match(line, record) || line.find_first_of("\r\n") != std::string::npos) {
      *bad = "not a record: " + line;
      return false;
    }
    lines->push_back(line);
    at = end + 2;
  }
  return true;
}

// Bounded wait for a condition another thread brings about.
bool eventually(const std::function<bool()>& done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Each test runs in a fresh working directory with the audit file open.
class AuditDir : public ::testing::Test {
 protected:
  void SetUp() override {
    g_server.port = 47011;
    path_ = dir_ + "/" + audit_file_name();
    ASSERT_EQ(audit_open(), 0);
  }
  void TearDown() override {
    audit_set_write_hook(nullptr);
    audit_close();
    g_settings.auditlazy = 0;
    g_server.fatal = 0;
    g_server.closing = 0;
    g_server.failure_text[0] = '\0';
  }
  std::string text() const { return read_file(path_); }
  bool has(const std::string& record) const { return text().find(record) != std::string::npos; }

  ScratchDir scratch_;
  const std::string dir_ = scratch_.path().string();
  std::string path_;
};

// The writer's blocks, as the hook sees them.
std::mutex g_hook_mu;
std::condition_variable g_hook_cv;
std::vector<size_t> g_blocks;
bool g_hold_writer = false;

void record_block(size_t lines) {
  std::unique_lock<std::mutex> g(g_hook_mu);
  g_blocks.push_back(lines);
  g_hook_cv.notify_all();
  g_hook_cv.wait(g, [] { return !g_hold_writer; });
}

std::vector<size_t> blocks() {
  std::lock_guard<std::mutex> g(g_hook_mu);
  return g_blocks;
}

class AuditQueue : public AuditDir {
 protected:
  void SetUp() override {
    AuditDir::SetUp();
    ASSERT_EQ(audit_write("U 0 start"), 0);  // the date line is out of the way
    std::lock_guard<std::mutex> g(g_hook_mu);
    g_blocks.clear();
    g_hold_writer = false;
    audit_set_write_hook(record_block);
  }
};

TEST_F(AuditQueue, LazyLinesWaitForTheNextForcedLineOrTheFlush) {
  struct Case {
    bool lazy;
    const char* waits;   // stays in memory
    const char* forces;  // brings both to the file in one write
  };
  const Case cases[] = {
      {false, "A 1 127.0.0.1", "E 1 Unknown command: 'X'"},
      {false, "S 2 GET / HTTP/1.0", "C 2 0 Sent string [10 bytes in 0s]"},
      {false, "I 3 Bytes sent 1 received 2", "U 3 user"},
      {true, "C 4 0 Sent string [10 bytes in 0s]", "E 4 Unknown command: 'X'"},
      {true, "U 5 user", "F 5 failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.waits);
    g_settings.auditlazy = c.lazy;
    size_t before = blocks().size();
    ASSERT_EQ(audit_write("%s", c.waits), 0);
    EXPECT_FALSE(has(c.waits));
    EXPECT_EQ(audit_pending_lines(), 1u);
    ASSERT_EQ(audit_write("%s", c.forces), 0);
    std::string t = text();
    size_t w = t.find(c.waits), f = t.find(c.forces);
    ASSERT_NE(w, std::string::npos) << t;
    ASSERT_NE(f, std::string::npos) << t;
    EXPECT_LT(w, f);
    EXPECT_EQ(blocks().size(), before + 1);
    EXPECT_EQ(blocks().back(), 2u);
  }
  g_settings.auditlazy = 0;
  ASSERT_EQ(audit_write("A 6 127.0.0.1"), 0);
  EXPECT_FALSE(has("A 6 127.0.0.1"));
  EXPECT_EQ(audit_flush(), 0);  // the Watchdog's flush
  EXPECT_TRUE(has("A 6 127.0.0.1"));
  EXPECT_EQ(audit_pending_lines(), 0u);
  size_t n = blocks().size();
  EXPECT_EQ(audit_flush(), 0);  // nothing pending: no write
  EXPECT_EQ(blocks().size(), n);
}

// Threaded, so named for the ThreadSanitizer run.
class FaultAuditWriterTurn : public AuditQueue {};

TEST_F(FaultAuditWriterTurn, LinesQueuedDuringAWriteGoInOneBlockAndCoveredThreadsWriteNothing) {
  {
    std::lock_guard<std::mutex> g(g_hook_mu);
    g_hold_writer = true;
  }
  std::thread first([] { EXPECT_EQ(audit_write("U 1 first"), 0); });
  ASSERT_TRUE(eventually([] { return blocks().size() == 1; }));  // its write is in flight

  // Queueing goes on meanwhile, lazy and forced lines alike.
  ASSERT_EQ(audit_write("A 2 127.0.0.1"), 0);
  std::vector<std::thread> forced;
  std::atomic<int> returned{0};
  for (int i = 3; i <= 6; i++)
    forced.emplace_back([i, &returned] {
      EXPECT_EQ(audit_write("U %d forced", i), 0);
      returned++;
    });
  ASSERT_TRUE(eventually([] { return audit_pending_lines() == 5; }));
  EXPECT_EQ(returned.load(), 0) << "a forced line returned before it was written";
  EXPECT_FALSE(has("U 1 first"));
  {
    std::lock_guard<std::mutex> g(g_hook_mu);
    g_hold_writer = false;
    g_hook_cv.notify_all();
  }
  first.join();
  for (auto& t : forced) t.join();

  // One write for the first line, one for all five queued behind it.
  EXPECT_EQ(blocks(), (std::vector<size_t>{1, 5}));
  std::string t = text();
  size_t one = t.find("U 1 first"), two = t.find("A 2 127.0.0.1");
  ASSERT_NE(one, std::string::npos) << t;
  ASSERT_NE(two, std::string::npos) << t;
  EXPECT_LT(one, two);
  for (int i = 3; i <= 6; i++) {
    size_t at = t.find("U " + std::to_string(i) + " forced");
    ASSERT_NE(at, std::string::npos) << t;
    EXPECT_LT(two, at);
  }
}

class FaultAuditQueue : public AuditDir {};

TEST_F(FaultAuditQueue, ForcedLinesFromManyThreadsAreWrittenWholeInOrderBeforeTheyReturn) {
  constexpr int kThreads = 32, kEach = 100;
  File probe;
  ASSERT_EQ(file_open_read(audit_file_name(), &probe), 0);
  std::atomic<int> unseen{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([t, &unseen, &probe] {
      // Long enough that a block of many lines crosses page boundaries.
      std::string pad(40 + t * 3, char('a' + t % 26));
      std::string tail;
      for (int i = 0; i < kEach; i++) {
        // The line goes after what the file held when the call began.
        int64_t from = 0;
        file_stat(probe, &from, nullptr);
        if (audit_write("U %d %d %s", t, i, pad.c_str()) != 0) unseen++;
        // It must be in the file now.
        int64_t size = 0;
        file_stat(probe, &size, nullptr);
        tail.resize(size_t(size - from));
        long n = file_read_at(probe, tail.data(), tail.size(), from);
        std::string want = " U " + std::to_string(t) + " " + std::to_string(i) + " " + pad + "\r\n";
        if (n < 0 || tail.substr(0, size_t(n)).find(want) == std::string::npos) unseen++;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(unseen.load(), 0) << "lines not in the file when their write returned";

  std::vector<std::string> lines;
  std::string bad;
  ASSERT_TRUE(whole_lines(text(), &lines, &bad)) << bad;
  std::vector<int> next(kThreads, 0);
  int records = 0;
  for (const std::string& l : lines) {
    if (l.compare(7, 2, "U ") != 0) continue;
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(l.c_str() + 9, "%d %d", &t, &i), 2) << l;
    ASSERT_TRUE(t >= 0 && t < kThreads) << l;
    EXPECT_EQ(i, next[t]) << "thread " << t << " out of order: " << l;
    next[t] = i + 1;
    records++;
  }
  EXPECT_EQ(records, kThreads * kEach);
}

// As a thread that answers many requests in one turn uses it: each thread
// holds its forced records over a turn of several, writes them with one call
// before its "answers" leave, and finds them all in the file then.
TEST_F(FaultAuditQueue, HeldForcedLinesFromManyThreadsAreInTheFileWhenTheTurnIsWritten) {
  constexpr int kThreads = 24, kTurns = 40, kPerTurn = 5;
  std::atomic<int> failed{0}, unseen{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([t, &failed, &unseen, this] {
      for (int turn = 0; turn < kTurns; turn++) {
        {
          AuditHold hold;
          for (int i = 0; i < kPerTurn; i++) {
            const int n = turn * kPerTurn + i;
            if (audit_write("C %d %d held", t, n) != 0) failed++;
          }
          if (turn % 2 == 0) {
            if (audit_write_pending() != 0) failed++;
          }  // odd turns: the hold's end writes them
        }
        const std::string now = text();
        for (int i = 0; i < kPerTurn; i++) {
          const int n = turn * kPerTurn + i;
          if (now.find(" C " + std::to_string(t) + " " + std::to_string(n) + " held\r\n") ==
              std::string::npos)
            unseen++;
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(unseen.load(), 0) << "held lines not in the file after their turn was written";

  std::vector<std::string> lines;
  std::string bad;
  ASSERT_TRUE(whole_lines(text(), &lines, &bad)) << bad;
  std::vector<int> next(kThreads, 0);
  for (const std::string& l : lines) {
    if (l.compare(7, 2, "C ") != 0) continue;
    int t = -1, n = -1;
    ASSERT_EQ(std::sscanf(l.c_str() + 9, "%d %d", &t, &n), 2) << l;
    ASSERT_TRUE(t >= 0 && t < kThreads) << l;
    EXPECT_EQ(n, next[t]) << "thread " << t << ": a line twice or out of order: " << l;
    next[t] = n + 1;
  }
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(next[t], kTurns * kPerTurn) << "thread " << t;
}

TEST_F(FaultAuditQueue, AHeldLineIsOnlyQueuedUntilItsTurnIsWritten) {
  ASSERT_EQ(audit_write("U 1 before"), 0);
  const std::string before = text();
  {
    AuditHold hold;
    ASSERT_EQ(audit_write("C 2 0 held"), 0);
    EXPECT_EQ(text(), before) << "a held line was written before its turn";
    EXPECT_EQ(audit_pending_lines(), 1u);
    {
      AuditHold inner;  // nested: its end leaves the writing to the outer one
      ASSERT_EQ(audit_write("C 3 0 held"), 0);
    }
    EXPECT_EQ(audit_pending_lines(), 2u);
  }
  EXPECT_EQ(audit_pending_lines(), 0u);
  EXPECT_TRUE(has("C 2 0 held\r\n"));
  EXPECT_TRUE(has("C 3 0 held\r\n"));
}

TEST_F(FaultAuditQueue, LazyAndForcedLinesFromManyThreadsWithTheWatchdogFlushing) {
  // Lazy lines from half the threads, forced ones from the others, and a
  // flushing thread, as under load with the Watchdog running.
  constexpr int kThreads = 16, kEach = 200;
  std::atomic<bool> done{false};
  std::thread flusher([&done] {
    while (!done) {
      audit_flush();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; i++) audit_write("%c %d %d", t % 2 ? 'S' : 'C', t, i);
    });
  for (auto& th : threads) th.join();
  done = true;
  flusher.join();
  audit_flush();
  std::vector<std::string> lines;
  std::string bad;
  ASSERT_TRUE(whole_lines(text(), &lines, &bad)) << bad;
  std::vector<int> next(kThreads, 0);
  for (const std::string& l : lines) {
    if (l[7] != 'C' && l[7] != 'S') continue;
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(l.c_str() + 9, "%d %d", &t, &i), 2) << l;
    ASSERT_TRUE(t >= 0 && t < kThreads) << l;
    EXPECT_EQ(i, next[t]) << l;
    next[t] = i + 1;
  }
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(next[t], kEach) << "thread " << t;
}

// The syncing thread's completed syncs, as its hook sees them.
using Clock = std::chrono::steady_clock;
struct SyncSeen {
  Clock::time_point at;
  uint64_t synced;
};
std::mutex g_sync_mu;
std::vector<SyncSeen> g_syncs;

void record_sync(uint64_t synced) {
  Clock::time_point at = Clock::now();
  std::lock_guard<std::mutex> g(g_sync_mu);
  g_syncs.push_back({at, synced});
}

class FaultAuditSync : public AuditDir {
 protected:
  void SetUp() override {
    AuditDir::SetUp();
    std::lock_guard<std::mutex> g(g_sync_mu);
    g_syncs.clear();
  }
  void TearDown() override {
    audit_set_sync_hook(nullptr);
    AuditDir::TearDown();
  }
};

// The bound the server documents: under load, a record is on the device
// within 20 ms of its write (the sync pace of 5 ms and a sync of the audit
// file, or two syncs when one takes longer than the pace). The 20 ms hold
// for a disk whose syncs take a few milliseconds; on a loaded machine one
// can take longer, so the test holds the server to the syncs and prints
// the time.
constexpr auto kSyncBound = std::chrono::milliseconds(20);

TEST_F(FaultAuditSync, UnderLoadEveryWriteIsCoveredByASyncWithinTheBoundAtItsPace) {
  const Clock::time_point begin = Clock::now();
  audit_set_sync_hook(record_sync);
  // Forced records from many threads, as Response threads write C records.
  constexpr int kThreads = 16, kEach = 300;
  struct Written {
    Clock::time_point at;
    uint64_t written;  // at least the end of this thread's line
  };
  std::vector<std::vector<Written>> writes(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([t, &writes] {
      for (int i = 0; i < kEach; i++) {
        ASSERT_EQ(audit_write("C %d 0 Sent string [%d bytes in 0s]", t, i), 0);
        uint64_t written = audit_sync_counts().written;
        writes[t].push_back({Clock::now(), written});
      }
    });
  for (auto& th : threads) th.join();
  const uint64_t total = audit_sync_counts().written;
  // The hook sees a sync after the server counts it synced: wait for the
  // hook's record of the last one.
  ASSERT_TRUE(eventually([total] {
    std::lock_guard<std::mutex> g(g_sync_mu);
    return !g_syncs.empty() && g_syncs.back().synced >= total;
  }));
  std::vector<SyncSeen> syncs;
  {
    std::lock_guard<std::mutex> g(g_sync_mu);
    syncs = g_syncs;
  }
  ASSERT_FALSE(syncs.empty());
  for (size_t i = 1; i < syncs.size(); i++)
    ASSERT_LE(syncs[i - 1].synced, syncs[i].synced) << "the synced offset went back";
  EXPECT_EQ(syncs.back().synced, total);
  // Far fewer syncs than writes: each covers what many threads wrote.
  EXPECT_LT(syncs.size(), size_t(kThreads * kEach));
  // Paced: no thread waited for a sync, so each began at least the pace
  // after the one before it (the first may have begun before the hook).
  const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(syncs.back().at - begin);
  EXPECT_LE(syncs.size(), size_t(span.count() / kAuditSyncPaceMs + 2))
      << syncs.size() << " syncs in " << span.count() << " ms";

  // Each write is covered by the first sync to end after it or, when that
  // one was in flight already, by the next: syncs run one after the other
  // (the hook runs before the next begins), and one begun after the write
  // covers it.
  size_t beyond = 0, late = 0;
  std::chrono::microseconds worst{0};
  for (const auto& mine : writes)
    for (const Written& w : mine) {
      // The first completed sync that covers the write.
      auto covering = std::find_if(syncs.begin(), syncs.end(), [&w](const SyncSeen& s) {
        return s.synced >= w.written;
      });
      ASSERT_NE(covering, syncs.end());
      auto first_after = std::find_if(syncs.begin(), syncs.end(),
                                      [&w](const SyncSeen& s) { return s.at >= w.at; });
      if (covering - first_after > 1) beyond++;
      auto delay = std::chrono::duration_cast<std::chrono::microseconds>(covering->at - w.at);
      if (delay > worst) worst = delay;
      if (delay > kSyncBound) late++;
    }
  EXPECT_EQ(beyond, 0u) << "writes covered only by the third sync after them or later";
  std::printf("worst write to device %lld us; %zu of %d writes past %lld ms\n",
              (long long)worst.count(), late, kThreads * kEach,
              (long long)kSyncBound.count());
  RecordProperty("worst_sync_delay_us", std::to_string(worst.count()));
}

TEST_F(FaultAuditSync, CloseReturnsWhenEverythingWrittenIsOnTheDevice) {
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE(round);
    ASSERT_EQ(audit_open(), 0);
    // Lazy lines only: the close writes them and must then wait for a sync.
    for (int i = 0; i < 10; i++) ASSERT_EQ(audit_write("S %d GET / HTTP/1.0", i), 0);
    ASSERT_EQ(audit_close(), 0);
    AuditSyncCounts after = audit_sync_counts();
    EXPECT_EQ(after.synced, after.written);
    EXPECT_GT(after.written, 0u);
  }
  ASSERT_EQ(audit_open(), 0);
  ASSERT_EQ(audit_write("C 1 0 Sent string [1 bytes in 0s]"), 0);
  EXPECT_EQ(audit_wait_synced(), 0);
  AuditSyncCounts now = audit_sync_counts();
  EXPECT_EQ(now.synced, now.written);
}

TEST_F(FaultAuditSync, FailedSyncIsAFatalFailureThatClosesTheFile) {
  // A pipe takes the writes but cannot be synced.
  audit_close();
  ASSERT_EQ(unlink(audit_file_name()), 0);
  ASSERT_EQ(mkfifo(audit_file_name(), 0600), 0);
  ASSERT_EQ(audit_open(), 0);
  EXPECT_EQ(audit_write("U 1 written, never synced"), 0);
  // The report ends with the closing flag, which publishes its text whole.
  ASSERT_TRUE(eventually([] { return bool(g_server.closing); }));
  EXPECT_EQ(audit_close(), 0);
  EXPECT_EQ(std::string(g_server.failure_text),
            "Unable to write audit file '" + std::string(audit_file_name()) +
                "' [rc=-1]: Invalid argument");
  EXPECT_EQ(audit_write("U 2 after"), 0);  // dropped: the file is closed
  EXPECT_EQ(audit_pending_lines(), 0u);
}

// A write that fails, with or without a part of its block stored, leaves
// only whole lines, closes the file and gives the system's reason.
class FaultAuditWrite : public AuditDir {
 protected:
  void TearDown() override {
    unlimit_file_size();
    AuditDir::TearDown();
  }
  // Writes of this process stop at size bytes (a short write, then EFBIG)
  // until unlimit_file_size.
  void limit_file_size(int64_t size) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, SIG_IGN);
    rlimit r = saved_;
    r.rlim_cur = rlim_t(size);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &r), 0);
    limited_ = true;
  }
  void unlimit_file_size() {
    if (!limited_) return;
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, SIG_DFL);
    limited_ = false;
  }
  rlimit saved_{};
  bool limited_ = false;
};

TEST_F(FaultAuditWrite, ShortWriteIsCutBackToTheLastWholeLine) {
  ASSERT_EQ(audit_write("U 1 before"), 0);
  const std::string before = text();
  // The block is a whole lazy line and a forced one; the limit falls inside
  // the second, so the first write stores part of it and the next one fails.
  const std::string lazy = "S 2 " + std::string(80, 's');
  const std::string forced = "U 2 " + std::string(300, 'u');
  limit_file_size(int64_t(before.size()) + 7 + int64_t(lazy.size()) + 2 + 100);
  ASSERT_EQ(audit_write("%s", lazy.c_str()), 0);
  EXPECT_EQ(audit_write("%s", forced.c_str()), -1);
  unlimit_file_size();

  std::string after = text();
  std::vector<std::string> lines;
  std::string bad;
  EXPECT_TRUE(whole_lines(after, &lines, &bad)) << bad;
  EXPECT_EQ(after.compare(0, before.size(), before), 0);
  EXPECT_NE(after.find(lazy + "\r\n"), std::string::npos) << "a whole line that was stored went";
  EXPECT_EQ(after.find("U 2 u"), std::string::npos) << after;
  EXPECT_TRUE(g_server.fatal);
  EXPECT_EQ(std::string(g_server.failure_text),
            "Unable to write audit file '" + std::string(audit_file_name()) +
                "' [rc=-1]: File too large");

  // The file is closed: later records are dropped, nothing continues it.
  EXPECT_EQ(audit_write("U 3 later"), 0);
  EXPECT_EQ(text(), after);
}

// A block of several threads' forced lines whose write fails part way: every
// thread it carried learns of the failure, and the file keeps whole lines.
TEST_F(FaultAuditWrite, FailedWriteInTheMiddleOfAGroupFailsEveryLineItCarried) {
  ASSERT_EQ(audit_write("U 1 before"), 0);
  const std::string before = text();
  {
    std::lock_guard<std::mutex> g(g_hook_mu);
    g_blocks.clear();
    g_hold_writer = true;
  }
  audit_set_write_hook(record_block);
  std::thread first([] { EXPECT_EQ(audit_write("U 2 first"), 0); });
  ASSERT_TRUE(eventually([] { return blocks().size() == 1; }));  // in flight, held
  constexpr int kThreads = 6;
  const std::string pad(200, 'p');
  std::vector<std::thread> group;
  std::atomic<int> failed{0}, done{0};
  for (int t = 0; t < kThreads; t++)
    group.emplace_back([t, &pad, &failed, &done] {
      if (audit_write("U %d grouped %s", 10 + t, pad.c_str()) != 0) failed++;
      done++;
    });
  ASSERT_TRUE(eventually([] { return audit_pending_lines() == size_t(kThreads); }));
  // The limit falls inside the group's block, after its second line.
  const int64_t first_line = 7 + 9 + 2;
  limit_file_size(int64_t(before.size()) + first_line + 2 * (7 + 14 + 200 + 2) + 50);
  {
    std::lock_guard<std::mutex> g(g_hook_mu);
    g_hold_writer = false;
    g_hook_cv.notify_all();
  }
  first.join();
  for (auto& t : group) t.join();
  unlimit_file_size();
  audit_set_write_hook(nullptr);

  EXPECT_EQ(blocks(), (std::vector<size_t>{1, size_t(kThreads)}));
  EXPECT_EQ(failed.load(), kThreads) << "a thread carried by the failed write returned done";
  EXPECT_TRUE(g_server.fatal);
  const std::string after = text();
  std::vector<std::string> lines;
  std::string bad;
  EXPECT_TRUE(whole_lines(after, &lines, &bad)) << bad;
  EXPECT_EQ(after.compare(0, before.size(), before), 0);
  EXPECT_NE(after.find("U 2 first\r\n"), std::string::npos) << after;
  // Whatever the short write stored of the group is cut back to whole lines.
  for (const std::string& l : lines)
    if (l.find(" grouped ") != std::string::npos) {
      EXPECT_EQ(l.size(), 7 + 13 + pad.size()) << l;
    }
}

TEST_F(FaultAuditWrite, FullDeviceGivesItsReason) {
  audit_close();
  ASSERT_EQ(unlink(audit_file_name()), 0);
  ASSERT_EQ(symlink("/dev/full", audit_file_name()), 0);
  ASSERT_EQ(audit_open(), 0);
  EXPECT_EQ(audit_write("A 1 127.0.0.1"), 0);  // lazy: only queued
  EXPECT_EQ(audit_write("U 1 forced"), -1);
  EXPECT_EQ(std::string(g_server.failure_text),
            "Unable to write audit file '" + std::string(audit_file_name()) +
                "' [rc=-1]: No space left on device");
  EXPECT_EQ(audit_write("U 2 after"), 0);  // dropped
  EXPECT_EQ(audit_pending_lines(), 0u);
}

class AuditOpen : public AuditDir {};

TEST_F(AuditOpen, TornLastLineOfAnEarlierRunIsCutBeforeNewLines) {
  const std::string whole = "120000 U 1 one\r\n120001 U 2 two\r\n";
  const std::string not_ours(5000, 'x');
  struct Case {
    const char* name;
    std::string left;  // what the earlier run left
    std::string kept;  // what stays in front of the new lines
  };
  const Case cases[] = {
      {"whole lines", whole, whole},
      {"torn record", whole + "120002 C 3 0 Sent file \"a\" [35", whole},
      {"line end without its LF", whole + "120002 U 3 three\r", whole},
      {"only a torn line", "120002 C 3 0 Sent", ""},
      {"empty", "", ""},
      {"no line end near the end: not ours", whole + not_ours, whole + not_ours},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    audit_close();
    write_file(path_, c.left);
    ASSERT_EQ(audit_open(), 0);
    ASSERT_EQ(audit_write("U 9 new"), 0);
    std::string t = text();
    ASSERT_GE(t.size(), c.kept.size());
    EXPECT_EQ(t.substr(0, c.kept.size()), c.kept);
    std::string rest = t.substr(c.kept.size());
    std::vector<std::string> lines;
    std::string bad;
    EXPECT_TRUE(whole_lines(rest, &lines, &bad)) << bad;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().substr(7), "U 9 new");
  }
}

TEST_F(AuditOpen, FileCutBySomeoneElseGetsADateLineBeforeTheNextRecord) {
  // As a copy-and-truncate rotation leaves it, and other changes that are
  // not a cut.
  struct Case {
    const char* name;
    std::function<size_t(const std::string&)> cut_to;  // from the file's text: the new size
    bool dated;                                        // a date line heads the next record
  };
  const Case cases[] = {
      {"emptied", [](const std::string&) { return size_t(0); }, true},
      {"cut after a whole line", [](const std::string& t) { return t.rfind("\r\n", t.size() - 3) + 2; },
       true},
      {"cut inside a line", [](const std::string& t) { return t.size() - 5; }, true},
      {"not cut", [](const std::string& t) { return t.size(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(audit_write("U 1 before"), 0);
    ASSERT_EQ(audit_write("U 2 last before"), 0);
    const std::string t = text();
    const size_t size = c.cut_to(t);
    ASSERT_EQ(truncate(path_.c_str(), off_t(size)), 0);
    // What stays in front of the next record: the whole lines left.
    const std::string kept = t.substr(0, size == 0 ? 0 : t.rfind("\r\n", size - 1) + 2);
    ASSERT_EQ(audit_write("U 3 after"), 0);
    std::string after = text();
    ASSERT_GE(after.size(), kept.size());
    EXPECT_EQ(after.substr(0, kept.size()), kept);
    std::vector<std::string> lines;
    std::string bad;
    ASSERT_TRUE(whole_lines(after.substr(kept.size()), &lines, &bad)) << bad;
    ASSERT_EQ(lines.size(), c.dated ? 2u : 1u) << after;
    if (c.dated) {
      EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{6} D \d+ \d{8} New audit)")))
          << lines[0];
    }
    EXPECT_EQ(lines.back().substr(7), "U 3 after");
  }
}

class AuditMove : public FaultAuditWrite {
 protected:
  const std::string archive_ = dir_ + "/kvarch.47011";
  const std::string temp_ = dir_ + "/kvarch.47011.tmp";
  bool exists(const std::string& path) const { return access(path.c_str(), F_OK) == 0; }
};

TEST_F(AuditMove, PendingLinesGoToTheArchiveAndTheNewFileBeginsANewAudit) {
  ASSERT_EQ(audit_write("U 1 old"), 0);
  ASSERT_EQ(audit_write("A 2 127.0.0.1"), 0);  // pending
  ASSERT_EQ(audit_archive(), 0);
  std::string archived = read_file(dir_ + "/kvarch.47011");
  EXPECT_NE(archived.find("U 1 old\r\n"), std::string::npos) << archived;
  EXPECT_NE(archived.find("A 2 127.0.0.1\r\n"), std::string::npos) << archived;
  EXPECT_EQ(text(), "");
  ASSERT_EQ(audit_write("U 3 new"), 0);
  std::vector<std::string> lines;
  std::string bad;
  ASSERT_TRUE(whole_lines(text(), &lines, &bad)) << bad;
  ASSERT_EQ(lines.size(), 2u) << text();
  EXPECT_NE(lines[0].find(" New audit"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].substr(7, 2), "D ");
  EXPECT_EQ(lines[1].substr(7), "U 3 new");
}

TEST_F(AuditMove, FailedCopyLeavesTheArchiveAsItWasAndTheNextMoveCopiesEachRecordOnce) {
  for (int i = 0; i < 50; i++) ASSERT_EQ(audit_write("U %d archived %s", i, std::string(80, 'a').c_str()), 0);
  ASSERT_EQ(audit_archive(), 0);
  const std::string archived = read_file(archive_);
  ASSERT_NE(archived.find("U 49 archived a"), std::string::npos) << archived;
  EXPECT_FALSE(exists(temp_));

  // A full disk: the new archive (the old one and the audit file) does not
  // fit, though the audit file's own writes still do.
  ASSERT_EQ(audit_write("U 2 %s", std::string(150, 'k').c_str()), 0);
  limit_file_size(int64_t(archived.size()) + 100);
  EXPECT_EQ(audit_archive(), -2);
  EXPECT_EQ(read_file(archive_), archived) << "a failed copy changed the archive";
  EXPECT_FALSE(exists(temp_)) << "a partial archive was left";
  EXPECT_TRUE(has("U 2 kkk")) << "the audit file went";
  ASSERT_EQ(audit_write("U 3 after"), 0);  // the file is open and written
  EXPECT_TRUE(has("U 3 after"));
  unlimit_file_size();

  ASSERT_EQ(audit_archive(), 0);
  const std::string both = read_file(archive_);
  EXPECT_EQ(both.compare(0, archived.size(), archived), 0) << both;
  std::vector<std::string> lines;
  std::string bad;
  ASSERT_TRUE(whole_lines(both, &lines, &bad)) << bad;
  for (const char* record : {"U 0 archived", "U 49 archived", "U 2 kkk", "U 3 after"})
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [record](const std::string& l) {
                              return l.compare(7, std::strlen(record), record) == 0;
                            }),
              1)
        << record << " in\n" << both;
  EXPECT_FALSE(exists(temp_));
  EXPECT_EQ(text(), "");
}

TEST_F(AuditMove, WhatAKilledMoveLeftUnderTheTemporaryNameIsNotArchived) {
  write_file(temp_, "120000 U 1 half of a");
  ASSERT_EQ(audit_write("U 2 real"), 0);
  ASSERT_EQ(audit_archive(), 0);
  const std::string archived = read_file(archive_);
  EXPECT_EQ(archived.find("half of a"), std::string::npos) << archived;
  EXPECT_NE(archived.find("U 2 real\r\n"), std::string::npos) << archived;
  EXPECT_FALSE(exists(temp_));
}

// The hook that runs inside the archive's write of the pending lines: it has
// a forced line queued behind them, and makes the audit file's name a
// directory so that the reopen after the copy fails and loses that line.
std::thread g_late_writer;
std::atomic<int> g_late_rc{99};

void queue_line_and_spoil_the_reopen(size_t) {
  audit_set_write_hook(nullptr);
  g_late_writer = std::thread([] { g_late_rc = audit_write("U 2 queued during the move"); });
  // The line and the " New audit" date line before it.
  ASSERT_TRUE(eventually([] { return audit_pending_lines() == 2; }));
  ASSERT_EQ(rename(audit_file_name(), "moved-away"), 0);
  ASSERT_EQ(mkdir(audit_file_name(), 0700), 0);
}

TEST_F(AuditMove, ALineLostByAFailedReopenReturnsFailed) {
  ASSERT_EQ(audit_write("A 1 127.0.0.1"), 0);  // pending: the archive writes it
  g_late_rc = 99;
  audit_set_write_hook(queue_line_and_spoil_the_reopen);
  EXPECT_EQ(audit_archive(), -2);  // the audit file's name is a directory: no copy
  g_late_writer.join();
  EXPECT_EQ(g_late_rc.load(), -1) << "a lost line reported as written";
  EXPECT_TRUE(g_server.fatal);
  EXPECT_EQ(std::string(g_server.failure_text).rfind("Unable to open audit file", 0), 0u)
      << g_server.failure_text;
  EXPECT_EQ(read_file(dir_ + "/moved-away").find("queued during the move"), std::string::npos);
}

// Two SETs at once: one turns the last selection OFF, the other one ON.
// Whatever their order, a selection is ON at the end, so the file is open.
class FaultAuditSetFlag : public AuditDir {
 protected:
  void SetUp() override {
    AuditDir::SetUp();
    for (const SettingDef& s : kSettingTable)
      if (s.role == SettingRole::kAuditSelection) {
        saved_.push_back({&s, g_settings.*s.flag});
        g_settings.*s.flag = 0;
      }
    g_settings.*setting("AUDITACCEPT").flag = 1;
  }
  void TearDown() override {
    for (const auto& [s, v] : saved_) g_settings.*s->flag = v;
    AuditDir::TearDown();
  }
  static const SettingDef& setting(const char* name) {
    for (const SettingDef& s : kSettingTable)
      if (std::strcmp(s.name, name) == 0) return s;
    std::abort();
  }
  std::vector<std::pair<const SettingDef*, uint8_t>> saved_;
};

TEST_F(FaultAuditSetFlag, TwoSetsAtOnceLeaveTheFileOpenWhileASelectionIsOn) {
  const SettingDef& accept = setting("AUDITACCEPT");
  const SettingDef& user = setting("AUDITUSER");
  int closed = 0;
  for (int round = 0; round < 300; round++) {
    std::atomic<int> ready{0};
    auto set = [&ready](const SettingDef& s, int value) {
      ready++;
      while (ready.load() < 2) {
      }
      audit_set_flag(s, value);
    };
    std::thread off(set, std::cref(accept), 0);
    std::thread on(set, std::cref(user), 1);
    off.join();
    on.join();
    ASSERT_TRUE(auditing_on());
    const std::string before = text();
    ASSERT_EQ(audit_write("U %d round", round), 0);
    if (text() == before) {
      closed++;
      audit_open();
    }
    // Back to AUDITACCEPT alone, one SET after the other.
    audit_set_flag(accept, 1);
    audit_set_flag(user, 0);
  }
  EXPECT_EQ(closed, 0) << "rounds that left the file closed with AUDITUSER ON";
}

}  // namespace
}  // namespace kv
