// Counts that many threads update, kept in shards of a cache line each, so that the threads
// serving requests do not contend for one line; a reading sums the shards. Of a kind of N shards,
// the first N - 1 threads to update one each take a shard of their own, which they alone write:
// they add with a plain load and store, without a locked instruction (a costly one on some
// machines). Later threads share the last shard and add atomically.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>

namespace base {

// The shard a thread writes.
struct ShardRef {
  size_t index;
  bool alone;  // the calling thread is the shard's only writer
};

// The calling thread's shard among N, given in the order threads first ask.
template <size_t N>
ShardRef ShardOfThread() {
  static_assert(N >= 2);
  static std::atomic<size_t> next{0};
  thread_local ShardRef shard = [] {
    size_t n = next.fetch_add(1, std::memory_order_relaxed);
    return n < N - 1 ? ShardRef{n, true} : ShardRef{N - 1, false};
  }();
  return shard;
}

// Adds v to a value of the shard s.
template <typename T>
void AddTo(std::atomic<T>& a, T v, ShardRef s) {
  if (s.alone) {
    a.store(a.load(std::memory_order_relaxed) + v, std::memory_order_relaxed);
  } else {
    a.fetch_add(v, std::memory_order_relaxed);
  }
}

// One count in N shards. A count that goes up on one thread and down on another may leave a shard
// below zero; only the sum means anything.
template <typename T, size_t N>
class ShardedCounter {
 public:
  void Add(T v) { Add(v, ShardOfThread<N>()); }
  // With the shard the caller already looked up.
  void Add(T v, ShardRef s) { AddTo(shards_[s.index].v, v, s); }
  T Sum() const {
    T total{};
    for (const auto& s : shards_) total += s.v.load(std::memory_order_relaxed);
    return total;
  }

 private:
  struct alignas(64) Shard {
    std::atomic<T> v{0};
  };
  std::array<Shard, N> shards_;
};

}  // namespace base
