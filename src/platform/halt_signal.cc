// The halt signal over SIGUSR1 and per-thread signal masks.
#include "platform/halt_signal.h"

#include <signal.h>

#include <atomic>
#include <cerrno>

namespace kv {
namespace {

std::atomic<void (*)()> g_halt_handler{nullptr};

void on_signal(int) {
  int saved = errno;
  auto h = g_halt_handler.load();
  if (h != nullptr) h();
  errno = saved;
}

sigset_t halt_set() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGUSR1);
  return s;
}

}  // namespace

void install_halt_signal(void (*handler)()) {
  g_halt_handler.store(handler);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR1, &sa, nullptr);
  sigset_t s = halt_set();
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
}

void accept_halt_signal() {
  sigset_t s = halt_set();
  pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
}

bool send_halt_signal(ThreadId thread) { return pthread_kill(thread, SIGUSR1) == 0; }

}  // namespace kv
