/*
 * Keeps one process-wide list of per-thread counter blocks and one of event loops, both under a
 * single mutex. A thread takes the lock once, to list its block, and then counts without it.
 * Readers hold the lock while they walk a list.
 */
#include "web/stats.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "web/loop.h"

namespace web::stats {

namespace {

// Never freed: a thread's counts outlive it, and a scrape may run while the
// process exits.
struct Registry {
  std::mutex mutex;
  std::vector<internal::Block*> blocks;
  std::vector<const web::internal::Loop*> loops;
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

namespace internal {

Block& ThisThread() {
  thread_local Block* mine = nullptr;
  if (mine == nullptr) {
    mine = new Block;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.blocks.push_back(mine);
  }
  return *mine;
}

void ListLoop(const web::internal::Loop* loop) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.loops.push_back(loop);
}

void UnlistLoop(const web::internal::Loop* loop) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.loops.erase(std::remove(r.loops.begin(), r.loops.end(), loop), r.loops.end());
}

}  // namespace internal

uint64_t Sum(size_t slot) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  uint64_t sum = 0;
  for (const internal::Block* block : r.blocks) {
    // The index is unchecked: slot must be below kSlots, so 127 is the last.
    sum += block->slots[slot].load(std::memory_order_relaxed);
  }
  return sum;
}

Connections OpenConnections() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  Connections out;
  // UnlistLoop waits for this lock, so a loop unlisted before its destruction stays alive through
  // the walk.
  for (const web::internal::Loop* loop : r.loops) {
    out.open += loop->open();
    out.idle += loop->waiting();
  }
  return out;
}

}  // namespace web::stats
