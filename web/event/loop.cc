#include "web/event/loop.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <boost/asio/post.hpp>

#include "web/event/blocking.h"
#include "web/event/limits.h"
#include "web/event/stats.h"

namespace web::internal {

namespace {

// Bytes in the send queue of `conn`'s socket, sent or not, that its peer
// has not acknowledged.
size_t unsentBytes(Connection& conn) {
  int bytes = 0;
  if (::ioctl(conn.socket.native_handle(), SIOCOUTQ, &bytes) != 0) return 0;
  return static_cast<size_t>(bytes);
}

// Whether `conn`'s client has taken bytes of its reply since the last look.
bool tookSome(Connection& conn) {
  const size_t now = unsentBytes(conn);
  const bool took = now < conn.unsent;
  conn.unsent = now;
  return took;
}

bool hasLimit(Wait wait) { return wait != Wait::kNone && wait != Wait::kNextRequest; }

// Waits in which no request is in flight: a stop closes them.
bool notInFlight(Wait wait) { return wait == Wait::kNextRequest || wait == Wait::kHead; }

}  // namespace

Loop::Loop(net::io_context& context, const LoopLimits& limits, LoopsShared* shared)
    : context_(context),
      limits_(limits),
      shared_(shared),
      stats_(stats::internal::TakeBlock()),
      timer_(context) {
  if (limits_.clock == nullptr) return;
  // A clock of its own wakes the loop when it moves, in place of the timer.
  limits_.clock->Subscribe(this, [this](std::function<void()> done) {
    net::post(context_, [this, done = std::move(done)] {
      expire();
      done();
    });
  });
}

Loop::~Loop() {
  if (limits_.clock != nullptr) limits_.clock->Unsubscribe(this);
  stats::internal::GiveBack(stats_);
}

void Loop::link(Connection& conn, Wait wait) {
  List& to = list(wait);
  conn.wait = wait;
  conn.prev = to.last;
  conn.next = nullptr;
  if (to.last != nullptr) {
    to.last->next = &conn;
  } else {
    to.first = &conn;
  }
  to.last = &conn;
  if (notInFlight(wait) && !conn.side) stats::internal::Add(stats_, stats::kIdleConnections, 1);
}

void Loop::unlink(Connection& conn) {
  List& from = list(conn.wait);
  if (conn.prev != nullptr) {
    conn.prev->next = conn.next;
  } else {
    from.first = conn.next;
  }
  if (conn.next != nullptr) {
    conn.next->prev = conn.prev;
  } else {
    from.last = conn.prev;
  }
  conn.prev = conn.next = nullptr;
  if (notInFlight(conn.wait) && !conn.side) {
    stats::internal::Add(stats_, stats::kIdleConnections, -1);
  }
}

void Loop::Add(Connection& conn) {
  link(conn, Wait::kNone);
  conn.listed = true;
  // The gauges count the service's clients, not a side port's (the metrics).
  if (conn.side) {
    ++side_connections_;
  } else {
    stats::internal::Add(stats_, stats::kOpenConnections, 1);
  }
  conn.counted = shared_ != nullptr;
}

void Loop::Remove(Connection& conn) {
  ReleaseHead(conn);
  unlink(conn);
  conn.listed = false;
  uncount(conn);
  if (conn.side) {
    --side_connections_;
  } else {
    stats::internal::Add(stats_, stats::kOpenConnections, -1);
  }
  reportIfDrained();
}

void Loop::uncount(Connection& conn) {
  if (!conn.counted) return;
  conn.counted = false;
  if (conn.side) {
    shared_->side_open.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  const size_t was = shared_->open.fetch_sub(1, std::memory_order_relaxed);
  // The accept loop may be waiting for room.
  if (was == shared_->max_open && shared_->on_room) shared_->on_room();
}

std::chrono::milliseconds Loop::limitOf(Wait wait) const {
  switch (wait) {
    case Wait::kHead:
      return limits_.head_timeout;
    case Wait::kBody:
    case Wait::kBodyLine:
      return limits_.body_timeout;
    case Wait::kReply:
      return limits_.reply_timeout;
    case Wait::kDrain:
      // A stop gives a client less time to read the end of its reply.
      return stopping_ ? std::min(limits_.drain_timeout, kStopLinger) : limits_.drain_timeout;
    default:
      return std::chrono::milliseconds::max();
  }
}

void Loop::Enter(Connection& conn, Wait wait) {
  if (conn.wait == wait || conn.cut != Cut::kNone) return;
  unlink(conn);
  link(conn, wait);
  if (wait == Wait::kNextRequest || wait == Wait::kDrain) {
    // A connection that can be let go now makes room for a waiting accept.
    if (shared_ != nullptr && shared_->accept_waits.load(std::memory_order_relaxed)) {
      shared_->accept_waits.store(false, std::memory_order_relaxed);
      if (shared_->on_room) shared_->on_room();
    }
  }
  if (!hasLimit(wait)) {
    // Only a connection yet to send its first request needs the time: it
    // is spared from being let go for a moment (letGo).
    if (wait == Wait::kNextRequest && !conn.served) conn.deadline = now();
    return;
  }
  conn.deadline = now() + limitOf(wait);
  if (wait == Wait::kReply) conn.unsent = unsentBytes(conn);
  watch(conn.deadline);
  if (limits_.clock != nullptr) limits_.clock->WaitBegan();
}

void Loop::watch(Clock::time_point deadline) {
  // A clock of its own wakes the loop itself.
  if (limits_.clock != nullptr || deadline >= timer_at_) return;
  timer_at_ = deadline;
  timer_.expires_at(deadline);
  timer_.async_wait([this](const error_code& ec) {
    if (!ec) expire();
  });
}

void Loop::expire() {
  timer_at_ = Clock::time_point::max();
  const Clock::time_point now = this->now();
  Clock::time_point next = Clock::time_point::max();
  for (Wait wait : {Wait::kHead, Wait::kBody, Wait::kBodyLine, Wait::kReply, Wait::kDrain}) {
    while (Connection* conn = list(wait).first) {
      if (conn->deadline > now) {
        next = std::min(next, conn->deadline);
        break;
      }
      if (wait == Wait::kReply && tookSome(*conn)) {
        // The client is reading: its wait starts again, last in line.
        unlink(*conn);
        link(*conn, Wait::kReply);
        conn->deadline = now + limitOf(Wait::kReply);
        continue;
      }
      stats::internal::Add(stats_,
                           wait == Wait::kHead    ? stats::kHeadTimeouts
                           : wait == Wait::kReply ? stats::kReplyTimeouts
                                                  : stats::kBodyTimeouts,
                           1);
      cut(*conn, Cut::kTimedOut);
    }
  }
  if (next != Clock::time_point::max()) watch(next);
}

void Loop::cut(Connection& conn, Cut why) {
  conn.cut = why;
  unlink(conn);
  link(conn, Wait::kNone);
  error_code ec;
  if (why == Cut::kTimedOut) {
    // Its worker, resumed by the cancelled read or write, answers or closes.
    conn.socket.cancel(ec);
    return;
  }
  ReleaseHead(conn);
  if (conn.head_holder != nullptr) conn.head_holder->DropHead();
  conn.head_holder = nullptr;
  conn.socket.close(ec);
  uncount(conn);
}

Connection* Loop::oldestHolder(const Connection& conn) {
  // Each list is in the order its waits began; the two have different
  // limits, so their beginnings are compared.
  auto first = [&](Wait wait) {
    Connection* c = list(wait).first;
    return c == &conn ? c->next : c;
  };
  Connection* head = first(Wait::kHead);
  Connection* line = first(Wait::kBodyLine);
  if (head == nullptr || line == nullptr) return head != nullptr ? head : line;
  const auto began = [&](const Connection* c) { return c->deadline - limitOf(c->wait); };
  return began(line) < began(head) ? line : head;
}

bool Loop::ChargeHead(Connection& conn, size_t bytes) {
  const size_t charge = bytes + kHeadFixedCost;
  const size_t share = shared_ != nullptr ? shared_->head_share : limits_.head_memory_budget;
  head_bytes_ -= conn.head_charge;
  conn.head_charge = 0;
  while (head_bytes_ + charge > share) {
    Connection* oldest = oldestHolder(conn);
    if (oldest == nullptr) return false;
    stats::internal::Add(stats_, stats::kHeadsLetGo, 1);
    cut(*oldest, Cut::kLetGo);
  }
  conn.head_charge = charge;
  head_bytes_ += charge;
  return true;
}

void Loop::ReleaseHead(Connection& conn) {
  head_bytes_ -= conn.head_charge;
  freed_head_bytes_ += conn.head_charge;
  conn.head_charge = 0;
}

namespace {

// The waits with no request in progress, in the order their connections
// are let go: a body nobody reads first (its reply has gone), then a
// connection between requests, then an unfinished head.
constexpr Wait kLetGoOrder[] = {Wait::kDrain, Wait::kNextRequest, Wait::kHead};

}  // namespace

bool Loop::letGo(Wait wait) {
  Connection* oldest = list(wait).first;
  // A connection whose next request has arrived, not yet read, is about to
  // be served, and one that has only just connected is about to send its
  // first: both are passed over.
  // The search is bounded, so that a crowd of such connections costs
  // accepting little.
  const Clock::time_point new_since = now() - kFirstRequestGrace;
  // A side port's connection frees nothing of the main port's cap: it is
  // passed over too.
  size_t looked = 0;
  for (; oldest != nullptr; oldest = oldest->next) {
    error_code ec;
    const bool just_connected = !oldest->served && oldest->deadline > new_since;
    const bool spared = oldest->side || (wait == Wait::kNextRequest &&
                                         (just_connected || oldest->socket.available(ec) != 0));
    if (!spared) break;
    if (++looked == kLetGoSearch) return false;
  }
  if (oldest == nullptr) return false;
  stats::internal::Add(stats_, stats::kConnectionsLetGo, 1);
  cut(*oldest, Cut::kLetGo);
  return true;
}

bool Loop::LetGoOne() {
  for (Wait wait : kLetGoOrder) {
    if (letGo(wait)) return true;
  }
  return false;
}

void Loop::letGoHere(size_t hops, size_t rank) {
  // One kind of wait at a time over every loop, so that no loop lets go of
  // a connection of a kind that another loop would let go first.
  if (letGo(kLetGoOrder[rank])) return;
  const size_t loops = shared_ != nullptr ? shared_->loops.size() : 1;
  if (++hops == loops) {
    // No loop had one of this kind: the next kind, from this loop on.
    if (++rank == std::size(kLetGoOrder)) {
      if (shared_ != nullptr && shared_->on_nothing_to_let_go) shared_->on_nothing_to_let_go();
      return;
    }
    letGoHere(0, rank);
    return;
  }
  const size_t at =
      std::find(shared_->loops.begin(), shared_->loops.end(), this) - shared_->loops.begin();
  Loop* next = shared_->loops[(at + 1) % loops];
  net::post(next->context(), [next, hops, rank] { next->letGoHere(hops, rank); });
}

void Loop::reportIfDrained() {
  if (!stopping_ || open() != 0 || side_connections_ != 0 || !on_drained_) return;
  // Once only: the callback may start the end of the server.
  std::function<void()> drained = std::move(on_drained_);
  on_drained_ = nullptr;
  drained();
}

void Loop::BeginStop() {
  stopping_ = true;
  // Closing a waiting socket completes its wait with an error, whose
  // handler then drops the connection; none is destroyed during this loop.
  // A connection whose next request has arrived is served like one in flight.
  for (Connection* conn = list(Wait::kNextRequest).first; conn != nullptr;) {
    Connection* next = conn->next;
    error_code ec;
    if (conn->socket.available(ec) == 0) cut(*conn, Cut::kLetGo);
    conn = next;
  }
  while (Connection* conn = list(Wait::kHead).first) cut(*conn, Cut::kLetGo);
  reportIfDrained();
}

void Loop::CloseAll() {
  stopping_ = true;
  // What the disk thread does for the requests cut here is cut too: an
  // upload cut short puts no page in place.
  CancelBlockingJobs(context_);
  // A worker reads and writes through the socket object, never a descriptor
  // kept across a wait, so after the close every operation of its
  // connection fails at once, and no other file can take the number.
  for (List& each : lists_) {
    for (Connection* conn = each.first; conn != nullptr; conn = conn->next) {
      error_code ec;
      conn->socket.close(ec);
    }
  }
  reportIfDrained();
}

}  // namespace web::internal
