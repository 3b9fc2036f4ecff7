#include "web/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "web/chunked.h"
#include "web/http_date.h"
#include "web/http_parse.h"
#include "web/request_head.h"
#include "web/server_internal.h"

namespace web {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// Bytes asked of the socket per read while a request head arrives.
constexpr size_t kHeadReadSize = 8192;
// Bytes asked of the socket per read of a chunked body.
constexpr size_t kBodyReadSize = 64 * 1024;
// A body the handler left unread is read and dropped, to keep the
// connection, only up to this size; a larger one closes the connection.
constexpr uint64_t kMaxDrain = 256 * 1024;
// iovec entries handed to one sendmsg call.
constexpr size_t kMaxIov = 64;
// Bodies up to this size are copied behind the head and sent with it in one
// write; larger files go by sendfile.
constexpr uint64_t kInlineBody = 16 * 1024;
// How long a closing connection waits before close(2) when input may remain
// unread: closing with unread input sends a reset, which can destroy the
// reply before the client has read it.
constexpr auto kLingerTime = 500ms;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when the comma-separated list `value` holds `token` (case-insensitive).
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    if (EqualsIgnoreCase(trimSpaces(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// The system's reason for a failure, in the lower-case form of the other messages.
std::string reasonOf(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return SystemReason(ec.value());
  std::string reason = ec.message();
  if (!reason.empty()) reason[0] = lowerAscii(reason[0]);
  return reason;
}

// Accept failures that pass: out of descriptors or memory, or a connection
// that went away before it was accepted. accept(2) also reports pending
// network errors of the new connection, which pass as well.
bool isTemporaryAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EINTR:
    case EAGAIN:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

// The end of a request head in `data`: the index just past the empty line
// that ends it ("\n\n" or "\n\r\n"), or npos. Searching starts at `from`.
size_t findHeadEnd(std::string_view data, size_t from) {
  for (size_t p = data.find('\n', from); p != std::string_view::npos; p = data.find('\n', p + 1)) {
    if (p + 1 < data.size() && data[p + 1] == '\n') return p + 2;
    if (p + 2 < data.size() && data[p + 1] == '\r' && data[p + 2] == '\n') return p + 3;
  }
  return std::string_view::npos;
}

// The bytes of a reply being put together. Unlike a string it grows
// without filling the new room first, so that a file's bytes are read
// straight into place.
class ReplyBuffer {
 public:
  const char* data() const { return data_.get(); }
  size_t size() const { return size_; }
  void clear() { size_ = 0; }

  ReplyBuffer& append(std::string_view bytes) {
    if (!bytes.empty()) std::memcpy(grow(bytes.size()), bytes.data(), bytes.size());
    return *this;
  }
  void push_back(char c) { *grow(1) = c; }
  // Room for `n` more bytes at the end, to be written by the caller.
  char* grow(size_t n) {
    if (n > capacity_ - size_) {
      size_t capacity = std::max({capacity_ * 2, size_ + n, size_t{4096}});
      std::unique_ptr<char[]> bigger(new char[capacity]);
      if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
      data_ = std::move(bigger);
      capacity_ = capacity;
    }
    char* room = data_.get() + size_;
    size_ += n;
    return room;
  }

 private:
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Where replies are put together, one per event-loop thread: a reply is
// built and, nearly always, sent whole before its coroutine suspends, so
// connections share it instead of each keeping a buffer of its own.
ReplyBuffer& replyScratch() {
  thread_local ReplyBuffer scratch;
  return scratch;
}

// Where request heads are read, one per event-loop thread: a head that
// arrives whole in one read is parsed there before the coroutine suspends,
// so a connection needs no buffer of its own for it.
std::span<char> headScratch() {
  thread_local std::array<char, kHeadReadSize> scratch;
  return scratch;
}

// The number of empty lines' bytes at the start of `data` ("\r\n" or "\n"
// each), which are ignored before a request line.
size_t emptyLinesAt(std::string_view data) {
  size_t skip = 0;
  for (;;) {
    if (data.substr(skip, 2) == "\r\n") {
      skip += 2;
    } else if (data.substr(skip, 1) == "\n") {
      skip += 1;
    } else {
      return skip;
    }
  }
}

// Appends `length` bytes of `fd` from `offset`; false when the file ended
// first (it shrank since its size was taken) or cannot be read.
bool appendFileBytes(ReplyBuffer& out, int fd, uint64_t offset, uint64_t length) {
  char* at = out.grow(static_cast<size_t>(length));
  while (length > 0) {
    ssize_t n = ::pread(fd, at, static_cast<size_t>(length), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    offset += static_cast<uint64_t>(n);
    length -= static_cast<uint64_t>(n);
  }
  return true;
}

// True when `text` holds a CR or LF. Looks at eight bytes at a time: a
// byte equal to the one looked for becomes zero, and a zero byte is found by
// the borrow it causes (exact as a yes or no).
bool hasLineBreak(std::string_view text) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHighs = 0x8080808080808080;
  const char* p = text.data();
  size_t n = text.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    uint64_t cr = word ^ (kOnes * '\r');
    uint64_t lf = word ^ (kOnes * '\n');
    if ((((cr - kOnes) & ~cr) | ((lf - kOnes) & ~lf)) & kHighs) return true;
  }
  for (; n > 0; ++p, --n) {
    if (*p == '\r' || *p == '\n') return true;
  }
  return false;
}

void appendHeaderText(ReplyBuffer& out, std::string_view text) {
  char* at = out.grow(text.size());
  std::memcpy(at, text.data(), text.size());
  // A line break in a field would start a new field or end the head; the
  // rare text with one is mended.
  if (!hasLineBreak(text)) return;
  for (size_t i = 0; i < text.size(); ++i) {
    if (at[i] == '\r' || at[i] == '\n') at[i] = ' ';
  }
}

// A request that is refused before the handler sees it.
struct Rejection {
  int status = 0;  // 0: the request is well formed
  std::string reason;
};

// What one request in flight needs: the head's parser, the request and the
// reply. A connection takes one from its thread's pool when a head arrives
// and gives it back when the reply is sent, so that an idle keep-alive
// connection holds none of it, and the next request of any connection on the
// thread reuses its buffers.
struct Exchange {
  // The full parser, for a head that is not of the plainest form; it then
  // also reads a body framed by Content-Length. Empty for a plain head,
  // which has no body.
  std::optional<http::request_parser<http::buffer_body>> parser;
  // The framing of a chunked body, which is read here rather than by the
  // parser: the parser would read a quoted chunk extension on across line
  // breaks, through the bytes of any request behind it.
  std::optional<ChunkedDecoder> chunked;
  // The head read in place, or the full parser's fields as views.
  SimpleHead head;
  Request request;
  ResponseWriter writer;

  bool BodyDone() const { return !parser || (chunked ? chunked->done() : parser->is_done()); }
};

// Exchanges kept for reuse per thread; more are freed when given back.
constexpr size_t kPooledExchanges = 256;
// An exchange whose buffers grew past this (a long target, many fields) is
// freed rather than kept.
constexpr size_t kPooledExchangeBytes = 16 * 1024;

std::vector<std::unique_ptr<Exchange>>& exchangePool() {
  thread_local std::vector<std::unique_ptr<Exchange>> pool;
  return pool;
}

// An exchange as new: a pooled one was emptied when it was given back.
std::unique_ptr<Exchange> takeExchange() {
  auto& pool = exchangePool();
  if (pool.empty()) return std::make_unique<Exchange>();
  std::unique_ptr<Exchange> ex = std::move(pool.back());
  pool.pop_back();
  return ex;
}

// Empties `ex` of the last request, so that nothing of it (above all no
// open file of the body) outlives the request, and keeps it for reuse.
void giveBackExchange(std::unique_ptr<Exchange> ex) {
  ex->parser.reset();
  ex->chunked.reset();
  ex->head.fields.clear();
  ex->writer.Reset();
  ex->request.headers.Clear();
  ex->request.body = nullptr;
  const Request& r = ex->request;
  size_t bytes = r.method.capacity() + r.target.capacity() + r.path.capacity() +
                 r.raw_path.capacity() + r.query.capacity() + r.host.capacity() +
                 r.headers.capacity_bytes() + ex->writer.header().capacity_bytes() +
                 ex->head.fields.capacity() * sizeof(ex->head.fields[0]);
  auto& pool = exchangePool();
  if (bytes <= kPooledExchangeBytes && pool.size() < kPooledExchanges)
    pool.push_back(std::move(ex));
}

using Socket = tcp::socket::rebind_executor<net::io_context::executor_type>::other;

// Blocks for the waits of parked connections kept per event loop for reuse:
// as many as connections are parked between two turns of a busy loop.
constexpr size_t kKeptWaits = 256;
// Idle workers kept per event loop. Few are ever busy at once: a request
// is mostly answered without its worker suspending.
constexpr size_t kIdleWorkers = 32;
// A worker's read buffer larger than this (after a long head or body) is
// freed when the connection it served is released.
constexpr size_t kKeptBufferBytes = 2 * kHeadReadSize;

class Workers;

// What a keep-alive connection keeps while it waits for its next request:
// its socket and the workers of its event loop. No coroutine holds it
// meanwhile; a read wait with a plain handler owns it until bytes arrive.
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
  bool parked = false;  // a read wait owns it; no worker serves it
};

// The coroutines that serve the connections of one event loop, one per
// io_context. A worker takes a connection when a request arrives on it and
// serves it until it waits for the next request with nothing buffered; the
// connection is then parked, and the worker idles until some parked
// connection of its loop becomes readable. So a waiting connection costs a
// socket and one pending wait, not a coroutine and its frames, and serving a
// request starts no coroutine: an idle worker is resumed.
class Workers final : public net::execution_context::service {
 public:
  static inline net::execution_context::id id;

  // `max_idle` workers are kept waiting for work; more end when they have
  // nothing to do.
  Workers(net::execution_context& context, const Handler& on_request,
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
  ~Workers() override {
    for (void* block : free_waits_) ::operator delete(block);
  }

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
  // Open connections; read from any thread, for what a stop tells.
  size_t open() const { return open_.load(std::memory_order_relaxed); }
  size_t parked() const { return parked_.load(std::memory_order_relaxed); }
  // Takes `conn` off the list of open connections; called by its destructor.
  void Unlist(Connection& conn);

  const Handler& handler;
  const ServerOptions& options;
  // How long a closing connection may wait for its peer; see kLingerTime.
  const std::chrono::milliseconds linger;

 private:
  // Completes the wait of a parked connection: owns the connection until
  // then, and drops (closes) it with the wait when the loop is destroyed.
  struct Parked {
    // Takes the memory of the wait from the connection's workers.
    template <class T>
    struct Allocator {
      using value_type = T;
      explicit Allocator(Workers& w) : workers(&w) {}
      template <class U>
      Allocator(const Allocator<U>& other) : workers(other.workers) {}
      T* allocate(size_t n) { return static_cast<T*>(workers->allocateWait(n * sizeof(T))); }
      void deallocate(T* p, size_t n) { workers->freeWait(p, n * sizeof(T)); }
      bool operator==(const Allocator&) const = default;
      Workers* workers;
    };
    using allocator_type = Allocator<void>;
    allocator_type get_allocator() const noexcept { return allocator_type(conn->workers); }

    void operator()(const error_code& ec) {
      conn->workers.unpark(*conn);
      if (!ec) conn->workers.resume(std::move(conn));
    }

    std::unique_ptr<Connection> conn;
  };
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
  void park(std::unique_ptr<Connection> conn);
  void unpark(Connection& conn);
  void resume(std::unique_ptr<Connection> conn);
  Task<void> work(std::unique_ptr<Connection> conn);
  void list(Connection& conn);
  void reportIfDrained();

  const size_t max_idle_;
  void (*const on_exception_)(std::exception_ptr);
  std::vector<Wake> idle_;         // the most recently idled last
  std::vector<void*> free_waits_;  // blocks of wait_size_ bytes
  size_t wait_size_ = 0;
  // The open connections of this loop, parked or served, newest first.
  Connection* first_ = nullptr;
  // Written on this loop only; atomic so that a stop may read them elsewhere.
  std::atomic<size_t> open_{0};
  std::atomic<size_t> parked_{0};
  bool stopping_ = false;
  std::function<void()> on_drained_;
};

Connection::~Connection() {
  if (listed) workers.Unlist(*this);
}

// The state of one worker: reads requests of the connection it serves,
// calls the handler and writes the replies, one at a time, in order. The
// handler's body reads come back here through the BodyReader interface.
// Buffers and fields stay with the worker from connection to connection;
// nothing of one connection is left in them for the next.
class Conn final : public BodyReader {
 public:
  explicit Conn(Workers& workers) : workers_(workers) {}

  // Begins serving `conn`, which has bytes to read.
  void Take(std::unique_ptr<Connection> conn);
  // Reads one request, answers it and returns whether the connection stays
  // open for the next.
  Task<bool> ServeOne();
  // True when bytes of a next request are already buffered (pipelining).
  bool HasBuffered() const { return buffer_.size() > 0; }
  // Ends serving the connection: returns it to be parked when `open`, else
  // closes it.
  std::unique_ptr<Connection> Release(bool open);

  Task<Result<size_t>> ReadSome(std::span<char> out) override;

 private:
  Task<Result<size_t>> readChunked(std::span<char> out);
  // kIdle: no part of a request has arrived; the connection is to wait
  // for one without holding the worker.
  enum class Head { kReady, kClosed, kTooLarge, kIdle };

  Socket& socket() { return conn_->socket; }
  Task<Head> readHead(size_t& head_size);
  Task<Head> readHeadAtOnce(size_t& head_size);
  void keepScratch(size_t from);
  Rejection parseHead(size_t head_size);
  Task<bool> drainBody();
  bool handlerAsksToClose() const;
  void serializeHead(ReplyBuffer& out, bool close, bool keep_alive);
  Task<bool> sendReply(bool head_only, bool close, bool keep_alive);
  Task<bool> sendLargeBody();
  Task<bool> writeAll(std::span<iovec> iov, bool more);
  Task<bool> writeShared(const ReplyBuffer& bytes, bool more);
  Task<bool> sendFile(const FileRange& range);
  Task<bool> copyFile(int fd, off_t offset, uint64_t length);
  Task<bool> waitWritable();
  Task<void> closeGracefully();

  Workers& workers_;
  std::unique_ptr<Connection> conn_;  // the connection served; null between connections
  beast::flat_buffer buffer_;
  // The head being handled: in buffer_, or in the thread's head scratch
  // until keepScratch moves what follows it into buffer_.
  std::string_view head_;
  std::string_view scratch_data_;
  // The request in flight, from its head until its reply is sent; null
  // while the connection waits for a request.
  std::unique_ptr<Exchange> ex_;
  std::string unsent_;  // what the shared reply buffer could not send at once
  bool continue_pending_ = false;
  bool body_failed_ = false;     // reading the body failed; the connection must close
  bool body_malformed_ = false;  // ... because the body's framing is broken
  std::string body_error_;
};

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

void Conn::Take(std::unique_ptr<Connection> conn) {
  conn_ = std::move(conn);
  continue_pending_ = false;
  body_failed_ = false;
  body_malformed_ = false;
  body_error_.clear();
}

std::unique_ptr<Connection> Conn::Release(bool open) {
  // A reply that failed to send leaves its request behind.
  if (ex_) giveBackExchange(std::move(ex_));
  buffer_.clear();
  if (buffer_.capacity() > kKeptBufferBytes) buffer_.shrink_to_fit();
  head_ = {};
  scratch_data_ = {};
  std::unique_ptr<Connection> conn = std::move(conn_);
  if (!open) conn.reset();
  return conn;
}

Task<bool> Conn::ServeOne() {
  size_t head_size = 0;
  Head head = co_await readHead(head_size);
  if (head == Head::kClosed) co_return false;
  if (head == Head::kIdle) co_return true;

  ex_ = takeExchange();
  Rejection rejection;
  if (head == Head::kTooLarge) {
    rejection.status = 431;
  } else {
    rejection = parseHead(head_size);
  }
  // Before anything can suspend: other connections of this thread reuse
  // the scratch. A refused head stays unread, as when it is read in place.
  if (!scratch_data_.empty()) keepScratch(rejection.status == 0 ? head_size : 0);

  bool close = true;
  bool keep_alive = false;
  bool head_only = false;
  if (rejection.status != 0) {
    std::string message = std::to_string(rejection.status);
    message.append(" ").append(StatusText(rejection.status));
    if (!rejection.reason.empty()) message.append(": ").append(rejection.reason);
    PlainError(ex_->writer, message, rejection.status);
    // A client that sent HEAD reads no body after the head, whatever the
    // status; the refused head is still at the front of the buffer.
    std::string_view refused(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    head_only = refused.starts_with("HEAD ");
  } else {
    co_await workers_.handler(ex_->writer, ex_->request);
    // A request that was in flight when a stop began is the connection's last.
    close = !ex_->head.keep_alive || body_failed_ || handlerAsksToClose() || workers_.stopping();
    if (!close && !ex_->BodyDone()) {
      // A client waiting for "100 Continue" may or may not send its body
      // now, so the connection cannot be reused.
      close = continue_pending_ || !(co_await drainBody());
      if (body_malformed_) {
        // The handler answered without seeing that the body was broken.
        ex_->writer.Reset();
        PlainError(ex_->writer, "400 Bad Request: " + body_error_, 400);
      }
    }
    keep_alive = !close && ex_->request.version == 10;
    head_only = ex_->request.method == "HEAD";
  }

  bool sent = co_await sendReply(head_only, close, keep_alive);
  if (!sent) co_return false;
  if (close) {
    co_await closeGracefully();
    co_return false;
  }
  // Nothing of the request or reply is kept while the connection waits
  // for the next request.
  giveBackExchange(std::move(ex_));
  co_return true;
}

Task<Conn::Head> Conn::readHeadAtOnce(size_t& head_size) {
  for (;;) {
    std::span<char> scratch = headScratch();
    ssize_t n;
    do {
      n = ::recv(socket().native_handle(), scratch.data(), scratch.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) co_return Head::kIdle;
    if (n <= 0) co_return Head::kClosed;
    std::string_view data(scratch.data(), static_cast<size_t>(n));
    data.remove_prefix(emptyLinesAt(data));
    if (data.empty()) continue;
    size_t end = findHeadEnd(data, 0);
    if (end == std::string_view::npos) {
      // Only part of a head: the rest is awaited in the connection's buffer.
      auto space = buffer_.prepare(data.size());
      std::memcpy(space.data(), data.data(), data.size());
      buffer_.commit(data.size());
      co_return co_await readHead(head_size);
    }
    scratch_data_ = data;
    head_ = data.substr(0, end);
    head_size = end;
    co_return end > workers_.options.max_header_bytes ? Head::kTooLarge : Head::kReady;
  }
}

void Conn::keepScratch(size_t from) {
  std::string_view rest = scratch_data_.substr(from);
  if (!rest.empty()) {
    auto space = buffer_.prepare(rest.size());
    std::memcpy(space.data(), rest.data(), rest.size());
    buffer_.commit(rest.size());
  }
  scratch_data_ = {};
  head_ = {};
}

Task<Conn::Head> Conn::readHead(size_t& head_size) {
  if (buffer_.size() == 0) co_return co_await readHeadAtOnce(head_size);
  size_t scanned = 0;
  for (;;) {
    std::string_view data(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    if (scanned == 0) {
      size_t skip = emptyLinesAt(data);
      buffer_.consume(skip);
      data.remove_prefix(skip);
      // Nothing but empty lines: wait for the request as an idle connection.
      if (data.empty()) co_return co_await readHeadAtOnce(head_size);
    }
    size_t end = findHeadEnd(data, scanned);
    if (end != std::string_view::npos) {
      if (end > workers_.options.max_header_bytes) co_return Head::kTooLarge;
      head_ = data.substr(0, end);
      head_size = end;
      co_return Head::kReady;
    }
    if (data.size() > workers_.options.max_header_bytes) co_return Head::kTooLarge;
    // The terminator is at most three bytes long and may straddle two reads.
    scanned = data.size() >= 3 ? data.size() - 3 : 0;
    // Read at once: the socket is known to be readable, or the wait below
    // runs first. Reading in place, not through the event loop, saves it a
    // round trip for every request.
    auto space = buffer_.prepare(kHeadReadSize);
    ssize_t n = ::recv(socket().native_handle(), space.data(), space.size(), 0);
    if (n > 0) {
      buffer_.commit(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto [ec] = co_await socket().async_wait(tcp::socket::wait_read, kTuple);
      if (ec) co_return Head::kClosed;
      continue;
    }
    co_return Head::kClosed;  // gone before a whole head arrived: nothing to answer
  }
}

Rejection Conn::parseHead(size_t head_size) {
  std::string_view head = head_;
  SimpleHead& parsed = ex_->head;
  // A head of the plainest form needs neither the checks nor the parser below.
  if (ParseSimpleHead(head, parsed)) {
    ex_->parser.reset();
  } else {
    // A line that begins with white space would continue the field before it
    // (obsolete line folding); such requests are refused rather than joined.
    for (size_t p = head.find('\n'); p != std::string_view::npos && p + 1 < head.size();
         p = head.find('\n', p + 1)) {
      if (head[p + 1] == ' ' || head[p + 1] == '\t') return {400, "obsolete line folding"};
    }

    // A well-formed version other than 1.0 and 1.1 is refused as unsupported
    // rather than as malformed.
    std::string_view line = head.substr(0, head.find_first_of("\r\n"));
    std::string_view version_text = line.substr(line.rfind(' ') + 1);
    if (version_text.size() == 8 && version_text.substr(0, 5) == "HTTP/" &&
        isDigit(version_text[5]) && version_text[6] == '.' && isDigit(version_text[7]) &&
        version_text != "HTTP/1.0" && version_text != "HTTP/1.1") {
      return {505, ""};
    }

    ex_->parser.emplace();
    // The head's size was checked while it was read; the body has no limit.
    ex_->parser->header_limit(std::numeric_limits<std::uint32_t>::max());
    ex_->parser->body_limit(boost::none);
    ex_->parser->eager(false);
    error_code ec;
    size_t used = 0;
    try {
      used = ex_->parser->put(net::const_buffer(head.data(), head.size()), ec);
    } catch (const std::length_error&) {
      // The field store holds at most 64 KiB in one field name or value.
      return {431, ""};
    }
    if (ec || !ex_->parser->is_header_done() || used != head_size) {
      return {400, ec && ec != http::error::need_more ? ec.message() : "malformed request head"};
    }
    const auto& message = ex_->parser->get();
    parsed.method = message.method_string();
    parsed.target = message.target();
    parsed.version = static_cast<int>(message.version());
    parsed.keep_alive = message.keep_alive();
    parsed.fields.clear();
    for (const auto& field : message)
      parsed.fields.emplace_back(field.name_string(), field.value());
  }
  const int version = parsed.version;
  if (version != 10 && version != 11) return {505, ""};

  int host_count = 0;
  std::string_view host;
  int transfer_encodings = 0;
  std::string_view transfer_encoding;
  bool expects_continue = false;
  for (const auto& [name, value] : parsed.fields) {
    if (EqualsIgnoreCase(name, "Host")) {
      ++host_count;
      host = value;
    } else if (EqualsIgnoreCase(name, "Transfer-Encoding")) {
      ++transfer_encodings;
      transfer_encoding = value;
    } else if (EqualsIgnoreCase(name, "Expect")) {
      expects_continue = expects_continue || EqualsIgnoreCase(value, "100-continue");
    }
  }
  // Only chunked framing is understood; anything else would leave the body's
  // end unknown and let its bytes be read as the next request.
  // HTTP/1.0 has no transfer codings: a peer of that version frames the
  // message otherwise, so such a request's framing cannot be trusted.
  if (transfer_encodings > 1 || (transfer_encodings == 1 && version == 10) ||
      (transfer_encodings == 1 && !EqualsIgnoreCase(trimSpaces(transfer_encoding), "chunked"))) {
    return {400, "unsupported transfer encoding"};
  }
  if (host_count > 1) return {400, "too many Host headers"};
  if (host_count == 0 && version == 11) return {400, "missing required Host header"};
  if (!ValidHost(host)) return {400, "malformed Host header"};

  auto target = ParseTarget(parsed.method, parsed.target);
  if (!target) return {400, target.error().message};

  ex_->request.method.assign(parsed.method);
  ex_->request.target.assign(parsed.target);
  ex_->request.path = std::move(target->path);
  ex_->request.raw_path = std::move(target->raw_path);
  ex_->request.query = std::move(target->query);
  ex_->request.has_query = target->has_query;
  if (!target->authority.empty()) {
    ex_->request.host = std::move(target->authority);
  } else {
    ex_->request.host.assign(host);
  }
  ex_->request.version = version;
  for (const auto& [name, value] : parsed.fields) ex_->request.headers.Add(name, value);
  ex_->request.body = this;

  if (scratch_data_.empty()) buffer_.consume(head_size);
  if (ex_->parser) {
    ex_->parser->eager(true);
    if (ex_->parser->chunked()) ex_->chunked.emplace(workers_.options.max_header_bytes);
  }
  continue_pending_ = expects_continue && version == 11 && !ex_->BodyDone();
  body_failed_ = false;
  body_malformed_ = false;
  body_error_.clear();
  return {};
}

Task<Result<size_t>> Conn::ReadSome(std::span<char> out) {
  if (body_failed_) co_return Fail(body_error_);
  if (!ex_ || ex_->BodyDone() || out.empty()) co_return size_t{0};
  if (continue_pending_) {
    continue_pending_ = false;
    iovec iov{const_cast<char*>(kContinue.data()), kContinue.size()};
    if (!co_await writeAll(std::span<iovec>(&iov, 1), false)) {
      body_failed_ = true;
      body_error_ = "connection closed by the client";
      co_return Fail(body_error_);
    }
  }
  if (ex_->chunked) co_return co_await readChunked(out);
  auto& body = ex_->parser->get().body();
  for (;;) {
    body.data = out.data();
    body.size = out.size();
    auto [ec, n] = co_await http::async_read_some(socket(), buffer_, *ex_->parser, kTuple);
    (void)n;
    size_t got = out.size() - body.size;
    body.data = nullptr;
    body.size = 0;
    if (ec && ec != http::error::need_buffer) {
      body_failed_ = true;
      if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
          ec == net::error::eof || ec == net::error::connection_reset) {
        body_error_ = "unexpected EOF";
      } else if (ec.category() == boost::system::system_category()) {
        body_error_ = reasonOf(ec);
      } else {
        body_malformed_ = true;
        body_error_ = "malformed request body: " + ec.message();
      }
      if (got > 0) co_return got;
      co_return Fail(body_error_);
    }
    if (got > 0 || ex_->parser->is_done()) co_return got;
  }
}

Task<Result<size_t>> Conn::readChunked(std::span<char> out) {
  ChunkedDecoder& chunked = *ex_->chunked;
  for (;;) {
    auto taken = chunked.TakeFraming(
        std::string_view(static_cast<const char*>(buffer_.data().data()), buffer_.size()));
    if (!taken) {
      body_failed_ = true;
      body_malformed_ = true;
      body_error_ = "malformed request body: " + taken.error().message;
      co_return Fail(body_error_);
    }
    buffer_.consume(*taken);
    if (chunked.done()) co_return size_t{0};
    if (chunked.data_left() > 0 && buffer_.size() > 0) {
      size_t n = std::min(out.size(), buffer_.size());
      n = static_cast<size_t>(std::min<uint64_t>(n, chunked.data_left()));
      std::memcpy(out.data(), buffer_.data().data(), n);
      buffer_.consume(n);
      chunked.TakeData(n);
      co_return n;
    }
    // Data, or the rest of a line, has yet to arrive.
    auto [ec, n] = co_await socket().async_read_some(buffer_.prepare(kBodyReadSize), kTuple);
    buffer_.commit(n);
    if (ec) {
      body_failed_ = true;
      if (ec == net::error::eof || ec == net::error::connection_reset) {
        body_error_ = "unexpected EOF";
      } else {
        body_error_ = reasonOf(ec);
      }
      co_return Fail(body_error_);
    }
  }
}

Task<bool> Conn::drainBody() {
  if (auto remaining = ex_->parser->content_length_remaining();
      remaining && *remaining > kMaxDrain) {
    co_return false;
  }
  std::array<char, 8192> scratch;
  uint64_t drained = 0;
  while (!ex_->BodyDone()) {
    if (drained > kMaxDrain) co_return false;
    auto got = co_await ReadSome(scratch);
    if (!got) co_return false;
    drained += *got;
  }
  co_return true;
}

bool Conn::handlerAsksToClose() const {
  for (const auto& [name, value] : ex_->writer.header().fields()) {
    if (EqualsIgnoreCase(name, "Connection") && hasToken(value, "close")) return true;
  }
  return false;
}

void Conn::serializeHead(ReplyBuffer& out, bool close, bool keep_alive) {
  int status = ex_->writer.status();
  out.append("HTTP/1.1 ");
  char digits[16];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, status);
  (void)ec;
  out.append(std::string_view(digits, static_cast<size_t>(end - digits)));
  out.push_back(' ');
  out.append(StatusText(status));
  out.append("\r\n");
  bool has_date = false;
  for (const auto& [name, value] : ex_->writer.header().fields()) {
    // The connection's fate is the server's to announce.
    if (EqualsIgnoreCase(name, "Connection")) continue;
    if (EqualsIgnoreCase(name, "Date")) has_date = true;
    appendHeaderText(out, name);
    out.append(": ");
    appendHeaderText(out, value);
    out.append("\r\n");
  }
  if (!has_date) out.append("Date: ").append(CurrentHttpDate()).append("\r\n");
  if (close) {
    out.append("Connection: close\r\n");
  } else if (keep_alive) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
}

Task<bool> Conn::sendReply(bool head_only, bool close, bool keep_alive) {
  if (ex_->writer.status() < 100 || ex_->writer.status() > 999) {
    // A status that cannot be written in three digits is a handler's bug.
    ex_->writer.Reset();
    PlainError(ex_->writer, "500 Internal Server Error", 500);
  }
  ex_->writer.Finish();
  int status = ex_->writer.status();
  bool body_allowed = status >= 200 && status != 204 && status != 304;
  if (status < 200 || status == 204) ex_->writer.header().Del("Content-Length");
  if (body_allowed && !head_only) {
    // The length sent must be that of the body sent, or the next reply on
    // the connection would be read as part of this one.
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, ex_->writer.body_size());
    (void)ec;
    std::string_view length(digits, static_cast<size_t>(end - digits));
    if (ex_->writer.header().Get("Content-Length") != length) {
      ex_->writer.header().Set("Content-Length", length);
    }
  }
  const bool send_body = body_allowed && !head_only && ex_->writer.body_size() > 0;
  ReplyBuffer& out = replyScratch();
  out.clear();
  serializeHead(out, close, keep_alive);

  // A small body goes behind the head, so that the whole reply is one write.
  if (!send_body || ex_->writer.body_size() <= kInlineBody) {
    if (send_body) {
      for (const auto& piece : ex_->writer.body()) {
        if (const auto* bytes = std::get_if<std::string>(&piece)) {
          out.append(*bytes);
          continue;
        }
        const auto& range = std::get<FileRange>(piece);
        // A file that ended early cannot fill the promised length.
        if (!appendFileBytes(out, range.file->fd(), range.offset, range.length)) co_return false;
      }
    }
    co_return co_await writeShared(out, false);
  }

  if (!co_await writeShared(out, true)) co_return false;
  co_return co_await sendLargeBody();
}

// A coroutine of its own, so that the frame of every reply does not carry
// the room for the iovecs that only large bodies use.
Task<bool> Conn::sendLargeBody() {
  std::array<iovec, kMaxIov> iov;
  size_t count = 0;
  for (const auto& piece : ex_->writer.body()) {
    if (const auto* bytes = std::get_if<std::string>(&piece)) {
      if (count == iov.size()) {
        if (!co_await writeAll(std::span(iov.data(), count), true)) co_return false;
        count = 0;
      }
      iov[count++] = iovec{const_cast<char*>(bytes->data()), bytes->size()};
      continue;
    }
    if (count > 0 && !co_await writeAll(std::span(iov.data(), count), true)) co_return false;
    count = 0;
    if (!co_await sendFile(std::get<FileRange>(piece))) co_return false;
  }
  if (count > 0 && !co_await writeAll(std::span(iov.data(), count), false)) co_return false;
  co_return true;
}

Task<bool> Conn::writeShared(const ReplyBuffer& bytes, bool more) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(socket().native_handle(), bytes.data() + sent, bytes.size() - sent,
                       MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    co_return false;  // the client went away
  }
  if (sent == bytes.size()) co_return true;
  // The client reads slowly: other connections of this thread will build
  // their replies in the shared buffer while this one waits, so the rest
  // moves to the connection until it is sent.
  unsent_.assign(bytes.data() + sent, bytes.size() - sent);
  iovec iov{unsent_.data(), unsent_.size()};
  bool ok = co_await writeAll(std::span<iovec>(&iov, 1), more);
  std::string().swap(unsent_);
  co_return ok;
}

Task<bool> Conn::waitWritable() {
  auto [ec] = co_await socket().async_wait(tcp::socket::wait_write, kTuple);
  co_return !ec;
}

Task<bool> Conn::writeAll(std::span<iovec> iov, bool more) {
  size_t first = 0;
  while (first < iov.size()) {
    msghdr message{};
    message.msg_iov = iov.data() + first;
    message.msg_iovlen = iov.size() - first;
    ssize_t n = ::sendmsg(socket().native_handle(), &message, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!co_await waitWritable()) co_return false;
        continue;
      }
      co_return false;  // the client went away
    }
    auto left = static_cast<size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  co_return true;
}

Task<bool> Conn::sendFile(const FileRange& range) {
  auto offset = static_cast<off_t>(range.offset);
  uint64_t left = range.length;
  while (left > 0) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(left, 1u << 30));
    ssize_t n = ::sendfile(socket().native_handle(), range.file->fd(), &offset, chunk);
    if (n > 0) {
      left -= static_cast<uint64_t>(n);
      continue;
    }
    // The file ended before the range did: the promised length cannot be kept.
    if (n == 0) co_return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!co_await waitWritable()) co_return false;
      continue;
    }
    // Files that sendfile cannot read are copied through a buffer.
    if (errno == EINVAL || errno == ENOSYS) {
      co_return co_await copyFile(range.file->fd(), offset, left);
    }
    co_return false;
  }
  co_return true;
}

