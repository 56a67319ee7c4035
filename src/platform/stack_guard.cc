// The stack guard over mprotect, sigaltstack and a SIGSEGV handler.
#include "platform/stack_guard.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>

namespace kv {
namespace {

// Set once in main before any thread; read by the handler. The pointer
// publishes nothing else.
std::atomic<void (*)()> g_on_trip{nullptr};
struct sigaction g_previous {};  // the handler we chain to for every other fault

constexpr size_t kSignalStackBytes = 64u << 10;

// One thread's tripwire and the signal stack its fault is taken on.
struct Tripwire {
  char* page = nullptr;
  size_t page_bytes = 0;
  std::unique_ptr<char[]> signal_stack;
  volatile sig_atomic_t tripped = 0;
  ~Tripwire() {
    if (page == nullptr) return;
    // The C library hands this stack to a later thread: it must find it whole.
    mprotect(page, page_bytes, PROT_READ | PROT_WRITE);
    if (signal_stack == nullptr) return;  // not ours
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
  }
};

thread_local Tripwire t_wire;

void on_fault(int sig, siginfo_t* info, void* context) {
  int saved = errno;
  Tripwire& w = t_wire;
  auto* at = static_cast<char*>(info->si_addr);
  if (w.page != nullptr && at >= w.page && at < w.page + w.page_bytes) {
    // The faulting access runs again once we return, now on an open page.
    mprotect(w.page, w.page_bytes, PROT_READ | PROT_WRITE);
    w.tripped = 1;
    auto cb = g_on_trip.load();
    if (cb != nullptr) cb();
    errno = saved;
    return;
  }
  // Any other fault is what it would have been without us.
  if (g_previous.sa_flags & SA_SIGINFO) {
    g_previous.sa_sigaction(sig, info, context);
    return;
  }
  if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(sig);
    return;
  }
  signal(sig, SIG_DFL);  // the access faults again and ends the process
}

}  // namespace

void install_stack_guard(void (*on_trip)()) {
  g_on_trip.store(on_trip);
  struct sigaction sa {};
  sa.sa_sigaction = on_fault;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, &g_previous);
}

bool arm_stack_guard() {
  Tripwire& w = t_wire;
  if (w.page != nullptr) return true;
  // Without the handler a trip would end the process; the main thread's
  // stack grows on demand and has no fixed end to guard.
  if (g_on_trip.load() == nullptr || gettid() == getpid()) return false;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
  void* low = nullptr;
  size_t size = 0;
  int rc = pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  const auto page = size_t(sysconf(_SC_PAGESIZE));
  if (rc != 0 || size < 4 * kStackReserveBytes) return false;
  // A signal stack the thread has already (a sanitizer's) is used as it is.
  stack_t now{};
  if (sigaltstack(nullptr, &now) != 0) return false;
  if ((now.ss_flags & SS_DISABLE) != 0 || now.ss_size < kSignalStackBytes / 4) {
    auto* signal_stack = new (std::nothrow) char[kSignalStackBytes];
    if (signal_stack == nullptr) return false;
    stack_t ss{};
    ss.ss_sp = signal_stack;
    ss.ss_size = kSignalStackBytes;
    if (sigaltstack(&ss, nullptr) != 0) {
      delete[] signal_stack;
      return false;
    }
    w.signal_stack.reset(signal_stack);
  }
  uintptr_t at = (reinterpret_cast<uintptr_t>(low) + kStackReserveBytes + page - 1) & ~(page - 1);
  auto* wire = reinterpret_cast<char*>(at);
  if (mprotect(wire, page, PROT_NONE) != 0) return false;
  w.page_bytes = page;
  w.page = wire;
  return true;
}

bool stack_guard_tripped() { return t_wire.tripped != 0; }

void rearm_stack_guard() {
  Tripwire& w = t_wire;
  if (!w.tripped) return;
  w.tripped = 0;
  mprotect(w.page, w.page_bytes, PROT_NONE);
}

}  // namespace kv
