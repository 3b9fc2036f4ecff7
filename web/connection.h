// One connection's exchanges: read a request head, call the handler, write
// the reply, one request at a time and in order, with the request's body read
// on the handler's demand (sized or chunked) and drained after it. Used by
// one worker coroutine, on its event loop's thread.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "web/reply_send.h"
#include "web/request.h"
#include "web/result.h"
#include "web/socket.h"
#include "web/task.h"
#include "web/workers.h"

namespace web::internal {

// Bytes asked of the socket per read while a request head arrives.
inline constexpr size_t kHeadReadSize = 8192;

// Where request heads are read, one per event-loop thread: a head that
// arrives whole in one read is parsed there before the worker suspends, so a
// connection needs no buffer of its own for it.
std::span<char> HeadScratch();

// A request that is refused before the handler sees it.
struct Rejection {
  int status = 0;  // 0: the request is well formed
  std::string reason;
};

// What one request in flight needs (its head's parser, the request, the
// reply), taken from a pool of the thread when a head arrives and given back
// when the reply is sent.
struct Exchange;

// The state of one worker: reads requests of the connection it serves,
// calls the handler and writes the replies, one at a time, in order. The
// handler's body reads come back here through the BodyReader interface.
// Buffers and fields stay with the worker from connection to connection;
// nothing of one connection is left in them for the next.
class Conn final : public BodyReader {
 public:
  explicit Conn(Workers& workers);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Begins serving `conn`, whose next request begins with `arrived` (read
  // into the thread's head scratch, or elsewhere).
  void Take(std::unique_ptr<Connection> conn, std::string_view arrived) {
    conn_ = std::move(conn);
    arrived_ = arrived.size();
    std::span<char> scratch = HeadScratch();
    if (arrived.data() != scratch.data()) std::memcpy(scratch.data(), arrived.data(), arrived_);
    continue_pending_ = false;
    body_failed_ = false;
    body_malformed_ = false;
    body_error_.clear();
  }
  // Reads one request, answers it and returns whether the connection stays
  // open for the next.
  Task<bool> ServeOne();
  // True when bytes of a next request are already buffered (pipelining).
  bool HasBuffered() const { return buffer_.size() > 0; }
  // Ends serving the connection: returns it to be parked when `open`, else
  // closes it.
  std::unique_ptr<Connection> Release(bool open) {
    // A reply that failed to send leaves its request behind.
    if (ex_) dropExchange();
    buffer_.clear();
    if (buffer_.capacity() > kKeptBufferBytes) buffer_.shrink_to_fit();
    head_ = {};
    scratch_data_ = {};
    arrived_ = 0;
    std::unique_ptr<Connection> conn = std::move(conn_);
    if (!open) conn.reset();
    return conn;
  }

  Task<Result<size_t>> ReadSome(std::span<char> out) override;

 private:
  // A read buffer larger than this (after a long head or body) is freed
  // when the connection it served is released.
  static constexpr size_t kKeptBufferBytes = 2 * kHeadReadSize;

  // kIdle: no part of a request has arrived; the connection is to wait
  // for one without holding the worker.
  enum class Head { kReady, kClosed, kTooLarge, kIdle };

  Socket& socket() { return conn_->socket; }
  Task<Head> readHead(size_t& head_size);
  Task<Head> readHeadAtOnce(size_t& head_size);
  void keepScratch(size_t from);
  Rejection parseHead(size_t head_size);
  Rejection buildRequest(size_t head_size);
  ReplyFraming refuse(const Rejection& rejection);
  bool mustClose() const;
  bool handlerAsksToClose() const;
  Task<Result<size_t>> readChunked(std::span<char> out);
  // Receives bytes of the body into `out`, waiting for them if need be.
  // Fails with "unexpected EOF" when the peer has gone, or the system's
  // reason, and marks the body failed.
  Task<Result<size_t>> receive(std::span<char> out);
  Task<bool> drainBody();
  Task<void> closeGracefully();
  void dropExchange();

  Workers& workers_;
  std::unique_ptr<Connection> conn_;  // the connection served; null between connections
  boost::beast::flat_buffer buffer_;
  // The head being read: in buffer_, or in the thread's head scratch until
  // keepScratch moves what follows it into buffer_.
  std::string_view head_;
  std::string_view scratch_data_;
  // Bytes of the next request already in the head scratch, read for the
  // connection while it was parked.
  size_t arrived_ = 0;
  // The request in flight, from its head until its reply is sent; null
  // while the connection waits for a request.
  std::unique_ptr<Exchange> ex_;
  bool continue_pending_ = false;
  bool body_failed_ = false;     // reading the body failed; the connection must close
  bool body_malformed_ = false;  // ... because the body's framing is broken
  std::string body_error_;
};

}  // namespace web::internal
