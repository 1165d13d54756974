/*
 * Exercises the metrics library from single counters and histograms up to a full scrape over the
 * HTTP handler. Lower-level tests call Collect and inspect the returned families directly; the
 * others register collectors in a Registry and compare the text that scrape() produces from Gather
 * and WriteText. Two helpers read that text: sampleValue picks out one number, and promtool hands
 * the whole text to an external checker, which must be installed at the path given. Many tests
 * build their own registry and so stay independent, while the default registry and the handler's
 * request count outlive a single test.
 */
#include "metrics/metrics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <thread>

#include "metrics/handler.h"
#include "recorder.h"
#include "support.h"

namespace {

using metrics::CounterOpts;
using metrics::HistogramOpts;

// The value of the one exposition line that starts with series (name and labels), or NaN.
double sampleValue(const std::string& text, const std::string& series) {
  size_t pos = 0;
  // The trailing space ends the series name, so looking for x_total does not stop at x_total_more.
  // The test for a line start skips the same name inside a HELP or TYPE line, where a space
  // precedes it.
  while ((pos = text.find(series + " ", pos)) != std::string::npos) {
    if (pos == 0 || text[pos - 1] == '\n') return std::strtod(text.c_str() + pos + series.size() + 1, nullptr);
    // Moves one character past a rejected match; otherwise find would return the same position
    // forever.
    pos++;
  }
  // NaN equals nothing, itself included, so an EXPECT_EQ on a missing series fails instead of
  // passing as zero.
  return std::nan("");
}

// Runs promtool's checks and lints over an exposition; returns its complaints ("" when clean).
std::string promtool(const std::string& text) {
  // A writable array, because mkstemp replaces the X characters in place; afterwards path holds
  // the real file name for the command and for unlink.
  char path[] = "/tmp/metrics-test-XXXXXX";
  int fd = mkstemp(path);
  // EXPECT rather than ASSERT, since the fatal gtest macros return without a value and cannot be
  // used in a function that returns a string.
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  // The shell is there for the input redirection: promtool reads the exposition from its standard
  // input.
  auto run = support::RunProcess({"/bin/sh", "-c", std::string("/usr/bin/promtool check metrics < ") + path});
  unlink(path);
  // Output on either stream counts as a complaint even with exit status 0, so a mere lint warning
  // fails the test too.
  if (run.status == 0 && run.err.empty() && run.out.empty()) return "";
  return "status " + std::to_string(run.status) + ": " + run.out + run.err;
}

std::string scrape(metrics::Registry& reg) { return metrics::WriteText(reg.Gather()); }

TEST(Histogram, CountsEachObservationInTheFirstBucketAtOrAboveIt) {
  struct Case {
    double v;
    // Cumulative means that each entry also includes the buckets before it. An observation of 2
    // lands in the bucket with bound 2, so the entries for 1, 2 and 4 are 0, 1, 1.
    std::vector<uint64_t> cumulative;  // for bounds 1, 2, 4
    // Counts observations above the last bound as well, so it can exceed the last cumulative
    // entry: 4.5 gives 0, 0, 0 but a count of 1. NaN is counted in the same way.
    uint64_t count;
  };
  const Case cases[] = {
      {-5, {1, 1, 1}, 1},
      {0, {1, 1, 1}, 1},
      {1, {1, 1, 1}, 1},  // a bound counts the observation equal to it
      {1.0000001, {0, 1, 1}, 1},
      {2, {0, 1, 1}, 1},
      {4, {0, 0, 1}, 1},
      {4.5, {0, 0, 0}, 1},  // only in +Inf
      {std::numeric_limits<double>::infinity(), {0, 0, 0}, 1},
      {std::nan(""), {0, 0, 0}, 1},
  };
  for (const auto& c : cases) {
    // A new histogram for each case, so the counts come from this one observation alone.
    metrics::Histogram h(HistogramOpts{"h", "h.", {}, {1, 2, 4}});
    h.Observe(c.v);
    std::vector<metrics::Family> fs;
    h.Collect(fs);
    // The size checks are fatal because the lines after them index into the vectors.
    ASSERT_EQ(fs.size(), 1u);
    ASSERT_EQ(fs[0].series.size(), 1u);
    const auto& s = fs[0].series[0];
    EXPECT_EQ(s.cumulative, c.cumulative) << c.v;
    EXPECT_EQ(s.count, c.count) << c.v;
    EXPECT_EQ(s.bounds, (std::vector<double>{1, 2, 4}));
  }
}

TEST(Histogram, KeepsSumAndCumulativeCounts) {
  metrics::Histogram h(HistogramOpts{"h", "h.", {}, {0.5, 1}});
  // 0.25 falls under bound 0.5, both 0.75 under bound 1, and 3.0 above both. The cumulative counts
  // are therefore 1 and 1 + 2 = 3, the total is 4 and the sum 4.75.
  for (double v : {0.25, 0.75, 0.75, 3.0}) h.Observe(v);
  std::vector<metrics::Family> fs;
  h.Collect(fs);
  const auto& s = fs.at(0).series.at(0);
  EXPECT_EQ(s.cumulative, (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(s.count, 4u);
  EXPECT_DOUBLE_EQ(s.sum, 4.75);
}

TEST(Counter, AddsWholeAndFractionalAmountsAndRefusesToDecrease) {
  metrics::Counter c(CounterOpts{"c_total", "c.", {}});
  EXPECT_EQ(c.Value(), 0);
  c.Inc();
  c.Add(2);
  c.Add(0.25);
  EXPECT_DOUBLE_EQ(c.Value(), 3.25);
  // Both refused amounts must leave the counter untouched, which the last line checks: the value
  // is still 1 + 2 + 0.25 = 3.25. NaN needs its own case because it compares false with zero, so a
  // plain test for a negative amount would let it through.
  EXPECT_THROW(c.Add(-1), std::invalid_argument);
  EXPECT_THROW(c.Add(std::nan("")), std::invalid_argument);
  EXPECT_DOUBLE_EQ(c.Value(), 3.25);
}

TEST(CounterVec, KeepsOneSeriesPerListOfLabelValues) {
  metrics::CounterVec v(CounterOpts{"v_total", "v.", {}}, {"a", "b"});
  // Both lists join to "abc", so a lookup key made by plain concatenation would mix up the two
  // series.
  auto& ab_c = v.WithLabelValues({"ab", "c"});
  auto& a_bc = v.WithLabelValues({"a", "bc"});
  EXPECT_NE(&ab_c, &a_bc);  // the values are kept apart, not just joined
  // Asking again with equal values must return the very same object, so callers may keep the
  // reference instead of looking it up each time.
  EXPECT_EQ(&ab_c, &v.WithLabelValues({"ab", "c"}));
  // Empty values are valid and still tell series apart by position.
  EXPECT_NE(&v.WithLabelValues({"", ""}), &v.WithLabelValues({"", "x"}));
  ab_c.Inc();
  EXPECT_EQ(v.WithLabelValues({"ab", "c"}).Value(), 1);
  EXPECT_EQ(a_bc.Value(), 0);
}

TEST(CounterVec, FindsEverySeriesAgainAsTheFamilyGrows) {
  metrics::CounterVec v(CounterOpts{"v_total", "v.", {}}, {"f"});
  std::vector<std::string> names;
  // These pointers are kept while up to 999 more series are added, so growth of the family must
  // not move a series that already exists.
  std::vector<metrics::CounterSeries*> made;
  for (int i = 0; i < 1000; i++) {
    names.push_back("fn" + std::to_string(i));
    made.push_back(&v.WithLabelValues({names.back()}));
    // Each series gets a different total, its own index, so a lookup that lands on the wrong
    // series shows up in the value as well as in the address.
    made.back()->Add(i);
  }
  for (int i = 0; i < 1000; i++) {
    EXPECT_EQ(&v.WithLabelValues({names[i]}), made[i]) << names[i];
    EXPECT_EQ(made[i]->Value(), i);
  }
  std::vector<metrics::Family> fs;
  v.Collect(fs);
  EXPECT_EQ(fs.at(0).series.size(), 1000u);
}

TEST(CounterVec, RefusesAWrongNumberOfLabelValues) {
  auto v = std::make_shared<metrics::CounterVec>(CounterOpts{"v_total", "v.", {}}, std::vector<std::string>{"a", "b"});
  EXPECT_THROW(v->WithLabelValues({"x"}), std::invalid_argument);
  EXPECT_THROW(v->WithLabelValues({"x", "y", "z"}), std::invalid_argument);
  metrics::HistogramVec h(HistogramOpts{"h", "h.", {}, {}}, {"f"});
  EXPECT_THROW(h.WithLabelValues({}), std::invalid_argument);
  metrics::Registry reg;
  ASSERT_FALSE(reg.Register(v));
  // A family without series still writes its HELP and TYPE lines. Had a refused call created a
  // series before throwing, a sample line would follow them.
  EXPECT_EQ(scrape(reg), "# HELP v_total v.\n# TYPE v_total counter\n");  // no series was created
}

TEST(Metrics, ConcurrentUpdatesAreAllCounted) {
  auto reqs = std::make_shared<metrics::CounterVec>(CounterOpts{"r_total", "r.", {}}, std::vector<std::string>{"f"});
  auto lat = std::make_shared<metrics::HistogramVec>(HistogramOpts{"l", "l.", {}, {1}}, std::vector<std::string>{"f"});
  metrics::Registry reg;
  ASSERT_FALSE(reg.Register(reqs));
  ASSERT_FALSE(reg.Register(lat));
  // More threads than shards: the last shard has several writers.
  constexpr int kThreads = 16, kEach = 10000;
  // Atomic because the main thread sets it while the reader polls it.
  std::atomic<bool> stop{false};
  // A scraper reads while the series are created and updated.
  std::thread reader([&] {
    while (!stop) scrape(reg);
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        // Fifty label values shared by all threads, so threads race both to create a series and to
        // update it. Each thread uses each value 10000 / 50 = 200 times.
        std::string f = "f" + std::to_string(i % 50);
        reqs->WithLabelValues({f}).Inc();
        // Odd threads observe 0.5, within the bound 1, and even threads observe 2, above it. With
        // 16 threads, that is exactly half of each series' observations on either side.
        lat->WithLabelValues({f}).Observe(t % 2 ? 0.5 : 2);
      }
    });
  }
  for (auto& t : ts) t.join();
  // The reader is stopped only after the writers finish, so scrapes can overlap the whole run. It
  // must be joined before the registry and the flag it refers to go out of scope.
  stop = true;
  reader.join();
  std::string text = scrape(reg);
  double total = 0;
  for (int i = 0; i < 50; i++) {
    std::string f = "f" + std::to_string(i);
    double n = sampleValue(text, "r_total{f=\"" + f + "\"}");
    // 16 * 10000 / 50 = 3200 per label value. Of these, 1600 are in the bucket for 1, and the sum
    // is 1600 * 0.5 + 1600 * 2 = 4000.
    EXPECT_EQ(n, kThreads * kEach / 50) << f;
    EXPECT_EQ(sampleValue(text, "l_count{f=\"" + f + "\"}"), n);
    EXPECT_EQ(sampleValue(text, "l_bucket{f=\"" + f + "\",le=\"1\"}"), n / 2);
    EXPECT_EQ(sampleValue(text, "l_sum{f=\"" + f + "\"}"), n / 2 * 0.5 + n / 2 * 2);  // exact in binary
    total += n;
  }
  EXPECT_EQ(total, kThreads * kEach);
}

// --- Registration.

std::shared_ptr<metrics::Collector> counter(std::string name, std::string help, metrics::Labels constLabels,
                                            std::vector<std::string> labels = {}) {
  // A plain counter shows one sample, 0, from the start, whereas the labelled kind has none until
  // a label value is used.
  if (labels.empty()) return std::make_shared<metrics::Counter>(CounterOpts{name, help, constLabels});
  return std::make_shared<metrics::CounterVec>(CounterOpts{name, help, constLabels}, labels);
}

TEST(Registry, RegistrationRules) {
  struct Case {
    const char* what;
    std::shared_ptr<metrics::Collector> first, second;
    const char* error;  // "" when the second registration succeeds
  };
  // The invalid collectors are built here without complaint; the rules are enforced by Register,
  // which reports the breach as an error value rather than by throwing. Where the second collector
  // itself is at fault, the first is merely a valid one under another name.
  const Case cases[] = {
      {"same name and constant label value", counter("x_total", "X.", {{"api", "a"}}),
       counter("x_total", "X.", {{"api", "a"}}),
       "duplicate registration of metric \"x_total\" with constant labels {api=\"a\"}"},
      {"other constant label value", counter("x_total", "X.", {{"api", "a"}}), counter("x_total", "X.", {{"api", "b"}}),
       ""},
      {"other help text", counter("x_total", "X.", {{"api", "a"}}), counter("x_total", "Y.", {{"api", "b"}}),
       "metric \"x_total\" is already registered with the help text \"X.\", not \"Y.\""},
      {"other constant label name", counter("x_total", "X.", {{"api", "a"}}), counter("x_total", "X.", {{"job", "b"}}),
       "metric \"x_total\" is already registered with other label names"},
      {"other variable labels", counter("x_total", "X.", {{"api", "a"}}, {"f"}),
       counter("x_total", "X.", {{"api", "b"}}, {"g"}),
       "metric \"x_total\" is already registered with other label names"},
      {"variable labels added", counter("x_total", "X.", {{"api", "a"}}),
       counter("x_total", "X.", {{"api", "b"}}, {"g"}),
       "metric \"x_total\" is already registered with other label names"},
      {"other type", counter("x", "X.", {}),
       std::make_shared<metrics::Histogram>(HistogramOpts{"x", "X.", {{"api", "b"}}, {}}),
       "metric \"x\" is already registered as a counter, not a histogram"},
      {"other name", counter("x_total", "X.", {}), counter("y_total", "Y.", {}), ""},
      {"invalid metric name", counter("a", "A.", {}), counter("0x", "X.", {}), "metric \"0x\": invalid metric name"},
      {"invalid label name", counter("a", "A.", {}), counter("x", "X.", {}, {"a-b"}),
       "metric \"x\": invalid label name \"a-b\""},
      {"reserved label name", counter("a", "A.", {}), counter("x", "X.", {{"__name", "v"}}),
       "metric \"x\": invalid label name \"__name\""},
      {"label named twice", counter("a", "A.", {}), counter("x", "X.", {{"f", "v"}}, {"f"}),
       "metric \"x\": duplicate label name \"f\""},
      {"histogram with le", counter("a", "A.", {}),
       std::make_shared<metrics::HistogramVec>(HistogramOpts{"x", "X.", {}, {}}, std::vector<std::string>{"le"}),
       "metric \"x\": label name \"le\" is reserved for histogram buckets"},
      {"unsorted buckets", counter("a", "A.", {}),
       std::make_shared<metrics::Histogram>(HistogramOpts{"x", "X.", {}, {1, 0.5}}),
       "metric \"x\": histogram buckets must be strictly increasing"},
      {"repeated bucket", counter("a", "A.", {}),
       std::make_shared<metrics::Histogram>(HistogramOpts{"x", "X.", {}, {1, 1}}),
       "metric \"x\": histogram buckets must be strictly increasing"},
      {"empty help", counter("a", "A.", {}), counter("x", "", {}), "metric \"x\": empty help text"},
      {"null collector", counter("a", "A.", {}), nullptr, "cannot register a null metrics collector"},
  };
  for (const auto& c : cases) {
    metrics::Registry reg;
    ASSERT_FALSE(reg.Register(c.first)) << c.what;
    // The returned error converts to false on success and its text is then empty, so one
    // comparison covers accepted and refused cases.
    auto err = reg.Register(c.second);
    EXPECT_EQ(err.Text(), c.error) << c.what;
    // A refused collector adds nothing to the exposition.
    std::vector<metrics::Family> fs;
    // What the first collector yields alone is the expected content of the registry after a
    // refusal. Accepted cases are left out, as there the second collector may add a family:
    // x_total and y_total make two.
    c.first->Collect(fs);
    if (*c.error) {
      EXPECT_EQ(reg.Gather().size(), fs.size()) << c.what;
    }
  }
}

TEST(Registry, RefusesTheSameCollectorTwice) {
  metrics::Registry reg;
  auto c = counter("x_total", "X.", {});
  ASSERT_FALSE(reg.Register(c));
  EXPECT_TRUE(reg.Register(c));
  // The single sample line shows that the refused second registration did not make the collector
  // report twice.
  EXPECT_EQ(scrape(reg), "# HELP x_total X.\n# TYPE x_total counter\nx_total 0\n");
}

// --- Exposition.

TEST(Exposition, WritesTheTextFormat) {
  metrics::Registry reg;
  // Values are passed in the order declared here, function then code, but labels are written
  // sorted by name, with the constant label among them: api, code, function.
  auto b = std::make_shared<metrics::CounterVec>(CounterOpts{"b_total", "Counts b.", {{"api", "z"}}},
                                                 std::vector<std::string>{"function", "code"});
  auto a = std::make_shared<metrics::HistogramVec>(
      HistogramOpts{"a_seconds", "Times a.", {{"api", "z"}}, {0.05, 1, 16}}, std::vector<std::string>{"function"});
  // In help text a backslash is written as two and a newline as backslash and n, so the HELP entry
  // stays on one line.
  auto c = std::make_shared<metrics::Counter>(CounterOpts{"c_total", "Help with \\ and\nnewline.", {}});
  // Registered as b, a, c but expected as a, b, c: the output order comes from the names.
  ASSERT_FALSE(reg.Register(b));
  ASSERT_FALSE(reg.Register(a));
  ASSERT_FALSE(reg.Register(c));
  // Series are ordered by their labels as written, not by creation or declaration order. The code
  // label comes first there, so zeta with e:1 precedes alpha with e:2.
  b->WithLabelValues({"zeta", "e:1"}).Inc();
  b->WithLabelValues({"alpha", "e:2"}).Add(2.5);
  // 0.05 equals the lowest bound and counts in all the buckets; 20 exceeds 16 and counts only in
  // +Inf. That gives 1, 1, 1, 2 and a sum of 20.05.
  a->WithLabelValues({"echo"}).Observe(0.05);
  a->WithLabelValues({"echo"}).Observe(20);
  c->Add(1e21);
  EXPECT_EQ(scrape(reg),
            "# HELP a_seconds Times a.\n"
            "# TYPE a_seconds histogram\n"
            "a_seconds_bucket{api=\"z\",function=\"echo\",le=\"0.05\"} 1\n"
            "a_seconds_bucket{api=\"z\",function=\"echo\",le=\"1\"} 1\n"
            "a_seconds_bucket{api=\"z\",function=\"echo\",le=\"16\"} 1\n"
            "a_seconds_bucket{api=\"z\",function=\"echo\",le=\"+Inf\"} 2\n"
            "a_seconds_sum{api=\"z\",function=\"echo\"} 20.05\n"
            "a_seconds_count{api=\"z\",function=\"echo\"} 2\n"
            "# HELP b_total Counts b.\n"
            "# TYPE b_total counter\n"
            "b_total{api=\"z\",code=\"e:1\",function=\"zeta\"} 1\n"
            "b_total{api=\"z\",code=\"e:2\",function=\"alpha\"} 2.5\n"
            "# HELP c_total Help with \\\\ and\\nnewline.\n"
            "# TYPE c_total counter\n"
            "c_total 1e+21\n");
}

TEST(Exposition, EscapesLabelValues) {
  struct Case {
    std::string value, written;
  };
  // Quote, backslash and newline are escaped, while a tab and valid UTF-8 pass through unchanged.
  // A byte that is not valid UTF-8, or a sequence cut off at the end, is replaced by the Unicode
  // replacement character so that the exposition remains valid UTF-8.
  const Case cases[] = {
      {"plain", "plain"},
      {"a\"b", "a\\\"b"},
      {"back\\slash", "back\\\\slash"},
      {"new\nline", "new\\nline"},
      {"tab\tstays", "tab\tstays"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"bad\xFFutf8", "bad\xEF\xBF\xBDutf8"},
      {"cut\xC3", "cut\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const auto& c : cases) {
    metrics::Registry reg;
    auto v = std::make_shared<metrics::CounterVec>(CounterOpts{"e_total", "E.", {}}, std::vector<std::string>{"l"});
    ASSERT_FALSE(reg.Register(v));
    v->WithLabelValues({c.value}).Inc();
    EXPECT_EQ(scrape(reg), "# HELP e_total E.\n# TYPE e_total counter\ne_total{l=\"" + c.written + "\"} 1\n")
        << c.value;
  }
}

TEST(Exposition, MergesFamiliesOfOneNameFromSeveralCollectors) {
  metrics::Registry reg;
  // The collector registered first has the label value that sorts last. The expected text thus
  // shows both the shared single header and the sorting of series across collectors.
  auto a = std::make_shared<metrics::Counter>(CounterOpts{"m_total", "M.", {{"api", "b"}}});
  auto b = std::make_shared<metrics::Counter>(CounterOpts{"m_total", "M.", {{"api", "a"}}});
  ASSERT_FALSE(reg.Register(a));
  ASSERT_FALSE(reg.Register(b));
  a->Inc();
  EXPECT_EQ(scrape(reg), "# HELP m_total M.\n# TYPE m_total counter\nm_total{api=\"a\"} 0\nm_total{api=\"b\"} 1\n");
}

TEST(Exposition, DefaultRegistryPassesPromtool) {
  // This registry is not local to the test, so the collectors added here stay in it afterwards;
  // their names have to differ from those of everything else registered there.
  auto& reg = metrics::DefaultRegistry();
  auto lat = std::make_shared<metrics::HistogramVec>(
      HistogramOpts{"test_request_duration_seconds", "Request duration in seconds.", {{"api", "t"}}, {}},
      std::vector<std::string>{"function"});
  auto calls = std::make_shared<metrics::CounterVec>(
      CounterOpts{"test_calls_total", "Calls, with \"quotes\" and \\.", {{"api", "t"}}},
      std::vector<std::string>{"function", "code"});
  ASSERT_FALSE(reg.Register(lat));
  ASSERT_FALSE(reg.Register(calls));
  lat->WithLabelValues({"echo"}).Observe(0.3);
  // A quote and a newline in the label value make promtool parse the escaped form, not just simple
  // names.
  calls->WithLabelValues({"say \"hi\"\n", "user:error"}).Inc();
  std::string text = scrape(reg);
  EXPECT_EQ(promtool(text), "") << text;
}

// --- Process metrics.

TEST(ProcessMetrics, ReportTheProcess) {
  metrics::Registry reg;
  ASSERT_FALSE(reg.Register(metrics::NewProcessCollector()));
  std::string before = scrape(reg);
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_virtual_memory_bytes",
                           "process_open_fds", "process_max_fds", "process_start_time_seconds"}) {
    // The space after the name requires the whole metric name to match, not just the beginning of
    // a longer one.
    EXPECT_NE(before.find(std::string("# TYPE ") + name + " "), std::string::npos) << name;
    EXPECT_FALSE(std::isnan(sampleValue(before, name))) << name;
  }
  EXPECT_NE(before.find("# TYPE process_cpu_seconds_total counter\n"), std::string::npos);
  EXPECT_NE(before.find("# TYPE process_open_fds gauge\n"), std::string::npos);

