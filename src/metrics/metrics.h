// Metrics: counters and histograms, labelled families of them, registries, the standard process
// metrics and the Prometheus text exposition format 0.0.4.
//
// Increments and observations are lock-free atomics. A family takes a read lock to find an existing
// series and a write lock only to create one; series live as long as their family.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/err.h"
#include "http/http.h"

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

// One counter value: starts at 0 and only goes up.
class CounterSeries {
 public:
  void Inc() { ints_.fetch_add(1, std::memory_order_relaxed); }
  // Adds v; a negative or NaN v throws std::invalid_argument (a counter never goes down).
  void Add(double v);
  double Value() const;

 private:
  std::atomic<uint64_t> ints_{0};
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
  std::shared_ptr<const std::vector<double>> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // bounds_->size() + 1
  std::atomic<double> sum_{0};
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
// The series of a labelled family, found by their label values.
template <typename S>
class SeriesMap {
 public:
  struct Entry {
    template <typename... A>
    explicit Entry(std::vector<std::string> v, A&&... a) : values(std::move(v)), series(std::forward<A>(a)...) {}
    std::vector<std::string> values;
    S series;
  };
  size_t labelCount = 0;

  // The series for these label values, made from args on first use. name is for the error text.
  template <typename... A>
  S& Get(std::span<const std::string_view> values, const std::string& name, A&&... args);
  // The entries, in no particular order, under the read lock.
  template <typename F>
  void Each(F f) const {
    std::shared_lock lock(mu_);
    for (auto& [k, e] : map_) f(*e);
  }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Entry>, Hash, std::equal_to<>> map_;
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
  {
    std::shared_lock lock(mu_);
    if (auto it = map_.find(key); it != map_.end()) return it->second->series;
  }
  std::unique_lock lock(mu_);
  if (auto it = map_.find(key); it != map_.end()) return it->second->series;
  auto e = std::make_unique<Entry>(std::vector<std::string>(values.begin(), values.end()), std::forward<A>(args)...);
  S& s = e->series;
  map_.emplace(std::string(key), std::move(e));
  return s;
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

// Serves the exposition of the default registry and counts its own scrapes.
http::Handler Handler();
// Serves the exposition of reg, without a scrape counter.
http::Handler HandlerFor(Registry& reg);

}  // namespace metrics
