// The SAA REXX interface as Regina offers it, and an owner for the strings
// that cross it (allocated and freed with the interface's allocator).
#pragma once

#define INCL_REXXSAA
#include <rexxsaa.h>

#include <cstddef>

namespace kv {

// Owns one RXSTRING whose storage the interpreter allocated (or we allocated
// with RexxAllocateMemory) and frees it with RexxFreeMemory.
class RexxString {
 public:
  RexxString() { clear(); }
  RexxString(const RexxString&) = delete;
  RexxString& operator=(const RexxString&) = delete;
  ~RexxString() { reset(); }
  RXSTRING* get() { return &s_; }
  const RXSTRING& value() const { return s_; }
  bool empty() const { return s_.strptr == nullptr; }
  void reset() {
    if (s_.strptr != nullptr) RexxFreeMemory(s_.strptr);
    clear();
  }
  // Allocates len bytes (plus a NUL) and copies data in; false without memory.
  bool assign(const char* data, size_t len);

 private:
  void clear() {
    s_.strptr = nullptr;
    s_.strlength = 0;
  }
  RXSTRING s_;
};

}  // namespace kv