  // Opening descriptors shows in process_open_fds.
  int fds[3];
  for (int& fd : fds) fd = open("/dev/null", O_RDONLY);
  // Scraped while the three descriptors are still open; closing them first would bring the count
  // back to its earlier value.
  std::string after = scrape(reg);
  for (int fd : fds) close(fd);
  EXPECT_EQ(sampleValue(after, "process_open_fds"), sampleValue(before, "process_open_fds") + 3);

  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  // The metric reports the soft limit, the one in force for the process, not the hard limit.
  EXPECT_EQ(sampleValue(before, "process_max_fds"), static_cast<double>(rl.rlim_cur));
  double start = sampleValue(before, "process_start_time_seconds");
  double now = static_cast<double>(std::time(nullptr));
  // time() drops the fraction of a second, so a start time with a fraction may lie slightly ahead
  // of it; the extra second allows for that. The lower bound of an hour catches a wrong unit or
  // epoch.
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 3600);
  EXPECT_GT(sampleValue(before, "process_resident_memory_bytes"), 1 << 20);
  EXPECT_GT(sampleValue(before, "process_virtual_memory_bytes"), sampleValue(before, "process_resident_memory_bytes"));

  // CPU time grows while the process works. The work is counted in the process's own CPU time, not
  // by the wall clock, so that a loaded machine that gives the test little of a core does not fail it.
  auto cpuNow = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  };
  // Scraped before the work is timed, and cpu1 after it, so the difference between the two covers
  // the whole busy loop.
  double cpu0 = sampleValue(scrape(reg), "process_cpu_seconds_total");
  double workStart = cpuNow();
  // A wall clock limit that ends the loop even if the process gets hardly any CPU time.
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Volatile makes the compiler keep every increment.
  volatile uint64_t spin = 0;
  while (cpuNow() - workStart < 0.3 && std::chrono::steady_clock::now() < giveUp) spin = spin + 1;
  double cpu1 = sampleValue(scrape(reg), "process_cpu_seconds_total");
  // The loop uses 0.3 s of CPU time but only 0.2 s is demanded, which leaves room for a metric
  // with coarser steps than the clock read here.
  EXPECT_GE(cpu1 - cpu0, 0.2);
}