Task<bool> Conn::copyFile(int fd, off_t offset, uint64_t length) {
  constexpr size_t kChunk = 64 * 1024;
  auto buffer = std::make_unique<char[]>(kChunk);
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(length, kChunk));
    ssize_t n = ::pread(fd, buffer.get(), want, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) co_return false;
    iovec iov{buffer.get(), static_cast<size_t>(n)};
    if (!co_await writeAll(std::span<iovec>(&iov, 1), false)) co_return false;
    offset += n;
    length -= static_cast<uint64_t>(n);
  }
  co_return true;
}

Task<void> Conn::closeGracefully() {
  error_code ec;
  socket().shutdown(tcp::socket::shutdown_send, ec);
  bool unread = buffer_.size() > 0 || (ex_ && !ex_->BodyDone()) || socket().available(ec) > 0;
  // Nothing of the request is kept while the connection lingers.
  ex_.reset();
  if (unread && !ec && workers_.linger > 0ms) {
    net::steady_timer timer(socket().get_executor(), workers_.linger);
    co_await timer.async_wait(kTuple);
  }
  socket().close(ec);
}

void reportException(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "connection ended by an exception: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "connection ended by an unknown exception\n");
  }
}

// Raises the soft limit on open descriptors to the hard one: every
// connection holds one, and reaching the limit stalls accepting.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// A duration in seconds for a log line: "30s", "0.25s".
std::string secondsText(std::chrono::milliseconds duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%gs", static_cast<double>(duration.count()) / 1000);
  return text;
}

