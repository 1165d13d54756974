// Metrics: counters and histograms, labelled families of them, registries, the standard process
// metrics and the Prometheus text exposition format 0.0.4.
//
// Increments and observations are lock-free atomics. A family finds an existing series without a
// lock and takes one only to create a series; series live as long as their family.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/err.h"
#include "base/shards.h"

namespace metrics {

// Constant labels of a metric: name to value.
using Labels = std::map<std::string, std::string>;
// Label pairs of one series, sorted by name.
using LabelPairs = std::vector<std::pair<std::string, std::string>>;

enum class Type { kCounter, kGauge, kHistogram };

// What a collector declares about one metric family, checked at registration.
struct Desc {
  std::string name;
  std::string help;
  Type type = Type::kCounter;
  Labels constLabels;
  std::vector<std::string> variableLabels;
  // Set when the options were invalid (bad names, reserved labels, unsorted buckets); Register fails
  // with it.
  base::Err err;
};

// One series of a gathered family.
struct Series {
  LabelPairs labels;
  double value = 0;  // counters and gauges
  // Histograms: the bucket upper bounds (without +Inf), the cumulative counts per bound, and the
  // sum and count of all observations (the count is the +Inf bucket).
  std::vector<double> bounds;
  std::vector<uint64_t> cumulative;
  double sum = 0;
  uint64_t count = 0;
};

// A gathered metric family: what the exposition writes.
struct Family {
  std::string name;
  std::string help;
  Type type = Type::kCounter;
  std::vector<Series> series;
};

// Anything that can be registered: declares its families and reports their current values.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual std::vector<Desc> Describe() const = 0;
  // Appends the current values; families may come in any order.
  virtual void Collect(std::vector<Family>& out) const = 0;
};

struct CounterOpts {
  std::string name;
  std::string help;
  Labels constLabels;
};

struct HistogramOpts {
  std::string name;
  std::string help;
  Labels constLabels;
  // Upper bounds, strictly increasing; the unbounded bucket is always added. Empty means
  // DefBuckets.
  std::vector<double> buckets;
};

// 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10.
extern const std::vector<double> DefBuckets;

namespace internal {
// Values that many threads update are kept in shards (base/shards.h).
inline constexpr size_t kShards = 8;
}  // namespace internal

// One counter value: starts at 0 and only goes up.
class CounterSeries {
 public:
  void Inc() { ints_.Add(1); }
  // Adds v; a negative or NaN v throws std::invalid_argument (a counter never goes down).
  void Add(double v);
  double Value() const;

 private:
  base::ShardedCounter<uint64_t, internal::kShards> ints_;
  std::atomic<double> frac_{0};
};

// One histogram: a count per bucket, and the sum of the observations.
class HistogramSeries {
 public:
  explicit HistogramSeries(std::shared_ptr<const std::vector<double>> bounds);
  // Counts v in the first bucket whose bound is >= v (NaN only in the unbounded bucket).
  void Observe(double v);
  // Fills bounds, cumulative, sum and count of s.
  void Snapshot(Series& s) const;

 private:
  struct alignas(64) Line {
    std::atomic<uint64_t> n[8];
  };
  // The counts of each shard, bounds_->size() + 1 of them, begin on a line of their own.
  std::atomic<uint64_t>& count(size_t shard, size_t bucket) const {
    return lines_[shard * linesPerShard_ + bucket / 8].n[bucket % 8];
  }

  std::shared_ptr<const std::vector<double>> bounds_;
  size_t linesPerShard_;
  std::unique_ptr<Line[]> lines_;
  base::ShardedCounter<double, internal::kShards> sums_;
};

// A counter without variable labels.
class Counter : public Collector {
 public:
  explicit Counter(CounterOpts opts);
  void Inc() { v_.Inc(); }
  void Add(double v) { v_.Add(v); }
  double Value() const { return v_.Value(); }

  std::vector<Desc> Describe() const override { return {desc_}; }
  void Collect(std::vector<Family>& out) const override;

 private:
  Desc desc_;
  CounterSeries v_;
};

namespace internal {
// The series of a labelled family, found by their label values. Lookups of existing series take no
// lock: they probe an open-addressing table of atomic entry pointers. Creating a series takes the
// mutex; a full table is replaced by one twice as large and kept until the family goes, so that a
// concurrent reader never sees freed memory (all tables together hold less than twice the last).
template <typename S>
class SeriesMap {
 public:
  struct Entry {
    template <typename... A>
    Entry(std::string k, size_t h, std::vector<std::string> v, A&&... a)
        : key(std::move(k)), hash(h), values(std::move(v)), series(std::forward<A>(a)...) {}
    const std::string key;
    const size_t hash;
    const std::vector<std::string> values;
    S series;
  };
  size_t labelCount = 0;

  SeriesMap() { publish(16); }

  // The series for these label values, made from args on first use. name is for the error text.
  template <typename... A>
  S& Get(std::span<const std::string_view> values, const std::string& name, A&&... args);
  // Every entry, under the mutex.
  template <typename F>
  void Each(F f) const {
    std::lock_guard lock(mu_);
    for (auto& e : entries_) f(*e);
  }

 private:
  struct Table {
    explicit Table(size_t n) : mask(n - 1), slots(std::make_unique<std::atomic<Entry*>[]>(n)) {}
    const size_t mask;
    std::unique_ptr<std::atomic<Entry*>[]> slots;
  };

