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

sigset_t console_set() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGQUIT);
  sigaddset(&s, SIGHUP);
  sigaddset(&s, SIGTERM);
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
    if (g_handler.load() == nullptr) continue;
    ThreadId id;
    start_thread(256 * 1024, run_event, reinterpret_cast<void*>(intptr_t(event_for(sig))), &id);
  }
}

}  // namespace

void block_console_signals() {
  sigset_t s = console_set();
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

int install_console_handler(void (*handler)(int event)) {
  g_handler.store(handler);
  ThreadId id;
  return start_thread(64 * 1024, wait_loop, nullptr, &id) ? 0 : EAGAIN;
}

void remove_console_handler() { g_handler.store(nullptr); }

}  // namespace kv
