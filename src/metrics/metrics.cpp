// Counters, histograms, their labelled families and the registry.
#include "metrics/metrics.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "base/log.h"

namespace metrics {

// Updates are plain atomic operations, never a lock.
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<double>::is_always_lock_free);

const std::vector<double> DefBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

namespace internal {

// SeriesMap::Get depends on this throw: after it, Get reads values[0] or builds an entry, and
// pairs would silently leave out labels if the list were too short.
void CheckLabelCount(const std::string& name, size_t want, size_t got) {
  if (want != got)
    throw std::invalid_argument("metric \"" + name + "\" takes " + std::to_string(want) + " label values, got " +
                                std::to_string(got));
}

// For example, {"ab", "c"} is stored as 2, ab, 1, c and {"a", "bc"} as 1, a, 2, bc, where plain
// joining would give "abc" for both. The lengths are four raw bytes in the machine's own order,
// which is fine for a key that stays in memory. An empty list gives an empty key.
std::string JoinKey(std::span<const std::string_view> values) {
  std::string key;
  for (auto v : values) {
    auto n = static_cast<uint32_t>(v.size());
    key.append(reinterpret_cast<const char*>(&n), sizeof n);
    key.append(v);
  }
  return key;
}

}  // namespace internal

namespace {

bool validMetricName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    // A digit is accepted from the second character on, so "a1" passes and "1a" does not.
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Unlike a metric name, a label name may not hold a colon, and Prometheus reserves the leading
// "__" for its own labels.
bool validLabelName(std::string_view s) {
  if (s.empty() || s.starts_with("__")) return false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Builds a family's description and records the first fault of its options in err.
Desc makeDesc(std::string name, std::string help, Type type, Labels constLabels, std::vector<std::string> labelNames) {
  Desc d{std::move(name), std::move(help), type, std::move(constLabels), std::move(labelNames), {}};
  // The first fault wins, so the order of the checks below decides which message Register returns.
  // Nothing is thrown here: a faulty metric can still be built and updated.
  auto fail = [&](const std::string& why) {
    if (!d.err) d.err = base::Err::New("metric \"" + d.name + "\": " + why);
  };
  if (!validMetricName(d.name)) fail("invalid metric name");
  if (d.help.empty()) fail("empty help text");
  // Constant and variable names go into one list because a name used in both would appear twice in
  // the same series.
  std::vector<std::string> all;
  for (auto& [k, v] : d.constLabels) all.push_back(k);
  all.insert(all.end(), d.variableLabels.begin(), d.variableLabels.end());
  for (auto& l : all) {
    if (!validLabelName(l)) fail("invalid label name \"" + l + "\"");
    if (type == Type::kHistogram && l == "le") fail("label name \"le\" is reserved for histogram buckets");
  }
  // Sorting puts equal names side by side, which adjacent_find needs.
  std::sort(all.begin(), all.end());
  if (auto it = std::adjacent_find(all.begin(), all.end()); it != all.end())
    fail("duplicate label name \"" + *it + "\"");
  return d;
}

std::shared_ptr<const std::vector<double>> checkBuckets(Desc& d, std::vector<double> b) {
  if (b.empty()) b = DefBuckets;
  // Snapshot and the exposition supply +Inf themselves, so keeping it here would write that bucket
  // twice. A list of just +Inf becomes empty and leaves the unbounded bucket alone.
  if (!b.empty() && std::isinf(b.back()) && b.back() > 0) b.pop_back();  // the unbounded bucket is implicit
  for (size_t i = 0; i < b.size(); i++) {
    // The negated comparison also rejects equal bounds: {1, 2, 2} fails at i = 2. NaN is tested
    // separately because a first element has no predecessor to compare with. Observe's binary
    // search relies on this order.
    if (std::isnan(b[i]) || (i > 0 && !(b[i - 1] < b[i]))) {
      if (!d.err) d.err = base::Err::New("metric \"" + d.name + "\": histogram buckets must be strictly increasing");
      break;
    }
  }
  return std::make_shared<const std::vector<double>>(std::move(b));
}

// Constant and variable label pairs of one series, sorted by name.
LabelPairs pairs(const Desc& d, const std::vector<std::string>& values) {
  LabelPairs p(d.constLabels.begin(), d.constLabels.end());
  for (size_t i = 0; i < d.variableLabels.size() && i < values.size(); i++)
    p.emplace_back(d.variableLabels[i], values[i]);
  // A fixed order lets Gather compare the label lists of two series directly, however their labels
  // were declared.
  std::sort(p.begin(), p.end());
  return p;
}

Family family(const Desc& d) { return Family{d.name, d.help, d.type, {}}; }

std::string labelText(const Labels& l) {
  std::string s = "{";
  for (auto& [k, v] : l) {
    if (s.size() > 1) s += ",";
    s += k + "=" + base::Quote(v);
  }
  return s + "}";
}

// Constant and variable names are merged, so Register compares which names a family has and not
// which of them are constant.
std::vector<std::string> labelNames(const Desc& d) {
  std::vector<std::string> n;
  for (auto& [k, v] : d.constLabels) n.push_back(k);
  n.insert(n.end(), d.variableLabels.begin(), d.variableLabels.end());
  std::sort(n.begin(), n.end());
  return n;
}

std::string_view typeName(Type t) {
  switch (t) {
    case Type::kCounter: return "counter";
    case Type::kGauge: return "gauge";
    case Type::kHistogram: return "histogram";
  }
  return "untyped";
}

}  // namespace

void CounterSeries::Add(double v) {
  // Written as a negation so that NaN, for which each comparison is false, is refused too.
  if (!(v >= 0)) throw std::invalid_argument("counter cannot decrease");
  // Whole amounts go to the sharded integer, the rest to one shared atomic: Add(3) and Add(0.5)
  // leave 3 and 0.5, and Value returns 3.5. The limit keeps the cast in range and sends infinity
  // to the floating-point part.
  if (v == std::floor(v) && v < 1e15) {
    ints_.Add(static_cast<uint64_t>(v));
  } else {
    frac_.fetch_add(v, std::memory_order_relaxed);
  }
}

// The two parts are read one after the other without a lock, but an Add touches just one of them,
// so it is never seen half done.
double CounterSeries::Value() const { return static_cast<double>(ints_.Sum()) + frac_.load(std::memory_order_relaxed); }

// The buckets, one more than the bounds, are rounded up to lines of 8: the 11 default bounds need
// 12 counts, so (11 + 1 + 7) / 8 = 2 lines per shard. make_unique starts the counts at zero.
HistogramSeries::HistogramSeries(std::shared_ptr<const std::vector<double>> bounds)
    : bounds_(std::move(bounds)),
      linesPerShard_((bounds_->size() + 1 + 7) / 8),
      lines_(std::make_unique<Line[]>(linesPerShard_ * internal::kShards)) {}

void HistogramSeries::Observe(double v) {
  const auto& b = *bounds_;
  // With bounds {0.1, 0.5, 1}, 0.5 gives index 1, 0.6 gives 2, and 7 gives 3, the unbounded
  // bucket. NaN is handled apart because lower_bound would put it in bucket 0.
  size_t i = std::isnan(v) ? b.size() : static_cast<size_t>(std::lower_bound(b.begin(), b.end(), v) - b.begin());
  base::ShardRef s = base::ShardOfThread<internal::kShards>();
  base::AddTo<uint64_t>(count(s.index, i), 1, s);
  sums_.Add(v, s);
}

void HistogramSeries::Snapshot(Series& s) const {
  size_t n = bounds_->size();
  s.bounds = *bounds_;
  s.cumulative.resize(n);
  uint64_t total = 0;
  // The loop runs one past the bounds to take in the unbounded bucket. Bucket counts 2, 0, 3, 1
  // give cumulative {2, 2, 5} and a count of 6.
  for (size_t i = 0; i <= n; i++) {
    for (size_t shard = 0; shard < internal::kShards; shard++) total += count(shard, i).load(std::memory_order_relaxed);
    if (i < n) s.cumulative[i] = total;
  }
  // Taken from the same reads as the buckets, so the count cannot fall below the last cumulative
  // value. The sum is read afterwards and may differ by observations made meanwhile.
  s.count = total;
  s.sum = sums_.Sum();
}

Counter::Counter(CounterOpts o)
    : desc_(makeDesc(std::move(o.name), std::move(o.help), Type::kCounter, std::move(o.constLabels), {})) {}

void Counter::Collect(std::vector<Family>& out) const {
  Family f = family(desc_);
  f.series.push_back(Series{pairs(desc_, {}), v_.Value()});
  out.push_back(std::move(f));
}

CounterVec::CounterVec(CounterOpts o, std::vector<std::string> labelNames)
    : desc_(makeDesc(std::move(o.name), std::move(o.help), Type::kCounter, std::move(o.constLabels),
                     std::move(labelNames))) {
  // Must be set before the first Get, which checks the number of values against it. The labelNames
  // parameter has been moved from by now, so the size comes from desc_.
  series_.labelCount = desc_.variableLabels.size();
}

CounterSeries& CounterVec::WithLabelValues(std::span<const std::string_view> values) {
  return series_.Get(values, desc_.name);
}

void CounterVec::Collect(std::vector<Family>& out) const {
  Family f = family(desc_);
  // Each holds the family's mutex, so creating a series waits for this loop while updates to
  // existing ones go on. A family without series is still reported, with an empty list.
  series_.Each([&](const auto& e) { f.series.push_back(Series{pairs(desc_, e.values), e.series.Value()}); });
  out.push_back(std::move(f));
}

Histogram::Histogram(HistogramOpts o)
    : desc_(makeDesc(std::move(o.name), std::move(o.help), Type::kHistogram, std::move(o.constLabels), {})) {
  // Runs after makeDesc because checkBuckets may record its own error in desc_, and it leaves an
  // earlier one in place.
  h_ = std::make_unique<HistogramSeries>(checkBuckets(desc_, std::move(o.buckets)));
}

void Histogram::Collect(std::vector<Family>& out) const {
  Family f = family(desc_);
  Series s{pairs(desc_, {})};
  h_->Snapshot(s);
  f.series.push_back(std::move(s));
  out.push_back(std::move(f));
}

HistogramVec::HistogramVec(HistogramOpts o, std::vector<std::string> labelNames)
    : desc_(makeDesc(std::move(o.name), std::move(o.help), Type::kHistogram, std::move(o.constLabels),
                     std::move(labelNames))) {
  bounds_ = checkBuckets(desc_, std::move(o.buckets));
  series_.labelCount = desc_.variableLabels.size();
}

HistogramSeries& HistogramVec::WithLabelValues(std::span<const std::string_view> values) {
  // bounds_ is used when a series has to be created; the new series then shares the vector instead
  // of copying it.
  return series_.Get(values, desc_.name, bounds_);
}

void HistogramVec::Collect(std::vector<Family>& out) const {
  Family f = family(desc_);
  series_.Each([&](const auto& e) {
    Series s{pairs(desc_, e.values)};
    e.series.Snapshot(s);
    f.series.push_back(std::move(s));
  });
  out.push_back(std::move(f));
}

base::Err Registry::Register(std::shared_ptr<Collector> c) {
  if (!c) return base::Err::New("cannot register a null metrics collector");
  // Describe is called before the lock is taken, so the collector's code does not run under the
  // registry's mutex.
  std::vector<Desc> descs = c->Describe();
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < descs.size(); i++) {
    const Desc& d = descs[i];
    if (d.err) return d.err;
    // Returns no error for another name, or for a matching family whose constant label values
    // differ: {a="1"} and {a="2"} may share a name, and Gather merges them.
    auto check = [&](const Desc& e) -> base::Err {
      if (e.name != d.name) return {};
      std::string what = "metric \"" + d.name + "\" ";
      if (e.type != d.type)
        return base::Err::New(what + "is already registered as a " + std::string(typeName(e.type)) + ", not a " +
                              std::string(typeName(d.type)));
      if (e.help != d.help)
        return base::Err::New(what + "is already registered with the help text " + base::Quote(e.help) + ", not " +
                              base::Quote(d.help));
      if (labelNames(e) != labelNames(d)) return base::Err::New(what + "is already registered with other label names");
      if (e.constLabels == d.constLabels)
        return base::Err::New("duplicate registration of metric \"" + d.name + "\" with constant labels " +
                              labelText(d.constLabels));
      return {};
    };
    for (auto& e : descs_)
      if (auto err = check(e)) return err;
    // The collector's own earlier families are not in descs_ yet, so a clash within one collector
    // has to be looked for here.
    for (size_t j = 0; j < i; j++)
      if (auto err = check(descs[j])) return err;
  }
  // Reached once all families have passed, so a failed call leaves the registry unchanged.
  collectors_.push_back(std::move(c));
  descs_.insert(descs_.end(), descs.begin(), descs.end());
  return {};
}

std::vector<Family> Registry::Gather() const {
  std::vector<std::shared_ptr<Collector>> cs;
  {
    std::lock_guard lock(mu_);
    // Copying the pointers lets Collect run without the mutex, so a slow collector does not hold
    // up Register.
    cs = collectors_;
  }
  std::vector<Family> raw;
  for (auto& c : cs) c->Collect(raw);
  std::map<std::string, Family> byName;
  for (auto& f : raw) {
    // The key is a copy of the name, so f can be moved from below. Later families of that name add
    // just their series; help and type stay those of the first, which Register requires to agree.
    auto [it, fresh] = byName.try_emplace(f.name);
    if (fresh) {
      it->second = std::move(f);
    } else {
      for (auto& s : f.series) it->second.series.push_back(std::move(s));
    }
  }
  std::vector<Family> out;
  for (auto& [name, f] : byName) {
    std::sort(f.series.begin(), f.series.end(), [](const Series& a, const Series& b) { return a.labels < b.labels; });
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace metrics
