// Work that waits on the disk (a file's sync, a large copy) run beside the
// event loop, so that the loop serves its other connections meanwhile.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <exception>
#include <functional>

#include "web/event/task.h"

namespace web {

// What a blocking job knows of the server it works for: whether a stop has
// cut it short, and its claim on the one step that must not be cut, such
// as the rename that puts a new page in place. A stop and the claim race;
// whichever comes first wins, so that a job cut short never puts anything
// in place, and one that has begun to do so is never cut.
class BlockingJob {
 public:
  // True once a stop at once has cut the job short, before it committed:
  // it should stop where it is and leave nothing behind.
  bool Cancelled() const { return state_.load() == kCancelled; }
  // Claims the commit: true when the job may now put its work in place, no
  // stop cutting it from then on; false when a stop came first, and it must not.
  [[nodiscard]] bool Commit() {
    int running = kRunning;
    return state_.compare_exchange_strong(running, kCommitting) || running == kCommitting;
  }
  // Cuts the job short unless it has committed; from the stop.
  void Cancel() {
    int running = kRunning;
    state_.compare_exchange_strong(running, kCancelled);
  }

 private:
  static constexpr int kRunning = 0;
  static constexpr int kCancelled = 1;
  static constexpr int kCommitting = 2;
  std::atomic<int> state_{kRunning};
};

// Runs `work` on a thread beside the caller's event loop and resumes the
// caller on its loop when `work` is done; an exception of `work` is thrown
// to the caller. Each loop has one such thread, started at its first job,
// which runs the loop's jobs one at a time in order. When the loop ends, the
// jobs given to it still run to their end first: none is cut off halfway.
Task<void> RunBlocking(std::function<void(BlockingJob&)> work);
Task<void> RunBlocking(std::function<void()> work);

// Gives `work` to the thread beside the event loop of `loop` as RunBlocking
// does, without waiting for it: the caller goes on, and `done` is called on
// the loop once `work` has run, with what it threw, if anything. For work
// that a coroutine overlaps with its own, such as writing one block of a
// file while it reads the next.
void StartBlocking(const boost::asio::any_io_executor& loop, std::function<void(BlockingJob&)> work,
                   std::function<void(std::exception_ptr)> done);

// Cuts short every job of the loop `context` that has not committed,
// waiting or running: for a stop that closes every connection at once.
// Returns at once; the jobs see it at their next look.
void CancelBlockingJobs(boost::asio::execution_context& context);

}  // namespace web
