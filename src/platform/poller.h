// Waits for input on many sockets at once (epoll). A socket is watched for
// one event: once it has been reported it is no longer watched until it is
// added again.
#pragma once

#include <cstdint>

#include "platform/descriptor.h"

namespace kv {

class Poller {
 public:
  Poller();
  // False when the system gave no poller.
  bool valid() const { return fd_.valid(); }
  // Watches fd for input, its end, a hang-up or an error (with for_write, for
  // room to write instead of input: a TLS handshake that must send); key
  // comes back with the event. 0, or -1 with socket_errno() set.
  int add(int fd, uint64_t key, bool for_write = false);
  // Watches fd again after its event was reported (it stays added). 0 or -1.
  int rearm(int fd, uint64_t key, bool for_write = false);
  // Watches a listening socket shared with other pollers for connections to
  // accept: reported as long as one waits (not one-shot), to one of the
  // pollers that watch it at a time (EPOLLEXCLUSIVE). 0 or -1.
  int add_shared_listener(int fd, uint64_t key);
  // Stops watching fd (reported or not).
  void remove(int fd);
  // Waits at most ms milliseconds (-1: without limit) and stores the keys of
  // up to max sockets that have something to report. Their count; 0 on
  // time-out or interruption, -1 on failure.
  int wait(uint64_t* keys, int max, int ms);

 private:
  Descriptor fd_;
};

}  // namespace kv
