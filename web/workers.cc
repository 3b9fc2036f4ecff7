#include "web/workers.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <cerrno>
#include <span>

#include "web/connection.h"

#if defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) || !defined(BOOST_ASIO_HAS_EPOLL)
#error "a parked connection's read is queued with asio's epoll reactor"
#endif

namespace web::internal {

namespace {

// Blocks for the waits of parked connections kept per event loop for reuse:
// as many as connections are parked between two turns of a busy loop.
constexpr size_t kKeptWaits = 256;

// The socket's state in its loop's reactor. Asio has no public way to queue
// a reactor operation of one's own; its socket keeps the state in a
// protected member, reached here through a pointer to that member.
struct SocketState : Socket {
  static auto& Of(Socket& socket) { return (socket.*(&SocketState::impl_)).get_implementation(); }
};

}  // namespace

// The wait of a parked connection for its next request: a read queued with
// the loop's reactor, which reads the request into the thread's head scratch
// when it arrives and hands it, with the connection, to a worker.
//
// A readiness wait would do instead, but the reactor re-registers the socket
// with the kernel for every such wait, a system call per request. A read
// needs none: the socket stays registered, edge-triggered, and the reactor
// knows whether bytes came since a read last emptied it. When none came, the
// read is queued at once; else it is tried first, and bytes it finds are
// copied out of the scratch, which other connections reuse before this
// read's completion runs.
class ParkedRead final : public net::detail::reactor_op {
 public:
  explicit ParkedRead(std::unique_ptr<Connection> conn)
      : reactor_op(error_code(), &ParkedRead::perform, &ParkedRead::complete),
        conn_(std::move(conn)) {}

  // Queues the read of `conn`; `may_try`: the socket may be read before
  // the reactor reports it readable.
  static void Start(std::unique_ptr<Connection> conn, bool may_try) {
    Workers& workers = conn->workers;
    void* memory = workers.allocateWait(sizeof(ParkedRead));
    auto* op = new (memory) ParkedRead(std::move(conn));
    auto& state = SocketState::Of(op->conn_->socket);
    if (workers.reactor_ == nullptr)
      workers.reactor_ = &net::use_service<net::detail::reactor>(workers.context());
    starting_ = true;
    workers.reactor_->start_op(net::detail::reactor::read_op, state.socket_, state.reactor_data_,
                               op,
                               /*is_continuation=*/false, may_try);
    starting_ = false;
  }

 private:
  static status perform(reactor_op* base) {
    auto* op = static_cast<ParkedRead*>(base);
    std::span<char> scratch = HeadScratch();
    ssize_t n;
    do {
      n = ::recv(op->conn_->socket.native_handle(), scratch.data(), scratch.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return not_done;
    if (n < 0) {
      op->ec_ = error_code(errno, net::error::get_system_category());
      return done;
    }
    if (n == 0) {
      op->ec_ = net::error::eof;
      return done;
    }
    op->bytes_transferred_ = static_cast<size_t>(n);
    // Read while starting, the operation completes later, posted.
    if (starting_) op->early_ = std::make_unique<std::string>(scratch.data(), n);
    // A short read emptied the socket: the next bytes will be reported.
    return static_cast<size_t>(n) < scratch.size() ? done_and_exhausted : done;
  }

  // Runs when the read is done, failed or cancelled (by a close), and
  // without `owner` when the loop is destroyed with the read queued.
  static void complete(void* owner, net::detail::scheduler_operation* base, const error_code&,
                       size_t) {
    auto* op = static_cast<ParkedRead*>(base);
    std::unique_ptr<Connection> conn = std::move(op->conn_);
    std::unique_ptr<std::string> early = std::move(op->early_);
    const error_code ec = op->ec_;
    const size_t n = op->bytes_transferred_;
    Workers& workers = conn->workers;
    op->~ParkedRead();
    workers.freeWait(op, sizeof(ParkedRead));
    if (owner == nullptr) return;
    workers.unpark(*conn);
    // Closed, reset, or ended by the peer: the connection is dropped.
    if (ec) return;
    workers.resume(std::move(conn),
                   early ? std::string_view(*early) : std::string_view(HeadScratch().data(), n));
  }

  std::unique_ptr<Connection> conn_;
  std::unique_ptr<std::string> early_;  // bytes read while the read was being queued
  // Whether this thread is queuing a read, rather than a member: a parked
  // connection's memory is this operation, and a member would take it a
  // size class up.
  static thread_local bool starting_;
};

thread_local bool ParkedRead::starting_ = false;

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
  park(std::move(conn), /*fresh=*/true);
}

void Workers::park(std::unique_ptr<Connection> conn, bool fresh) {
  // While stopping, a connection between requests is closed (by dropping it).
  if (stopping_) return;
  conn->parked = true;
  parked_.store(parked_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  ParkedRead::Start(std::move(conn), /*may_try=*/!fresh);
}

void Workers::unpark(Connection& conn) {
  if (!conn.parked) return;
  conn.parked = false;
  parked_.store(parked_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
}

void Workers::resume(std::unique_ptr<Connection> conn, std::string_view arrived) {
  if (idle_.empty()) {
    // A new worker starts later, when the scratch may hold other bytes.
    auto executor = conn->socket.get_executor();
    net::co_spawn(executor, work(std::move(conn), std::string(arrived)), on_exception_);
    return;
  }
  Wake wake = std::move(idle_.back());
  idle_.pop_back();
  // Runs the worker here, up to its next wait; it takes the bytes first.
  arrived_ = arrived;
  std::move(wake)(conn.release());
}

Task<void> Workers::work(std::unique_ptr<Connection> conn, std::string first) {
  Conn worker(*this);
  std::string_view arrived = first;
  for (;;) {
    worker.Take(std::move(conn), arrived);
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
    arrived = std::exchange(arrived_, {});
  }
}

}  // namespace web::internal
