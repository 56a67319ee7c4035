// The settings record and its two texts.
#include "control/settings.h"

#include <cstring>
#include <mutex>

#include "server/server.h"

namespace kv {

// Holds the one settings record and guards its two texts with the server lock: readers get a
// std::string copied while it is held, writers cut to fit under it.
Settings g_settings;

namespace {
void store(char* dst, const char* src) {
  std::strncpy(dst, src, 255);
  // strncpy writes no terminator when src has 255 characters or more.
  dst[255] = '\0';
}
}  // namespace

std::string settings_filter() {
  std::lock_guard<std::mutex> g(g_server.lock);
  return g_settings.filter;
}

std::string settings_datadir() {
  std::lock_guard<std::mutex> g(g_server.lock);
  return g_settings.datadir;
}

void settings_set_filter(const char* name) {
  std::lock_guard<std::mutex> g(g_server.lock);
  store(g_settings.filter, name);
}

void settings_set_datadir(const char* dir) {
  std::lock_guard<std::mutex> g(g_server.lock);
  store(g_settings.datadir, dir);
}

}  // namespace kv
