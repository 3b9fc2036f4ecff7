// The coroutines that serve the connections of one event loop. A connection
// with no request in flight holds its socket and one pending wait for it to
// become readable, no coroutine. When bytes arrive, an idle worker (a coroutine kept
// for reuse) takes it up and serves it until it waits for a request again.
// Everything here runs on the loop's thread.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <vector>

#include "web/event/loop.h"
#include "web/event/task.h"
#include "web/http1/session.h"
#include "web/server/server_options.h"

namespace web::internal {

// Blocks of one size kept for reuse: the memory of the waits of
// connections for their next requests. Without them such a read would take a block
// from asio's per-thread cache of freed blocks, which hands any block to the
// next operation it fits: a waiting connection would keep whatever block an
// earlier, larger operation of its thread left there.
class WaitBlocks {
 public:
  WaitBlocks() = default;
  ~WaitBlocks();
  WaitBlocks(const WaitBlocks&) = delete;
  WaitBlocks& operator=(const WaitBlocks&) = delete;
  void* Allocate(size_t size);
  void Free(void* block, size_t size) noexcept;

 private:
  std::vector<void*> free_;  // blocks of size_ bytes
  size_t size_ = 0;
};

// The allocator that hands an operation its memory from WaitBlocks.
template <class T>
class WaitAllocator {
 public:
  using value_type = T;
  explicit WaitAllocator(WaitBlocks& blocks) : blocks_(&blocks) {}
  template <class U>
  WaitAllocator(const WaitAllocator<U>& other) : blocks_(other.blocks()) {}  // NOLINT
  T* allocate(size_t n) { return static_cast<T*>(blocks_->Allocate(n * sizeof(T))); }
  void deallocate(T* block, size_t n) noexcept { blocks_->Free(block, n * sizeof(T)); }
  WaitBlocks* blocks() const { return blocks_; }
  template <class U>
  bool operator==(const WaitAllocator<U>& other) const {
    return blocks_ == other.blocks();
  }

 private:
  WaitBlocks* blocks_;
};

// The workers of one event loop, one service per io_context. A worker takes
// a connection when a request arrives on it and serves it until it waits
// for the next request with nothing buffered; the connection then waits
// on its own, and the worker idles until some waiting connection of its
// loop has bytes. So serving a request starts no coroutine: an idle worker
// is resumed.
class Workers final : public net::execution_context::service {
 public:
  static inline net::execution_context::id id;

  // The loop keeps `limits`. `max_idle` workers are kept waiting for work;
  // more end when they have nothing to do. `on_exception` reports a worker
  // that ended by an exception. `shared` (may be null) is what the loops of
  // one server share.
  Workers(net::execution_context& context, const LoopLimits& limits, size_t max_idle,
          void (*on_exception)(std::exception_ptr), LoopsShared* shared);
  ~Workers() override;

  Loop& loop() { return loop_; }
  // Takes up a newly accepted socket, to be served as `config` says (each
  // listener has its own); called on its loop. `config` outlives the loop.
  void Start(Socket socket, const SessionConfig& config, bool side = false);

 private:
  // What an idle worker waits on: resuming it hands it a connection to serve.
  using Wake = net::async_result<net::use_awaitable_t<>,
                                 void(Connection*, const SessionConfig*)>::handler_type;

  void shutdown() override;
  // Lets `conn` wait for its next request, without a worker.
  void park(std::unique_ptr<Connection> conn, const SessionConfig& config);
  // Hands `conn`, on which bytes of its next request have arrived, to a worker.
  void resume(std::unique_ptr<Connection> conn, const SessionConfig& config);
  Task<void> work(std::unique_ptr<Connection> conn, const SessionConfig* config);
  // Closes kept descriptors of files unused for a while, and gives freed
  // memory back, every few seconds while there is any.
  void keepHouse();

  Loop loop_;
  const size_t max_idle_;
  void (*const on_exception_)(std::exception_ptr);
  std::vector<Wake> idle_;  // the most recently idled last
  WaitBlocks wait_blocks_;
  net::steady_timer housekeeping_;
  bool housekeeping_due_ = false;
  size_t untrimmed_ = 0;  // memory of ended heads since the last trim
};

// What the loops and sessions of a server started with `options` keep.
LoopLimits LoopLimitsOf(const ServerOptions& options);
SessionConfig SessionConfigOf(const ServerOptions& options, Handler handler);

}  // namespace web::internal
