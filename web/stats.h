// Counters that every thread bumps without sharing a cache line with any
// other: each thread owns a block of slots, written by it alone with
// relaxed stores, and a reader sums the blocks of every thread that ever
// counted. Also the connection counts of every event loop, read from any
// thread. For the metrics a scrape reads; counting costs a load and a store.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace web::internal {
class Loop;
}

namespace web::stats {

// The slots the HTTP layer counts in; a program's own begin at kFirstFree.
enum Slot : size_t {
  kHeadTimeouts,      // heads that did not arrive whole in time (408)
  kBodyTimeouts,      // bodies whose next bytes did not arrive in time
  kReplyTimeouts,     // clients that took nothing of their reply in time
  kHeadsLetGo,        // unfinished heads let go for the memory they held
  kConnectionsLetGo,  // idle connections let go for the descriptors they held
  kFirstFree,
};
inline constexpr size_t kSlots = 128;

namespace internal {
struct alignas(64) Block {
  std::array<std::atomic<uint64_t>, kSlots> slots{};
};
// This thread's block, made and listed on its first use.
Block& ThisThread();
// Lists and unlists a loop whose connections OpenConnections counts.
void ListLoop(const web::internal::Loop* loop);
void UnlistLoop(const web::internal::Loop* loop);
}  // namespace internal

// Adds `n` to `slot` for this thread.
inline void Add(size_t slot, uint64_t n = 1) {
  std::atomic<uint64_t>& s = internal::ThisThread().slots[slot];
  s.store(s.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// The sum of `slot` over every thread, at one moment for each thread.
uint64_t Sum(size_t slot);

// Open connections of every event loop of the process, and those of them
// with no request in flight.
struct Connections {
  size_t open = 0;
  size_t idle = 0;
};
Connections OpenConnections();

}  // namespace web::stats
