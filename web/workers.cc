#include "web/workers.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>

#include "web/connection.h"

namespace web::internal {

namespace {

// Blocks for the waits of parked connections kept per event loop for reuse:
// as many as connections are parked between two turns of a busy loop.
constexpr size_t kKeptWaits = 256;

}  // namespace

Connection::~Connection() {
  if (listed) workers.Unlist(*this);
}

Workers::Workers(net::execution_context& context, const Handler& on_request,
                 const ServerOptions& server_options, std::chrono::milliseconds linger_time,
                 size_t max_idle, void (*on_exception)(std::exception_ptr))
    : service(context),
      handler(on_request),
      options(server_options),
      linger(linger_time),
      max_idle_(max_idle),
      on_exception_(on_exception) {
  free_waits_.reserve(kKeptWaits);
}

Workers::~Workers() {
  for (void* block : free_waits_) ::operator delete(block);
}

void* Workers::allocateWait(size_t size) {
  if (size == wait_size_ && !free_waits_.empty()) {
    void* block = free_waits_.back();
    free_waits_.pop_back();
    return block;
  }
  return ::operator new(size);
}

void Workers::freeWait(void* block, size_t size) noexcept {
  if (wait_size_ == 0) wait_size_ = size;
  if (size == wait_size_ && free_waits_.size() < kKeptWaits) {
    free_waits_.push_back(block);
  } else {
    ::operator delete(block);
  }
}

void Workers::list(Connection& conn) {
  conn.next = first_;
  if (first_ != nullptr) first_->prev = &conn;
  first_ = &conn;
  conn.listed = true;
  open_.store(open_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void Workers::Unlist(Connection& conn) {
  if (conn.parked) unpark(conn);
  if (conn.prev != nullptr) conn.prev->next = conn.next;
  if (conn.next != nullptr) conn.next->prev = conn.prev;
  if (first_ == &conn) first_ = conn.next;
  conn.listed = false;
  open_.store(open_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  reportIfDrained();
}

void Workers::reportIfDrained() {
  if (!stopping_ || first_ != nullptr || !on_drained_) return;
  // Once only: the callback may start the end of the server.
  std::function<void()> drained = std::move(on_drained_);
  on_drained_ = nullptr;
  drained();
}

void Workers::BeginStop() {
  stopping_ = true;
  // Closing a parked socket completes its wait with an error, whose
  // handler then drops the connection; none is destroyed during this loop.
  // A connection whose request has already arrived stays parked, to be
  // served like one in flight.
  for (Connection* conn = first_; conn != nullptr; conn = conn->next) {
    error_code ec;
    if (conn->parked && conn->socket.available(ec) == 0) conn->socket.close(ec);
  }
  reportIfDrained();
}

void Workers::CloseAll() {
  stopping_ = true;
  // A worker reads and writes through the socket object, never a
  // descriptor kept across a wait, so after the close every operation of
  // its connection fails at once, and no other file can take the number.
  for (Connection* conn = first_; conn != nullptr; conn = conn->next) {
    error_code ec;
    conn->socket.close(ec);
  }
  reportIfDrained();
}

void Workers::Start(std::unique_ptr<Connection> conn) {
  list(*conn);
  Socket& socket = conn->socket;
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  // Without read time limits, dead peers are found by TCP keep-alive probes.
  socket.set_option(net::socket_base::keep_alive(true), ec);
  int idle = 15;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  // Replies are written with sendmsg and sendfile directly, waiting for
  // writability on EAGAIN.
  socket.native_non_blocking(true, ec);
  if (ec) return;
  // Waiting first spares a read that would find nothing.
  park(std::move(conn));
}

void Workers::park(std::unique_ptr<Connection> conn) {
  // While stopping, a connection between requests is closed (by dropping it).
  if (stopping_) return;
  conn->parked = true;
  parked_.store(parked_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  Socket& socket = conn->socket;
  socket.async_wait(tcp::socket::wait_read, Parked{std::move(conn)});
}

void Workers::unpark(Connection& conn) {
  if (!conn.parked) return;
  conn.parked = false;
  parked_.store(parked_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
}

void Workers::resume(std::unique_ptr<Connection> conn) {
  if (idle_.empty()) {
    auto executor = conn->socket.get_executor();
    net::co_spawn(executor, work(std::move(conn)), on_exception_);
    return;
  }
  Wake wake = std::move(idle_.back());
  idle_.pop_back();
  // Runs the worker here, up to its next wait.
  std::move(wake)(conn.release());
}

Task<void> Workers::work(std::unique_ptr<Connection> conn) {
  Conn worker(*this);
  for (;;) {
    worker.Take(std::move(conn));
    bool open = true;
    do {
      open = co_await worker.ServeOne();
    } while (open && worker.HasBuffered());
    if (auto idle = worker.Release(open)) park(std::move(idle));
    // Leaves by `break`, not by a `co_return` inside the loop: clang 14
    // with the sanitizers was seen to go on with the loop after that
    // co_return, serving a connection that had been released.
    if (idle_.size() >= max_idle_) break;
    Connection* next =
        co_await net::async_initiate<const net::use_awaitable_t<>&, void(Connection*)>(
            [this](Wake wake) { idle_.push_back(std::move(wake)); }, net::use_awaitable);
    conn.reset(next);
  }
}

}  // namespace web::internal
