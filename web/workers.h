// The connections of one event loop and the coroutines that serve them. A
// connection with no request in flight is parked: it holds its socket and
// one pending read, no coroutine. When bytes arrive, an idle worker (a
// coroutine kept for reuse) takes it up and serves it until it waits again.
// The loop's open connections are listed, so that a stop can close them.
// Everything here runs on the loop's thread, except the counts a stop reads.
#pragma once

#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "web/handler.h"
#include "web/server.h"
#include "web/socket.h"
#include "web/task.h"

namespace boost::asio::detail {
class epoll_reactor;
}  // namespace boost::asio::detail

namespace web::internal {

class Workers;

// What a keep-alive connection keeps while it waits for its next request:
// its socket and the workers of its event loop. No coroutine holds it
// meanwhile; a queued read owns it until bytes arrive.
// From Workers::Start until it is destroyed it is listed among the open
// connections of its loop, which a stop goes through.
struct Connection {
  Connection(Socket s, Workers& w) : socket(std::move(s)), workers(w) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Socket socket;
  Workers& workers;
  Connection* prev = nullptr;
  Connection* next = nullptr;
  bool listed = false;
  bool parked = false;  // a queued read owns it; no worker serves it
};

// The coroutines that serve the connections of one event loop, one per
// io_context. A worker takes a connection when a request arrives on it and
// serves it until it waits for the next request with nothing buffered; the
// connection is then parked, and the worker idles until some parked
// connection of its loop becomes readable. So a waiting connection costs a
// socket and one pending read, not a coroutine and its frames, and serving a
// request starts no coroutine: an idle worker is resumed.
class Workers final : public net::execution_context::service {
 public:
  static inline net::execution_context::id id;

  // `max_idle` workers are kept waiting for work; more end when they have
  // nothing to do. `linger` bounds how long a closing connection waits for
  // its peer to read its last reply; `on_exception` reports a worker that
  // ended by an exception.
  Workers(net::execution_context& context, const Handler& on_request,
          const ServerOptions& server_options, std::chrono::milliseconds linger_time,
          size_t max_idle, void (*on_exception)(std::exception_ptr));
  ~Workers() override;

  // Takes up a newly accepted connection; called on the connection's loop.
  void Start(std::unique_ptr<Connection> conn);

  // The stop, in two steps, each called on this loop. BeginStop closes the
  // idle connections (those parked with no request waiting to be read); a
  // request in flight is answered with "Connection: close", and a connection
  // is closed instead of parked from then on. CloseAll closes every
  // connection: the workers serving one see their reads and writes fail and
  // end as when a client leaves, running every clean-up on the way.
  void BeginStop();
  void CloseAll();
  bool stopping() const { return stopping_; }
  // Called on this loop once a stop has begun and no connection is open any
  // more; at most once.
  void OnDrained(std::function<void()> drained) { on_drained_ = std::move(drained); }
  // Open connections, and those of them parked; read from any thread, for
  // what a stop tells. Counted rather than found by walking the list, which
  // only this loop's thread may read.
  size_t open() const { return open_.load(std::memory_order_relaxed); }
  size_t parked() const { return parked_.load(std::memory_order_relaxed); }
  // Takes `conn` off the list of open connections; called by its destructor.
  void Unlist(Connection& conn);

  const Handler& handler;
  const ServerOptions& options;
  // How long a closing connection may wait for its peer.
  const std::chrono::milliseconds linger;

 private:
  friend class ParkedRead;

  // What an idle worker waits on: resuming it hands it a connection to serve.
  using Wake = net::async_result<net::use_awaitable_t<>, void(Connection*)>::handler_type;

  void shutdown() override { idle_.clear(); }
  // The waits of parked connections take their memory from here rather
  // than from asio's per-thread cache of freed blocks, which hands any block
  // to the next operation it fits: a parked connection would keep whatever
  // block an earlier, larger operation of its thread left there. Blocks are
  // kept for reuse, so that parking a connection seldom allocates.
  void* allocateWait(size_t size);
  void freeWait(void* block, size_t size) noexcept;
  // Parks `conn` until its next request arrives. `fresh`: nothing has been
  // read from it yet.
  void park(std::unique_ptr<Connection> conn, bool fresh = false);
  void unpark(Connection& conn);
  // Hands `conn` and the first bytes of its next request to a worker.
  void resume(std::unique_ptr<Connection> conn, std::string_view arrived);
  Task<void> work(std::unique_ptr<Connection> conn, std::string arrived);
  void list(Connection& conn);
  void reportIfDrained();

  const size_t max_idle_;
  void (*const on_exception_)(std::exception_ptr);
  std::vector<Wake> idle_;                         // the most recently idled last
  std::string_view arrived_;                       // for the worker being woken
  net::detail::epoll_reactor* reactor_ = nullptr;  // of this loop, once looked up
  std::vector<void*> free_waits_;                  // blocks of wait_size_ bytes
  size_t wait_size_ = 0;
  // The open connections of this loop, parked or served, newest first.
  Connection* first_ = nullptr;
  // Written on this loop only; atomic so that a stop may read them elsewhere.
  std::atomic<size_t> open_{0};
  std::atomic<size_t> parked_{0};
  bool stopping_ = false;
  std::function<void()> on_drained_;
};

}  // namespace web::internal
