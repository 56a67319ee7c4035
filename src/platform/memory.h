// The process's memory as the system sees it.
#pragma once

#include <cstdint>

namespace kv {

// Bytes of memory the calling thread has touched for the first time since it
// started (its minor page faults times the page size): a measure of how much
// its heap has grown.
uint64_t thread_fresh_memory();

// Gives the memory the allocator holds free back to the system.
void release_free_memory();

}  // namespace kv
