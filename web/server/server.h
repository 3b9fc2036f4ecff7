// The HTTP/1.1 server: one event-loop thread per core, keep-alive and
// pipelining. A connection is served by a coroutine of its thread while a
// request is in flight; between requests it holds only its socket. Handlers
// run on the event-loop threads, many at once.
#pragma once

#include "base/result.h"
#include "web/message/handler.h"
#include "web/server/server_options.h"

namespace web {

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