unsigned threadCount(unsigned requested) {
  if (requested != 0) return requested;
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

namespace internal {

Result<HostPort> SplitHostPort(std::string_view address) {
  HostPort out;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return Fail("missing ']' in address");
    if (close + 1 == address.size()) return Fail("missing port in address");
    if (address[close + 1] != ':') {
      return Fail(address.find(']', close + 1) != std::string_view::npos
                      ? "unexpected ']' in address"
                      : "missing port in address");
    }
    out.host.assign(address.substr(1, close - 1));
    port = address.substr(close + 2);
    if (out.host.find_first_of("[]") != std::string::npos) return Fail("unexpected '[' in address");
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return Fail("missing port in address");
    std::string_view host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return Fail("too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos) {
      return Fail("unexpected '[' or ']' in address");
    }
    out.host.assign(host);
    port = address.substr(colon + 1);
  }
  if (port.find_first_of("[]") != std::string_view::npos) return Fail("unexpected ']' in address");
  out.port.assign(port);
  return out;
}

std::string ServeBytes(std::string_view input, const Handler& handler,
                       const ServerOptions& options) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    throw std::runtime_error("socketpair: " + SystemReason(errno));
  }
  net::io_context ioc(1);
  // The connection code needs only a stream socket, so one end of a local
  // pair stands in for an accepted TCP connection; the TCP options it sets
  // simply fail.
  Socket server(ioc);
  server.assign(tcp::v4(), fds[0]);
  auto client = std::make_shared<net::local::stream_protocol::socket>(
      ioc, net::local::stream_protocol(), fds[1]);
  auto rethrow = +[](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  };

  // No worker is kept idle, so that the loop runs out of work once the
  // connection has closed.
  Workers& workers = net::make_service<Workers>(ioc, handler, options, 0ms, 0, rethrow);
  workers.Start(std::make_unique<Connection>(std::move(server), workers));
  // The client writes and reads at once, so that neither side can stall on
  // a full socket buffer.
  net::co_spawn(
      ioc,
      [client, input]() -> Task<void> {
        auto [ec, n] =
            co_await net::async_write(*client, net::buffer(input.data(), input.size()), kTuple);
        (void)n;
        error_code ignored;
        if (!ec) client->shutdown(tcp::socket::shutdown_send, ignored);
      },
      rethrow);
  std::string output;
  net::co_spawn(
      ioc,
      [client, &output]() -> Task<void> {
        char chunk[16384];
        for (;;) {
          auto [ec, n] = co_await client->async_read_some(net::buffer(chunk), kTuple);
          output.append(chunk, n);
          if (ec) co_return;
        }
      },
      rethrow);
  ioc.run();
  return output;
}

