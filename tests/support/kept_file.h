// Waiting for a file to be kept in memory by this thread, as it is a few
// seconds after its last change: for tests of what is served from the kept
// handle. Used by one thread at a time.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/file.h"

namespace test_support {

// The handle that this thread keeps for `path` with its contents, opened
// again until the file has settled; null when it is not kept within 10 s.
inline std::shared_ptr<web::File> KeptHandle(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    auto file = web::File::Open(path);
    if (file && (*file)->kept()) return *file;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return nullptr;
}

}  // namespace test_support
