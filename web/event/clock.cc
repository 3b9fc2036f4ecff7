/*
 * Holds a time that moves only by hand; each move sets it, runs a copy of the subscribed wakes,
 * then blocks until they report back.
 */
#include "web/event/clock.h"

#include <algorithm>

namespace web {

ManualClock::Clock::time_point ManualClock::Now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::Advance(std::chrono::milliseconds by) {
  std::vector<Wake> wakes;
  uint64_t until = 0;
  {
    std::lock_guard lock(mutex_);
    now_ += by;
    for (const auto& [loop, wake] : loops_) wakes.push_back(wake);
    // The count runs on across moves: with 5 done and 2 loops, this waits for 7.
    until = wakes_done_ + wakes.size();
  }
  // The mutex is free here because a wake may call back at once, which locks it.
  for (Wake& wake : wakes) {
    wake([this] {
      std::lock_guard lock(mutex_);
      ++wakes_done_;
      changed_.notify_all();
    });
  }
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::seconds(10), [&] { return wakes_done_ >= until; });
}

uint64_t ManualClock::WaitsBegun() const {
  std::lock_guard lock(mutex_);
  return waits_begun_;
}

bool ManualClock::WaitForWaits(uint64_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return waits_begun_ >= count; });
}

void ManualClock::WaitBegan() {
  std::lock_guard lock(mutex_);
  ++waits_begun_;
  // Advance and WaitForWaits share this condition, so notify_one could wake the wrong one.
  changed_.notify_all();
}

void ManualClock::Subscribe(const void* loop, Wake wake) {
  std::lock_guard lock(mutex_);
  loops_.emplace_back(loop, std::move(wake));
}

void ManualClock::Unsubscribe(const void* loop) {
  std::lock_guard lock(mutex_);
  std::erase_if(loops_, [loop](const auto& entry) { return entry.first == loop; });
}

}  // namespace web