struct Server::Core {
  Core(const ServerOptions& opts, Handler h, unsigned thread_count)
      : options(opts), handler(std::move(h)) {
    for (unsigned i = 0; i < thread_count; ++i) {
      // Each loop is run by exactly one thread, which the hint tells asio:
      // no thread wakes another to share the work of one connection.
      loops.push_back(std::make_unique<net::io_context>(1));
      guards.emplace_back(loops.back()->get_executor());
      workers.push_back(&net::make_service<Workers>(*loops.back(), handler, options, kLingerTime,
                                                    kIdleWorkers, reportException));
      workers.back()->OnDrained([this] { loopDrained(); });
    }
    acceptor.emplace(*loops.front());
    stop_timer.emplace(*loops.front());
  }
  ~Core() {
    // Connections that the loops destroy below must not report to a core
    // that is going.
    for (Workers* w : workers) w->OnDrained(nullptr);
    signals.reset();
    stop_timer.reset();
    acceptor.reset();
  }

  // Opens, binds and listens; the error reads "listen tcp <address>: ...".
  Result<void> Listen();
  Task<void> AcceptLoop();
  // Reads stop signals from `signals` and acts on them.
  Task<void> ReadSignals();
  void Run(size_t loop) { loops[loop]->run(); }
  void StopLoops() {
    for (auto& loop : loops) loop->stop();
  }

