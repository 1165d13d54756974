// The memory budget of a listener: request bytes held at once across its connections.
#pragma once

#include <atomic>
#include <cstdint>

namespace http::detail {

// Connections take from it as request bytes arrive and give back when the request is done. Any
// thread may call it: one atomic counter.
class Budget {
 public:
  // limit 0: a quarter of the machine's memory.
  explicit Budget(uint64_t limit);
  // Takes n bytes; false, taking nothing, when that would pass the limit.
  bool Take(int64_t n);
  void Give(int64_t n);
  // Whether n bytes more would still be within the limit; takes nothing.
  bool Fits(int64_t n) const { return held_.load(std::memory_order_relaxed) + n <= limit_; }
  int64_t Held() const { return held_.load(std::memory_order_relaxed); }
  // Called about once a second: when much was held since the last call and little is now, when
  // the allocator keeps more than a few MiB of freed heap, or when nothing is held and its caches
  // keep more than a MiB, hands the freed heap back to the system, so that neither a burst nor
  // the load before an idle spell keeps its memory.
  void ReleaseAfterBurst();

 private:
  int64_t limit_;
  std::atomic<int64_t> held_{0};
  std::atomic<bool> burst_{false};
};

// Hands the heap freed so far back to the system (what start-up left, for example).
void ReleaseFreeMemory();
// Has each I/O thread hand its cache of freed blocks back, for a later ReleaseFreeMemory.
void EmptyThreadCaches();
// Bounds what the allocator keeps in its per-thread caches (with tcmalloc), so that freed memory
// can go back to the system. Called once, before the first listener serves.
void BoundAllocatorCaches();

}  // namespace http::detail