// --- The handler.

TEST(Handler, ServesTheDefaultRegistryAndCountsItsScrapes) {
  auto h = metrics::Handler();
  // Every call is a full request with a new recorder, so the two bodies below can be compared as
  // successive scrapes.
  auto get = [&] {
    support::Recorder w;
    auto r = support::MakeRequest("GET", "/metrics");
    h(w, r);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.h.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    return w.body;
  };
  std::string first = get();
  std::string second = get();
  const std::string series = "promhttp_metric_handler_requests_total{code=\"200\"}";
  double n = sampleValue(first, series);
  // A lower bound only, as earlier requests in the same process may have raised the count. The
  // next line therefore checks the step from one scrape to the next.
  EXPECT_GE(n, 1);  // the scrape counts itself
  EXPECT_EQ(sampleValue(second, series), n + 1);
  EXPECT_NE(first.find("# TYPE process_open_fds gauge\n"), std::string::npos);
  EXPECT_EQ(promtool(second), "") << second;
}

TEST(Handler, ServesAnyRegistry) {
  metrics::Registry reg;
  auto c = std::make_shared<metrics::Counter>(CounterOpts{"only_total", "Only.", {}});
  ASSERT_FALSE(reg.Register(c));
  c->Inc();
  support::Recorder w;
  auto r = support::MakeRequest("GET", "/metrics");
  // The exact body shows that a handler for a given registry serves only what is registered there,
  // without process metrics or a request count of its own.
  metrics::HandlerFor(reg)(w, r);
  EXPECT_EQ(w.body, "# HELP only_total Only.\n# TYPE only_total counter\nonly_total 1\n");
  EXPECT_EQ(w.h.Get("Content-Type"), metrics::kContentType);
}

}  // namespace
