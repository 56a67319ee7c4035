// The halt signal over a real-time signal of our own and per-thread signal
// masks. A real-time signal queues every instance with its tag, where two
// standard signals to one thread would merge; SIGUSR1 is the reload.
#include "platform/halt_signal.h"

#include <signal.h>

#include <atomic>
#include <cerrno>

namespace kv {
namespace {

std::atomic<void (*)(int)> g_halt_handler{nullptr};

void on_signal(int, siginfo_t* info, void*) {
  int saved = errno;
  auto h = g_halt_handler.load();
  // Only our own queued signal carries a tag; one sent with kill halts nothing.
  if (h != nullptr && info != nullptr && info->si_code == SI_QUEUE) h(info->si_value.sival_int);
  errno = saved;
}

sigset_t halt_set() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, halt_signal_number());
  return s;
}

}  // namespace

// The first real-time signals are the C library's own.
int halt_signal_number() { return SIGRTMIN + 3; }

void install_halt_signal(void (*handler)(int)) {
  g_halt_handler.store(handler);
  struct sigaction sa {};
  sa.sa_sigaction = on_signal;
  sa.sa_flags = SA_RESTART | SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  sigaction(halt_signal_number(), &sa, nullptr);
  sigset_t s = halt_set();
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
}

void accept_halt_signal() {
  sigset_t s = halt_set();
  pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
}

bool send_halt_signal(ThreadId thread, int tag) {
  sigval v{};
  v.sival_int = tag;
  return pthread_sigqueue(thread, halt_signal_number(), v) == 0;
}

}  // namespace kv
