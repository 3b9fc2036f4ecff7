// The HTTP/1.1 server: one event-loop thread per core, keep-alive and
// pipelining. A connection is served by a coroutine of its thread while a
// request is in flight; between requests it holds only its socket. Handlers
// run on the event-loop threads, many at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "web/handler.h"
#include "web/limits.h"
#include "web/result.h"

namespace web {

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