  // The stop, run on the first loop. BeginStop(false) stops accepting and
  // lets requests in flight finish for the grace period; BeginStop(true),
  // or a second BeginStop, closes every connection at once. Once every
  // loop is drained, or soon after closing everything, the loops stop.
  void BeginStop(bool at_once);
  void closeAll(const char* why);
  void loopDrained();
  void finish();
  void tell(const std::string& line) const {
    if (options.notice) options.notice(line);
  }
  // Requests being served: open connections that are not parked.
  size_t busyConnections() const;
  // The time since the stop began, as "0.42s".
  std::string stopTime() const;
  // Waits for finish; true when it has run.
  bool waitFinished(std::chrono::milliseconds timeout);

  // Declared before the loops, so that they outlive every connection
  // coroutine, which the loops destroy.
  ServerOptions options;
  Handler handler;
  // One event loop per thread. A connection lives on one loop from accept to
  // close, so its coroutine never migrates and needs no locks; the accept
  // loop runs on the first and deals connections out in turn.
  std::vector<std::unique_ptr<net::io_context>> loops;
  // The workers of each loop, owned by it.
  std::vector<Workers*> workers;
  // Keep every loop running while it has no connection.
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  std::optional<tcp::acceptor> acceptor;
  // The port listened on, kept apart: a stop closes the acceptor on its loop.
  uint16_t listening_port = 0;
  std::optional<Error> failure;  // written by the accept loop before it stops the loops
  std::vector<std::thread> threads;

