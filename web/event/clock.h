// The time by which event loops run out the limits of their waits: the
// steady clock, or a clock that a test sets and moves, so that a test of a
// time limit takes no time and holds on a loaded machine as on an idle one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace web {

// A clock that stands still until it is moved. The loops that keep time by
// it are woken by each move to run out what has run out, and tell it of
// every wait with a time limit that begins, so that a test can wait for one
// before it moves the clock. Used by any thread.
class ManualClock {
 public:
  using Clock = std::chrono::steady_clock;
  // What a loop is woken by: it runs out its waits on its own thread, then
  // calls `done`.
  using Wake = std::function<void(std::function<void()> done)>;

  Clock::time_point Now() const;

  // Moves the clock on by `by`, and returns once every loop keeping time by
  // it has looked at what ran out (or 10 s have passed).
  void Advance(std::chrono::milliseconds by);

  // Waits with a time limit begun by the loops so far; WaitForWaits waits
  // (up to `timeout` of real time) until there have been `count` of them.
  uint64_t WaitsBegun() const;
  [[nodiscard]] bool WaitForWaits(uint64_t count,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // For the loops: a wait began; being woken by each move, and no longer.
  void WaitBegan();
  void Subscribe(const void* loop, Wake wake);
  void Unsubscribe(const void* loop);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Clock::time_point now_ = Clock::time_point{} + std::chrono::hours(1);
  uint64_t waits_begun_ = 0;
  uint64_t wakes_done_ = 0;
  std::vector<std::pair<const void*, Wake>> loops_;
};

}  // namespace web
