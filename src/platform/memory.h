// The process's memory as the system sees it.
#pragma once

#include <cstdint>

namespace kv {

// Bytes of memory the calling thread has touched for the first time since it
// started (its minor page faults times the page size): a measure of how much
// its heap has grown.
uint64_t thread_fresh_memory();

// Gives the memory the allocator holds free back to the system, one thread
// at a time: while another thread does it, the call only asks for one more
// release, which release_wanted_memory() (the Watchdog's cycle) carries out.
// So threads that end together never queue on the allocator's locks.
void release_free_memory();

// Carries out a release asked for while another was running, if any.
void release_wanted_memory();

// Asks for a release without making one: release_wanted_memory() (the
// Watchdog's cycle) carries it out. For a thread that must not wait on the
// allocator's locks, such as the poller.
void ask_memory_release();

}  // namespace kv
