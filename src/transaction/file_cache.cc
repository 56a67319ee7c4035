// The file cache.
#include "transaction/file_cache.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/command_hook.h"
#include "base/settings.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/mutex.h"

namespace kv {
namespace {

// Keeps answer texts in hashed buckets of doubly linked lists, newest at the front, all guarded by
// one lock. Lookup, store and forget pick a bucket from the cache key, then search it by server
// address and full key. A store that takes the count past the limit evicts one entry before it
// lets go of the lock.
struct Bucket {
  CACHEENTRY* front = nullptr;
  CACHEENTRY* back = nullptr;
};

// The random state is seeded on first use. A leaf lock.
Mutex g_lock;
Bucket g_buckets[kCacheBuckets] GUARDED_BY(g_lock);
int g_count GUARDED_BY(g_lock) = 0;
uint32_t g_random GUARDED_BY(g_lock) = 0;
bool g_seeded GUARDED_BY(g_lock) = false;

Bucket& bucket_of(const char* selector) REQUIRES(g_lock) {
  return g_buckets[file_cache_bucket(selector)];
}

// The helpers below work on a bucket of g_buckets, so with g_lock held.
CACHEENTRY* find(Bucket& b, const TRANSDATA* t) REQUIRES(g_lock) {
  for (CACHEENTRY* e = b.front; e != nullptr; e = e->next)
    if (e->server_address == t->server_address && std::strcmp(e->selector, t->request.cache_key) == 0)
      return e;
  return nullptr;
}

// A null prev or next marks an end of the list, so the bucket's own pointer is changed instead.
// The texts lie inside the entry's allocation, and one free releases them all.
void remove(Bucket& b, CACHEENTRY* e) REQUIRES(g_lock) {
  (e->prev ? e->prev->next : b.front) = e->next;
  (e->next ? e->next->prev : b.back) = e->prev;
  std::free(e);
  g_count--;
}

// Leaves g_count alone; the caller adds the new entry to it.
void push_front(Bucket& b, CACHEENTRY* e) REQUIRES(g_lock) {
  e->prev = nullptr;
  e->next = b.front;
  (b.front ? b.front->prev : b.back) = e;
  b.front = e;
}

void evict_one() REQUIRES(g_lock) {
  if (!g_seeded) {
    g_random = uint32_t(clock_seconds());
    g_seeded = true;
  }
  int i = int(next_random(kCacheBuckets, &g_random));
  // Starts at a random bucket and walks on to the first one in use, wrapping after the last. The
  // limit on k ends the walk even when all are empty. The back entry is the one linked earliest in
  // that bucket.
  for (int k = 0; k < kCacheBuckets; k++, i = (i + 1) % kCacheBuckets) {
    if (g_buckets[i].back != nullptr) {
      remove(g_buckets[i], g_buckets[i].back);
      return;
    }
  }
}

}  // namespace

// For "AB" the sum is (65 * 7 + 5) + (66 * 7 + 5) = 927, which gives bucket 18. "BA" lands there
// too, so a search must still compare the whole key.
int file_cache_bucket(const char* selector) {
  uint32_t sum = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(selector); *p; p++)
    sum += uint32_t(*p) * 7 + 5;
  return int(sum % kCacheBuckets);
}

// n must not be zero. State 2 becomes 3329051, which for n = 101 returns 91.
uint32_t next_random(uint32_t n, uint32_t* state) {
  *state = *state * 1664525u + 1u;
  return *state % n;
}

bool file_cache_lookup(TRANSDATA* t, char* command) {
  command[0] = '\0';
  if (!g_settings.fastfile) return false;
  MutexLock g(g_lock);
  const CACHEENTRY* e = find(bucket_of(t->request.cache_key), t);
  if (e == nullptr || e->length > kCacheMaxReturned) return false;
  std::snprintf(command, kCommandMax + 1, "FILE NOCACHE %s", e->text);
  return true;
}

bool file_cache_store(TRANSDATA* t, const char* text) {
  const size_t len = std::strlen(text);
  int count;
  {
    MutexLock g(g_lock);
    Bucket& b = bucket_of(t->request.cache_key);
    CACHEENTRY* e = find(b, t);
    // Overwrites in place when the text fits. A 40-character text in an entry recorded as 60
    // leaves room for a later one of 55, and the entry keeps its place in the list.
    if (e != nullptr && e->length >= len) {
      std::memcpy(e->text, text, len + 1);  // the recorded length stays
      return true;
    }
    if (e != nullptr) remove(b, e);
    const size_t sel_len = std::strlen(t->request.cache_key);
    // One block laid out as entry, key, terminator, text, terminator.
    auto* n = static_cast<CACHEENTRY*>(std::malloc(sizeof(CACHEENTRY) + sel_len + 1 + len + 1));
    if (n == nullptr) return false;
    n->selector = reinterpret_cast<char*>(n + 1);
    std::memcpy(n->selector, t->request.cache_key, sel_len + 1);
    n->text = n->selector + sel_len + 1;
    std::memcpy(n->text, text, len + 1);
    n->length = len;
    n->server_address = t->server_address;
    push_front(b, n);
    g_count++;
    // The entry just added can be the one evicted if it is alone in the chosen bucket, so n must
    // not be used after this.
    if (g_count > kCacheMaxEntries) evict_one();
    // Copied under the lock so that the console output can run without it.
    count = g_count;
  }
  if (g_settings.diag2) console_printf("File cache now %d\n", count);
  return true;
}

void file_cache_forget(TRANSDATA* t) {
  MutexLock g(g_lock);
  Bucket& b = bucket_of(t->request.cache_key);
  // An entry with the same key but another server address stays.
  if (CACHEENTRY* e = find(b, t)) remove(b, e);
}

void file_cache_clear() {
  MutexLock g(g_lock);
  for (Bucket& b : g_buckets) {
    while (b.front != nullptr) remove(b, b.front);
  }
  g_count = 0;
}

int file_cache_count() {
  MutexLock g(g_lock);
  return g_count;
}

}  // namespace kv