  static Entry* find(const Table& t, std::string_view key, size_t hash) {
    for (size_t i = hash & t.mask;; i = (i + 1) & t.mask) {
      Entry* e = t.slots[i].load(std::memory_order_acquire);
      if (!e) return nullptr;
      if (e->hash == hash && e->key == key) return e;
    }
  }
  // Under the mutex: the table has room, since it is never more than half full.
  static void insert(Table& t, Entry* e) {
    size_t i = e->hash & t.mask;
    while (t.slots[i].load(std::memory_order_relaxed)) i = (i + 1) & t.mask;
    t.slots[i].store(e, std::memory_order_release);
  }
  void publish(size_t n) {
    auto t = std::make_unique<Table>(n);
    for (auto& e : entries_) insert(*t, e.get());
    table_.store(t.get(), std::memory_order_release);
    tables_.push_back(std::move(t));
  }

  mutable std::mutex mu_;
  std::atomic<Table*> table_{nullptr};
  std::vector<std::unique_ptr<Table>> tables_;   // every table made; the last is current
  std::vector<std::unique_ptr<Entry>> entries_;  // in creation order
};

// Throws std::invalid_argument for a wrong number of label values.
void CheckLabelCount(const std::string& name, size_t want, size_t got);
// The map key of several label values: each value prefixed by its length, so no two lists collide.
std::string JoinKey(std::span<const std::string_view> values);

template <typename S>
template <typename... A>
S& SeriesMap<S>::Get(std::span<const std::string_view> values, const std::string& name, A&&... args) {
  if (values.size() != labelCount) CheckLabelCount(name, labelCount, values.size());
  // One label, the common case, is its own key: no allocation on lookup.
  std::string joined;
  std::string_view key = labelCount == 1 ? values[0] : std::string_view(joined = JoinKey(values));
  size_t hash = std::hash<std::string_view>{}(key);
  if (Entry* e = find(*table_.load(std::memory_order_acquire), key, hash)) return e->series;
  std::lock_guard lock(mu_);
  if (Entry* e = find(*table_.load(std::memory_order_relaxed), key, hash)) return e->series;
  entries_.push_back(std::make_unique<Entry>(
      std::string(key), hash, std::vector<std::string>(values.begin(), values.end()), std::forward<A>(args)...));
  Entry* e = entries_.back().get();
  Table* t = tables_.back().get();
  if (entries_.size() * 2 > t->mask + 1) {
    publish((t->mask + 1) * 2);  // includes e
  } else {
    insert(*t, e);
  }
  return e->series;
}
}  // namespace internal

// A family of counters with variable labels.
class CounterVec : public Collector {
 public:
  CounterVec(CounterOpts opts, std::vector<std::string> labelNames);
  // The counter for these label values (one per label name, in order), created on first use.
  // A wrong number of values throws std::invalid_argument.
  CounterSeries& WithLabelValues(std::span<const std::string_view> values);
  CounterSeries& WithLabelValues(std::initializer_list<std::string_view> values) {
    return WithLabelValues(std::span(values.begin(), values.size()));
  }

  std::vector<Desc> Describe() const override { return {desc_}; }
  void Collect(std::vector<Family>& out) const override;

 private:
  Desc desc_;
  internal::SeriesMap<CounterSeries> series_;
};

// A histogram without variable labels.
class Histogram : public Collector {
 public:
  explicit Histogram(HistogramOpts opts);
  void Observe(double v) { h_->Observe(v); }

  std::vector<Desc> Describe() const override { return {desc_}; }
  void Collect(std::vector<Family>& out) const override;

 private:
  Desc desc_;
  std::unique_ptr<HistogramSeries> h_;
};

// A family of histograms with variable labels; all share the bucket bounds.
class HistogramVec : public Collector {
 public:
  HistogramVec(HistogramOpts opts, std::vector<std::string> labelNames);
  HistogramSeries& WithLabelValues(std::span<const std::string_view> values);
  HistogramSeries& WithLabelValues(std::initializer_list<std::string_view> values) {
    return WithLabelValues(std::span(values.begin(), values.size()));
  }

  std::vector<Desc> Describe() const override { return {desc_}; }
  void Collect(std::vector<Family>& out) const override;

 private:
  Desc desc_;
  std::shared_ptr<const std::vector<double>> bounds_;
  internal::SeriesMap<HistogramSeries> series_;
};

// A set of registered collectors.
class Registry {
 public:
  // Fails, registering nothing of c, when one of its families is invalid, when a family of the same
  // name and the same constant label values is already registered, or when a family of the same
  // name differs in type, help text or label names.
  base::Err Register(std::shared_ptr<Collector> c);
  // Every family of every collector, merged by name and sorted by name; series sorted by labels.
  std::vector<Family> Gather() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;
  std::vector<Desc> descs_;
};

// The process-wide registry, created on first use with the process metrics and the exposition
// handler's scrape counter "promhttp_metric_handler_requests_total" (label `code`).
Registry& DefaultRegistry();

// The standard process metrics, read from /proc/self at each collection: process_cpu_seconds_total,
// process_resident_memory_bytes, process_virtual_memory_bytes, process_open_fds, process_max_fds,
// process_start_time_seconds.
std::shared_ptr<Collector> NewProcessCollector();

// The text exposition format 0.0.4 of the families.
std::string WriteText(const std::vector<Family>& families);

// The exposition content type.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace metrics