  enum class Phase { kServing, kDraining, kClosing, kStopped };
  // The stop's state; on the first loop only.
  Phase phase = Phase::kServing;
  std::chrono::steady_clock::time_point stop_began;
  // The grace period, then the time given to connections being closed.
  std::optional<net::steady_timer> stop_timer;
  // A signalfd, in ListenAndServe only.
  std::optional<net::posix::stream_descriptor> signals;
  // Loops with connections still open since the stop began.
  std::atomic<size_t> loops_busy{0};
  std::mutex finished_mutex;
  std::condition_variable finished_changed;
  bool finished = false;
};

// After everything was closed, connections only run their clean-up (and
// the short wait before a close that kLingerTime sets), which this bounds.
constexpr auto kClosingTime = 2s;

size_t Server::Core::busyConnections() const {
  size_t busy = 0;
  for (const Workers* w : workers) {
    size_t open = w->open();
    size_t parked = w->parked();
    busy += open > parked ? open - parked : 0;
  }
  return busy;
}

std::string Server::Core::stopTime() const {
  return secondsText(std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - stop_began));
}

void Server::Core::BeginStop(bool at_once) {
  if (phase == Phase::kServing) {
    phase = Phase::kDraining;
    stop_began = std::chrono::steady_clock::now();
    // A load balancer's next connection is refused and goes elsewhere.
    error_code ec;
    acceptor->close(ec);
    const size_t busy = busyConnections();
    loops_busy.store(loops.size());
    for (size_t i = 0; i < loops.size(); ++i) {
      net::post(*loops[i], [w = workers[i]] { w->BeginStop(); });
    }
    if (at_once) {
      closeAll("stopping at once");
      return;
    }
    tell("stopping: no longer accepting; waiting up to " + secondsText(options.grace_period) +
         " for " + std::to_string(busy) + (busy == 1 ? " request" : " requests") + " in flight");
    stop_timer->expires_after(options.grace_period);
    stop_timer->async_wait([this](const error_code& waited) {
      if (!waited) closeAll("stopping: grace period over");
    });
    return;
  }
  if (phase == Phase::kDraining) closeAll("stopping at once");
}

