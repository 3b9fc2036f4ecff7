#include "web/http1/unread_body.h"

#include <algorithm>
#include <array>
#include <span>

#include "web/event/limits.h"
#include "web/event/task.h"

namespace web::internal {

namespace {

// Where dropped bytes are received, one per event-loop thread: a drop reads
// what has arrived and returns before anything can suspend.
std::span<char> dropScratch() {
  thread_local std::array<char, kDropChunk> scratch;
  return scratch;
}

}  // namespace

void UnreadBody::Count(uint64_t bytes) {
  if (mode_ != Mode::kToEnd) return;
  if (bytes > left_) {
    mode_ = Mode::kFailed;
    return;
  }
  left_ -= bytes;
}

UnreadBody::Step UnreadBody::DropArrived(Socket& socket) {
  ScratchLoan loan;
  std::span<char> scratch = dropScratch();
  while (active()) {
    // A sized body is read no further than its end: what follows is the
    // next request. The rest is read one byte past its limit, to see
    // whether the client is done.
    const uint64_t want = mode_ == Mode::kSized ? left_ : left_ + 1;
    const IoOutcome got = ReceiveNow(socket, scratch.data(),
                                     static_cast<size_t>(std::min<uint64_t>(want, scratch.size())));
    switch (got.kind) {
      case IoOutcome::kWouldBlock:
        return Step::kMore;
      case IoOutcome::kEnd:
        // The client closed its side: the end of a body read to its end,
        // the loss of a sized one.
        mode_ = mode_ == Mode::kToEnd ? Mode::kNone : Mode::kFailed;
        break;
      case IoOutcome::kFailed:
        mode_ = Mode::kFailed;
        break;
      case IoOutcome::kDone:
        if (got.bytes > left_) {
          mode_ = Mode::kFailed;
        } else {
          left_ -= got.bytes;
          if (mode_ == Mode::kSized && left_ == 0) mode_ = Mode::kNone;
        }
        break;
    }
  }
  return mode_ == Mode::kFailed ? Step::kFailed : Step::kEnded;
}

}  // namespace web::internal
