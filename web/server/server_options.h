// What a server is started with: where it listens, its limits (defaults
// in web/event/limits.h), its threads, the stop's grace period, and the hooks it
// calls as it starts, stops and answers.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "web/event/clock.h"
#include "web/event/limits.h"
#include "web/http1/exchange_record.h"
#include "web/message/handler.h"

namespace web {

// A second port that the same loops serve with a handler of its own, such
// as a metrics endpoint. It is bound with the main one, before on_listening;
// its requests are not told to on_exchange; and its connections count
// against a reserve of their own (kSidePortReserve), not against the main
// port's cap, so that it answers while the main port is full.
struct SidePort {
  std::string name;     // what its start-up errors begin with: "metrics"
  std::string address;  // as ServerOptions::address
  Handler handler;
};

struct ServerOptions {
  // "host:port", ":port", "" (port 80 on every interface), "[v6]:port", or a
  // host name resolved when listening starts.
  std::string address;
  // Largest request head (request line and header fields) accepted; larger gets 431.
  size_t max_header_bytes = kMaxHeaderBytes;
  // Time limits while the server waits on a client (web/event/limits.h): for the
  // rest of a request head, for the next bytes of a body, for the client to
  // take bytes of its reply. A connection between requests has none.
  std::chrono::milliseconds head_timeout = kHeadTimeout;
  std::chrono::milliseconds body_timeout = kBodyTimeout;
  std::chrono::milliseconds reply_timeout = kReplyTimeout;
  // How long in all the rest of a body the handler did not read is read
  // and dropped after its reply.
  std::chrono::milliseconds drain_timeout = kDrainTimeout;
  // The clock those limits run by: null for the steady clock. Tests set a
  // ManualClock, which they move, and which must outlive the server.
  ManualClock* clock = nullptr;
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
  std::chrono::milliseconds grace_period = kGracePeriod;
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
  // Whether the records carry the peer and the note's detail, which cost a
  // copy or two per request; without, they are empty. The duration is
  // measured either way.
  bool exchange_details = true;
  // A second port served beside the main one; none when unset.
  std::optional<SidePort> side_port = std::nullopt;
};

}  // namespace web
