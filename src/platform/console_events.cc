// Console events through sigwait: no real work ever runs in a signal handler.
#include "platform/console_events.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>

#include "platform/thread.h"

namespace kv {
namespace {

std::atomic<void (*)(int)> g_handler{nullptr};
// Set at start-up before signals matter; the pointer publishes nothing else.
std::atomic<void (*)()> g_reload{nullptr};

// Both the event threads and the waiting thread, which may have to run an
// event itself.
constexpr size_t kEventStackBytes = 256 * 1024;

sigset_t console_set() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGQUIT);
  sigaddset(&s, SIGHUP);
  sigaddset(&s, SIGTERM);
  sigaddset(&s, SIGUSR1);
  return s;
}

int event_for(int sig) {
  switch (sig) {
    case SIGINT: return kCtrlC;
    case SIGQUIT: return kCtrlBreak;
    case SIGHUP: return kConsoleClose;
    default: return kShutdown;
  }
}

void run_event(void* arg) {
  auto h = g_handler.load();
  if (h != nullptr) h(int(reinterpret_cast<intptr_t>(arg)));
}

void wait_loop(void*) {
  sigset_t s = console_set();
  for (;;) {
    int sig = 0;
    if (sigwait(&s, &sig) != 0) continue;
    if (sig == SIGUSR1) {
      // Only asks for the reload and returns: no thread of its own needed.
      auto reload = g_reload.load();
      if (reload != nullptr) reload();
      continue;
    }
    if (g_handler.load() == nullptr) continue;
    void* event = reinterpret_cast<void*>(intptr_t(event_for(sig)));
    ThreadId id;
    // Without a thread of its own (memory exhausted, say) the event is
    // handled here rather than lost; further signals wait until it is done.
    if (!start_thread(kEventStackBytes, run_event, event, &id)) run_event(event);
  }
}

}  // namespace

void block_console_signals() {
  sigset_t s = console_set();
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // A write past the file-size limit (ulimit -f) then fails with EFBIG, which
  // the audit file reports as its failure, instead of killing the process
  // with a torn record.
  signal(SIGXFSZ, SIG_IGN);
}

int install_console_handler(void (*handler)(int event)) {
  g_handler.store(handler);
  ThreadId id;
  return start_thread(kEventStackBytes, wait_loop, nullptr, &id) ? 0 : EAGAIN;
}

void remove_console_handler() {
  g_handler.store(nullptr);
  g_reload.store(nullptr);
}

void set_reload_handler(void (*handler)()) { g_reload.store(handler); }

}  // namespace kv
