// The HTTP/1.1 server: one event-loop thread per core, keep-alive and
// pipelining. A connection is served by a coroutine of its thread while a
// request is in flight; between requests it holds only its socket. Handlers
// run on the event-loop threads, many at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "web/handler.h"
#include "web/limits.h"
#include "web/response_writer.h"
#include "web/result.h"

namespace web {

// One finished exchange, as ServerOptions::on_exchange is told of it. The
// views last for the call only.
struct ExchangeRecord {
  std::string_view peer{};  // the client's address and port, "192.0.2.1:4711", "[::1]:4711"
  // As the request said them; empty for a head the server refused.
  std::string_view method{};
  std::string_view target{};
  std::string_view host{};
  int status = 0;
  // Bytes of the reply (head and body) written to the socket; when the
  // client went away during the reply, what was written before, at least.
  uint64_t bytes_sent = 0;
  // From the moment the head was whole (or refused) to the last write of
  // the reply, so the time the handler and the client's reading took.
  std::chrono::nanoseconds duration{0};
  ReplyKind kind = ReplyKind::kOther;
  std::string_view note{};  // ResponseWriter::SetNote's detail
  bool complete = true;     // false when the reply could not be sent whole
};

struct ServerOptions {
  // "host:port", ":port", "" (port 80 on every interface), "[v6]:port", or a
  // host name resolved when listening starts.
  std::string address;
  // Largest request head (request line and header fields) accepted; larger gets 431.
  size_t max_header_bytes = 1 << 20;
  // Time limits while the server waits on a client (web/limits.h): for the
  // rest of a request head, for the next bytes of a body, for the client to
  // take bytes of its reply. A connection between requests has none.
  std::chrono::milliseconds head_timeout = kHeadTimeout;
  std::chrono::milliseconds body_timeout = kBodyTimeout;
  std::chrono::milliseconds reply_timeout = kReplyTimeout;
  // How long in all the rest of a body the handler did not read is read
  // and dropped after its reply.
  std::chrono::milliseconds drain_timeout = kDrainTimeout;
  // Memory that unfinished request heads may hold, all loops together,
  // shared out evenly among them; each loop's share is at least what two of
  // the largest heads take.
  size_t head_memory_budget = kHeadMemoryBudget;
  // Connections open at once at most; 0: the descriptor limit less
  // kDescriptorHeadroom (or an eighth of it). Past it, the connections that
  // waited longest with no request in progress are let go.
  size_t max_connections = 0;
  // Event-loop threads; 0 means one per processor the process may run on.
  unsigned threads = 0;
  // How long a stop waits for the requests in flight before it closes
  // their connections.
  std::chrono::milliseconds grace_period = std::chrono::seconds(30);
  // Told one line at a time how a stop goes ("stopping: ..."), on the thread
  // that accepts; unset, nothing is told.
  std::function<void(const std::string&)> notice = nullptr;
  // Called once the socket listens, on the calling thread and before any
  // serving thread starts, so that a restriction it puts on its thread
  // binds every thread of the server. An error stops the start-up and is
  // what ListenAndServe returns.
  std::function<Result<void>()> on_listening = nullptr;
  // Called after each reply, also one refusing a head (400, 408, 431, 505),
  // on the event-loop thread that sent it: it must be quick and must not
  // block. Unset, nothing of the sort is gathered.
  std::function<void(const ExchangeRecord&)> on_exchange = nullptr;
  // Whether the records carry the peer, the duration and the note's detail,
  // which cost a clock read or two and a copy per request; without, they
  // are empty and zero.
  bool exchange_details = true;
};

// Listens on options.address and serves `handler` until a stop signal:
// - SIGTERM or SIGINT: the listening socket and idle connections are closed
//   at once; every request in flight (its body included) is finished, its
//   connection closed after it (a reply not yet begun says "Connection:
//   close"), and the connections still open after options.grace_period are
//   closed.
// - A second SIGTERM or SIGINT, or SIGQUIT: every connection is closed at
//   once. Requests cut short end as if their clients had left.
// - SIGHUP is ignored.
// Returns success once stopped, with every serving thread joined and
// nothing of a request left open. Returns an error when the address cannot
// be listened on, or accepting failed for good; temporary accept failures
// (out of descriptors) are retried. The four signals are blocked in the
// calling thread from the call on, also after it returns, and read from a
// descriptor, so they interrupt no system call.
[[nodiscard]] Result<void> ListenAndServe(const ServerOptions& options, Handler handler);

}  // namespace web
