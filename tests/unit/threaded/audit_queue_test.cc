// The audit file's queue and writer: lazy and forced lines, one write in
// flight while others queue, many threads forcing lines at once, failed and
// short writes, a torn last line left by an earlier run, and the archive.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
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
      for (int i = 0; i < kEach; i++) {
        if (audit_write("U %d %d %s", t, i, pad.c_str()) != 0) unseen++;
        // Its line must be in the file now: in the tail, as the other
        // threads add at most a few lines each meanwhile.
        char tail[65536];
        int64_t size = 0;
        file_stat(probe, &size, nullptr);
        int64_t from = size > int64_t(sizeof tail) ? size - int64_t(sizeof tail) : 0;
        long n = file_read_at(probe, tail, size_t(size - from), from);
        std::string want = " U " + std::to_string(t) + " " + std::to_string(i) + " " + pad + "\r\n";
        if (n < 0 || std::string(tail, size_t(n)).find(want) == std::string::npos) unseen++;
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

class AuditMove : public AuditDir {};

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

}  // namespace
}  // namespace kv
