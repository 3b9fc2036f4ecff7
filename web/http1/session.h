// A session serves one connection's exchanges: read a request head, call
// the handler, write the reply, one request at a time and in order, with the request's body read
// on the handler's demand (sized or chunked), and what the handler left of
// it dropped while the reply is written and after it. Every
// wait on the client is one of its loop's waits (web/event/loop.h), under that
// wait's time limit. Used by one worker coroutine, on its loop's thread.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "web/event/connection.h"
#include "web/event/limits.h"
#include "web/event/loop.h"
#include "web/event/mapped_allocator.h"
#include "web/event/task.h"
#include "web/http1/exchange_record.h"
#include "web/http1/reply_send.h"
#include "web/http1/request_check.h"
#include "web/http1/unread_body.h"
#include "web/message/handler.h"
#include "web/message/request.h"

namespace web::internal {

// What the sessions of a listener serve with: its handler, the largest head
// it takes, and who is told of each exchange. Lives as long as the loops.
struct SessionConfig {
  Handler handler;
  size_t max_header_bytes = kMaxHeaderBytes;
  // Called after each reply, on the loop's thread (ServerOptions::on_exchange).
  std::function<void(const ExchangeRecord&)> on_exchange = nullptr;
  bool exchange_details = true;

  // Whether the records name the client: its address is then read once per
  // connection, as soon as it is accepted, while the client is surely there.
  bool NamesPeer() const { return on_exchange != nullptr && exchange_details; }
};

// Drops what is left of `rest` as it arrives, in the connection's drain
// wait under its time limit; true once all of it is dropped, false when the
// connection is to close.
Task<bool> DropRest(Connection& conn, UnreadBody& rest);

// Closes `conn`, its last reply sent. With input left unread (`unread`, or
// `rest`, or in the socket), or during a stop, its sending side is shut
// first and what the client still sends is dropped (DropRest) until the
// client closes its side; otherwise it closes at once.
Task<void> CloseGracefully(Connection& conn, UnreadBody& rest, bool unread = false);

// What one request in flight needs (its head's fields, the request, the
// reply), taken from a pool of the thread when a head arrives and given back
// when the reply is sent.
struct Exchange;

// The state of one worker coroutine: reads requests of the connection it
// serves, calls the handler and writes the replies, one at a time, in
// order. The handler's body reads come back here through the BodyReader
// interface. Buffers and fields stay with the session from connection to
// connection; nothing of one connection is left in them for the next.
class Session final : public BodyReader, public HeadHolder {
 public:
  explicit Session(Loop& loop);
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Begins serving `conn`, on which bytes of its next request have arrived,
  // as `config` says.
  void Take(std::unique_ptr<Connection> conn, const SessionConfig& config);
  // Reads one request, answers it and returns whether the connection stays
  // open for the next.
  Task<bool> ServeOne();
  // True when bytes of a next request are already buffered (pipelining).
  bool HasBuffered() const { return buffer_.size() > 0; }
  // Ends serving the connection: returns it to wait for its next request
  // when `open`, else closes it.
  std::unique_ptr<Connection> Release(bool open);

  Task<Result<size_t>> ReadSome(std::span<char> out) override;
  // Frees the buffer of the unfinished head that the connection waits on.
  void DropHead() override {
    buffer_.clear();
    buffer_.shrink_to_fit();
  }

 private:
  // kIdle: no part of a request has arrived; the connection is to wait
  // for one without holding the worker.
  enum class Head { kReady, kClosed, kTooLarge, kTimedOut, kIdle };

  Socket& socket() { return conn_->socket; }
  // Reads the rest of a head begun in buffer_, waiting for it as need be.
  Task<Head> readHead(size_t& head_size);
  Head readArrivedHead(size_t& head_size);
  Head findHead(size_t& head_size, size_t& scanned);
  Head endHead(Head head);
  // What the head's buffer grows to when room for the next read is made.
  size_t nextHeadCapacity() const;
  void keepScratch(size_t from);
  Rejection parseHead(size_t head_size);
  void refuse(const Rejection& rejection, ReplyFraming& framing);
  // Whether the request is HEAD, whose reply has no body whatever its
  // status; `parsed` when its head was, not refused.
  bool isHead(bool parsed) const;
  bool mustClose() const;
  bool handlerAsksToClose() const;
  // Sets what is dropped of the body the handler left; false when the
  // connection must close for it.
  bool keepWithUnread();
  Task<bool> dropUnread();
  Task<Result<size_t>> readChunked(std::span<char> out);
  // Receives more of a chunk line or trailer into buffer_, charged to the
  // budget of unfinished heads while it waits.
  Task<Result<size_t>> receiveLine();
  // Receives bytes of the body into `out`, waiting for them if need be.
  // Fails with "unexpected EOF" when the peer has gone, the wait's timeout,
  // or the system's reason, and marks the body failed.
  Task<Result<size_t>> receive(std::span<char> out);
  Result<size_t> failBody(std::string reason);
  Task<void> closeGracefully();
  void dropExchange();
  // Tells the server's on_exchange of the exchange just ended.
  void tellExchange(bool refused, bool sent, std::chrono::steady_clock::time_point began,
                    uint64_t sent_before);

  Loop& loop_;
  const SessionConfig* config_ = nullptr;  // of the connection served
  std::unique_ptr<Connection> conn_;       // the connection served; null between connections
  boost::beast::basic_flat_buffer<MappedAllocator<char>> buffer_;
  // The head being read: in buffer_, or in the thread's head scratch until
  // keepScratch moves what follows it into buffer_.
  std::string_view head_;
  std::string_view scratch_data_;
  std::optional<ScratchLoan> scratch_loan_;  // while scratch_data_ is in the head scratch
  // The request in flight, from its head until its reply is sent; null
  // while the connection waits for a request.
  std::unique_ptr<Exchange> ex_;
  bool continue_pending_ = false;
  bool body_failed_ = false;  // reading the body failed; the connection must close
  std::string body_error_;
  // What the handler left of the body, dropped while and after its reply
  // is written.
  UnreadBody unread_;
};

}  // namespace web::internal
