// Test helpers for driving handlers in process: a request body served from a
// string in chunks of chosen sizes (optionally failing part way, as when the
// client goes away), and a way to run a coroutine to completion. Each object
// is used by one test thread.
#pragma once

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "web/event/task.h"
#include "web/message/request.h"

namespace web {

class FakeBodyReader final : public BodyReader {
 public:
  // Serves `data` in chunks whose sizes cycle through `chunk_sizes` (one
  // chunk as large as the caller's buffer when empty). With `fail_after`, the
  // read that would pass that many bytes fails with "connection reset by peer".
  explicit FakeBodyReader(std::string data, std::vector<size_t> chunk_sizes = {},
                          std::optional<size_t> fail_after = std::nullopt)
      : data_(std::move(data)), chunk_sizes_(std::move(chunk_sizes)), fail_after_(fail_after) {}

  Task<Result<size_t>> ReadSome(std::span<char> buffer) override {
    ++reads_;
    size_t n = std::min(buffer.size(), data_.size() - offset_);
    if (!chunk_sizes_.empty()) {
      n = std::min(n, chunk_sizes_[next_chunk_++ % chunk_sizes_.size()]);
    }
    if (fail_after_ && offset_ + n >= *fail_after_) {
      co_return Fail("connection reset by peer");
    }
    std::copy_n(data_.data() + offset_, n, buffer.data());
    offset_ += n;
    co_return n;
  }

  // How many times ReadSome was called.
  size_t reads() const { return reads_; }

 private:
  std::string data_;
  std::vector<size_t> chunk_sizes_;
  std::optional<size_t> fail_after_;
  size_t offset_ = 0;
  size_t next_chunk_ = 0;
  size_t reads_ = 0;
};

// Runs `task` on a fresh event loop until it completes and returns its value;
// rethrows what it threw.
template <class T>
T RunTask(Task<T> task) {
  boost::asio::io_context io;
  std::optional<T> result;
  std::exception_ptr thrown;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    thrown = e;
    if (!e) result.emplace(std::move(value));
  });
  io.run();
  if (thrown) std::rethrow_exception(thrown);
  return std::move(*result);
}

inline void RunTask(Task<void> task) {
  boost::asio::io_context io;
  std::exception_ptr thrown;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { thrown = e; });
  io.run();
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace web
