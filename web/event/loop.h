// The connections of one event loop as the loop keeps them: which wait each
// is in (for its next request, for the rest of its request head, for bytes
// of its body or the rest of a line of its framing, for its client to take
// the reply, for the rest of a body nobody reads, or none while it is
// served), the time limits of those waits, the memory its unfinished head
// or body line holds, and letting connections go when descriptors or that
// memory run short. Everything here runs on the loop's thread, except the counts that
// a stop reads and the count of open connections that the loops share.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "web/event/clock.h"
#include "web/event/connection.h"
#include "web/event/limits.h"
#include "web/event/socket.h"
#include "web/event/stats.h"

namespace web::internal {

class Loop;

// The time limits and memory budget a loop keeps (web/event/limits.h says why
// each is what it is).
struct LoopLimits {
  std::chrono::milliseconds head_timeout = kHeadTimeout;
  std::chrono::milliseconds body_timeout = kBodyTimeout;
  std::chrono::milliseconds reply_timeout = kReplyTimeout;
  std::chrono::milliseconds drain_timeout = kDrainTimeout;
  // For a loop of its own; the loops of a server share theirs out (LoopsShared).
  size_t head_memory_budget = kHeadMemoryBudget;
  // The clock the limits run by, when not the steady clock (tests).
  ManualClock* clock = nullptr;
};

// What the loops of one server share.
struct LoopsShared {
  // Connections holding a descriptor, on every loop, and the most there may
  // be. Counted up by the accept loop as it takes each, before its loop
  // lists it, so that accepting never runs past the cap.
  std::atomic<size_t> open{0};
  size_t max_open = std::numeric_limits<size_t>::max();
  // Connections of a side port, counted apart (kSidePortReserve).
  std::atomic<size_t> side_open{0};
  // Told, on the loop where it happens, that a connection ended with every
  // connection allowed open, or could now be let go while accepting waits
  // for room; and that no loop had one to let go.
  std::function<void()> on_room;
  std::function<void()> on_nothing_to_let_go;
  // Accepting waits for room, with nothing left to let go.
  std::atomic<bool> accept_waits{false};
  // Each loop's part of the memory that unfinished heads may hold.
  size_t head_share = std::numeric_limits<size_t>::max();
  // Every loop, so that one with nothing to let go passes the turn on.
  std::vector<Loop*> loops;
};

class Loop {
 public:
  using Clock = std::chrono::steady_clock;

  // `shared` may be null: a loop of its own, with no cap on connections.
  Loop(net::io_context& context, const LoopLimits& limits, LoopsShared* shared);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  net::io_context& context() { return context_; }

  // Lists a newly accepted connection as served; the accept loop has
  // counted it in LoopsShared::open already.
  void Add(Connection& conn);
  // Takes `conn` off its list; called by its destructor.
  void Remove(Connection& conn);
  // Moves `conn` into `wait`. A body or reply wait runs out its time limit
  // from now; a head or drain wait from when it began, since the connection
  // stays in it until the head is whole or the body dropped. A reply wait whose limit runs out
  // while the client has taken bytes of the reply since it began starts again: the socket reports
  // room only once the client has taken a good part of a send buffer of megabytes, which a slow
  // reader takes longer than the limit to do. Let-go connections stay where they are.
  void Enter(Connection& conn, Wait wait);

  // Charges `conn`'s unfinished head (or body line) with `bytes` of buffer,
  // plus the fixed cost of a connection. While that would cross this loop's
  // share of the budget, the oldest other unfinished head or body line is
  // let go; false when nothing is left to let go and it still would.
  [[nodiscard]] bool ChargeHead(Connection& conn, size_t bytes);
  void ReleaseHead(Connection& conn);
  // Lets go of the connection of this loop that has waited longest with no
  // request in progress: dropping a body nobody reads first (its reply has
  // gone), then waiting for its next request, then with an unfinished head.
  // False when there is none.
  bool LetGoOne();
  // Lets go of one such connection on this loop or, when it has none, on
  // the next loops in turn; tells LoopsShared::on_nothing_to_let_go when no
  // loop had one.
  void LetGoAnywhere() { letGoHere(0, 0); }

