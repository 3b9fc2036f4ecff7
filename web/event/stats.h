// Counters that every thread bumps without sharing a cache line with any
// other: each event loop counts in a block of slots of its own, and every
// other thread in one of its thread's, each written by one thread alone
// with relaxed stores; a reader sums every block there ever was. Gauges
// (the connections open now) are slots too, which a loop sets and which go
// to zero when it ends. For the metrics a scrape reads; counting costs a
// load and a store.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace web::stats {

// The slots the HTTP layer counts in; a program's own begin at kFirstFree.
enum Slot : size_t {
  kHeadTimeouts,      // heads that did not arrive whole in time (408)
  kBodyTimeouts,      // bodies whose next bytes did not arrive in time
  kReplyTimeouts,     // clients that took nothing of their reply in time
  kHeadsLetGo,        // unfinished heads let go for the memory they held
  kConnectionsLetGo,  // idle connections let go for the descriptors they held
  kOpenConnections,   // gauge: connections holding a descriptor
  kIdleConnections,   // gauge: ... of them with no request in flight
  kFirstFree,
};
// Room for a program's counts by kind and status and its histograms.
inline constexpr size_t kSlots = 1024;

namespace internal {
struct alignas(64) Block {
  std::array<std::atomic<uint64_t>, kSlots> slots{};
};
// The block this thread counts in: its event loop's while it runs one
// (CountIn), else the thread's own, made and listed on its first use.
Block& ThisThread();
// A block for an event loop, taken when the loop is made and given back
// when it goes: what it counted stays in the sums, its gauges go to zero,
// and the next loop made counts on in it.
Block& TakeBlock();
void GiveBack(Block& block);
// Makes `block` the one this thread counts in, or its own again (null).
void CountIn(Block* block);

// Adds `n` to `slot` of `block`, which only this thread writes.
inline void Add(Block& block, size_t slot, int64_t n) {
  std::atomic<uint64_t>& s = block.slots[slot];
  s.store(s.load(std::memory_order_relaxed) + static_cast<uint64_t>(n), std::memory_order_relaxed);
}
}  // namespace internal

// Adds `n` to `slot` for this thread.
inline void Add(size_t slot, uint64_t n = 1) {
  internal::Add(internal::ThisThread(), slot, static_cast<int64_t>(n));
}

// The sum of `slot` over every block, at one moment for each block.
uint64_t Sum(size_t slot);

// Open connections of every event loop of the process, and those of them
// with no request in flight.
struct Connections {
  size_t open = 0;
  size_t idle = 0;
};
Connections OpenConnections();

}  // namespace web::stats
