// A fresh directory under /tmp that is the working directory for as long as
// the object lives; the old working directory comes back and the directory
// goes at its end.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace kv {

class ScratchDir {
 public:
  ScratchDir() {
    char dir[] = "/tmp/kelvane-unit-XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
      ADD_FAILURE() << "no scratch directory";
      return;
    }
    path_ = dir;
    home_ = std::filesystem::current_path();
    std::filesystem::current_path(path_);
  }
  ~ScratchDir() {
    if (path_.empty()) return;
    std::filesystem::current_path(home_);
    std::filesystem::remove_all(path_);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_, home_;
};

}  // namespace kv
