#include "web/server/workers.h"

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <utility>

#include "base/file.h"
#include "web/event/limits.h"

namespace web::internal {

namespace {

using namespace std::chrono_literals;

}  // namespace

WaitBlocks::~WaitBlocks() {
  for (void* block : free_) ::operator delete(block);
}

void* WaitBlocks::Allocate(size_t size) {
  if (size == size_ && !free_.empty()) {
    void* block = free_.back();
    free_.pop_back();
    return block;
  }
  return ::operator new(size);
}

void WaitBlocks::Free(void* block, size_t size) noexcept {
  if (size_ == 0) {
    size_ = size;
    free_.reserve(kKeptWaits);
  }
  if (size == size_ && free_.size() < kKeptWaits) {
    free_.push_back(block);
  } else {
    ::operator delete(block);
  }
}

LoopLimits LoopLimitsOf(const ServerOptions& options) {
  return {.head_timeout = options.head_timeout,
          .body_timeout = options.body_timeout,
          .reply_timeout = options.reply_timeout,
          .drain_timeout = options.drain_timeout,
          .head_memory_budget = options.head_memory_budget,
          .clock = options.clock};
}

SessionConfig SessionConfigOf(const ServerOptions& options, Handler handler) {
  return {.handler = std::move(handler),
          .max_header_bytes = options.max_header_bytes,
          .on_exchange = options.on_exchange,
          .exchange_details = options.exchange_details};
}

Workers::Workers(net::execution_context& context, const LoopLimits& limits, size_t max_idle,
                 void (*on_exception)(std::exception_ptr), LoopsShared* shared)
    : service(context),
      loop_(static_cast<net::io_context&>(context), limits, shared),
      max_idle_(max_idle),
      on_exception_(on_exception),
      housekeeping_(static_cast<net::io_context&>(context)) {}

Workers::~Workers() = default;

void Workers::shutdown() {
  idle_.clear();
  housekeeping_.cancel();
}

void Workers::Start(Socket socket, const SessionConfig& config, bool side) {
  auto conn = std::make_unique<Connection>(std::move(socket), loop_);
  conn->side = side;
  loop_.Add(*conn);
  // Read while the client is surely there: one that sends a head and
  // leaves at once is still named in the record of its exchange.
  if (config.NamesPeer()) conn->peer = std::make_unique<const std::string>(PeerText(conn->socket));
  Socket& s = conn->socket;
  error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  // A connection waiting for its next request has no time limit: dead
  // peers are found by TCP keep-alive probes.
  s.set_option(net::socket_base::keep_alive(true), ec);
  int idle = 15;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  // Requests are read, and replies written with sendmsg and sendfile,
  // directly; only a call that would block waits through the loop.
  s.native_non_blocking(true, ec);
  if (ec) return;
  park(std::move(conn), config);
}

void Workers::park(std::unique_ptr<Connection> conn, const SessionConfig& config) {
  // While stopping, a connection between requests is closed, once its
  // client has read the end of the last reply (CloseGracefully).
  if (loop_.stopping()) {
    auto executor = conn->socket.get_executor();
    net::co_spawn(
        executor,
        [](std::unique_ptr<Connection> closing) -> Task<void> {
          UnreadBody nothing;
          co_await CloseGracefully(*closing, nothing);
        }(std::move(conn)),
        on_exception_);
    return;
  }
  if (!housekeeping_due_) keepHouse();
  Connection& c = *conn;
  // The one wait not entered by a WaitScope: no coroutine waits in it, only
  // the callback below, and resume, which that callback calls, leaves it.
  loop_.Enter(c, Wait::kNextRequest);
  // A wait for readability, not a read: a read would need a buffer of the
  // connection's own for as long as it waits (not the thread's head
  // scratch: a read that finds bytes at once completes later, when other
  // connections may have been read into it). The worker then reads the
  // request into its thread's head scratch at once.
  // Nor a one-byte peek, though asio re-arms the socket (epoll_ctl) for
  // each wait and not for a receive: it tries the receive at once instead,
  // a recv that nearly always finds nothing and costs no less; the peek it
  // makes when bytes arrive is one more recv before the worker's; and a
  // receive's operation, which the connection holds while it waits, is
  // larger than a wait's.
  c.socket.async_wait(
      tcp::socket::wait_read,
      net::bind_allocator(WaitAllocator<void>(wait_blocks_),
                          [this, conn = std::move(conn), &config](const error_code& ec) mutable {
                            // Closed or let go: dropped.
                            if (ec || conn->cut != Cut::kNone) return;
                            resume(std::move(conn), config);
                          }));
}

void Workers::resume(std::unique_ptr<Connection> conn, const SessionConfig& config) {
  loop_.Enter(*conn, Wait::kNone);
  if (idle_.empty()) {
    auto executor = conn->socket.get_executor();
    net::co_spawn(executor, work(std::move(conn), &config), on_exception_);
    return;
  }
  Wake wake = std::move(idle_.back());
  idle_.pop_back();
  // Runs the worker here, up to its next wait.
  std::move(wake)(conn.release(), &config);
}

Task<void> Workers::work(std::unique_ptr<Connection> conn, const SessionConfig* config) {
  Session session(loop_);
  for (;;) {
    session.Take(std::move(conn), *config);
    bool open = true;
    do {
      open = co_await session.ServeOne();
    } while (open && session.HasBuffered());
    if (auto waiting = session.Release(open)) park(std::move(waiting), *config);
    // Leaves by `break`, not by a `co_return` inside the loop: clang 14
    // with the sanitizers was seen to go on with the loop after that
    // co_return, serving a connection that had been released.
    if (idle_.size() >= max_idle_) break;
    auto [next, next_config] = co_await Suspend(
        net::async_initiate<const net::use_awaitable_t<>&, void(Connection*, const SessionConfig*)>(
            [this](Wake wake) { idle_.push_back(std::move(wake)); }, net::use_awaitable));
    conn.reset(next);
    config = next_config;
  }
}

void Workers::keepHouse() {
  housekeeping_due_ = false;
  SweepReusableFiles();
  untrimmed_ += loop_.TakeFreedHeadBytes();
  if (untrimmed_ > kTrimAfter) {
    untrimmed_ = 0;
    ::malloc_trim(0);
  }
  // Looks again while there is something to look at: kept files, or
  // connections whose heads may end.
  if (!HasReusableFiles() && loop_.open() == 0) return;
  housekeeping_due_ = true;
  housekeeping_.expires_after(kHousekeeping);
  housekeeping_.async_wait([this](const error_code& ec) {
    if (!ec) keepHouse();
  });
}

}  // namespace web::internal
