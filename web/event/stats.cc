/*
 * Gives each thread or event loop its own block of counters and adds a slot up over all blocks
 * when asked. The mutex guards the two lists; bumping a slot takes no lock. A block is listed once
 * and stays listed, so sums keep what ended threads and loops counted.
 */
#include "web/event/stats.h"

#include <mutex>
#include <vector>

namespace web::stats {

namespace {

// Never freed: a thread's counts outlive it, and a scrape may run while the
// process exits.
struct Registry {
  std::mutex mutex;
  std::vector<internal::Block*> blocks;  // every block, for the sums
  std::vector<internal::Block*> spare;   // loop blocks given back
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// The caller holds `r.mutex`.
internal::Block* newBlock(Registry& r) {
  auto* block = new internal::Block;
  r.blocks.push_back(block);
  return block;
}

thread_local internal::Block* counting_in = nullptr;

}  // namespace

namespace internal {

Block& ThisThread() {
  if (counting_in != nullptr) return *counting_in;
  // Remembered per thread, so only a thread's first count takes the lock.
  thread_local Block* mine = nullptr;
  if (mine == nullptr) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    mine = newBlock(r);
  }
  return *mine;
}

Block& TakeBlock() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // A spare block is still in `blocks`; listing it again would count it twice.
  if (r.spare.empty()) return *newBlock(r);
  Block* block = r.spare.back();
  r.spare.pop_back();
  return *block;
}

void GiveBack(Block& block) {
  // Zeroed before the block becomes spare, since a loop taking it then sets these gauges itself.
  block.slots[kOpenConnections].store(0, std::memory_order_relaxed);
  block.slots[kIdleConnections].store(0, std::memory_order_relaxed);
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.spare.push_back(&block);
}

void CountIn(Block* block) { counting_in = block; }

}  // namespace internal

uint64_t Sum(size_t slot) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  uint64_t sum = 0;
  for (const internal::Block* block : r.blocks) {
    sum += block->slots[slot].load(std::memory_order_relaxed);
  }
  return sum;
}

Connections OpenConnections() {
  return {.open = static_cast<size_t>(Sum(kOpenConnections)),
          .idle = static_cast<size_t>(Sum(kIdleConnections))};
}

}  // namespace web::stats
