// The poller over epoll.
#include "platform/poller.h"

#include <sys/epoll.h>

#include <cerrno>

namespace kv {

Poller::Poller() : fd_(epoll_create1(EPOLL_CLOEXEC)) {}

namespace {
int watch(int epoll, int op, int fd, uint64_t key, bool for_write) {
  epoll_event e{};
  // EPOLLONESHOT applies to both directions; errors and hang-ups are reported without being asked
  // for.
  e.events = (for_write ? EPOLLOUT : EPOLLIN | EPOLLRDHUP) | EPOLLONESHOT;
  e.data.u64 = key;
  return epoll_ctl(epoll, op, fd, &e) == 0 ? 0 : -1;
}
}  // namespace

int Poller::add(int fd, uint64_t key, bool for_write) {
  return watch(fd_.fd(), EPOLL_CTL_ADD, fd, key, for_write);
}

int Poller::rearm(int fd, uint64_t key, bool for_write) {
  // A reported one-shot socket stays registered but silent, so it takes EPOLL_CTL_MOD; a second
  // add would fail with EEXIST.
  return watch(fd_.fd(), EPOLL_CTL_MOD, fd, key, for_write);
}

int Poller::add_shared_listener(int fd, uint64_t key) {
  epoll_event e{};
  // The kernel refuses EPOLLEXCLUSIVE together with EPOLLONESHOT, so this does not go through
  // watch().
  e.events = EPOLLIN | EPOLLEXCLUSIVE;
  e.data.u64 = key;
  return epoll_ctl(fd_.fd(), EPOLL_CTL_ADD, fd, &e) == 0 ? 0 : -1;
}

void Poller::remove(int fd) { epoll_ctl(fd_.fd(), EPOLL_CTL_DEL, fd, nullptr); }

int Poller::wait(uint64_t* keys, int max, int ms) {
  constexpr int kBatch = 256;
  epoll_event events[kBatch];
  // A caller asking for 1000 keys gets at most 256; sockets left over are reported by a later
  // call.
  if (max > kBatch) max = kBatch;
  int n = epoll_wait(fd_.fd(), events, max, ms);
  if (n < 0) return errno == EINTR ? 0 : -1;
  for (int i = 0; i < n; i++) keys[i] = events[i].data.u64;
  return n;
}

}  // namespace kv
