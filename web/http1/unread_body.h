// The rest of a request body that its handler did not read, read from the
// socket and dropped while the reply is written and after it, so that a
// client that sends all of its body before it reads is never stuck, and a
// close never resets a reply the client has yet to read. Within the limits
// of web/event/limits.h: kMaxDrain bytes on the wire, kDrainTimeout in all (the
// latter kept by the loop's drain wait). Used on its socket's loop thread.
#pragma once

#include <cstdint>

#include "web/event/socket.h"

namespace web::internal {

class UnreadBody {
 public:
  enum class Step : uint8_t {
    kMore,    // nothing more has arrived yet: wait for the socket to be readable
    kEnded,   // all of it is dropped (a body read to its end: the client closed)
    kFailed,  // the client sent more than may be read for it, or is gone
  };

  // Being dropped: neither ended nor failed yet.
  bool active() const { return mode_ == Mode::kSized || mode_ == Mode::kToEnd; }
  bool failed() const { return mode_ == Mode::kFailed; }

  // The body ends `bytes` bytes on, and the connection serves the next
  // request after it; no more than that is read.
  void DropSized(uint64_t bytes) {
    mode_ = bytes > 0 ? Mode::kSized : Mode::kNone;
    left_ = bytes;
  }
  // Whatever the client sends is read until it closes its side, and fails
  // once more than `limit` bytes have come: the connection then closes.
  void DropToEnd(uint64_t limit) {
    mode_ = Mode::kToEnd;
    left_ = limit;
  }
  // Takes from the limit bytes that were read already.
  void Count(uint64_t bytes);

  // Reads and drops what has arrived, without waiting. Once ended it is
  // inactive again, ready for the connection's next body.
  Step DropArrived(Socket& socket);

 private:
  enum class Mode : uint8_t { kNone, kSized, kToEnd, kFailed };
  uint64_t left_ = 0;  // kSized: bytes of the body still due; kToEnd: bytes still allowed
  Mode mode_ = Mode::kNone;
};

}  // namespace web::internal
