// An accepted connection as its event loop keeps it: its socket, the wait
// it is in and that wait's deadline, the memory its unfinished head holds,
// and what it has sent. It lives from Loop::Add until the server closes it,
// on its loop's thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "web/event/socket.h"

namespace web::internal {

class Loop;

// What a connection waits on. Each wait is a list of the loop, in the order
// the waits began: since every wait of a kind has the same time limit, the
// first of a list is the first to run out.
enum class Wait : uint8_t {
  kNone,         // served: the server reads, works or writes
  kNextRequest,  // a reply sent, nothing of the next request yet: no limit
  kHead,         // part of a request head arrived, the rest has not
  kBody,         // the handler asked for body bytes that have not arrived
  kBodyLine,     // ... and part of a chunk line or trailer, held in memory, has
  kReply,        // the client has not taken what was sent of its reply
  kDrain,        // the reply sent, the rest of a body nobody reads is dropped
};
inline constexpr size_t kWaits = 7;

// Why the loop ended a connection's wait, when the client did not.
enum class Cut : uint8_t { kNone, kTimedOut, kLetGo };

// What holds the buffer of a connection's unfinished head (or body line), so
// that one let go frees its memory at once rather than when its worker next
// runs.
class HeadHolder {
 public:
  virtual void DropHead() = 0;

 protected:
  ~HeadHolder() = default;
};

// An accepted connection, from Loop::Add until it is destroyed.
struct Connection {
  Connection(Socket s, Loop& l) : socket(std::move(s)), loop(l) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Socket socket;
  Loop& loop;
  Connection* prev = nullptr;  // in the list of its wait
  Connection* next = nullptr;
  // When its wait's time limit runs out; for a wait for the first request,
  // which has none, when the wait began.
  std::chrono::steady_clock::time_point deadline{};
  // Bytes of its reply in its socket's send queue when its reply wait began
  // or last made progress: a client that takes some keeps its connection.
  size_t unsent = 0;
  size_t head_charge = 0;  // memory charged to its unfinished head or body line
  // While it waits for the rest of its head or of a body line: the worker
  // holding it.
  HeadHolder* head_holder = nullptr;
  Wait wait = Wait::kNone;
  Cut cut = Cut::kNone;  // set when the loop ends a wait; the connection then closes
  // Bytes written to its socket so far, replies and "100 Continue" alike.
  uint64_t sent_bytes = 0;
  // Its client's address as the exchange records give it, made on its
  // first exchange when something reads those.
  std::unique_ptr<const std::string> peer;
  bool listed = false;
  bool served = false;   // a request of it has been read
  bool side = false;     // it came to a side port and counts against its reserve
  bool counted = false;  // its descriptor counts against the cap on connections
};

// The client's address and port of `socket` as exchange records give it:
// "192.0.2.1:4711" (also for an IPv4 client of an IPv6 socket),
// "[2001:db8::1]:4711"; "-" when it cannot be had.
std::string PeerText(const Socket& socket);

}  // namespace web::internal