void Server::Core::closeAll(const char* why) {
  phase = Phase::kClosing;
  const size_t busy = busyConnections();
  tell(std::string(why) + ": closing " + std::to_string(busy) +
       (busy == 1 ? " connection" : " connections"));
  for (size_t i = 0; i < loops.size(); ++i) {
    net::post(*loops[i], [w = workers[i]] { w->CloseAll(); });
  }
  // Replaces the wait for the grace period, if any.
  stop_timer->expires_after(kClosingTime);
  stop_timer->async_wait([this](const error_code& waited) {
    if (!waited) finish();
  });
}

void Server::Core::loopDrained() {
  if (loops_busy.fetch_sub(1) == 1) net::post(*loops.front(), [this] { finish(); });
}

void Server::Core::finish() {
  if (phase == Phase::kStopped) return;
  phase = Phase::kStopped;
  stop_timer->cancel();
  tell("stopped after " + stopTime());
  StopLoops();
  std::lock_guard lock(finished_mutex);
  finished = true;
  finished_changed.notify_all();
}

bool Server::Core::waitFinished(std::chrono::milliseconds timeout) {
  std::unique_lock lock(finished_mutex);
  return finished_changed.wait_for(lock, timeout, [this] { return finished; });
}

Task<void> Server::Core::ReadSignals() {
  for (;;) {
    signalfd_siginfo info{};
    auto [ec, n] = co_await signals->async_read_some(net::buffer(&info, sizeof info), kTuple);
    if (ec) co_return;
    if (n != sizeof info) continue;
    switch (info.ssi_signo) {
      case SIGHUP:
        tell("SIGHUP ignored: there is nothing to reload");
        break;
      case SIGQUIT:
        BeginStop(true);
        break;
      default:
        BeginStop(false);
        break;
    }
  }
}

