// The file cache: for each request's cache_key (the selector over HTTP, the
// whole request line over Gopher) and server address, the FILE command text
// that answered it, so that with FASTFILE on a repeated request is answered
// without running the filter. 101 buckets of doubly linked lists, at most
// 250 entries, one lock over all of it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/transdata.h"

namespace kv {

inline constexpr int kCacheBuckets = 101;
inline constexpr int kCacheMaxEntries = 250;
// "FILE NOCACHE " plus a text of this length fills a 1000-character command.
inline constexpr size_t kCacheMaxReturned = 987;

// One stored answer; one allocation holds the entry and both texts.
struct CACHEENTRY {
  CACHEENTRY* next;
  CACHEENTRY* prev;
  char* selector;           // key text
  NetAddress server_address;  // second key
  char* text;               // the FILE command after "FILE "
  size_t length;            // recorded length of text (room for that many)
};

// Bucket of a selector: sum of byte * 7 + 5 over its bytes, modulo 101.
int file_cache_bucket(const char* selector);

// When FASTFILE is on and an entry for t with a recorded length of at most
// 987 exists: "FILE NOCACHE " and its text go into command (1001 bytes) and
// the result is true. Otherwise command is left empty and the result false.
bool file_cache_lookup(TRANSDATA* t, char* command);

// Stores text for t's cache key and server address, replacing an entry that
// is there; evicts one entry when the cache passes 250. False only when
// memory ran out (nothing changed then).
bool file_cache_store(TRANSDATA* t, const char* text);

// Removes t's entry, if any.
void file_cache_forget(TRANSDATA* t);

// Removes every entry.
void file_cache_clear();

// The number of entries now held.
int file_cache_count();

// state = state * 1664525 + 1 (mod 2^32); returns the new state modulo n.
uint32_t next_random(uint32_t n, uint32_t* state);

}  // namespace kv
