// End-to-end tests of the audit file under faults: a full disk, a file-size
// limit, kill -9 under load followed by a restart, and the promise that a
// client whose answer has come finds its completion record in the file after
// a kill.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace kvtest {
namespace {

using Clock = std::chrono::steady_clock;

// True when text is whole audit lines: each ends with CR LF and reads
// "HHMMSS L n text". With torn_tail_allowed a last piece without its line end
// is left out (in *tail); it may stay only at the very end.
bool whole_audit_lines(const std::string& text, std::string* why, bool torn_tail_allowed = false,
                       std::string* tail = nullptr) {
  static const std::regex record(R"(^\d{6} [A-Z] \d+( [^\r\n]*)?$)");
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) {
      if (torn_tail_allowed && tail != nullptr) {
        *tail = text.substr(at);
        return true;
      }
      *why = "line without its line end: '" + text.substr(at) + "'";
      return false;
    }
    std::string line = text.substr(at, end - at);
    if (!std::regex_match(line, record)) {
      *why = "not a whole record: '" + line + "'";
      return false;
    }
    at = end + 2;
  }
  return true;
}

// Client threads that ask one request per connection until stopped, and
// remember each answer that came whole (with the server's close after it).
class Load {
 public:
  struct Answer {
    std::string text;  // the page text
    Clock::time_point at;
  };
  Load(int port, int threads, const std::string& request) {
    for (int i = 0; i < threads; i++)
      threads_.emplace_back([this, port, request] {
        for (int n = 0; n < 5000 && !stop_; n++) {
          std::string r = exchange(port, request, 3000);
          Clock::time_point at = Clock::now();
          std::string page = page_text(r);
          if (page == "<no page>" || r.size() < 9 ||
              r.compare(r.size() - 9, 9, "</html>\r\n") != 0) {
            if (r.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
          }
          std::lock_guard<std::mutex> g(mu_);
          answers_.push_back({page, at});
        }
      });
  }
  ~Load() { stop(); }
  size_t answered() {
    std::lock_guard<std::mutex> g(mu_);
    return answers_.size();
  }
  // Waits (bounded) until n answers have come.
  bool wait_answers(size_t n, int timeout_ms = 30000) {
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (answered() < n) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  void stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  std::vector<Answer> answers() {
    std::lock_guard<std::mutex> g(mu_);
    return answers_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Answer> answers_;
  std::vector<std::thread> threads_;
};

const char kRequest[] = "GET / HTTP/1.0\r\n\r\n";

// Answers with the transaction number (from the filter's source words).
const char kNumberFilter[] = "parse arg source\nreturn 'STRING' word(source, 3)\n";

TEST(FaultAuditGroupCommit, AnsweredClientsFindTheirCompletionRecordsAfterAKill) {
  ServerSetup setup;
  setup.filter_source = kNumberFilter;
  Server s(setup);
  ASSERT_TRUE(s.start());
  std::vector<Load::Answer> answers;
  Clock::time_point killed_at;
  {
    Load load(s.port(), 16, kRequest);
    ASSERT_TRUE(load.wait_answers(400)) << "only " << load.answered() << " answers";
    killed_at = Clock::now();
    s.signal(SIGKILL);
    EXPECT_EQ(s.wait_exit(), -2);
    load.stop();
    answers = load.answers();
  }
  std::string audit = s.audit();
  std::string why, tail;
  EXPECT_TRUE(whole_audit_lines(audit, &why, true, &tail)) << why;
  size_t checked = 0, missing = 0;
  std::string missed;
  for (const auto& a : answers) {
    if (a.at >= killed_at) continue;  // its close may have been the kill's
    checked++;
    if (records_starting(audit, "C " + a.text + " ").empty()) {
      if (++missing <= 10) missed += " " + a.text;
    }
  }
  EXPECT_GE(checked, 400u);
  EXPECT_EQ(missing, 0u) << "answered transactions without a C record:" << missed;
}

TEST(FaultAuditKill, KilledUnderLoadLeavesWholeLinesAndARestartAppendsAfterThem) {
  ServerSetup setup;
  // A long user record as well, so that blocks of many lines are written.
  setup.filter_source = "'AUDIT' copies('u', 300)\nreturn 'STRING' copies('x', 100)\n";
  // The killed server's connections hold the port until they time out; a
  // server on the same port binds past them only when both allow it.
  setup.args = {"reuse"};
  Server s(setup);
  ASSERT_TRUE(s.start());
  {
    Load load(s.port(), 16, kRequest);
    ASSERT_TRUE(load.wait_answers(300)) << "only " << load.answered() << " answers";
    s.signal(SIGKILL);
    EXPECT_EQ(s.wait_exit(), -2);
  }
  std::string before = s.audit();
  std::string why, tail;
  // A kill can stop the kernel in the middle of copying a block, so the
  // last line may lack its end; every line before it is whole.
  ASSERT_TRUE(whole_audit_lines(before, &why, true, &tail)) << why;
  ASSERT_GE(records_starting(before, "C ").size(), 300u);
  const std::string kept = before.substr(0, before.size() - tail.size());

  ServerSetup again = setup;
  again.dir = s.dir();
  again.port = s.port();
  Server restarted(again);
  // The console file is shared with the killed server: wait for a second
  // ready line.
  ASSERT_TRUE(restarted.start(false));
  for (int i = 0; i < 1500 && count_of(restarted.console(), "Waiting for clients") < 2; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(count_of(restarted.console(), "Waiting for clients"), 2u) << restarted.console() << restarted.errors();
  for (int i = 0; i < 5; i++)
    EXPECT_EQ(page_text(exchange(restarted.port(), kRequest)), std::string(100, 'x'));
  EXPECT_EQ(restarted.stop(), 1);

  std::string after = restarted.audit();
  EXPECT_TRUE(whole_audit_lines(after, &why)) << why;
  ASSERT_GE(after.size(), kept.size());
  EXPECT_EQ(after.compare(0, kept.size(), kept), 0) << "the old lines changed";
  std::vector<std::string> added = audit_records(after.substr(kept.size()));
  ASSERT_FALSE(added.empty());
  EXPECT_NE(added[0].find(" ----- KelvaneW 3.00 -----"), std::string::npos) << added[0];
  for (int n = 1; n <= 5; n++)
    EXPECT_EQ(records_starting(after.substr(kept.size()), "C " + std::to_string(n) + " ").size(),
              1u)
        << n;
}

// A file-size limit (ulimit -f) that the audit file reaches is its failed
// write, not a signal that kills the server: the message names the reason,
// the server ends with 8, the file holds whole lines, and the next run's
// records begin on a line of their own after them.
TEST(FaultAuditFileSize, LimitReachedIsTheAuditFailure) {
  ServerSetup setup;
  setup.filter_source = "'AUDIT' copies('u', 1000)\nreturn 'STRING' copies('x', 40)\n";
  setup.args = {"reuse"};
  Server s(setup);
  ASSERT_TRUE(s.start());
  for (int i = 0; i < 3; i++)
    ASSERT_EQ(page_text(exchange(s.port(), kRequest)), std::string(40, 'x'));
  ASSERT_TRUE(s.wait_audit("C 3 "));
  const rlim_t limit = rlim_t(s.audit().size() + 1500);
  ASSERT_LT(s.console().size() + s.errors().size() + 400, limit) << "the console files reach it";
  rlimit r{limit, limit};
  ASSERT_EQ(::prlimit(s.pid(), RLIMIT_FSIZE, &r, nullptr), 0);

  const std::string message = "Unable to write audit file 'kvaudit." + std::to_string(s.port()) +
                              "' [rc=-1]: File too large";
  bool failed = false;
  for (int i = 0; i < 20 && !failed; i++) {
    exchange(s.port(), kRequest, 2000);
    failed = s.errors().find("Unable to write audit file") != std::string::npos;
  }
  EXPECT_EQ(s.wait_exit(), 8) << s.errors();
  ASSERT_TRUE(failed) << s.errors();
  EXPECT_NE(s.errors().find(message), std::string::npos) << s.errors();
  const std::string before = s.audit();
  std::string why;
  ASSERT_TRUE(whole_audit_lines(before, &why)) << why;
  EXPECT_LE(before.size(), limit);

  ServerSetup again = setup;
  again.dir = s.dir();
  again.port = s.port();
  Server next(again);
  ASSERT_TRUE(next.start(false));
  for (int i = 0; i < 1500 && count_of(next.console(), "Waiting for clients") < 2; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(count_of(next.console(), "Waiting for clients"), 2u) << next.errors();
  EXPECT_EQ(page_text(exchange(next.port(), kRequest)), std::string(40, 'x'));
  EXPECT_EQ(next.stop(), 1);
  const std::string after = next.audit();
  EXPECT_TRUE(whole_audit_lines(after, &why)) << why;
  ASSERT_GT(after.size(), before.size());
  EXPECT_EQ(after.compare(0, before.size(), before), 0) << "the old lines changed";
  std::vector<std::string> added = audit_records(after.substr(before.size()));
  ASSERT_FALSE(added.empty());
  EXPECT_NE(added[0].find(" ----- KelvaneW 3.00 -----"), std::string::npos) << added[0];
}

// A small tmpfs mounted for one test, unmounted when it goes.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(const std::string& size) {
    char tmpl[] = "/tmp/kelvane-fulldisk-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    int rc = -1;
    run_command("mount -t tmpfs -o size=" + size + " kelvane-test '" + dir_ + "' 2>&1", &rc);
    mounted_ = rc == 0;
  }
  ~SmallTmpfs() {
    if (mounted_) run_command("umount '" + dir_ + "' 2>&1");
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  bool mounted() const { return mounted_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// Writes a file until the file system has no room left; its size.
long fill(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return -1;
  std::setvbuf(f, nullptr, _IONBF, 0);
  const std::string chunk(4096, 'f');
  long total = 0;
  for (int i = 0; i < 1024; i++) {  // at most 4 MB: far more than the mount holds
    size_t n = std::fwrite(chunk.data(), 1, chunk.size(), f);
    total += long(n);
    if (n < chunk.size()) break;
  }
  for (int i = 0; i < 64; i++) {  // the last bytes of a page
    if (std::fwrite("f", 1, 1, f) != 1) break;
    total++;
  }
  std::fclose(f);
  return total;
}

TEST(FaultAuditFullDisk, FailedWriteLeavesWholeLinesAndGivesTheReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs for the full disk needs root";
  SmallTmpfs disk("128k");
  if (!disk.mounted()) GTEST_SKIP() << "could not mount a tmpfs on " << disk.dir();

  // The console goes to files off the small disk, so the failure message
  // survives it.
  char out_tmpl[] = "/tmp/kelvane-fulldisk-out-XXXXXX";
  ASSERT_NE(::mkdtemp(out_tmpl), nullptr);
  const std::string out_dir = out_tmpl;
  for (const char* name : {"stdout.txt", "stderr.txt"}) {
    std::ofstream(out_dir + "/" + name).close();
    ASSERT_EQ(::symlink((out_dir + "/" + name).c_str(), (disk.dir() + "/" + name).c_str()), 0);
  }
  {
    ServerSetup setup;
    setup.dir = disk.dir();
    setup.filter_source = "return 'STRING' copies('x', 40)\n";
    Server s(setup);
    ASSERT_TRUE(s.start());
    ASSERT_EQ(page_text(exchange(s.port(), kRequest)), std::string(40, 'x'));
    ASSERT_GT(fill(disk.dir() + "/filler"), 0);

    // Each answer adds an A and a C record; the room left in the audit
    // file's last page runs out within a few dozen.
    const std::string message = "Unable to write audit file 'kvaudit." +
                                std::to_string(s.port()) +
                                "' [rc=-1]: No space left on device";
    bool failed = false;
    for (int i = 0; i < 500 && !failed; i++) {
      exchange(s.port(), kRequest, 2000);
      failed = s.errors().find("Unable to write audit file") != std::string::npos;
    }
    ASSERT_TRUE(failed) << s.audit();
    EXPECT_NE(s.errors().find(message), std::string::npos) << s.errors();

    std::string audit = s.audit();
    std::string why;
    EXPECT_TRUE(whole_audit_lines(audit, &why)) << why;
    EXPECT_FALSE(records_starting(audit, "C ").empty()) << audit;
    // The file is closed: nothing continues it.
    exchange(s.port(), kRequest, 1000);
    EXPECT_EQ(s.stop(), 8);
    EXPECT_EQ(s.audit(), audit);
  }
  std::string cmd = "rm -rf '" + out_dir + "'";
  if (std::system(cmd.c_str()) != 0) ADD_FAILURE();
}

}  // namespace
}  // namespace kvtest

namespace kvtest {
namespace {

// No kill here: the C record is in the file before the close tells the
// client its answer is whole, and on a kept connection before the next
// request is read: a client that has its answer (for a kept connection, the
// answer after it) reads the audit file at once and finds the record there,
// while other clients load the server.
TEST(FaultAuditGroupCommit, AnAnswerReadWholeHasItsCompletionRecordInTheFile) {
  ServerSetup setup;
  setup.filter_source = kNumberFilter;
  Server s(setup);
  ASSERT_TRUE(s.start());
  const std::string path = s.dir() + "/kvaudit." + std::to_string(s.port());
  struct Case {
    const char* name;
    bool kept;
  };
  const Case cases[] = {{"kept connection", true}, {"a connection per request", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> answered{0}, missing{0};
    std::mutex mu;
    std::string missed;
    std::vector<std::thread> threads;
    for (int t = 0; t < 12; t++)
      threads.emplace_back([&] {
        std::unique_ptr<Client> kept;
        std::string last;
        for (int i = 0; i < 40; i++) {
          std::string r;
          if (c.kept) {
            if (!kept) kept = std::make_unique<Client>(s.port());
            if (!kept->send("GET / HTTP/1.1\r\nHost: t\r\n\r\n")) break;
            r = kept->read_until("</html>\r\n", 3000);
          } else {
            r = exchange(s.port(), kRequest, 3000);
          }
          if (r.size() < 9 || r.compare(r.size() - 9, 9, "</html>\r\n") != 0) break;
          answered++;
          // Kept: the answer after it shows the request before was read.
          const std::string n = c.kept ? last : page_text(r);
          last = page_text(r);
          if (!n.empty() && records_starting(read_file(path), "C " + n + " ").empty()) {
            missing++;
            std::lock_guard<std::mutex> g(mu);
            missed += " " + n;
          }
        }
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(answered.load(), 12 * 40);
    EXPECT_EQ(missing.load(), 0) << "answers read before their C record was in the file:"
                                 << missed;
  }
  EXPECT_EQ(s.stop(), 1);
}

}  // namespace
}  // namespace kvtest
