// The HTTP/1.1 server: one event-loop thread per core, keep-alive and
// pipelining. A connection is served by a coroutine of its thread while a
// request is in flight; between requests it holds only its socket. Handlers
// run on the event-loop threads, many at once.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "web/handler.h"
#include "web/result.h"

namespace web {

struct ServerOptions {
  // "host:port", ":port", "" (port 80 on every interface), "[v6]:port", or a
  // host name resolved when listening starts.
  std::string address;
  // Largest request head (request line and header fields) accepted; larger gets 431.
  size_t max_header_bytes = 1 << 20;
  // Event-loop threads; 0 means one per core.
  unsigned threads = 0;
  // Called once the socket listens, on the calling thread and before any
  // serving thread starts, so that a restriction it puts on its thread
  // binds every thread of the server. An error stops the start-up and is
  // what ListenAndServe returns.
  std::function<Result<void>()> on_listening = nullptr;
};

// Listens on options.address and serves `handler` until the process ends.
// Returns only with an error: the address cannot be listened on, or accepting
// failed for good. Temporary accept failures (out of descriptors) are retried.
[[nodiscard]] Result<void> ListenAndServe(const ServerOptions& options, Handler handler);

}  // namespace web