  // The stop. BeginStop closes the connections between requests (but those
  // whose next request has arrived) and those with an unfinished head; a
  // request in flight is answered with "Connection: close", and no
  // connection waits for a request from then on. CloseAll closes every
  // connection: a worker serving one sees its reads and writes fail and
  // ends as when a client leaves.
  void BeginStop();
  void CloseAll();
  bool stopping() const { return stopping_; }
  // Called on this loop once a stop has begun and no connection is open
  // any more; at most once.
  void OnDrained(std::function<void()> drained) { on_drained_ = std::move(drained); }
  // Open connections, and those of them with no request in flight
  // (waiting for one, or for the rest of its head); from any thread.
  size_t open() const { return gauge(stats::kOpenConnections); }
  size_t waiting() const { return gauge(stats::kIdleConnections); }
  // Makes the calling thread, which runs this loop from now on, count in
  // the loop's stats block; CountHere(false) when it stops.
  void CountHere(bool here) { stats::internal::CountIn(here ? &stats_ : nullptr); }
  // Memory charged to unfinished heads on this loop, and what was charged
  // to heads that have ended since the last call.
  size_t head_bytes() const { return head_bytes_; }
  size_t TakeFreedHeadBytes() { return std::exchange(freed_head_bytes_, 0); }

 private:
  struct List {
    Connection* first = nullptr;
    Connection* last = nullptr;
  };
  List& list(Wait wait) { return lists_[static_cast<size_t>(wait)]; }
  void link(Connection& conn, Wait wait);
  void unlink(Connection& conn);
  // Ends `conn`'s wait and closes it (kLetGo), or ends its wait for its
  // worker to answer (kTimedOut).
  void cut(Connection& conn, Cut why);
  // Takes `conn`'s descriptor off the count of open connections.
  void uncount(Connection& conn);
  // The unfinished head or body line that began to wait first, other than `conn`.
  Connection* oldestHolder(const Connection& conn);
  std::chrono::milliseconds limitOf(Wait wait) const;
  void watch(Clock::time_point deadline);
  void expire();
  // Lets go of the oldest connection in a wait of `rank` in the order they
  // are let go, on this loop or the loops after it (`hops` of them tried
  // already), or of the next rank when none has one.
  void letGoHere(size_t hops, size_t rank);
  bool letGo(Wait wait);
  void reportIfDrained();
  Clock::time_point now() const { return limits_.clock ? limits_.clock->Now() : Clock::now(); }
  size_t gauge(stats::Slot slot) const {
    return static_cast<size_t>(stats_.slots[slot].load(std::memory_order_relaxed));
  }

  net::io_context& context_;
  const LoopLimits limits_;
  LoopsShared* const shared_;
  // What this loop counts, its connection gauges among them: written on
  // this loop only, read by a stop and by scrapes elsewhere.
  stats::internal::Block& stats_;
  std::array<List, kWaits> lists_;
  // Wakes the loop when the first wait with a time limit runs out.
  net::steady_timer timer_;
  Clock::time_point timer_at_ = Clock::time_point::max();
  size_t head_bytes_ = 0;
  size_t freed_head_bytes_ = 0;
  size_t side_connections_ = 0;  // open on this loop, which the gauges leave out
  bool stopping_ = false;
  std::function<void()> on_drained_;
};

// A connection's stay in one of its loop's waits: entered when made, and
// left (the connection being served again) when it goes, on every path out
// of its scope. A `holder` given is told to drop what it holds should the
// loop let the connection go meanwhile.
class [[nodiscard]] WaitScope {
 public:
  WaitScope(Connection& conn, Wait wait, HeadHolder* holder = nullptr) : conn_(conn) {
    conn.loop.Enter(conn, wait);
    conn.head_holder = holder;
  }
  ~WaitScope() {
    conn_.head_holder = nullptr;
    conn_.loop.Enter(conn_, Wait::kNone);
  }
  WaitScope(const WaitScope&) = delete;
  WaitScope& operator=(const WaitScope&) = delete;

 private:
  Connection& conn_;
};

}  // namespace web::internal
