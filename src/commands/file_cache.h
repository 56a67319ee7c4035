// The file cache that lets FASTFILE answer a repeated request without running
// the filter. It is not built yet: it holds nothing, so emptying it is free.
#pragma once

namespace kv {

// Forgets every stored answer.
inline void file_cache_clear() {}

}  // namespace kv