Result<void> Server::Core::Listen() {
  const std::string shown = options.address.empty() ? ":80" : options.address;
  auto fail = [&](std::string reason) { return Fail("listen tcp " + shown + ": " + reason); };

  HostPort host_port{"", "80"};
  if (!options.address.empty()) {
    auto split = SplitHostPort(options.address);
    if (!split) return fail("address " + options.address + ": " + split.error().message);
    host_port = std::move(*split);
  }

  // The port: digits, or a service name looked up in the system's table.
  uint16_t port = 0;
  const std::string& service = host_port.port;
  bool numeric = !service.empty() && std::all_of(service.begin(), service.end(),
                                                 [](char c) { return c >= '0' && c <= '9'; });
  tcp::resolver resolver(*loops.front());
  error_code ec;
  if (service.empty()) {
    port = 0;
  } else if (numeric) {
    unsigned long value = service.size() > 5 ? 65536 : std::stoul(service);
    if (value > 65535) return fail("address " + service + ": invalid port");
    port = static_cast<uint16_t>(value);
  } else {
    auto results = resolver.resolve(tcp::v4(), "", service, tcp::resolver::passive, ec);
    if (ec || results.empty()) return fail("lookup tcp/" + service + ": unknown port");
    port = results.begin()->endpoint().port();
  }

  std::vector<tcp::endpoint> candidates;
  if (host_port.host.empty()) {
    // Every interface: one IPv6 socket that takes IPv4 as well where the
    // system has IPv6, else IPv4 alone.
    candidates.emplace_back(net::ip::address_v6::any(), port);
    candidates.emplace_back(net::ip::address_v4::any(), port);
  } else if (auto literal = net::ip::make_address(host_port.host, ec); !ec) {
    candidates.emplace_back(literal, port);
  } else {
    auto results = resolver.resolve(host_port.host, std::to_string(port), ec);
    if (ec || results.empty()) {
      return fail("lookup " + host_port.host + ": " +
                  (ec ? reasonOf(ec) : std::string("no such host")));
    }
    // The first address, preferring IPv4 so that "localhost" means 127.0.0.1.
    auto v4 = std::find_if(results.begin(), results.end(),
                           [](const auto& entry) { return entry.endpoint().address().is_v4(); });
    candidates.push_back(v4 != results.end() ? v4->endpoint() : results.begin()->endpoint());
  }

  for (size_t i = 0; i < candidates.size(); ++i) {
    const tcp::endpoint& endpoint = candidates[i];
    bool last = i + 1 == candidates.size();
    acceptor->open(endpoint.protocol(), ec);
    if (ec) {
      // No IPv6 on this system: fall back to the IPv4 candidate.
      if (!last && (ec == net::error::address_family_not_supported || ec.value() == EAFNOSUPPORT ||
                    ec.value() == EPROTONOSUPPORT)) {
        continue;
      }
      return fail("socket: " + reasonOf(ec));
    }
    acceptor->set_option(net::socket_base::reuse_address(true), ec);
    if (endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
      acceptor->set_option(net::ip::v6_only(false), ec);
    }
    acceptor->bind(endpoint, ec);
    if (ec) {
      error_code ignored;
      acceptor->close(ignored);
      if (!last && ec.value() == EADDRNOTAVAIL) continue;
      return fail("bind: " + reasonOf(ec));
    }
    acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      error_code ignored;
      acceptor->close(ignored);
      return fail("listen: " + reasonOf(ec));
    }
    listening_port = acceptor->local_endpoint(ec).port();
    return {};
  }
  return fail("no address to listen on");
}

Task<void> Server::Core::AcceptLoop() {
  auto executor = co_await net::this_coro::executor;
  net::steady_timer timer(executor);
  std::chrono::milliseconds delay{0};
  size_t next = 0;
  for (;;) {
    net::io_context& loop = *loops[next];
    auto [ec, socket] = co_await acceptor->async_accept(loop, kTuple);
    // A stop closed the listener; a connection taken just before is
    // dropped, since its loop may have drained already.
    if (phase != Phase::kServing) co_return;
    if (ec) {
      if (ec == net::error::operation_aborted) co_return;
      if (!isTemporaryAcceptError(ec)) {
        failure = Error{"accept tcp " + options.address + ": " + reasonOf(ec), {}};
        StopLoops();
        co_return;
      }
      delay = delay == 0ms ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1s);
      std::fprintf(stderr, "accept: %s; retrying in %lldms\n", reasonOf(ec).c_str(),
                   static_cast<long long>(delay.count()));
      timer.expires_after(delay);
      co_await timer.async_wait(kTuple);
      if (phase != Phase::kServing) co_return;
      continue;
    }
    delay = 0ms;
    Workers& loop_workers = *workers[next];
    net::post(loop, [conn = std::make_unique<Connection>(std::move(socket), loop_workers),
                     &loop_workers]() mutable { loop_workers.Start(std::move(conn)); });
    next = (next + 1) % loops.size();
  }
}

Server::Server(std::unique_ptr<Core> core) : core_(std::move(core)) {}

Server::~Server() { Stop(); }

Result<std::unique_ptr<Server>> Server::Start(const ServerOptions& options, Handler handler) {
  ::signal(SIGPIPE, SIG_IGN);
  unsigned threads = threadCount(options.threads);
  auto core = std::make_unique<Core>(options, std::move(handler), threads);
  if (auto listened = core->Listen(); !listened) return Unexpected(listened.error());
  if (options.on_listening) {
    if (auto ready = options.on_listening(); !ready) return Unexpected(ready.error());
  }
  net::co_spawn(*core->loops.front(), core->AcceptLoop(), reportException);
  for (unsigned i = 0; i < threads; ++i) {
    core->threads.emplace_back([c = core.get(), i] { c->Run(i); });
  }
  return std::unique_ptr<Server>(new Server(std::move(core)));
}

uint16_t Server::port() const { return core_->listening_port; }

void Server::Shutdown() {
  net::post(*core_->loops.front(), [c = core_.get()] { c->BeginStop(false); });
}

bool Server::WaitStopped(std::chrono::milliseconds timeout) {
  if (!core_->waitFinished(timeout)) return false;
  Stop();
  return true;
}

void Server::Stop() {
  if (!core_) return;
  core_->StopLoops();
  for (auto& thread : core_->threads) {
    if (thread.joinable()) thread.join();
  }
  core_->threads.clear();
}

}  // namespace internal

Result<void> ListenAndServe(const ServerOptions& options, Handler handler) {
  ::signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();
  // Blocked before listening, so that a signal sent once the port answers
  // is never handled the default way, and before the threads start, which
  // inherit the mask. A blocked signal waits in the signalfd instead.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (int signal : {SIGTERM, SIGINT, SIGQUIT, SIGHUP}) sigaddset(&stop_signals, signal);
  ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  int signal_fd = ::signalfd(-1, &stop_signals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signal_fd < 0) return Fail("signalfd: " + SystemReason(errno));

  unsigned threads = threadCount(options.threads);
  internal::Server::Core core(options, std::move(handler), threads);
  core.signals.emplace(*core.loops.front(), signal_fd);
  if (auto listened = core.Listen(); !listened) return listened;
  if (options.on_listening) {
    if (auto ready = options.on_listening(); !ready) return ready;
  }
  net::co_spawn(*core.loops.front(), core.AcceptLoop(), reportException);
  net::co_spawn(*core.loops.front(), core.ReadSignals(), reportException);
  // The calling thread runs the first loop, which also accepts.
  for (unsigned i = 1; i < threads; ++i) core.threads.emplace_back([&core, i] { core.Run(i); });
  core.Run(0);
  for (auto& thread : core.threads) thread.join();
  if (core.failure) return Unexpected(*core.failure);
  return {};
}

}  // namespace web
